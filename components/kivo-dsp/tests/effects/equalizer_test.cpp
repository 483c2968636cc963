/*
 * Tests the equalizer from outside, by the sound it returns and the params it reports. Settings
 * start as one flat record, get single keys changed, and go into a new instance. Sine gains are
 * compared in decibels with the product of the analog band prototypes, while noise runs are
 * compared sample for sample with a second instance holding equivalent settings. Other tests cover
 * what survives a parameter change or a reset, and which records are refused with which message.
 */
#include "effects/equalizer/equalizer.h"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::equalizer_test {
namespace {

using base::json::Value;
using testing::run;

// The seven required keys, flat.
Value flat() {
  // The six low_mid and high_mid keys are left out on purpose, so cases built on this record also
  // rely on their defaults: gain 0, 500 and 4000 Hz, q 1.
  return Value{{"low_gain", 0},  {"low_freq", 200}, {"mid_gain", 0},    {"mid_freq", 1500},
               {"mid_q", 1},     {"high_gain", 0},  {"high_freq", 8000}};
}

// Takes the record by value, so the caller's copy stays as it was. A key that is absent is added:
// low_mid_gain on top of flat() gives an eighth key.
Value with(Value params, std::initializer_list<std::pair<const char*, double>> changes) {
  for (const auto& [key, value] : changes) params[key] = value;
  return params;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a refusal the test
// is marked failed but goes on with an instance whose settings were not applied.
std::unique_ptr<Equalizer> make(const Value& params) {
  auto eq = std::make_unique<Equalizer>();
  const auto result = eq->set_params(params);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return eq;
}

TEST(EqualizerTest, FlatBandsPassTheSignalApartFromRounding) {
  // No set_params call here, so this also pins that a newly built instance is flat.
  Equalizer eq;
  const std::vector<float> input = testing::seeded_noise(4800, 0.8f);
  const std::vector<float> output = run(eq, input);
  // The shelves' poles sit close to z = 1, so their rounding adds up to about -80 dB.
  for (std::size_t n = 0; n < input.size(); ++n) ASSERT_NEAR(output[n], input[n], 1e-4f) << n;
}

TEST(EqualizerTest, ResponseIsTheProductOfTheBandPrototypes) {
  // The shelves' alpha = 0.45 sin w0 makes their prototype Q = 1 / 0.9.
  constexpr double kShelfQ = 1.0 / 0.9;
  // The lambdas capture nothing so that they convert to plain function pointers. Each therefore
  // repeats its case's frequency, q and gain as literals, and the two must be changed together.
  // Bands at 0 dB are left out of the product because their prototype is exactly 1: with gain 0, a
  // = 1 and numerator equals denominator.
  const struct {
    const char* name;
    Value params;
    std::uint32_t rate;
    std::complex<double> (*response)(double probe_hz, double rate);
  } cases[] = {
      {"mid peak +12 dB", with(flat(), {{"mid_gain", 12}}), 48000,
       [](double f, double r) { return testing::analog_peaking(testing::prewarped_s(f, 1500, r), 1, 12); }},
      {"low-mid cut, narrow", with(flat(), {{"low_mid_gain", -9}, {"low_mid_freq", 400}, {"low_mid_q", 4}}), 44100,
       [](double f, double r) { return testing::analog_peaking(testing::prewarped_s(f, 400, r), 4, -9); }},
      {"low shelf -6 dB", with(flat(), {{"low_gain", -6}}), 48000,
       [](double f, double r) { return testing::analog_low_shelf(testing::prewarped_s(f, 200, r), kShelfQ, -6); }},
      {"high shelf +8 dB", with(flat(), {{"high_gain", 8}, {"high_freq", 5000}}), 32000,
       [](double f, double r) { return testing::analog_high_shelf(testing::prewarped_s(f, 5000, r), kShelfQ, 8); }},
      {"all bands", with(flat(), {{"low_gain", 4}, {"low_mid_gain", -3}, {"mid_gain", 5}, {"mid_q", 2},
                                  {"high_mid_gain", -6}, {"high_mid_q", 0.7}, {"high_gain", 3}}),
       48000,
       [](double f, double r) {
         // The bands run in series, so their complex responses multiply. The 500 Hz, 4000 Hz and
         // first q of 1 are the defaults of keys this case does not set.
         return testing::analog_low_shelf(testing::prewarped_s(f, 200, r), kShelfQ, 4) *
                testing::analog_peaking(testing::prewarped_s(f, 500, r), 1, -3) *
                testing::analog_peaking(testing::prewarped_s(f, 1500, r), 2, 5) *
                testing::analog_peaking(testing::prewarped_s(f, 4000, r), 0.7, -6) *
                testing::analog_high_shelf(testing::prewarped_s(f, 8000, r), kShelfQ, 3);
       }},
  };
  for (const auto& c : cases) {
    // Probes must stay below half the lowest rate, 16000 Hz for the 32000 Hz case, where the
    // prewarping tangent has its pole.
    for (const double probe : {40.0, 200.0, 420.0, 1500.0, 4000.0, 9000.0}) {
      SCOPED_TRACE(std::string(c.name) + ", probe " + std::to_string(probe) + " Hz");
      // A new instance for each probe keeps the previous sine's filter history out of the
      // measurement.
      auto eq = make(c.params);
      EXPECT_NEAR(testing::to_db(testing::sine_gain(*eq, probe, c.rate)),
                  testing::to_db(std::abs(c.response(probe, c.rate))), 0.02);
    }
  }
}

TEST(EqualizerTest, NamedPointsOfTheBands) {
  // A +12 dB peak gives 12 dB at its centre; a -6 dB low shelf tends to -6 dB toward 0 Hz.
  auto peak = make(with(flat(), {{"mid_gain", 12}}));
  EXPECT_NEAR(testing::to_db(testing::sine_gain(*peak, 1500, 48000)), 12.0, 0.01);
  auto shelf = make(with(flat(), {{"low_gain", -6}}));
  // 5 Hz is about 0.025 of the 200 Hz design frequency, close enough to the shelf's floor for a
  // 0.05 dB tolerance. The settling time is doubled to 1 s for this slow signal.
  EXPECT_NEAR(testing::to_db(testing::sine_gain(*shelf, 5, 48000, 0.25, 1.0)), -6.0, 0.05);
}

TEST(EqualizerTest, DesignClampsWhileParamsKeepWhatWasSet) {
  // Each case pairs an out-of-range setting with the limit it should sound like. The gain and q
  // cases on the mid band set both where needed, since q has no effect at 0 dB. The limit 21600 is
  // 0.45 x 48000, so that case depends on the run being at 48000 Hz.
  const struct {
    const char* name;
    Value set;
    Value acts_as;
    const char* key;
  } cases[] = {
      {"gain above 60 dB", with(flat(), {{"low_gain", 80}}), with(flat(), {{"low_gain", 60}}), "low_gain"},
      {"gain below -60 dB", with(flat(), {{"mid_gain", -75}}), with(flat(), {{"mid_gain", -60}}), "mid_gain"},
      {"q above 30", with(flat(), {{"mid_gain", 6}, {"mid_q", 100}}), with(flat(), {{"mid_gain", 6}, {"mid_q", 30}}),
       "mid_q"},
      {"q below 0.1", with(flat(), {{"mid_gain", 6}, {"mid_q", 0}}), with(flat(), {{"mid_gain", 6}, {"mid_q", 0.1}}),
       "mid_q"},
      {"frequency above 0.45 rate", with(flat(), {{"high_gain", 6}, {"high_freq", 30000}}),
       with(flat(), {{"high_gain", 6}, {"high_freq", 21600}}), "high_freq"},
      {"frequency below 20 Hz", with(flat(), {{"low_gain", 6}, {"low_freq", 5}}),
       with(flat(), {{"low_gain", 6}, {"low_freq", 20}}), "low_freq"},
  };
  // The noise is quiet because +60 dB is a factor of 1000: a 0.01 component at the bottom of the
  // low shelf comes out as 10.
  const std::vector<float> noise = testing::seeded_noise(2400, 0.01f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clamped = make(c.set);
    auto reference = make(c.acts_as);
    // Exact equality holds only if both instances end up with identical coefficients, so a limit
    // that is off by a little fails too.
    EXPECT_EQ(run(*clamped, noise), run(*reference, noise));
    // Reading back gives the value that was set, not the limit: low_gain reports 80 although it
    // sounds like 60.
    EXPECT_EQ(clamped->params().at(c.key), Value(c.set.at(c.key).get<float>()));
  }
}

TEST(EqualizerTest, ParamChangeAppliesAtTheNextBlockAndKeepsTheHistories) {
  auto eq = make(with(flat(), {{"mid_gain", 12}, {"low_gain", -6}}));
  // Fills the filter histories under non-flat settings before the change; without this block the
  // silence below would have nothing to answer.
  run(*eq, testing::seeded_noise(480, 0.5f));
  ASSERT_TRUE(eq->set_params(flat()).has_value());
  // Flat bands fed silence still answer the kept history with the new coefficients.
  const std::vector<float> after = run(*eq, testing::constant(8, 0.0f));
  EXPECT_NE(after[0], 0.0f);
  eq->reset();
  // After the reset the same silence must give exact zeros, which shows that the non-zero sample
  // above came from the history.
  EXPECT_EQ(run(*eq, testing::constant(8, 0.0f)), testing::constant(8, 0.0f));
}

TEST(EqualizerTest, ParamsAreReadWithTheOptionalMiddleBands) {
  // Records may also be arrays in field order, but then the defaults do not help: seven elements
  // are refused because all 13 are expected. The lambdas build records with a key erased or of the
  // wrong type, which with() cannot do.
  const struct {
    const char* name;
    Value input;
    std::string want_error;
  } cases[] = {
      {"without mid_q", [] { Value v = flat(); v.erase("mid_q"); return v; }(), "missing field `mid_q`"},
      {"without low_freq", [] { Value v = flat(); v.erase("low_freq"); return v; }(), "missing field `low_freq`"},
      {"string gain", [] { Value v = flat(); v["high_gain"] = "+3"; return v; }(),
       "invalid type: string \"+3\", expected f32"},
      {"short array", Value::array({0, 200, 0, 500, 1, 0, 1500}),
       "invalid length 7, expected struct EqualizerParams with 13 elements"},
      {"null", Value(nullptr), "invalid type: null, expected struct EqualizerParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Equalizer eq;
    testing::expect_set_params(eq, c.input, c.want_error);
  }

  // The accepted path: seven keys go in and all 13 come back, with defaults filled in and the
  // out-of-range 80 and 30000 unchanged.
  Equalizer eq;
  ASSERT_TRUE(eq.set_params(with(flat(), {{"low_gain", 80}, {"high_freq", 30000}})).has_value());
  EXPECT_EQ(eq.params(),
            (Value{{"low_gain", 80.0},   {"low_freq", 200.0},     {"low_mid_gain", 0.0}, {"low_mid_freq", 500.0},
                   {"low_mid_q", 1.0},   {"mid_gain", 0.0},       {"mid_freq", 1500.0},  {"mid_q", 1.0},
                   {"high_mid_gain", 0.0}, {"high_mid_freq", 4000.0}, {"high_mid_q", 1.0}, {"high_gain", 0.0},
                   {"high_freq", 30000.0}}));
}

}  // namespace
}  // namespace kivo::dsp::equalizer_test
