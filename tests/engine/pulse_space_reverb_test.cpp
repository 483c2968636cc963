// The zero-latency convolution reverb end to end on a real PulseAudio server (the private one
// scripts/pulse-test-daemon starts for CTest). Clicks played into the null sink "Kivo Test Mic" run
// through the live chain of the passthrough driver and are recorded from the monitor of "Kivo Test
// Cable": once through a 0 dB gain, once through `reverb_ir_v2` ("hall", half wet). The dry click
// must leave the cable at the same offset both times (the reverb adds no latency), and the tail
// that follows must decay as the same chain run offline does. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "effects/reverb_measure.h"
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

namespace kivo::audio::pulse_space_reverb_test {
namespace {

namespace pa = platform::audio;
using base::json::Value;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr float kClick = 0.8f;
// The dry click leaves a half-wet chain at 0.4; no early reflection of "hall" comes near this.
constexpr float kClickThreshold = 0.25f;
constexpr std::size_t kTailFrames = 12 * kRate / 5;  // the 2.17 s response, its 10 ms predelay and margin
// The pipeline's own latency differs between two runs by about one 10 ms block (where the playback
// phase lands at the start, and its jitter buffer following the devices), so the runs are compared
// by their quickest click, and the reverb's may be late by at most this; a latency of a few blocks,
// let alone a 2048-sample partition (43 ms), is far outside it. Arriving earlier adds no latency.
constexpr double kOffsetToleranceMs = 15.0;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

// Single-sample clicks `spacing` frames apart after a lead-in, with room for the tail after the last.
// The stream instants settle over the first second or so, so no click comes before that.
std::vector<float> clicks(std::size_t count, std::size_t spacing, std::vector<std::size_t>& positions) {
  constexpr std::size_t kLeadFrames = 2 * kRate;
  std::vector<float> signal(kLeadFrames + (count - 1) * spacing + kTailFrames, 0.0f);
  for (std::size_t k = 0; k < count; ++k) {
    positions.push_back(kLeadFrames + k * spacing);
    signal[positions.back()] = kClick;
  }
  return signal;
}

std::unique_ptr<dsp::EffectChain> chain_of(std::unique_ptr<dsp::Effect> effect, const Value& params) {
  if (!effect) return nullptr;
  if (auto applied = effect->set_params(params); !applied) {
    ADD_FAILURE() << applied.error().text();
    return nullptr;
  }
  auto chain = std::make_unique<dsp::EffectChain>();
  chain->add_effect(std::move(effect));
  return chain;
}

std::unique_ptr<dsp::EffectChain> reverb_chain() {
  return chain_of(dsp::create_v2_effect("reverb_ir_v2"), Value{{"ir_preset", "hall"}, {"mix", 0.5}});
}

std::unique_ptr<dsp::EffectChain> gain_chain() { return chain_of(dsp::create_effect("gain"), Value{{"gain_db", 0}}); }

// The indices where each click first reaches the threshold, at least `spacing` / 2 apart.
std::vector<std::size_t> click_indices(const std::vector<float>& x, std::size_t spacing) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < x.size(); ++n) {
    if (std::fabs(x[n]) < kClickThreshold) continue;
    if (!found.empty() && n < found.back() + spacing / 2) continue;
    found.push_back(n);
  }
  return found;
}

struct Heard {
  std::vector<float> recording;
  std::vector<std::size_t> indices;  // of each click in the recording
  std::vector<double> offsets_ms;    // from playing each click to recording it
};

// Plays the clicks through the passthrough driver's live chain and records the cable.
std::optional<Heard> play_through(pa::AudioHost& pulse, std::unique_ptr<dsp::EffectChain> chain,
                                  const std::vector<float>& signal, const std::vector<std::size_t>& positions,
                                  std::size_t spacing) {
  auto mic = find_audio_device(pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(pulse, kCableMonitor, true);
  if (!mic || !cable_monitor || !chain) {
    ADD_FAILURE() << "missing test devices or chain";
    return std::nullopt;
  }
  auto slot = std::make_shared<ChainSlot>(std::move(*chain));
  std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(pulse);
  testing::PassthroughDriver driver(
      // No silence threshold: the blocks of digital silence after a click carry the reverb's tail.
      {.input_device = kMicSource,
       .output_device = kCable,
       .noise_suppression = 0,
       .silence_threshold_e4 = 0,
       .high_pass = 0,
       .monitor_opener = false},
      host, base::real_clock(), slot);
  if (auto started = driver.start(); !started) {
    ADD_FAILURE() << started.error().text();
    return std::nullopt;
  }
  std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });
  auto recorder = testing::SignalRecorder::start(*cable_monitor, signal.size() + 2 * kRate);
  if (!recorder) {
    ADD_FAILURE() << recorder.error();
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (recorder->recorded_frames() < kRate / 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto player = testing::SignalPlayer::start(*mic, signal);
  if (!player) {
    ADD_FAILURE() << player.error();
    return std::nullopt;
  }
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  loop.request_stop();
  loop.join();
  recorder->stop();
  driver.stop();

  Heard heard;
  heard.recording = recorder->samples();
  heard.indices = click_indices(heard.recording, spacing);
  if (heard.indices.size() != positions.size()) {
    ADD_FAILURE() << "heard " << heard.indices.size() << " of " << positions.size() << " clicks";
    return std::nullopt;
  }
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const auto played = player->instant_of(positions[k]);
    const auto recorded = recorder->instant_of(heard.indices[k]);
    if (!played || !recorded) {
      ADD_FAILURE() << "no instant for click " << k;
      return std::nullopt;
    }
    heard.offsets_ms.push_back(static_cast<double>(*recorded - *played) * 1e-6);
  }
  return heard;
}

double quickest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// The reverberation time of the tail after the click at `index` (the click itself left out).
double tail_decay_s(const std::vector<float>& x, std::size_t index) {
  const std::size_t end = std::min(x.size(), index + 1 + kTailFrames);
  return dsp::testing::reverberation_time_s(std::span<const float>(x).subspan(index + 1, end - index - 1), kRate);
}

TEST(PulseSpaceReverbTest, TheReverbAddsNoLatencyAndItsTailDecaysAsOffline) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  if (!find_audio_device(*pulse, kMicSink, false) || !find_audio_device(*pulse, kCableMonitor, true)) {
    GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  }
  testing::run_live_once_more([&] {
    const std::uint64_t allocations_before = testing::callback_allocations();

    std::vector<std::size_t> dry_positions;
    constexpr std::size_t kDrySpacing = kRate / 2;
    const std::vector<float> dry_signal = clicks(6, kDrySpacing, dry_positions);
    const auto dry = play_through(*pulse, gain_chain(), dry_signal, dry_positions, kDrySpacing);
    ASSERT_TRUE(dry);

    std::vector<std::size_t> wet_positions;
    constexpr std::size_t kWetSpacing = 3 * kRate;
    const std::vector<float> wet_signal = clicks(3, kWetSpacing, wet_positions);
    const auto wet = play_through(*pulse, reverb_chain(), wet_signal, wet_positions, kWetSpacing);
    ASSERT_TRUE(wet);

    EXPECT_LE(quickest(wet->offsets_ms) - quickest(dry->offsets_ms), kOffsetToleranceMs)
        << "through the gain " << quickest(dry->offsets_ms) << " ms, through the reverb " << quickest(wet->offsets_ms)
        << " ms";

    auto reference = reverb_chain();
    ASSERT_TRUE(reference);
    const std::vector<float> offline = testing::run_chain_offline(*reference, wet_signal, kRate);
    const std::vector<std::size_t> offline_indices = click_indices(offline, kWetSpacing);
    ASSERT_EQ(offline_indices, wet_positions);  // offline, the dry click leaves on its own sample
    for (std::size_t k = 0; k < wet_positions.size(); ++k) {
      SCOPED_TRACE(k);
      const double want = tail_decay_s(offline, offline_indices[k]);
      const double live = tail_decay_s(wet->recording, wet->indices[k]);
      EXPECT_NEAR(live, want, 0.1 * want) << "live " << live << " s, offline " << want << " s";
    }
    EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
  });
}

}  // namespace
}  // namespace kivo::audio::pulse_space_reverb_test
