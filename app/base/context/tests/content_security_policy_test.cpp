/*
 * Tests how a page and its Content-Security-Policy are completed together: placeholders in the
 * page become nonces, and the same nonces, with the script hashes, go into the header. Nonces are
 * random, so the tests read them back out of the page and look for them in the header instead of
 * comparing fixed text.
 */
#include "app/base/context/content_security_policy.h"

#include <set>

#include <gtest/gtest.h>

#include "kivo-base/base64.h"

namespace kivo::app::content_security_policy_test {
using namespace context;
namespace {

ContentSecurityPolicy small_policy() {
  return {.directives = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'"}}},
          .script_nonce_placeholder = "@S@",
          .style_nonce_placeholder = "@T@"};
}

TEST(CompletePolicy, GivesEachPlaceholderItsOwnNonceAndAddsHashes) {
  const std::string_view hashes[] = {"'sha256-one'", "'sha256-two'"};
  auto served = complete_policy(small_policy(), "<script nonce=\"@S@\"></script><script nonce=\"@S@\"></script>"
                                                "<style nonce=\"@T@\"></style>",
                                hashes);
  // The at sign occurs only in the placeholders and is not a base64 character, so finding none
  // means that all were replaced.
  EXPECT_EQ(served.page.find('@'), std::string::npos);
  // "default-src 'self'; script-src 'self' 'nonce-A' 'nonce-B' 'sha256-one' 'sha256-two'; style-src 'self' 'nonce-C'"
  const auto script_src = served.header.substr(served.header.find("script-src"));
  std::set<std::string> nonces;
  for (auto at = served.page.find("nonce=\""); at != std::string::npos; at = served.page.find("nonce=\"", at + 1)) {
    // Skips the seven characters of nonce=" to reach the value.
    const auto start = at + 7;
    nonces.insert(served.page.substr(start, served.page.find('"', start) - start));
  }
  // A set drops duplicates, so three entries for three tags show that even the two script tags,
  // which share a placeholder, got different nonces.
  ASSERT_EQ(nonces.size(), 3u);
  for (const auto& nonce : nonces) EXPECT_NE(served.header.find("'nonce-" + nonce + "'"), std::string::npos);
  EXPECT_TRUE(served.header.starts_with("default-src 'self'; script-src 'self' 'nonce-"));
  // The hashes must follow the nonces and still belong to script-src, before the next directive
  // starts.
  EXPECT_NE(served.header.find("'sha256-one' 'sha256-two'; style-src 'self' 'nonce-"), std::string::npos);
}

TEST(CompletePolicy, PageWithoutPlaceholdersKeepsThePolicy) {
  auto served = complete_policy(small_policy(), "<p>plain</p>", {});
  EXPECT_EQ(served.page, "<p>plain</p>");
  EXPECT_EQ(served.header, "default-src 'self'; script-src 'self'; style-src 'self'");
}

TEST(FreshNonce, IsSixteenRandomBytesInBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string nonce = fresh_nonce();
    auto bytes = base::base64_decode(nonce);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(nonce);
  }
  // With 128 random bits each, a repeat among 64 nonces is practically impossible, so one would
  // point to a broken source.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kivo::app::content_security_policy_test
