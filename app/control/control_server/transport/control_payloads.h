#pragma once
// The control state snapshot and the catalogue as the control protocol sends them: JSON objects
// whose keys come in ascending byte order, "formantShift" as the single-precision value widened
// to double (123 hundredths read 1.2300000190734863), and the catalogue flattened into the entry
// list that "catalog" pages are cut from: voices, then sounds, then (when asked for) situations.
//
// The window's `control_get_state` keeps its own member order and shortest float form
// (ControlStateSnapshot::to_json); clients of the control server get this form. Both stay.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "app/control/control_server/control_catalog.h"
#include "app/control/control_server/control_state.h"
#include "kivo-base/json.h"

namespace kivo::app {

inline constexpr std::size_t kMaxCatalogEntries = 10'000;
inline constexpr std::string_view kCatalogTooLargeText = "Catalog too large";

// The snapshot object of "state", "subscribe" and the "state" event.
base::json::Value control_state_value(const ControlStateSnapshot& snapshot);

// The snapshot of a build, or "STATE_UNAVAILABLE" when it failed.
std::expected<base::json::Value, std::string_view> state_result_value(
    const std::expected<ControlStateSnapshot, std::string>& built);

// {"type":"voice"|"sound"|"situation","value":…} for every voice, sound and (with
// `include_situations`) situation, in that order; more than 10,000 fail with "Catalog too large".
std::expected<std::vector<base::json::Value>, std::string> build_catalog_entries(const ControlCatalog& catalog,
                                                                                 bool include_situations);

}  // namespace kivo::app
