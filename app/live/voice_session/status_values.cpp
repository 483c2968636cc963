/*
 * Turns the live voice's small status types into the fixed words and JSON members that are
 * reported. The writers add a key and its value to an object the caller has already opened, and
 * leave closing that object to the caller.
 */
#include "app/live/voice_session/status_values.h"

namespace kivo::app {

std::string_view jitter_mode_word(JitterMode mode) noexcept {
  switch (mode) {
    case JitterMode::kOff: return "off";
    case JitterMode::kAggressive: return "aggressive";
    // Leaves the switch for the shared return, so a value outside the enumerators also reads as
    // "conservative". The other word functions treat their own fallback the same way.
    case JitterMode::kConservative: break;
  }
  return "conservative";
}

std::string_view jitter_mode_source_word(JitterModeSource source) noexcept {
  switch (source) {
    case JitterModeSource::remote_default: return "remote_default";
    case JitterModeSource::user: return "user";
    case JitterModeSource::kill_switch: return "kill_switch";
    case JitterModeSource::env: return "env";
    case JitterModeSource::builtin_default: break;
  }
  return "builtin_default";
}

std::string_view auto_block_mode_word(AutoBlockMode mode) noexcept {
  switch (mode) {
    case AutoBlockMode::automatic: return "automatic";
    case AutoBlockMode::off: return "off";
    case AutoBlockMode::ask: break;
  }
  return "ask";
}

// Compares instead of casting, so a stored byte such as 7 becomes `ask` and not an enum value
// without a name.
AutoBlockMode auto_block_mode_from_byte(std::uint8_t value) noexcept {
  if (value == 0) return AutoBlockMode::automatic;
  if (value == 2) return AutoBlockMode::off;
  return AutoBlockMode::ask;
}

void write_realtime_health(base::json::TextWriter& out, std::optional<RealtimeHealth> health) {
  // The key is written before the check, so the member is present even when there is no health to
  // report.
  out.key("health");
  if (!health) {
    out.null();
    return;
  }
  switch (*health) {
    case RealtimeHealth::stable: out.string("stable"); break;
    case RealtimeHealth::limited: out.string("limited"); break;
    case RealtimeHealth::behind: out.string("behind"); break;
  }
}

void write_latency_statistics(base::json::TextWriter& out, std::string_view key,
                              const std::optional<LatencyStatistics>& statistics) {
  out.key(key);
  if (!statistics) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("minimumMs");
  out.f64(statistics->minimum_ms);
  out.key("typicalMs");
  out.f64(statistics->typical_ms);
  out.key("maximumMs");
  out.f64(statistics->maximum_ms);
  out.key("measuredBlocks");
  out.unsigned_integer(statistics->measured_blocks);
  out.key("invalidatedBlocks");
  out.unsigned_integer(statistics->invalidated_blocks);
  out.key("coverage");
  out.f64(statistics->coverage);
  out.end_object();
}

}  // namespace kivo::app
