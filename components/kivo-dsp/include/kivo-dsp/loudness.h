#pragma once
// Integrated loudness of a recording (ITU-R BS.1770-4 K-weighting and two-stage gating, the
// EBU R128 "integrated loudness"), and the user's mono/stereo output choice.
//
//   const std::span<const float> channels[] = {left, right};
//   double lufs = kivo::dsp::measure_integrated_loudness(channels, 48000);
//   if (lufs > -69.0) gain_db = target_lufs - lufs;
//
// Pure functions; any thread. The measurement allocates (one f64 buffer per channel and the block
// list) and belongs off the audio thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kivo::dsp {

// What `measure_integrated_loudness` returns when there is nothing to measure: no block of
// 400 ms, only silence, or a rate too low to K-weight. Callers treat a result not above -69 as no
// usable loudness.
inline constexpr double kNoLoudnessLufs = -70.0;

// Loudness in LUFS of one or more channels at `sample_rate` Hz, each channel weighted 1 (the
// BS.1770 weights of the front pair; surround weights are not applied to further channels).
// Only the first n samples of each channel are measured, n being the shortest channel's length.
// Blocks of floor(0.4 * rate) samples hop by a quarter block; the absolute gate is -70 LUFS and
// the relative gate 10 LU below the mean of the blocks that pass it, both strict.
// Rates at or below twice the pre-filter's 1681.97 Hz corner cannot be K-weighted and give
// `kNoLoudnessLufs`, as do no channels and non-finite results.
double measure_integrated_loudness(std::span<const std::span<const float>> channels,
                                   std::uint32_t sample_rate);

enum class OutputChannelMode : std::uint8_t {
  Mono = 0,
  Stereo = 1,
};

// "mono" or "stereo" after trimming Unicode white space at both ends and lower-casing ASCII
// letters; none for anything else, the empty text included.
std::optional<OutputChannelMode> parse_output_channels(std::string_view text);

}  // namespace kivo::dsp
