/*
 * Guesses a language by sorting the letters of a text into scripts and testing each script's share
 * in a fixed order. resolve_tts_language uses a requested code when there is one and turns to the
 * guess otherwise.
 */
#include "app/speech/tts/tts_language.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <unicode/utf8.h>

#include "kivo-base/unicode.h"
#include "kivo-tts/supertonic.h"

namespace kivo::app {
namespace {

// The values index the counts array in detect_text_language; kScriptCount must stay last because
// it gives that array its size.
enum Script : std::uint8_t { kKorean, kKana, kHan, kCyrillic, kArabic, kGreek, kDevanagari, kLatin, kScriptCount };

struct Range {
  char32_t first;
  char32_t last;
  Script script;
};

// In the order of precedence: a letter belongs to the first range that holds it.
constexpr std::array kRanges{
    Range{0x1100, 0x11FF, kKorean},     Range{0x3130, 0x318F, kKorean},     Range{0xAC00, 0xD7AF, kKorean},
    Range{0x3040, 0x30FF, kKana},       Range{0x31F0, 0x31FF, kKana},       Range{0x3400, 0x4DBF, kHan},
    Range{0x4E00, 0x9FFF, kHan},        Range{0x0400, 0x052F, kCyrillic},   Range{0x0600, 0x06FF, kArabic},
    Range{0x0750, 0x077F, kArabic},     Range{0x08A0, 0x08FF, kArabic},     Range{0x0370, 0x03FF, kGreek},
    Range{0x1F00, 0x1FFF, kGreek},      Range{0x0900, 0x097F, kDevanagari}, Range{'A', 'Z', kLatin},
    Range{'a', 'z', kLatin},            Range{0x00C0, 0x024F, kLatin},
};

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string detect_text_language(std::string_view text) {
  std::array<std::size_t, kScriptCount> counts{};
  std::size_t letters = 0;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 c = 0;
    // U8_NEXT moves the offset forward and gives a negative value for malformed bytes, which are
    // skipped without ending the loop.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, length, c);
    if (c < 0) continue;
    const auto code_point = static_cast<char32_t>(c);
    const bool letter = is_ascii_letter(code_point) || (code_point > 0xA9 && base::unicode::is_alphabetic(code_point));
    if (!letter) continue;
    // Letters outside the listed ranges count here too, so they lower the share of every script.
    ++letters;
    for (const Range& range : kRanges) {
      if (code_point >= range.first && code_point <= range.last) {
        ++counts[range.script];
        break;
      }
    }
  }
  if (letters == 0) return "en";
  // Means at least 40 percent, in whole numbers: of 10 letters 4 are enough (20 >= 20) and 3 are
  // not (15 < 20). Two scripts can both pass, so the order of the tests decides: 4 Korean and 6
  // Latin letters give "ko".
  const auto dominates = [&](Script script) { return counts[script] * 5 >= letters * 2; };
  if (dominates(kKorean)) return "ko";
  // Any kana beside Han means Japanese: 7 Han and 1 kana give "ja", although kana alone falls
  // short (5 < 16).
  if (dominates(kKana) || (counts[kKana] > 0 && counts[kHan] > 0)) return "ja";
  if (dominates(kHan)) return "zh";
  if (dominates(kCyrillic)) return "ru";
  if (dominates(kArabic)) return "ar";
  if (dominates(kGreek)) return "el";
  if (dominates(kDevanagari)) return "hi";
  if (dominates(kLatin)) return "en";
  // Reached when no script has 40 percent; a single Korean, kana or Han letter then decides, in
  // that order.
  if (counts[kKorean] > 0) return "ko";
  if (counts[kKana] > 0) return "ja";
  if (counts[kHan] > 0) return "zh";
  return "en";
}

std::string resolve_tts_language(const std::optional<std::string>& requested, std::string_view text) {
  if (requested) {
    std::string code = tts::normalize_language_code(*requested);
    // An empty code or "auto" counts as no request.
    if (!code.empty() && code != "auto") return code;
  }
  return detect_text_language(text);
}

}  // namespace kivo::app
