// A live chain of second-generation effects end to end on a real PulseAudio server (the private
// one scripts/pulse-test-daemon starts for CTest). A voice-like signal played into the null sink
// "Kivo Test Mic" is captured from its monitor, runs through gate, leveler, a boosting equaliser,
// the opto compressor and the true-peak limiter driven 12 dB into its ceiling, and is recorded from
// the monitor of "Kivo Test Cable". The recording must match the same chain run offline and keep
// its true peak, measured by libebur128, at the limiter's -1 dB ceiling. Skips when no server is
// reachable.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo-base/json.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "support/callback_alloc_guard.h"
#include "support/live_retry.h"
#include "support/offline_chain.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_v2_chain_test {
namespace {

namespace pa = platform::audio;
using base::json::Value;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSignalFrames = 4 * kRate;
constexpr std::size_t kRecordFrames = 10 * kRate;
constexpr std::size_t kSettleFrames = 3 * kRate / 2;  // gate, equaliser glide and compressor settled
constexpr std::size_t kTailMarginFrames = kRate / 5;
constexpr std::size_t kWindowFrames = kRate / 10;
constexpr double kCeilingDb = -1.0;
// libebur128 estimates the true peak with its own 4x interpolator, the limiter with another: the
// two readings of the same peaks agree within this.
constexpr double kTruePeakToleranceDb = 0.25;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

// A steady voiced sound: a 140 Hz fundamental with nine harmonics falling off as 1/k, about
// -22 dBFS RMS.
std::vector<float> voice_like_signal() {
  std::vector<float> out(kSignalFrames);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    double v = 0.0;
    for (int k = 1; k <= 10; ++k) v += std::sin(2.0 * std::numbers::pi * 140.0 * k * t + 0.3 * k) / k;
    out[n] = static_cast<float>(0.05 * v);
  }
  return out;
}

// The live chain, built only from the second-generation factory.
std::unique_ptr<dsp::EffectChain> v2_chain() {
  const struct {
    std::string_view id;
    Value params;
  } nodes[] = {
      {"gate_v2", Value{{"threshold_db", -50}}},
      {"leveler", Value::object()},
      {"parametric_eq", Value{{"bell1_hz", 280}, {"bell1_db", 6}, {"bell1_q", 1.5}}},
      {"opto_compressor", Value{{"threshold_db", -20}, {"ratio", 2}}},
      {"true_peak_limiter", Value{{"input_gain_db", 12}}},
  };
  auto chain = std::make_unique<dsp::EffectChain>();
  for (const auto& node : nodes) {
    auto effect = dsp::create_v2_effect(node.id);
    if (!effect) {
      ADD_FAILURE() << "no effect " << node.id;
      return nullptr;
    }
    if (auto applied = effect->set_params(node.params); !applied) {
      ADD_FAILURE() << node.id << ": " << applied.error().text();
      return nullptr;
    }
    chain->add_effect(std::move(effect));
  }
  return chain;
}

struct Settled {
  double rms = 0.0;
  double true_peak_db = 0.0;
};

// The median level of the settled part of a recording and libebur128's true peak over it, or none
// when too little came back.
std::optional<Settled> settled(const std::vector<float>& x) {
  const auto [first, last] = testing::audible_stretch(x, 0.05f);
  if (last < first + kSettleFrames + kTailMarginFrames + 8 * kWindowFrames) return std::nullopt;
  const std::size_t begin = first + kSettleFrames;
  const std::size_t end = last - kTailMarginFrames;
  Settled s;
  s.rms = testing::median_over_windows(x, begin, end, kWindowFrames, kRate).rms;
  // The meter's interpolator first hears the 100 ms before the measured stretch, so the step from
  // its silent start does not ring into the reading; the peak is that of the second call only.
  ebur128_state* meter = ebur128_init(1, kRate, EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(meter, x.data() + begin - kWindowFrames, kWindowFrames);
  ebur128_add_frames_float(meter, x.data() + begin, end - begin);
  double peak = 0.0;
  ebur128_prev_true_peak(meter, 0, &peak);
  ebur128_destroy(&meter);
  s.true_peak_db = testing::to_db(peak);
  return s;
}

TEST(PulseV2ChainTest, VoiceThroughTheSecondGenerationChainMatchesOfflineAndHoldsTheCeiling) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  testing::run_live_once_more([&] {
    auto live_chain = v2_chain();
    ASSERT_TRUE(live_chain);
    auto slot = std::make_shared<ChainSlot>(std::move(*live_chain));
    std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(*pulse);
    const std::uint64_t allocations_before = testing::callback_allocations();
    testing::PassthroughDriver driver({.input_device = kMicSource,
                                       .output_device = kCable,
                                       .noise_suppression = 0,
                                       .high_pass = 0,
                                       .monitor_opener = false},
                                      host, base::real_clock(), slot);
    auto started = driver.start();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_FALSE(driver.primary_output_degraded());
    std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

    auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
    ASSERT_TRUE(recorder) << recorder.error();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder->recorded_frames() < kWindowFrames && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const std::vector<float> voice = voice_like_signal();
    auto player = testing::SignalPlayer::start(*mic, voice);
    ASSERT_TRUE(player) << player.error();
    deadline = std::chrono::steady_clock::now() + 15s;
    while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(player->finished()) << "the mic sink did not take the signal in time";
    std::this_thread::sleep_for(500ms);
    loop.request_stop();
    loop.join();
    recorder->stop();
    driver.stop();

    auto reference = v2_chain();
    ASSERT_TRUE(reference);
    const auto offline = settled(testing::run_chain_offline(*reference, voice, kRate));
    ASSERT_TRUE(offline);
    const auto live = settled(recorder->samples());
    ASSERT_TRUE(live) << "too little of the signal reached the cable (" << recorder->samples().size() << " frames)";

    EXPECT_NEAR(testing::to_db(live->rms / offline->rms), 0.0, 0.5)
        << "live RMS " << live->rms << ", offline RMS " << offline->rms;
    // Driven 12 dB into the limiter, the signal sits at the ceiling, not under it.
    EXPECT_NEAR(offline->true_peak_db, kCeilingDb, kTruePeakToleranceDb);
    EXPECT_NEAR(live->true_peak_db, kCeilingDb, kTruePeakToleranceDb);
    EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
  });
}

}  // namespace
}  // namespace kivo::audio::pulse_v2_chain_test
