/*
 * Compares the WahWah effect's measured gain at single frequencies with the response of an ideal
 * analog band-pass. The filter's centre moves with the input's envelope or with an LFO, so the
 * gain tests first pin it: with an input of constant magnitude, or with settings that hold the
 * sweep at one end. The expected curve is then a fixed one and can be checked to a tenth of a
 * decibel or better. The other tests compare samples exactly, against the dry input or a second
 * instance, or check how settings are stored and refused.
 */
#include "effects/wah_wah/wah_wah.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::wah_wah_test {
namespace {

using base::json::Value;
using testing::run;

// Six doubles in a row: swapping two of them compiles without complaint, so mind the order at the
// call sites.
Value record(double freq_min, double freq_max, double resonance, double sensitivity, double lfo_rate, double mix) {
  return Value{{"freq_min", freq_min},       {"freq_max", freq_max}, {"resonance", resonance},
               {"sensitivity", sensitivity}, {"lfo_rate", lfo_rate}, {"mix", mix}};
}

std::unique_ptr<WahWah> make(const Value& params) {
  auto wah = std::make_unique<WahWah>();
  const auto result = wah->set_params(params);
  // EXPECT is used because ASSERT needs a void function. The error is read only when the check
  // fails, so error() is not touched on success.
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return wah;
}

// +-level with the sign of a sine at `probe_hz`: its magnitude, and so the envelope, is constant,
// which holds the band-pass still while the probe's fundamental goes through it.
std::vector<float> constant_magnitude_probe(std::size_t length, float level, double probe_hz) {
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) {
    // The half-sample offset keeps samples off the sine's zero crossings, where rounding would
    // decide the sign. At 1000 Hz a period is 48 samples and the phases are odd multiples of 1/96
    // cycle.
    samples[n] = std::sin(2.0 * std::numbers::pi * probe_hz * (static_cast<double>(n) + 0.5) / 48000.0) >= 0.0
                     ? level
                     : -level;
  }
  return samples;
}

// Gain at `probe_hz` over the last second: output against input, both correlated with the probe.
double fundamental_gain(const std::vector<float>& input, const std::vector<float>& output, double probe_hz) {
  const auto amplitude = [&](const std::vector<float>& x) {
    std::complex<double> sum;
    // One second holds a whole number of cycles of a probe in whole Hz, so its other harmonics
    // cancel from the sum. The signal needs at least 48000 samples, or the unsigned start index
    // wraps round.
    for (std::size_t n = x.size() - 48000; n < x.size(); ++n) {
      sum += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * probe_hz * static_cast<double>(n) / 48000.0);
    }
    return std::abs(sum);
  };
  // Input and output are measured alike, so the strength of the square wave's fundamental drops
  // out of the ratio.
  return amplitude(output) / amplitude(input);
}

TEST(WahWahTest, EnvelopePlacesTheBandPass) {
  // Defaults (300..2000 Hz, sensitivity 0.7): an envelope of 0.1 gives u = 0.7, 1490 Hz; from 1/7 on,
  // u = 1, 2000 Hz. The wet signal peaks at resonance (3) times the input at the centre.
  const struct {
    float level;
    double centre_hz;
  } cases[] = {{0.1f, 1490}, {0.2f, 2000}, {0.05f, 895}};
  // An envelope of 0.05 gives u = 0.35 and 300 + 0.35 * 1700 = 895 Hz; 0.2 would give 1.4 and is
  // held at 1.
  for (const auto& c : cases) {
    for (const double probe : {500.0, 1000.0, 1490.0, 2000.0, 3500.0}) {
      SCOPED_TRACE(std::to_string(c.level) + ", probe " + std::to_string(probe) + " Hz");
      WahWah wah;
      const std::vector<float> input = constant_magnitude_probe(72000, c.level, probe);
      const std::vector<float> output = run(wah, input);
      // The inner 3.0 is the filter's Q and the outer one the wet gain; both come from the
      // resonance setting. The probe is prewarped because the digital filter's frequency axis is
      // bent against the analog one.
      const double want = 3.0 * std::abs(testing::analog_bandpass(testing::prewarped_s(probe, c.centre_hz, 48000), 3.0));
      EXPECT_NEAR(testing::to_db(fundamental_gain(input, output, probe)), testing::to_db(want), 0.05);
    }
  }
}

TEST(WahWahTest, SweepEndsFollowTheSettingsWithinTheirLimits) {
  // sensitivity 0 holds u at 0 (freq_min), a huge sensitivity at 1 (freq_max) from the first sample
  // on; the frequency is held within 20 .. 0.45 x rate.
  const struct {
    const char* name;
    Value params;
    // Centre after the limits: 30000 Hz is held at 0.45 * 48000 = 21600. A negative sensitivity is
    // not stopped at freq_min but pushes the centre on down to 20 Hz.
    double centre_hz;
    // The Q is the resonance held within 0.1 to 30, while the gain keeps the unlimited value; that
    // is why the two have separate columns.
    double q;
    double resonance;  // stored, the wet gain
  } cases[] = {
      {"freq_min", record(700, 2000, 5, 0, 0, 1), 700, 5, 5},
      {"freq_max", record(300, 2600, 2, 1e6, 0, 1), 2600, 2, 2},
      {"downward sweep", record(2000, 300, 3, 1e6, 0, 1), 300, 3, 3},
      {"above 0.45 rate", record(300, 30000, 3, 1e6, 0, 1), 21600, 3, 3},
      {"below 20 Hz", record(300, 2000, 3, -1e6, 0, 1), 20, 3, 3},
      {"resonance 50 designs with Q 30", record(1000, 2000, 50, 0, 0, 1), 1000, 30, 50},
      {"resonance 0.05 designs with Q 0.1", record(1000, 2000, 0.05, 0, 0, 0.5), 1000, 0.1, 0.05},
  };
  for (const auto& c : cases) {
    for (const double factor : {0.5, 1.0, 2.0}) {
      const double probe = std::round(c.centre_hz * factor);
      // Probes from half the sample rate up cannot be played: twice 21600 Hz is skipped.
      if (probe >= 24000) continue;
      SCOPED_TRACE(std::string(c.name) + ", probe " + std::to_string(probe) + " Hz");
      auto wah = make(c.params);
      const double mix = c.params.at("mix").get<double>();
      const std::complex<double> band = testing::analog_bandpass(testing::prewarped_s(probe, c.centre_hz, 48000), c.q);
      // Dry and wet are added as complex numbers before taking the magnitude, because the
      // band-pass shifts the phase away from its centre.
      const double want = std::abs((1.0 - mix) + c.resonance * mix * band);
      EXPECT_NEAR(testing::to_db(testing::sine_gain(*wah, probe, 48000, 0.25, probe < 100 ? 1.0 : 0.5)),
                  testing::to_db(want), 0.1);
    }
  }
}

TEST(WahWahTest, ZeroResonanceLeavesOnlyTheDrySignal) {
  auto wah = make(record(300, 2000, 0, 0.7, 0, 0.6));
  const std::vector<float> input = testing::seeded_noise(2400, 0.5f);
  const std::vector<float> output = run(*wah, input);
  // Exact equality needs the same float arithmetic as the effect: 1.0f - 0.6f, not a double 0.4.
  for (std::size_t n = 0; n < input.size(); ++n) ASSERT_EQ(output[n], input[n] * (1.0f - 0.6f)) << n;
}

TEST(WahWahTest, LfoModeStartsMidway) {
  const std::vector<float> input = testing::seeded_noise(4800, 0.5f);
  // 0.01 Hz is still envelope mode.
  auto slow = make(record(300, 2000, 3, 0.7, 0.01, 1));
  auto envelope = make(record(300, 2000, 3, 0.7, 0, 1));
  EXPECT_EQ(run(*slow, input), run(*envelope, input));

  // 0.02 Hz sweeps by the LFO, whose first sample sits at (freq_min + freq_max) / 2.
  auto lfo = make(record(300, 2000, 3, 0.7, 0.02, 1));
  // With both ends at 1150 = (300 + 2000) / 2 the centre does not depend on the sweep. Only the
  // first sample is compared, as the LFO moves on after it.
  auto midway = make(record(1150, 1150, 3, 0, 0, 1));
  EXPECT_EQ(run(*lfo, {0.5f})[0], run(*midway, {0.5f})[0]);
}

TEST(WahWahTest, ParamsAreStoredAsGiven) {
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"without lfo_rate", Value{{"freq_min", 300}, {"freq_max", 2000}, {"resonance", 3}, {"sensitivity", 0.7}, {"mix", 1}},
       ""},
      {"without mix", Value{{"freq_min", 300}, {"freq_max", 2000}, {"resonance", 3}, {"sensitivity", 0.7}},
       "missing field `mix`"},
      {"without freq_max", Value{{"freq_min", 300}, {"resonance", 3}, {"mix", 1}}, "missing field `freq_max`"},
      {"array of five", Value::array({300, 2000, 3, 0.7, 0}),
       "invalid length 5, expected struct WahWahParams with 6 elements"},
      {"out of range values", record(-5, 1e6, 100, -3, -1, 7), ""},
  };
  // The record without freq_max also lacks sensitivity, yet the message names freq_max, the
  // earlier field. lfo_rate is the one left out without an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WahWah wah;
    const Value before = wah.params();
    const auto result = wah.set_params(c.input);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      Value want = c.input;
      if (!want.contains("lfo_rate")) want["lfo_rate"] = 0.0;
      // Settings are stored as float, so 0.7 comes back as the nearest float and would not equal
      // the double. Values out of range come back unlimited; limits apply when processing.
      for (auto& [key, value] : want.items()) value = value.get<float>();
      EXPECT_EQ(wah.params(), want);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
      // A refused record must leave the earlier settings untouched.
      EXPECT_EQ(wah.params(), before);
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::wah_wah_test
