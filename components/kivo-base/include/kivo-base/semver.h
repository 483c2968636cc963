#pragma once
// Semantic Versioning 2.0.0 versions: the grammar of semver.org, its precedence, and an order that
// also places build metadata.
//
//   auto minimum = kivo::base::parse_semantic_version("1.4.0-beta.1");
//   if (minimum && compare_versions(app, *minimum) < 0) refuse();
//
// Grammar: major.minor.patch, each a decimal number without leading zeros (64-bit); then optionally
// "-" and dot-separated pre-release identifiers (ASCII letters, digits and "-", none empty, a purely
// numeric one without leading zeros); then optionally "+" and dot-separated build identifiers (the
// same characters, none empty, leading zeros allowed). Nothing else: no "v" prefix, no white space,
// no missing part.
//
// Pure functions; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::base {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers as written; empty: a release
  std::vector<std::string> build;        // identifiers as written; empty: no build metadata

  // The normal text form: "1.4.0", "1.4.0-beta.1", "1.4.0-rc.1+build.5".
  std::string to_string() const;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// None for any text outside the grammar.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Semantic Versioning precedence: numbers, then a pre-release before its release, pre-release
// identifiers compared in turn (numeric ones numerically and below alphanumeric ones, others as
// ASCII bytes, a shorter list first when all its identifiers are equal). Build metadata is ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// Precedence, then a version without build metadata before the same one with it; two different
// build texts compare as their identifier lists do under the pre-release rules.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace kivo::base
