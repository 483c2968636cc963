#pragma once
// The application versions a runtime package may serve: a conjunction of 1 to 32 explicit
// comparators, each an operator (=, >, >=, <, <=) and a complete semantic version, separated by
// blanks or commas.
//
//   auto checked = check_app_version_range(">=1.2.0, <2.0.0", "1.4.0");   // success
//   checked = check_app_version_range("<1.4.0", "1.4.0");
//   // "app version 1.4.0 does not satisfy runtime requirement <1.4.0"
//
// Alternatives ("||"), wildcards, caret and tilde ranges and bare versions are refused. A version
// with a pre-release satisfies a range only when some comparator names the same major, minor and
// patch with a pre-release of its own. Build metadata takes no part. Pure functions; any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/inference/runtime_package/runtime_package_error.h"
#include "kivo-base/semver.h"

namespace kivo::app {

enum class VersionOperator : std::uint8_t { Equal, Greater, GreaterEqual, Less, LessEqual };

struct VersionComparator {
  VersionOperator op = VersionOperator::Equal;
  base::SemanticVersion version;

  friend bool operator==(const VersionComparator&, const VersionComparator&) = default;
};

inline constexpr std::size_t kAppVersionRangeMaxComparators = 32;

RuntimePackageResult<std::vector<VersionComparator>> parse_app_version_range(std::string_view text);
RuntimePackageResult<void> check_app_version_range(std::string_view range, std::string_view app_version);

}  // namespace kivo::app
