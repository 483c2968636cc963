/*
 * Drives the two-voice harmonizer with sines and quiet noise and checks its output both sample by
 * sample and by spectrum. Most tests build a parameter record with `required`, change single keys,
 * apply it through `harmonizer` and process the input in blocks with `run`. Timing and gain are
 * checked by comparing whole outputs, exactly where possible, while pitch is read from a windowed
 * spectrum once the start of the output has been skipped. The effect's gate, shifter heads and
 * delay line length show when its state restarts.
 */
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/harmonizer/harmonizer.h"
#include "effects/signals.h"
#include "fft/complex_fft.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::harmonizer_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;
// 28 ms at 48 kHz. The dry voice is delayed by this much too, so tests of the dry path compare
// output[n] with input[n - kLatency].
constexpr std::size_t kLatency = 1344;

// `block` processed in 10 ms blocks.
std::vector<float> run(Effect& effect, const std::vector<float>& block, std::uint32_t rate = kRate) {
  return testing::run_in_blocks(effect, block, 480, rate);
}

// The five keys a record can't leave out; the others then take their defaults, such as a dry level
// of 1 and no scale.
Value required(float interval_1, float interval_2, float level_1, float level_2, float mix) {
  return Value{{"interval_1", interval_1}, {"interval_2", interval_2}, {"level_1", level_1}, {"level_2", level_2},
               {"mix", mix}};
}

std::unique_ptr<Harmonizer> harmonizer(const Value& params) {
  auto effect = std::make_unique<Harmonizer>();
  const auto applied = effect->set_params(params);
  EXPECT_TRUE(applied.has_value()) << applied.error().message;
  return effect;
}

// Power per bin of a Hann-windowed, zero-padded 65536-point spectrum (bins of rate / 65536 Hz).
std::vector<double> power_spectrum(std::span<const float> samples) {
  constexpr std::size_t kSize = 65536;
  ComplexFft fft(kSize);
  std::vector<std::complex<float>> bins(kSize);
  // Samples past 65536 are ignored and a shorter input is padded with zeros. The window spans the
  // n samples used, not the whole transform.
  const std::size_t n = std::min(samples.size(), kSize);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    bins[i] = static_cast<float>(samples[i] * w);
  }
  fft.forward(bins);
  // The input is real, so the upper half of the spectrum mirrors the lower and is dropped.
  std::vector<double> power(kSize / 2);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(bins[k]);
  return power;
}

// Both edges are truncated to a bin and included: 325 to 335 Hz at 0.732 Hz per bin sums bins 443
// to 457. `high_hz` must stay below half of kRate, where the spectrum ends.
double band_power(const std::vector<double>& power, double low_hz, double high_hz) {
  const double hz_per_bin = static_cast<double>(kRate) / 65536.0;
  double sum = 0.0;
  for (auto k = static_cast<std::size_t>(low_hz / hz_per_bin); k <= static_cast<std::size_t>(high_hz / hz_per_bin); ++k) {
    sum += power[k];
  }
  return sum;
}

double dominant_frequency_hz(std::span<const float> samples) {
  const std::vector<double> power = power_spectrum(samples);
  // The search leaves out the first and last bins so that the peak has a neighbour on each side
  // for the parabola.
  std::size_t peak = 1;
  for (std::size_t k = 1; k + 1 < power.size(); ++k) {
    if (power[k] > power[peak]) peak = k;
  }
  const double a = std::log(power[peak - 1]);
  const double b = std::log(power[peak]);
  const double c = std::log(power[peak + 1]);
  // The logs are of power, twice those of magnitude, but the factor cancels in the quotient. The
  // input must not be silent, as the log of zero power gives no usable peak.
  return (static_cast<double>(peak) + 0.5 * (a - c) / (a - 2.0 * b + c)) * kRate / 65536.0;
}

TEST(HarmonizerTest, StartsWithItsDefaultsAndLatency) {
  Harmonizer effect;
  EXPECT_EQ(effect.type_id(), "harmonizer");
  EXPECT_EQ(effect.display_name(), "Harmonizer");
  EXPECT_EQ(chain_sort_key(effect), 20);
  EXPECT_EQ(effect.latency_samples(), kLatency);
  EXPECT_EQ(effect.stereo_class(), StereoClass::MonoOnly);
  EXPECT_TRUE(effect.param_descriptors().empty());
  // 20 ms at 48 kHz, the longest voice delay, plus one sample.
  EXPECT_EQ(effect.voice_line_samples(), 961u);
  Value want = required(4.0f, 7.0f, 0.6f, 0.5f, 0.7f);
  for (const char* key : {"dry_level", "wet_level"}) want[key] = 1.0;
  for (const char* key : {"output_trim_db", "voice_1_delay_ms", "voice_2_delay_ms", "voice_1_detune_cents",
                          "voice_2_detune_cents"}) {
    want[key] = 0.0;
  }
  want["scale"] = nullptr;
  want["key"] = "C";
  // The suffix matters: 0.8f widened to double is not equal to 0.8, while the 1.0 and 0.0 above
  // are exact in both types.
  want["pretune"] = 0.8f;
  EXPECT_EQ(effect.params(), want);
  const std::string text = effect.params().dump();
  EXPECT_EQ(text.substr(0, 14), R"({"dry_level":1)");  // members in ascending key order
  for (std::size_t voice = 0; voice < 2; ++voice) {
    EXPECT_EQ(effect.shifter(voice).head_a(), 15040.0);
    EXPECT_EQ(effect.shifter(voice).head_b(), 15552.0);
  }
}

TEST(HarmonizerTest, ReadsItsRecordWithTheReadersMessages) {
  // Arrays are read by position, with the scale at index 12, the key at 13 and `pretune` last.
  // Five elements are enough and 15 are the limit. Scale and key names are stored in one spelling,
  // so "Major" reads back as "major" and "Bb" as "ASharp".
  const struct {
    const char* name;
    Value input;
    std::string error;  // empty: accepted
    Value scale;
    Value key;
  } cases[] = {
      {"five required keys", required(3, -5, 1, 1, 1), "", nullptr, "C"},
      {"array of five", Value::array({3, -5, 1, 1, 1}), "", nullptr, "C"},
      {"scale and key by alias", [] {
         Value v = required(3, -5, 1, 1, 1);
         v["scale"] = "Major";
         v["key"] = "Bb";
         return v;
       }(), "", "major", "ASharp"},
      {"null scale", [] {
         Value v = required(3, -5, 1, 1, 1);
         v["scale"] = nullptr;
         return v;
       }(), "", nullptr, "C"},
      {"array with a scale", Value::array({3, -5, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, "blues", "F#"}), "", "blues",
       "FSharp"},
      {"missing interval", Value{{"interval_2", 7}, {"level_1", 1}, {"level_2", 1}, {"mix", 1}},
       "missing field `interval_1`", {}, {}},
      {"empty array", Value::array(), "invalid length 0, expected struct HarmonizerParams with 15 elements", {}, {}},
      {"array of four", Value::array({3, -5, 1, 1}), "invalid length 4, expected struct HarmonizerParams with 15 elements",
       {}, {}},
      {"array too long", Value::array({3, -5, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, nullptr, "C", 0.8, 1}),
       "invalid length 16, expected fewer elements in array", {}, {}},
      {"capital chromatic", [] {
         Value v = required(3, -5, 1, 1, 1);
         v["scale"] = "Chromatic";
         return v;
       }(),
       "unknown variant `Chromatic`, expected one of `chromatic`, `Major`, `major`, `Minor`, `minor`, `Pentatonic`, "
       "`pentatonic`, `Blues`, `blues`",
       {}, {}},
      {"key as a number", [] {
         Value v = required(3, -5, 1, 1, 1);
         v["key"] = 5;
         return v;
       }(), "invalid type: integer `5`, expected string or map", {}, {}},
      {"not a record", true, "invalid type: boolean `true`, expected struct HarmonizerParams", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harmonizer effect;
    const Value before = effect.params();
    const auto result = effect.set_params(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(effect.params()["scale"], c.scale);
      EXPECT_EQ(effect.params()["key"], c.key);
      EXPECT_EQ(effect.params()["interval_2"], -5.0);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
      // A record that fails must change nothing, including the fields read before the error.
      EXPECT_EQ(effect.params(), before);
    }
  }
}

TEST(HarmonizerTest, VoiceRatioFollowsPretuneAndScale) {
  // Each estimate pairs a frequency with its note number: 2^(0.5/12) = 1.0293 puts the first half
  // a semitone above middle C, note 60.
  const YinEstimate sung_60_5{261.6256f * 1.0293f, 0.9f, 60.5f, true};
  const YinEstimate sung_60_4{261.6256f * 1.0234f, 0.9f, 60.4f, true};
  const YinEstimate sung_e{329.6276f, 0.9f, 64.0f, true};
  const YinEstimate unvoiced{};
  HarmonizerParams plain;
  HarmonizerParams major;
  major.scale = MusicalScale::Major;
  // With pretune off, the expected semitones come from the scale alone.
  major.pretune = 0.0f;
  HarmonizerParams no_pretune;
  no_pretune.pretune = 0.0009f;
  // Pretune adds its share of the distance to the nearest note: 60.5 goes to 61, so 4 + 0.8 * 0.5
  // = 4.4, and 60.4 goes to 60, so 4 - 0.8 * 0.4 = 3.68. In C major, E plus 4 is note 68, midway
  // between G and A, and the tie goes down to 67, which leaves 3 semitones.
  const struct {
    const char* name;
    float interval;
    YinEstimate estimate;
    const HarmonizerParams& params;
    double semitones;
  } cases[] = {
      {"pretune pulls 60.5 up by 0.4", 4.0f, sung_60_5, plain, 4.4},
      {"pretune pulls 60.4 down by 0.32", 4.0f, sung_60_4, plain, 3.68},
      {"pretune below 0.001 is off", 4.0f, sung_60_4, no_pretune, 4.0},
      {"major third above E snaps to G", 4.0f, sung_e, major, 3.0},
      {"fifth above E is B, in the scale", 7.0f, sung_e, major, 7.0},
      {"unvoiced with a scale: raw interval", 4.0f, unvoiced, major, 4.0},
      {"unvoiced without a scale: pretune of note 0", -5.0f, unvoiced, plain, -5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(harmony_voice_ratio(c.interval, c.estimate, c.params), std::exp2(c.semitones / 12.0), 1e-5);
  }
}

TEST(HarmonizerTest, UnvoicedInputIsTheDryVoiceDelayed) {
  Harmonizer effect;
  // Noise this quiet never opens the gate, so the default voices add nothing and the delayed input
  // must come out bit for bit.
  const std::vector<float> input = testing::seeded_noise(8000, 0.0009f);
  const std::vector<float> output = run(effect, input);
  EXPECT_EQ(effect.gate(), 0.0f);
  for (std::size_t n = 0; n < kLatency; ++n) ASSERT_EQ(output[n], 0.0f);
  for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]);
}

TEST(HarmonizerTest, AddsVoicesAtTheChosenIntervals) {
  const std::vector<float> input = testing::sine(2 * kRate, 0.5f, 220.0f, kRate);
  const struct {
    float interval;
    double want_hz;
    double tolerance_hz;
  } cases[] = {{12.0f, 440.0, 2.0}, {-12.0f, 110.0, 1.0}, {7.0f, 329.63, 2.0}, {-5.0f, 164.81, 1.5}};
  // With the dry level and the second voice at zero, the shifted voice is all that sounds.
  // Expected pitches are 220 * 2^(interval / 12).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    Value params = required(c.interval, 0, 1, 0, 1);
    params["dry_level"] = 0;
    auto effect = harmonizer(params);
    const std::vector<float> output = run(*effect, input);
    EXPECT_EQ(effect->gate(), 1.0f);
    // Half a second is skipped so that the latency and the opening of the gate don't blur the
    // peak. The 72000 samples left still fill the 65536-point transform.
    EXPECT_NEAR(dominant_frequency_hz(std::span(output).subspan(kRate / 2)), c.want_hz, c.tolerance_hz);
  }

  Value both = required(7, -5, 1, 1, 1);
  both["dry_level"] = 0;
  auto effect = harmonizer(both);
  const std::vector<float> output = run(*effect, input);
  const std::vector<double> power = power_spectrum(std::span(output).subspan(kRate / 2));
  const double fifth = band_power(power, 325.0, 335.0);
  const double fourth_below = band_power(power, 161.0, 169.0);
  // The sung pitch itself must be nearly absent, as the dry voice is off and both voices are
  // shifted away from it.
  const double sung = band_power(power, 216.0, 224.0);
  EXPECT_GT(fifth, 20.0 * sung);
  EXPECT_GT(fourth_below, 20.0 * sung);
}

TEST(HarmonizerTest, LimitsParametersWhereTheyAreUsed) {
  // Each pair sounds the same: the first value acts as the second.
  const struct {
    const char* key;
    float given;
    float used;
  } cases[] = {
      {"voice_1_delay_ms", 25.0f, 20.0f},     {"output_trim_db", 20.0f, 12.0f}, {"output_trim_db", -40.0f, -24.0f},
      {"dry_level", 2.0f, 1.5f},              {"wet_level", -1.0f, 0.0f},      {"mix", 2.0f, 1.0f},
      {"voice_1_detune_cents", 80.0f, 50.0f}, {"level_1", 3.0f, 1.0f},         {"pretune", 5.0f, 1.0f},
  };
  const std::vector<float> input = testing::sine(20000, 0.5f, 230.0f, kRate);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.given);
    Value given = required(4, 7, 0.6f, 0.5f, 0.7f);
    given[c.key] = c.given;
    // `set_params` accepts the out-of-range value, since `harmonizer` expects success, so the
    // limit shows in the sound and not as an error. Outputs are compared exactly.
    Value used = given;
    used[c.key] = c.used;
    EXPECT_EQ(run(*harmonizer(given), input), run(*harmonizer(used), input));
  }
}

TEST(HarmonizerTest, VoiceDelayAndGainsShapeTheMix) {
  const std::vector<float> input = testing::sine(20000, 0.5f, 230.0f, kRate);
  Value voices = required(4, 7, 0.6f, 0.5f, 0.7f);
  voices["dry_level"] = 0;
  Value delayed = voices;
  delayed["voice_1_delay_ms"] = 20;
  delayed["voice_2_delay_ms"] = 20;
  const std::vector<float> prompt = run(*harmonizer(voices), input);
  const std::vector<float> late = run(*harmonizer(delayed), input);
  // 20 ms is 960 samples. With the dry voice off, delaying both voices equally shifts the whole
  // output, which makes an exact comparison possible.
  for (std::size_t n = 0; n < 960; ++n) ASSERT_EQ(late[n], 0.0f);
  for (std::size_t n = 960; n < late.size(); ++n) ASSERT_EQ(late[n], prompt[n - 960]) << n;

  Value trimmed = voices;
  trimmed["output_trim_db"] = 12;
  const std::vector<float> louder = run(*harmonizer(trimmed), input);
  // 12 dB is 10^(12/20) = 3.981072.
  for (std::size_t n = 0; n < louder.size(); ++n) ASSERT_NEAR(louder[n], prompt[n] * 3.981072f, 1e-5f) << n;

  // Either control at zero removes the voices, yet the dry voice keeps its full level: `mix`
  // scales the voices and does not fade the dry signal.
  for (const char* silent : {"mix", "wet_level"}) {
    SCOPED_TRACE(silent);
    Value dry_only = required(4, 7, 0.6f, 0.5f, 0.7f);
    dry_only[silent] = 0;
    const std::vector<float> output = run(*harmonizer(dry_only), input);
    for (std::size_t n = kLatency; n < output.size(); ++n) ASSERT_EQ(output[n], input[n - kLatency]);
  }
}

TEST(HarmonizerTest, SwitchingVoiceTwoRestartsIt) {
  auto effect = harmonizer(required(4, 7, 0.6f, 0.5f, 0.7f));
  const std::vector<float> input = testing::sine(8000, 0.5f, 230.0f, kRate);
  run(*effect, input);
  // Makes sure the head has moved, or the restart checks below would prove nothing.
  ASSERT_NE(effect->shifter(1).head_a(), 15040.0);
  const auto expect_restarted = [&] {
    EXPECT_EQ(effect->shifter(1).head_a(), 15040.0);
    EXPECT_EQ(effect->shifter(1).head_b(), 15552.0);
    EXPECT_EQ(effect->shifter(1).write_index(), 0u);
  };
  // An interval of 0.005 semitones is close enough to zero to switch the voice off, even with its
  // level at 0.5.
  ASSERT_TRUE(effect->set_params(required(4, 0.005f, 0.6f, 0.5f, 0.7f)).has_value());  // off
  expect_restarted();
  run(*effect, input);
  expect_restarted();  // an inactive voice is left alone
  ASSERT_TRUE(effect->set_params(required(4, 7, 0.6f, 0.5f, 0.7f)).has_value());  // on again
  expect_restarted();
  run(*effect, input);
  const double moved = effect->shifter(1).head_a();
  ASSERT_TRUE(effect->set_params(required(4, 5, 0.6f, 0.7f, 0.7f)).has_value());  // still on
  // Changing the interval or level of a voice that stays on must not move its heads, which would
  // break the running sound.
  EXPECT_EQ(effect->shifter(1).head_a(), moved);
}

TEST(HarmonizerTest, ResetAndNewRatesRestartFromSilence) {
  const std::vector<float> input = testing::sine(9000, 0.5f, 230.0f, kRate);
  const Value params = required(4, -3, 0.8f, 0.6f, 0.9f);
  const std::vector<float> want = run(*harmonizer(params), input);

  auto reused = harmonizer(params);
  // Another pitch and length leave state behind that would show in the comparison if reset missed
  // some of it.
  run(*reused, testing::sine(7000, 0.5f, 300.0f, kRate));
  reused->reset();
  EXPECT_EQ(reused->gate(), 0.0f);
  EXPECT_EQ(reused->shifter(0).head_a(), 15040.0);
  EXPECT_EQ(run(*reused, input), want);

  auto moved = harmonizer(params);
  run(*moved, input);
  // An empty block is enough to switch the rate. The delay line grows to 20 ms at 96 kHz plus one
  // sample, 1921, and keeps that length on the way back to 48 kHz.
  moved->process({}, 96000);
  EXPECT_EQ(moved->voice_line_samples(), 1921u);
  EXPECT_EQ(moved->shifter(0).sample_rate(), 96000u);
  EXPECT_EQ(moved->gate(), 0.0f);
  moved->process({}, 48000);
  EXPECT_EQ(moved->voice_line_samples(), 1921u);
  EXPECT_EQ(moved->shifter(1).sample_rate(), 48000u);
}

TEST(HarmonizerTest, DisabledLeavesTheBlockUntouched) {
  Harmonizer effect;
  effect.set_enabled(false);
  const std::vector<float> input = testing::sine(3000, 0.5f, 230.0f, kRate);
  // Disabled means no latency either: the output equals the input without the 1344-sample shift.
  EXPECT_EQ(run(effect, input), input);
  EXPECT_EQ(effect.gate(), 0.0f);
}

TEST(HarmonizerTest, ProcessingAtOneRateAllocatesNothing) {
  Value params = required(4, 7, 0.6f, 0.5f, 0.7f);
  // A scale and a voice delay bring those paths into the measured blocks as well.
  params["scale"] = "minor";
  params["voice_2_delay_ms"] = 12;
  auto effect = harmonizer(params);
  std::vector<float> block = testing::sine(480, 0.5f, 230.0f, kRate);
  // The first block stays outside the count, as setting up for a rate may allocate. The 100 blocks
  // after it cover one second at that same rate.
  effect->process(block, kRate);
  testing::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) effect->process(block, kRate);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kivo::dsp::harmonizer_test
