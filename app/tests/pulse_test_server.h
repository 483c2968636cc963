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
#include <cstdio>
#include <numbers>
#include <string>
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

// Syllables of a voiced sound, as a voice comes: 200 ms of a 150 Hz sound (six harmonics falling
// as 1/k, the pitch wandering by 3 % at 5 Hz) with 15 ms raised-cosine edges, then 120 ms of
// silence; `rms` is its RMS inside a syllable. For its first second or so the noise suppression
// keeps it as a voice, where its output of a pure tone, even one cut into syllables, wanders by
// 20 dB from one run to another; but its spectrum never changes, and within a few seconds the
// denoiser takes it for noise and holds it some 20 dB down. A level the suppression must keep for
// longer is measured on speech (the spoken sentences of voice_level_pulse_test.cpp).
inline std::vector<float> voiced_syllables(double seconds, double rms) {
  constexpr std::size_t kMs = 48;
  constexpr std::size_t kSyllable = 320 * kMs;
  double power = 0.0;
  for (int k = 1; k <= 6; ++k) power += 0.5 / (k * k);
  const double scale = rms / std::sqrt(power);
  std::vector<float> samples(static_cast<std::size_t>(seconds * 48000));
  double phase = 0.0;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / 48000;
    phase += 2.0 * std::numbers::pi * 150.0 * (1.0 + 0.03 * std::sin(2.0 * std::numbers::pi * 5.0 * t)) / 48000;
    const std::size_t at = n % kSyllable;
    if (at >= 200 * kMs) continue;
    const double edge = 15.0 * kMs;
    const double from_edge = static_cast<double>(std::min(at, 200 * kMs - at));
    const double envelope = from_edge >= edge ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * from_edge / edge);
    double sound = 0.0;
    for (int k = 1; k <= 6; ++k) sound += std::sin(k * phase) / k;
    samples[n] = static_cast<float>(scale * envelope * sound);
  }
  return samples;
}

// The level of samples [from, to) of `x` in dB of full scale; -200 for an empty range.
inline double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  to = std::min(to, x.size());
  if (from >= to) return -200.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(to - from)) + 1e-12);
}

// Runs `command` in the shell and gives what it printed, standard error included ("did not run"
// when no shell started).
inline std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "did not run";
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  ::pclose(pipe);
  return out;
}

// Unloads every module of the test server that carries our virtual cable's names.
inline void unload_cable() {
  const std::string modules = run_command("pactl list short modules");
  std::size_t at = 0;
  while (at < modules.size()) {
    const std::size_t end = modules.find('\n', at);
    const std::string line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("kivo_daze_") != std::string::npos) run_command("pactl unload-module " + line.substr(0, line.find('\t')));
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace kivo::app::testing
