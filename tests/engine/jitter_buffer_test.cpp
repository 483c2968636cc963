#include "kivo-audio/output_jitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/output_latency.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::jitter_buffer_test {
namespace {

namespace pa = platform::audio;
using std::chrono::milliseconds;

OutputJitterState jitter_with(JitterMode mode, std::vector<std::uint64_t> latencies_ms,
                              std::optional<milliseconds> carried = std::nullopt) {
  OutputJitterState j;
  j.mode = mode;
  for (const auto ms : latencies_ms) j.record_latency(milliseconds(ms));
  if (carried) j.carried_target = *carried;
  return j;
}

TEST(OutputJitterTarget, FollowsTheRecentLatencies) {
  struct Case {
    const char* name;
    JitterMode mode;
    std::vector<std::uint64_t> latencies_ms;
    std::optional<milliseconds> carried;
    milliseconds budget;
    std::optional<milliseconds> want;
  };
  const auto kC = JitterMode::kConservative;
  const auto kA = JitterMode::kAggressive;
  const Case cases[] = {
      {"nothing recorded", kC, {}, std::nullopt, milliseconds(100), std::nullopt},
      {"carried target alone", kC, {}, milliseconds(180), milliseconds(100), milliseconds(180)},
      {"carried target capped by the limit", kC, {}, milliseconds(400), milliseconds(100), milliseconds(250)},
      {"aggressive ignores the carried target", kA, {}, milliseconds(180), milliseconds(100), std::nullopt},
      // A margin of the spread + 10 ms, at least 10 ms, at most a tenth of budget + median.
      {"one latency aggressive", kA, {200}, std::nullopt, milliseconds(100), milliseconds(210)},
      // Fewer than 8 conservative latencies: the whole share (30 ms).
      {"one latency conservative", kC, {200}, std::nullopt, milliseconds(100), milliseconds(230)},
      {"carried floor", kC, {100, 100}, milliseconds(115), milliseconds(100), milliseconds(115)},
      {"a carried target above the share climbs no further", kC, {100, 100}, milliseconds(230), milliseconds(100),
       milliseconds(120)},
      {"median floor", kC, {100, 100}, std::nullopt, milliseconds(100), milliseconds(120)},
      {"spread within the share", kA, {100, 100, 110}, std::nullopt, milliseconds(200), milliseconds(120)},
      {"spread clamped to the share", kA, {100, 120, 300}, std::nullopt, milliseconds(200), milliseconds(152)},
      {"limit wins", kA, {400}, std::nullopt, milliseconds(10), milliseconds(160)},
      {"even count takes the lower middle", kA, {400, 100, 300, 200}, std::nullopt, milliseconds(1000),
       milliseconds(320)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = jitter_with(c.mode, c.latencies_ms, c.carried);
    const auto got = output_jitter_target(j, c.budget);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, JitterDuration(*c.want));
    }
  }
}

TEST(OutputJitterTarget, HoldsAtMostATenthOfEachResponseModesBlockAndConversion) {
  // The window's response modes (block at 16 kHz as ms) with conversions as long as the CPU voice's
  // on a loaded machine. Steady: 32 latencies at the conversion, every fourth `spread` later.
  // Start: three latencies, as after a start or a pause. Slow: a spread past any share, the target
  // held to it (the late block then finds its queue empty and is reprimed).
  struct Case {
    const char* name;
    int block_ms;
    int conversion_ms;
    int spread_ms;
    int want_margin_ms;
  };
  const Case cases[] = {
      {"Minimum delay, steady", 128, 83, 4, 14},      {"Minimum delay, start", 128, 83, 0, 21},
      {"Minimum delay, slow", 128, 83, 400, 21},      {"Very fast, steady", 192, 87, 4, 14},
      {"Responsive, steady", 256, 124, 8, 18},        {"Balanced, steady", 384, 122, 4, 14},
      {"Balanced, slow", 384, 122, 400, 50},          {"Stable, steady", 512, 140, 4, 14},
      {"Smooth, steady", 640, 153, 4, 14},            {"Maximum stability, steady", 1024, 200, 4, 14},
      {"Maximum stability, start", 1024, 200, 0, 122}, {"Maximum stability, slow", 1024, 200, 400, 122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool start = std::string_view(c.name).ends_with("start");
    std::vector<std::uint64_t> latencies;
    for (int i = 0; i < (start ? 3 : 32); ++i) {
      latencies.push_back(static_cast<std::uint64_t>(c.conversion_ms + (i % 4 == 3 ? c.spread_ms : 0)));
    }
    const auto j = jitter_with(JitterMode::kConservative, latencies);
    const JitterDuration budget = milliseconds(c.block_ms);
    const auto target = output_jitter_target(j, budget);
    ASSERT_TRUE(target.has_value());
    const JitterDuration margin = *target - milliseconds(c.conversion_ms);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(margin).count(), c.want_margin_ms);
    EXPECT_LE(margin, (budget + milliseconds(c.conversion_ms)) / 10);
    // A block later than the target finds the output empty: it is primed by nothing more and
    // plays at once; a block in time is primed up to the target.
    EXPECT_EQ(decide_output_jitter(j, false, *target + milliseconds(5), JitterDuration{0}, budget, budget),
              JitterDecision{});
    EXPECT_EQ(decide_output_jitter(j, false, milliseconds(c.conversion_ms), JitterDuration{0}, budget, budget),
              JitterDecision{.reprime = margin});
  }
}

TEST(OutputJitterState, KeepsTheNewest256LatenciesAndCarriesTheTargetInConservativeMode) {
  OutputJitterState j;
  j.restart(JitterMode::kConservative);
  for (int i = 0; i < 300; ++i) j.record_latency(milliseconds(i < 256 ? 500 : 100));
  EXPECT_EQ(j.latencies.size(), 256u);
  EXPECT_EQ(j.next_index, 300 - 256);
  EXPECT_EQ(j.latencies[0], 100000u);

  OutputJitterState c = jitter_with(JitterMode::kConservative, {200});
  c.reset_for_output_path(milliseconds(100));
  EXPECT_EQ(c.latencies, std::vector<std::uint64_t>{200000});
  EXPECT_EQ(c.carried_target, JitterDuration(milliseconds(230)));
  c.latencies.clear();
  c.reset_for_output_path(milliseconds(100));  // no latencies: the carried target gives it again
  EXPECT_EQ(c.carried_target, JitterDuration(milliseconds(230)));

  // A voice that pauses every few blocks: conservative resets at each pause keep the record, so the
  // target comes down to the measured margin once 8 blocks are held, rather than staying on the
  // first blocks' share (30 ms here) for good.
  OutputJitterState p;
  p.restart(JitterMode::kConservative);
  for (int phrase = 0; phrase < 4; ++phrase) {
    for (int i = 0; i < 3; ++i) p.record_latency(milliseconds(200));
    p.reset_for_output_path(milliseconds(100));
  }
  EXPECT_EQ(output_jitter_target(p, milliseconds(100)), JitterDuration(milliseconds(210)));

  OutputJitterState a = jitter_with(JitterMode::kAggressive, {200}, milliseconds(90));
  a.reset_for_output_path(milliseconds(100));
  EXPECT_FALSE(a.carried_target.has_value());
  c.restart(JitterMode::kAggressive);
  EXPECT_FALSE(c.carried_target.has_value());
  EXPECT_EQ(c.mode, JitterMode::kAggressive);
}

TEST(DecideOutputJitter, PadsTrimsPrimesAndShaves) {
  // One latency of 100 ms with a 10 ms budget: a share of 11 ms, target min(160, 100 + clamp(10, 10, 11)) = 110 ms.
  struct Case {
    const char* name;
    JitterMode mode;
    bool silence;
    milliseconds elapsed;
    milliseconds queued;
    milliseconds block;
    JitterDecision want;
  };
  using ms = milliseconds;
  const Case cases[] = {
      {"silence near the target", JitterMode::kAggressive, true, ms(100), ms(5), ms(10), {}},
      {"silence below the target", JitterMode::kAggressive, true, ms(60), ms(20), ms(10),
       {.pad = JitterDuration(ms(30))}},
      {"silence above the target", JitterMode::kAggressive, true, ms(150), ms(30), ms(10),
       {.trim = JitterDuration(ms(10))}},
      {"silence trim up to the excess", JitterMode::kAggressive, true, ms(110), ms(5), ms(20),
       {.trim = JitterDuration(ms(15))}},
      {"speech on an empty output", JitterMode::kAggressive, false, ms(100), ms(0), ms(10),
       {.reprime = JitterDuration(ms(10))}},
      {"speech late enough", JitterMode::kAggressive, false, ms(150), ms(0), ms(10), {}},
      {"aggressive shave", JitterMode::kAggressive, false, ms(100), ms(100), ms(10),
       {.shave = JitterDuration(ms(70))}},
      // Conservative: above the target by more than its share (at least 20 ms), leaving the
      // budget and that much queued.
      // ... and a speech block more than 5 ms past the target may leave out the excess, up to
      // 10 ms and a quarter of the block.
      {"conservative shave", JitterMode::kConservative, false, ms(300), ms(100), ms(10),
       {.shave = JitterDuration(ms(270)), .shave_floor = JitterDuration(ms(30)),
        .catch_up = JitterDuration(std::chrono::microseconds(2500))}},
      {"conservative, within 5 ms of the target", JitterMode::kConservative, false, ms(100), ms(14), ms(100),
       {.shave_floor = JitterDuration(ms(30))}},
      {"conservative catch-up of the excess", JitterMode::kConservative, false, ms(100), ms(18), ms(100),
       {.shave_floor = JitterDuration(ms(30)), .catch_up = JitterDuration(ms(8))}},
      {"conservative catch-up, 10 ms a block", JitterMode::kConservative, false, ms(100), ms(60), ms(100),
       {.shave = JitterDuration(ms(30)), .shave_floor = JitterDuration(ms(30)), .catch_up = JitterDuration(ms(10))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = jitter_with(c.mode, {100});
    if (c.mode == JitterMode::kConservative) j.latencies.assign(8, 100000);  // past the floor
    EXPECT_EQ(decide_output_jitter(j, c.silence, c.elapsed, c.queued, c.block, milliseconds(10)), c.want);
  }
  // A late block among the held ones (150 ms; the share caps the target at 111 ms) keeps the room
  // it would have needed: no catch-up down to the target while the record holds it.
  auto late = jitter_with(JitterMode::kConservative, {100, 100, 100, 100, 100, 100, 100, 150});
  EXPECT_EQ(decide_output_jitter(late, false, ms(100), ms(60), ms(100), ms(10)).catch_up, JitterDuration(ms(0)));
  EXPECT_EQ(decide_output_jitter(late, false, ms(100), ms(68), ms(100), ms(10)).catch_up, JitterDuration(ms(8)));
  const auto empty = jitter_with(JitterMode::kAggressive, {});
  EXPECT_EQ(decide_output_jitter(empty, false, milliseconds(100), milliseconds(0), milliseconds(10), milliseconds(10)),
            JitterDecision{});
}

TEST(ComputeFillTargets, FollowsTheLatencyMode) {
  struct Case {
    const char* name;
    OutputLatencyMode mode;
    JitterMode jitter;
    std::uint32_t rate;
    PlaybackFillTargets want;
  };
  const Case cases[] = {
      {"default", {}, JitterMode::kOff, 48000, {960, 0, 1440}},
      // Half the server's 20 ms of the stream count inside the fixed time and the base.
      {"fixed 40 ms", OutputLatencyMode::fixed_ms(40), JitterMode::kOff, 48000, {2400, 480, 3600}},
      {"fixed 40 ms at 44.1 kHz", OutputLatencyMode::fixed_ms(40), JitterMode::kAggressive, 44100, {2205, 441, 3307}},
      {"fixed 0 ms", OutputLatencyMode::fixed_ms(0), JitterMode::kOff, 48000, {481, 480, 721}},
      {"window, jitter off", OutputLatencyMode::conversion_block(8000), JitterMode::kOff, 48000, {24000, 0, 36000}},
      {"window, jitter on", OutputLatencyMode::conversion_block(8000), JitterMode::kConservative, 48000,
       {24000, 0, 60000}},
      {"tiny rate", {}, JitterMode::kOff, 60, {1, 0, 1}},
      {"capped", OutputLatencyMode::conversion_block(1000000), JitterMode::kAggressive, 48000,
       {2097151, 0, 2097151}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_fill_targets(c.mode, c.jitter, c.rate), c.want);
  }
  EXPECT_EQ(jitter_mode_from_setting(0), JitterMode::kOff);
  EXPECT_EQ(jitter_mode_from_setting(2), JitterMode::kAggressive);
  EXPECT_EQ(jitter_mode_from_setting(7), JitterMode::kConservative);
}

class ApplyOutputJitterTest : public testing::VirtualRigTest {
 protected:
  void SetUp() override {
    VirtualRigTest::SetUp();
    add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
    add_output("Phones", 48000, 1, pa::SampleFormat::kF32);
    primary_.emplace(started_output("Cable"));
    monitor_.emplace(started_output("Phones"));
  }

  OutputJitterContext context(JitterMode mode) {
    jitter_.restart(mode);
    return OutputJitterContext{.jitter_mode = mode,
                               .conversion_block_mode = true,
                               .primary = &*primary_,
                               .monitor = nullptr,
                               .monitor_enabled = false,
                               .output_rate = 48000,
                               .jitter = jitter_,
                               .stats = stats_,
                               .monitor_drift = monitor_drift_,
                               .monitor_resampler = monitor_resampler_};
  }

  static void queue(PlaybackStream& out, std::size_t samples) {
    push_playback_block(out, std::vector<float>(samples, 0.1f), std::nullopt, std::nullopt);
  }

  std::optional<PlaybackStream> primary_;
  std::optional<PlaybackStream> monitor_;
  OutputJitterState jitter_;
  JitterStats stats_;
  base::ManualClock clock_;
  DriftMonitor monitor_drift_{DriftMonitor::kMonitorConfig, clock_};
  VariableRatioResampler monitor_resampler_{1.001, 1.0};
};

TEST_F(ApplyOutputJitterTest, OffOrOutsideTheConversionPathTouchesNothing) {
  for (const bool conversion : {false, true}) {
    auto ctx = context(conversion ? JitterMode::kOff : JitterMode::kAggressive);
    ctx.conversion_block_mode = conversion;
    std::vector<float> block(480, 0.2f);
    EXPECT_FALSE(apply_output_jitter(ctx, block, nullptr, false, milliseconds(100), milliseconds(10)));
    EXPECT_EQ(block.size(), 480u);
    EXPECT_TRUE(jitter_.latencies.empty());
    EXPECT_FALSE(stats_.had_block.load());
  }
}

TEST_F(ApplyOutputJitterTest, PrimesAnEmptyOutputBeforeSpeechAndCountsStarvation) {
  auto ctx = context(JitterMode::kAggressive);
  std::vector<float> block(480, 0.2f);
  std::vector<float> side(480, 0.1f);
  EXPECT_FALSE(apply_output_jitter(ctx, block, &side, false, milliseconds(100), milliseconds(10)));
  // Target 110 ms (a share of 11 ms, the margin's 10 ms floor), 100 ms elapsed: 10 ms of silence first.
  ASSERT_EQ(block.size(), 480u + 480u);
  EXPECT_EQ(side.size(), block.size());
  EXPECT_EQ(block[479], 0.0f);
  EXPECT_EQ(block[480], 0.2f);
  EXPECT_EQ(stats_.reprime_total_us.load(), 10000u);
  EXPECT_EQ(stats_.target_latency_us.load(), 110000u);
  EXPECT_EQ(stats_.min_queue_at_write_us.load(), 1u);
  EXPECT_EQ(stats_.starved_after_silence.load() + stats_.starved_mid_speech.load(), 0u);  // first block

  std::vector<float> speech(480, 0.2f);
  apply_output_jitter(ctx, speech, nullptr, false, milliseconds(200), milliseconds(10));
  EXPECT_EQ(stats_.starved_mid_speech.load(), 1u);
  // The figures a speech block leaves for the latency log: the held latencies' lower middle and
  // maximum, its own latency and the queue it found (none: the virtual output has not pulled).
  EXPECT_EQ(stats_.median_latency_us.load(), 100000u);
  EXPECT_EQ(stats_.max_latency_us.load(), 200000u);
  EXPECT_EQ(stats_.block_latency_us.load(), 200000u);
  std::vector<float> quiet(480, 0.0f);
  apply_output_jitter(ctx, quiet, nullptr, true, milliseconds(200), milliseconds(10));
  apply_output_jitter(ctx, speech, nullptr, false, milliseconds(200), milliseconds(10));
  EXPECT_EQ(stats_.starved_after_silence.load(), 1u);
}

TEST_F(ApplyOutputJitterTest, WithoutATargetNothingChanges) {
  auto ctx = context(JitterMode::kConservative);
  primary_->cells.quiet_shave_request->store(7);
  std::vector<float> quiet(480, 0.0f);
  apply_output_jitter(ctx, quiet, nullptr, true, milliseconds(500), milliseconds(10));
  EXPECT_EQ(quiet.size(), 480u);
  EXPECT_EQ(primary_->cells.quiet_shave_request->load(), 0u);
  EXPECT_EQ(primary_->cells.quiet_shave_floor->load(), 0u);
  EXPECT_EQ(stats_.target_latency_us.load(), 0u);
}

TEST_F(ApplyOutputJitterTest, TrimsOnlyAQuietTail) {
  struct Case {
    const char* name;
    float last_main;
    float last_side;
    std::size_t want_size;
  };
  const Case cases[] = {
      {"quiet tail", 0.0f, 0.0f, 0},
      {"loud main sample", 0.5f, 0.0f, 480},
      {"loud side sample", 0.0f, 0.5f, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(JitterMode::kAggressive);
    jitter_.record_latency(milliseconds(100));  // target 110 ms
    primary_->cells.clock->data_horizon.store(100000);
    primary_->cells.clock->requested_frames.store(99990);
    std::vector<float> block(480, 0.00005f);
    std::vector<float> side(480, 0.0f);
    block.back() = c.last_main;
    side.back() = c.last_side;
    // 300 ms elapsed: far beyond the target, the whole 10 ms block may go.
    apply_output_jitter(ctx, block, &side, true, milliseconds(300), milliseconds(10));
    EXPECT_EQ(block.size(), c.want_size);
    EXPECT_EQ(side.size(), c.want_size);
    if (c.want_size == 0) {
      EXPECT_EQ(primary_->cells.clock->data_horizon.load(), 99990u);
    }
  }
  EXPECT_EQ(stats_.silence_trim_total_us.load(), 10000u);
}

TEST_F(ApplyOutputJitterTest, PadsSilenceAndTheMonitorSharesTheDecisionInConservativeMode) {
  auto ctx = context(JitterMode::kConservative);
  ctx.monitor = &*monitor_;
  ctx.monitor_enabled = true;
  jitter_.latencies.assign(8, 100000);  // target 110 ms
  std::vector<float> quiet(480, 0.0f);
  const auto adjustment = apply_output_jitter(ctx, quiet, nullptr, true, milliseconds(60), milliseconds(10));
  ASSERT_TRUE(adjustment);
  // Projected 60 ms, target 110 ms: 50 ms of padding.
  EXPECT_EQ(*adjustment, (MonitorJitterAdjustment{0, 2400, 0}));
  EXPECT_EQ(quiet.size(), 480u + 2400u);
  EXPECT_EQ(stats_.silence_pad_total_us.load(), 50000u);
}

TEST_F(ApplyOutputJitterTest, ShaveRequestDependsOnTheProcessingProfile) {
  struct Case {
    const char* name;
    JitterMode mode;
    bool volume_aware;
    std::uint64_t want_request;
    std::uint64_t want_floor;
  };
  // Eight latencies of 100 ms and this block's 300 ms with a 10 ms budget: an 11 ms share, target
  // 111 ms. With 100 ms queued the excess over the target + 20 ms (the share is smaller) is
  // 400 - 131 = 269 ms in both modes; conservative leaves the budget and those 20 ms queued.
  const Case cases[] = {
      {"conservative, volume aware", JitterMode::kConservative, true, 0, 1440},
      {"conservative, gate based", JitterMode::kConservative, false, 12912, 1440},
      {"aggressive, volume aware", JitterMode::kAggressive, true, 12912, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(c.mode);
    ctx.volume_aware = c.volume_aware;
    jitter_.latencies.assign(8, 100000);
    queue(*primary_, 4800 - primary_->main_producer->refresh_queued());
    std::vector<float> speech(480, 0.2f);
    apply_output_jitter(ctx, speech, nullptr, false, milliseconds(300), milliseconds(10));
    EXPECT_EQ(primary_->cells.quiet_shave_request->load(), c.want_request);
    EXPECT_EQ(primary_->cells.quiet_shave_floor->load(), c.want_floor);
  }
}

// A voice that never pauses keeps the queue its first block was primed with: the conservative
// start's whole share. Each later speech block that would play more than 5 ms past the settled
// target leaves out up to 10 ms at its start, at the cut where the voice continues itself, so the
// output comes down to the target without a step in the waveform. Eight latencies of 100 ms and a
// 100 ms block: a 20 ms share, target 110 ms; 30 ms queued and 100 ms elapsed play 20 ms late.
TEST_F(ApplyOutputJitterTest, ASpeechBlockPastTheTargetLeavesOutItsExcessWhereTheVoiceContinues) {
  struct Case {
    const char* name;
    JitterMode mode;
    bool volume_aware;
    double hz;           // the block's tone; 0 for silence
    std::size_t want_cut;
  };
  const Case cases[] = {
      // The 10 ms at most, two whole periods of 200 Hz.
      {"200 Hz, conservative, volume aware", JitterMode::kConservative, true, 200.0, 480},
      // Two periods of 220 Hz (436.4 samples) is the nearest cut below 10 ms that continues it.
      {"220 Hz, conservative, volume aware", JitterMode::kConservative, true, 220.0, 436},
      {"silence, conservative, volume aware", JitterMode::kConservative, true, 0.0, 480},
      // Where the callback shaves quiet samples instead, the block stays whole.
      {"gate based", JitterMode::kConservative, false, 200.0, 0},
      {"aggressive", JitterMode::kAggressive, true, 200.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(c.mode);
    ctx.volume_aware = c.volume_aware;
    stats_.catch_up_total_us.store(0);
    jitter_.latencies.assign(8, 100000);
    queue(*primary_, 1440 - primary_->main_producer->refresh_queued());
    const auto tone = [&](std::size_t i) {
      return c.hz == 0.0 ? 0.0f : 0.5f * static_cast<float>(std::sin(2.0 * M_PI * c.hz * static_cast<double>(i) / 48000.0));
    };
    std::vector<float> speech(4800);
    std::vector<float> side(4800);
    for (std::size_t i = 0; i < speech.size(); ++i) {
      speech[i] = tone(i);
      side[i] = 0.5f * tone(i);
    }
    apply_output_jitter(ctx, speech, &side, false, milliseconds(100), milliseconds(100));
    ASSERT_EQ(speech.size(), 4800u - c.want_cut);
    ASSERT_EQ(side.size(), speech.size());
    EXPECT_EQ(stats_.catch_up_total_us.load(), c.want_cut * 1000000 / 48000);
    // No step: the block moves from sample to sample no more than the tone itself does, and past
    // the join it is the tone from the cut on.
    const float steepest = 0.5f * static_cast<float>(2.0 * M_PI * c.hz / 48000.0);
    for (std::size_t i = 1; i < speech.size(); ++i) {
      ASSERT_LE(std::fabs(speech[i] - speech[i - 1]), steepest * 1.02f + 1e-6f) << "at " << i;
    }
    for (std::size_t i = 240; i < speech.size(); i += 97) {
      EXPECT_NEAR(speech[i], tone(i + c.want_cut), 1e-6f);
      EXPECT_NEAR(side[i], 0.5f * tone(i + c.want_cut), 1e-6f);
    }
  }
}

TEST_F(ApplyOutputJitterTest, MonitorDriftMovesTheMonitorRatioDuringSpeechOnly) {
  auto ctx = context(JitterMode::kAggressive);
  ctx.monitor = &*monitor_;
  ctx.monitor_enabled = true;
  ctx.monitor_drift_compensation = true;
  std::vector<float> out;
  ASSERT_TRUE(resample_variable_block(monitor_resampler_, std::vector<float>(48, 0.0f), 48000, 44100, out));
  for (int i = 0; i < 40; ++i) {
    queue(*monitor_, 100);  // a growing monitor queue
    std::vector<float> speech(480, 0.2f);
    apply_output_jitter(ctx, speech, nullptr, false, milliseconds(100), milliseconds(10));
  }
  EXPECT_EQ(monitor_drift_.level_count(), 40u);
  EXPECT_NEAR(monitor_resampler_.drift_factor(), 0.9995, 1e-6);
  std::vector<float> quiet(480, 0.0f);
  apply_output_jitter(ctx, quiet, nullptr, true, milliseconds(100), milliseconds(10));
  EXPECT_EQ(monitor_drift_.level_count(), 40u);
}

}  // namespace
}  // namespace kivo::audio::jitter_buffer_test
