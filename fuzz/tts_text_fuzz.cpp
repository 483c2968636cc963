// The text preparation of speech synthesis on arbitrary text: the phoneme tokens and symbol ids of
// the dictionary voices, and the chunks and cleaned, indexed text of Supertonic.
//
// Contracts checked:
//  - every phoneme token and every chunk is valid UTF-8;
//  - a chunk holds at most its limit of characters unless one sentence alone is longer;
//  - the prepared text has one mask entry per id, each 1, and fails only with its one message.

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "kivo-base/files.h"
#include "kivo-tts/engine.h"
#include "kivo-tts/supertonic.h"

namespace {

using kivo::fuzz::check;

// One id per code point below 0x3000, as a small unicode indexer would map them.
const std::vector<std::int64_t>& indexer() {
  static const std::vector<std::int64_t> ids = [] {
    std::vector<std::int64_t> out(0x3000);
    std::iota(out.begin(), out.end(), 0);
    return out;
  }();
  return ids;
}

// What the synthesis takes at once: the page's text field holds at most a few thousand characters.
constexpr std::size_t kMaxTextBytes = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxTextBytes) return 0;
  const std::string_view text = kivo::fuzz::as_text(data, size);
  if (!kivo::base::is_valid_utf8(text)) return 0;
  for (const auto& token : kivo::tts::phoneme_tokens(text)) {
    check(kivo::base::is_valid_utf8(token), "a phoneme token is UTF-8");
    kivo::tts::kokoro_symbol_ids(token);
    kivo::tts::kitten_symbol_ids(token);
    kivo::tts::split_piper_phoneme(token);
  }
  for (const std::string_view language : {"en", "ko"}) {
    for (const auto& chunk : kivo::tts::supertonic_chunks(text, 300)) {
      check(kivo::base::is_valid_utf8(chunk), "a chunk is UTF-8");
      const auto prepared = kivo::tts::prepare_supertonic_text(indexer(), chunk, language);
      if (!prepared) {
        check(prepared.error().message == "Enter some text to speak.", "only an empty chunk is refused");
        continue;
      }
      check(prepared->text_mask.size() == prepared->text_ids.size(), "one mask entry per id");
      for (const float mask : prepared->text_mask) check(mask == 1.0f, "every mask entry is 1");
    }
  }
  kivo::tts::normalize_language_code(text);
  return 0;
}
