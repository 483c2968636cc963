/*
 * Turns raw text into the id sequence and mask that the Supertonic model takes. The text is
 * decoded to code points, cleaned, closed with punctuation, wrapped in a language tag and then
 * looked up one code point at a time. The order matters, since each step works on what the earlier
 * ones left.
 */
#include "kivo-tts/supertonic.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kivo-base/unicode.h"
#include "supertonic/utf32.h"

namespace kivo::tts {

namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 17> kReplacements{{
    {U'\u2013', U'-'}, {U'\u2011', U'-'}, {U'\u2014', U'-'}, {U'_', U' '},  {U'\u201C', U'"'}, {U'\u201D', U'"'},
    {U'\u2018', U'\''}, {U'\u2019', U'\''}, {U'\u00B4', U'\''}, {U'`', U'\''}, {U'[', U' '},  {U']', U' '},
    {U'|', U' '},       {U'/', U' '},       {U'#', U' '},       {U'\u2192', U' '}, {U'\u2190', U' '},
}};

constexpr std::array<char32_t, 5> kRemovals{U'\u2665', U'\u2606', U'\u2661', U'\u00A9', U'\\'};

constexpr std::array<char32_t, 14> kClosingPunctuation{U'!', U'"', U'\'', U')', U',', U'.', U':',
                                                        U';', U'?', U']', U'}', U'\u2026', U'\u3002', U'\u300D'};

bool is_emoji(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F680 && c <= 0x1FAFF);
}

// Makes one pass from left to right and does not rescan what it inserted, so one call on four
// spaces leaves two. The pattern must not be empty, or i would stop advancing.
void replace_all(std::u32string& text, std::u32string_view from, std::u32string_view to) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::u32string_view(text).substr(i).starts_with(from)) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  text = std::move(out);
}

}  // namespace

base::Result<SupertonicTextInput> prepare_supertonic_text(std::span<const std::int64_t> indexer,
                                                           std::string_view text, std::string_view language) {
  std::u32string chars = utf32::decode(base::unicode::to_nfkd(text));
  std::erase_if(chars, is_emoji);
  for (const auto& [from, to] : kReplacements) std::replace(chars.begin(), chars.end(), from, to);
  for (const char32_t removed : kRemovals) std::erase(chars, removed);
  // These run before spaces are collapsed because they add their own: "e.g., tea" first becomes
  // "for example,  tea" with two spaces.
  replace_all(chars, U"@", U" at ");
  replace_all(chars, U"e.g.,", U"for example, ");
  replace_all(chars, U"i.e.,", U"that is, ");
  while (chars.find(U"  ") != std::u32string::npos) replace_all(chars, U"  ", U" ");
  const auto white = [](char32_t c) { return base::unicode::is_white_space(c); };
  while (!chars.empty() && white(chars.back())) chars.pop_back();
  const auto first = std::find_if_not(chars.begin(), chars.end(), white);
  chars.erase(chars.begin(), first);
  // Checked after cleaning, so input such as "#" fails too: it becomes a space and is trimmed
  // away. chars.back() below relies on this.
  if (chars.empty()) return base::fail("Enter some text to speak.");
  if (std::find(kClosingPunctuation.begin(), kClosingPunctuation.end(), chars.back()) == kClosingPunctuation.end()) {
    chars.push_back(U'.');
  }
  // The tag goes on last because the replacement table would turn its '/' into a space. "Hi" with
  // "en" gives "<en>Hi.</en>", 12 code points and so 12 ids.
  const std::u32string tag = utf32::decode(language);
  std::u32string wrapped = U"<" + tag + U">" + chars + U"</" + tag + U">";
  SupertonicTextInput input;
  input.text_ids.reserve(wrapped.size());
  for (const char32_t c : wrapped) {
    // The indexer is addressed by code point value; one past its end gets -1, which keeps ids and
    // mask equally long.
    input.text_ids.push_back(c < indexer.size() ? indexer[c] : -1);
  }
  input.text_mask.assign(wrapped.size(), 1.0f);
  return input;
}

}  // namespace kivo::tts
