// open_url's check and hand-over, with a recording opener in place of the desktop's handler.
#include "app/shell/bridge/url_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"

namespace kivo::app::url_commands_test {

// The opener is a plain callback, so the test sees both whether it was called and the exact text
// it was given.
TEST(UrlCommandsTest, OnlyHttpsLinksWithAHostReachTheHandlerUnchanged) {
  struct Case {
    std::string url;
    bool opened;
  };
  // Spaces pass in the path, query and fragment but not in the host, and the scheme has to be in
  // lower case. With four slashes one is passed over and the host is empty. The link with a NUL
  // needs its length given, 20 + 1 + 10 = 31, because a plain literal would end at the NUL and
  // turn into an accepted link.
  const Case cases[] = {
      {"https://example.com", true},
      {"https://example.test/?q=$(touch x);y", true},
      {"https://example.com/a b?c=d e#f", true},
      {"https://user@[::1]:8443/path?x=1", true},
      {"http://example.com", false},
      {"https://", false},
      // A third slash is passed over, as browsers do: the host is "path".
      {"https:///path", true},
      {"https:////path", false},
      {"HTTPS://example.com", false},
      {"Https://example.com", false},
      {" https://example.com", false},
      {"https:example.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\nnext", false},
      {std::string("https://example.com/\0; rm -rf ~", 31), false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> handed;
    const auto outcome = open_https_url(c.url, [&](const std::string& url) -> base::Result<void> {
      handed.push_back(url);
      return {};
    });
    if (c.opened) {
      EXPECT_TRUE(outcome.has_value());
      // Exactly one call, with the link byte for byte: spaces are not escaped on the way.
      EXPECT_EQ(handed, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().text(), kOnlyHttpsUrls);
      // The refusal comes before the opener is reached, not after a failed attempt.
      EXPECT_TRUE(handed.empty());
    }
  }
}

TEST(UrlCommandsTest, AHandlerThatCannotStartIsReported) {
  const auto outcome = open_https_url("https://example.com", [](const std::string&) -> base::Result<void> {
    // The opener's own text is kept and only gets a prefix, so the user can see the desktop's
    // reason.
    return base::fail("No application is registered as handling this file");
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "Failed to open URL: No application is registered as handling this file");
}

class UrlCommandBindingTest : public testing::CommandTest {};

TEST_F(UrlCommandBindingTest, TheBindingRefusesBeforeAnythingOpens) {
  struct Case {
    std::string_view payload;
    std::string_view want;
  };
  // The answer is JSON, so an error text carries its own quotes. A missing key gets a different
  // error from a link that is refused.
  const Case cases[] = {
      {R"({"url":"http://example.com"})", R"("Only HTTPS URLs are allowed")"},
      {R"({"url":"https://"})", R"("Only HTTPS URLs are allowed")"},
      {"{}", R"("invalid args `url` for command `open_url`: command open_url missing required key url")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto answer = call("open_url", c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, c.want);
  }
}

}  // namespace kivo::app::url_commands_test
