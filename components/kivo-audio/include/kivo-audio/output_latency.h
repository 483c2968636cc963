#pragma once
// Output latency modes and the playback fill targets they give.
//
//   auto targets = compute_fill_targets(OutputLatencyMode::fixed_ms(40), JitterMode::kOff, 48000);
//   // targets == PlaybackFillTargets{2400, 480, 3600}
//
// Pure values and functions; any thread.

#include <cstdint>
#include <variant>

#include "kivo-audio/playback.h"

namespace kivo::audio {

// 0 off, 1 conservative, 2 aggressive.
enum class JitterMode : std::uint8_t { kOff = 0, kConservative = 1, kAggressive = 2 };

// The session's jitter setting as a mode: 0 off, 2 aggressive, any other value conservative.
constexpr JitterMode jitter_mode_from_setting(std::uint8_t setting) noexcept {
  return setting == 0 ? JitterMode::kOff : setting == 2 ? JitterMode::kAggressive : JitterMode::kConservative;
}

// Which playback fill targets an output gets.
struct OutputLatencyMode {
  struct Default {  // the effects path: 20 ms
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct ConversionBlock {  // the conversion path: the window, samples at 16000 Hz
    std::uint64_t window_samples_16k = 0;
    friend bool operator==(const ConversionBlock&, const ConversionBlock&) = default;
  };
  struct FixedMs {  // a fixed time plus 20 ms, half the sound server's buffer counted inside
    std::uint32_t ms = 0;
    friend bool operator==(const FixedMs&, const FixedMs&) = default;
  };

  std::variant<Default, ConversionBlock, FixedMs> value{Default{}};

  static OutputLatencyMode conversion_block(std::uint64_t window_samples_16k) { return {ConversionBlock{window_samples_16k}}; }
  static OutputLatencyMode fixed_ms(std::uint32_t ms) { return {FixedMs{ms}}; }
  bool is_conversion_block() const noexcept { return std::holds_alternative<ConversionBlock>(value); }

  friend bool operator==(const OutputLatencyMode&, const OutputLatencyMode&) = default;
};

// Targets for an output at `sample_rate`, in samples, each capped at 2097151:
//   Default: 20 ms, hold 0, max 30 ms.
//   ConversionBlock n: the window at the rate; max 1.5 windows with jitter off, two windows plus
//   250 ms otherwise.
//   FixedMs m: m ms + 20 ms, less 10 ms of what the sound server keeps of the stream (at least
//   one sample); hold 20 ms less the same (10 ms); max target + ceil((target - 1) / 2).
PlaybackFillTargets compute_fill_targets(const OutputLatencyMode& mode, JitterMode jitter_mode,
                                         std::uint32_t sample_rate) noexcept;

}  // namespace kivo::audio
