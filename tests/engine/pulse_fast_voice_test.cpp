// A fast voice end to end on a real PulseAudio server (the private one of
// scripts/pulse-test-daemon): the conversion pass of the loop stand-in runs the fast-voice route
// with a generated Beatrice bundle (100 frames per call) whose voice sings 110 Hz x (speaker + 1),
// shifted by the pitch cell, on frames with energy. A 440 Hz tone played into "Kivo Test Mic" must
// leave "Kivo Test Cable" at 220 Hz for speaker 1, at 440 Hz once the pitch cell holds +12, and a
// silent microphone must give a silent cable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivo-beatrice/voice.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/beatrice_fast_voice.h"
#include "kivo-audio/device_selection.h"
#include "support/live_retry.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"
#include "kivo_test_paths.h"

namespace kivo::audio::pulse_fast_voice_test {

// ONNX Runtime is not built with the sanitizers; what it keeps until exit is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kToneFrames = 3 * kRate;
constexpr std::size_t kRecordFrames = 20 * kRate;
constexpr std::size_t kWindowFrames = kRate / 50;  // 20 ms
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr float kAudible = 0.01f;

template <class Ready>
void wait_for(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

float rms(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

// The median frequency of the audible 20 ms windows of x[begin, end), and how many there were.
std::pair<double, std::size_t> voice_hz(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  std::vector<double> frequencies;
  for (std::size_t at = begin; at + kWindowFrames <= std::min(end, x.size()); at += kWindowFrames) {
    if (rms(std::span<const float>(x).subspan(at, kWindowFrames)) < kAudible) continue;
    const std::size_t length = std::min(4 * kWindowFrames, x.size() - at);
    frequencies.push_back(testing::measure_whole_cycles(x, at, length, kRate).frequency_hz);
  }
  return {frequencies.empty() ? 0.0 : testing::median(frequencies), frequencies.size()};
}

TEST(PulseFastVoiceTest, TheToneVoiceSingsItsSpeakersPitchFollowsTheCellAndAnswersSilenceWithSilence) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  testing::run_live_once_more([&] {
    auto bundle = beatrice::load_beatrice_bundle(std::filesystem::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100");
    ASSERT_TRUE(bundle) << bundle.error().display_alternate();
    auto voice = beatrice::BeatriceVoice::open(std::move(*bundle), 1, 0.0f);
    ASSERT_TRUE(voice) << voice.error().display();

    testing::ConversionSettings conversion;
    conversion.config.block_size = 1600;  // 100 ms
    testing::PassthroughDriver driver({.input_device = kMicSource,
                                       .output_device = kCable,
                                       .noise_suppression = 0,
                                       .high_pass = 0,
                                       .monitor_opener = false,
                                       .conversion = conversion},
                                      std::shared_ptr<pa::AudioHost>(pa::make_pulse_audio_host()), base::real_clock(),
                                      std::make_shared<ChainSlot>());
    *driver.fast_voice_slot()->lock() = std::make_unique<BeatriceFastVoice>(std::move(*voice), "tone");
    auto started = driver.start();
    ASSERT_TRUE(started) << started.error().text();
    std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

    auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
    ASSERT_TRUE(recorder) << recorder.error();
    wait_for([&] { return recorder->recorded_frames() >= kWindowFrames; }, 5s);

    // Plays the tone, waits for the cable to carry it and fall silent again, and returns the
    // recording's [begin, end) of this phase.
    auto phase = [&]() -> std::pair<std::size_t, std::size_t> {
      const std::size_t begin = recorder->recorded_frames();
      auto player = testing::SignalPlayer::start(*mic, testing::sine(440.0, 0.4f, kToneFrames, kRate));
      EXPECT_TRUE(player) << player.error();
      if (!player) return {begin, begin};
      wait_for([&] { return player->finished(); }, 15s);
      std::this_thread::sleep_for(1500ms);  // the voice's queue and the devices play out
      return {begin, recorder->recorded_frames()};
    };
    const auto [first_begin, first_end] = phase();
    driver.pitch_cell()->store(12);
    const auto [second_begin, second_end] = phase();
    const std::size_t quiet_begin = recorder->recorded_frames() + kRate / 2;
    wait_for([&] { return recorder->recorded_frames() >= quiet_begin + kRate; }, 10s);
    loop.request_stop();
    loop.join();
    recorder->stop();
    const std::uint32_t converted = driver.conversions_ok();
    const std::uint32_t failed = driver.conversion_failures();
    driver.stop();

    const std::vector<float> recording = recorder->samples();
    EXPECT_GT(converted, 40u);
    EXPECT_EQ(failed, 0u);
    const auto [speaker_hz, speaker_windows] = voice_hz(recording, first_begin, first_end);
    EXPECT_GE(speaker_windows, 40u);
    EXPECT_NEAR(speaker_hz, 220.0, 5.0);
    const auto [shifted_hz, shifted_windows] = voice_hz(recording, second_begin, second_end);
    EXPECT_GE(shifted_windows, 40u);
    EXPECT_NEAR(shifted_hz, 440.0, 5.0);
    ASSERT_GE(recording.size(), quiet_begin + kRate);
    EXPECT_LT(rms(std::span<const float>(recording).subspan(quiet_begin, kRate)), 0.001f);
  });
}

}  // namespace
}  // namespace kivo::audio::pulse_fast_voice_test
