// An ambient scene end to end on a real PulseAudio server (the private one scripts/pulse-test-daemon
// starts for CTest). While the passthrough driver runs the effects voice from "Kivo Test Mic" to
// "Kivo Test Cable", a generated bed (a 200 Hz tone) is installed on the primary output through its
// scene command ring; the cable's monitor is recorded while the mic stays silent, then carries a
// 1 kHz tone, then falls silent again. The bed must be there under the silent mic, drop by the
// scene's duck depth while the tone plays and come back after the hold and release. Levels are
// read in the bed's band alone. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/scene_route.h"
#include "kivo-dsp/effect_chain.h"
#include "support/callback_alloc_guard.h"
#include "support/live_retry.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_scene_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kBedHz = 200.0;
constexpr double kVoiceHz = 1000.0;
constexpr float kBedAmplitude = 0.1f;
constexpr float kVoiceAmplitude = 0.3f;
constexpr double kDuckDepthDb = 8.0;
// Windows of 100 ms hold whole cycles of both tones, so each tone's level is read without the other.
constexpr std::size_t kWindow = kRate / 10;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

std::vector<float> sine(std::size_t frames, float amplitude, double hz) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return x;
}

// The amplitude of the `hz` component of x[begin, begin + kWindow).
double amplitude_at(std::span<const float> x, std::size_t begin, double hz) {
  return testing::amplitude_at(x, begin, kWindow, hz, kRate);
}

double median(std::vector<double> values) { return values.empty() ? 0.0 : testing::median(std::move(values)); }

// The median bed level over the windows starting in [from, to).
double bed_level(std::span<const float> x, std::size_t from, std::size_t to) {
  std::vector<double> levels;
  for (std::size_t begin = from; begin + kWindow <= std::min(to, x.size()); begin += kWindow) {
    levels.push_back(amplitude_at(x, begin, kBedHz));
  }
  return median(levels);
}

std::shared_ptr<const dsp::SceneBed> tone_bed() {
  auto bed = std::make_shared<dsp::SceneBed>();
  bed->left = sine(kRate, kBedAmplitude, kBedHz);  // 200 whole cycles: the loop is seamless
  bed->right = bed->left;
  bed->frame_count = kRate;
  bed->rate = kRate;
  return bed;
}

TEST(PulseSceneTest, TheBedPlaysUnderASilentMicDucksUnderTheVoiceAndComesBack) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  testing::run_live_once_more([&] {
    const std::uint64_t allocations_before = testing::callback_allocations();
    const std::uint64_t frees_before = testing::callback_frees();

    std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(*pulse);
    testing::PassthroughDriver driver({.input_device = kMicSource,
                                       .output_device = kCable,
                                       .noise_suppression = 0,
                                       .silence_threshold_e4 = 0,
                                       .high_pass = 0,
                                       .monitor_opener = false},
                                      host, base::real_clock(), std::make_shared<ChainSlot>());
    ASSERT_TRUE(driver.start());
    std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

    dsp::SceneSpec scene;
    scene.id = "test-tone";
    scene.duck.depth_db = kDuckDepthDb;
    {
      auto primary = driver.state().primary_output.lock();
      ASSERT_TRUE(primary->has_value() && (*primary)->scene_route_link);
      auto player = dsp::make_bed_player(tone_bed(), scene, /*bed_loudness_lufs=*/-70.0);
      ASSERT_TRUE((*primary)->scene_route_link->commands.push(SceneCommand::install(std::move(player))));
    }

    // 3 s of silence, 2 s of voice, 3 s of silence.
    const std::size_t voice_begin = 3 * kRate;
    const std::size_t voice_end = voice_begin + 2 * kRate;
    std::vector<float> signal(voice_end + 3 * kRate, 0.0f);
    const std::vector<float> voice = sine(voice_end - voice_begin, kVoiceAmplitude, kVoiceHz);
    std::copy(voice.begin(), voice.end(), signal.begin() + static_cast<std::ptrdiff_t>(voice_begin));

    auto recorder = testing::SignalRecorder::start(*cable_monitor, signal.size() + 2 * kRate);
    ASSERT_TRUE(recorder) << recorder.error();
    auto player = testing::SignalPlayer::start(*mic, signal);
    ASSERT_TRUE(player) << player.error();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    loop.request_stop();
    loop.join();
    recorder->stop();
    std::uint64_t mixed_frames = 0;
    std::uint64_t ducked_frames = 0;
    {
      auto primary = driver.state().primary_output.lock();
      const SceneRouteCounters& c = *(*primary)->scene_route_link->counters;
      mixed_frames = c.mixed_frames.load();
      ducked_frames = c.ducked_frames.load();
      EXPECT_EQ(c.retired_in_callback.load(), 0u);
    }
    driver.stop();

    const std::vector<float> recording = recorder->samples();
    // Where the voice is heard: the windows whose 1 kHz level is above half the tone's.
    std::vector<std::size_t> voiced;
    for (std::size_t begin = 0; begin + kWindow <= recording.size(); begin += kWindow) {
      if (amplitude_at(recording, begin, kVoiceHz) > kVoiceAmplitude / 2) voiced.push_back(begin);
    }
    ASSERT_GE(voiced.size(), 15u) << "the 2 s tone was not heard on the cable";
    const std::size_t heard_begin = voiced.front();
    const std::size_t heard_end = voiced.back() + kWindow;
    ASSERT_GE(heard_begin, 2 * kRate) << "the tone came too early to leave room for the bed alone";

    // The bed alone after its 0.6 s fade-in; the second half of the voice, well after the 30 ms
    // attack; from 2 s after the voice (150 ms hold, 450 ms release) nearly to the end of the signal.
    const double alone = bed_level(recording, heard_begin - 3 * kRate / 2, heard_begin - kRate / 5);
    const double ducked = bed_level(recording, heard_begin + kRate, heard_end - kRate / 5);
    const double restored = bed_level(recording, heard_end + 2 * kRate, heard_end + 14 * kRate / 5);
    EXPECT_NEAR(alone, kBedAmplitude, 0.2 * kBedAmplitude) << "the bed under the silent mic";
    const double ducked_db = 20.0 * std::log10(ducked / alone);
    const double restored_db = 20.0 * std::log10(restored / alone);
    EXPECT_NEAR(ducked_db, -kDuckDepthDb, 1.0) << "alone " << alone << ", under the voice " << ducked;
    EXPECT_NEAR(restored_db, 0.0, 1.0) << "alone " << alone << ", afterwards " << restored;
    EXPECT_GE(mixed_frames, signal.size());
    EXPECT_GE(ducked_frames, voice_end - voice_begin);
    EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
    EXPECT_EQ(testing::callback_frees(), frees_before) << "a device callback freed";
  });
}

}  // namespace
}  // namespace kivo::audio::pulse_scene_test
