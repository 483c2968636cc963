#pragma once
// The devices of the private PulseAudio server that `make test` starts (scripts/pulse-test-daemon)
// and the tone and level helpers the tests on it share, at its 48 kHz.
//
//   auto mic = audio::find_audio_device(host, testing::kMicSink, false);
//   player = SignalPlayer::start(*mic, testing::sine(1000.0, 3.0, 0.3f));
//   EXPECT_NEAR(testing::rms_db(heard, 0, heard.size()), -10.5, 0.5);

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace kivo::app::testing {

inline constexpr char kMicSink[] = "Kivo Test Mic";
inline constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
inline constexpr char kCable[] = "Kivo Test Cable";
inline constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
inline constexpr char kHeadphones[] = "Kivo Test Headphones";
inline constexpr char kHeadphonesMonitor[] = "Monitor of Kivo Test Headphones";

// `seconds` of a sine at `hz` and peak `amplitude`, 48 kHz mono.
inline std::vector<float> sine(double hz, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  }
  return out;
}

// The level of samples [from, to) of `x` in dB of full scale; -200 for an empty range.
inline double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  to = std::min(to, x.size());
  if (from >= to) return -200.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(to - from)) + 1e-12);
}

}  // namespace kivo::app::testing
