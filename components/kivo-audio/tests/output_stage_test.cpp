/*
 * Runs blocks of samples through the output stage and compares the mid block, side block, meters
 * and limiter statistics with worked-out values. process_block takes the rate, the limiter switch,
 * the volume in percent, the mid samples, an optional side signal and the meter cells; its results
 * stay in the stage until the next call. State carries over between blocks: the limiter's delay
 * line and gain, the current volume, and statistics that last until they are taken. Tests that
 * need a clean start therefore build a new stage. At 48 kHz the limiter delays by 50 samples,
 * which explains most of the indices below.
 */
#include "kivo-audio/output_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kivo::audio::output_stage_test {
namespace {

// Starts with values no test expects, so a meter that process_block failed to write would show.
// cells() hands out access to these atomics, so the object must outlive the call that uses them.
struct Meters {
  std::atomic<std::uint32_t> rms{7};
  std::atomic<std::uint32_t> peak{7};
  std::atomic<bool> clipped{true};
  OutputMeterCells cells() { return {rms, peak, clipped}; }
};

// The position must be below n; it is not checked.
std::vector<float> impulse(std::size_t n, std::size_t at, float value = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[at] = value;
  return v;
}

// The window is the samples in one millisecond plus one, kept between 2 and 256, and the delay is
// one longer: 44100 gives 44 + 1 = 45 and 46. The coefficients fit 1 - exp(-1 / (t x rate)) with t
// = 60 ms for release and 15 ms for volume; at 48000 these are 1/2880 and 1/720 before rounding
// down slightly.
TEST(OutputStageLimiter, DerivesWindowDelayAndCoefficientsFromTheRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t window;
    std::uint64_t delay_len;
    float release_coeff;
    float volume_coeff;
  };
  const Case cases[] = {
      {0, 2, 3, 0.0f, 0.0f},  // rate 0 is taken as 1
      {8000, 9, 10, 0.00208116f, 0.00829871f},
      {44100, 45, 46, 0.000377858f, 0.00151057f},
      {48000, 49, 50, 0.000347162f, 0.00138792f},
      {192000, 193, 194, 0.0000868018f, 0.000347162f},
      {254500, 256, 257, 0.0f, 0.0f},
      {400000, 256, 257, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const OutputStage stage(c.rate);
    EXPECT_EQ(stage.limiter().window(), c.window);
    EXPECT_EQ(stage.latency_frames(), c.delay_len);
    // A zero in the table means that the coefficients of that rate are not compared.
    if (c.release_coeff > 0.0f) {
      EXPECT_NEAR(stage.limiter().release_coeff(), c.release_coeff, c.release_coeff * 1e-5f);
      EXPECT_NEAR(stage.volume_coeff(), c.volume_coeff, c.volume_coeff * 1e-5f);
    }
  }
}

// The ceiling 0.8912509 is -1 dBFS, so a full-scale impulse is reduced by 1 dB. Meters count in
// ten-thousandths, which makes the peak 8913. Taking the statistics clears them, as the second
// take shows.
TEST(OutputStage, ImpulseLeavesAtTheCeilingFiftySamplesLater) {
  OutputStage stage(48000);
  Meters meters;
  const auto in = impulse(256, 0);
  stage.process_block(48000, true, 100, in, std::nullopt, meters.cells());
  const auto& out = stage.mid_block();
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 50) {
      EXPECT_EQ(out[i], 0.8912509f);
    } else {
      EXPECT_EQ(out[i], 0.0f) << i;
    }
  }
  EXPECT_EQ(meters.peak.load(), 8913u);
  EXPECT_FALSE(meters.clipped.load());
  const LimiterStats stats = stage.take_limiter_stats();
  EXPECT_EQ(stats.limited_blocks, 1u);
  EXPECT_NEAR(stats.max_reduction_db, 1.0f, 1e-4f);
  EXPECT_EQ(stage.take_limiter_stats(), (LimiterStats{0, 0.0f}));
}

TEST(OutputStage, GainStartsFallingFortyEightSamplesBeforeTheLoudSampleLeaves) {
  OutputStageLimiter limiter(48000);
  std::vector<float> gains;
  for (std::size_t i = 0; i < 60; ++i) {
    // A single loud sample goes in at index 0 and the gain is read after each call, so the vector
    // shows the whole descent across the look-ahead.
    limiter.process_sample(i == 0 ? 1.0f : 0.0f);
    gains.push_back(limiter.gain());
  }
  // The loud sample leaves at call 50 (index 50); the gain is first below 1 at index 2.
  EXPECT_EQ(gains[1], 1.0f);
  EXPECT_LT(gains[2], 1.0f);
  EXPECT_NEAR(gains[50], 0.8912509f, 1e-6f);
}

TEST(OutputStage, InterSamplePeakLimitsTheNeighbours) {
  OutputStage stage(48000);
  Meters meters;
  std::vector<float> in(200, 0.0f);
  // Between the two middle samples the waveform rises above both. A four-point midpoint gives (1 +
  // 9 + 9 + 1) / 16 = 1.25, and 0.8912509 / 1.25 = 0.7130007 is what samples 11 and 12 come out
  // at, 50 later.
  in[10] = -1.0f;
  in[11] = 1.0f;
  in[12] = 1.0f;
  in[13] = -1.0f;
  stage.process_block(48000, true, 100, in, std::nullopt, meters.cells());
  const auto& out = stage.mid_block();
  EXPECT_NEAR(out[61], 0.7130007f, 1e-6f);
  EXPECT_NEAR(out[62], 0.7130007f, 1e-6f);
  for (const float y : out) EXPECT_LE(std::abs(y), 0.8912509f);
}

// Half scale lies under the ceiling, so the gain must stay at exactly 1; the comparison is for
// equality, not nearness.
TEST(OutputStage, QuietSignalPassesDelayedWithoutReduction) {
  OutputStage stage(48000);
  Meters meters;
  const std::vector<float> in(300, 0.5f);
  stage.process_block(48000, true, 100, in, std::nullopt, meters.cells());
  const auto& out = stage.mid_block();
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(out[i], 0.0f);
  for (std::size_t i = 50; i < out.size(); ++i) EXPECT_EQ(out[i], 0.5f);
  EXPECT_EQ(stage.take_limiter_stats(), (LimiterStats{0, 0.0f}));
}

TEST(OutputStage, SwitchingTheLimiterOnOutputsDelayLenZerosFirst) {
  OutputStage stage(44100);
  Meters meters;
  const std::vector<float> in(100, 0.25f);
  // With the limiter off there is no delay, and what passes is not kept for later: after switching
  // on, the first 46 outputs are zeros rather than the tail of this block.
  stage.process_block(44100, false, 100, in, std::nullopt, meters.cells());
  EXPECT_EQ(stage.mid_block()[0], 0.25f);
  stage.process_block(44100, true, 100, in, std::nullopt, meters.cells());
  for (std::size_t i = 0; i < 46; ++i) EXPECT_EQ(stage.mid_block()[i], 0.0f) << i;
  EXPECT_EQ(stage.mid_block()[46], 0.25f);
}

TEST(OutputStage, VolumeRampsWithTheLimiterAndJumpsWithout) {
  OutputStage ramped(48000);
  Meters meters;
  const std::vector<float> ones(480, 0.5f);
  ramped.process_block(48000, true, 100, ones, std::nullopt, meters.cells());
  ramped.process_block(48000, true, 0, ones, std::nullopt, meters.cells());
  const float after_10ms = ramped.current_volume();
  // The volume closes a fixed share of the remaining distance per sample, so 480 samples leave (1
  // - 1/720)^480, about 0.51.
  EXPECT_NEAR(after_10ms, std::pow(1.0f - ramped.volume_coeff(), 480.0f), 1e-3f);
  // Decay alone would still leave around 1e-12 after these blocks. Reaching exactly 0 therefore
  // shows that the ramp snaps to its target once it is close.
  for (int i = 0; i < 40 && ramped.current_volume() != 0.0f; ++i) {
    ramped.process_block(48000, true, 0, ones, std::nullopt, meters.cells());
  }
  EXPECT_EQ(ramped.current_volume(), 0.0f);

  OutputStage jumped(48000);
  jumped.process_block(48000, false, 100, ones, std::nullopt, meters.cells());
  jumped.process_block(48000, false, 0, ones, std::nullopt, meters.cells());
  EXPECT_EQ(jumped.current_volume(), 0.0f);
  for (const float y : jumped.mid_block()) EXPECT_EQ(y, 0.0f);
}

TEST(OutputStage, LoudVolumeClipsWithoutTheLimiterAndStaysUnderTheCeilingWithIt) {
  const std::vector<float> in = {0.5f, -0.3f, 0.1f, 0.6f};
  Meters meters;
  OutputStage open(48000);
  // At 400% the samples become 2.0, -1.2, 0.4 and 2.4, then are clamped to the range -1 to 1. The
  // peak meter reads 2.4 x 10000.
  open.process_block(48000, false, 400, in, std::nullopt, meters.cells());
  EXPECT_EQ(open.mid_block(), (std::vector<float>{1.0f, -1.0f, 0.4f, 1.0f}));
  EXPECT_TRUE(meters.clipped.load());
  EXPECT_EQ(meters.peak.load(), 24000u);  // measured before clamping

  OutputStage limited(48000);
  std::vector<float> loud(2000, 0.9f);
  limited.process_block(48000, true, 400, loud, std::nullopt, meters.cells());
  for (const float y : limited.mid_block()) EXPECT_LE(std::abs(y), 0.8912509f);
}

// A NaN adds nothing to the sum but stays in the divisor: sqrt(3 x 0.25 / 4) = 0.4330, read as
// 4330. It also sets the clip flag and is output as 0. A sample at exactly full scale counts as
// clipped too.
TEST(OutputStage, MetersSkipNonFiniteSamplesButCountThem) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint32_t volume;
    std::uint32_t rms;
    std::uint32_t peak;
    bool clipped;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"nan at unity", {nan, 0.5f, 0.5f, 0.5f}, 100, 4330, 5000, true},
      {"nan scaled", {nan, 0.25f, 0.25f, 0.25f}, 200, 4330, 5000, true},
      {"empty", {}, 100, 0, 0, false},
      {"full scale", {1.0f, -1.0f}, 100, 10000, 10000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputStage stage(48000);
    Meters meters;
    stage.process_block(48000, false, c.volume, c.in, std::nullopt, meters.cells());
    EXPECT_EQ(meters.rms.load(), c.rms);
    EXPECT_EQ(meters.peak.load(), c.peak);
    EXPECT_EQ(meters.clipped.load(), c.clipped);
    if (!c.in.empty() && std::isnan(c.in[0])) {
      EXPECT_EQ(stage.mid_block()[0], 0.0f);
    }
  }
}

TEST(OutputStage, SideIsDelayedPaddedAndConfinedToTheMidHeadroom) {
  OutputStage stage(48000);
  Meters meters;
  std::vector<float> mid(120, 0.0f);
  mid[0] = 1.0f;  // leaves at index 50 at the ceiling: no headroom there
  mid[1] = 0.5f;  // leaves at index 51 limited to about 0.45: some headroom
  std::vector<float> side(60, 0.0f);
  side[0] = 0.3f;
  side[1] = 0.3f;
  side[2] = 0.2f;
  // The side has 60 samples against 120 of mid; the missing ones are taken as zero, so both
  // outputs have the same length and |mid| + |side| stays within the ceiling.
  stage.process_block(48000, true, 100, mid, std::span<const float>(side), meters.cells());
  const auto& out_mid = stage.mid_block();
  const auto& out_side = stage.side_block();
  ASSERT_EQ(out_side.size(), out_mid.size());
  EXPECT_EQ(out_side[50], 0.0f);
  EXPECT_GT(out_side[51], 0.0f);
  EXPECT_LE(std::abs(out_mid[51]) + std::abs(out_side[51]), 0.8912509f + 1e-6f);
  EXPECT_GT(out_side[52], 0.0f);
  for (std::size_t i = 53; i < out_side.size(); ++i) EXPECT_EQ(out_side[i], 0.0f);

  OutputStage open(48000);
  const std::vector<float> short_side = {0.5f};
  // Without the limiter the side comes out undelayed, and zeros fill it up to the mid's three
  // samples.
  open.process_block(48000, false, 100, std::vector<float>(3, 0.1f), std::span<const float>(short_side),
                     meters.cells());
  EXPECT_EQ(open.side_block(), (std::vector<float>{0.5f, 0.0f, 0.0f}));
}

// The impulse block leaves one limited block behind. The empty block must clear the meters, but
// neither add to nor erase that count.
TEST(OutputStage, EmptyBlockLeavesStatisticsAndZeroesMeters) {
  OutputStage stage(48000);
  Meters meters;
  stage.process_block(48000, true, 100, impulse(100, 0), std::nullopt, meters.cells());
  stage.process_block(48000, true, 100, {}, std::span<const float>(), meters.cells());
  EXPECT_TRUE(stage.mid_block().empty());
  EXPECT_TRUE(stage.side_block().empty());
  EXPECT_EQ(meters.rms.load(), 0u);
  EXPECT_EQ(meters.peak.load(), 0u);
  EXPECT_FALSE(meters.clipped.load());
  EXPECT_EQ(stage.take_limiter_stats().limited_blocks, 1u);
}

TEST(OutputStage, RateChangeRebuildsAndRestartsStatistics) {
  OutputStage stage(48000);
  Meters meters;
  stage.process_block(48000, true, 100, impulse(100, 0), std::nullopt, meters.cells());
  // Ten samples are fewer than the new delay of 46, so any nonzero output would have to come from
  // the old limiter's delay line.
  stage.process_block(44100, true, 100, std::vector<float>(10, 0.1f), std::nullopt, meters.cells());
  EXPECT_EQ(stage.sample_rate(), 44100u);
  EXPECT_EQ(stage.latency_frames(), 46u);
  EXPECT_EQ(stage.take_limiter_stats(), (LimiterStats{0, 0.0f}));
  for (const float y : stage.mid_block()) EXPECT_EQ(y, 0.0f);  // a fresh limiter delays
}

}  // namespace
}  // namespace kivo::audio::output_stage_test
