/*
 * Checks a DeEsser by the gain it applies and by the settings it accepts. In wideband mode the
 * whole signal is scaled, so one output sample divided by its input gives the gain; in split mode
 * the response is compared with a calculated filter at several frequencies. Other tests compare
 * two de-essers on the same noise, where equal output means equal settings in effect. The envelope
 * lasts between run calls on one object and is cleared when the sample rate changes.
 */
#include "effects/deesser/deesser.h"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::deesser_test {
namespace {

using base::json::Value;
using testing::run;

Value record(double threshold_db, double reduction_db, double frequency_hz, double bandwidth, const char* mode) {
  return Value{{"threshold_db", threshold_db}, {"reduction_db", reduction_db}, {"frequency_hz", frequency_hz},
               {"bandwidth", bandwidth}, {"mode", mode}};
}

// A refused record is reported as a test failure, but the caller still gets a de-esser, with its
// creation settings.
std::unique_ptr<DeEsser> make(const Value& params) {
  auto deesser = std::make_unique<DeEsser>();
  const auto result = deesser->set_params(params);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return deesser;
}

// a, -a, a, ...: the side-chain high-pass passes the Nyquist frequency with gain 1, so its level
// settles at exactly a.
std::vector<float> alternating(std::size_t length, float amplitude) {
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) samples[n] = n % 2 == 0 ? amplitude : -amplitude;
  return samples;
}

// The threshold of -20 dB is 0.1 and the floor of -6 dB is 0.501187. Between one and two times the
// threshold the gain falls in a straight line over linear level, not over dB: at 1.5 times it is 1
// - 0.5 * 0.498813 = 0.7506. From twice the threshold on it stays at the floor.
TEST(DeEsserTest, GainFallsLinearlyFromThresholdToTwiceIt) {
  const struct {
    float level_over_threshold;
    double want_gain;
  } cases[] = {
      {0.5f, 1.0}, {1.0f, 1.0}, {1.5f, 1.0 - 0.5 * (1.0 - 0.501187)}, {1.8f, 1.0 - 0.8 * (1.0 - 0.501187)},
      {2.0f, 0.501187}, {4.0f, 0.501187},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level_over_threshold);
    auto deesser = make(record(-20, -6, 6500, 1, "wideband"));
    const float amplitude = 0.1f * c.level_over_threshold;
    const std::vector<float> output = run(*deesser, alternating(48000, amplitude));
    // The last index, 47999, is odd and so holds a negative sample; fabs removes the sign before
    // the gain is taken.
    EXPECT_NEAR(std::fabs(output.back()) / amplitude, c.want_gain, 1e-3);
  }
}

// Sweeps three bands, from narrow to wide, with probes inside and outside each, so centre, width
// and depth are all tested.
TEST(DeEsserTest, SplitModeReducesOnlyTheBandAroundTheFrequency) {
  // Far above the threshold the gain rests on the floor g, so the effect is the linear filter
  // 1 - (1 - g) x band-pass. The band's alpha = s sinh(ln 2 / 2 x BW x w0 / s) gives the
  // prototype Q = 1 / (2 sinh(ln 2 / 2 x BW x w0 / s)).
  const struct {
    double frequency_hz, bandwidth, reduction_db;
  } cases[] = {{6500, 1, -6}, {4000, 2.5, -12}, {9000, 0.3, -20}};
  for (const auto& c : cases) {
    const double w0 = 2.0 * std::numbers::pi * c.frequency_hz / 48000.0;
    // For 6500 Hz and a bandwidth of 1, w0 is 0.851 and w0 / sin(w0) is 1.132, so q = 1 / (2
    // sinh(0.392)), about 1.24.
    const double q = 1.0 / (2.0 * std::sinh(std::log(2.0) / 2.0 * c.bandwidth * w0 / std::sin(w0)));
    const double floor = std::pow(10.0, c.reduction_db / 20.0);
    for (const double probe : {800.0, 3000.0, 4000.0, 6500.0, 9000.0, 15000.0}) {
      SCOPED_TRACE(std::to_string(c.frequency_hz) + " Hz, probe " + std::to_string(probe) + " Hz");
      // The threshold of -90 dB is about 0.00003, so a probe of 0.5 lies far beyond twice the
      // threshold. A new de-esser for each probe keeps the state of the last one out of the
      // measurement.
      auto deesser = make(record(-90, c.reduction_db, c.frequency_hz, c.bandwidth, "split"));
      const std::complex<double> band =
          testing::analog_bandpass(testing::prewarped_s(probe, c.frequency_hz, 48000), q);
      // The subtraction needs the complex response, because the band-pass shifts the phase away
      // from its centre and magnitudes alone would not add up. Where the band-pass response is 1,
      // the result is exactly the floor.
      const double want = std::abs(1.0 - (1.0 - floor) * band);
      EXPECT_NEAR(testing::to_db(testing::sine_gain(*deesser, probe, 48000, 0.5)), testing::to_db(want), 0.02);
    }
  }
}

// With a reduction of 0 dB the floor is a gain of 1, however far the noise exceeds the threshold.
// The wideband output must match bit for bit, while split mode is allowed a rounding error of
// 1e-6.
TEST(DeEsserTest, NoReductionLeavesTheSignal) {
  const std::vector<float> input = testing::seeded_noise(4800, 0.9f);
  auto wideband = make(record(-60, 0, 6500, 1, "wideband"));
  EXPECT_EQ(run(*wideband, input), input);
  auto split = make(record(-60, 0, 6500, 1, "split"));
  const std::vector<float> output = run(*split, input);
  for (std::size_t n = 0; n < input.size(); ++n) ASSERT_NEAR(output[n], input[n], 1e-6f) << n;
}

TEST(DeEsserTest, FrequenciesBelow2000HzAreDesignedAt2000Hz) {
  auto low = make(record(-40, -12, 1000, 1, "split"));
  auto reference = make(record(-40, -12, 2000, 1, "split"));
  const std::vector<float> input = testing::seeded_noise(4800, 0.5f);
  EXPECT_EQ(run(*low, input), run(*reference, input));
  // The 2000 Hz limit applies to the filter design only; params() still returns the frequency that
  // was set.
  EXPECT_EQ(low->params().at("frequency_hz"), Value(1000.0));
}

TEST(DeEsserTest, NewRateRedesignsAndClearsTheEnvelope) {
  // A loud burst leaves the envelope high; at 48000 Hz a quiet signal is still reduced right
  // after it, while the first block at 44100 Hz starts from a cleared envelope.
  const auto first_gain_after_burst = [](std::uint32_t next_rate) {
    auto deesser = make(record(-20, -12, 6500, 1, "wideband"));
    run(*deesser, alternating(4800, 0.8f));
    return run(*deesser, alternating(16, 0.01f), next_rate)[0] / 0.01f;
  };
  // The floor of -12 dB is a gain of 0.251, so below 0.3 means that the reduction is still almost
  // complete.
  EXPECT_LT(first_gain_after_burst(48000), 0.3f);
  EXPECT_EQ(first_gain_after_burst(44100), 1.0f);
}

TEST(DeEsserTest, ParamsAreReadAndChecked) {
  constexpr const char* kInvalid = "Invalid de-esser threshold, reduction, frequency or bandwidth";
  const Value base = record(-20, -6, 6500, 1, "split");
  const auto with = [&](const char* key, Value value) {
    Value v = base;
    v[key] = std::move(value);
    return v;
  };
  // The limits themselves are accepted: -120 to 0 dB for the threshold, 20 to 20000 Hz for the
  // frequency and 0.1 to 4 for the bandwidth. A reduction may reach 60 dB with either sign, and
  // one that overflows a float to infinity is refused.
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"reduction 60.5", with("reduction_db", 60.5), kInvalid},
      {"reduction -60.5", with("reduction_db", -60.5), kInvalid},
      {"threshold 0.5", with("threshold_db", 0.5), kInvalid},
      {"threshold -120.5", with("threshold_db", -120.5), kInvalid},
      {"bandwidth 5", with("bandwidth", 5), kInvalid},
      {"bandwidth 0.05", with("bandwidth", 0.05), kInvalid},
      {"frequency 25000", with("frequency_hz", 25000), kInvalid},
      {"frequency 19", with("frequency_hz", 19), kInvalid},
      {"infinite reduction", with("reduction_db", 1e39), kInvalid},
      {"threshold -120", with("threshold_db", -120), ""},
      {"threshold 0", with("threshold_db", 0), ""},
      {"reduction -60", with("reduction_db", -60), ""},
      {"frequency 20", with("frequency_hz", 20), ""},
      {"frequency 20000", with("frequency_hz", 20000), ""},
      {"bandwidth 0.1", with("bandwidth", 0.1), ""},
      {"bandwidth 4", with("bandwidth", 4), ""},
      {"mode Split", with("mode", "Split"), "unknown variant `Split`, expected `wideband` or `split`"},
      {"missing bandwidth", Value{{"threshold_db", -20}, {"reduction_db", -6}, {"frequency_hz", 6500}},
       "missing field `bandwidth`"},
      {"short array", Value::array({-20, -6, 6500}), "invalid length 3, expected struct DeEsserParams with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeEsser deesser;
    const Value before = deesser.params();
    const auto result = deesser.set_params(c.input);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
      // A refused record leaves the earlier settings whole, with no field taken over from it.
      EXPECT_EQ(deesser.params(), before);
    }
  }

  // A positive reduction is stored negated; a missing mode means "split".
  DeEsser deesser;
  // mode is the last of the five fields and the only optional one, so four elements are enough
  // while three are refused.
  ASSERT_TRUE(deesser.set_params(Value::array({-30, 6, 5000, 2})).has_value());
  EXPECT_EQ(deesser.params(), (Value{{"threshold_db", -30.0}, {"reduction_db", -6.0}, {"frequency_hz", 5000.0},
                                     {"bandwidth", 2.0}, {"mode", "split"}}));
  auto positive = make(record(-40, 6, 6500, 1, "split"));
  auto negative = make(record(-40, -6, 6500, 1, "split"));
  const std::vector<float> input = testing::seeded_noise(4800, 0.5f);
  // The sign makes no difference to the sound either: 6 and -6 both reduce by 6 dB.
  EXPECT_EQ(run(*positive, input), run(*negative, input));
}

// A de-esser that never saw set_params must already have its filters designed, so it has to match
// one given the same values explicitly, sample for sample.
TEST(DeEsserTest, CreationIsReadyFor48000Hz) {
  DeEsser deesser;
  EXPECT_EQ(deesser.params(), (Value{{"threshold_db", -20.0}, {"reduction_db", -6.0}, {"frequency_hz", 6500.0},
                                     {"bandwidth", 1.0}, {"mode", "split"}}));
  auto configured = make(record(-20, -6, 6500, 1, "split"));
  const std::vector<float> input = testing::seeded_noise(4800, 0.5f);
  EXPECT_EQ(run(deesser, input), run(*configured, input));
}

}  // namespace
}  // namespace kivo::dsp::deesser_test
