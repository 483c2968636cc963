/*
 * Feeds synthetic voices (tones, a stepped sine, seeded noise) through the Vocoder effect and
 * measures what comes out, as power at single frequencies or RMS over a window. Tests that listen
 * to the sound take their windows some time after the start or after a level step, so that
 * settling filters and envelopes do not count. Settings go in through set_params as a JSON record,
 * mostly a common base record with a few keys laid over it. The allocation test keeps one effect
 * through all its settings, because it is the change from one layout to the next that it checks;
 * the parameter test checks error texts and the stored record instead of sound.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects/vocoder/vocoder.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::vocoder_test {
namespace {

using base::json::Value;
using testing::run;

constexpr std::uint32_t kRate = 48000;

// Keys in `extra` replace those of the base record or are added to it, so {"mix", 0.5} overrides
// the 1.0 here. Waveform, melody and tempo_bpm are left out and take the effect's own defaults
// unless a test adds them.
Value vocoder_params(Value extra = Value::object()) {
  Value params{{"carrier_freq", 100}, {"num_bands", 16}, {"attack_ms", 5}, {"release_ms", 50}, {"mix", 1.0}};
  for (auto& [key, value] : extra.items()) params[key] = value;
  return params;
}

// Evaluates one Fourier sum directly, so the frequency need not fall on a bin of the window.
// Indexing is unchecked: from + length must not exceed s.size().
double power_at(const std::vector<float>& s, std::size_t from, std::size_t length, double frequency_hz) {
  std::complex<double> sum = 0.0;
  for (std::size_t n = 0; n < length; ++n) {
    sum += double(s[from + n]) * std::polar(1.0, -2.0 * std::numbers::pi * frequency_hz * double(n) / kRate);
  }
  // Dividing by length squared makes the result independent of the window: a sine of amplitude A
  // gives about A * A / 4, so 0.3 gives 0.0225.
  return std::norm(sum) / double(length * length);
}

// The window must lie inside `s` and must not be empty, since the sum is divided by its length.
double rms(const std::vector<float>& s, std::size_t from, std::size_t length) {
  double sum = 0.0;
  for (std::size_t n = from; n < from + length; ++n) sum += double(s[n]) * s[n];
  return std::sqrt(sum / double(length));
}

TEST(VocoderTest, CarrierSoundsInTheBandsWhereTheVoiceHasEnergy) {
  // A noise carrier shaped by a voice that is a single tone: the output's power sits around the
  // tone, not in the other bands.
  for (const double tone_hz : {300.0, 1000.0, 3000.0}) {
    SCOPED_TRACE(tone_hz);
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.set_params(vocoder_params(Value{{"waveform", "noise"}})).has_value());
    const std::vector<float> output = run(vocoder, testing::sine(24000, 0.3f, float(tone_hz), kRate));
    // Mean power per 20 Hz within half an octave of the tone and beyond two octaves from it.
    double near = 0.0;
    double far = 0.0;
    int near_count = 0;
    int far_count = 0;
    for (double f = 60.0; f < 8000.0; f += 20.0) {
      // For 300 Hz, "near" is about 212 to 424 Hz and "far" is 60 Hz plus everything above 1200
      // Hz. For 3000 Hz the far side is only what lies below 750 Hz, because 12 kHz is off the
      // grid.
      const double octaves = std::fabs(std::log2(f / tone_hz));
      if (octaves < 0.5) {
        near += power_at(output, 4800, 9600, f);
        ++near_count;
      } else if (octaves > 2.0) {
        far += power_at(output, 4800, 9600, f);
        ++far_count;
      }
    }
    // The two groups hold different numbers of grid points, so their means are compared; the
    // factor 10 asks for 10 dB.
    EXPECT_GT(near / near_count, 10.0 * far / far_count);
  }
}

TEST(VocoderTest, OutputFollowsTheVoicesLevel) {
  // The voice's band level steps by 20 dB every 4800 samples; the vocoded carrier follows.
  std::vector<float> voice = testing::sine(28800, 1.0f, 700.0f, kRate);
  // n / 4800 numbers the six steps from 0: even steps get 0.5 and odd ones 0.05, a ratio of 10 or
  // 20 dB.
  for (std::size_t n = 0; n < voice.size(); ++n) voice[n] *= (n / 4800) % 2 == 0 ? 0.5f : 0.05f;
  Vocoder vocoder;
  // The release is cut from 50 to 5 ms so that the envelopes can fall within the 1200 samples (25
  // ms) skipped after each step down.
  ASSERT_TRUE(vocoder.set_params(vocoder_params(Value{{"carrier_freq", 110}, {"release_ms", 5}})).has_value());
  const std::vector<float> output = run(vocoder, voice);
  for (const std::size_t quiet_step : {1, 3, 5}) {
    SCOPED_TRACE(quiet_step);
    // Each quiet step is compared with the loud step just before it. 1200 skipped plus 3600
    // measured samples end exactly at the next step, and for step 5 at the end of the signal.
    const double quiet = rms(output, quiet_step * 4800 + 1200, 3600);
    const double loud = rms(output, (quiet_step - 1) * 4800 + 1200, 3600);
    EXPECT_NEAR(20.0 * std::log10(loud / quiet), 20.0, 3.0);
  }
}

TEST(VocoderTest, MelodyPlaysItsNotesAndRests) {
  // 120 bpm, one beat each: 24000 samples of A4 (440 Hz), then a rest, on a noise voice.
  Vocoder vocoder;
  // The list mixes both accepted spellings of a note, an object and a [note, beats] pair. Note 0
  // is the rest.
  ASSERT_TRUE(vocoder
                  .set_params(vocoder_params(
                      Value{{"melody", Value::array({Value{{"note", 69}, {"beats", 1.0}}, Value::array({0, 1.0})})}}))
                  .has_value());
  const std::vector<float> voice = testing::seeded_noise(48000, 0.3f);
  const std::vector<float> output = run(vocoder, voice);
  // A 19200-sample window resolves 2.5 Hz, so 410 Hz lies twelve bins from the note and picks up
  // the level between the harmonics. The window 4800 + 19200 ends right where the note does.
  EXPECT_GT(power_at(output, 4800, 19200, 440.0), 20.0 * power_at(output, 4800, 19200, 410.0));
  EXPECT_GT(power_at(output, 4800, 19200, 880.0), 20.0 * power_at(output, 4800, 19200, 850.0));
  // During the rest the carrier is silent: only the high-passed voice is left.
  EXPECT_LT(power_at(output, 24000 + 4800, 19200, 440.0), 0.01 * power_at(output, 4800, 19200, 440.0));
}

TEST(VocoderTest, GateSilencesEverythingAfterAFifthOfASecondOfQuiet) {
  for (const double mix : {1.0, 0.0, 0.5}) {
    SCOPED_TRACE(mix);
    // Layout: 5000 samples of voice, 35000 of exact zeros, then 2000 of voice again.
    std::vector<float> voice = testing::seeded_noise(42000, 0.03f);
    std::fill(voice.begin() + 5000, voice.begin() + 40000, 0.0f);
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.set_params(vocoder_params(Value{{"mix", mix}})).has_value());
    const std::vector<float> output = run(vocoder, voice);
    if (mix == 0.0) {
      // The dry voice alone while it sounds; silence is silence either way.
      for (std::size_t n = 0; n < 5000; ++n) ASSERT_EQ(output[n], voice[n]) << n;
      continue;
    }
    // The energy (a 2000-sample average) falls below 1e-6 some 11000 samples after the voice
    // stops; 9600 quiet samples later the output is exactly 0 until the voice returns.
    const auto first_zero_run = std::search_n(output.begin() + 5000, output.end(), 4000, 0.0f);
    ASSERT_NE(first_zero_run, output.end());
    const std::size_t closed_at = std::size_t(first_zero_run - output.begin());
    // The gate cannot close before 9600 quiet samples have passed, hence 14600 as the lower bound.
    // The upper bound of 29600 leaves at least 10400 samples in which the silence is checked.
    EXPECT_GT(closed_at, 5000u + 9600u);
    EXPECT_LT(closed_at, 5000u + 9600u + 15000u);
    for (std::size_t n = closed_at; n < 40000; ++n) ASSERT_EQ(output[n], 0.0f) << n;
    // The gate opens again once the returning voice lifts the energy above 1e-6.
    EXPECT_TRUE(std::any_of(output.begin() + 40000, output.end(), [](float s) { return s != 0.0f; }));
  }
}

TEST(VocoderTest, BandBankIsRelaidWithoutAllocating) {
  Vocoder vocoder;
  std::vector<float> block = testing::seeded_noise(480, 0.3f);
  run(vocoder, block);
  for (const std::uint32_t bands : {32u, 2u, 64u, 16u}) {
    SCOPED_TRACE(bands);
    ASSERT_TRUE(vocoder.set_params(vocoder_params(Value{{"num_bands", bands}, {"waveform", "supersaw"}})).has_value());
    // Counting starts after set_params, which may allocate. The three process calls may not,
    // though the band count is new and the rate goes to 44.1 kHz and back.
    testing::AllocationCounter counter;
    vocoder.process(block, kRate);
    vocoder.process(block, 44100);
    vocoder.process(block, kRate);
    EXPECT_EQ(counter.count(), 0u);
  }
  for (const auto* waveform : {"sawtooth", "square", "noise", "unison", "chord", "supersaw"}) {
    SCOPED_TRACE(waveform);
    // A carrier far above half the sample rate and a negative attack are accepted; the output must
    // still stay finite and bounded. fat_synth is not in the list because it is stored as
    // supersaw, as the next test shows.
    ASSERT_TRUE(vocoder.set_params(vocoder_params(Value{{"waveform", waveform}, {"carrier_freq", 60000}, {"attack_ms", -5}}))
                    .has_value());
    const std::vector<float> output = run(vocoder, testing::seeded_noise(4800, 0.3f));
    for (const float sample : output) ASSERT_TRUE(std::isfinite(sample) && std::fabs(sample) < 10.0f);
  }
}

TEST(VocoderTest, ParamsAreReadWithTheReadersMessages) {
  const struct {
    const char* name;
    Value extra;
    const char* error;
  } cases[] = {
      {"negative bands", Value{{"num_bands", -1}}, "invalid value: integer `-1`, expected u32"},
      {"fractional bands", Value{{"num_bands", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {"unknown carrier", Value{{"waveform", "pulse"}},
       "unknown variant `pulse`, expected one of `sawtooth`, `square`, `noise`, `unison`, `chord`, `fat_synth`, `supersaw`"},
      {"note too high", Value{{"melody", Value::array({Value{{"note", 256}, {"beats", 1}}})}},
       "invalid value: integer `256`, expected u8"},
      {"fractional note", Value{{"melody", Value::array({Value{{"note", 1.5}, {"beats", 1}}})}},
       "invalid type: floating point `1.5`, expected u8"},
      {"unknown note key", Value{{"melody", Value::array({Value{{"note", 60}, {"beats", 1}, {"pitch", 1}}})}},
       "unknown field `pitch`, expected `note` or `beats`"},
      {"melody not a list", Value{{"melody", 5}}, "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vocoder vocoder;
    // The bad field is laid over an otherwise valid record, so the message can come only from that
    // field.
    testing::expect_set_params(vocoder, vocoder_params(c.extra), c.error);
  }
  Vocoder vocoder;
  // A record may also be an array of the fields in order, but then four of the eight elements are
  // not enough.
  const auto short_array = vocoder.set_params(Value::array({100, 16, 5, 50}));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().text(), "invalid length 4, expected struct VocoderParams with 8 elements");
  ASSERT_TRUE(vocoder
                  .set_params(vocoder_params(Value{{"waveform", "fat_synth"}, {"num_bands", 40}, {"unknown", 1},
                                                   {"melody", Value::array({Value::array({60, 0.5})})}}))
                  .has_value());
  // The stored record is normalised: the unknown key is dropped, fat_synth becomes supersaw, the
  // note pair becomes an object and the missing tempo is filled in with 120.
  EXPECT_EQ(vocoder.params(), (Value{{"carrier_freq", 100.0}, {"num_bands", 40}, {"attack_ms", 5.0}, {"release_ms", 50.0},
                                     {"mix", 1.0}, {"waveform", "supersaw"},
                                     {"melody", Value::array({Value{{"beats", 0.5}, {"note", 60}}})}, {"tempo_bpm", 120.0}}));
  // What params() returns must be accepted again, so that a saved record can be loaded.
  EXPECT_TRUE(vocoder.set_params(vocoder.params()).has_value());
}

}  // namespace
}  // namespace kivo::dsp::vocoder_test
