#pragma once
// The rolling conversion windows: recent input at the model rate and at 16000 Hz, advanced by one
// block before every conversion, and the sizes of the request built from them.
//
//   auto window = update_conversion_window(state, block_at_model_rate, 40000);
//   if (!window) return std::unexpected(window.error());
//   // shared.rolling_input_16k now holds window->convert_16k_samples samples, newest last
//
// The window covers the newest block, its left context (`extra_samples`), the crossfade region
// (`crossfade_samples`) and the 12 ms crossfade search margin, rounded up to 128 samples at the
// model rate; the 16 kHz window is that length at 16000 Hz in whole 10 ms frames (at least one).
//
// Threads: the audio-passthrough thread. `rolling_input`, `window_resampler` and
// `rolling_input_16k` are each locked for their own step, never two at once. The resampled block
// goes to the state's conversion scratch, so a steady voice allocates nothing here; the windows
// reallocate only to grow.

#include <cstdint>
#include <expected>
#include <span>

#include "kivo-audio/audio_error.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

struct ConversionWindow {
  std::uint64_t convert_samples = 0;      // length of `rolling_input`, at the model rate
  std::uint64_t convert_16k_samples = 0;  // length of `rolling_input_16k`, at 16000 Hz
  std::uint64_t new_16k_samples = 0;      // what the window resampler made of this block, at 16000 Hz

  friend bool operator==(const ConversionWindow&, const ConversionWindow&) = default;
};

struct ConversionWindowSizes {
  std::uint64_t sola_search = 0;  // floor(0.012 x rate), at the model rate
  std::uint64_t convert = 0;      // at the model rate, a multiple of 128
  std::uint64_t convert_16k = 0;  // at 16000 Hz, a multiple of 160, at least 160

  friend bool operator==(const ConversionWindowSizes&, const ConversionWindowSizes&) = default;
};

ConversionWindowSizes conversion_window_sizes(std::uint64_t input, std::uint64_t crossfade, std::uint64_t extra,
                                              std::uint32_t sample_rate) noexcept;

// The 16 kHz samples at the window's start the converter may skip: the left context in whole
// 10 ms frames, leaving at least the last frame.
std::uint64_t conversion_skip_head(std::uint64_t convert_16k, std::uint64_t extra_samples,
                                   std::uint32_t model_rate) noexcept;

// Appends `block` (at `sample_rate`, the model rate) to both windows and fits each to its size:
// zeros in front while too short, oldest samples dropped while too long. A resampling failure
// (the Resample error, `sample_rate` -> 16000) leaves `rolling_input` updated and
// `rolling_input_16k` as it was.
std::expected<ConversionWindow, AudioError> update_conversion_window(RealtimeState& state,
                                                                     std::span<const float> block,
                                                                     std::uint32_t sample_rate);

// Appends `block` to `window`, then fits it to exactly `size` samples as above.
void append_and_fit(std::vector<float>& window, std::span<const float> block, std::uint64_t size);

}  // namespace kivo::audio
