// Live edits end to end on a real PulseAudio server (the private one scripts/pulse-test-daemon
// starts for CTest). A 1 kHz tone played into the null sink "Kivo Test Mic" is captured from its
// monitor and runs through a compiled graph (a gain, then an equal-power blend of two unity gains)
// held by the passthrough driver, which drains the live edit channel before every block. While the
// tone plays, another thread pushes a gain edit carrying an older chain id (nothing may change),
// then a -6 dB gain edit carrying the running chain's id (the cable drops by 6 dB and stays
// there); last, a blend mix change planned from two documents is applied under the chain's lock
// (its two branches are equal, so the level holds; the mix glides without a gap). Skips when no
// server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/daze_edit_plan.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/param_descriptors.h"
#include "support/callback_alloc_guard.h"
#include "support/live_retry.h"
#include "support/offline_chain.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_daze_edits_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using base::json::Value;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSignalFrames = 7 * kRate;
constexpr std::size_t kRecordFrames = 12 * kRate;
constexpr std::size_t kStepFrames = kRate;           // tone heard between two events
constexpr std::size_t kSettleFrames = kRate * 3 / 10;  // buffering and glides after an event
constexpr std::size_t kMeasureFrames = kRate / 2;
constexpr std::size_t kWindowFrames = kRate / 20;
constexpr std::size_t kGapFrames = kRate / 200;  // 5 ms
constexpr std::size_t kSlackFrames = kRate / 5;
constexpr float kAudible = 0.02f;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

dsp::GraphNode gain_node(std::string id) {
  return dsp::GraphNode{dsp::GraphNode::Effect{std::move(id), false, "gain", Value{{"gain_db", 0.0}}, {}}};
}

// main: serial [g, bl]; bl: equal-power blend of dr (dry) and wt (wet), two unity gains.
dsp::DspPresetDocumentV2 graph_document(double mix) {
  dsp::DspPresetDocumentV2 document;
  document.schema = "kivo-live:dsp-preset";
  document.schema_version = 3;
  document.document_id = "live-edits";
  document.revision = 1;
  document.metadata.name = "Live edits";
  document.compatibility.required_effects = {"gain"};
  document.graph.root = "main";
  document.graph.nodes = {dsp::GraphNode{dsp::GraphNode::Serial{"main", false, {"g", "bl"}}}, gain_node("g"),
                          dsp::GraphNode{dsp::GraphNode::Blend{"bl", false, "dr", "wt", mix, dsp::BlendCurve::EqualPower}},
                          gain_node("dr"), gain_node("wt")};
  return document;
}

dsp::DazeEdit gain_edit(std::uint64_t chain_id, float gain_db) {
  dsp::DazeEdit edit;
  edit.param_key = dsp::effect_param_descriptors("gain").front().key;
  edit.activation_id = chain_id;
  edit.value = gain_db;
  edit.match = dsp::DazeEditMatch::ByTypeAndInstance;
  edit.instance_id = *dsp::InlineStr96::from("g");
  edit.effect_type = *dsp::InlineStr96::from("gain");
  return edit;
}

TEST(PulseDazeEditsTest, QueuedEditsAndAPlannedBlendChangeReachTheCable) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto mic_monitor = find_audio_device(*pulse, kMicSource, true);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !mic_monitor || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  const std::vector<float> tone = testing::sine(1000.0, 0.25f, kSignalFrames, kRate);
  const dsp::DspPresetDocumentV2 stored = graph_document(0.25);
  const dsp::DspPresetDocumentV2 edited = graph_document(0.75);

  testing::run_live_once_more([&] {
    auto compiled = dsp::compile_preset_graph(stored);
    ASSERT_TRUE(compiled) << compiled.error().message;
    compiled->prepare(kRate);
    const std::uint64_t chain_id = compiled->id();
    auto slot = std::make_shared<ChainSlot>(std::move(*compiled));
    // The channel exists before the loop's first drain.
    dsp::daze_edit_channel();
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

    auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
    ASSERT_TRUE(recorder) << recorder.error();
    auto input = testing::SignalRecorder::start(*mic_monitor, kRecordFrames);
    ASSERT_TRUE(input) << input.error();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder->recorded_frames() < kWindowFrames && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    auto player = testing::SignalPlayer::start(*mic, tone);
    ASSERT_TRUE(player) << player.error();

    // Waits until the cable has carried the tone for `frames` beyond `from` (a recorder frame).
    std::size_t tone_start = 0;
    deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto [first, last] = testing::audible_stretch(recorder->samples(), kAudible);
      if (last > first) {
        tone_start = first;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(recorder->recorded_frames(), 0u);
    const auto wait_until = [&](std::size_t frame) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (recorder->recorded_frames() < frame && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    };

    wait_until(tone_start + kStepFrames);
    std::size_t stale_at = 0;
    std::thread([&] {
      EXPECT_TRUE(dsp::push_daze_edit(gain_edit(chain_id - 1, -6.0f)));
      stale_at = recorder->recorded_frames();
    }).join();

    wait_until(stale_at + kStepFrames);
    std::size_t edit_at = 0;
    std::thread([&] {
      EXPECT_TRUE(dsp::push_daze_edit(gain_edit(chain_id, -6.0f)));
      edit_at = recorder->recorded_frames();
    }).join();

    wait_until(edit_at + kStepFrames);
    std::size_t blend_at = 0;
    {
      const dsp::DazeGraphDiff diff = dsp::diff_graph_presets_for_daze_edit(stored, edited);
      ASSERT_FALSE(diff.rebuild_reason.has_value()) << *diff.rebuild_reason;
      auto live = slot->lock();
      dsp::apply_pending_daze_edits(*live);
      ASSERT_EQ(live->id(), chain_id);
      const auto planned = dsp::plan_daze_graph_edit(*live, diff);
      ASSERT_TRUE(planned) << planned.error();
      blend_at = recorder->recorded_frames();
    }
    wait_until(blend_at + kStepFrames);

    deadline = std::chrono::steady_clock::now() + 15s;
    while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    loop.request_stop();
    loop.join();
    recorder->stop();
    input->stop();
    driver.stop();
    EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
    EXPECT_EQ(dsp::pending_daze_edits(), 0u);
    EXPECT_EQ(slot->lock()->plan()->blends.front().mix, 0.75f);

    const std::vector<float> live = recorder->samples();
    const auto level_after = [&](std::size_t mark) {
      return testing::median_over_windows(live, mark + kSettleFrames, mark + kSettleFrames + kMeasureFrames,
                                          kWindowFrames, kRate);
    };
    ASSERT_GT(live.size(), blend_at + kSettleFrames + kMeasureFrames) << "the recording ended early";
    const auto before = testing::median_over_windows(live, stale_at - kMeasureFrames - kWindowFrames,
                                                     stale_at - kWindowFrames, kWindowFrames, kRate);
    const auto stale = level_after(stale_at);
    const auto edited_level = level_after(edit_at);
    const auto blended = level_after(blend_at);
    EXPECT_NEAR(before.frequency_hz, 1000.0, 5.0);
    EXPECT_NEAR(testing::to_db(stale.rms / before.rms), 0.0, 0.5) << "an edit for an older chain changed the sound";
    EXPECT_NEAR(testing::to_db(edited_level.rms / before.rms), -6.0, 0.5);
    EXPECT_NEAR(testing::to_db(blended.rms / before.rms), -6.0, 0.5) << "the gain edit did not stay";

    // The blend's glide never falls silent for milliseconds, unless the microphone itself did.
    const auto peak = static_cast<float>(edited_level.rms * std::sqrt(2.0));
    // The recording lags what the chain produced, so the change is heard from `blend_at` on.
    const testing::QuietRun quiet = testing::longest_quiet_run(live, blend_at, blend_at + kSettleFrames, 0.1f * peak);
    // Both recordings started together: the input's frames near the change are of the same moments,
    // give or take the server's buffering.
    const std::vector<float> heard_input = input->samples();
    const testing::QuietRun input_hole = testing::longest_quiet_run(
        heard_input, blend_at - kSlackFrames, blend_at + kSettleFrames + kSlackFrames, 0.025f);
    if (input_hole.length < kGapFrames) {
      EXPECT_LT(quiet.length, kGapFrames) << "a gap of " << quiet.length << " frames at frame " << quiet.at;
    } else {
      std::printf("The microphone's tone had a hole of %zu frames near the blend change: continuity not judged.\n",
                  input_hole.length);
    }
  });
}

}  // namespace
}  // namespace kivo::audio::pulse_daze_edits_test
