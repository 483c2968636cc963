// The parametric equaliser, the leveler and the loudness normaliser.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/leveler/leveler.h"
#include "effects_v2/loudness_normalizer/loudness_normalizer.h"
#include "effects_v2/parametric_eq/parametric_eq.h"
#include "kivo-base/json.h"
#include "kivo-dsp/loudness.h"

namespace kivo::dsp::tone_v2_test {
namespace {

using base::json::Value;
using testing::run_in_blocks;

using testing::rms_between;

// Takes a ratio of amplitudes, not of powers: 2 gives about 6 dB.
float db(float ratio) { return static_cast<float>(testing::to_db(ratio)); }

TEST(ParametricEqTest, DefaultsPassTheInputBitForBit) {
  for (const std::uint32_t rate : {48000u, 44100u, 8000u}) {
    // Equality to the bit holds because flat bands are skipped; running even a neutral filter
    // could round the samples.
    ParametricEq eq;
    const std::vector<float> noise = testing::seeded_noise(9600, 0.8f);
    EXPECT_EQ(run_in_blocks(eq, noise, 480, rate), noise) << rate;
  }
}

TEST(ParametricEqTest, ChecksRunCutsFirstThenTheFixedOrder) {
  struct Case {
    std::string_view name;
    Value input;
    std::string_view want_error;
  };
  // The cases with two bad values show the order of the checks, since the error names the one
  // found first: cuts, frequencies, gains, Q, then output. For example, bell1_q 0 with hp_hz 5
  // reports hp_hz. A cut of 0 means off and is accepted although it lies outside the stated range.
  for (const Case& c : {Case{"cut off passes", Value{{"hp_hz", 0}, {"lp_hz", 0}}, ""},
                        Case{"low cut too low", Value{{"hp_hz", 10}}, "hp_hz must be between 20 and 2000"},
                        Case{"high cut too low", Value{{"lp_hz", 500}}, "lp_hz must be between 1000 and 22000"},
                        Case{"cuts before Q", Value{{"bell1_q", 0}, {"hp_hz", 5}}, "hp_hz must be between 20 and 2000"},
                        Case{"frequencies before gains", Value{{"bell1_db", 30}, {"high_shelf_hz", 10}},
                             "high_shelf_hz must be between 20 and 20000"},
                        Case{"gains before Q", Value{{"bell1_q", 0}, {"high_shelf_db", 30}},
                             "high_shelf_db must be between -24 and 24"},
                        Case{"Q before output", Value{{"output_db", 30}, {"bell3_q", 20}}, "bell3_q must be between 0.1 and 12"}}) {
    SCOPED_TRACE(c.name);
    ParametricEq eq;
    testing::expect_set_params(eq, c.input, c.want_error);
  }
  ParametricEq eq;
  // A live edit is narrower than a record: lp_hz 0 is refused here though a record may switch the
  // cut off, and bell1_q is refused even at 2, inside its 0.1 to 12 range.
  EXPECT_FALSE(eq.set_param("lp_hz", 0.0f));
  EXPECT_FALSE(eq.set_param("bell1_q", 2.0f));
  EXPECT_TRUE(eq.set_param("hp_hz", 100.0f));
  EXPECT_EQ(eq.params()["hp_hz"], Value(100.0));
}

TEST(ParametricEqTest, BandsShapeTheResponse) {
  struct Case {
    std::string_view name;
    Value params;
    float tone_hz;
    float want_db;
  };
  // The low cut case fixes the slope: 50 Hz is three octaves below 400 Hz, and 3 * 12 dB per
  // octave gives -36 dB. The 200 Hz case shows that a bell leaves distant frequencies alone.
  for (const Case& c : {Case{"bell boost at its centre", Value{{"bell2_db", 9}}, 2500, 9},
                        Case{"bell boost far away", Value{{"bell2_db", 9}}, 200, 0},
                        Case{"low shelf", Value{{"low_shelf_db", -6}}, 40, -6},
                        Case{"high shelf", Value{{"high_shelf_db", 6}}, 18000, 6},
                        Case{"low cut", Value{{"hp_hz", 400}}, 50, -36},
                        Case{"output gain", Value{{"output_db", -6}}, 1000, -6}}) {
    SCOPED_TRACE(c.name);
    ParametricEq eq;
    ASSERT_TRUE(eq.set_params(c.params).has_value());
    eq.reset();
    const std::vector<float> tone = testing::sine(24000, 0.25f, c.tone_hz, 48000.0f);
    const std::vector<float> out = run_in_blocks(eq, tone, 480);
    // Dividing by the RMS of the same stretch of input cancels the level of the sine. The first
    // quarter second is left out so that the filters have settled.
    EXPECT_NEAR(db(rms_between(out, 12000, 24000) / rms_between(tone, 12000, 24000)), c.want_db, 0.6f);
  }
}

TEST(ParametricEqTest, CutsFadeAndFlatBandsStopRunning) {
  const std::vector<float> noise = testing::seeded_noise(9600, 0.5f);
  ParametricEq eq;
  ASSERT_TRUE(eq.set_params(Value{{"bell2_db", 6}}).has_value());
  run_in_blocks(eq, noise, 480);
  // Back to flat: the bell glides to 0 dB, then is skipped and the output is the input again.
  ASSERT_TRUE(eq.set_params(Value::object()).has_value());
  const std::vector<float> gliding = run_in_blocks(eq, testing::seeded_noise(48000, 0.5f, 3), 480);
  // Shortly after the change the bell still acts, so a jump straight to flat would fail here. One
  // second later the glide has ended and the output matches to the bit.
  EXPECT_NE(gliding[10], testing::seeded_noise(48000, 0.5f, 3)[10]);
  const std::vector<float> flat = run_in_blocks(eq, noise, 480);
  EXPECT_EQ(flat, noise);
  // The output gain moves per sample toward 0.501 with the 30 ms coefficient.
  ASSERT_TRUE(eq.set_param("output_db", -6.0f));
  // A constant input of 1 makes the output equal to the gain. At 48 kHz, 30 ms are 1440 samples,
  // one time constant, so 1 / e of the way remains: 0.501 + 0.499 * 0.368 = 0.685.
  const std::vector<float> ones = run_in_blocks(eq, testing::constant(48000, 1.0f), 480);
  EXPECT_LT(ones[0], 1.0f);
  EXPECT_NEAR(ones[1440], 0.501f + (1.0f - 0.501f) * std::exp(-1.0f), 0.002f);
  EXPECT_FLOAT_EQ(ones.back(), std::pow(10.0f, -6.0f / 20.0f));
}

// Steady noise of `level_db` RMS, which the 80 Hz high-pass hardly touches.
std::vector<float> noise_at(float level_db, std::size_t length, std::uint32_t seed = 5) {
  // Uniform noise between -A and A has an RMS of A / sqrt(3), so the amplitude is raised by
  // sqrt(3). For -30 dB this gives 0.0316 * 1.732 = 0.055.
  const float amplitude = std::pow(10.0f, level_db / 20.0f) * std::sqrt(3.0f);
  return testing::seeded_noise(length, amplitude, seed);
}

// Speech-like bursts: 400 ms of noise at `level_db`, then a 100 ms pause, so the noise floor
// never climbs to the speech level.
std::vector<float> speech_at(float level_db, std::size_t length, std::uint32_t seed = 5) {
  // `level_db` is the level of the bursts. With the pauses counted, the RMS of the whole signal is
  // about 1 dB lower, as 80 % of the samples carry noise.
  std::vector<float> out = noise_at(level_db, length, seed);
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (n % 24000 >= 19200) out[n] = 0.0f;
  }
  return out;
}

TEST(LevelerTest, SilenceAndQuietNoiseNeverMoveTheGain) {
  for (const float level : {-200.0f, -70.0f}) {
    Leveler leveler;
    // The level of -200 is a marker for true zeros. The noise at -70 dB is too quiet to count as
    // speech, so the gain has to stay at exactly 0 dB and the samples unchanged.
    const std::vector<float> in = level < -150.0f ? std::vector<float>(96000, 0.0f) : noise_at(level, 96000);
    EXPECT_EQ(run_in_blocks(leveler, in, 480), in) << level;
    EXPECT_EQ(leveler.gain_db(), 0.0f);
  }
}

TEST(LevelerTest, SpeechIsBroughtTowardTheTargetWithinTheBoostLimit) {
  struct Case {
    float level_db;
    float seconds;
    float want_gain_db;
    float tolerance_db;
  };
  // -30 dB: +10 dB wanted, first with 2400 ms (600 ms alone would give +7.4 dB after 0.8 s of
  // speech), then 600 ms; -45 dB: only the 18 dB limit.
  for (const Case& c : {Case{-30, 1.0f, 3.5f, 1.5f}, Case{-30, 15.0f, 10.0f, 0.3f}, Case{-45, 40.0f, 18.0f, 0.3f}}) {
    SCOPED_TRACE(c.level_db);
    Leveler leveler;
    run_in_blocks(leveler, speech_at(c.level_db, static_cast<std::size_t>(48000 * c.seconds)), 480);
    EXPECT_NEAR(leveler.gain_db(), c.want_gain_db, c.tolerance_db);
  }
}

TEST(LevelerTest, FastStartMeasuresAndGlidesToTheMeasuredGain) {
  Leveler leveler;
  ASSERT_TRUE(leveler.set_params(Value{{"fast_start_ms", 2000}}).has_value());
  // The 60 ms of measurement: the gain rises fast but stays 6 dB short of what the level asks.
  run_in_blocks(leveler, noise_at(-35.0f, 2880), 480);
  EXPECT_GT(leveler.gain_db(), 5.0f);
  EXPECT_LT(leveler.gain_db(), 12.0f);
  // 200 ms more: the 25 ms glide reaches the measured +13 dB (somewhat more, as the 20 ms detector
  // was still rising during the measurement).
  run_in_blocks(leveler, noise_at(-35.0f, 9600, 6), 480);
  EXPECT_NEAR(leveler.gain_db(), 13.0f, 2.0f);
  // The two runs add up to 60 + 200 = 260 ms, too little speech for a state worth handing on, even
  // though the gain has already moved.
  EXPECT_FALSE(leveler.export_carried_state().has_value());  // under 300 ms of speech
}

TEST(LevelerTest, CeilingHoldsAndCanBeSwitchedOff) {
  const std::vector<float> loud = testing::sine(48000, 1.0f, 300.0f, 48000.0f);
  Leveler limited;
  float peak = 0.0f;
  // The peak is taken over the whole run, so the ceiling must hold from the start, before the
  // leveler has had time to turn the sine down.
  for (const float s : run_in_blocks(limited, loud, 480)) peak = std::max(peak, std::fabs(s));
  EXPECT_LE(peak, std::pow(10.0f, -1.0f / 20.0f));
  Leveler open;
  // All three zeros are needed for an unchanged output: a ceiling of 0 switches the limiting off,
  // and the two gain limits pin the gain at 0 dB, without which the sine would be pulled down
  // toward the target.
  ASSERT_TRUE(open.set_params(Value{{"ceiling_db", 0}, {"max_cut_db", 0}, {"max_gain_db", 0}}).has_value());
  EXPECT_EQ(run_in_blocks(open, loud, 480), loud);
}

TEST(LevelerTest, CarriedGainStartsTheReplacementAtTheSameLevel) {
  Leveler first;
  EXPECT_FALSE(first.export_carried_state().has_value());
  run_in_blocks(first, speech_at(-30.0f, 48000 * 4), 480);
  const auto carried = first.export_carried_state();
  ASSERT_TRUE(carried.has_value());
  // The carried value is a speech level, not a gain: target minus gain, about -20 - 10 = -30 dB
  // here. This lets an instance with another target work out its own gain.
  EXPECT_FLOAT_EQ(*carried, -20.0f - first.gain_db());
  struct Case {
    float target_db;
    float want_gain_db;
  };
  // The gain after import is the new target minus the carried level. With -30 dB carried, a target
  // of -20 gives 10 dB and a target of -17 gives 13 dB.
  for (const Case& c : {Case{-20.0f, first.gain_db()}, Case{-17.0f, first.gain_db() + 3.0f}}) {
    SCOPED_TRACE(c.target_db);
    Leveler next;
    ASSERT_TRUE(next.set_params(Value{{"target_db", c.target_db}}).has_value());
    next.import_carried_state(*carried);
    EXPECT_NEAR(next.gain_db(), c.want_gain_db, 1e-4f);
    // The gain applies from the first sample.
    const std::vector<float> out = run_in_blocks(next, testing::constant(16, 0.01f), 16);
    EXPECT_NEAR(db(out[0] / 0.01f), c.want_gain_db, 0.01f);
  }
  Leveler heard;
  run_in_blocks(heard, speech_at(-30.0f, 48000), 480);
  const float before = heard.gain_db();
  // An import is a starting point, so it is ignored once the instance has measured speech of its
  // own. Taken up, -50 dB would push the gain to the boost limit.
  heard.import_carried_state(-50.0f);
  EXPECT_EQ(heard.gain_db(), before);  // already heard speech
  Leveler fresh;
  // A NaN is ignored, as it would otherwise spread through the gain into the samples.
  fresh.import_carried_state(std::nanf(""));
  EXPECT_EQ(fresh.gain_db(), 0.0f);
}

TEST(LevelerTest, RateChangeKeepsTheGain) {
  Leveler leveler;
  run_in_blocks(leveler, speech_at(-30.0f, 48000 * 2), 480);
  const float before = leveler.gain_db();
  // Ten milliseconds of silence at the new rate do not move the gain by themselves, so a
  // difference could come only from the rate change.
  run_in_blocks(leveler, std::vector<float>(441, 0.0f), 441, 44100);
  EXPECT_NEAR(leveler.gain_db(), before, 0.1f);
}

// White noise scaled to an integrated loudness of `lufs` by the BS.1770 measurement.
std::vector<float> noise_at_lufs(float lufs, std::size_t length) {
  // Measured over at least 3 s; a shorter signal is the start of that one.
  std::vector<float> noise = noise_at(lufs, std::max<std::size_t>(length, 3 * 48000), 9);
  // The noise is first made with `lufs` taken as an RMS level, then measured as one channel and
  // corrected. Loudness follows gain dB for dB, so one step is enough: asked for -30 and measured
  // at -27, the samples are scaled by 10^(-3 / 20) = 0.708.
  const std::span<const float> channel(noise);
  const double measured = measure_integrated_loudness(std::span<const std::span<const float>>(&channel, 1), 48000);
  const float scale = std::pow(10.0f, static_cast<float>(lufs - measured) / 20.0f);
  noise.resize(length);
  for (float& s : noise) s *= scale;
  return noise;
}

TEST(LoudnessNormalizerTest, GainSteersTowardTheTargetWithinItsLimits) {
  struct Case {
    std::string_view name;
    float input_lufs;
    float want_target_db;
  };
  // The default target is -18 LUFS. An input at -24 needs 6 dB; -36 would need 18 dB and -2 would
  // need -16 dB, so both stop at the 12 dB limits.
  for (const Case& c : {Case{"quiet is boosted at most 12 dB", -36, 12}, Case{"loud is cut at most 12 dB", -2, -12},
                        Case{"within the limits", -24, 6}}) {
    SCOPED_TRACE(c.name);
    LoudnessNormalizer normalizer;
    const std::vector<float> in = noise_at_lufs(c.input_lufs, 48000 * 3);
    const std::vector<float> out = run_in_blocks(normalizer, in, 480);
    EXPECT_NEAR(normalizer.target_gain_db(), c.want_target_db, 0.3f);
    EXPECT_NEAR(normalizer.gain_db(), normalizer.target_gain_db(), 0.05f);
    // Index 19199 is the last sample of the first 400 ms, four blocks of 4800, the shortest
    // stretch that fills one loudness window.
    EXPECT_EQ(out[19199], in[19199]);  // nothing moves before four blocks are measured
  }
}

TEST(LoudnessNormalizerTest, SilenceSettlingAndQuietPassages) {
  LoudnessNormalizer silent;
  const std::vector<float> zeros(48000, 0.0f);
  EXPECT_EQ(run_in_blocks(silent, zeros, 480), zeros);
  EXPECT_EQ(silent.gain_db(), 0.0f);

  LoudnessNormalizer settling;
  ASSERT_TRUE(settling.set_params(Value{{"settle_s", 1}}).has_value());
  // A 400 ms window closes every 100 ms from the fourth block on, so 13 blocks give 13 - 3 = 10
  // windows, which is not yet enough for a settle time of 1 s. The next 100 ms bring the eleventh,
  // and the target jumps to -18 + 30 = 12 dB.
  run_in_blocks(settling, noise_at_lufs(-30.0f, 48000 * 1 + 14400), 480);  // 1.3 s: 10 gated blocks
  EXPECT_EQ(settling.target_gain_db(), 0.0f);
  run_in_blocks(settling, noise_at_lufs(-30.0f, 4800), 480);
  EXPECT_NEAR(settling.target_gain_db(), 12.0f, 0.3f);

  LoudnessNormalizer gated;
  run_in_blocks(gated, noise_at_lufs(-20.0f, 48000 * 2), 480);
  const float target = gated.target_gain_db();
  // With half the time at -20 and half at -35 LUFS, the ungated mean is near -23, which puts the
  // relative gate near -33. The quiet half falls below it and does not raise the target.
  run_in_blocks(gated, noise_at_lufs(-35.0f, 48000 * 2), 480);  // 15 LU quieter: below the relative gate
  EXPECT_NEAR(gated.target_gain_db(), target, 0.5f);

  const float held = gated.target_gain_db();
  ASSERT_TRUE(gated.set_params(Value{{"target_lufs", -24}}).has_value());
  EXPECT_EQ(gated.target_gain_db(), held);  // the measurement stays; the next gated block retargets
  // The window now holds one loud block and three quiet ones, about -26 LUFS, which still passes
  // the gate and triggers the update. The new target is 6 LU below the default, so the gain target
  // drops by 6 dB.
  run_in_blocks(gated, noise_at_lufs(-20.0f, 4800), 480);
  EXPECT_NEAR(gated.target_gain_db(), held - 6.0f, 0.5f);
}

TEST(LoudnessNormalizerTest, BlockLengthFollowsTheRate) {
  LoudnessNormalizer normalizer;
  EXPECT_EQ(normalizer.block_length(), 4800u);
  // Ten milliseconds are enough: the block length, 100 ms at either rate, changes with the first
  // call at the new rate and not once a block is full.
  std::vector<float> block(441, 0.0f);
  normalizer.process(block, 44100);
  EXPECT_EQ(normalizer.block_length(), 4410u);
}

}  // namespace
}  // namespace kivo::dsp::tone_v2_test
