// The second-generation pitch effects end to end on a real PulseAudio server (the private one
// scripts/pulse-test-daemon starts for CTest). A steady voice-like tone (cosine harmonics falling
// as 1/k) is played into the null sink "Kivo Test Mic" while the passthrough driver's live chain
// runs one effect built by create_v2_effect, and the monitor of "Kivo Test Cable" is recorded:
// autotune_v2 in C major pulls a tone at note 61.3 (282 Hz) to D (293.7 Hz); pitch_v2 twelve
// semitones up moves 150 Hz to 300 Hz, its onset the engine's 965 samples after that of a 0 dB gain
// chain (measured offline, where the server's path latency does not move). Skips when no server is
// reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo-base/json.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "support/callback_alloc_guard.h"
#include "support/offline_chain.h"
#include "support/passthrough_driver.h"
#include "support/live_retry.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_pitch_v2_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using base::json::Value;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLeadIn = kRate / 2;
constexpr std::size_t kTone = 2 * kRate;
constexpr std::size_t kSignalFrames = kLeadIn + kTone + kRate / 2;
constexpr std::size_t kRecordFrames = kSignalFrames + 3 * kRate;
constexpr std::uint64_t kEngineLatency = 965;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

// Silence, the tone at `hz` (harmonics up to 3900 Hz falling as 1/k, about -17 dBFS RMS), silence.
std::vector<float> voice_tone(double hz) {
  std::vector<float> out(kSignalFrames, 0.0f);
  for (std::size_t n = 0; n < kTone; ++n) {
    const double t = static_cast<double>(n) / kRate;
    double v = 0.0;
    for (int k = 1; k * hz <= 3900.0; ++k) v += std::cos(2.0 * std::numbers::pi * hz * k * t) / k;
    out[kLeadIn + n] = static_cast<float>(0.05 * v);
  }
  return out;
}

// Two one-pole low-passes at 400 Hz leave the fundamental the strongest partial, so positive-going
// zero crossings count its cycles.
std::vector<float> low_passed(std::vector<float> x) {
  const float a = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 400.0f / kRate);
  for (int pass = 0; pass < 2; ++pass) {
    float state = 0.0f;
    for (float& v : x) v = state += (v - state) * a;
  }
  return x;
}

std::unique_ptr<dsp::Effect> made(std::string_view id, const Value& settings) {
  auto effect = dsp::create_v2_effect(id);
  EXPECT_NE(effect, nullptr) << id;
  if (effect) {
    const auto applied = effect->set_params(settings);
    EXPECT_TRUE(applied.has_value()) << applied.error().text();
  }
  return effect;
}

// Plays `signal` through a live chain of `effect` and returns the cable's recording; empty when
// the server lacks the test sinks.
std::vector<float> played_through(pa::AudioHost& pulse, std::unique_ptr<dsp::Effect> effect,
                                  const std::vector<float>& signal) {
  auto mic = find_audio_device(pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) return {};
  dsp::EffectChain live;
  live.add_effect(std::move(effect));
  auto slot = std::make_shared<ChainSlot>(std::move(live));
  std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(pulse);
  const std::uint64_t allocations_before = testing::callback_allocations();
  testing::PassthroughDriver driver({.input_device = kMicSource,
                                     .output_device = kCable,
                                     .noise_suppression = 0,
                                     .high_pass = 0,
                                     .monitor_opener = false},
                                    host, base::real_clock(), slot);
  auto started = driver.start();
  EXPECT_TRUE(started) << started.error().text();
  if (!started) return {};
  std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });
  auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
  EXPECT_TRUE(recorder) << recorder.error();
  if (!recorder) return {};
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (recorder->recorded_frames() < kRate / 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto player = testing::SignalPlayer::start(*mic, signal);
  EXPECT_TRUE(player) << player.error();
  if (!player) return {};
  deadline = std::chrono::steady_clock::now() + 15s;
  while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(player->finished());
  std::this_thread::sleep_for(700ms);
  loop.request_stop();
  loop.join();
  recorder->stop();
  driver.stop();
  EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
  return recorder->samples();
}

// The median fundamental over the middle of the recorded tone, found by its level.
double recorded_fundamental_hz(const std::vector<float>& recording) {
  const auto [first, last] = testing::audible_stretch(recording, 0.02f);
  if (last <= first + kRate) return 0.0;
  const std::vector<float> filtered = low_passed(recording);
  return testing::median_over_windows(filtered, first + kRate / 4, last - kRate / 4, 2400, kRate).frequency_hz;
}

TEST(PulsePitchV2Test, AutotunePullsToTheScaleAndPitchShiftsAnOctave) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  if (!find_audio_device(*pulse, kMicSink, false) || !find_audio_device(*pulse, kCableMonitor, true)) {
    GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  }

  // Offline: pitch_v2 starts exactly the engine's latency after a 0 dB gain chain.
  const std::vector<float> low_voice = voice_tone(150.0);
  std::size_t onsets[2] = {0, 0};
  const auto started_at = std::chrono::steady_clock::now();
  for (int which = 0; which < 2; ++which) {
    dsp::EffectChain chain;
    chain.add_effect(which == 0 ? made("pitch_v2", Value{{"semitones", 12}})
                                : dsp::create_effect("gain"));
    onsets[which] = testing::audible_stretch(testing::run_chain_offline(chain, low_voice, kRate), 0.02f).first;
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_at;
  EXPECT_NEAR(static_cast<double>(onsets[0]) - static_cast<double>(onsets[1]), kEngineLatency, 8.0);
  const double share = spent.count() * kRate / (2.0 * static_cast<double>(low_voice.size()));
  if (auto why = testing::live_check_skip("the effects", share)) GTEST_SKIP() << *why;

  const double note_61_3_hz = 440.0 * std::exp2((61.3 - 69.0) / 12.0);
  testing::check_live_once_more(
      [&] {
        return played_through(*pulse, made("autotune_v2", Value{{"scale", 1}, {"key", 0}}), voice_tone(note_61_3_hz));
      },
      [](const std::vector<float>& tuned) { EXPECT_NEAR(recorded_fundamental_hz(tuned), 293.66, 2.0); });
  testing::check_live_once_more(
      [&] { return played_through(*pulse, made("pitch_v2", Value{{"semitones", 12}}), low_voice); },
      [](const std::vector<float>& shifted) { EXPECT_NEAR(recorded_fundamental_hz(shifted), 300.0, 3.0); });
}

}  // namespace
}  // namespace kivo::audio::pulse_pitch_v2_test
