#pragma once
// The cells the audio-passthrough thread shares with the live voice, named after their roles in
// the live session, and the live measurements the engine thread publishes.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/voice_setup/app_state/cells_and_locks.h"

namespace kivo::app {

// The live measurements the engine thread publishes: twelve 64-bit values, 96 bytes.
struct LiveMeasurements {
  std::array<std::atomic<std::uint64_t>, 12> values{};
};

struct EngineCells {
  Cell<bool> monitor_drift_compensation;
  Cell<bool> effects_hook_enabled;
  Cell<bool> output_clipped;
  Cell<bool> input_clipped;
  Cell<bool> bridge_busy;
  Cell<std::uint32_t> jitter_mode;          // 3: not resolved yet
  Cell<std::uint32_t> jitter_mode_source;   // 3: not resolved yet
  Cell<std::uint32_t> output_rms;           // linear level x 10000
  Cell<std::uint32_t> output_channel_count;
  Cell<std::uint32_t> output_peak;          // linear level x 10000
  Cell<std::uint32_t> input_level;          // linear level x 10000
  Cell<std::uint32_t> conversion_error_count;
  Cell<std::uint32_t> converted_frame_count;
  Cell<std::uint32_t> consecutive_conversion_errors;
  Cell<std::uint64_t> effect_chain_selector;  // 0: the live chain
  std::shared_ptr<LiveMeasurements> live_measurements;
};

}  // namespace kivo::app
