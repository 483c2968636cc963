// Hardware voice sessions, segment rolls and the segment summary's value rules.

#include "app/live/voice_session/voice_telemetry.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::app::voice_telemetry_test {
namespace {

using json = base::json::Value;
using namespace std::chrono_literals;
// Checks what a hardware voice session reports. Starting a session gives it a fresh id, a roll
// compares the new descriptor with the running segment's and closes that segment when they differ,
// and an end closes it without a successor. The remaining tests cover what fills the summary:
// backend and scene names, block counters, histogram percentiles and the rounding of values up to
// fixed bounds. Times are handed in as milliseconds from the clock's epoch, so no test waits in
// real time.
constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

struct Recorded {
  std::vector<std::pair<std::string, json>> events;
  // The sink captures `this`, so the Recorded must outlive whatever still emits through it.
  EventSink sink() {
    return [this](std::string name, json payload) { events.emplace_back(std::move(name), std::move(payload)); };
  }
};

// The common descriptor that tests alter in a field or two. Its block, extra and crossfade sizes
// are ones the summary reports, as the last test shows, so a null there comes from a test's own
// change.
VoiceSegmentDescriptor voice() {
  VoiceSegmentDescriptor d = effects_only_descriptor("webrtc", "graph", "limited", "mono", "none", 1, false);
  d.requested_backend = "cpu";
  d.active_backend = "cpu";
  d.model_class = "rvc_v2";
  d.session_path = "rvc";
  d.ai_host_mode = "bridge";
  d.ai_link_format = "f32";
  d.pipeline_generation = 3;
  d.block_size = 4096;
  d.extra_samples = 8192;
  d.crossfade_samples = 1024;
  return d;
}

base::Clock::MonotonicTime at(std::chrono::milliseconds ms) { return base::Clock::MonotonicTime{} + ms; }

TEST(VoiceTelemetryTest, RollsEndSegmentsForTheFirstReasonThatApplies) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(VoiceSegmentDescriptor&);
    std::uint8_t explicit_reason;
    EndReason want;
  };
  // The explicit reason 7 decides only the block size case; a new pipeline generation or output
  // state keeps its own reason despite it. When model class and backend change together, the
  // backend is the reason reported.
  const Case cases[] = {
      {"block size, automatic", [](VoiceSegmentDescriptor& d) { d.block_size = 6144; }, 7, EndReason::kAutoAdjusted},
      {"block size, other", [](VoiceSegmentDescriptor& d) { d.block_size = 6144; }, kNoExplicitReason,
       EndReason::kSettingsChanged},
      {"pipeline generation", [](VoiceSegmentDescriptor& d) { ++d.pipeline_generation; }, 7, EndReason::kVoiceChanged},
      {"model class and backend",
       [](VoiceSegmentDescriptor& d) {
         d.model_class = "rvc_v1";
         d.active_backend = "directml";
       },
       kNoExplicitReason, EndReason::kBackendChanged},
      {"model source", [](VoiceSegmentDescriptor& d) { d.model_source = VoiceSource::kCustom; }, kNoExplicitReason,
       EndReason::kVoiceChanged},
      {"voice instance", [](VoiceSegmentDescriptor& d) { d.voice_instance = std::make_shared<int>(1); },
       kNoExplicitReason, EndReason::kBackendChanged},
      {"output state", [](VoiceSegmentDescriptor& d) { ++d.output_state_revision; }, 7, EndReason::kDeviceChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceSegmentDescriptor next = voice();
    c.change(next);
    EXPECT_EQ(segment_end_reason(voice(), next, c.explicit_reason), c.want);
  }
}

TEST(VoiceTelemetryTest, IdenticalRollsEmitNothingAndEndsStartFreshSessions) {
  Recorded recorded;
  VoiceSessionTelemetry telemetry;
  start_hardware_voice_session(recorded.sink(), telemetry);
  const std::string first_id = telemetry.voice_session_id;
  EXPECT_EQ(first_id.size(), 36u);
  roll_voice_segment(recorded.sink(), telemetry, {}, voice(), kNoExplicitReason, at(0ms));
  roll_voice_segment(recorded.sink(), telemetry, {}, voice(), kNoExplicitReason, at(700ms));
  // The identical roll at 700 ms must not move the start, or the first segment's duration would be
  // counted from there.
  EXPECT_EQ(telemetry.segment_start, at(0ms));
  VoiceSegmentDescriptor bigger = voice();
  bigger.block_size = 6144;
  // Closes the first segment after 1499 ms, which rounds down to 1 second, and starts the second
  // at the same instant.
  roll_voice_segment(recorded.sink(), telemetry, {}, bigger, 7, at(1499ms));
  end_voice_segment(recorded.sink(), telemetry, {}, EndReason::kStopped, at(3000ms));
  // No segment is running any more, so this second end emits nothing.
  end_voice_segment(recorded.sink(), telemetry, {}, EndReason::kStopped, at(4000ms));
  // The session start, the roll and the first end; neither the opening roll nor the identical one
  // reports anything.
  ASSERT_EQ(recorded.events.size(), 3u);
  EXPECT_EQ(recorded.events[0].first, "hardware-voice-session-started");
  EXPECT_EQ(recorded.events[0].second, first_id);
  const json& rolled = recorded.events[1].second;
  EXPECT_EQ(rolled["end_reason"], "auto_adjusted");
  EXPECT_EQ(rolled["segment_sequence"], 1);
  EXPECT_EQ(rolled["duration_seconds"], 1);
  EXPECT_EQ(recorded.events[2].second["end_reason"], "stopped");
  EXPECT_EQ(recorded.events[2].second["segment_sequence"], 2);
  EXPECT_EQ(recorded.events[2].second["duration_seconds"], 2);  // 1501 ms

  // A new session starts the segment sequence at 1 again. Its 1500 ms segment shows that a half
  // second rounds up.
  start_hardware_voice_session(recorded.sink(), telemetry);
  EXPECT_NE(telemetry.voice_session_id, first_id);
  roll_voice_segment(recorded.sink(), telemetry, {}, voice(), kNoExplicitReason, at(5000ms));
  end_voice_segment(recorded.sink(), telemetry, {}, EndReason::kStopped, at(6500ms));
  EXPECT_EQ(recorded.events.back().second["segment_sequence"], 1);
  EXPECT_EQ(recorded.events.back().second["duration_seconds"], 2);  // 1500 ms
}

TEST(VoiceTelemetryTest, BackendNamesAreNormalised) {
  // Case and surrounding spaces are ignored, "gpu" means directml, and an unknown or empty name
  // falls back to auto.
  const std::pair<const char*, const char*> cases[] = {
      {" GPU ", "directml"}, {"DirectML", "directml"}, {"CUDA", "cuda"}, {"cpu", "cpu"},
      {"CoreML", "coreml"},  {"vulkan", "auto"},       {"", "auto"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(normalise_execution_backend(text), want) << text;
  const std::vector<std::string> scenes{"cafe", "rain"};
  // The scene number counts from 1, so 2 picks the second entry, while 0 and a number past the end
  // give "none".
  EXPECT_EQ(current_scene_id(scenes, 2), "rain");
  EXPECT_EQ(current_scene_id(scenes, 0), "none");
  EXPECT_EQ(current_scene_id(scenes, 3), "none");
}

TEST(VoiceTelemetryTest, BlockCountersFollowEachAiBlock) {
  SegmentBlockCounters counters;
  counters.count_block(false, true, false, true);   // late: controlled silence
  counters.count_block(false, false, true, false);  // converted and clipped
  counters.count_block(true, false, false, false);  // failed
  EXPECT_TRUE(counters.first_block_failed);
  // The late block counts as an error too, although its failure argument is false; with the third
  // block that makes two.
  EXPECT_EQ(counters.conversion_errors, 2u);
  EXPECT_EQ(counters.controlled_silence_blocks, 1u);
  EXPECT_EQ(counters.successful_blocks, 1u);
  EXPECT_EQ(counters.clipped_blocks, 1u);
  EXPECT_EQ(counters.ai_late_blocks, 1u);
}

TEST(SegmentSummaryScaleTest, HistogramPercentilesAndMaxima) {
  // Twenty samples with an open last bucket. The median is the 10th, in the first bucket, whose
  // bound 1000 gives 1; the 95th percentile is the 19th, the last of the second bucket, giving 5.
  // The maximum lies in the open bucket, which has no bound to report, so the cap 1601 stands in.
  const audio::AtomicHistogramSnapshot filled{{1000, 5000, kOpen}, {10, 9, 1}};
  EXPECT_EQ(summary_scale::percentile(filled, 0.5, 1601), 1u);
  EXPECT_EQ(summary_scale::percentile(filled, 0.95, 1601), 5u);
  EXPECT_EQ(summary_scale::maximum(filled, 1601), 1601u);
  // Without samples there is no value at all, which differs from a measured 0.
  const audio::AtomicHistogramSnapshot empty{{1000, 5000, kOpen}, {0, 0, 0}};
  EXPECT_EQ(summary_scale::percentile(empty, 0.5, 1601), std::nullopt);
  EXPECT_EQ(summary_scale::percentile(empty, 0.95, 1601), std::nullopt);
  EXPECT_EQ(summary_scale::maximum(empty, 1601), std::nullopt);
}

TEST(SegmentSummaryScaleTest, ScalesRoundUpToTheirBoundsAndCap) {
  // 960 samples at 48000 Hz are exactly 20 ms and stay on that bound; one sample more moves up to
  // 50. 100000 samples are about 2083 ms, beyond the scale, and give the cap 2001.
  EXPECT_EQ(summary_scale::scale9(960, 48000), 20u);
  EXPECT_EQ(summary_scale::scale9(961, 48000), 50u);
  EXPECT_EQ(summary_scale::scale9(100000, 48000), 2001u);
  EXPECT_EQ(summary_scale::scale11(5000), 5u);
  EXPECT_EQ(summary_scale::scale11(5001), 10u);
  EXPECT_EQ(summary_scale::scale11(2000000), 1601u);
  // The `ull` keeps the product in 64 bits, as 4.8 billion would overflow a 32-bit int. It comes
  // to 100000, which gives 100; one sample more gives 100020, which rounds up to the next ten,
  // 110.
  EXPECT_EQ(summary_scale::c10(4800ull * 1000000 / 48000), 100u);
  EXPECT_EQ(summary_scale::c10(4801ull * 1000000 / 48000), 110u);
  EXPECT_EQ(summary_scale::c10(30000000), 2001u);
}

TEST(SegmentSummaryTest, OddRatesAndSizesAreLeftOutWhileTheirOtherValuesStay) {
  VoiceSessionTelemetry telemetry;
  telemetry.voice_session_id = "id";
  VoiceSegmentDescriptor d = voice();
  d.block_size = 5120;
  d.extra_samples = 3000;
  d.crossfade_samples = 128;
  telemetry.current = d;
  audio::AudioStatsSnapshot stats;
  stats.capture = audio::CaptureStatsSnapshot{{{1000, kOpen}, {1, 0}}, 0, 0, 0, 960, 47999};
  const auto summary = build_segment_summary(telemetry, stats, {}, {}, EndReason::kStopped, at(0ms));
  ASSERT_TRUE(summary);
  const json& s = *summary;
  // Pins the member count, so adding or removing a summary field shows up here.
  EXPECT_EQ(s.size(), 101u);
  // The odd rate is not reported, yet it still serves to turn the backlog samples into
  // milliseconds.
  EXPECT_EQ(s["capture_rate_hz"], nullptr);
  EXPECT_EQ(s["capture_backlog_max_ms"], 50);  // 960 samples at 47999 Hz lie just above 20 ms
  EXPECT_EQ(s["capture_backlog_p50_ms"], 1);
  for (const char* key : {"block_size_samples", "block_deadline_ms", "extra_samples", "crossfade_samples",
                          "rt_worst_block_ms", "rt_worst_load_pct", "rt_mean_load_pct"}) {
    EXPECT_EQ(s[key], nullptr) << key;
  }
  // Building the summary takes the descriptor out of the telemetry, so the next build needs a new
  // one.
  EXPECT_FALSE(telemetry.current);

  telemetry.current = voice();
  const auto standard = build_segment_summary(telemetry, stats, {}, {}, EndReason::kStopped, at(0ms));
  EXPECT_EQ((*standard)["block_size_samples"], 4096);
  // 4096 samples at 16 per millisecond are 256 ms; the deadline follows from the block size and is
  // null when that size is.
  EXPECT_EQ((*standard)["block_deadline_ms"], 256);
  EXPECT_EQ((*standard)["extra_samples"], 8192);
  EXPECT_EQ((*standard)["crossfade_samples"], 1024);
}

}  // namespace
}  // namespace kivo::app::voice_telemetry_test
