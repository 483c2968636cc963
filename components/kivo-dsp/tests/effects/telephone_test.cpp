/*
 * Takes the telephone effect apart from outside. Fully wet, its output is the band-filtered input
 * through a tanh, divided by the square root of the drive, plus noise. Silence therefore isolates
 * the noise, subtracting the noise of a second instance isolates the filters, and a very loud sine
 * isolates the saturation limit. This relies on the noise sequence starting from the same seed in
 * each new instance, and again after a reset or a change of mode or rate, so instances fed equal
 * lengths stay in step.
 */
#include "effects/telephone/telephone.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::telephone_test {
namespace {

using base::json::Value;
using testing::run;

// Both fields are given because a record without mix is refused. The default mix of 1 leaves no
// dry signal in the output.
std::unique_ptr<Telephone> make(const char* mode, double mix = 1.0) {
  auto telephone = std::make_unique<Telephone>();
  EXPECT_TRUE(telephone->set_params(Value{{"mode", mode}, {"mix", mix}}).has_value());
  return telephone;
}

// The generator's first values from the seed, times each mode's noise level.
constexpr float kFirstNoise[] = {-0.44149393f, 0.110277295f, 0.45740175f};

// A new instance is in telephone mode with noise level 0.003, so the first value is -0.44149393 x
// 0.003 = -0.0013244818. The noisy run in between advances the generator and fills the filters, so
// equality after reset shows that both start over.
TEST(TelephoneTest, SilenceGivesTheNoiseFromTheSeed) {
  Telephone telephone;
  const std::vector<float> first = run(telephone, testing::constant(3, 0.0f));
  const float want[] = {-0.0013244818f, 0.00033083188f, 0.0013722053f};
  for (std::size_t n = 0; n < 3; ++n) EXPECT_NEAR(first[n], want[n], 1e-10f) << n;
  run(telephone, testing::seeded_noise(100, 0.5f));
  telephone.reset();
  EXPECT_EQ(run(telephone, testing::constant(3, 0.0f)), first);
}

// y = tanh(1.5 l2) / sqrt 1.5 + noise: undo both to recover the filtered impulse.
TEST(TelephoneTest, CreationDesignsTheTelephoneSectionsFor48000Hz) {
  constexpr std::size_t kLength = 64;
  Telephone noise_only;
  const std::vector<float> noise = run(noise_only, testing::constant(kLength, 0.0f));
  Telephone telephone;
  std::vector<float> impulse(kLength, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> output = run(telephone, impulse);

  struct Section {
    double b0, b1, b2, a1, a2, z1 = 0.0, z2 = 0.0;
    double process(double x) {
      const double y = b0 * x + z1;
      // z1 reads the old z2, so it has to be updated before z2.
      z1 = b1 * x - a1 * y + z2;
      z2 = b2 * x - a2 * y;
      return y;
    }
  };
  Section highpass{0.9726099, -1.9452199, 0.9726099, -1.9444698, 0.94597};
  Section lowpass_1{0.037339009, 0.074678019, 0.037339009, -1.3838416, 0.53319764};
  // Copied before any sample is processed, so the second lowpass starts with empty memory too. The
  // two run in series after the highpass.
  Section lowpass_2 = lowpass_1;
  const double drive = 1.5;
  for (std::size_t n = 0; n < kLength; ++n) {
    const double want = lowpass_2.process(lowpass_1.process(highpass.process(n == 0 ? 1.0 : 0.0)));
    // The first filtered sample is 0.9726 x 0.03734 x 0.03734, about 0.00136, well above the
    // tolerance of 2e-6.
    const double got = std::atanh((output[n] - noise[n]) * std::sqrt(drive)) / drive;
    EXPECT_NEAR(got, want, 2e-6) << n;
  }
}

TEST(TelephoneTest, QuietResponseIsTheBandOfEachModeTimesSqrtDrive) {
  // alpha = sin w0 / 1.414 makes each section's prototype Q = 0.707; a quiet signal sees tanh as
  // linear, so the wet gain is sqrt(drive) x the band.
  constexpr double kQ = 1.414 / 2.0;
  const struct {
    const char* mode;
    double highpass_hz, lowpass_hz, drive;
  } modes[] = {
      {"telephone", 300, 3400, 1.5},
      {"walkietalkie", 500, 2500, 3},
      {"megaphone", 200, 4000, 5},
      {"radio", 100, 5000, 1.2},
  };
  for (const auto& m : modes) {
    for (const double probe : {80.0, 400.0, 1000.0, 3000.0, 6000.0}) {
      SCOPED_TRACE(std::string(m.mode) + ", probe " + std::to_string(probe) + " Hz");
      // A twin fed silence gives the same noise, which is taken off before measuring.
      auto telephone = make(m.mode);
      // A new pair for each probe keeps the ringing of the previous frequency out of the
      // measurement.
      auto twin = make(m.mode);
      std::vector<float> silence;
      const auto without_noise = [&](std::span<float> block) {
        telephone->process(block, 48000);
        silence.assign(block.size(), 0.0f);
        twin->process(silence, 48000);
        // Both instances have just processed the same number of samples at the same rate, so
        // sample n of each carries the same noise value.
        for (std::size_t n = 0; n < block.size(); ++n) block[n] -= silence[n];
      };
      const auto lowpass = testing::analog_lowpass(testing::prewarped_s(probe, m.lowpass_hz, 48000), kQ);
      // The lowpass response appears twice because the signal passes two equal lowpass sections.
      const double want = std::sqrt(m.drive) *
                          std::abs(testing::analog_highpass(testing::prewarped_s(probe, m.highpass_hz, 48000), kQ) *
                                   lowpass * lowpass);
      EXPECT_NEAR(testing::to_db(testing::sine_gain_of(without_noise, probe, 48000, 0.01)), testing::to_db(want),
                  0.02);
    }
  }
}

TEST(TelephoneTest, LoudSignalSaturatesAtOneOverSqrtDrive) {
  const struct {
    const char* mode;
    float drive;
    float noise_level;
  } modes[] = {{"telephone", 1.5f, 0.003f}, {"walkietalkie", 3.0f, 0.012f}, {"megaphone", 5.0f, 0.006f},
               {"radio", 1.2f, 0.008f}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    auto telephone = make(m.mode);
    const std::vector<float> output = run(*telephone, testing::sine(9600, 200.0f, 1000.0f, 48000.0f));
    float loudest = 0.0f;
    // The first 4800 samples, 0.1 s, are skipped while the filters settle. In telephone mode 1 /
    // sqrt(1.5) is 0.8165, so with noise of up to 0.003 the peak must lie between about 0.8134 and
    // 0.8195.
    for (std::size_t n = 4800; n < output.size(); ++n) loudest = std::max(loudest, std::fabs(output[n]));
    EXPECT_LE(loudest, 1.0f / std::sqrt(m.drive) + m.noise_level);
    EXPECT_GE(loudest, std::tanh(5.0f) / std::sqrt(m.drive) - m.noise_level);
  }
}

// The noise belongs to the wet part and is scaled with it; the formulas hold because all instances
// draw the same sequence. Mix is not clamped: with wet 0.2 and dry 0.4, a mix of 0.5 gives 0.3 and
// a mix of 1.5 gives 0.3 - 0.2 = 0.1. At mix 0 the input must come back exactly.
TEST(TelephoneTest, MixBlendsWetAndDry) {
  const std::vector<float> input = testing::seeded_noise(2400, 0.5f);
  auto dry = make("radio", 0.0);
  EXPECT_EQ(run(*dry, input), input);

  auto wet = make("radio", 1.0);
  auto half = make("radio", 0.5);
  auto over = make("radio", 1.5);
  const std::vector<float> wet_out = run(*wet, input);
  const std::vector<float> half_out = run(*half, input);
  const std::vector<float> over_out = run(*over, input);
  for (std::size_t n = 0; n < input.size(); ++n) {
    ASSERT_NEAR(half_out[n], 0.5f * wet_out[n] + 0.5f * input[n], 1e-6f);
    ASSERT_NEAR(over_out[n], 1.5f * wet_out[n] - 0.5f * input[n], 1e-6f);
  }
}

TEST(TelephoneTest, ModeOrRateChangeRedesignsAndRestartsTheNoise) {
  const struct {
    const char* name;
    const char* new_mode;
    std::uint32_t new_rate;
    float noise_level;
  } cases[] = {
      {"mode to radio", "radio", 48000, 0.008f},
      {"rate to 44100", "telephone", 44100, 0.003f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Telephone telephone;
    run(telephone, testing::seeded_noise(1000, 0.5f));
    // The second case names the mode already in use, so what changes there is the rate passed to
    // the next run.
    ASSERT_TRUE(telephone.set_params(Value{{"mode", c.new_mode}, {"mix", 1.0}}).has_value());
    // Cleared sections give silence for silence, so only the restarted noise is heard.
    const std::vector<float> first = run(telephone, testing::constant(3, 0.0f), c.new_rate);
    for (std::size_t n = 0; n < 3; ++n) EXPECT_NEAR(first[n], kFirstNoise[n] * c.noise_level, 1e-10f) << n;
    // Later blocks at the same rate and mode continue the sequence.
    const std::vector<float> next = run(telephone, testing::constant(3, 0.0f), c.new_rate);
    EXPECT_NE(next, first);
  }
}

// Mode may be left out and falls back to telephone, while mix is required in both forms. Mode
// names are case-sensitive, and the array form lists mode before mix. Mix is stored as a float, so
// the wanted value is 0.4f, which differs from the double 0.4.
TEST(TelephoneTest, ParamsAreRead) {
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"mix only selects telephone", Value{{"mix", 0.4}}, "", Value{{"mode", "telephone"}, {"mix", 0.4f}}},
      {"mix out of range is kept", Value{{"mode", "radio"}, {"mix", -2}}, "", Value{{"mode", "radio"}, {"mix", -2.0}}},
      {"array form", Value::array({"megaphone", 0.5}), "", Value{{"mode", "megaphone"}, {"mix", 0.5}}},
      {"capital T", Value{{"mode", "Telephone"}, {"mix", 1}},
       "unknown variant `Telephone`, expected one of `telephone`, `walkietalkie`, `megaphone`, `radio`", {}},
      {"missing mix", Value{{"mode", "radio"}}, "missing field `mix`", {}},
      {"array without mix", Value::array({"radio"}), "invalid length 1, expected struct TelephoneParams with 2 elements",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Telephone telephone;
    testing::expect_set_params(telephone, c.input, c.want_error, c.want_params);
  }
}

}  // namespace
}  // namespace kivo::dsp::telephone_test
