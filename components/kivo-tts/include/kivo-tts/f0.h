#pragma once
// The pitch decisions for speech converted to a library voice: an estimate of the speech's
// fundamental frequency, a target pitch from the voice's name, and the limit on the shift.
//
//   auto estimate = kivo::tts::estimate_f0(samples, sample_rate);          // Hz, or none
//   float target = kivo::tts::default_f0_for_voice_name("Deep Bass");      // 120 Hz
//   int shift = kivo::tts::clamp_semitones(15, 12);                        // 12
//
// `estimate_f0` is the YIN difference method (de Cheveigné and Kawahara, "YIN, a fundamental
// frequency estimator for speech and music", JASA 2002): per 10 ms hop, the cumulative-mean
// normalised difference over lags of 70 to 400 Hz, the first dip below 0.15 followed down to its
// local minimum, no interpolation; the median of the frames' pitches in 70 .. 400 Hz, or none
// when fewer than four frames are voiced. Lags are rounded to the nearest sample (24 kHz: 60 and
// 343). It costs about (rate / 70)^2 x 2 multiply-adds per frame, allocates, and runs on the
// caller's thread: never on an audio thread. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kivo::tts {

// The analysis sizes of one sample rate, in samples.
struct F0Analysis {
  std::uint32_t shortest_lag = 0;
  std::uint32_t longest_lag = 0;
  std::uint32_t frame = 0;
  std::uint32_t hop = 0;
};
F0Analysis f0_analysis_for_rate(std::uint32_t sample_rate);

std::optional<float> estimate_f0(std::span<const float> samples, std::uint32_t sample_rate);

// 220 Hz for a name holding a female word ("girl", "female", "emma", ...), else 120 Hz for a male
// word ("man", "bass", "adam", ...), else 170 Hz; only ASCII letters are lower-cased first.
float default_f0_for_voice_name(std::string_view name);

// The shift limited to -limit .. limit (limit >= 0).
std::int32_t clamp_semitones(std::int32_t shift, std::int32_t limit);

}  // namespace kivo::tts
