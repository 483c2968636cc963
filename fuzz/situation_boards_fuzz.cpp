// The situation boards document and a situation list on arbitrary bytes, with the check every
// stored document passes against the built-in situations and an outside site.
//
// Contracts checked:
//  - a refused document or list has a message;
//  - a document that passes the check is stored in a form that reads back and passes again.

#include <string_view>

#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_pool/situations.h"
#include "app/soundboard/situation_source/situation_site.h"
#include "fuzz_target.h"

namespace {

using kivo::fuzz::check;

// The stored document's read cap.
constexpr std::size_t kMaxBoardsBytes = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxBoardsBytes) return 0;
  const std::string_view bytes = kivo::fuzz::as_text(data, size);
  static const auto builtins = kivo::app::parse_bundled_situations();
  check(builtins.has_value(), "the built-in situations read");
  static const auto site = kivo::app::soundboard_site_of("https://sounds.example", "media.example");

  if (const auto list = kivo::app::parse_situation_list(bytes); !list) {
    check(!list.error().message.empty(), "a refused situation list has a message");
  }
  const auto boards = kivo::app::parse_situation_boards(bytes);
  if (!boards) {
    check(!boards.error().message.empty(), "a refused boards document has a message");
    return 0;
  }
  const auto valid = kivo::app::validate_situation_boards(*boards, *builtins, site);
  if (!valid) {
    check(!valid.error().message.empty(), "a failed check has a message");
    return 0;
  }
  kivo::app::collect_all_situations(*boards, *builtins);
  const auto stored = kivo::app::serialize_situation_boards(*boards);
  check(stored.has_value(), "a valid boards document is stored");
  const auto again = kivo::app::parse_situation_boards(*stored);
  check(again.has_value(), "a stored boards document reads back");
  check(kivo::app::validate_situation_boards(*again, *builtins, site).has_value(),
        "a stored boards document passes the check again");
  return 0;
}
