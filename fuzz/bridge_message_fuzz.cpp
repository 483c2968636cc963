// The page's calls through the command bridge on arbitrary bytes: each input is read as a script
// message and as the body of a call posted over the app scheme, once under a JSON content type and
// once under another.
//
// Contracts checked:
//  - a refused call is refused with the malformed-call text alone;
//  - an accepted argument is never null (the bridge hands commands an empty object instead);
//  - a script message written again from its name and argument reads back unchanged, and so does
//    a JSON body, so a command that echoes its argument answers with what the page sent;
//  - a body of another content type reaches the command as exactly its bytes.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_target.h"
#include "kivo-base/json_write.h"
#include "platform/page_call_message.h"

namespace {

namespace json = kivo::base::json;
namespace shell = kivo::platform::shell;
using kivo::fuzz::check;

using Headers = std::vector<std::pair<std::string, std::string>>;

void check_refusal(const kivo::base::Error& error) {
  check(error.text() == shell::kMalformedCall, "a refused call has the malformed-call text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kivo::fuzz::as_text(data, size);

  if (const auto call = shell::read_page_call_message(text); !call) {
    check_refusal(call.error());
  } else {
    check(!call->payload.is_null(), "an accepted message's argument is not null");
    const json::Value written = {{"cmd", call->name}, {"payload", call->payload}};
    const auto again = shell::read_page_call_message(json::write_compact(written));
    check(again.has_value(), "a written message reads back");
    check(again->name == call->name, "a written message keeps its name");
    check(again->payload == call->payload, "a written message keeps its argument");
  }

  static const Headers json_type = {{"content-type", "application/json; charset=utf-8"}};
  if (const auto payload = shell::read_raw_call_payload(json_type, text); !payload) {
    check_refusal(payload.error());
  } else {
    check(!payload->is_null() && !payload->is_binary(), "a JSON body is a JSON argument");
    const auto again = shell::read_raw_call_payload(json_type, json::write_compact(*payload));
    check(again.has_value() && *again == *payload, "a written JSON body reads back unchanged");
  }

  static const Headers bytes_type = {{"Content-Type", "application/octet-stream"}};
  const auto bytes = shell::read_raw_call_payload(bytes_type, text);
  check(bytes.has_value() && bytes->is_binary(), "a body of another type is bytes");
  const auto& held = bytes->get_binary();
  check(held.size() == size && std::equal(held.begin(), held.end(), data), "a body of another type keeps its bytes");
  return 0;
}
