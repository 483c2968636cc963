/*
 * Checks that semantic version texts are accepted or refused by the grammar, that accepted ones
 * are written back unchanged, and that versions sort in a total order. The ordering test compares
 * neighbours in an ascending list in both directions and each left-hand one with itself.
 */
#include "kivo-base/semver.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kivo::base::semver_test {
namespace {

TEST(SemanticVersion, ParsesTheGrammarAndWritesTheNormalForm) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value; one more is refused instead of
  // wrapping to 0. Leading zeros are refused in the core numbers and in numeric pre-release parts
  // ("-01"), but allowed in build metadata ("+001").
  const Case cases[] = {
      {"1.4.0", true},           {"0.0.0", true},          {"1.4.0-beta.1", true},
      {"1.4.0+build.5", true},   {"1.4.0-rc.1+001", true}, {"1.0.0-x-y.0.a", true},
      {"18446744073709551615.0.0", true},
      {"1.4", false},            {"v1.4.0", false},        {"01.4.0", false},
      {"1.04.0", false},         {"latest", false},        {"", false},
      {"1.4.0-", false},         {"1.4.0+", false},        {"1.4.0-beta..1", false},
      {"1.4.0-01", false},       {"1.4.0-be_ta", false},   {" 1.4.0", false},
      {"1.4.0.0", false},        {"18446744073709551616.0.0", false}, {"1.-4.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_semantic_version(c.text);
    ASSERT_EQ(version.has_value(), c.valid);
    if (version) {
      EXPECT_EQ(version->to_string(), c.text);
    }
  }
}

TEST(SemanticVersion, OrdersByPrecedenceThenBuildMetadata) {
  // Each text comes strictly before the next.
  const std::string_view ascending[] = {
      "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+build.5", "1.4.0-beta.1",
      "1.4.0",            "1.4.0+build.5", "1.4.1",            "1.10.0",     "2.0.0",
  };
  // Stops one short of the end because each round also reads the next entry. Numeric parts compare
  // as numbers, so beta.2 comes before beta.11 and 1.4.1 before 1.10.0.
  for (std::size_t index = 0; index + 1 < std::size(ascending); ++index) {
    SCOPED_TRACE(ascending[index]);
    const auto a = parse_semantic_version(ascending[index]);
    const auto b = parse_semantic_version(ascending[index + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater);
    EXPECT_EQ(compare_versions(*a, *a), std::strong_ordering::equal);
  }
  // Precedence alone ignores build metadata.
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.4.0+build.5"), *parse_semantic_version("1.4.0")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace kivo::base::semver_test
