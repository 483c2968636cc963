/*
 * Checks how an error's code and sentence become one text and are read back from it. The bracketed
 * code is the link: error_from_text and leading_code accept it at the start of a text, while
 * bracketed_tags searches the whole text and also takes tags with a value.
 */
#include "kivo-base/error.h"

#include <gtest/gtest.h>

namespace kivo::base::error_test {
namespace {

TEST(ErrorTest, TextPutsCodeInBracketsBeforeSentence) {
  EXPECT_EQ((Error{"AUDIO_ROUTE_STOP_FAILED", "Kivo Daze could not stop."}).text(),
            "[AUDIO_ROUTE_STOP_FAILED] Kivo Daze could not stop.");
  // With an empty code the brackets are left out as well.
  EXPECT_EQ((Error{"", "factory voices cannot be deleted"}).text(), "factory voices cannot be deleted");
}

TEST(ErrorTest, ErrorFromTextRoundTripsTheBracketedForm) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  };
  // One leading code is taken off, together with a space after it; later tags stay in the message.
  // Text whose bracket holds no valid code is kept whole, with an empty code.
  const Case cases[] = {
      {"[WORKER_TIMEOUT] no reply", "WORKER_TIMEOUT", "no reply"},
      {"[DSP_MIXED_PATH_INVALID]", "DSP_MIXED_PATH_INVALID", ""},
      {"plain sentence", "", "plain sentence"},
      {"[lower] not a code", "", "[lower] not a code"},
      {"[AUDIO_ROUTE_BUSY][ERROR_DETAIL=start_1s] Wait", "AUDIO_ROUTE_BUSY", "[ERROR_DETAIL=start_1s] Wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Error e = error_from_text(c.text);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ErrorTest, BracketedTagsFindsCodesAnywhereWithValues) {
  const auto tags = bracketed_tags(
      "[AUDIO_ROUTE_ROLE=input] Device error: [AUDIO_DEVICE_NOT_FOUND] The selected device is not "
      "available. [not a tag] [1BAD] [[NESTED_OK]");
  // A tag name cannot start with a digit, which rules out [1BAD]. In "[[NESTED_OK]" the first
  // bracket opens nothing, and the search goes on at the second.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], (BracketedTag{"AUDIO_ROUTE_ROLE", "input"}));
  EXPECT_EQ(tags[1], (BracketedTag{"AUDIO_DEVICE_NOT_FOUND", std::nullopt}));
  EXPECT_EQ(tags[2], (BracketedTag{"NESTED_OK", std::nullopt}));
}

TEST(ErrorTest, LeadingCodeOnlyAtTheStart) {
  EXPECT_EQ(leading_code("[MONITOR_TIMEOUT] Monitor setup timed out"), "MONITOR_TIMEOUT");
  EXPECT_FALSE(leading_code(" [MONITOR_TIMEOUT] x").has_value());
  // A tag with a value is not a code, although bracketed_tags would report it.
  EXPECT_FALSE(leading_code("[ROLE=input] x").has_value());
  EXPECT_FALSE(leading_code("[UNCLOSED").has_value());
}

}  // namespace
}  // namespace kivo::base::error_test
