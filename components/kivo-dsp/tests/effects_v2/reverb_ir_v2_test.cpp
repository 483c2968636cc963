// The zero-latency convolver, the synthetic impulse responses and the convolution reverb v2.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effect_contracts.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/reverb_ir_v2/impulse_response.h"
#include "effects_v2/reverb_ir_v2/reverb_ir_v2.h"
#include "effects_v2/reverb_ir_v2/zero_latency_convolver.h"
#include "helpers/state_variable_filter.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::reverb_ir_v2_test {
namespace {

using base::json::Value;
using testing::run_in_blocks;

// Feeds the samples one by one and keeps the convolver's state, so consecutive calls continue one
// stream: a later call still carries the tail of an earlier one until reset().
std::vector<float> convolve(ZeroLatencyConvolver& convolver, const std::vector<float>& input) {
  std::vector<float> output(input.size());
  for (std::size_t n = 0; n < input.size(); ++n) output[n] = convolver.process_sample(input[n]);
  return output;
}

// Sums in double, so that the measured error is that of the response and not of this sum.
double energy(const std::vector<float>& samples) {
  double sum = 0.0;
  for (const float s : samples) sum += double(s) * s;
  return sum;
}

TEST(ZeroLatencyConvolverTest, ASingleTapDelaysByItsIndex) {
  const std::vector<float> input = testing::seeded_noise(8000, 1.0f);
  // The indices sit on both sides of the seams: 127 is the last tap of the head and 128 the first
  // of segment A, 1023 the last of A and 1024 the first of segment B. 300 and 5000 lie inside A
  // and B, so a partition that is one block early or late shows up as a wrong delay.
  for (const std::size_t index : {0u, 1u, 127u, 128u, 300u, 1023u, 1024u, 5000u}) {
    SCOPED_TRACE(index);
    std::vector<float> response(6000, 0.0f);
    response[index] = 1.0f;
    ZeroLatencyConvolver convolver(response);
    const std::vector<float> output = convolve(convolver, input);
    if (index == 0) {
      EXPECT_EQ(output, input);  // the head alone: exact from the first sample
      continue;
    }
    for (std::size_t n = 0; n < input.size(); ++n) {
      // Before the tap's delay has passed there is no input to repeat, so the output must be zero
      // up to transform rounding.
      const float want = n >= index ? input[n - index] : 0.0f;
      ASSERT_NEAR(output[n], want, 1e-5f) << "sample " << n;
    }
  }
}

TEST(ZeroLatencyConvolverTest, EqualsTheDirectConvolutionOfALongResponse) {
  // 2.5 s at 16000 Hz: head, 7 partitions of segment A and 39 of segment B.
  constexpr std::size_t kLength = 40000;
  // The response and the input use different seeds, so they are not copies of each other. The
  // envelope falls to e^-4, about 0.018, at the end, which keeps even the last partitions audible
  // in the sum.
  std::vector<float> response = testing::seeded_noise(kLength, 1.0f, 3);
  for (std::size_t k = 0; k < kLength; ++k) response[k] *= std::exp(-4.0f * float(k) / float(kLength));
  // The input outlasts the response by 3000 samples, so that the last outputs draw on all 40000
  // taps.
  const std::vector<float> input = testing::seeded_noise(kLength + 3000, 0.5f, 5);
  ZeroLatencyConvolver convolver(response);
  const std::vector<float> output = convolve(convolver, input);
  // A direct sum for each output would take over 900 million products; 200 positions need at most
  // 8 million. The fixed seed makes every run pick the same ones.
  std::mt19937 pick(1);
  std::uniform_int_distribution<std::size_t> where(0, input.size() - 1);
  for (int i = 0; i < 200; ++i) {
    // Samples 0 to 3 are checked in any case, since random picks would rarely hit the start, where
    // only the head contributes.
    const std::size_t n = i < 4 ? std::size_t(i) : where(pick);
    double want = 0.0;
    // The bound keeps n - k from going below zero early on and k within the response later.
    for (std::size_t k = 0; k <= std::min(n, kLength - 1); ++k) want += double(response[k]) * input[n - k];
    // The absolute part of the tolerance carries outputs near zero, where a relative bound alone
    // would ask for more than single precision gives.
    ASSERT_NEAR(output[n], want, 2e-3 + 1e-5 * std::fabs(want)) << "sample " << n;
  }
}

TEST(ZeroLatencyConvolverTest, SegmentsFollowTheResponseLength) {
  struct Case {
    std::size_t length;
    std::size_t a;
    std::size_t b;
  };
  // The head takes 128 taps, A up to 7 partitions of 128 (128 + 7 x 128 = 1024), and B the rest in
  // partitions of 1024, rounded up. So 1025 taps need one B partition for a single tap, and 2049
  // need two.
  for (const Case& c : {Case{128, 0, 0}, Case{129, 1, 0}, Case{1024, 7, 0}, Case{1025, 7, 1}, Case{2049, 7, 2}}) {
    SCOPED_TRACE(c.length);
    const ZeroLatencyConvolver convolver(std::vector<float>(c.length, 0.5f));
    EXPECT_EQ(convolver.segment_a_partitions(), c.a);
    EXPECT_EQ(convolver.segment_b_partitions(), c.b);
  }
}

TEST(ZeroLatencyConvolverTest, LongSilenceCostsNoTransformAndGivesExactZero) {
  ZeroLatencyConvolver convolver(testing::seeded_noise(5000, 1.0f));
  // Fills the delay lines with signal first; a fresh convolver would be silent without having to
  // notice that its slots have emptied.
  convolve(convolver, testing::seeded_noise(3000, 1.0f));
  convolve(convolver, std::vector<float>(12288, 0.0f));  // every slot of both delay lines silent
  // Read only after the flush, because blocks that still hold signal do cost transforms. The 10240
  // samples that follow span ten blocks of 1024, so a transform per block would show in the count.
  const std::uint64_t transforms = convolver.transform_count();
  const std::vector<float> output = convolve(convolver, std::vector<float>(10240, 0.0f));
  EXPECT_EQ(convolver.transform_count(), transforms);
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return s == 0.0f; }));
}

TEST(ZeroLatencyConvolverTest, ResetRepeatsTheOutput) {
  ZeroLatencyConvolver convolver(testing::seeded_noise(3000, 1.0f));
  const std::vector<float> input = testing::seeded_noise(4000, 1.0f, 9);
  const std::vector<float> first = convolve(convolver, input);
  convolver.reset();
  // Compared bit for bit: a leftover in a delay line, or a block position that did not return to
  // its start, would change the second run.
  EXPECT_EQ(convolve(convolver, input), first);
}

TEST(ImpulseResponseTest, LengthFollowsTheDecayUpToTwoAndAHalfSeconds) {
  struct Case {
    std::string_view preset;
    float decay_scale;
    std::uint32_t rate;
    std::size_t want;
  };
  // Both cathedral cases hit the cap: 2.5 s is 120000 samples at 48000 Hz and 480000 at 192000 Hz.
  // The room's 30240 samples are 0.63 s, and an unknown name gets the same length.
  for (const Case& c : {Case{"room", 1.0f, 48000, 30240}, Case{"cathedral", 2.0f, 48000, 120000},
                        Case{"cathedral", 2.0f, 192000, 480000}, Case{"helmet", 0.25f, 48000, 4764},
                        Case{"booth", 0.25f, 48000, 6743}, Case{"no such room", 1.0f, 48000, 30240}}) {
    SCOPED_TRACE(c.preset);
    EXPECT_EQ(synthesize_impulse_response(c.preset, c.decay_scale, 0.5f, c.rate, 0, false).size(), c.want);
  }
}

TEST(ImpulseResponseTest, ResponsesHaveUnitEnergyAndTheShapedSecondChannelPointEightyOne) {
  for (const std::string_view preset : {"room", "hall", "plate", "booth", "helmet", "garage", "cathedral"}) {
    for (const std::uint32_t rate : {8000u, 48000u, 96000u}) {
      SCOPED_TRACE(::testing::Message() << preset << " at " << rate);
      const std::vector<float> main = synthesize_impulse_response(preset, 1.0f, 0.5f, rate, 0, false);
      // The energy is summed in single precision, as the samples are made: unit within its rounding.
      EXPECT_NEAR(energy(main), 1.0, 1e-3);
      std::vector<float> second = synthesize_impulse_response(preset, 1.0f, 0.5f, rate, kStereoImpulseSeed, true);
      EXPECT_NEAR(energy(second), 1.0, 1e-3);
      // Seed and flag both differ from the main response; equal responses would make the side a
      // mere copy of the main reverb.
      EXPECT_NE(second, main);
      shape_stereo_impulse_response(second, rate);
      // An energy of 0.81 corresponds to an amplitude gain of 0.9. Shaping works in place, so the
      // unit energy had to be checked before it.
      EXPECT_NEAR(energy(second), 0.81, 1e-3);
      // 2.5 ms of silence before the second channel starts: 20 samples at 8000 Hz, 120 at 48000
      // Hz, 240 at 96000 Hz.
      const std::size_t gap = std::size_t(0.0025f * float(rate));
      EXPECT_TRUE(std::all_of(second.begin(), second.begin() + gap, [](float s) { return s == 0.0f; }));
    }
  }
}

TEST(ImpulseResponseTest, NoiseDependsOnTheSeedAndTheNameLengthOnly) {
  const auto make = [](std::string_view name, std::uint32_t seed) {
    return synthesize_impulse_response(name, 1.0f, 0.5f, 48000, seed, false);
  };
  EXPECT_EQ(make("room", 0), make("room", 0));
  EXPECT_EQ(make("room", 0), make("xyzw", 0));   // an unknown name of four bytes is "room" with its noise
  // "rooms" is unknown as well and falls back to the room, so the name's length is all that
  // differs.
  EXPECT_NE(make("room", 0), make("rooms", 0));  // five bytes: another noise
  EXPECT_NE(make("room", 0), make("room", 1));
}

// The default effect's response at 48000 Hz: the main path's wet signal for an impulse, with mix 1,
// no predelay and no ducking, through the same high-pass.
std::vector<float> filtered_response(std::string_view preset, float low_cut_hz, std::size_t length) {
  std::vector<float> response = synthesize_impulse_response(preset, 1.0f, 0.5f, 48000, 0, false);
  // Padded before filtering, so that the high-pass rings on past the end of the response as it
  // does in the effect. `length` should not be below the response's own, or the tail is cut.
  response.resize(length, 0.0f);
  StateVariableFilter high_pass;
  high_pass.design(FilterShape::HighPass, low_cut_hz, 48000.0f, 0.707f, 0.0f);
  for (float& s : response) s = high_pass.tick(s);
  return response;
}

// With mix 1 no dry signal is left in the output, and without predelay or ducking it can be
// compared directly with a computed response. The other settings stay at their defaults.
std::unique_ptr<ReverbIrV2> wet_only(std::string_view preset = "room") {
  auto reverb = std::make_unique<ReverbIrV2>();
  EXPECT_TRUE(
      reverb->set_params(Value{{"ir_preset", std::string(preset)}, {"mix", 1}, {"predelay_ms", 0}, {"duck", 0}}));
  return reverb;
}

TEST(ReverbIrV2Test, TheWetSignalStartsOnTheInputsOwnSample) {
  auto reverb = wet_only("plate");
  const std::vector<float> output = run_in_blocks(*reverb, testing::impulse(40000), 480);
  const std::vector<float> want = filtered_response("plate", 150.0f, 40000);
  EXPECT_EQ(output[0], 0.0f);  // the plate's fade-in starts at 0
  // One sample of latency would move the fade's zero here, so a non-zero value shows that there is
  // none.
  EXPECT_NE(output[1], 0.0f);
  for (std::size_t n = 0; n < want.size(); ++n) ASSERT_NEAR(output[n], want[n], 1e-6f) << "sample " << n;
}

TEST(ReverbIrV2Test, PredelayShiftsTheWetSignalBySamples) {
  struct Case {
    std::uint32_t rate;
    float predelay_ms;
    std::size_t want_first;
  };
  // The first audible sample is the predelay plus one, as the plate's fade-in starts at 0: 10 ms
  // at 48000 Hz is 480, giving 481, and 100 ms at 192000 Hz is 19200, giving 19201.
  for (const Case& c : {Case{48000, 10.0f, 481}, Case{192000, 100.0f, 19201}, Case{44100, 0.0f, 1}}) {
    SCOPED_TRACE(c.rate);
    ReverbIrV2 reverb;
    ASSERT_TRUE(
        reverb.set_params(Value{{"ir_preset", "plate"}, {"mix", 1}, {"predelay_ms", c.predelay_ms}, {"duck", 0}}));
    // The rate changes after the record was set, so the predelay given in milliseconds has to be
    // converted again for the new rate.
    reverb.set_sample_rate(c.rate);
    const std::vector<float> output = run_in_blocks(reverb, testing::impulse(c.want_first + 100), 512, c.rate);
    const auto first = std::find_if(output.begin(), output.end(), [](float s) { return s != 0.0f; });
    // If nothing sounds, `first` is the end and the index comes out 100 too high, which fails
    // instead of passing unnoticed.
    EXPECT_EQ(std::size_t(first - output.begin()), c.want_first);
  }
}

TEST(ReverbIrV2Test, RefusedRecordsLeaveTheEffectAsItWas) {
  struct Case {
    std::string_view name;
    Value input;
    std::string_view want_error;
  };
  // The cases also fix which error wins: an unknown preset name before any range, ranges before
  // the refusal of custom. Among ranges the effect's own order counts, not the record's: with duck
  // -1 written ahead of mix 2, mix is reported.
  for (const Case& c : {
           Case{"capitalised preset", Value{{"ir_preset", "Room"}},
                "ir_preset must be one of booth, room, hall, plate, garage, helmet, cathedral"},
           Case{"preset before ranges", Value{{"ir_preset", "attic"}, {"mix", 3}},
                "ir_preset must be one of booth, room, hall, plate, garage, helmet, cathedral"},
           Case{"custom after ranges", Value{{"ir_preset", "custom"}, {"duck", 2}}, "duck must be between 0 and 1"},
           Case{"custom", Value{{"ir_preset", "custom"}}, "ir_preset custom requires load_impulse_response"},
           Case{"decay", Value{{"decay_scale", 3}}, "decay_scale must be between 0.25 and 2"},
           Case{"record order", Value{{"duck", -1}, {"mix", 2}}, "mix must be between 0 and 1"},
           Case{"low cut", Value{{"low_cut_hz", 10}}, "low_cut_hz must be between 20 and 1000"},
           Case{"accepted", Value{{"ir_preset", "hall"}, {"decay_scale", 0.25}}, ""},
       }) {
    SCOPED_TRACE(c.name);
    ReverbIrV2 reverb;
    testing::expect_set_params(reverb, c.input, c.want_error);
  }
  ReverbIrV2 reverb;
  const Value before = reverb.params();
  // Wrong types this time: null for a number, a number for the preset, and a record that is no
  // object. The comparison at the end shows that none of them left a partial change.
  EXPECT_FALSE(reverb.set_params(Value{{"decay_scale", nullptr}}).has_value());
  EXPECT_FALSE(reverb.set_params(Value{{"ir_preset", 3}}).has_value());
  EXPECT_FALSE(reverb.set_params(Value(0.5)).has_value());
  EXPECT_EQ(reverb.params(), before);
}

TEST(ReverbIrV2Test, LiveEditsTakeOnlyTheTableKeysInRange) {
  ReverbIrV2 reverb;
  EXPECT_FALSE(reverb.set_param("low_cut_hz", 1500.0f));
  // In range, yet refused: the response is synthesised from the decay, so it can change only
  // through a whole record.
  EXPECT_FALSE(reverb.set_param("decay_scale", 1.0f));
  // NaN compares false with both limits, so a check that only looks for values below or above the
  // range would let it in.
  EXPECT_FALSE(reverb.set_param("mix", NAN));
  EXPECT_TRUE(reverb.set_param("low_cut_hz", 100.0f));
  EXPECT_TRUE(reverb.set_param("duck", 1.0f));
  EXPECT_EQ(reverb.params()["low_cut_hz"], Value(100.0));
}

TEST(ReverbIrV2Test, RebuildsOnlyForANewResponseRate) {
  ReverbIrV2 reverb;
  // A new effect holds a response for 48000 Hz. 200000 and 4000 Hz are rates it does not process,
  // so they ask for no rebuild either.
  EXPECT_TRUE(reverb.needs_rate_rebuild(44100));
  EXPECT_FALSE(reverb.needs_rate_rebuild(48000));
  EXPECT_FALSE(reverb.needs_rate_rebuild(200000));
  EXPECT_FALSE(reverb.needs_rate_rebuild(4000));
  run_in_blocks(reverb, testing::seeded_noise(960, 0.5f), 480, 44100);  // a block alone keeps the response
  EXPECT_TRUE(reverb.needs_rate_rebuild(44100));
  reverb.set_sample_rate(44100);
  EXPECT_FALSE(reverb.needs_rate_rebuild(44100));
  EXPECT_TRUE(reverb.needs_rate_rebuild(48000));
}

TEST(ReverbIrV2Test, AMixOnlyRecordGlidesWithoutRebuilding) {
  const std::vector<float> voice = testing::seeded_noise(4800, 0.5f);
  ReverbIrV2 by_record;
  ReverbIrV2 live;
  run_in_blocks(by_record, voice, 480);
  run_in_blocks(live, voice, 480);
  ASSERT_TRUE(by_record.set_params(Value{{"mix", 0.5}}));
  ASSERT_TRUE(live.set_param("mix", 0.5f));
  const std::vector<float> silence(9600, 0.0f);
  const std::vector<float> tail = run_in_blocks(by_record, silence, 480);
  // The live edit serves as the reference: an equal tail, sample for sample, means that the record
  // moved the mix by the same glide and kept the convolver's state.
  EXPECT_EQ(tail, run_in_blocks(live, silence, 480));
  EXPECT_GT(testing::rms_between(tail, 0, 480), 1e-3f);  // the tail of the earlier voice goes on

  // A new predelay rebuilds: the tail is cut and the mix starts at its target.
  ReverbIrV2 rebuilt;
  run_in_blocks(rebuilt, voice, 480);
  ASSERT_TRUE(rebuilt.set_params(Value{{"predelay_ms", 20}}));
  const std::vector<float> cut = run_in_blocks(rebuilt, silence, 480);
  // The input is silent, so anything other than zero would be left over from the voice before the
  // rebuild.
  EXPECT_TRUE(std::all_of(cut.begin(), cut.end(), [](float s) { return s == 0.0f; }));
}

TEST(ReverbIrV2Test, MixZeroIsTheDryInputAndDuckLeavesAQuarterOfTheWetSignal) {
  const std::vector<float> voice = testing::seeded_noise(9600, 0.5f);
  ReverbIrV2 dry;
  ASSERT_TRUE(dry.set_params(Value{{"mix", 0}, {"predelay_ms", 0}}));
  // Exact equality: at mix 0 neither the wet path nor the high-pass may touch a sample.
  EXPECT_EQ(run_in_blocks(dry, voice, 480), voice);

  auto ducked = wet_only();
  ASSERT_TRUE(ducked->set_param("duck", 1.0f));
  auto open = wet_only();
  const std::vector<float> a = run_in_blocks(*ducked, voice, 480);
  const std::vector<float> b = run_in_blocks(*open, voice, 480);
  // Both effects get the same input and differ only in duck, so their ratio is the ducking gain.
  // The first 2400 samples (50 ms) are left out to let it take hold.
  for (std::size_t n = 2400; n < voice.size(); ++n) ASSERT_NEAR(a[n], 0.25f * b[n], 1e-6f) << "sample " << n;
}

TEST(ReverbIrV2Test, OutOfRangeRatesSilenceTheBlockAndTheSide) {
  ReverbIrV2 reverb;
  reverb.set_stereo(true);
  // The side starts as noise, so that zeros afterwards prove it was written and not just skipped.
  std::vector<float> side = testing::seeded_noise(480, 0.5f);
  const std::vector<float> mid = testing::seeded_noise(480, 0.5f, 3);
  reverb.process_stereo(mid, side, true, 4000);
  EXPECT_EQ(side, std::vector<float>(480, 0.0f));
  EXPECT_EQ(testing::run(reverb, mid, 200000), std::vector<float>(480, 0.0f));
}

// The side block `reverb` writes for `mid`, in blocks of 480 with no input of its own.
std::vector<float> side_of(ReverbIrV2& reverb, const std::vector<float>& mid) {
  std::vector<float> side(mid.size(), 0.0f);
  for (std::size_t start = 0; start < mid.size(); start += 480) {
    const std::size_t n = std::min<std::size_t>(480, mid.size() - start);
    // A copy, since process() overwrites its block and `mid` is used again by the callers.
    std::vector<float> block(mid.begin() + std::ptrdiff_t(start), mid.begin() + std::ptrdiff_t(start + n));
    // Must come before process(), which replaces the dry block the send reads with the main path's
    // output.
    reverb.process_stereo(block, std::span<float>(side).subspan(start, n), false, 48000);
    reverb.process(block, 48000);
  }
  return side;
}

TEST(ReverbIrV2Test, TheStereoSendWritesItsOwnWetSignal) {
  const std::vector<float> voice = testing::seeded_noise(9600, 0.5f);
  ReverbIrV2 mono;
  EXPECT_EQ(side_of(mono, voice), std::vector<float>(voice.size(), 0.0f));

  auto stereo = wet_only();
  stereo->set_stereo(true);
  const std::vector<float> side = side_of(*stereo, voice);
  // Measured in the second half only, once the reverb has built up.
  EXPECT_GT(testing::rms_between(side, 4800, 9600), 0.05f);
  EXPECT_EQ(std::vector<float>(side.begin(), side.begin() + 120), std::vector<float>(120, 0.0f));  // 2.5 ms gap

  // A second set_stereo(true) builds nothing: the send's tail goes on unbroken.
  auto once = wet_only();
  auto twice = wet_only();
  once->set_stereo(true);
  twice->set_stereo(true);
  const std::vector<float> first = side_of(*once, voice);
  // Brings both effects to the same state with a tail still sounding, which the next comparison
  // needs: a rebuild in only one of them would cut that tail and make the outputs differ.
  EXPECT_EQ(side_of(*twice, voice), first);
  twice->set_stereo(true);
  EXPECT_EQ(side_of(*twice, voice), side_of(*once, voice));

  // Disabled, the side block is not touched.
  once->set_enabled(false);
  std::vector<float> untouched = voice;
  once->process_stereo(voice, untouched, true, 48000);
  EXPECT_EQ(untouched, voice);
}

TEST(ReverbIrV2Test, TheSendsLowCutStaysAtTwoHundredHertzOrAbove) {
  const std::vector<float> voice = testing::seeded_noise(4800, 0.5f);
  const auto side_with_low_cut = [&](float low_cut_hz) {
    auto reverb = wet_only();
    reverb->set_stereo(true);
    EXPECT_TRUE(reverb->set_param("low_cut_hz", low_cut_hz));
    return side_of(*reverb, voice);
  };
  const std::vector<float> at_200 = side_with_low_cut(200.0f);
  // The send uses the larger of the setting and 200 Hz: 100 gives the same side as 200, while 300
  // passes through and sounds different.
  EXPECT_EQ(side_with_low_cut(100.0f), at_200);
  EXPECT_NE(side_with_low_cut(300.0f), at_200);
}

TEST(ReverbIrV2Test, FollowsTheEffectContracts) {
  const auto make = [] { return std::make_unique<ReverbIrV2>(); };
  const std::vector<float> voice = testing::seeded_noise(4800, 0.5f);
  testing::expect_disabled_passes_through(make, voice, voice);
  testing::expect_reset_repeats(make, voice);
  // 127 is one short of the 128-sample head, so block ends drift across the partition seams; 1 and
  // 480 cover the smallest block and the usual one.
  testing::expect_block_size_independent(make, voice, {1, 127, 480});
}

TEST(ReverbIrV2Test, RebuildsAreAdoptedWithoutAllocatingOnTheAudioThread) {
  ReverbIrV2 reverb;
  reverb.set_stereo(true);
  std::vector<float> block = testing::seeded_noise(480, 0.5f);
  std::vector<float> side(480, 0.0f);
  for (const std::uint32_t rate : {8000u, 44100u, 48000u, 96000u, 192000u}) {
    SCOPED_TRACE(rate);
    reverb.set_sample_rate(rate);
    // The decay is 2 at 48000 Hz and 0.5 elsewhere, so the response grows and shrinks between
    // rounds and buffers of an earlier size cannot simply fit.
    ASSERT_TRUE(reverb.set_params(Value{{"ir_preset", "hall"}, {"decay_scale", rate == 48000 ? 2.0 : 0.5}}));
    // Counting starts after the rate and the record are set: building the response may allocate,
    // taking it over during processing may not.
    testing::AllocationCounter counter;
    reverb.process_stereo(block, side, false, rate);
    reverb.process(block, rate);
    reverb.process(block, rate == 48000 ? 44100 : 48000);  // a block at another rate: coefficients only
    EXPECT_EQ(counter.count(), 0u);
  }
}

}  // namespace
}  // namespace kivo::dsp::reverb_ir_v2_test
