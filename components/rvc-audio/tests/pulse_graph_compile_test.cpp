// A graph preset end to end on a real PulseAudio server (the private one scripts/pulse-test-daemon
// starts for CTest). The preset file tests/fixtures/graphs/live_parallel_blend.json (a serial root
// with a parallel whose branches differ by 24 samples of latency, half a period of the tone, so
// that a misaligned sum would cancel; a blend; an enabled clarity path; an LFO on a branch gain) is
// read by the preset reader and compiled. A 1 kHz tone played into the null sink "Kivo Test Mic"
// is captured from its monitor and runs through the live chain, at first an empty one; while the
// tone plays, the compiled graph is swapped in. The recording from the monitor of "Kivo Test
// Cable" must match the same graph run offline on the tone, and stay continuous across the swap.
// Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/files.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "rvc-audio/device_selection.h"
#include "rvc-dsp/effect_chain.h"
#include "rvc-dsp/graph_compile.h"
#include "rvc-dsp/preset_parse.h"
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
constexpr std::size_t kEdgeFrames = 3 * kRate / 10;
constexpr std::size_t kWindowFrames = kRate / 10;
constexpr std::size_t kGapWindowFrames = kRate / 50;
constexpr float kAudible = 0.02f;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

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

// The first 20 ms window of the audible part, edges left out, whose RMS falls below `level`.
std::optional<std::size_t> first_gap(const std::vector<float>& x, double level) {
  const auto [first, last] = testing::audible_stretch(x, kAudible);
  for (std::size_t at = first + kEdgeFrames; at + kGapWindowFrames + kEdgeFrames <= last; at += kGapWindowFrames) {
    if (testing::measure(x, at, kGapWindowFrames, kRate).rms < level) return at;
  }
  return std::nullopt;
}

TEST(PulseGraphCompileTest, CompiledGraphSwappedInMatchesOfflineWithoutAGap) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  const std::optional<dsp::DspPresetDocumentV2> document = read_fixture();
  ASSERT_TRUE(document);
  const std::vector<float> tone = testing::sine(1000.0, 0.25f, kSignalFrames, kRate);

  testing::check_live_once_more(
      [&] {
        auto slot = std::make_shared<ChainSlot>(dsp::EffectChain{});
        std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(*pulse);
        const std::uint64_t allocations_before = testing::callback_allocations();
        testing::PassthroughDriver driver({.input_device = kMicSource,
                                           .output_device = kCable,
                                           .noise_suppression = 0,
                                           .high_pass = 0,
                                           .monitor_opener = false},
                                          host, base::real_clock(), slot);
        auto started = driver.start();
        EXPECT_TRUE(started) << started.error().text();
        if (!started) return std::vector<float>{};
        std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

        auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
        EXPECT_TRUE(recorder) << recorder.error();
        if (!recorder) return std::vector<float>{};
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (recorder->recorded_frames() < kWindowFrames && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        auto player = testing::SignalPlayer::start(*mic, tone);
        EXPECT_TRUE(player) << player.error();
        if (!player) return std::vector<float>{};

        // Swap once the tone has sounded on the cable for a while, as the voice session does
        // when it applies a graph preset: compiled off the audio thread, swapped under the lock,
        // the retired chain dropped here.
        deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
          const std::vector<float> heard = recorder->samples();
          const auto [first, last] = testing::audible_stretch(heard, kAudible);
          if (last > first && last - first >= kSwapAfterFrames) break;
          std::this_thread::sleep_for(10ms);
        }
        auto compiled = dsp::compile_preset_graph(*document);
        EXPECT_TRUE(compiled) << compiled.error().message;
        if (!compiled) return std::vector<float>{};
        std::vector<dsp::EffectChain> retired;
        {
          auto live = slot->lock();
          retired = dsp::EffectChain::swap_chain(*live, std::move(*compiled), /*smooth=*/true);
        }
        retired.clear();

        deadline = std::chrono::steady_clock::now() + 15s;
        while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(player->finished()) << "the mic sink did not take the signal in time";
        std::this_thread::sleep_for(500ms);
        loop.request_stop();
        loop.join();
        recorder->stop();
        driver.stop();
        EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
        return recorder->samples();
      },
      [&](const std::vector<float>& live) {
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

        // Before the swap the tone passes unchanged; after it the graph's level. No 20 ms window
        // of the whole stretch, swap included, falls far below the quieter of the two.
        const double level = std::min(heard->rms, 0.25 / std::sqrt(2.0));
        const std::optional<std::size_t> gap = first_gap(live, 0.5 * level);
        EXPECT_FALSE(gap) << "a gap at frame " << gap.value_or(0) << " (level " << level << ")";
      });
}

}  // namespace
}  // namespace kivo::audio::pulse_graph_compile_test
