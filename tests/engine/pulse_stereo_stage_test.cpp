// Stereo output end to end on a real PulseAudio server (the private one scripts/pulse-test-daemon
// starts for CTest). A -12 dBFS 1 kHz tone played into the null sink "Kivo Test Mic" is captured
// from its monitor and runs through a live chain whose stereo stage pans the voice halfway right
// of centre with the side allowed up to the mid's level; the two channels of the stereo null sink
// "Kivo Test Cable" are recorded from its monitor. Left is mid + side = 1.5 x the tone and right
// mid - side = 0.5 x, so channel 0 is 20 log10(3) = 9.54 dB above channel 1. Skips when no server
// is reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/stereo_stage.h"
#include "support/callback_alloc_guard.h"
#include "support/live_retry.h"
#include "support/offline_chain.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_stereo_stage_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSignalFrames = 3 * kRate;
constexpr std::size_t kRecordFrames = 8 * kRate;
constexpr std::size_t kSettleFrames = kRate / 2;  // the stage's side-level follower settled
constexpr std::size_t kTailMarginFrames = kRate / 5;
constexpr std::size_t kWindowFrames = kRate / 10;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

std::vector<float> tone() {
  const float amplitude = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
  std::vector<float> out(kSignalFrames);
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / kRate));
  }
  return out;
}

// The median level of the settled part of a channel's recording, or none when too little came back.
std::optional<double> settled_level(const std::vector<float>& x) {
  const auto [first, last] = testing::audible_stretch(x, 0.02f);
  if (last < first + kSettleFrames + kTailMarginFrames + 8 * kWindowFrames) return std::nullopt;
  return testing::median_over_windows(x, first + kSettleFrames, last - kTailMarginFrames, kWindowFrames, kRate).rms;
}

TEST(PulseStereoStageTest, PannedStageLiftsTheLeftChannelAboveTheRight) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  testing::run_live_once_more([&] {
    dsp::EffectChain chain;
    auto stage = dsp::make_stereo_stage({.pan = 0.5, .max_side_ratio = 1.0}, kRate);
    ASSERT_TRUE(stage) << stage.error().text();
    chain.set_stereo_stage(std::move(*stage));
    auto slot = std::make_shared<ChainSlot>(std::move(chain));
    std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(*pulse);
    const std::uint64_t allocations_before = testing::callback_allocations();
    testing::PassthroughDriver driver({.input_device = kMicSource,
                                       .output_device = kCable,
                                       .noise_suppression = 0,
                                       .high_pass = 0,
                                       .monitor_opener = false,
                                       .stereo_output = true},
                                      host, base::real_clock(), slot);
    auto started = driver.start();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_FALSE(driver.primary_output_degraded());
    std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

    auto left = testing::SignalRecorder::start(*cable_monitor, kRecordFrames, 0);
    ASSERT_TRUE(left) << left.error();
    auto right = testing::SignalRecorder::start(*cable_monitor, kRecordFrames, 1);
    ASSERT_TRUE(right) << right.error();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((left->recorded_frames() < kWindowFrames || right->recorded_frames() < kWindowFrames) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    auto player = testing::SignalPlayer::start(*mic, tone());
    ASSERT_TRUE(player) << player.error();
    deadline = std::chrono::steady_clock::now() + 15s;
    while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(player->finished()) << "the mic sink did not take the signal in time";
    std::this_thread::sleep_for(500ms);
    loop.request_stop();
    loop.join();
    left->stop();
    right->stop();
    driver.stop();

    const auto left_level = settled_level(left->samples());
    const auto right_level = settled_level(right->samples());
    ASSERT_TRUE(left_level && right_level) << "too little of the tone reached the cable (" << left->samples().size()
                                           << " and " << right->samples().size() << " frames)";
    EXPECT_NEAR(testing::to_db(*left_level / *right_level), 9.5, 0.5)
        << "left RMS " << *left_level << ", right RMS " << *right_level;
    EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
  });
}

}  // namespace
}  // namespace kivo::audio::pulse_stereo_stage_test
