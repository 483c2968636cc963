#include "kivo-dsp/yin.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::yin_test {
namespace {

using testing::AllocationCounter;

TEST(YinDetector, SizesFollowRateAndLowestFrequency) {
  const YinDetector yin(YinConfig{}, 48000.0f);
  EXPECT_EQ(yin.lag_count(), 960u);
  EXPECT_EQ(yin.hop_samples(), 480u);
}

TEST(YinDetector, TracksSteadyTones) {
  struct Case {
    float frequency_hz;
    float rate_hz;
  };
  for (const Case c : {Case{220.0f, 48000.0f}, Case{110.0f, 48000.0f}, Case{440.0f, 48000.0f},
                       Case{220.0f, 44100.0f}, Case{150.0f, 16000.0f}}) {
    SCOPED_TRACE(std::to_string(c.frequency_hz) + " Hz at " + std::to_string(c.rate_hz));
    YinDetector yin(YinConfig{}, c.rate_hz);
    const YinEstimate e = yin.process(testing::sine(static_cast<std::size_t>(c.rate_hz / 2), 0.5f,
                                                    c.frequency_hz, c.rate_hz));
    EXPECT_TRUE(e.voiced);
    EXPECT_NEAR(e.frequency, c.frequency_hz, 1.0f);
    EXPECT_GT(e.confidence, 0.95f);
    EXPECT_NEAR(e.midi_note, 12.0f * std::log2(c.frequency_hz / 440.0f) + 69.0f, 0.05f);
  }
}

TEST(YinDetector, MedianOfFiveHoldsTheOldPitchForTwoAnalysesAfterAJump) {
  // 200 Hz for eight hops, then 300 Hz, phase-continuous. The analysis window spans four hops, so
  // the first three analyses see a partly empty ring and the two that straddle the jump find no
  // period; neither enters the history. The median then needs three 300 Hz analyses to move.
  struct Hop {
    float frequency_hz;  // of the input during the hop
    float want_hz;       // 0: unvoiced
  };
  const std::vector<Hop> hops = {
      {200, 0},   {200, 0},   {200, 0},   {200, 200}, {200, 200}, {200, 200}, {200, 200}, {200, 200},
      {300, 200}, {300, 0},   {300, 0},   {300, 200}, {300, 200}, {300, 300}, {300, 300}, {300, 300},
  };
  YinDetector yin(YinConfig{}, 48000.0f);
  std::vector<float> block(yin.hop_samples());
  double phase = 0.0;
  for (std::size_t k = 0; k < hops.size(); ++k) {
    SCOPED_TRACE("hop " + std::to_string(k));
    for (float& s : block) {
      s = 0.5f * static_cast<float>(std::sin(phase));
      phase += 2.0 * std::numbers::pi * hops[k].frequency_hz / 48000.0;
    }
    const YinEstimate e = yin.process(block);
    EXPECT_EQ(e.voiced, hops[k].want_hz > 0.0f);
    EXPECT_NEAR(e.frequency, hops[k].want_hz, 0.05f);
  }
}

TEST(YinDetector, QuietInputIsUnvoiced) {
  struct Case {
    std::string name;
    std::vector<float> signal;
  };
  const std::vector<Case> cases = {
      {"silence", testing::constant(4800, 0.0f)},
      {"rms below 0.001", testing::sine(4800, 0.0012f, 220.0f, 48000.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YinDetector yin(YinConfig{}, 48000.0f);
    yin.process(testing::sine(4800, 0.5f, 220.0f, 48000.0f));
    EXPECT_EQ(yin.process(c.signal), YinEstimate{});
  }
}

TEST(YinDetector, EstimateStandsBetweenAnalyses) {
  YinDetector yin(YinConfig{}, 48000.0f);
  const std::vector<float> tone = testing::sine(4800 + 479, 0.5f, 220.0f, 48000.0f);
  const YinEstimate settled = yin.process(std::span(tone).first(4800));
  EXPECT_EQ(yin.process(std::span(tone).subspan(4800)), settled);
  EXPECT_EQ(yin.process({}), settled);
}

TEST(YinDetector, BlockSplitDoesNotMatter) {
  const std::vector<float> voice = testing::sine(10000, 0.4f, 180.0f, 48000.0f);
  YinDetector whole(YinConfig{}, 48000.0f);
  YinDetector pieces(YinConfig{}, 48000.0f);
  const YinEstimate a = whole.process(voice);
  YinEstimate b;
  for (std::size_t offset = 0; offset < voice.size(); offset += 7) {
    b = pieces.process(std::span(voice).subspan(offset, std::min<std::size_t>(7, voice.size() - offset)));
  }
  EXPECT_EQ(a, b);
}

TEST(YinDetector, ResetForgetsEverything) {
  const std::vector<float> tone = testing::sine(6000, 0.5f, 300.0f, 48000.0f);
  YinDetector used(YinConfig{}, 48000.0f);
  used.process(testing::sine(9000, 0.5f, 120.0f, 48000.0f));
  used.reset();
  EXPECT_EQ(used.estimate(), YinEstimate{});
  YinDetector fresh(YinConfig{}, 48000.0f);
  EXPECT_EQ(used.process(tone), fresh.process(tone));
}

TEST(YinDetector, ProcessingAllocatesNothing) {
  YinDetector yin(YinConfig{}, 48000.0f);
  const std::vector<float> tone = testing::sine(9600, 0.5f, 220.0f, 48000.0f);
  AllocationCounter counter;
  yin.process(tone);
  yin.reset();
  EXPECT_EQ(counter.count(), 0u);
}

// A voice stepping between pitches, with short and long quiet gaps between the steps (a long one
// leaves analyses without a spectrum to hand on): at the end of each step the running detector
// agrees with a fresh one that hears only that step, at rates whose hop is half the lags (where
// each analysis hands its newer half on) and at one where it is not.
TEST(YinDetector, SteppingVoiceMatchesAFreshDetectorOnEachStep) {
  struct Step {
    float hz;
    float gap_seconds;  // quiet before the step
  };
  const std::vector<Step> steps = {{150.0f, 0.0f}, {220.0f, 0.01f}, {98.0f, 0.0f}, {310.0f, 0.08f}, {180.0f, 0.02f}};
  for (const float rate : {48000.0f, 44100.0f, 22050.0f}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    YinDetector running(YinConfig{}, rate);
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::Message() << step.hz << " Hz step");
      running.process(std::vector<float>(static_cast<std::size_t>(step.gap_seconds * rate), 0.0f));
      std::vector<float> tone = testing::sine(static_cast<std::size_t>(0.12f * rate), 0.3f, step.hz, rate);
      const std::vector<float> overtone = testing::sine(tone.size(), 0.1f, 2.0f * step.hz, rate);
      for (std::size_t n = 0; n < tone.size(); ++n) tone[n] += overtone[n];
      const YinEstimate heard = running.process(tone);
      YinDetector fresh(YinConfig{}, rate);
      const YinEstimate want = fresh.process(tone);
      ASSERT_TRUE(want.voiced);
      EXPECT_TRUE(heard.voiced);
      EXPECT_NEAR(heard.frequency, want.frequency, 1e-3f * want.frequency);
      EXPECT_NEAR(heard.frequency, step.hz, 0.02f * step.hz);
    }
  }
}

TEST(YinDifference, EqualsThePlainSum) {
  const std::vector<float> x = testing::seeded_noise(200, 1.0f);
  struct Case {
    std::size_t window;
    std::size_t lags;
  };
  for (const Case c : {Case{100, 40}, Case{64, 15}, Case{50, 16}, Case{0, 20}}) {
    SCOPED_TRACE(std::to_string(c.window) + " x " + std::to_string(c.lags));
    std::vector<float> out(c.lags, -1.0f);
    yin_difference(x, c.window, out);
    for (std::size_t tau = 0; tau < c.lags; ++tau) {
      float want = 0.0f;
      for (std::size_t j = 0; j < c.window; ++j) want += (x[j] - x[j + tau]) * (x[j] - x[j + tau]);
      EXPECT_EQ(out[tau], want) << "lag " << tau;
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::yin_test
