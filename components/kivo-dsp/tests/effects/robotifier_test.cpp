/*
 * Compares the ring modulator's output with the product of input and carrier worked out in the
 * tests themselves, once in the frequency domain and once sample by sample. Settings arrive either
 * as a whole through set_params or one number at a time through set_param, and the two differ in
 * what they accept. The carrier phase is state that survives from one process call to the next, so
 * tests that compute the expected phase from sample 0 start with a new Robotifier.
 */
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/robotifier/robotifier.h"
#include "effects/signals.h"
#include "fft/complex_fft.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::robotifier_test {
namespace {

using base::json::Value;
using testing::run;

constexpr std::uint32_t kRate = 48000;

// Power at `frequency_hz` of a 4800-sample stretch (a whole number of 10 Hz periods).
double power_at(const std::vector<float>& samples, double frequency_hz) {
  // Correlates the signal with a complex exponential at the wanted frequency. Frequencies that are
  // multiples of 10 Hz complete whole periods in 4800 samples at 48000 Hz, so one does not leak
  // into another; every frequency asked for below keeps to that.
  std::complex<double> sum = 0.0;
  for (std::size_t n = 0; n < 4800; ++n) {
    sum += double(samples[n]) * std::polar(1.0, -2.0 * std::numbers::pi * frequency_hz * double(n) / kRate);
  }
  // std::norm is the squared magnitude, so a sine of amplitude A yields A * A / 4. The 0.4
  // harmonic, for example, gives 0.04.
  return std::norm(sum) / (4800.0 * 4800.0);
}

// The product of two sines is half the difference of two cosines, so each sideband has half the
// harmonic's amplitude and a quarter of its power. Depth and mix of 1 keep the unmodulated input
// out of the result.
TEST(RobotifierTest, RingModulationMovesAVowelsHarmonicsToSidebands) {
  // A 200 Hz vowel-like tone (harmonics 200, 400, 600 Hz) times a 150 Hz sine: every harmonic h
  // leaves its place and reappears at h - 150 and h + 150 Hz with a quarter of its power.
  std::vector<float> vowel(4800, 0.0f);
  const double amplitudes[] = {0.4, 0.2, 0.1};
  for (std::size_t n = 0; n < vowel.size(); ++n) {
    for (int h = 0; h < 3; ++h) {
      vowel[n] += static_cast<float>(amplitudes[h] * std::sin(2.0 * std::numbers::pi * 200.0 * (h + 1) * double(n) / kRate));
    }
  }
  Robotifier robot;
  ASSERT_TRUE(robot.set_params(Value{{"frequency", 150}, {"depth", 1.0}, {"mix", 1.0}}).has_value());
  const std::vector<float> output = run(robot, vowel);
  for (int h = 0; h < 3; ++h) {
    SCOPED_TRACE(h);
    // The sidebands fall at 50, 350, 250, 550, 450 and 750 Hz. None of them meets another or an
    // original harmonic, which is what lets each be measured alone; another carrier frequency
    // could break this.
    const double harmonic = 200.0 * (h + 1);
    const double input_power = power_at(vowel, harmonic);
    // The original harmonic must be at least 40 dB down, while the sidebands may miss their level
    // by 2 % of the input power.
    EXPECT_LT(power_at(output, harmonic), 1e-4 * input_power);
    EXPECT_NEAR(power_at(output, harmonic - 150.0), input_power / 4.0, 0.02 * input_power);
    EXPECT_NEAR(power_at(output, harmonic + 150.0), input_power / 4.0, 0.02 * input_power);
  }
}

// Each row repeats depth and mix as plain floats for the expected formula, so they must agree with
// the values in params. The frequency is read back from params instead.
TEST(RobotifierTest, CarriersDepthAndMixBlendAsDescribed) {
  const std::vector<float> input = testing::seeded_noise(2000, 0.5f);
  // (params, carrier at sample n with phase increment n f / rate)
  const struct {
    const char* name;
    Value params;
    float (*carrier)(double phase);
    float depth;
    float mix;
  } cases[] = {
      {"defaults", Value{{"frequency", 150}, {"depth", 0.8}, {"mix", 0.7}},
       [](double p) { return static_cast<float>(std::sin(2.0 * std::numbers::pi * p)); }, 0.8f, 0.7f},
      {"square", Value{{"frequency", 400}, {"depth", 1.0}, {"mix", 1.0}, {"carrier_type", "square"}},
       [](double p) { return p < 0.5 ? 1.0f : -1.0f; }, 1.0f, 1.0f},
      {"sawtooth", Value{{"frequency", 300}, {"depth", 0.5}, {"mix", 0.5}, {"carrier_type", "sawtooth"}},
       [](double p) { return static_cast<float>(2.0 * p - 1.0); }, 0.5f, 0.5f},
      {"mix 0", Value{{"frequency", 300}, {"depth", 1.0}, {"mix", 0.0}}, [](double) { return 0.0f; }, 1.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Robotifier robot;
    ASSERT_TRUE(robot.set_params(c.params).has_value());
    const float frequency = c.params["frequency"].get<float>();
    const std::vector<float> output = run(robot, input);
    for (std::size_t n = 0; n < input.size(); ++n) {
      // The phase is computed afresh from n, in cycles from 0 to 1, so rounding does not build up
      // in the expected value. The tolerance below leaves room for the effect's own phase to
      // differ slightly.
      const double phase = std::fmod(double(n) * frequency / kRate, 1.0);
      // Next to a jump a tiny phase difference can put the two sides on different levels, 1
      // against -1. The sawtooth jumps at the wrap too. At 400 Hz a period is 120 samples, of
      // which only two are skipped.
      if (std::fabs(phase - 0.5) < 1e-3 || phase < 1e-3 || phase > 1.0 - 1e-3) continue;  // square edges
      const float x = input[n];
      // Depth blends the modulated and plain signal first, then mix blends that result with the
      // input again. With the defaults and a carrier at 0, the output is 0.2 * 0.7 + 0.3 = 0.44 of
      // the input.
      const float want = (c.carrier(phase) * x * c.depth + x * (1.0f - c.depth)) * c.mix + x * (1.0f - c.mix);
      ASSERT_NEAR(output[n], want, 2e-4f) << n;
    }
  }
}

TEST(RobotifierTest, CarrierRunsOnAcrossBlocksAndBackwardsForNegativeFrequencies) {
  const std::vector<float> input = testing::constant(4800, 1.0f);
  Robotifier whole;
  Robotifier split;
  for (Robotifier* robot : {&whole, &split}) {
    ASSERT_TRUE(robot->set_params(Value{{"frequency", 130}, {"depth", 1.0}, {"mix", 1.0}, {"carrier_type", "sawtooth"}}).has_value());
  }
  const std::vector<float> one = run(whole, input);
  std::vector<float> two = input;
  // 1234 samples at 130 Hz are about 3.34 cycles, so the second block begins in mid-cycle. A
  // carrier restarting at each block, or a phase kept per block, would break the exact equality.
  split.process(std::span<float>(two).first(1234), kRate);
  split.process(std::span<float>(two).subspan(1234), kRate);
  EXPECT_EQ(one, two);

  Robotifier backwards;
  ASSERT_TRUE(backwards.set_params(Value{{"frequency", -480}, {"depth", 1.0}, {"mix", 1.0}, {"carrier_type", "sawtooth"}}).has_value());
  // With constant input 1 and full depth and mix, the output is the carrier itself. At -480 Hz a
  // cycle lasts 100 samples, so 200 samples also cover the wrap: the phase stays above -1 and is
  // not moved up into the range 0 to 1.
  const std::vector<float> output = run(backwards, testing::constant(200, 1.0f));
  // Phase 0, -0.01, -0.02, ...: the sawtooth 2p - 1 falls below -1 within (-3, -1].
  EXPECT_FLOAT_EQ(output[0], -1.0f);
  EXPECT_NEAR(output[1], -1.02f, 1e-5f);
  for (const float sample : output) {
    EXPECT_LE(sample, -1.0f);
    EXPECT_GT(sample, -3.0f);
  }
}

// The frequency bounds 20 and 2000 themselves are accepted. NaN and infinity are refused, as are
// an unknown key and carrier_type, which takes a name in set_params and cannot be edited as a
// number.
TEST(RobotifierTest, LiveEditsAcceptOnlyTheirRanges) {
  const struct {
    const char* key;
    float value;
    bool accepted;
  } cases[] = {
      {"frequency", 20.0f, true},  {"frequency", 2000.0f, true}, {"frequency", 10.0f, false},
      {"frequency", 2500.0f, false}, {"depth", 0.0f, true},      {"depth", 1.5f, false},
      {"mix", 1.0f, true},         {"mix", NAN, false},          {"mix", INFINITY, false},
      {"carrier_type", 1.0f, false}, {"rate", 1.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    Robotifier robot;
    // Taken before the edit, so a refused value can be shown to leave every parameter as it was.
    const Value before = robot.params();
    EXPECT_EQ(robot.set_param(c.key, c.value), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(robot.params()[c.key].get<float>(), c.value);
    } else {
      EXPECT_EQ(robot.params(), before);
    }
  }
  Robotifier robot;
  ASSERT_EQ(robot.param_descriptors().size(), 3u);
  EXPECT_EQ(robot.param_descriptors()[0].key, "frequency");
  // set_params takes what set_param refuses.
  ASSERT_TRUE(robot.set_params(Value{{"frequency", 2500}, {"depth", 1.5}, {"mix", 0.5}}).has_value());
  EXPECT_EQ(robot.params(), (Value{{"frequency", 2500.0}, {"depth", 1.5}, {"mix", 0.5}, {"carrier_type", "sine"}}));
}

TEST(RobotifierTest, ParamsAreReadWithTheReadersMessages) {
  const struct {
    const char* name;
    Value value;
    const char* error;
  } cases[] = {
      {"unknown carrier", Value{{"frequency", 150}, {"depth", 0.8}, {"mix", 0.7}, {"carrier_type", "triangle"}},
       "unknown variant `triangle`, expected one of `sine`, `square`, `sawtooth`"},
      {"missing mix", Value{{"frequency", 150}, {"depth", 0.8}}, "missing field `mix`"},
      {"short array", Value::array({150, 0.8}), "invalid length 2, expected struct RobotifierParams with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Robotifier robot;
    const auto result = robot.set_params(c.value);
    // Fatal, because the error may only be read from a result that holds one.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
  Robotifier robot;
  std::vector<float> block = testing::seeded_noise(480, 0.5f);
  // Created after the block so that the vector's own allocation is not counted. The effect has had
  // neither parameters nor an earlier call, so even its first block must run without allocating.
  testing::AllocationCounter counter;
  robot.process(block, kRate);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kivo::dsp::robotifier_test
