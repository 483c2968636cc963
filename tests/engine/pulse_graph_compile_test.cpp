// A graph preset end to end on a real PulseAudio server (the private one scripts/pulse-test-daemon
// starts for CTest). The preset file tests/fixtures/graphs/live_parallel_blend.json (a serial root
// with a parallel whose branches differ by 24 samples of latency, half a period of the tone, so
// that a misaligned sum would cancel; a blend; an enabled clarity path; an LFO on a branch gain) is
// read by the preset reader and compiled. A 1 kHz tone played into the null sink "Kivo Test Mic"
// is captured from its monitor and runs through the live chain, at first a single gain at 0 dB;
// while the tone plays, the compiled graph is swapped in. The recording from the monitor of "Kivo Test
// Cable" must match the same graph run offline on the tone, and stay continuous across the swap.
// A second test plays a graph document whose limiter was given a ceiling above full scale through
// the engine to both outputs, "Kivo Test Cable" and the monitor "Kivo Test Headphones": nothing
// reaches either above 0 dBFS (0 dBTP with a true-peak output limiter).
// Skips when no server is reachable.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/preset_parse.h"
#include "support/callback_alloc_guard.h"
#include "support/live_retry.h"
#include "support/offline_chain.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_graph_compile_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSignalFrames = 5 * kRate;
constexpr std::size_t kRecordFrames = 10 * kRate;
constexpr std::size_t kSwapAfterFrames = 3 * kRate / 2;  // of the tone reaching the cable
constexpr std::size_t kMeasuredFrames = 2 * kRate;       // the graph's settled stretch, before the tail
constexpr std::size_t kTailMarginFrames = kRate / 5;
// From the frame the recorder had reached when the chain was swapped (the recording lags what the
// chain produced by the devices' buffering): the fade and the settling after it.
constexpr std::size_t kAfterSwapFrames = kRate / 2;
constexpr std::size_t kSlackFrames = kRate / 5;
constexpr std::size_t kWindowFrames = kRate / 10;
constexpr std::size_t kGapFrames = kRate / 200;  // 5 ms
constexpr float kAudible = 0.02f;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr char kHeadphones[] = "Kivo Test Headphones";
constexpr char kHeadphonesMonitor[] = "Monitor of Kivo Test Headphones";

std::optional<dsp::DspPresetDocumentV2> read_fixture() {
  const auto path = std::filesystem::path(KIVO_GRAPH_FIXTURE_DIR) / "live_parallel_blend.json";
  auto bytes = base::read_file_capped(path, 1 << 20);
  if (!bytes) {
    ADD_FAILURE() << path << ": " << bytes.error().text();
    return std::nullopt;
  }
  auto document = dsp::parse_graph_preset_document(*bytes);
  if (!document) {
    ADD_FAILURE() << document.error().message;
    return std::nullopt;
  }
  return std::move(*document);
}

// The median level and frequency of the graph's stretch of a recording: the last kMeasuredFrames
// before the tail margin of its audible part.
std::optional<testing::Measured> graph_stretch(const std::vector<float>& x) {
  const auto [first, last] = testing::audible_stretch(x, kAudible);
  if (last < first + kSwapAfterFrames + kMeasuredFrames + kTailMarginFrames) return std::nullopt;
  const std::size_t end = last - kTailMarginFrames;
  return testing::median_over_windows(x, end - kMeasuredFrames, end, kWindowFrames, kRate);
}

TEST(PulseGraphCompileTest, CompiledGraphSwappedInMatchesOfflineWithoutAGap) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto mic_monitor = find_audio_device(*pulse, kMicSource, true);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !mic_monitor || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  const std::optional<dsp::DspPresetDocumentV2> document = read_fixture();
  ASSERT_TRUE(document);
  const std::vector<float> tone = testing::sine(1000.0, 0.25f, kSignalFrames, kRate);

  testing::run_live_once_more([&] {
    // The voice's previous chain: one effect, so that the swap fades it out inside the graph.
    dsp::EffectChain previous;
    previous.add_effect(dsp::create_effect("gain"));
    previous.prepare(kRate);
    auto slot = std::make_shared<ChainSlot>(std::move(previous));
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
    std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });
    // The voice session compiles on a control thread; here the compile's burst of work stays clear
    // of the swap, so that a machine starved by it does not pass for a gap the swap made.
    auto compiled = dsp::compile_preset_graph(*document);
    ASSERT_TRUE(compiled) << compiled.error().message;
    compiled->prepare(kRate);

    auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
    ASSERT_TRUE(recorder) << recorder.error();
    // What the microphone itself carried: a hole there is the loaded machine's, not the swap's.
    auto input = testing::SignalRecorder::start(*mic_monitor, kRecordFrames);
    ASSERT_TRUE(input) << input.error();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder->recorded_frames() < kWindowFrames && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    auto player = testing::SignalPlayer::start(*mic, tone);
    ASSERT_TRUE(player) << player.error();

    // Swap once the tone has sounded on the cable for a while, as the voice session does when it
    // applies a graph preset: swapped under the chain's lock, the retired chain dropped here.
    deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<float> heard = recorder->samples();
      const auto [first, last] = testing::audible_stretch(heard, kAudible);
      if (last > first && last - first >= kSwapAfterFrames) break;
      std::this_thread::sleep_for(10ms);
    }
    std::vector<dsp::EffectChain> retired;
    std::size_t swapped_at = 0;
    {
      auto live = slot->lock();
      retired = dsp::EffectChain::swap_chain(*live, std::move(*compiled), /*smooth=*/true);
      swapped_at = recorder->recorded_frames();
    }
    retired.clear();

    deadline = std::chrono::steady_clock::now() + 15s;
    while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(player->finished()) << "the mic sink did not take the signal in time";
    std::this_thread::sleep_for(500ms);
    loop.request_stop();
    loop.join();
    recorder->stop();
    input->stop();
    driver.stop();
    EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";

    const std::vector<float> live = recorder->samples();
    auto reference = dsp::compile_preset_graph(*document);
    ASSERT_TRUE(reference) << reference.error().message;
    const auto offline = graph_stretch(testing::run_chain_offline(*reference, tone, kRate));
    ASSERT_TRUE(offline);
    const auto heard = graph_stretch(live);
    ASSERT_TRUE(heard) << "too little of the tone reached the cable (" << live.size() << " frames)";

    EXPECT_NEAR(testing::to_db(heard->rms / offline->rms), 0.0, 0.5)
        << "live RMS " << heard->rms << ", offline RMS " << offline->rms;
    EXPECT_NEAR(heard->frequency_hz, 1000.0, 5.0);
    // Aligned, the two branches add up: the graph keeps the tone near its input level.
    EXPECT_GT(offline->rms, 0.5 * 0.25 / std::sqrt(2.0));

    // Before the swap the tone passes unchanged, after it at the graph's level; around the swap
    // it never falls silent for a few milliseconds. (The swap's crossfade may pass through a short
    // cancellation where the two chains' outputs differ in phase: about a millisecond.)
    const auto peak = static_cast<float>(std::min(heard->rms, 0.25 / std::sqrt(2.0)) * std::sqrt(2.0));
    const std::size_t begin = swapped_at;
    const testing::QuietRun quiet = testing::longest_quiet_run(live, begin, swapped_at + kAfterSwapFrames, 0.1f * peak);
    // Both recordings started together, so the input's frames near the swap are those of the
    // same moments, give or take the server's buffering.
    const std::vector<float> heard_input = input->samples();
    const testing::QuietRun input_hole =
        testing::longest_quiet_run(heard_input, begin > kSlackFrames ? begin - kSlackFrames : 0,
                          swapped_at + kAfterSwapFrames + kSlackFrames, 0.025f);
    if (input_hole.length < kGapFrames) {
      EXPECT_LT(quiet.length, kGapFrames) << "a gap of " << quiet.length << " frames at frame " << quiet.at
                                          << " (swapped at frame " << swapped_at << ")";
    } else {
      std::printf("The microphone's tone had a hole of %zu frames near the swap (a starved player): continuity "
                  "not judged.\n",
                  input_hole.length);
    }
  });
}


// A stored document as a user's preset may carry it: 24 dB of gain into a limiter whose ceiling is
// 24 dB above full scale, and the output limiter of `output_limiter_kind` at `ceiling_db`.
std::string loud_limiter_document(std::string_view output_limiter_kind, double ceiling_db) {
  return fmt::format(R"({{
  "schema": "kivo-live:dsp-preset",
  "schema_version": 2,
  "document_id": "limiter-above-full-scale",
  "revision": 1,
  "metadata": {{"name": "Limiter above full scale", "description": "", "icon": "sparkles", "category": "test",
                "tags": [], "content_language": "en", "cpu_tier": "low", "controls": []}},
  "compatibility": {{"minimum_app_version": "2.0.0", "required_effects": ["gain", "limiter"],
                     "required_capabilities": []}},
  "graph": {{
    "root": "main",
    "nodes": [
      {{"kind": "serial", "id": "main", "children": ["boost", "loud"]}},
      {{"kind": "effect", "id": "boost", "type": "gain", "params": {{"gain_db": 24}}}},
      {{"kind": "effect", "id": "loud", "type": "limiter", "params": {{"ceiling_db": 24, "release_ms": 150}}}}
    ]
  }},
  "output": {{
    "gain_db": 0,
    "limiter": {{"mode": "auto", "kind": "{}", "ceiling_db": {}, "release_ms": 150}}
  }}
}})",
                     output_limiter_kind, ceiling_db);
}

// libebur128's true peak of x[begin, end), its interpolator first fed the 100 ms before `begin`.
double true_peak(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  ebur128_state* meter = ebur128_init(1, kRate, EBUR128_MODE_TRUE_PEAK);
  const std::size_t lead = std::min(begin, kWindowFrames);
  ebur128_add_frames_float(meter, x.data() + begin - lead, lead);
  ebur128_add_frames_float(meter, x.data() + begin, end - begin);
  double peak = 0.0;
  ebur128_prev_true_peak(meter, 0, &peak);
  ebur128_destroy(&meter);
  return peak;
}

TEST(PulseGraphCompileTest, LimiterAboveFullScaleLeavesBothOutputsAtMostFullScale) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  auto headphones_monitor = find_audio_device(*pulse, kHeadphonesMonitor, true);
  if (!mic || !cable_monitor || !headphones_monitor) {
    GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  }
  const struct {
    const char* name;
    std::string_view kind;
    double ceiling_db;
    bool true_peak;
  } cases[] = {{"lookahead output limiter", "lookahead", -0.5, false},
               {"true-peak output limiter", "true_peak", -1.0, true}};
  // Half of full scale, 18 dB over it after the document's gain.
  const std::vector<float> tone = testing::sine(1000.0, 0.5f, 2 * kRate, kRate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = dsp::parse_graph_preset_document(loud_limiter_document(c.kind, c.ceiling_db));
    ASSERT_TRUE(document) << document.error().message;

    testing::run_live_once_more([&] {
      auto compiled = dsp::compile_preset_graph(*document);
      ASSERT_TRUE(compiled) << compiled.error().message;
      compiled->prepare(kRate);
      auto slot = std::make_shared<ChainSlot>(std::move(*compiled));
      std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(*pulse);
      testing::PassthroughDriver driver({.input_device = kMicSource,
                                         .output_device = kCable,
                                         .noise_suppression = 0,
                                         .high_pass = 0,
                                         .monitor_opener = false},
                                        host, base::real_clock(), slot);
      auto started = driver.start();
      ASSERT_TRUE(started) << started.error().text();
      ASSERT_FALSE(driver.primary_output_degraded());
      driver.request_monitor(kHeadphones);
      std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (driver.monitor_route().phase == testing::MonitorRoutePhase::kOpening &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(driver.monitor_route().phase, testing::MonitorRoutePhase::kActive);

      auto cable = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
      ASSERT_TRUE(cable) << cable.error();
      auto headphones = testing::SignalRecorder::start(*headphones_monitor, kRecordFrames);
      ASSERT_TRUE(headphones) << headphones.error();
      deadline = std::chrono::steady_clock::now() + 5s;
      while ((cable->recorded_frames() < kWindowFrames || headphones->recorded_frames() < kWindowFrames) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      auto player = testing::SignalPlayer::start(*mic, tone);
      ASSERT_TRUE(player) << player.error();
      deadline = std::chrono::steady_clock::now() + 15s;
      while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(player->finished()) << "the mic sink did not take the signal in time";
      std::this_thread::sleep_for(500ms);
      loop.request_stop();
      loop.join();
      cable->stop();
      headphones->stop();
      driver.stop();

      const struct {
        const char* name;
        std::vector<float> recording;
      } outputs[] = {{"cable", cable->samples()}, {"headphones", headphones->samples()}};
      for (const auto& output : outputs) {
        SCOPED_TRACE(output.name);
        const auto [first, last] = testing::audible_stretch(output.recording, kAudible);
        ASSERT_GT(last, first + kRate) << "too little of the tone reached the sink";
        float sample_peak = 0.0f;
        for (std::size_t n = first; n < last; ++n) sample_peak = std::max(sample_peak, std::fabs(output.recording[n]));
        // The engine's output clips at full scale; the tone must arrive limited instead, at the
        // output limiter's ceiling (below full scale), not clipped at full scale nor lost.
        EXPECT_LE(sample_peak, 1.0f);
        EXPECT_LE(testing::to_db(sample_peak), c.ceiling_db + 0.1);
        EXPECT_GT(testing::to_db(sample_peak), c.ceiling_db - 1.0);
        if (c.true_peak) {
          EXPECT_LE(testing::to_db(true_peak(output.recording, first, last)), 0.0);
        }
      }
    });
  }
}

}  // namespace
}  // namespace kivo::audio::pulse_graph_compile_test
