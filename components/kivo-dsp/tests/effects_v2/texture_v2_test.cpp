// The saturator, the granular cloud and the whisper effect of the second generation.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effect_contracts.h"
#include "effects/filter_response.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/granular_v2/granular_v2.h"
#include "effects_v2/saturator/saturator.h"
#include "effects_v2/whisper_v2/whisper_v2.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::texture_v2_test {
namespace {

using base::json::Value;
using testing::run_in_blocks;

// `input` delayed by `delay` samples, zeros in front.
std::vector<float> delayed(const std::vector<float>& input, std::size_t delay) {
  // The result keeps the input's length, so the last `delay` samples are dropped. `delay` must not
  // exceed input.size(), because the unsigned subtraction below would wrap.
  std::vector<float> output(input.size(), 0.0f);
  std::copy_n(input.begin(), input.size() - delay, output.begin() + std::ptrdiff_t(delay));
  return output;
}

// Magnitude of the component at `frequency_hz` in x[from, to) (a single DFT bin).
double tone_magnitude(const std::vector<float>& x, std::size_t from, std::size_t to, double frequency_hz,
                      double rate) {
  // Summing against cosine and sine and taking hypot makes the result independent of the tone's
  // phase. The factor 2 / N turns the sum into the amplitude of a real sine. This is exact when
  // the window holds whole cycles: 24000 samples at 48 kHz hold 500 cycles of 1000 Hz and 110
  // cycles of 220 Hz, so other whole-cycle tones do not leak in.
  double re = 0.0, im = 0.0;
  for (std::size_t n = from; n < to; ++n) {
    const double phase = 2.0 * std::numbers::pi * frequency_hz * double(n) / rate;
    re += x[n] * std::cos(phase);
    im -= x[n] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / double(to - from);
}

// Builds an effect and applies one parameter record before its first block. A refused record fails
// the test but still returns the effect; the error text is read only in that failing case.
template <class T>
std::unique_ptr<T> configured(const Value& record) {
  auto effect = std::make_unique<T>();
  const auto ok = effect->set_params(record);
  EXPECT_TRUE(ok.has_value()) << ok.error().text();
  return effect;
}

TEST(SaturatorTest, MixZeroIsTheInputTwentyFourSamplesLate) {
  const std::vector<float> voice = testing::seeded_noise(4800, 0.9f);
  for (const std::uint32_t rate : {48000u, 44100u, 192000u}) {
    SCOPED_TRACE(rate);
    // A drive of 30 dB would bend the wet path heavily, so exact equality shows that at mix 0
    // nothing of the curve reaches the output, from the first sample on. The delay is 24 samples
    // at all three rates, so it is a fixed count and not a fixed time.
    auto saturator = configured<Saturator>(Value{{"mix", 0}, {"drive_db", 30}});
    EXPECT_EQ(run_in_blocks(*saturator, voice, 480, rate), delayed(voice, 24));
  }
}

// A curve with f(-x) = -f(x) turns a sine into odd harmonics alone. A bias shifts the working
// point, breaks that symmetry and brings in the second harmonic.
TEST(SaturatorTest, ASymmetricCurveMakesOddHarmonicsOnly) {
  const std::vector<float> sine = testing::sine(48000, 0.5f, 1000.0f, 48000.0f);
  struct Case {
    float bias;
    bool want_even;
  };
  for (const Case& c : {Case{0.0f, false}, Case{0.3f, true}}) {
    SCOPED_TRACE(c.bias);
    auto saturator = configured<Saturator>(Value{{"drive_db", 24}, {"bias", c.bias}});
    const std::vector<float> out = run_in_blocks(*saturator, sine, 480);
    // The first half second is left out so that start-up does not count. The other half holds
    // whole cycles of the fundamental and of the harmonics, which is what makes a bound as small
    // as 1e-5 usable.
    const double third = tone_magnitude(out, 24000, 48000, 3000.0, 48000.0);
    const double second = tone_magnitude(out, 24000, 48000, 2000.0, 48000.0);
    const double fourth = tone_magnitude(out, 24000, 48000, 4000.0, 48000.0);
    // Checked with and without bias: an effect that passed the sine through undistorted would also
    // have no even harmonics, and fails here.
    EXPECT_GT(third, 0.01);
    if (c.want_even) {
      EXPECT_GT(second, 0.01);
    } else {
      EXPECT_LT(second, 1e-5);
      EXPECT_LT(fourth, 1e-5);
    }
  }
}

// At tone 1 the response is about +3 dB far above the pivot and -3 dB far below it, and a negative
// tone mirrors this. At tone 0 a 1000 Hz sine keeps its level, although the curve sits in the
// path.
TEST(SaturatorTest, QuietInputPassesAtUnityAndToneTiltsAroundTwelveHundredHertz) {
  struct Case {
    float tone;
    float frequency_hz;
    double want_db;
  };
  for (const Case& c : {Case{0.0f, 1000.0f, 0.0}, Case{1.0f, 15000.0f, 3.0}, Case{1.0f, 60.0f, -3.0},
                        Case{-1.0f, 15000.0f, -3.0}}) {
    SCOPED_TRACE(::testing::Message() << c.tone << " at " << c.frequency_hz);
    auto saturator = configured<Saturator>(Value{{"tone", c.tone}});
    const double gain = testing::sine_gain(*saturator, c.frequency_hz, 48000, 1e-3);
    EXPECT_NEAR(testing::to_db(gain), c.want_db, 0.3);
  }
}

// The second run uses different noise at a new rate. If the delay line survived the change, the
// first 24 outputs would be the tail of the earlier noise instead of zeros.
TEST(SaturatorTest, ANewRateClearsTheDryDelay) {
  auto saturator = configured<Saturator>(Value{{"mix", 0}});
  run_in_blocks(*saturator, testing::seeded_noise(960, 0.5f), 480);
  const std::vector<float> voice = testing::seeded_noise(480, 0.5f, 3);
  EXPECT_EQ(testing::run(*saturator, voice, 44100), delayed(voice, 24));
}

TEST(SaturatorTest, RecordsAndLiveEditsAreChecked) {
  // An empty message means that the record is accepted. The last record is an array, whose values
  // are assigned by position instead of by name.
  for (const auto& [input, want] : std::vector<std::pair<Value, std::string_view>>{
           {Value{{"drive_db", 40}}, "drive_db must be between 0 and 36"},
           {Value{{"output_db", -30}, {"bias", 0.6}}, "bias must be between 0 and 0.5"},
           {Value::array({12, 0.2, -0.5}), ""}}) {
    Saturator saturator;
    testing::expect_set_params(saturator, input, want);
  }
  Saturator saturator;
  // Live edits obey the same limits as records: 0.6 is above the 0.5 allowed for bias, while 12
  // lies within 0 to 36 for drive_db.
  EXPECT_FALSE(saturator.set_param("tone", 1.5f));
  EXPECT_FALSE(saturator.set_param("bias", 0.6f));
  EXPECT_TRUE(saturator.set_param("drive_db", 12.0f));
}

TEST(SaturatorTest, FollowsTheEffectContracts) {
  // The contract helpers receive a factory instead of an instance, so they can start from an
  // effect without history.
  const auto make = [] { return std::make_unique<Saturator>(); };
  const std::vector<float> voice = testing::seeded_noise(4800, 0.8f);
  testing::expect_disabled_passes_through(make, voice, voice);
  testing::expect_reset_repeats(make, voice);
  testing::expect_block_size_independent(make, voice);
}

TEST(GranularV2Test, TheCloudHoldsAtMostFortyEightGrains) {
  // Read as grains per second, a density of 200 with 400 ms grains asks for 200 * 0.4 = 80
  // overlapping grains, well above the limit of 48. The 400 blocks last 4 s, ten grain lengths,
  // which leaves time to fill the cloud.
  auto granular = configured<GranularV2>(Value{{"density", 200}, {"grain_ms", 400}});
  const std::vector<float> voice = testing::seeded_noise(480, 0.5f);
  std::size_t most = 0;
  for (int block = 0; block < 400; ++block) {
    std::vector<float> io = voice;
    granular->process(io, 48000);
    most = std::max(most, granular->active_grains());
    ASSERT_LE(granular->active_grains(), 48u);
  }
  // The limit must also be reached; without this check an empty cloud would pass the loop.
  EXPECT_EQ(most, 48u);
}

TEST(GranularV2Test, FreezeLatchesAfterGrainPlusSpreadOfLoudInput) {
  auto granular = configured<GranularV2>(Value{{"freeze", 1}});
  // Grain plus spread is 200 ms by default, or 9600 samples at 48 kHz. This block ends one sample
  // short, and the single sample after it completes the count, so the latch is exact to the sample
  // and not tied to block ends.
  std::vector<float> loud(9599, 0.5f);
  granular->process(loud, 48000);
  EXPECT_FALSE(granular->is_frozen());
  std::vector<float> one(1, 0.5f);
  granular->process(one, 48000);
  EXPECT_TRUE(granular->is_frozen());
  std::vector<float> quiet(4800, 0.0f);
  granular->process(quiet, 48000);
  EXPECT_TRUE(granular->is_frozen());
  // Silence does not release the latch, but a record with freeze 0 does, seen once the next block
  // has run.
  ASSERT_TRUE(granular->set_params(Value{{"freeze", 0}}));
  granular->process(one, 48000);
  EXPECT_FALSE(granular->is_frozen());
}

TEST(GranularV2Test, MixZeroIsDryAndSilenceStaysSilentAfterReset) {
  const std::vector<float> voice = testing::seeded_noise(48000, 0.5f);
  GranularV2 granular;
  run_in_blocks(granular, voice, 480);
  ASSERT_TRUE(granular.set_params(Value{{"mix", 0}}));
  run_in_blocks(granular, voice, 480);  // the mix glides to 0
  // Exact equality needs the mix glide to land on 0 itself, and a dry path without delay.
  EXPECT_EQ(run_in_blocks(granular, voice, 480), voice);

  GranularV2 cloud;
  run_in_blocks(cloud, voice, 480);
  // Captured sound and running grains must both go on reset, since either would leave something
  // non-zero in the half second of silence.
  cloud.reset();
  const std::vector<float> silence(24000, 0.0f);
  EXPECT_EQ(run_in_blocks(cloud, silence, 480), silence);
}

TEST(GranularV2Test, TheCaptureRingFollowsTheRateAndBlocksNeverAllocate) {
  struct Case {
    std::uint32_t rate;
    std::size_t want;
  };
  GranularV2 granular;
  EXPECT_EQ(granular.capture_length(), 131072u);
  const std::vector<float> voice = testing::seeded_noise(480, 0.5f);
  // Each length is the smallest power of two that holds two seconds: 2 * 44100 = 88200 gives
  // 131072, and 2 * 96000 = 192000 gives 262144. The rates jump from lowest to highest and back,
  // so growing the ring must not need new memory.
  for (const Case& c : {Case{8000, 16384}, Case{192000, 524288}, Case{44100, 131072}, Case{96000, 262144}}) {
    SCOPED_TRACE(c.rate);
    std::vector<float> io = voice;
    // Created after the input copy, whose own allocation would otherwise be counted.
    testing::AllocationCounter counter;
    granular.process(io, c.rate);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(granular.capture_length(), c.want);
  }
  // One hertz below 8000 the block is replaced by zeros, not passed through.
  EXPECT_EQ(testing::run(granular, voice, 7999), std::vector<float>(480, 0.0f));
}

TEST(GranularV2Test, RecordsAreCheckedAndNothingIsLive) {
  GranularV2 granular;
  testing::expect_set_params(granular, Value{{"grain_ms", 5}}, "grain_ms must be between 10 and 400");
  testing::expect_set_params(granular, Value{{"mix", 2}, {"pitch", 13}}, "pitch must be between -12 and 12");
  EXPECT_TRUE(granular.param_descriptors().empty());
  // The value itself is harmless; set_param refuses it because this effect offers no live
  // parameters.
  EXPECT_FALSE(granular.set_param("mix", 0.5f));
  const auto make = [] { return std::make_unique<GranularV2>(); };
  const std::vector<float> voice = testing::seeded_noise(9600, 0.5f);
  testing::expect_disabled_passes_through(make, voice, voice);
  testing::expect_block_size_independent(make, voice);
}

TEST(WhisperV2Test, LatencyIsOneFrameLessOneSample) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t want;
  };
  WhisperV2 whisper;
  EXPECT_EQ(whisper.latency_samples(), 511u);
  const std::vector<float> voice = testing::seeded_noise(480, 0.5f);
  // The frames behind these figures are 256, 512, 1024 and 2048 samples, so 44100 Hz gives 512 - 1
  // = 511. The frame grows with the rate, and switching between sizes must not allocate.
  for (const Case& c : {Case{16000, 255}, Case{96000, 1023}, Case{192000, 2047}, Case{44100, 511}, Case{8000, 255},
                        Case{176400, 2047}, Case{88200, 1023}}) {
    SCOPED_TRACE(c.rate);
    std::vector<float> io = voice;
    testing::AllocationCounter counter;
    whisper.process(io, c.rate);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(whisper.latency_samples(), c.want);
  }
}

TEST(WhisperV2Test, MixZeroDelaysAndAperiodicityZeroResynthesises) {
  const std::vector<float> voice = testing::seeded_noise(9600, 0.5f);
  for (const std::uint32_t rate : {48000u, 16000u}) {
    SCOPED_TRACE(rate);
    auto dry = configured<WhisperV2>(Value{{"mix", 0}});
    // The latency follows the rate of the last block, so one sample is run first; otherwise the 16
    // kHz pass would read 511 instead of 255. That sample is zero, so it leaves nothing audible in
    // the delay.
    run_in_blocks(*dry, {0.0f}, 1, rate);
    const std::size_t latency = dry->latency_samples();
    EXPECT_EQ(run_in_blocks(*dry, voice, 480, rate), delayed(voice, latency));

    auto clean = configured<WhisperV2>(Value{{"aperiodicity", 0}, {"gain_db", 0}});
    const std::vector<float> out = run_in_blocks(*clean, voice, 480, rate);
    const std::vector<float> want = delayed(voice, latency);
    // Resynthesis rounds, hence a tolerance instead of equality. The comparison skips twice the
    // latency, 1022 samples at 48 kHz, to leave out the start-up.
    for (std::size_t n = 2 * latency; n < voice.size(); ++n) ASSERT_NEAR(out[n], want[n], 1e-4f) << "sample " << n;
  }
}

TEST(WhisperV2Test, FullAperiodicityReplacesTheVoiceWithNoiseOfItsLevel) {
  const std::vector<float> sine = testing::sine(48000, 0.3f, 220.0f, 48000.0f);
  // With the low cut at 0, the loss of the 220 Hz tone cannot be put down to a filter, and with
  // gain and air at 0 dB the level can be compared with the input.
  auto whisper = configured<WhisperV2>(Value{{"gain_db", 0}, {"low_cut_hz", 0}, {"air_db", 0}});
  const std::vector<float> out = run_in_blocks(*whisper, sine, 480);
  const double tone = tone_magnitude(out, 24000, 48000, 220.0, 48000.0);
  EXPECT_LT(tone, 0.1 * 0.3);  // the tone is gone
  const float level = testing::rms_between(out, 24000, 48000) / testing::rms_between(sine, 24000, 48000);
  EXPECT_GT(level, 0.3f);
  EXPECT_LT(level, 3.0f);
}

TEST(WhisperV2Test, RecordsAreCheckedAndOddRatesAreSilenced) {
  WhisperV2 whisper;
  testing::expect_set_params(whisper, Value{{"breath_cutoff_hz", 400}},
                             "breath_cutoff_hz must be between 500 and 8000");
  testing::expect_set_params(whisper, Value{{"gain_db", 13}}, "gain_db must be between -24 and 12");
  EXPECT_FALSE(whisper.set_param("mix", 0.5f));
  // After two refused records the effect still runs, and at 4000 Hz it writes zeros.
  EXPECT_EQ(testing::run(whisper, testing::seeded_noise(480, 0.5f), 4000), std::vector<float>(480, 0.0f));
  const auto make = [] { return std::make_unique<WhisperV2>(); };
  const std::vector<float> voice = testing::seeded_noise(4800, 0.5f);
  testing::expect_disabled_passes_through(make, voice, voice);
  testing::expect_block_size_independent(make, voice);
}

}  // namespace
}  // namespace kivo::dsp::texture_v2_test
