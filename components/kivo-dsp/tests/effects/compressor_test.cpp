/*
 * Measures a Compressor from outside, by comparing its output with known test signals. Constant
 * levels give the settled gain, single steps of the output give the attack and release speed, and
 * sines exercise RMS detection and auto release. The compressor keeps its envelope between run
 * calls, and several tests rely on that by feeding a second signal to the same object. The last
 * tests cover reading the settings, including a knee too large for a float.
 */
#include "effects/compressor/compressor.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::compressor_test {
namespace {

using base::json::Value;
using testing::run;

// Attack, release and make-up are fixed here, so the settled gain of a record depends on just the
// three arguments.
Value record(float threshold_db, float ratio, float knee_db) {
  return Value{{"threshold_db", threshold_db}, {"ratio", ratio}, {"attack_ms", 10}, {"release_ms", 100},
               {"makeup_db", 0}, {"knee_db", knee_db}};
}

// In dB over the threshold, the gain above the knee is -(1 - 1/ratio) * over: 4 dB over at ratio 4
// gives -3 dB. Inside a knee of width W it is -(1 - 1/ratio) * (over + W/2)^2 / (2W): at the
// threshold with W = 6 this is -0.75 * 9 / 12 = -0.5625 dB, and 2 dB under it is -0.75 * 1 / 12 =
// -0.0625 dB.
TEST(CompressorTest, SettledGainFollowsThresholdRatioAndKnee) {
  const struct {
    const char* name;
    Value params;  // null: the creation defaults
    float level;
    double want_output;
  } cases[] = {
      {"defaults at 0.5", Value(nullptr), 0.5f, 0.17772},
      {"at the threshold inside a 6 dB knee", record(-18, 4, 6), 0.12589254f, 0.12589254 * std::pow(10.0, -0.5625 / 20)},
      {"at the threshold with a hard knee", record(-18, 4, 0), 0.12589254f, 0.12589254},
      {"below the knee", record(-18, 4, 6), 0.079432823f, 0.079432823},
      {"inside the knee, 2 dB under", record(-18, 4, 6), 0.1f, 0.1 * std::pow(10.0, -0.0625 / 20)},
      {"above the knee, 4 dB over", record(-18, 4, 6), 0.19952623f, 0.19952623 * std::pow(10.0, -3.0 / 20)},
      {"hard knee ratio 2, 12 dB over", record(-24, 2, 0), 0.25118864f, 0.25118864 * std::pow(10.0, -6.0 / 20)},
      {"make-up gain", Value{{"threshold_db", -18}, {"ratio", 4}, {"attack_ms", 10}, {"release_ms", 100},
                             {"makeup_db", 6}}, 0.05f, 0.05 * std::pow(10.0, 6.0 / 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Compressor compressor;
    if (!c.params.is_null()) {
      ASSERT_TRUE(compressor.set_params(c.params).has_value());
    }
    // One second is 100 times the 10 ms attack used in the records, so the last sample shows the
    // settled gain.
    const std::vector<float> output = run(compressor, testing::constant(48000, c.level));
    EXPECT_NEAR(testing::to_db(output.back()), testing::to_db(c.want_output), 2e-3);
  }
}

// With a hard knee, ratio 2 and threshold -120 dB every level is compressed, so the applied gain
// tells the envelope: E = -2 x gain_db - 120.
double envelope_from(float input, float output) {
  // For example, input 1 and output 0.001 mean a gain of -60 dB, so E = 120 - 120 = 0 dB, an
  // envelope of 1. This holds only without make-up gain, which would be counted as part of the
  // gain.
  return std::pow(10.0, (-2.0 * testing::to_db(static_cast<double>(output) / input) - 120.0) / 20.0);
}

// A one-pole envelope closes a fixed share of its distance to the input on each sample. The ratio
// of two neighbouring distances is therefore the smoothing coefficient, wherever on the curve it
// is taken. For 10 ms at 48000 Hz that is exp(-1/480) = 0.99792, and for a release of 100 ms
// exp(-1/4800) = 0.99979.
TEST(CompressorTest, EnvelopeRisesWithAttackAndFallsWithRelease) {
  Compressor compressor;
  ASSERT_TRUE(compressor.set_params(Value{{"threshold_db", -120}, {"ratio", 2}, {"attack_ms", 10},
                                          {"release_ms", 100}, {"makeup_db", 0}})
                  .has_value());
  const std::vector<float> rise = run(compressor, testing::constant(48000, 1.0f));
  for (const std::size_t n : {10u, 200u, 900u}) {
    const double step = (1.0 - envelope_from(1.0f, rise[n + 1])) / (1.0 - envelope_from(1.0f, rise[n]));
    EXPECT_NEAR(step, 0.99792, 1e-5) << n;
  }
  // 0.001 is -60 dB, still well above the -120 dB threshold, so envelope_from stays valid during
  // the fall.
  constexpr float kQuiet = 0.001f;
  // This must run on the same compressor: the envelope has to start near 1, where the rise left
  // it, to have something to release.
  const std::vector<float> fall = run(compressor, testing::constant(4800, kQuiet));
  for (const std::size_t n : {10u, 200u, 900u}) {
    const double step = (envelope_from(kQuiet, fall[n + 1]) - kQuiet) / (envelope_from(kQuiet, fall[n]) - kQuiet);
    EXPECT_NEAR(step, 0.99979, 1e-5) << n;
  }
}

// Compares an RMS compressor on a sine with a peak compressor on a constant at the sine's RMS
// level; equal gains mean equal measured levels. Measuring the sine by its peak instead would put
// the level 3 dB higher, and at ratio 3 that would lower the gain by 2 dB, far outside the 0.05 dB
// tolerance.
TEST(CompressorTest, RmsDetectionMeasuresTheSineAsItsRootMeanSquare) {
  Compressor rms;
  ASSERT_TRUE(rms.set_params(Value{{"threshold_db", -30}, {"ratio", 3}, {"attack_ms", 5}, {"release_ms", 50},
                                   {"makeup_db", 0}, {"detection_mode", "rms"}})
                  .has_value());
  Compressor peak;
  ASSERT_TRUE(peak.set_params(Value{{"threshold_db", -30}, {"ratio", 3}, {"attack_ms", 5}, {"release_ms", 50},
                                    {"makeup_db", 0}})
                  .has_value());
  // A 1000 Hz sine fills the 5 ms window with whole periods; its RMS is amplitude / sqrt 2.
  constexpr float kAmplitude = 0.4f;
  // At 48000 Hz a period of 1000 Hz is 48 samples, so the 240 samples of the window hold exactly
  // five and the mean square does not ripple.
  const double sine_gain_db = testing::to_db(testing::sine_gain(rms, 1000, 48000, kAmplitude));
  const std::vector<float> constant = run(peak, testing::constant(48000, kAmplitude / std::sqrt(2.0f)));
  EXPECT_NEAR(sine_gain_db, testing::to_db(constant.back() / (kAmplitude / std::sqrt(2.0))), 0.05);
}

// The constant must come out at 0.5, not at 0, which also shows that the high-pass acts on the
// detector alone and leaves the audio path unfiltered.
TEST(CompressorTest, SidechainHighPassIgnoresLowFrequencies) {
  Compressor compressor;
  ASSERT_TRUE(compressor.set_params(Value{{"threshold_db", -30}, {"ratio", 10}, {"attack_ms", 1},
                                          {"release_ms", 10}, {"makeup_db", 0}, {"sidechain_hpf_hz", 1000}})
                  .has_value());
  // A constant is removed by the detector's high-pass, so it passes uncompressed once that settles.
  EXPECT_NEAR(run(compressor, testing::constant(48000, 0.5f)).back(), 0.5f, 1e-4f);
  // Without the high-pass the same level is reduced heavily.
  ASSERT_TRUE(compressor.set_params(Value{{"threshold_db", -30}, {"ratio", 10}, {"attack_ms", 1},
                                          {"release_ms", 10}, {"makeup_db", 0}})
                  .has_value());
  // The second record leaves out sidechain_hpf_hz, which turns the filter off. 0.5 is about 24 dB
  // over the threshold, so ratio 10 takes off 21.6 dB and leaves about 0.04.
  EXPECT_LT(run(compressor, testing::constant(48000, 0.5f)).back(), 0.1f);
}

TEST(CompressorTest, AutoReleaseRecoversFasterFromAMovingLevel) {
  // Returns the gain about 200 ms after a loud sine drops to a quiet one. The quiet sine peaks at
  // -40 dB, under the -18 dB threshold, so any reduction still present comes from the envelope the
  // loud part left behind.
  const auto recovered_gain = [](bool auto_release) {
    Compressor compressor;
    EXPECT_TRUE(compressor.set_params(Value{{"threshold_db", -18}, {"ratio", 4}, {"attack_ms", 5},
                                            {"release_ms", 1000}, {"makeup_db", 0}, {"auto_release", auto_release}})
                    .has_value());
    run(compressor, testing::sine(48000, 0.5f, 100.0f, 48000.0f));
    // The period is 480 samples, and sample 9600 - 360 = 9240 is 19 periods and a quarter. Reading
    // at a crest keeps the division away from the zero crossings.
    const std::vector<float> quiet_in = testing::sine(9600, 0.01f, 100.0f, 48000.0f);
    const std::vector<float> quiet_out = run(compressor, quiet_in);
    // A peak of the quiet sine 200 ms after the drop.
    return quiet_out[9600 - 360] / quiet_in[9600 - 360];
  };
  EXPECT_GT(recovered_gain(true), 0.9f);
  // With the fixed 1000 ms release the envelope keeps about exp(-0.19) = 0.83 of its height by
  // then, so the gain is still near 0.4.
  EXPECT_LT(recovered_gain(false), 0.6f);
}

// The output of the first sample tells which state a block starts from: near 0.5 for an empty
// envelope, 0.17772 for a settled one.
TEST(CompressorTest, NewRateClearsTheEnvelope) {
  Compressor compressor;
  EXPECT_NEAR(run(compressor, testing::constant(48000, 0.5f)).back(), 0.17772f, 1e-4f);
  // The envelope starts again from 0, so the first sample at the new rate is hardly reduced.
  EXPECT_GT(run(compressor, testing::constant(4, 0.5f), 44100)[0], 0.49f);
  // Once the rate is stored, further blocks continue from the envelope.
  EXPECT_NEAR(run(compressor, testing::constant(44100, 0.5f), 44100).back(), 0.17772f, 1e-4f);
  // A separate block at an unchanged rate: its very first sample already has the full reduction,
  // so block borders do not disturb the envelope.
  EXPECT_NEAR(run(compressor, testing::constant(4, 0.5f), 44100)[0], 0.17772f, 1e-4f);
}

TEST(CompressorTest, ParamsAreReadAndChecked) {
  const Value base{{"threshold_db", -20}, {"ratio", 2}, {"attack_ms", 5}, {"release_ms", 50}, {"makeup_db", 0}};
  // Copies the valid base record and replaces or adds one key, so a refusal can only come from
  // that key.
  const auto with = [&](const char* key, Value value) {
    Value v = base;
    v[key] = std::move(value);
    return v;
  };
  constexpr const char* kInvalid = "Invalid compressor threshold, ratio, gain or response time";
  // Values on a limit are accepted and those half a unit beyond it are refused, as with a make-up
  // of 60 and 60.5. In array form the first five elements are required and the other four
  // optional: five pass, four are too short and ten are too many.
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"ratio below 1", with("ratio", 0.5), kInvalid},
      {"detection mode in capitals", with("detection_mode", "RMS"), "unknown variant `RMS`, expected `peak` or `rms`"},
      {"make-up 60", with("makeup_db", 60), ""},
      {"make-up 60.5", with("makeup_db", 60.5), kInvalid},
      {"make-up -60.5", with("makeup_db", -60.5), kInvalid},
      {"threshold 24", with("threshold_db", 24), ""},
      {"threshold 24.5", with("threshold_db", 24.5), kInvalid},
      {"threshold -120.5", with("threshold_db", -120.5), kInvalid},
      {"negative attack", with("attack_ms", -1), kInvalid},
      {"negative release", with("release_ms", -1), kInvalid},
      {"negative knee", with("knee_db", -1), kInvalid},
      {"infinite knee", with("knee_db", 1e39), ""},
      {"auto release as a number", with("auto_release", 1), "invalid type: integer `1`, expected a boolean"},
      {"missing make-up", Value{{"threshold_db", -20}, {"ratio", 2}, {"attack_ms", 5}, {"release_ms", 50}},
       "missing field `makeup_db`"},
      {"array of five", Value::array({-20, 2, 5, 50, 0}), ""},
      {"array of four", Value::array({-20, 2, 5, 50}),
       "invalid length 4, expected struct CompressorParams with 9 elements"},
      {"array of ten", Value::array({-20, 2, 5, 50, 0, 0, "peak", 0, false, 1}),
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Compressor compressor;
    // Taken before the call so that a refused record can be shown to change nothing, not even the
    // fields that were valid.
    const Value before = compressor.params();
    const auto result = compressor.set_params(c.input);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
      EXPECT_EQ(compressor.params(), before);
    }
  }

  // Keys left out take the document defaults: a hard knee, peak detection, no high-pass.
  Compressor compressor;
  ASSERT_TRUE(compressor.set_params(base).has_value());
  EXPECT_EQ(compressor.params(),
            (Value{{"threshold_db", -20.0}, {"ratio", 2.0}, {"attack_ms", 5.0}, {"release_ms", 50.0},
                   {"makeup_db", 0.0}, {"knee_db", 0.0}, {"detection_mode", "peak"}, {"sidechain_hpf_hz", 0.0},
                   {"auto_release", false}}));
}

// 1e39 exceeds the largest float, about 3.4e38, and becomes infinity. Put straight into the
// quadratic knee formula it would give infinity divided by infinity, a NaN, so each output sample
// is checked.
TEST(CompressorTest, InfiniteKneeStaysFinite) {
  Compressor compressor;
  ASSERT_TRUE(compressor.set_params(Value{{"threshold_db", -18}, {"ratio", 4}, {"attack_ms", 10},
                                          {"release_ms", 100}, {"makeup_db", 0}, {"knee_db", 1e39}})
                  .has_value());
  // JSON has no infinity, so the stored knee reads back as null.
  EXPECT_EQ(compressor.params().at("knee_db"), Value(nullptr));
  for (const float sample : run(compressor, testing::seeded_noise(4800, 1.0f))) ASSERT_TRUE(std::isfinite(sample));
}

}  // namespace
}  // namespace kivo::dsp::compressor_test
