/*
 * Splits a version range into pairs of operator and version, then tests one application version
 * against all of them together. The range is parsed first, so a malformed one is reported as an
 * invalid manifest before the application version is looked at. A well-formed range that does not
 * admit the version gives a different error kind, which carries both texts.
 */
#include "app/inference/runtime_package/app_version_range.h"

#include <compare>
#include <string>

namespace kivo::app {
namespace {

constexpr std::string_view kExplicitComparators = "appVersionRange must use explicit conjunction comparators";
constexpr std::string_view kCompleteVersion = "every appVersionRange comparator must contain a complete semantic version";
constexpr std::string_view kNotRequirement = "appVersionRange is not a valid semantic-version requirement";

bool is_separator(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ','; }

// Equality is judged on the numbers and the pre-release, so 1.4.0+a equals 1.4.0+b. The inclusive
// operators test it beside the precedence order and hold for such a pair whatever that order says.
bool satisfies(const base::SemanticVersion& version, const VersionComparator& comparator) {
  const auto& other = comparator.version;
  const bool equal = version.major == other.major && version.minor == other.minor && version.patch == other.patch &&
                     version.pre_release == other.pre_release;
  const auto order = base::compare_precedence(version, other);
  switch (comparator.op) {
    case VersionOperator::Equal: return equal;
    case VersionOperator::Greater: return order > 0;
    case VersionOperator::GreaterEqual: return equal || order > 0;
    case VersionOperator::Less: return order < 0;
    case VersionOperator::LessEqual: return equal || order < 0;
  }
  return false;
}

}  // namespace

RuntimePackageResult<std::vector<VersionComparator>> parse_app_version_range(std::string_view text) {
  if (text.find("||") != std::string_view::npos || text.find_first_of("*^~") != std::string_view::npos) {
    return std::unexpected(invalid_manifest(std::string(kExplicitComparators)));
  }
  // Tokens are views into the caller's text. A blank inside a comparator splits it: ">= 1.2.0"
  // leaves "1.2.0" without an operator, so the range is refused.
  std::vector<std::string_view> tokens;
  for (std::size_t at = 0; at < text.size();) {
    if (is_separator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end])) ++end;
    tokens.push_back(text.substr(at, end - at));
    at = end;
  }
  // An empty list would admit every release version in check_app_version_range, so a blank range
  // has to fail here.
  if (tokens.empty()) return std::unexpected(invalid_manifest(std::string(kExplicitComparators)));
  std::vector<VersionComparator> comparators;
  for (const std::string_view token : tokens) {
    VersionComparator comparator;
    std::size_t length = 1;
    // The two-character operators are tried first; otherwise ">=1.2.0" would match '>' and hand
    // "=1.2.0" to the version parser.
    if (token.starts_with(">=")) {
      comparator.op = VersionOperator::GreaterEqual;
      length = 2;
    } else if (token.starts_with("<=")) {
      comparator.op = VersionOperator::LessEqual;
      length = 2;
    } else if (token.starts_with('<')) {
      comparator.op = VersionOperator::Less;
    } else if (token.starts_with('=')) {
      comparator.op = VersionOperator::Equal;
    } else if (token.starts_with('>')) {
      comparator.op = VersionOperator::Greater;
    } else {
      return std::unexpected(invalid_manifest(std::string(kExplicitComparators)));
    }
    auto version = base::parse_semantic_version(token.substr(length));
    if (!version) return std::unexpected(invalid_manifest(std::string(kCompleteVersion)));
    comparator.version = std::move(*version);
    comparators.push_back(std::move(comparator));
  }
  // Counted after the loop, so a malformed token is reported ahead of an excessive count.
  if (comparators.size() > kAppVersionRangeMaxComparators) {
    return std::unexpected(invalid_manifest(std::string(kNotRequirement)));
  }
  return comparators;
}

RuntimePackageResult<void> check_app_version_range(std::string_view range, std::string_view app_version) {
  auto comparators = parse_app_version_range(range);
  if (!comparators) return std::unexpected(comparators.error());
  auto version = base::parse_semantic_version(app_version);
  if (!version) return std::unexpected(invalid_manifest("invalid app version"));
  bool all = true;
  bool pre_release_named = false;
  for (const auto& comparator : *comparators) {
    all = all && satisfies(*version, comparator);
    const auto& other = comparator.version;
    // Passing the comparators is not enough for a pre-release: 1.4.0-beta.2 lies within ">=1.3.0,
    // <2.0.0" but is refused, while ">=1.4.0-beta.1, <2.0.0" names 1.4.0 with a pre-release and
    // admits it.
    if (other.major == version->major && other.minor == version->minor && other.patch == version->patch &&
        !other.pre_release.empty()) {
      pre_release_named = true;
    }
  }
  if (!all || (!version->pre_release.empty() && !pre_release_named)) {
    return std::unexpected(RuntimePackageError{.kind = RuntimePackageErrorKind::AppVersionUnsupported,
                                               .detail = std::string(app_version),
                                               .second = std::string(range)});
  }
  return {};
}

}  // namespace kivo::app
