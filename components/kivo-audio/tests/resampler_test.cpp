/*
 * Drives two stateful resamplers through mono float blocks of many sizes and checks sample counts,
 * sample values and slot state. A slot carries its rate pair, pending input and filter history
 * from call to call, so each test makes its own and feeds it in stream order. BlockResampler works
 * on chunks of 1024 input frames, and VariableRatioResampler on chunks of 48 with a ratio that a
 * drift factor can bend. Both take a changed rate pair as a new stream, but they differ on equal
 * rates, zero rates and reset.
 */
#include "kivo-audio/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace kivo::audio::resampler_test {
namespace {

// The phase comes from the absolute sample index in double precision, so rounding does not build
// up over a long signal. The peak is 0.5, which is the scale the 2e-3 error limits below are
// measured against.
std::vector<float> sine(std::size_t n, double freq_hz, std::uint32_t rate, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i + offset) / rate));
  }
  return v;
}

// With equal rates the block form is a plain copy: NaN passes through and the slot records
// nothing, not even the rate.
TEST(BlockResampler, EqualRatesCopyTheInputAndLeaveTheSlotAlone) {
  BlockResampler slot;
  const std::uint64_t generation = slot.generation();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in = {0.1f, nan, -0.2f};
  // Starts with a stale sample, so the size check also proves that the call replaces the old
  // contents of out and does not append to them.
  std::vector<float> out = {9.0f};
  ASSERT_TRUE(resample_block(slot, in, 48000, 48000, out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 0.1f);
  // NaN compares unequal to itself, so this sample needs isnan where its neighbours use EXPECT_EQ.
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_EQ(out[2], -0.2f);
  EXPECT_FALSE(slot.has_resampler());
  EXPECT_EQ(slot.generation(), generation);
  EXPECT_EQ(slot.fed_samples(), 0u);
  EXPECT_EQ(slot.input_rate(), 0u);
}

// Input waits until 1024 frames are there: 100 + 923 leaves 1023 pending and no output, and one
// more sample completes the chunk. An empty out is therefore a normal success, not an error.
TEST(BlockResampler, EmitsOnlyWholeChunks) {
  BlockResampler slot;
  std::vector<float> out;
  ASSERT_TRUE(resample_block(slot, std::vector<float>(100, 0.1f), 48000, 16000, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(slot.pending_frames(), 100u);
  ASSERT_TRUE(resample_block(slot, std::vector<float>(923, 0.1f), 48000, 16000, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(slot.pending_frames(), 1023u);
  ASSERT_TRUE(resample_block(slot, std::vector<float>(1, 0.1f), 48000, 16000, out));
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(slot.pending_frames(), 0u);
  EXPECT_EQ(slot.fed_samples(), 1024u);
}

// A 10 ms block at 48000 is 480 frames, and 32 blocks are 15360 frames, or exactly 15 chunks of
// 1024. As a block is shorter than a chunk, a call completes at most one, so 15 of every 32 calls
// give output.
TEST(BlockResampler, TenMillisecondBlocksGiveOutputOnFifteenOfThirtyTwoCallsAndTheExactRatio) {
  struct Case {
    std::uint32_t in_rate;
    std::uint32_t out_rate;
  };
  const Case cases[] = {{48000, 16000}, {48000, 40000}, {44100, 48000}, {16000, 48000}, {48000, 22050}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_rate << " -> " << c.out_rate);
    BlockResampler slot;
    std::vector<float> out;
    const std::size_t block = c.in_rate / 100;
    std::uint64_t fed = 0;
    std::uint64_t produced = 0;
    int calls_with_output = 0;
    // 320 calls are ten rounds of 32, which gives the 150 calls with output expected at 48000. The
    // other input rates have other block sizes (441 and 160), so only the ratio is checked for
    // them.
    for (int call = 0; call < 320; ++call) {
      ASSERT_TRUE(resample_block(slot, std::vector<float>(block, 0.25f), c.in_rate, c.out_rate, out));
      fed += block;
      produced += out.size();
      if (!out.empty()) ++calls_with_output;
    }
    if (c.in_rate == 48000) {
      EXPECT_EQ(calls_with_output, 150);
    }
    // For 48000 to 16000, 153600 frames go in and 51200 are expected out.
    const double expected = static_cast<double>(fed) * c.out_rate / c.in_rate;
    // Whatever waits in the chunk and in the internal block is all that is missing.
    EXPECT_LE(static_cast<double>(produced), expected);
    // Allows for two chunks of input still held back, converted to output frames, plus two samples
    // for rounding. For 48000 to 16000 that is about 685 frames below the expected 51200.
    EXPECT_GE(static_cast<double>(produced), expected - 2.0 * 1024.0 * c.out_rate / c.in_rate - 2.0);
  }
}

// Compares the output with a sine made directly at the output rate and shifted by the delay the
// slot reports. This catches a wrong ratio, a wrong delay or a break at a chunk border, which a
// count of samples would miss.
TEST(BlockResampler, SineComesOutAtTheNewRateDelayedByTheFilter) {
  struct Case {
    std::uint32_t in_rate;
    std::uint32_t out_rate;
  };
  const Case cases[] = {{48000, 16000}, {16000, 48000}, {48000, 24000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_rate << " -> " << c.out_rate);
    BlockResampler slot;
    std::vector<float> out;
    std::vector<float> all;
    const auto in = sine(c.in_rate, 1000.0, c.in_rate);
    // Only full blocks of 480 are fed. At 16000 that is 33 blocks, and the last 160 samples are
    // left out.
    for (std::size_t i = 0; i + 480 <= in.size(); i += 480) {
      ASSERT_TRUE(resample_block(slot, std::span(in).subspan(i, 480), c.in_rate, c.out_rate, out));
      all.insert(all.end(), out.begin(), out.end());
    }
    // This delay counts output frames, since it is subtracted from an index into the output.
    const std::size_t delay = slot.delay_frames();
    const auto want = sine(all.size(), 1000.0, c.out_rate);
    double worst = 0.0;
    // Skips the delay and 200 more samples, where the filter is still filling and the sine has not
    // settled. Starting past the delay also keeps the unsigned k - delay from wrapping.
    for (std::size_t k = delay + 200; k < all.size(); ++k) {
      worst = std::max(worst, std::abs(static_cast<double>(all[k]) - want[k - delay]));
    }
    EXPECT_LT(worst, 2e-3);
  }
}

// The exact form: after every call the output is within a sample of the input's length at the
// new rate (what a block of the conversion path comes out as), with the samples the whole-chunk
// form gives later; either form goes on where the other left the slot.
TEST(BlockResampler, TheExactFormFollowsEveryCallToTheSampleWithTheSameSamples) {
  struct Case {
    std::uint32_t in_rate;
    std::uint32_t out_rate;
    std::size_t block;
  };
  // The block sizes cover less than a chunk, more than a chunk, and sizes whose output is not a
  // whole number of samples: 1000 frames from 48000 to 16000 come to 333.33.
  const Case cases[] = {
      {48000, 40000, 4800},  // a voice block to the model rate
      {40000, 48000, 4000},  // its converted answer to the output rate
      {48000, 40000, 480},   {44100, 48000, 441}, {48000, 16000, 1000}, {16000, 48000, 7},
      {48000, 40000, 2500},  // more than a chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_rate << " -> " << c.out_rate << " in blocks of " << c.block);
    const auto in = sine(c.in_rate / 2, 1000.0, c.in_rate);
    // Two slots get the same input, one through each form, so that their outputs can be compared
    // sample by sample.
    BlockResampler exact;
    BlockResampler whole;
    std::vector<float> out;
    std::vector<float> exact_all;
    std::vector<float> whole_all;
    std::size_t fed = 0;
    std::size_t worst_lag = 0;
    for (std::size_t i = 0; i + c.block <= in.size(); i += c.block) {
      const std::span<const float> block = std::span(in).subspan(i, c.block);
      ASSERT_TRUE(resample_block_exact(exact, block, c.in_rate, c.out_rate, out));
      exact_all.insert(exact_all.end(), out.begin(), out.end());
      ASSERT_TRUE(resample_block(whole, block, c.in_rate, c.out_rate, out));
      whole_all.insert(whole_all.end(), out.begin(), out.end());
      fed += c.block;
      // The exact form leaves no input waiting, even after a block of 7 frames.
      EXPECT_EQ(exact.pending_frames(), 0u);
      // Every output sample whose newest input sample has arrived: ceil(fed x out / in).
      const std::size_t want = (fed * c.out_rate + c.in_rate - 1) / c.in_rate;
      // Both sizes are unsigned, so the smaller is subtracted from the larger. The result is the
      // distance in either direction, taken over all calls rather than just at the end.
      worst_lag = std::max(worst_lag, want > exact_all.size() ? want - exact_all.size() : exact_all.size() - want);
    }
    EXPECT_LE(worst_lag, 1u);
    // Must come before std::equal, which reads as many samples from exact_all as whole_all holds.
    // The whole-chunk output has to be an exact prefix, with no tolerance, so both forms must do
    // the same arithmetic.
    ASSERT_GE(exact_all.size(), whole_all.size());
    EXPECT_TRUE(std::equal(whole_all.begin(), whole_all.end(), exact_all.begin()));

    // The whole-chunk form finishes the block the exact form left part-emitted, and back.
    BlockResampler mixed;
    std::vector<float> mixed_all;
    bool use_exact = true;
    // Calls alternate on one slot, starting with the exact form. A sample lost or repeated at a
    // switch would shift everything after it and break the prefix comparison below.
    for (std::size_t i = 0; i + c.block <= in.size(); i += c.block, use_exact = !use_exact) {
      const std::span<const float> block = std::span(in).subspan(i, c.block);
      ASSERT_TRUE(use_exact ? resample_block_exact(mixed, block, c.in_rate, c.out_rate, out)
                            : resample_block(mixed, block, c.in_rate, c.out_rate, out));
      mixed_all.insert(mixed_all.end(), out.begin(), out.end());
    }
    ASSERT_LE(mixed_all.size(), exact_all.size());
    EXPECT_TRUE(std::equal(mixed_all.begin(), mixed_all.end(), exact_all.begin()));
  }
}

// A changed input rate starts a new stream: the 500 frames waiting at 48000 are dropped, so both
// counters read 300 and not 800. The higher generation is how a caller can notice the rebuild.
TEST(BlockResampler, NewRatePairRebuildsAndDropsPendingInput) {
  BlockResampler slot;
  std::vector<float> out;
  ASSERT_TRUE(resample_block(slot, std::vector<float>(500, 0.1f), 48000, 16000, out));
  const std::uint64_t first = slot.generation();
  ASSERT_TRUE(resample_block(slot, std::vector<float>(300, 0.1f), 44100, 16000, out));
  EXPECT_GT(slot.generation(), first);
  EXPECT_EQ(slot.fed_samples(), 300u);
  EXPECT_EQ(slot.pending_frames(), 300u);
  EXPECT_EQ(slot.input_rate(), 44100u);
}

// A failed call must not disturb a running stream. The slot still holds the first 200 frames, not
// 400, along with its old output rate and generation, so the caller can go on with the valid pair.
TEST(BlockResampler, ZeroRateFailsAndLeavesTheSlot) {
  BlockResampler slot;
  std::vector<float> out;
  ASSERT_TRUE(resample_block(slot, std::vector<float>(200, 0.1f), 48000, 16000, out));
  const std::uint64_t generation = slot.generation();
  const auto failed = resample_block(slot, std::vector<float>(200, 0.1f), 48000, 0, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ResampleFailure::Kind::kConstruction);
  // The whole message is compared, so a change to its wording or to the order of the rates fails
  // here.
  EXPECT_EQ(failed.error().text(),
            "Resampler construction error: Input and output sample rates must both be > 0. Provided input: 48000, "
            "provided output: 0");
  EXPECT_EQ(slot.generation(), generation);
  EXPECT_EQ(slot.pending_frames(), 200u);
  EXPECT_EQ(slot.output_rate(), 16000u);
  EXPECT_EQ(ResampleFailure::processing("bad").text(), "Resampler error: bad");
}

// Reset throws away the filter, the pending input and the fed count, and raises the generation,
// but the input rate can still be read. The variable-ratio slot differs here: its reset sets the
// input rate back to 0.
TEST(BlockResampler, ResetDropsTheResamplerButKeepsTheRates) {
  BlockResampler slot;
  std::vector<float> out;
  ASSERT_TRUE(resample_block(slot, std::vector<float>(700, 0.1f), 48000, 16000, out));
  const std::uint64_t generation = slot.generation();
  slot.reset();
  EXPECT_FALSE(slot.has_resampler());
  EXPECT_EQ(slot.pending_frames(), 0u);
  EXPECT_EQ(slot.fed_samples(), 0u);
  EXPECT_GT(slot.generation(), generation);
  EXPECT_EQ(slot.input_rate(), 48000u);
}

TEST(BlockResampler, NonFiniteInputBecomesSilence) {
  BlockResampler slot;
  std::vector<float> out;
  // 2048 frames are two full chunks, so output is sure to appear.
  std::vector<float> in(2048, std::numeric_limits<float>::infinity());
  in[5] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(resample_block(slot, in, 48000, 16000, out));
  ASSERT_FALSE(out.empty());
  // Exact zero is required. A single infinity or NaN reaching the filter sums would spread to many
  // outputs, and NaN would fail this comparison too.
  for (const float y : out) EXPECT_EQ(y, 0.0f);
}

// Unlike the block form, this one replaces NaN and infinities with 0 even when no conversion is
// needed, and it records the rate and the fed count. The vector comparison relies on that, since a
// NaN left in out would make it fail.
TEST(VariableRatioResampler, EqualRatesCleanNonFiniteSamples) {
  VariableRatioResampler slot;
  std::vector<float> out;
  const std::vector<float> in = {0.5f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  ASSERT_TRUE(resample_variable_block(slot, in, 24000, 24000, out));
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(slot.fed_samples(), 3u);
  EXPECT_EQ(slot.input_rate(), 24000u);
}

// The chunk here is 48 input frames: 47 give nothing, and the 48th releases 48 x 2 = 96 output
// frames.
TEST(VariableRatioResampler, FortyEightFramesCompleteAChunk) {
  VariableRatioResampler slot;
  std::vector<float> out;
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(47, 0.1f), 24000, 48000, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(1, 0.1f), 24000, 48000, out));
  EXPECT_EQ(out.size(), 96u);
  EXPECT_EQ(slot.pending_frames(), 0u);
}

TEST(VariableRatioResampler, SineComesOutDelayedByHalfTheSincLength) {
  struct Case {
    std::uint32_t in_rate;
    std::uint32_t out_rate;
    std::size_t delay_out;  // 128 input frames
  };
  // The delay is 128 input frames times the ratio: 128 / 3 = 42.67, rounded to 43, then 128 x 2 =
  // 256 and 128 x 3 = 384.
  const Case cases[] = {{48000, 16000, 43}, {24000, 48000, 256}, {16000, 48000, 384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_rate << " -> " << c.out_rate);
    VariableRatioResampler slot;
    std::vector<float> out;
    std::vector<float> all;
    const auto in = sine(c.in_rate / 2, 440.0, c.in_rate);
    // Blocks of 100 do not divide evenly into chunks of 48, so chunks regularly span two calls.
    for (std::size_t i = 0; i + 100 <= in.size(); i += 100) {
      ASSERT_TRUE(resample_variable_block(slot, std::span(in).subspan(i, 100), c.in_rate, c.out_rate, out));
      all.insert(all.end(), out.begin(), out.end());
    }
    const double ratio = static_cast<double>(c.out_rate) / c.in_rate;
    double worst = 0.0;
    for (std::size_t k = c.delay_out + 300; k < all.size(); ++k) {
      // Maps output index k back to a fractional input position, so the rounded delay_out only
      // decides where checking starts. From 48000 to 16000, k = 343 gives 343 x 3 - 128 = 901.
      const double t = static_cast<double>(k) / ratio - 128.0;
      const double want = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t / c.in_rate);
      worst = std::max(worst, std::abs(static_cast<double>(all[k]) - want));
    }
    EXPECT_LT(worst, 2e-3);
  }
}

// The block form leaves its old rates in place when it fails, whereas this one has already stored
// the rejected pair: the input rate reads 48000 although no resampler was built.
TEST(VariableRatioResampler, ZeroOutputRateFails) {
  VariableRatioResampler slot;
  std::vector<float> out;
  const auto failed = resample_variable_block(slot, std::vector<float>(48, 0.1f), 48000, 0, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Resampler construction error: Invalid resample_ratio provided: 0. resample_ratio must be > 0");
  EXPECT_FALSE(slot.has_resampler());
  EXPECT_EQ(slot.output_rate(), 0u);
  EXPECT_EQ(slot.input_rate(), 48000u);
}

// Equal rates need no resampler, yet the change of pair still has to discard the 30 frames waiting
// from the old one. Just the 10 new samples come out, and the fed count starts again from them.
TEST(VariableRatioResampler, NewPairDropsPendingEvenWhenRatesBecomeEqual) {
  VariableRatioResampler slot;
  std::vector<float> out;
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(30, 0.1f), 24000, 48000, out));
  const std::uint64_t generation = slot.generation();
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(10, 0.1f), 48000, 48000, out));
  EXPECT_EQ(out.size(), 10u);
  EXPECT_FALSE(slot.has_resampler());
  EXPECT_EQ(slot.pending_frames(), 0u);
  EXPECT_GT(slot.generation(), generation);
  EXPECT_EQ(slot.fed_samples(), 10u);
}

// A bound of 1.001 allows factors from 1 / 1.001 to 1.001. NaN gives 1, and a bound of 0 fixes the
// ratio, so a factor of 1.0005 has no effect there.
TEST(VariableRatioResampler, DriftFactorIsClampedToTheBound) {
  struct Case {
    const char* name;
    double max_drift_ratio;
    float factor;
    double want_factor;
  };
  const Case cases[] = {
      {"above the bound", 1.001, 1.01f, 1.001},
      {"below the bound", 1.001, 0.5f, 1.0 / 1.001},
      {"within", 1.001, 1.0005f, static_cast<double>(1.0005f)},
      {"nan", 1.001, std::numeric_limits<float>::quiet_NaN(), 1.0},
      {"fixed ratio", 0.0, 1.0005f, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VariableRatioResampler slot(c.max_drift_ratio, 1.0);
    std::vector<float> out;
    // Sets the pair 24000 to 48000, whose nominal ratio of 2 is what target_ratio multiplies by
    // the clamped factor.
    ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(96, 0.1f), 24000, 48000, out));
    slot.apply_drift_factor(c.factor);
    EXPECT_DOUBLE_EQ(slot.drift_factor(), c.want_factor);
    EXPECT_NEAR(slot.target_ratio(), 2.0 * c.want_factor, 1e-12);
  }
}

TEST(VariableRatioResampler, RatioGlidesAcrossOneChunkAndChangesTheOutputCount) {
  VariableRatioResampler slot(1.001, 1.0);
  std::vector<float> out;
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(48, 0.1f), 24000, 48000, out));
  // As a float, 1.001 lies slightly above the double bound and is clamped to it. Without the
  // clamp, the ratio would miss 2.002 by about 9e-8 and fail the 1e-9 check below.
  slot.apply_drift_factor(1.001f);
  // Applying a factor moves only the target. The working ratio stays at 2 until the next chunk is
  // processed and has reached the target by the end of that chunk.
  EXPECT_DOUBLE_EQ(slot.working_ratio(), 2.0);
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(48, 0.1f), 24000, 48000, out));
  EXPECT_NEAR(slot.working_ratio(), 2.002, 1e-9);
  std::size_t produced = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(48, 0.1f), 24000, 48000, out));
    produced += out.size();
  }
  // 1000 chunks of 48 frames at 2.002 make 96096 samples, 96 more than at the nominal ratio, so
  // the tolerance of 2 clearly separates the two.
  EXPECT_NEAR(static_cast<double>(produced), 48000.0 * 2.002, 2.0);
}

// The drift factor belongs to the slot and not to one rate pair: after the switch to 48000 and
// 96000 it scales the new nominal ratio of 2.
TEST(VariableRatioResampler, RebuildKeepsTheAppliedFactor) {
  VariableRatioResampler slot(1.001, 1.0);
  std::vector<float> out;
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(48, 0.1f), 48000, 44100, out));
  slot.apply_drift_factor(1.0005f);
  ASSERT_TRUE(resample_variable_block(slot, std::vector<float>(48, 0.1f), 48000, 48000 * 2, out));
  const double factor = static_cast<double>(1.0005f);
  EXPECT_DOUBLE_EQ(slot.working_ratio(), 2.0 * factor);
  EXPECT_DOUBLE_EQ(slot.target_ratio(), 2.0 * factor);

  // An explicit reset, unlike a rebuild, returns the factor to 1 and clears the rate. The bound
  // given to the constructor stays.
  slot.reset();
  EXPECT_EQ(slot.drift_factor(), 1.0);
  EXPECT_EQ(slot.input_rate(), 0u);
  EXPECT_EQ(slot.max_drift_ratio(), 1.001);
}

}  // namespace
}  // namespace kivo::audio::resampler_test
