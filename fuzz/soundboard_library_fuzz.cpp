// The soundboard's library document on arbitrary bytes, read from a file through the capped read
// and the document check as the program does.
//
// Contracts checked:
//  - a refused document has a message;
//  - an accepted document is stored in a form that reads back to the same document.

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "fuzz_target.h"

namespace {

using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kivo::app::kSoundboardFileCapBytes) return 0;
  const auto document = kivo::app::read_library_document(kivo::fuzz::input_file(data, size, "-library.json"));
  if (!document) {
    check(!document.error().message.empty(), "a refused library document has a message");
    return 0;
  }
  if (!*document) return 0;
  const auto stored = kivo::app::serialize_library_document(**document);
  if (!stored) {
    check(!stored.error().message.empty(), "a refused store has a message");
    return 0;
  }
  const auto again = kivo::app::parse_library_document(*stored);
  check(again.has_value(), "a stored library document reads back");
  check(*again == **document, "a stored library document reads back unchanged");
  return 0;
}
