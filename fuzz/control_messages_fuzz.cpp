// The control server's messages and its stored documents on arbitrary bytes: the hello of a
// connecting companion, requests after it, the controls document, the paired clients' table and
// the server identity.
//
// Contracts checked:
//  - a refused document has a message;
//  - a controls document that passes its checks is written in a form that reads back unchanged.

#include <string_view>

#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_identity.h"
#include "app/control/control_server/transport/control_messages.h"
#include "app/live/voice_controls/controls_document.h"
#include "fuzz_target.h"

namespace {

using kivo::fuzz::check;

// A control message's cap (a WebSocket message of the server).
constexpr std::size_t kMaxMessageBytes = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxMessageBytes) return 0;
  const std::string_view text = kivo::fuzz::as_text(data, size);
  kivo::app::read_hello(text);
  if (const auto request = kivo::app::read_control_request(text)) {
    kivo::app::is_control_request_id(request->id);
  }
  kivo::app::mirror_request_id(text);

  if (const auto clients = kivo::app::parse_control_clients(text); !clients) {
    check(!clients.error().empty(), "a refused client table has a message");
  }
  if (const auto identity = kivo::app::parse_control_identity(text); !identity) {
    check(!identity.error().empty(), "a refused identity has a message");
  }
  const auto document = kivo::app::ControlsDocument::parse(text);
  if (!document) {
    check(!document.error().empty(), "a refused controls document has a message");
    return 0;
  }
  if (!document->validate()) return 0;
  const auto written = document->serialize();
  check(written.has_value(), "a valid controls document is written");
  const auto again = kivo::app::ControlsDocument::parse(*written);
  check(again.has_value(), "a written controls document reads back");
  check(*again == *document, "a written controls document reads back unchanged");
  return 0;
}
