/*
 * Checks how a chunk of text is cleaned, closed with a full stop where needed, wrapped in language
 * tags and mapped to ids with a mask of ones. An identity indexer makes the ids equal the code
 * points, so expected results can be written as readable text.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "kivo-tts/supertonic.h"

namespace kivo::tts::supertonic_text_test {

// Entry n is n up to U+30FF, so ids spell the prepared text's code points.
std::vector<std::int64_t> identity_indexer() {
  std::vector<std::int64_t> indexer(0x3100);
  std::iota(indexer.begin(), indexer.end(), 0);
  return indexer;
}

std::vector<std::int64_t> code_points(std::u32string_view text) { return {text.begin(), text.end()}; }

// Characters are decomposed by compatibility, which is why U+00B4 turns into a space plus U+0301.
// The full stop is added only when the text lacks an ending: "Done..." and a closing quote stay as
// they are. "e.g.," is replaced only in lower case.
TEST(PrepareSupertonicText, CleansWrapsAndMapsChunks) {
  const auto indexer = identity_indexer();
  struct Case {
    const char* name;
    const char* text;
    std::u32string want;
  } cases[] = {
      {"plain words", "Hello world", U"<en>Hello world.</en>"},
      {"question kept", "Is it ready?", U"<en>Is it ready?</en>"},
      {"ellipsis decomposed", "Done\u2026", U"<en>Done...</en>"},
      {"accent decomposed", "\u00E9", U"<en>e\u0301.</en>"},
      {"em dash", "A \u2014 B", U"<en>A - B.</en>"},
      {"solidus", "a/b", U"<en>a b.</en>"},
      {"low line and spaces", "x  _  y", U"<en>x y.</en>"},
      {"acute accent", "a\u00B4b", U"<en>a \u0301b.</en>"},
      {"non-breaking hyphen", "a\u2011b", U"<en>a\u2010b.</en>"},
      {"at sign", "mail me @ home", U"<en>mail me at home.</en>"},
      {"abbreviations", "e.g., this i.e., that", U"<en>for example, this that is, that.</en>"},
      {"capital abbreviation", "E.g., this", U"<en>E.g., this.</en>"},
      {"emoji and removals", "hi \U0001F44D\u2665\u00A9\\ there", U"<en>hi there.</en>"},
      {"inner tab and line break", "\ta\tb\nc \n", U"<en>a\tb\nc.</en>"},
      {"curly quotes", "\u201Cyes\u201D", U"<en>\"yes\"</en>"},
      {"other language", "ok", U"<ko>ok.</ko>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name selects the language, so renaming that case would switch it to "en".
    const bool korean = std::string_view(c.name) == "other language";
    const auto input = prepare_supertonic_text(indexer, c.text, korean ? "ko" : "en");
    ASSERT_TRUE(input.has_value()) << input.error().message;
    EXPECT_EQ(input->text_ids, code_points(c.want));
    EXPECT_EQ(input->text_mask, std::vector<float>(c.want.size(), 1.0f));
  }
  const auto hello = prepare_supertonic_text(indexer, "Hello world", "en");
  // 4 for the opening tag, 12 for "Hello world." and 5 for the closing tag.
  EXPECT_EQ(hello->text_ids.size(), 21u);
}

// The indexer covers only code points 0 to 2, so all 11 in "<en>a.</en>" fall outside it. They
// keep their place and mask value rather than being dropped.
TEST(PrepareSupertonicText, MapsCodePointsBeyondTheIndexerToMinusOne) {
  const std::vector<std::int64_t> indexer{5, 6, 7};
  const auto input = prepare_supertonic_text(indexer, "a", "en");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->text_ids, std::vector<std::int64_t>(11, -1));
  EXPECT_EQ(input->text_mask, std::vector<float>(11, 1.0f));
}

// Emptiness is judged after cleaning, so text made only of removed symbols fails like an empty
// string instead of yielding bare tags.
TEST(PrepareSupertonicText, RefusesChunksWithNothingToSpeak) {
  const auto indexer = identity_indexer();
  for (const char* text : {"\U0001F44D \U0001F389", "   ", "\u2665", ""}) {
    SCOPED_TRACE(text);
    const auto input = prepare_supertonic_text(indexer, text, "en");
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error().message, "Enter some text to speak.");
  }
}

}  // namespace kivo::tts::supertonic_text_test
