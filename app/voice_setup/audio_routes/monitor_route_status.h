#pragma once
// The public copy of the Hear-Yourself route: what was asked for, what was last confirmed, what
// plays now, and the phase of the route, as the front end reads it (`monitorRoute` of get_status
// and of the control state).
//
// Plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

enum class MonitorRoutePhase : std::uint8_t { kDisabled, kOpening, kActive, kFailed };
std::string_view serialized(MonitorRoutePhase phase);  // "disabled", "opening", "active", "failed"

// At creation every text is absent, every flag false, every counter 0, the phase disabled.
struct MonitorRouteStatus {
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::optional<std::string> configured_device;
  std::optional<std::string> configured_device_id;
  bool requested_enabled = false;
  std::optional<std::string> verified_device;
  std::optional<std::string> verified_device_id;
  bool verified_enabled = false;
  std::optional<std::string> active_device;
  bool active_enabled = false;
  MonitorRoutePhase phase = MonitorRoutePhase::kDisabled;
  std::optional<std::string> failure_code;  // a bare code such as "MONITOR_OPEN_FAILED"

  // The twelve keys in their order (revision ... failureCode), absent texts as null.
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const MonitorRouteStatus&, const MonitorRouteStatus&) = default;
};

}  // namespace kivo::app
