// The application version range of runtime manifests: its form, its three messages and the test
// of a version against it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/app_version_range.h"

namespace kivo::app::app_version_range_test {
namespace {

// The cases below separate these: the first is for a part without a leading comparison operator,
// the second for an operator not followed by a full version, the third for too many comparators.
constexpr const char* kExplicit = "appVersionRange must use explicit conjunction comparators";
constexpr const char* kComplete = "every appVersionRange comparator must contain a complete semantic version";
constexpr const char* kRequirement = "appVersionRange is not a valid semantic-version requirement";

// For 3 this gives ">=1.0.0 >=1.0.1 >=1.0.2 " with a trailing blank. The versions differ, so no
// comparator repeats another.
std::string comparators(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += ">=1.0." + std::to_string(i) + " ";
  return text;
}

TEST(AppVersionRangeTest, Form) {
  struct Case {
    std::string range;
    std::string error;  // empty: accepted
  };
  // Blanks, tabs, line ends and commas separate comparators; a vertical tab does not and spoils
  // the version before it. In ">= 1.2.0" the blank cuts the operator off from its version, and
  // "=>1.2.0" reads as "=" with an invalid version. The limit is 32 comparators.
  const std::vector<Case> cases{
      {">=1.2.0 <2.0.0", ""},
      {">=1.2.0, <2.0.0", ""},
      {">=1.2.0,<2.0.0", ""},
      {"\t>1.0.0\n,\r<=2.0.0-rc.1+b.01 ", ""},
      {"1.2.0", kExplicit},
      {"^1.2.0", kExplicit},
      {"~1.2.0", kExplicit},
      {"*", kExplicit},
      {">=1.0.0 || <0.5.0", kExplicit},
      {"", kExplicit},
      {"   ", kExplicit},
      {"v1.2.0", kExplicit},
      {">=1.2", kComplete},
      {">=1.2.x", kComplete},
      {">= 1.2.0", kComplete},
      {"=>1.2.0", kComplete},
      {"=01.4.0", kComplete},
      {"=v1.4.0", kComplete},
      {">=1.2.0\v", kComplete},
      {comparators(32), ""},
      {comparators(33), kRequirement},
  };
  for (const auto& c : cases) {
    auto parsed = parse_app_version_range(c.range);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed part only on failure, so error() is not called on an
      // accepted range.
      EXPECT_TRUE(parsed) << c.range << ": " << parsed.error().text();
    } else {
      ASSERT_FALSE(parsed) << c.range;
      EXPECT_EQ(parsed.error().text(), "invalid manifest: " + c.error) << c.range;
    }
  }
  EXPECT_EQ(*parse_app_version_range(">=1.2.0 <2.0.0"), *parse_app_version_range(">=1.2.0, <2.0.0"));
  // A comma with a blank after it leaves no empty comparator between the two.
  EXPECT_EQ(parse_app_version_range(">=1.2.0 <2.0.0")->size(), 2u);
}

TEST(AppVersionRangeTest, Satisfaction) {
  struct Case {
    const char* range;
    const char* version;
    bool satisfied;
  };
  // A pre-release needs a comparator that names a pre-release of the same version: 1.5.0-rc.1 lies
  // between 1.2.0 and 2.0.0 yet is refused, until the lower bound is 1.5.0-rc.0. Numeric parts
  // compare as numbers, so beta.11 is above beta.2, and build metadata is ignored.
  const std::vector<Case> cases{
      {">=1.2.0 <2.0.0", "1.4.0", true},
      {">=1.2.0,<2.0.0", "1.4.0", true},
      {"<1.4.0", "1.4.0", false},
      {"<=1.4.0", "1.4.0", true},
      {">1.4.0", "1.4.0", false},
      {">=1.2.0-beta.1", "1.4.0", true},
      {">=1.2.0 <2.0.0", "1.5.0-rc.1", false},
      {">=1.5.0-rc.0 <2.0.0", "1.5.0-rc.1", true},
      {"=1.4.0", "1.4.0", true},
      {"=1.4.0", "1.4.0-rc.1", false},
      {"=1.4.0+build.7", "1.4.0", true},
      {"=1.4.0", "1.4.0+other", true},
      {">=1.4.0-alpha <1.4.0", "1.4.0-beta", true},
      {">=1.4.0-beta.2", "1.4.0-beta.11", true},
      {">=1.4.0-beta", "1.4.0-alpha", false},
  };
  for (const auto& c : cases) {
    auto checked = check_app_version_range(c.range, c.version);
    EXPECT_EQ(checked.has_value(), c.satisfied) << c.range << " with " << c.version;
    if (!checked) {
      EXPECT_EQ(checked.error().text(),
                std::string("app version ") + c.version + " does not satisfy runtime requirement " + c.range);
    }
  }
  // A malformed range is reported as such before any comparison; detail holds the bare message,
  // without the prefix that text() puts before it.
  EXPECT_EQ(check_app_version_range("*", "1.4.0").error().detail, kExplicit);
  EXPECT_EQ(check_app_version_range(">=1.0.0", "1.4").error().text(), "invalid manifest: invalid app version");
}

}  // namespace
}  // namespace kivo::app::app_version_range_test
