/*
 * Compares the filter with independent models: a double-precision recursion for its impulse
 * response and analog prototypes for its frequency response. Filters are set up from JSON records
 * and then run on impulses, noise, constants or sines. The remaining tests separate what belongs
 * to the design, which follows the parameters and the sample rate, from the running state, which
 * survives both kinds of change and is cleared by reset. Stored parameters are checked apart from
 * the clamped values the design works with.
 */
#include "effects/biquad/biquad.h"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::biquad_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

// The impulse response of a transposed direct form II section with the given coefficients, in
// double precision.
std::vector<double> reference_impulse_response(double b0, double b1, double b2, double a1, double a2,
                                               std::size_t length) {
  // Coefficients are taken as already divided by a0, with a1 and a2 subtracted in the recursion; a
  // caller using the opposite sign convention would get a different filter.
  std::vector<double> out(length);
  double z1 = 0.0, z2 = 0.0;
  for (std::size_t n = 0; n < length; ++n) {
    const double x = n == 0 ? 1.0 : 0.0;
    const double y = b0 * x + z1;
    // z1 has to be updated first, since it needs the z2 of the previous sample.
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    out[n] = y;
  }
  return out;
}

std::unique_ptr<Biquad> make(const Value& params) {
  auto filter = std::make_unique<Biquad>();
  const auto result = filter->set_params(params);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return filter;
}

TEST(BiquadTest, CreationDesignsTheDefaultLowPassFor48000Hz) {
  Biquad filter;
  const std::vector<float> got = run(filter, impulse(64));
  // The coefficients sum to unit gain at 0 Hz: 4 * 0.0039160652 and 1 - 1.8153179 + 0.8309822 are
  // both about 0.0156643.
  const std::vector<double> want =
      reference_impulse_response(0.0039160652, 0.0078321304, 0.0039160652, -1.8153179, 0.8309822, 64);
  // With empty state the first output is b0 alone, so it can be compared exactly; later samples
  // collect single-precision rounding and get a tolerance.
  EXPECT_EQ(got[0], 0.0039160652f);
  for (std::size_t n = 0; n < want.size(); ++n) EXPECT_NEAR(got[n], want[n], 2e-7) << n;
  EXPECT_EQ(filter.params(), (Value{{"filter_type", "Lowpass"}, {"frequency", 1000.0f}, {"q", 0.707f}}));
}

TEST(BiquadTest, ResponseFollowsThePrototypeOfEachShape) {
  const struct {
    const char* filter_type;
    double frequency;
    double q;
    std::uint32_t rate;
    std::complex<double> (*prototype)(std::complex<double>, double);
  } cases[] = {
      {"Lowpass", 1000, 0.707, 48000, testing::analog_lowpass},
      {"Lowpass", 300, 4, 16000, testing::analog_lowpass},
      {"Highpass", 2000, 0.707, 48000, testing::analog_highpass},
      {"Highpass", 120, 2.5, 44100, testing::analog_highpass},
      {"Bandpass", 1500, 3, 48000, testing::analog_bandpass},
      {"Bandpass", 6000, 0.5, 96000, testing::analog_bandpass},
  };
  for (const auto& c : cases) {
    // Probes on both sides of the design frequency and on it. At factor 1 a low-pass or high-pass
    // has a gain equal to q, so 0.707 gives about -3 dB. The highest probe, 18000 Hz at a rate of
    // 96000, is still below the Nyquist frequency.
    for (const double factor : {0.25, 0.7, 1.0, 1.5, 3.0}) {
      const double probe = std::round(c.frequency * factor);
      SCOPED_TRACE(std::string(c.filter_type) + " at " + std::to_string(c.frequency) + " Hz, probe " +
                   std::to_string(probe) + " Hz");
      // A new filter for each probe, so that no ringing from the previous sine enters the
      // measurement.
      auto filter = make(Value{{"filter_type", c.filter_type}, {"frequency", c.frequency}, {"q", c.q}});
      // The bilinear transform squeezes the analog frequency axis into the range up to the Nyquist
      // frequency. Evaluating the prototype at the warped point allows for that, which is why 0.02
      // dB is enough even for high probes.
      const double want = std::abs(c.prototype(testing::prewarped_s(probe, c.frequency, c.rate), c.q));
      EXPECT_NEAR(testing::to_db(testing::sine_gain(*filter, probe, c.rate)), testing::to_db(want), 0.02);
    }
  }
}

TEST(BiquadTest, UnitGainWhereEachShapePasses) {
  // Low-pass at 0 Hz, band-pass at its centre, high-pass at the Nyquist frequency.
  const std::vector<float> ones = testing::constant(48000, 1.0f);
  auto lowpass = make(Value{{"filter_type", "Lowpass"}, {"frequency", 800}, {"q", 3}});
  EXPECT_NEAR(run(*lowpass, ones).back(), 1.0f, 1e-5f);

  std::vector<float> alternating(48000);
  // Alternating signs are a full-scale signal at exactly half the sample rate.
  for (std::size_t n = 0; n < alternating.size(); ++n) alternating[n] = n % 2 == 0 ? 1.0f : -1.0f;
  auto highpass = make(Value{{"filter_type", "Highpass"}, {"frequency", 800}, {"q", 3}});
  // The last index is odd, so the input there is -1; the magnitude is what counts. Taking the last
  // of 48000 samples leaves the start-up transient behind.
  EXPECT_NEAR(std::fabs(run(*highpass, alternating).back()), 1.0f, 1e-5f);

  auto bandpass = make(Value{{"filter_type", "Bandpass"}, {"frequency", 800}, {"q", 3}});
  EXPECT_NEAR(testing::sine_gain(*bandpass, 800, 48000), 1.0, 1e-4);
}

// The design limits frequency to 20 Hz up to rate/2 - 100 and q to 0.1 up to 10. The upper
// frequency limit moves with the rate: 24000 - 100 = 23900 at 48000 Hz, but 22050 - 100 = 21950 at
// 44100 Hz.
TEST(BiquadTest, DesignClampsWhileParamsKeepWhatWasSet) {
  const struct {
    const char* name;
    Value set;
    Value acts_as;
    std::uint32_t rate;
  } cases[] = {
      {"frequency below 20 Hz", Value::array({"Highpass", 5, 0.707}), Value::array({"Highpass", 20, 0.707}), 48000},
      {"frequency above rate/2 - 100", Value::array({"Lowpass", 30000, 0.707}),
       Value::array({"Lowpass", 23900, 0.707}), 48000},
      {"upper limit at 44100 Hz", Value::array({"Bandpass", 30000, 2}), Value::array({"Bandpass", 21950, 2}), 44100},
      {"q below 0.1", Value::array({"Bandpass", 1000, 0}), Value::array({"Bandpass", 1000, 0.1}), 48000},
      {"q above 10", Value::array({"Lowpass", 1000, 50}), Value::array({"Lowpass", 1000, 10}), 48000},
  };
  const std::vector<float> noise = testing::seeded_noise(2048, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clamped = make(c.set);
    auto reference = make(c.acts_as);
    // Exact equality on the same noise shows that both records lead to the same coefficients.
    EXPECT_EQ(run(*clamped, noise, c.rate), run(*reference, noise, c.rate));
    // The value reported is the one set, 5 or 30000 for instance, not the limit that was applied.
    EXPECT_EQ(clamped->params().at("frequency"), Value(c.set[1].get<float>()));
    EXPECT_EQ(clamped->params().at("q"), Value(c.set[2].get<float>()));
  }
}

TEST(BiquadTest, RankFollowsTheShape) {
  const struct {
    const char* filter_type;
    std::uint8_t rank;
  } cases[] = {{"Lowpass", 40}, {"Highpass", 12}, {"Bandpass", 30}};
  // One instance goes through all shapes, so the rank must follow the current parameters and not
  // those at creation. For the low-pass, 40 is also the default rank, and the sort key falls back
  // to the table, which yields 40 for a biquad too.
  Biquad filter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter_type);
    ASSERT_TRUE(filter.set_params(Value{{"filter_type", c.filter_type}, {"frequency", 500}, {"q", 1}}).has_value());
    EXPECT_EQ(filter.chain_order(), c.rank);
    EXPECT_EQ(chain_sort_key(filter), c.rank);
  }
}

TEST(BiquadTest, NewRateRedesignsAndKeepsTheState) {
  // The state carries over: silence after a burst at another rate still rings.
  Biquad filter;
  run(filter, testing::seeded_noise(480, 0.5f));
  const std::vector<float> ringing = run(filter, testing::constant(16, 0.0f), 44100);
  EXPECT_NE(ringing[0], 0.0f);

  // The design follows the rate, also when the first block at it came while disabled.
  Biquad moved;
  // Disabled, the filter returns its input unchanged but must still take note of the rate, or it
  // would resume with the old design.
  moved.set_enabled(false);
  std::vector<float> untouched = testing::seeded_noise(256, 0.5f);
  EXPECT_EQ(run(moved, untouched, 44100), untouched);
  moved.set_enabled(true);
  // About 0.240. Coefficients left over from 48000 Hz would put the cutoff at 1000 * 44100 / 48000
  // = 918.75 Hz and give about 0.204, far outside the tolerance.
  const double want = std::abs(testing::analog_lowpass(testing::prewarped_s(2000, 1000, 44100), 0.707));
  EXPECT_NEAR(testing::sine_gain(moved, 2000, 44100), want, 1e-3);
}

TEST(BiquadTest, ParamsUpdateKeepsTheState) {
  Biquad filter;
  run(filter, testing::seeded_noise(480, 0.5f));
  ASSERT_TRUE(filter.set_params(Value{{"filter_type", "Highpass"}, {"frequency", 300}, {"q", 1}}).has_value());
  // Silence in and sound out means that the state outlived the new coefficients; clearing it on an
  // update would cut the signal off abruptly.
  EXPECT_NE(run(filter, testing::constant(4, 0.0f))[0], 0.0f);
  filter.reset();
  EXPECT_EQ(run(filter, testing::constant(4, 0.0f)), testing::constant(4, 0.0f));
}

TEST(BiquadTest, ReaderMessages) {
  const struct {
    const char* name;
    Value input;
    std::string want_error;
  } cases[] = {
      {"missing q", Value{{"filter_type", "Lowpass"}, {"frequency", 1000}}, "missing field `q`"},
      {"missing type", Value{{"frequency", 1000}, {"q", 1}}, "missing field `filter_type`"},
      {"lower-case variant", Value{{"filter_type", "lowpass"}, {"frequency", 1000}, {"q", 1}},
       "unknown variant `lowpass`, expected one of `Lowpass`, `Highpass`, `Bandpass`"},
      {"variant as number", Value{{"filter_type", 1}, {"frequency", 1000}, {"q", 1}},
       "invalid type: integer `1`, expected string or map"},
      {"string frequency", Value{{"filter_type", "Lowpass"}, {"frequency", "1k"}, {"q", 1}},
       "invalid type: string \"1k\", expected f32"},
      {"short array", Value::array({"Lowpass", 1000}), "invalid length 2, expected struct BiquadParams with 3 elements"},
      {"long array", Value::array({"Lowpass", 1000, 1, 2}), "invalid length 4, expected fewer elements in array"},
      {"boolean", Value(true), "invalid type: boolean `true`, expected struct BiquadParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Biquad filter;
    testing::expect_set_params(filter, c.input, c.want_error);
  }
  Biquad filter;
  // A variant may also be written as a map from its name to null. 1e39 exceeds the
  // single-precision range and becomes infinity, which JSON cannot express, so q reads back as
  // null; the frequency of 3 is kept although the design limits it to 20.
  ASSERT_TRUE(filter.set_params(Value{{"filter_type", {{"Highpass", nullptr}}}, {"frequency", 3}, {"q", 1e39}})
                  .has_value());
  EXPECT_EQ(filter.params(), (Value{{"filter_type", "Highpass"}, {"frequency", 3.0}, {"q", nullptr}}));
}

}  // namespace
}  // namespace kivo::dsp::biquad_test
