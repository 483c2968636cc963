/*
 * Turns a route status into one JSON object, written into a writer the caller owns. Each optional
 * text goes through one helper and the phase through a fixed lower-case word, so the same twelve
 * keys come out whatever the state.
 */
#include "app/voice_setup/audio_routes/monitor_route_status.h"

#include "kivo-base/json_text_writer.h"

namespace kivo::app {
namespace {

// An absent text still writes its key, with null as the value, which keeps it distinct from an
// empty string.
void optional_text(base::json::TextWriter& out, std::string_view key, const std::optional<std::string>& text) {
  out.key(key);
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

std::string_view serialized(MonitorRoutePhase phase) {
  switch (phase) {
    case MonitorRoutePhase::kDisabled:
      return "disabled";
    case MonitorRoutePhase::kOpening:
      return "opening";
    case MonitorRoutePhase::kActive:
      return "active";
    case MonitorRoutePhase::kFailed:
      return "failed";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "disabled";
}

void MonitorRouteStatus::serialize(base::json::TextWriter& out) const {
  out.begin_object();
  out.key("revision");
  out.unsigned_integer(revision);
  out.key("generation");
  out.unsigned_integer(generation);
  optional_text(out, "configuredDevice", configured_device);
  optional_text(out, "configuredDeviceId", configured_device_id);
  out.key("requestedEnabled");
  out.boolean(requested_enabled);
  optional_text(out, "verifiedDevice", verified_device);
  optional_text(out, "verifiedDeviceId", verified_device_id);
  out.key("verifiedEnabled");
  out.boolean(verified_enabled);
  optional_text(out, "activeDevice", active_device);
  out.key("activeEnabled");
  out.boolean(active_enabled);
  out.key("phase");
  out.string(serialized(phase));
  optional_text(out, "failureCode", failure_code);
  out.end_object();
}

}  // namespace kivo::app
