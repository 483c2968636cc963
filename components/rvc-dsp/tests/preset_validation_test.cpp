/*
 * Runs validate_text_field over a table of texts with inclusive length limits. Each refusal must
 * have the Invalid kind and one shared message, whether the length, a control character or broken
 * UTF-8 caused it.
 */
#include "rvc-dsp/preset_validation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::dsp {
namespace {

TEST(ValidateTextField, CountsCharactersAndRefusesControls) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t min;
    std::size_t max;
    bool ok;
  };
  // Limits count code points, not bytes: 80 two-byte characters take 160 bytes and still pass a
  // maximum of 80. The control and encoding rows are short enough for their limits, so length
  // cannot be what refuses them. U+0085 and U+00A0 lie on either side of the end of the C1 range,
  // and the byte FF never occurs in valid UTF-8.
  const std::vector<Case> cases = {
      {"empty within 0..128", "", 0, 128, true},
      {"empty below 1", "", 1, 64, false},
      {"128 characters", std::string(128, 'a'), 0, 128, true},
      {"129 characters", std::string(129, 'a'), 0, 128, false},
      {"80 two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xD0\x96";  // U+0416
         return s;
       }(), 1, 80, true},
      {"81 characters of four bytes", [] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xF0\x9F\x8E\xB5";  // U+1F3B5
         return s;
       }(), 1, 80, false},
      {"space is visible", " a ", 1, 3, true},
      {"tab", "a\tb", 0, 128, false},
      {"line feed", "a\n", 0, 128, false},
      {"DEL", "a\x7F", 0, 128, false},
      {"C1 control U+0085", "a\xC2\x85", 0, 128, false},
      {"U+00A0 is visible", "a\xC2\xA0", 0, 128, true},
      {"not UTF-8", "a\xFF", 0, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_text_field("name", c.text, c.min, c.max);
    // Fatal on a mismatch, so error() below is reached only when the result really holds one.
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().kind, PresetErrorKind::Invalid);
      EXPECT_EQ(result.error().text(),
                "name must contain " + std::to_string(c.min) + " to " + std::to_string(c.max) + " visible characters");
    }
  }
}

}  // namespace
}  // namespace kivo::dsp
