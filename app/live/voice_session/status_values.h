#pragma once
// The JSON words of the small status types the live voice reports: the jitter mode, who chose
// it, the automatic block-size mode, realtime health and latency statistics.
//
//   out.key("jitterMode");  out.string(jitter_mode_word(JitterMode::kConservative));  // "conservative"
//   write_latency_statistics(out, "primaryEstimatedDelay", stats);                   // object or null
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo-base/json_text_writer.h"
#include "kivo-audio/output_latency.h"

namespace kivo::app {

using JitterMode = audio::JitterMode;

// Declared in the order of their values.
enum class JitterModeSource : std::uint8_t { builtin_default = 0, remote_default, user, kill_switch, env };
enum class AutoBlockMode : std::uint8_t { automatic = 0, ask, off };
enum class RealtimeHealth : std::uint8_t { stable = 0, limited, behind };

struct LatencyStatistics {
  double minimum_ms = 0.0;
  double typical_ms = 0.0;
  double maximum_ms = 0.0;
  std::uint64_t measured_blocks = 0;
  std::uint64_t invalidated_blocks = 0;
  double coverage = 0.0;
};

std::string_view jitter_mode_word(JitterMode mode) noexcept;
std::string_view jitter_mode_source_word(JitterModeSource source) noexcept;
std::string_view auto_block_mode_word(AutoBlockMode mode) noexcept;

// The stored automatic-block byte as a mode: 0 automatic, 2 off, anything else ask.
AutoBlockMode auto_block_mode_from_byte(std::uint8_t value) noexcept;

// Member `health`: the word, or null when absent.
void write_realtime_health(base::json::TextWriter& out, std::optional<RealtimeHealth> health);
// Member `key`: null when absent, else the six members with non-finite numbers as null.
void write_latency_statistics(base::json::TextWriter& out, std::string_view key,
                              const std::optional<LatencyStatistics>& statistics);

}  // namespace kivo::app
