// The per-block output step: output rate, effect hooks, tail fade, volume and meters, the primary
// and monitor pushes, the block counters and load record, and the metrics lines.

#include "kivo-audio/output_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-base/log.h"
#include "kivo-audio/audio_stats.h"
#include "kivo-audio/output_writer.h"
#include "support/callback_alloc_guard.h"
#include "support/engine_output_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::output_block_test {
namespace {

namespace pa = platform::audio;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::EngineOutputRig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Lets rvc_audio::realtime through at the filter's level for the test's lifetime.
class RealtimeLogLevel {
 public:
  explicit RealtimeLogLevel(const char* filter) { base::set_log_filter(*base::LogFilter::parse(filter)); }
  ~RealtimeLogLevel() { base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter)); }
};

template <class T>
Cell<T> cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

class OutputBlockTest : public EngineOutputRig {
 protected:
  // Sends one block through the step as if it had been captured `processing` ago. The defaults fit
  // together: 480 samples at 48000 Hz last 0.01 s, which gives a budget of 10000 us, and the 2000
  // us of processing stay inside it.
  std::expected<void, AudioError> run(std::span<const float> block, OutputBlockContext context = {},
                                      microseconds processing = microseconds(2000), float block_seconds = 0.01f,
                                      std::uint32_t rate = 48000) {
    // The capture time is read before the clock moves, so the step measures exactly `processing`,
    // with no real time mixed in.
    const auto captured = clock_.now_monotonic();
    clock_.advance(processing);
    return process_output_block(*state_, block, rate, block_seconds, captured, context);
  }
};

// The default tolerance of 0 demands equal values, and a NaN fails with whatever tolerance. A size
// mismatch leaves this helper early but does not stop the test that called it.
void expect_samples(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 0.0f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "sample " << i;
}

TEST(SanitizeBlock, BorrowsCleanBlocksAndCleansTheRest) {
  struct Case {
    const char* name;
    std::vector<float> input;
    // Whether the result refers to the input itself or holds a cleaned copy.
    bool borrowed;
    std::vector<float> want;
  };
  // Infinities become 0 and are not clamped to full scale, unlike finite values out of range.
  // 1e-40 lies below the smallest normal float, about 1.2e-38, and is flushed to 0.
  const Case cases[] = {
      {"clean", {0.5f, -1.0f, 1.0f, 0.0f}, true, {0.5f, -1.0f, 1.0f, 0.0f}},
      {"empty", {}, true, {}},
      {"out of range", {1.5f, -2.0f, 0.25f}, false, {1.0f, -1.0f, 0.25f}},
      {"not finite", {kNaN, kInf, -kInf, 0.5f}, false, {0.0f, 0.0f, 0.0f, 0.5f}},
      {"subnormal", {1e-40f, -1e-40f}, false, {0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SanitizedBlock block = sanitize_block(c.input);
    EXPECT_EQ(std::holds_alternative<std::span<const float>>(block), c.borrowed);
    if (c.borrowed) {
      // The same address proves that no copy was made, which equal values alone would not.
      EXPECT_EQ(view(block).data(), c.input.data());
    }
    expect_samples({view(block).begin(), view(block).end()}, c.want);
  }
}

// Cleaning comes after the scaling: 0.8 at 200 % becomes 1.6 and is then clamped to 1.0. At 100 %
// a clean block is passed through without a copy, while 1.2 still has to be clamped.
TEST_F(OutputBlockTest, MonitorScaleAppliesTheMonitorVolumeThenCleans) {
  struct Case {
    std::uint32_t percent;
    float input;
    float want;
    bool borrowed;
  };
  const Case cases[] = {{100, 0.5f, 0.5f, true}, {100, 1.2f, 1.0f, false}, {50, 0.8f, 0.4f, false},
                        {150, kNaN, 0.0f, false}, {200, 0.8f, 1.0f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    state_->monitor_volume_percent->store(c.percent);
    // A named vector and not a temporary, because the result may borrow from it and is read
    // afterwards.
    const std::vector<float> input{c.input};
    const SanitizedBlock out = scale_monitor_block(*state_, input);
    EXPECT_EQ(std::holds_alternative<std::span<const float>>(out), c.borrowed);
    EXPECT_FLOAT_EQ(view(out)[0], c.want);
  }
}

// The meters see the block after the volume but before the clamp. Two samples 1.5 and 0 give an
// RMS of sqrt(2.25 / 2) = 1.0607 and a peak of 1.5, stored as 10607 and 15000, although the device
// hears 1.0.
TEST_F(OutputBlockTest, OutputVolumeAndMetersWithoutTheLimiter) {
  struct Case {
    const char* name;
    std::uint32_t volume;
    std::vector<float> input;
    std::vector<float> want;
    // RMS and peak are stored in ten-thousandths of full scale, so 5000 is a level of 0.5 and
    // values above 10000 are possible.
    std::uint32_t rms;
    std::uint32_t peak;
    bool clipped;
  };
  // In the non-finite case the bad samples count as 0 but still mark the block as clipped: 0.5
  // among four samples gives sqrt(0.25 / 4) = 0.25, stored as 2500. At half volume, 0.8 and -0.4
  // become 0.4 and -0.2, and the RMS is 0.3162.
  const Case cases[] = {
      {"unity", 100, {0.5f, -0.5f}, {0.5f, -0.5f}, 5000, 5000, false},
      {"over full scale", 100, {1.5f, 0.0f}, {1.0f, 0.0f}, 10607, 15000, true},
      {"subnormal", 100, {1e-40f, 0.0f}, {0.0f, 0.0f}, 0, 0, false},
      {"not finite", 100, {kNaN, kInf, 0.5f, 0.0f}, {0.0f, 0.0f, 0.5f, 0.0f}, 2500, 5000, true},
      {"half", 50, {0.8f, -0.4f}, {0.4f, -0.2f}, 3162, 4000, false},
      {"double clips", 200, {0.8f}, {1.0f}, 16000, 16000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state and a new output for each case, so meters and queue hold nothing from the case
    // before.
    state_ = make_state(0);
    const auto id = install_primary();
    state_->output_volume_percent->store(c.volume);
    ASSERT_TRUE(run(c.input));
    expect_samples(heard(id, c.want.size()), c.want, 1e-6f);
    EXPECT_EQ(state_->output_rms->load(), c.rms);
    EXPECT_EQ(state_->output_peak->load(), c.peak);
    EXPECT_EQ(state_->output_clipped->load(), c.clipped);
    // Plain volume leaves the output stage as it was.
    EXPECT_FALSE(state_->output_stage.lock()->limiter_enabled());
  }
}

// With the limiter on, a block well above full scale must come out finite and under
// kOutputCeiling, and the clipped flag stays off because metering happens after limiting. The
// plain volume path sets that flag for the same 1.5.
TEST_F(OutputBlockTest, LimiterPathFlushesEverySampleIntoTheCeiling) {
  const auto id = install_primary();
  state_->output_limiter_enabled = true;
  std::vector<float> block(480, 1.5f);
  // Bad values in the middle of the loud block: one that got into the limiter's state could spoil
  // the samples after it, so the check covers the whole block.
  block[10] = kNaN;
  block[20] = kInf;
  ASSERT_TRUE(run(block));
  for (float x : heard(id, 480)) {
    ASSERT_TRUE(std::isfinite(x));
    EXPECT_LE(std::abs(x), kOutputCeiling);
  }
  EXPECT_FALSE(state_->output_clipped->load()) << "the meters read the limited block";
  EXPECT_GT(state_->output_peak->load(), 0u);
  EXPECT_TRUE(state_->output_stage.lock()->limiter_enabled());
}

// The two outputs clean their samples separately, after their own volume. At 150 % the monitor
// turns 0.5 into 0.75, and 0.9 into 1.35, which is clamped to 1.0; the primary keeps 0.9.
TEST_F(OutputBlockTest, NonFiniteSamplesReachNeitherRing) {
  const auto primary = install_primary();
  const auto monitor = install_monitor();
  state_->monitor_volume_percent->store(150);
  const std::vector<float> block{kNaN, 0.5f, kInf, -kInf, 0.9f};
  ASSERT_TRUE(run(block));
  expect_samples(heard(primary, 5), {0.0f, 0.5f, 0.0f, 0.0f, 0.9f});
  expect_samples(heard(monitor, 5), {0.0f, 0.75f, 0.0f, 0.0f, 1.0f});
  EXPECT_TRUE(state_->output_clipped->load());
}

TEST_F(OutputBlockTest, EmptyBlockClearsTheMetersAndStillCounts) {
  install_primary();
  // A clipping block first, so that there is something in the meters for the empty one to clear.
  ASSERT_TRUE(run(std::vector<float>{1.5f, 0.5f}));
  ASSERT_TRUE(state_->output_clipped->load());
  ASSERT_TRUE(run({}));
  EXPECT_EQ(state_->output_rms->load(), 0u);
  EXPECT_EQ(state_->output_peak->load(), 0u);
  EXPECT_FALSE(state_->output_clipped->load());
  // The empty block counts as a block but adds no samples: two blocks, two samples, and two more
  // than the preroll in the primary's queue.
  EXPECT_EQ(state_->shared->output_blocks.load(), 2u);
  EXPECT_EQ(state_->shared->total_output_samples.load(), 2u);
  EXPECT_EQ(pushed(state_->primary_output), kPreroll + 2);
}

// The state's output rate is 48000. A block at that rate must not even build a resampler, while
// one at 16000 has to.
TEST_F(OutputBlockTest, OnlyBlocksAtAnotherRateAreResampled) {
  struct Case {
    std::uint32_t rate;
    bool resampled;
  };
  for (const Case c : {Case{48000, false}, Case{16000, true}}) {
    SCOPED_TRACE(c.rate);
    state_ = make_state(0);
    ASSERT_TRUE(run(std::vector<float>(1600, 0.1f), {}, microseconds(2000), 0.01f, c.rate));
    EXPECT_EQ(state_->shared->passthrough_resampler.lock()->has_resampler(), c.resampled);
    // The exact count is checked for the copied block alone, since the length after resampling
    // depends on what the resampler still holds.
    if (!c.resampled) {
      EXPECT_EQ(state_->shared->total_output_samples.load(), 1600u);
    }
  }
}

TEST_F(OutputBlockTest, FailedResamplingReturnsTheRatesAndChangesNothing) {
  install_primary();
  // A source rate of 0 makes the construction of the resampler fail, which is the first step that
  // can go wrong.
  const auto result = run(std::vector<float>(480, 0.1f), {}, microseconds(2000), 0.01f, 0);
  ASSERT_FALSE(result);
  const auto* error = std::get_if<AudioError::Resample>(&result.error().value());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->from_rate, 0u);
  EXPECT_EQ(error->to_rate, 48000u);
  EXPECT_TRUE(result.error().text().starts_with("Resampling failed (0Hz → 48000Hz): Resampler construction error:"))
      << result.error().text();
  // The error leaves the step before the counters, the timing and the push, so a failed block does
  // not show up in the statistics and the queue still holds nothing but the preroll.
  EXPECT_EQ(state_->shared->output_blocks.load(), 0u);
  EXPECT_EQ(state_->shared->total_output_samples.load(), 0u);
  EXPECT_EQ(state_->shared->last_processing_us.load(), 0u);
  EXPECT_EQ(state_->shared->timed_blocks.load(), 0u);
  EXPECT_EQ(state_->processing_stats->blocks.load(), 0u);
  EXPECT_EQ(pushed(state_->primary_output), kPreroll);
}

// In soft fade the gain falls in a straight line from remaining/3 to (remaining - 1)/3 over the
// block, both ends included. With 2 remaining and 4 samples that is 2/3, 5/9, 4/9, 1/3, so the
// next block starts at the gain where this one stopped.
TEST_F(OutputBlockTest, TailFadeFollowsTheCleanupMode) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    bool active;
    // Blocks left in the fade, counting this one. Aggressive mode goes from 1 to 0 within the
    // block even with 3 left, and 0 is treated as 1 so that the gain cannot go negative.
    std::uint32_t remaining;
    std::size_t length;
    std::vector<float> want;  // the gain per sample
  };
  const Case cases[] = {
      {"soft fade, first of three", 1, true, 3, 4, {1.0f, 8 / 9.0f, 7 / 9.0f, 2 / 3.0f}},
      {"soft fade, second of three", 1, true, 2, 4, {2 / 3.0f, 5 / 9.0f, 4 / 9.0f, 1 / 3.0f}},
      {"soft fade, last of three", 1, true, 1, 4, {1 / 3.0f, 2 / 9.0f, 1 / 9.0f, 0.0f}},
      {"fade reset fades like soft fade", 2, true, 3, 4, {1.0f, 8 / 9.0f, 7 / 9.0f, 2 / 3.0f}},
      {"aggressive fades in one block", 3, true, 3, 4, {1.0f, 2 / 3.0f, 1 / 3.0f, 0.0f}},
      {"legacy leaves the block", 0, true, 3, 4, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"unknown mode reads as legacy", 9, true, 1, 4, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"remaining 0 behaves like 1", 1, true, 0, 4, {1 / 3.0f, 2 / 9.0f, 1 / 9.0f, 0.0f}},
      {"one sample takes the first gain", 1, true, 2, 1, {2 / 3.0f}},
      {"no fade while inactive", 3, false, 1, 4, {1.0f, 1.0f, 1.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    const auto id = install_primary();
    state_->shared->tail_cleanup_mode.store(c.mode);
    OutputBlockContext context;
    context.fade_active = c.active;
    context.fade_remaining = c.remaining;
    ASSERT_TRUE(run(std::vector<float>(c.length, 0.9f), context));
    std::vector<float> want = c.want;
    // The table lists gains, but the device hears gain times input, so the expected values are
    // scaled by the 0.9 that was sent in. That is below full scale, which keeps the clamp out of
    // the result.
    for (float& g : want) g *= 0.9f;
    expect_samples(heard(id, c.length), want, 1e-6f);
  }
}

TEST_F(OutputBlockTest, ConservativeMonitorGetsTheShapedPreVolumeCopy) {
  state_ = make_state(1);
  // The jitter step works in conversion block mode only; in the default mode the monitor would get
  // no silence of its own.
  set_output_latency_mode(*state_, OutputLatencyMode::conversion_block(4800));
  const auto primary = install_primary();  // its preroll keeps the primary queue non-empty
  const auto monitor = install_monitor();
  // The monitor's queue is empty: it takes its own share, priming 3 ms of silence (target 23 ms,
  // a first latency and its share, a tenth of it and the 10 ms budget, less the 20 ms elapsed);
  // the primary's queue is not, so the block itself stays as it is.
  host_.render<float>(monitor, kPreroll, {});
  // Two different volumes show where the monitor's copy is taken. It plays 0.4 * 1.5, not 0.4 *
  // 0.5 * 1.5, so the primary's volume must not have been applied to it yet.
  state_->output_volume_percent->store(50);
  state_->monitor_volume_percent->store(150);
  const std::vector<float> block{0.4f, -0.2f, 0.6f};
  ASSERT_TRUE(run(block, {}, milliseconds(20)));

  expect_samples(heard(primary, 3), {0.2f, -0.1f, 0.3f}, 1e-6f);
  constexpr std::size_t kPrimed = 144;  // 3 ms at 48000 Hz
  // The queue has grown by 144 frames of silence plus the 3 samples, while the primary above
  // received the 3 samples alone.
  EXPECT_EQ(pushed(state_->monitor_output), kPreroll + kPrimed + 3);
  auto all = host_.render<float>(monitor, kPrimed + 3, {});
  const std::vector<float> played(all.begin(), all.end());
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + kPrimed), std::vector<float>(kPrimed, 0.0f));
  expect_samples({played.begin() + kPrimed, played.end()}, {0.4f * 1.5f, -0.2f * 1.5f, 0.6f * 1.5f}, 1e-6f);
}

// A monitor that cannot be resampled loses its blocks and raises the failure flag, but the call
// still succeeds and the primary plays on undisturbed.
TEST_F(OutputBlockTest, MonitorAtAnotherRateIsResampledOrDropped) {
  struct Case {
    const char* name;
    // Written into the state after the device has been installed at 44100 Hz. The 0 makes the
    // resampler's construction fail without touching the device.
    std::uint32_t monitor_rate;
    bool failed;
  };
  const Case cases[] = {{"resampled", 44100, false}, {"resampler cannot be built", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    const auto primary = install_primary();
    install_monitor(44100);
    *state_->monitor_rate.lock() = c.monitor_rate;
    // Several blocks, because a resampler may hold back its first output; after four, something
    // must have reached the monitor's queue.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(std::vector<float>(480, 0.25f)));
    EXPECT_EQ(state_->monitor_resample_failed->load(), c.failed);
    // Compares two truth values: the queue has grown beyond its preroll exactly when the resampler
    // worked.
    EXPECT_EQ(pushed(state_->monitor_output) > kPreroll, !c.failed);
    EXPECT_EQ(heard(primary, 1920), std::vector<float>(1920, 0.25f));
  }
}

// A block without speech still counts as output and updates the last processing time, but is left
// out of the histogram, the load record and the deadline misses. At 30 ms it is over the 10 ms
// budget, so a miss would show if it were timed.
TEST_F(OutputBlockTest, SilenceBlocksAreCountedButNotTimed) {
  struct Case {
    bool speech;
    std::uint64_t timed;
    std::uint64_t invalidated;  // pushes without a capture marker
  };
  for (const Case c : {Case{true, 1, 0}, Case{false, 0, 1}}) {
    SCOPED_TRACE(c.speech);
    state_ = make_state(0);
    install_primary();
    auto& latency = *(*state_->primary_output.lock())->cells.latency;
    // Installing the output may already have pushed audio without a marker, so the test looks at
    // the growth from here.
    const std::uint64_t invalidated_before = latency.invalidated_blocks.load();
    OutputBlockContext context;
    context.speech = c.speech;
    // The marker is given in both cases. For the silent block the step must leave it out of the
    // push, which then counts as one without a marker.
    context.marker = CapturePair{{1, 0}, {1, 10'000'000}};
    ASSERT_TRUE(run(std::vector<float>(480, 0.1f), context, microseconds(30000)));

    const RealtimeShared& shared = *state_->shared;
    EXPECT_EQ(shared.output_blocks.load(), 1u);
    // Set in both cases, unlike the timing counters that follow.
    EXPECT_EQ(shared.last_processing_us.load(), 30000u);
    EXPECT_EQ(shared.timed_blocks.load(), c.timed);
    EXPECT_EQ(shared.processing_time_us.count(3), c.timed);  // 30 ms <= 40 ms
    EXPECT_EQ(shared.deadline_misses.load(), c.timed);
    EXPECT_EQ(state_->processing_stats->blocks.load(), c.timed);
    EXPECT_EQ(state_->processing_stats->last_time_us.load(), c.timed * 30000);
    EXPECT_EQ(state_->processing_stats->over_budget_blocks.load(), c.timed);
    EXPECT_EQ(latency.invalidated_blocks.load() - invalidated_before, c.invalidated);
  }
}

// The cases sit on both sides of the bucket limits. An upper limit belongs to its own bucket: 5000
// us falls into histogram bucket 0 and 5001 into bucket 1.
TEST_F(OutputBlockTest, ProcessingTimeAndLoadBuckets) {
  struct Case {
    const char* name;
    std::uint64_t time_us;
    float block_seconds;
    std::size_t histogram_bucket;
    // Chosen by time divided by budget: up to half goes to bucket 0, exactly the budget to 5,
    // exactly twice to 9 and more than twice to 10. Without a budget there is no ratio, and the
    // block goes to the last bucket.
    std::size_t load_bucket;
    // True if the time is greater than the budget. With a budget of 0, a block that took 0 us is
    // therefore still on time, and one that took 1 us is late.
    bool over_budget;
  };
  const Case cases[] = {
      {"exactly the first bound, half the budget", 5000, 0.01f, 0, 0, false},
      {"just above", 5001, 0.01f, 1, 1, false},
      {"exactly the budget", 10000, 0.01f, 1, 5, false},
      {"just over the budget", 10001, 0.01f, 2, 6, true},
      {"twice the budget", 20000, 0.01f, 2, 9, true},
      {"more than twice", 20001, 0.01f, 3, 10, true},
      {"the 1.6 s bound", 1600000, 0.01f, 10, 10, true},
      {"beyond 1.6 s", 1600001, 0.01f, 11, 10, true},
      {"no budget, no time", 0, 0.0f, 0, 10, false},
      {"no budget", 1, 0.0f, 0, 10, true},
      {"negative budget", 1, -1.0f, 0, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    ASSERT_TRUE(run(std::vector<float>(480, 0.1f), {}, microseconds(c.time_us), c.block_seconds));
    const RealtimeShared& shared = *state_->shared;
    const RealtimeLoadStats& stats = *state_->processing_stats;
    // The loop checks the other buckets as well, so a block counted twice or in the neighbouring
    // bucket fails.
    for (std::size_t i = 0; i < shared.processing_time_us.size(); ++i) {
      EXPECT_EQ(shared.processing_time_us.count(i), i == c.histogram_bucket ? 1u : 0u) << "histogram " << i;
    }
    for (std::size_t i = 0; i < RealtimeLoadStats::kLoadBuckets; ++i) {
      EXPECT_EQ(stats.load_buckets[i].load(), i == c.load_bucket ? 1u : 0u) << "load " << i;
    }
    // A negative duration gives a budget of 0 and does not wrap into a huge unsigned number.
    EXPECT_EQ(stats.budget_us.load(), c.block_seconds > 0 ? 10000u : 0u);
    EXPECT_EQ(stats.over_budget_blocks.load(), c.over_budget ? 1u : 0u);
    EXPECT_EQ(shared.deadline_misses.load(), c.over_budget ? 1u : 0u);
    EXPECT_EQ(shared.timed_blocks.load(), 1u);
  }
}

// The first block sets the average directly. After that, 8000 + (16000 - 8000) / 8 = 9000, then
// 9000 + (16000 - 9000) / 8 = 9875.
TEST_F(OutputBlockTest, SmoothedTimeIsAnEighthTowardsEachBlock) {
  const std::uint64_t times[] = {8000, 16000, 16000};
  const std::uint64_t want[] = {8000, 9000, 9875};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(std::vector<float>(480, 0.1f), {}, microseconds(times[i])));
    EXPECT_EQ(state_->processing_stats->smoothed_time_us.load(), want[i]);
    EXPECT_EQ(state_->processing_stats->last_time_us.load(), times[i]);
  }
  EXPECT_EQ(state_->processing_stats->blocks.load(), 3u);
}

// A block may have started its way before its capture time. The jitter measure counts from that
// origin, 50 ms + 5 ms = 55000 us, while the processing time stays at the 5000 us since the
// capture.
TEST_F(OutputBlockTest, LatencyOriginMovesTheJitterMeasureButNotTheProcessingTime) {
  state_ = make_state(2);
  set_output_latency_mode(*state_, OutputLatencyMode::conversion_block(4800));
  install_primary();
  OutputBlockContext context;
  // Read before the clock moves on by 50 ms; run() then takes its own capture time after that.
  context.latency_origin = clock_.now_monotonic();
  clock_.advance(milliseconds(50));
  ASSERT_TRUE(run(std::vector<float>(480, 0.1f), context, milliseconds(5)));
  EXPECT_EQ(state_->shared->last_processing_us.load(), 5000u);
  EXPECT_EQ(state_->jitter.lock()->latencies, std::vector<std::uint64_t>{55000});
}

TEST_F(OutputBlockTest, FirstOutputLatencyIsRecordedOncePerMark) {
  RealtimeShared& shared = *state_->shared;
  ASSERT_TRUE(run(std::vector<float>(480, 0.1f)));
  EXPECT_EQ(shared.first_output_latency_us.load(), 0u) << "no mark armed";

  // The mark is stored one higher than the time, because 0 means that no mark is set and the
  // manual clock might itself read 0. The exact 30000 below shows that the extra one is taken off
  // again.
  shared.first_output_mark.store(time_mark_micros(clock_) + 1);
  clock_.advance(milliseconds(30));
  ASSERT_TRUE(run(std::vector<float>(480, 0.1f), {}, microseconds(0)));
  EXPECT_EQ(shared.first_output_latency_us.load(), 30000u);
  // Recording used up the mark, so a later block leaves the first measurement as it is.
  ASSERT_TRUE(run(std::vector<float>(480, 0.1f)));
  EXPECT_EQ(shared.first_output_latency_us.load(), 30000u);

  // A block in the same microsecond as the mark still records a measurement.
  shared.first_output_latency_us.store(0);
  shared.first_output_mark.store(time_mark_micros(clock_) + 1);
  ASSERT_TRUE(run(std::vector<float>(480, 0.1f), {}, microseconds(0)));
  // No time has passed, yet 1 is stored: a 0 here would read as no measurement at all.
  EXPECT_EQ(shared.first_output_latency_us.load(), 1u);
}

// The lines come at every hundredth block and only at debug level. The health line needs a primary
// output, and the underrun line needs the primary to have strictly more underruns than the
// monitor, so 3 against 3 gives none.
TEST_F(OutputBlockTest, MetricsEveryHundredBlocksWhenDebugIsEnabled) {
  struct Case {
    const char* name;
    const char* filter;
    bool primary;
    bool monitor;
    std::uint64_t primary_underruns;
    std::uint64_t monitor_underruns;
    std::vector<std::string> want;  // at block 100
  };
  // 100 blocks of 480 samples make 48000 out. With the 24000 in that the test stores, the ratio is
  // 2.000, and 2000 us is the default processing time of run().
  const std::string metrics = "METRICS: 100 blocks, total_in=24000 total_out=48000 ratio=2.000 last_time=2000us";
  const std::string health =
      "PLAYBACK_HEALTH primary: sr=48000 target=18432 max=27648 fill=0 underruns=3 drops=0 silence=0/0";
  const std::string monitor = " monitor: sr=48000 target=18432 max=27648 fill=0 underruns=";
  const Case cases[] = {
      {"debug off", "info", true, true, 3, 1, {}},
      {"no primary", "info,rvc_audio::realtime=debug", false, true, 0, 0, {metrics}},
      {"no monitor", "info,rvc_audio::realtime=debug", true, false, 3, 0, {metrics, health + " monitor: disabled"}},
      {"primary underruns more",
       "info,rvc_audio::realtime=debug",
       true,
       true,
       3,
       1,
       {metrics, health + monitor + "1 drops=0 silence=0/0",
        "PRIMARY_ROUTE_UNDERRUNS_EXCEED_MONITOR primary=3 monitor=1"}},
      {"equal underruns",
       "info,rvc_audio::realtime=debug",
       true,
       true,
       3,
       3,
       {metrics, health + monitor + "3 drops=0 silence=0/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case; the default filter is back before the next case sets its own.
    const RealtimeLogLevel level(c.filter);
    state_ = make_state(0);
    if (c.primary) {
      install_primary();
      (*state_->primary_output.lock())->cells.health->underrun_count.store(c.primary_underruns);
    }
    if (c.monitor) {
      install_monitor();
      (*state_->monitor_output.lock())->cells.health->underrun_count.store(c.monitor_underruns);
    }
    // run() enters the pipeline after the capture side, so the input count has to be stored by
    // hand.
    state_->shared->total_input_samples.store(24000);
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(run(std::vector<float>(480, 0.0f)));
    // 99 blocks must log nothing; the next one brings the lines.
    EXPECT_EQ(drain_log(), std::vector<std::string>{});
    ASSERT_TRUE(run(std::vector<float>(480, 0.0f)));
    EXPECT_EQ(drain_log(), c.want);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(run(std::vector<float>(480, 0.0f)));
    // The totals in the text have moved on by block 200, so just the number of lines is compared.
    EXPECT_EQ(drain_log().size(), c.want.size()) << "again at block 200";
  }
}

// With the correction switched on, the metrics line gains the drift and the correction factor. No
// input was counted here, and the ratio is then the output divided by 1, not by 0.
TEST_F(OutputBlockTest, MetricsCarryTheCaptureDriftWhileCorrectionIsOn) {
  const RealtimeLogLevel level("info,rvc_audio::realtime=debug");
  state_->shared->capture_drift_compensation.store(true);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(run(std::vector<float>(480, 0.0f)));
  EXPECT_EQ(drain_log(), std::vector<std::string>{"METRICS: 100 blocks, total_in=0 total_out=48000 ratio=48000.000 "
                                                  "last_time=2000us drift=0.00% correction=1.0000"});
}

// Trace level writes a line for a single block, without waiting for a hundred. The first duration
// comes from the samples, 480 / 48000 = 0.010 s, the second from the block length handed in.
TEST_F(OutputBlockTest, TraceLineForEveryBlock) {
  const RealtimeLogLevel level("info,rvc_audio::realtime=trace");
  ASSERT_TRUE(run(std::vector<float>(480, 0.0f)));
  EXPECT_EQ(drain_log(),
            std::vector<std::string>{"Final output 480 samples at 48000 Hz = 0.010s (capture block 0.010s)"});
}

TEST_F(OutputBlockTest, PlaybackHealthIsReadWithoutResetting) {
  // Without outputs both snapshots are empty, which a caller can tell from an output whose
  // counters are zero.
  EXPECT_EQ(snapshot_playback_health(*state_), std::make_pair(std::optional<PlaybackHealthSnapshot>(),
                                                              std::optional<PlaybackHealthSnapshot>()));
  install_primary();
  {
    auto output = state_->primary_output.lock();
    PlaybackCells& cells = (*output)->cells;
    cells.fill_targets->store(PlaybackFillTargets{2880, 960, 4320}.pack());
    cells.health->underrun_count.store(4);
    cells.health->longest_gap_frames.store(100);
    // The gap still running is longer than the longest finished one, 250 against 100, and the
    // snapshot must report the larger.
    cells.health->current_gap_frames.store(250);
    cells.health->buffer_fill_duration_us.record(7);
    // The live callback count is taken from this heartbeat, hence the 12 expected below.
    cells.callback_heartbeat->store(12);
  }
  // The second pass must read the same numbers as the first, so taking a snapshot cannot have
  // cleared a counter.
  for (int pass = 0; pass < 2; ++pass) {
    const auto [primary, monitor] = snapshot_playback_health(*state_);
    ASSERT_TRUE(primary);
    EXPECT_FALSE(monitor);
    EXPECT_EQ(primary->target_buffer_fill, 2880u);
    EXPECT_EQ(primary->max_buffer_fill, 4320u);
    EXPECT_EQ(primary->underrun_count, 4u);
    EXPECT_EQ(primary->longest_gap_frames, 250u) << "a running gap counts";
    EXPECT_EQ(primary->callback_count, 12u);
    EXPECT_EQ(primary->buffer_fill_duration_us.counts[0], 1u);
    EXPECT_EQ(primary->sample_rate, 48000u);
    EXPECT_EQ(primary->channels, 1u);
  }
}

// Calls the jitter step directly. It needs jitter switched on, conversion block mode and an output
// that is present; a share of the monitor's own is returned only in conservative mode (1) and only
// beside a primary.
TEST_F(OutputBlockTest, JitterStepRunsOnlyInConversionBlockModeOnPresentOutputs) {
  struct Case {
    const char* name;
    std::uint8_t jitter;
    bool conversion_block;
    bool primary;
    // A monitor output is installed in every case. Whether it counts as present is decided by this
    // switch.
    bool monitor_enabled;
    bool adjustment;
    // Whether silence was added to the block itself, seen by its growing beyond 480 samples. The
    // queues are fresh in each case, so where the step runs, it primes.
    bool primed;
  };
  const Case cases[] = {
      {"jitter off", 0, true, true, true, false, false},
      {"default latency mode", 1, false, true, true, false, false},
      {"no outputs", 1, true, false, false, false, false},
      {"primary alone", 1, true, true, false, false, true},
      {"monitor shares in conservative mode", 1, true, true, true, true, true},
      {"monitor alone does not share", 1, true, false, true, false, true},
      {"aggressive mode keeps no share", 2, true, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(c.jitter);
    if (c.conversion_block) set_output_latency_mode(*state_, OutputLatencyMode::conversion_block(4800));
    if (c.primary) state_->primary_output.lock()->emplace(started_output(add_output_once("Cable")));
    state_->monitor_output.lock()->emplace(started_output(add_output_once("Phones")));
    state_->monitor_enabled->store(c.monitor_enabled);
    std::vector<float> block(480, 0.1f);
    const auto adjustment = apply_output_jitter(*state_, block, nullptr, false, milliseconds(20), milliseconds(10));
    EXPECT_EQ(adjustment.has_value(), c.adjustment);
    EXPECT_EQ(block.size() > 480, c.primed);
    EXPECT_EQ(state_->jitter_stats.had_block.load(), c.primed);
  }
}

// With the stereo switch off the mono hook runs even if a stereo hook is installed; with it on,
// the stereo hook goes first and the mono hook steps in when there is none. An empty block calls
// neither.
TEST_F(OutputBlockTest, EffectHooksFollowTheStereoSwitch) {
  struct Case {
    const char* name;
    bool stereo;
    bool stereo_hook;
    std::size_t length;
    int want_mono_calls;
    int want_stereo_calls;
    // The side signal the call returns: none in mono, zeros when stereo has no hook to fill it,
    // and an empty vector for an empty stereo block.
    std::optional<std::vector<float>> want_side;
  };
  const Case cases[] = {
      {"mono", false, true, 3, 1, 0, std::nullopt},
      {"mono, empty block", false, true, 0, 0, 0, std::nullopt},
      {"stereo hook", true, true, 3, 0, 1, std::vector<float>(3, 0.25f)},
      {"stereo without its hook runs the mono hook", true, false, 3, 1, 0, std::vector<float>(3, 0.0f)},
      {"stereo, empty block", true, true, 0, 0, 0, std::vector<float>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    install_primary(2);
    state_->stereo_output->store(c.stereo);
    int mono_calls = 0;
    int stereo_calls = 0;
    *state_->mono_effect_hook.lock() = [&](std::span<float> block, std::uint32_t rate) {
      ++mono_calls;
      EXPECT_EQ(rate, 48000u);
      for (float& x : block) x *= 2.0f;
    };
    if (c.stereo_hook) {
      *state_->stereo_effect_hook.lock() = [&](std::span<float> left, std::span<float> right, std::uint32_t) {
        ++stereo_calls;
        for (float& x : left) x *= 2.0f;
        for (float& x : right) x = 0.25f;
      };
    }
    std::vector<float> block(c.length, 0.1f);
    const auto side = run_effect_hooks(*state_, block);
    EXPECT_EQ(mono_calls, c.want_mono_calls);
    EXPECT_EQ(stereo_calls, c.want_stereo_calls);
    // Either hook doubles the block, so 0.2 shows that exactly one of them ran, once. Doubling a
    // float is exact, which allows the comparison without a tolerance.
    EXPECT_EQ(block, std::vector<float>(c.length, 0.2f));
    EXPECT_EQ(side, c.want_side);
  }
}

// The pool keeps a single side buffer. Giving back a smaller one does not replace a larger one, so
// the capacity once reached is not lost and the next stereo block need not allocate.
TEST_F(OutputBlockTest, SideBufferIsBorrowedFromThePoolAndTheLargerIsKept) {
  install_primary(2);
  state_->stereo_output->store(true);
  std::vector<float> large;
  large.reserve(4096);
  recycle_side_buffer(*state_, std::move(large));
  std::vector<float> small;
  small.reserve(16);
  recycle_side_buffer(*state_, std::move(small));
  EXPECT_EQ(state_->stereo_scratch.lock()->side_pool.capacity(), 4096u);

  std::vector<float> block(480, 0.1f);
  // Taking the buffer leaves the pool empty until it is given back. A block that did not return it
  // would make the next one allocate.
  auto side = run_effect_hooks(*state_, block);
  ASSERT_TRUE(side);
  EXPECT_EQ(side->capacity(), 4096u);
  EXPECT_EQ(state_->stereo_scratch.lock()->side_pool.capacity(), 0u);
  recycle_side_buffer(*state_, std::move(*side));
  EXPECT_EQ(state_->stereo_scratch.lock()->side_pool.capacity(), 4096u);
}

TEST_F(OutputBlockTest, StereoBlocksCarryTheFadedSideAndReturnItsBuffer) {
  const auto id = install_primary(2);
  // Both switches are needed: the state's makes the step produce a side signal, and the output's
  // own cell makes the device side play it.
  state_->stereo_output->store(true);
  (*state_->primary_output.lock())->cells.stereo_output_enabled->store(true);
  *state_->stereo_effect_hook.lock() = [](std::span<float>, std::span<float> right, std::uint32_t) {
    for (float& x : right) x = 0.3f;
  };
  // Aggressive mode fades the whole block with gains 1, 2/3, 1/3, 0. In the second frame the mid
  // 0.6 becomes 0.4 and the side 0.3 becomes 0.2, so the device plays 0.6 and 0.2.
  state_->shared->tail_cleanup_mode.store(3);
  OutputBlockContext context;
  context.fade_active = true;
  context.fade_remaining = 1;
  ASSERT_TRUE(run(std::vector<float>{0.6f, 0.6f, 0.6f, 0.6f}, context));
  // Mid and side both fade 1 -> 0; the device plays mid + side and mid - side.
  expect_samples(heard(id, 4, 2), {0.9f, 0.3f, 0.6f, 0.2f, 0.3f, 0.1f, 0.0f, 0.0f}, 1e-6f);
  // Counts the 4 samples of the mid signal, not the 8 values the two channels play.
  EXPECT_EQ(state_->shared->total_output_samples.load(), 4u);
  // The side buffer is back in the pool after the push.
  EXPECT_GE(state_->stereo_scratch.lock()->side_pool.capacity(), 4u);
}

// After the first blocks have sized the scratch buffers, the step allocates nothing on the
// audio-passthrough thread, whatever route the block takes; nor do the playback health and
// statistics snapshots that thread takes between blocks.
TEST_F(OutputBlockTest, BlocksAndSnapshotsAllocateNothingOnceWarm) {
  struct Case {
    const char* name;
    std::uint8_t jitter_setting;
    std::uint32_t volume;
    bool limiter;
    bool monitor;
    std::uint32_t monitor_rate;
    bool stereo;
    // The value 1.5 forces the cleaned copy that 0.25 avoids, so both ways through the cleaning
    // are covered.
    float sample;
  };
  const Case cases[] = {
      {"mono at unity", 0, 100, false, false, 48000, false, 0.25f},
      {"mono, samples to clean", 0, 100, false, false, 48000, false, 1.5f},
      {"mono at half volume", 0, 50, false, false, 48000, false, 0.25f},
      {"limiter", 0, 100, true, false, 48000, false, 0.25f},
      {"monitor at the output rate", 0, 100, false, true, 48000, false, 0.25f},
      {"monitor at another rate", 0, 80, false, true, 44100, false, 0.25f},
      {"conservative jitter with a monitor", 1, 50, false, true, 48000, false, 0.25f},
      {"stereo", 0, 100, false, false, 48000, true, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(c.jitter_setting);
    // The jitter step needs conversion block mode to do anything; without it the conservative case
    // would measure the plain path again.
    if (c.jitter_setting != 0) set_output_latency_mode(*state_, OutputLatencyMode::conversion_block(4800));
    const auto primary = install_primary(c.stereo ? 2 : 1);
    std::optional<platform::audio::VirtualAudioHost::DeviceId> monitor;
    if (c.monitor) {
      monitor = install_monitor(c.monitor_rate);
      *state_->monitor_rate.lock() = c.monitor_rate;
    }
    state_->output_volume_percent->store(c.volume);
    state_->output_limiter_enabled = c.limiter;
    if (c.stereo) {
      state_->stereo_output->store(true);
      (*state_->primary_output.lock())->cells.stereo_output_enabled->store(true);
      *state_->stereo_effect_hook.lock() = [](std::span<float>, std::span<float> right, std::uint32_t) {
        for (float& x : right) x = 0.1f;
      };
    }
    const std::vector<float> block(480, c.sample);
    // The device side runs outside the counted window: its guarded callbacks close the window
    // when they return.
    const auto one_block = [&](bool counted) {
      {
        // Marks this thread as the audio thread while it lives, so allocations are counted for the
        // step and the snapshots. The warm-up rounds leave it empty.
        std::optional<testing::DeviceThreadScope> audio_thread;
        if (counted) audio_thread.emplace();
        ASSERT_TRUE(run(block));
        if (counted) {
          (void)snapshot_playback_health(*state_);
          (void)take_audio_stats_snapshot(*state_);
        }
      }
      // The device takes what was pushed, so the queues do not fill up over the 70 rounds and the
      // pushes keep following their normal path.
      host_.render<float>(primary, 480, {});
      if (monitor) host_.render<float>(*monitor, 480, {});
    };
    // Twenty rounds let the scratch buffers and the pool reach their final size; what is allocated
    // there is not counted.
    for (int i = 0; i < 20; ++i) one_block(false);
    (void)take_audio_stats_snapshot(*state_);

    // The counters run on through the whole program, so the test compares differences.
    const std::uint64_t allocations = testing::callback_allocations();
    // Frees are checked too, since releasing memory on the audio thread can block just as
    // allocating can.
    const std::uint64_t frees = testing::callback_frees();
    for (int i = 0; i < 50; ++i) one_block(true);
    EXPECT_EQ(testing::callback_allocations() - allocations, 0u);
    EXPECT_EQ(testing::callback_frees() - frees, 0u);
  }
}

// The fast voice's samples come at 24000 Hz and are timed from prepared_at, here 7 ms before the
// call, which gives 7000 us.
TEST_F(OutputBlockTest, FastVoiceBlocksAreResampledFrom24000AndTimedFromTheirPreparation) {
  install_primary();
  FastVoiceInput input;
  input.capture_marker = CapturePair{{1, 0}, {1, 5}};
  input.prepared_at = clock_.now_monotonic();
  // The 960 samples last 40 ms at 24000 Hz, but the length given is 20 ms. The budget of 20000 us
  // below shows that it follows this field and not the sample count.
  input.block_seconds = 0.02f;
  clock_.advance(milliseconds(7));
  const std::vector<float> samples(960, 0.2f);
  const auto outcome = process_fast_voice_output_block(*state_, samples, input);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->delivered);

  // A fresh resampler fed the same block tells how many samples to expect, so the test does not
  // depend on how many the resampler holds back.
  VariableRatioResampler reference;
  std::vector<float> want;
  ASSERT_TRUE(resample_variable_block(reference, samples, 24000, 48000, want));
  ASSERT_GT(want.size(), 0u);
  EXPECT_EQ(state_->shared->total_output_samples.load(), want.size());
  EXPECT_EQ(pushed(state_->primary_output), kPreroll + want.size());
  EXPECT_EQ(state_->shared->last_processing_us.load(), 7000u);
  EXPECT_EQ(state_->shared->timed_blocks.load(), 1u);
  EXPECT_EQ(state_->processing_stats->budget_us.load(), 20000u);
}

// The frequency of a steady tone in consecutive stretches of `stretch` samples at `rate`, from its
// rising zero crossings (interpolated between samples); a stretch with fewer than two is 0.
std::vector<double> tone_frequencies(std::span<const float> samples, std::size_t stretch, std::uint32_t rate) {
  std::vector<double> found;
  // A stretch at the end that is not complete is left out.
  for (std::size_t begin = 0; begin + stretch <= samples.size(); begin += stretch) {
    std::optional<double> first;
    double last = 0.0;
    // Starts at -1 because the first crossing opens a period and does not complete one: n
    // crossings enclose n - 1 periods.
    int periods = -1;
    for (std::size_t i = begin + 1; i < begin + stretch; ++i) {
      // The earlier sample must be strictly negative, so a sample of exactly 0 is counted once,
      // and the division below cannot be by zero.
      if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
        // Places the crossing on the straight line between the two samples. For -0.1 followed by
        // 0.3 that is -0.1 / -0.4 = 0.25 of a sample after the first.
        last = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
        if (!first) first = last;
        ++periods;
      }
    }
    // The periods over the distance from the first to the last crossing. A 200 Hz tone at 48000 Hz
    // has 240 samples per period, so 9 periods span 2160 samples and give 9 * 48000 / 2160 = 200.
    found.push_back(periods > 0 ? periods * static_cast<double>(rate) / (last - *first) : 0.0);
  }
  return found;
}

// Late blocks leave the fast voice's queue ahead by their lateness: the output holds again after
// the late block, and the blocks behind it come on time. Its output resampler follows the
// device's clock back to at most twice the resume hold (10 ms) within ten seconds, and meanwhile
// the voice plays on without a hole, without a trimmed stretch and with its pitch gliding within
// 0.5 %. The effects voice at equal rates, whose frames are copied, the same: late frames that
// ran its queue empty leave it ahead, and it comes back into its band (at most 12.5 ms).
TEST_F(OutputBlockTest, FastVoiceQueueComesBackAfterLateBlocks) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kLateAtFrames = 2 * kRate;  // after two seconds of clean blocks
  constexpr std::uint64_t kBackWithinFrames = 10 * kRate;
  // 2 s of clean blocks, 10 s to come back and 2 s more in which the queue must stay back: 14 s,
  // or 672000 frames. Time in this test is counted in frames the device has taken.
  constexpr std::uint64_t kRunFrames = kLateAtFrames + kBackWithinFrames + 2 * kRate;
  struct Case {
    const char* name;
    bool effects;         // the effects voice's 10 ms frames at 48000 Hz, else the fast voice's blocks
    // What the device asks for in one go, and therefore also the step in which the test's time
    // moves.
    std::uint64_t request_frames;
    bool fixed_cycles;    // a PipeWire graph's quantum, told to the callback
    std::uint64_t late_ms;
    // How many blocks in a row are late, starting with the one due at two seconds.
    int late_blocks;
  };
  const Case cases[] = {
      {"128-frame cycles, one block 30 ms late", false, 128, true, 30, 1},
      {"5 ms requests, three blocks 25 ms late", false, 240, false, 25, 3},
      {"effects voice, 128-frame cycles, one frame 22 ms late", true, 128, true, 22, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    // The name contains the case, so each one gets a device of its own on the shared host.
    const std::string name = std::string("Cable ") + c.name;
    devices_[name] = host_.add_device({.name = name, .direction = pa::Direction::kRender, .sample_rate = kRate,
                                       .channels = 1, .format = pa::SampleFormat::kF32,
                                       .fixed_cycles = c.fixed_cycles});
    const auto id = install(state_->primary_output, name);
    // 40 ms blocks at 24000 Hz, or 10 ms frames at the output's rate.
    const std::size_t block_samples = c.effects ? kRate / 100 : 960;
    const std::uint64_t block_frames = c.effects ? kRate / 100 : 1920;
    // The phase step of a 200 Hz tone at the rate the block is made in, so both voices sound at
    // the same pitch at the device.
    const double tone_step = 2.0 * M_PI * 200.0 / (c.effects ? kRate : 24000.0);
    // The effects voice's mode is the state's from the start: its targets come with the start, as
    // start_audio_streams gives them.
    set_output_latency_mode(*state_, c.effects ? OutputLatencyMode{} : OutputLatencyMode::fixed_ms(40));
    // The output was installed before the mode was chosen, so its targets are brought in line
    // here.
    refresh_fill_targets(*state_, **state_->primary_output.lock());
    const PlaybackHealth& health = *(*state_->primary_output.lock())->cells.health;
    const PlaybackClock& clock = *(*state_->primary_output.lock())->cells.clock;

    std::vector<float> heard;
    std::vector<std::pair<std::uint64_t, double>> lows_ms;  // (frame, the window's low)
    std::uint64_t windows = clock.closed_windows.load();
    double phase = 0.0;
    std::uint64_t next_block = 0;
    std::vector<float> block(block_samples);
    std::vector<float> converted;
    // A round first delivers the blocks that have come due and then lets the device take its
    // request. The loop does not move clock_; t alone carries the time.
    for (std::uint64_t t = 0; t < kRunFrames; t += c.request_frames) {
      // Block k is due at k blocks; the late ones come `late_ms` after theirs, the next on time.
      for (;;) {
        const std::uint64_t due = next_block * block_frames;
        const bool late = due >= kLateAtFrames && due < kLateAtFrames + c.late_blocks * block_frames;
        // The 30 ms case: block 50 is due at frame 96000 and arrives once t reaches 96000 + 1440 =
        // 97440; block 51, due at 97920, is on time again. Order is kept, so a late block holds
        // back those behind it: with effects frames 22 ms late, the frames due at 96480 and 96960
        // follow in the same round.
        if (due + (late ? c.late_ms * kRate / 1000 : 0) > t) break;
        for (float& x : block) {
          x = 0.5f * static_cast<float>(std::sin(phase));
          // The phase runs on from block to block, so the tone itself has no jumps, and one found
          // in the output comes from the playback path. Wrapping it keeps the sine precise over
          // the 14 s.
          phase = std::fmod(phase + tone_step, 2.0 * M_PI);
        }
        if (c.effects) {
          ASSERT_TRUE(convert_to_output_rate(*state_, block, converted));
          write_effects_block(*state_, converted);
        } else {
          FastVoiceInput input;
          input.block_seconds = 0.04f;
          input.prepared_at = clock_.now_monotonic();
          ASSERT_TRUE(process_fast_voice_output_block(*state_, block, input));
        }
        ++next_block;
      }
      const auto played = host_.render<float>(id, c.request_frames, {});
      heard.insert(heard.end(), played.begin(), played.end());
      // The clock publishes the lowest queue level of a finished window. Watching the count of
      // closed windows records it once per window and not in each round.
      if (clock.closed_windows.load() != windows) {
        windows = clock.closed_windows.load();
        lows_ms.emplace_back(t, static_cast<double>(clock.window_low_frames.load()) * 1000.0 / kRate);
      }
    }

    // The clean start's low, and how far the late blocks pushed it; the top of the band the voice
    // comes back into: twice the fast voice's resume hold, a quarter above half the effects
    // voice's fill target.
    const PlaybackFillTargets targets =
        PlaybackFillTargets::unpack((*state_->primary_output.lock())->cells.fill_targets->load());
    const double hold_ms = static_cast<double>(targets.resume_hold_frames) * 1000.0 / kRate;
    // For the effects voice's 20 ms target this is 20 * 5 / 8 = 12.5 ms.
    const double top_ms =
        c.effects ? static_cast<double>(targets.target_buffer_fill) * 1000.0 / kRate * 5.0 / 8.0 : 2 * hold_ms;
    double clean_ms = 0.0;
    double pushed_ms = 0.0;
    for (const auto& [t, low] : lows_ms) {
      // The first second is left out while the start settles; the highest low of the second one
      // stands for normal running. The pushed level is looked for from 0.5 s to 2 s after the
      // first late block was due, before much of it has been worked off.
      if (t > kRate && t < kLateAtFrames) clean_ms = std::max(clean_ms, low);
      if (t > kLateAtFrames + kRate / 2 && t < kLateAtFrames + 2 * kRate) pushed_ms = std::max(pushed_ms, low);
    }
    // At least 60 % of the lateness must show in the queue, 18 ms for a block 30 ms late. Together
    // with the next check this makes sure there is something to come back from.
    EXPECT_GT(pushed_ms, clean_ms + 0.6 * static_cast<double>(c.late_ms)) << "the late blocks push the queue up";
    EXPECT_GT(pushed_ms, top_ms + 10.0);
    for (const auto& [t, low] : lows_ms) {
      if (t < kLateAtFrames + kBackWithinFrames) continue;
      // Applies to the last two seconds of the run. The 1.5 ms allow for the level moving around
      // the top of the band.
      EXPECT_LE(low, top_ms + 1.5) << "at " << t * 1000 / kRate << " ms (clean " << clean_ms << " ms)";
    }
    // The queue has to come back by resampling alone. Dropping frames would reach the same level,
    // but audibly.
    EXPECT_EQ(health.drop_count.load(), 0u) << "nothing trimmed or shaved";

    // From half a second after the late blocks on: no stretch of 1 ms near silence, and the tone's
    // pitch within 0.5 % in every 50 ms, moving by 0.12 % (2 cents) at most from one to the next.
    const std::size_t from = kPreroll + kLateAtFrames + kRate / 2;
    ASSERT_GT(heard.size(), from);
    const std::span<const float> after(heard.data() + from, heard.size() - from);
    std::size_t quiet = 0;
    std::size_t longest_quiet = 0;
    for (const float x : after) {
      // The tone has an amplitude of 0.5 and moves by about 0.013 per sample near zero, so it is
      // below 0.001 for one sample at a time at most. A run of 48 such samples, 1 ms, can only be
      // a hole.
      quiet = std::fabs(x) < 1e-3f ? quiet + 1 : 0;
      longest_quiet = std::max(longest_quiet, quiet);
    }
    EXPECT_LT(longest_quiet, kRate / 1000u) << "a hole";
    // Stretches of 2400 samples, 50 ms, hold about ten periods of the 200 Hz tone.
    const std::vector<double> frequencies = tone_frequencies(after, kRate / 20, kRate);
    double largest_step = 0.0;
    double farthest = 0.0;
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
      farthest = std::max(farthest, std::fabs(frequencies[i] / 200.0 - 1.0));
      // A stretch without a measurable tone has frequency 0 and counts as 100 % off, so silence
      // fails here as well.
      if (i > 0) largest_step = std::max(largest_step, std::fabs(frequencies[i] / frequencies[i - 1] - 1.0));
    }
    // Slightly more than the 0.5 % allowed, which leaves room for the error of the measurement.
    EXPECT_LE(farthest, 0.0052);
    EXPECT_LE(largest_step, 0.0012);
  }
}

TEST_F(OutputBlockTest, FastVoiceResampleFailureNamesBothRates) {
  // An output rate of 0 makes the fast voice's resampler fail. The source rate in the error must
  // be its fixed 24000, since the input carries no rate.
  state_->output_rate = 0;
  FastVoiceInput input;
  const auto outcome = process_fast_voice_output_block(*state_, std::vector<float>(480, 0.2f), input);
  ASSERT_FALSE(outcome);
  const auto* error = std::get_if<AudioError::Resample>(&outcome.error().value());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->from_rate, 24000u);
  EXPECT_EQ(error->to_rate, 0u);
  // As with the ordinary blocks, a failed one is not counted.
  EXPECT_EQ(state_->shared->output_blocks.load(), 0u);
}

}  // namespace
}  // namespace kivo::audio::output_block_test
