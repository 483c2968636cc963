/*
 * Checks the pitch helpers against hand-worked tables, then checks that one frame of CREPE logits
 * decodes to a frequency and a confidence. The tables pin edge behaviour as well as ordinary
 * values: out-of-range pitch, NaN, window ends and empty input.
 */
#include "kivo-core/pitch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pitch/crepe_decode.h"

namespace kivo::core::pitch_test {
namespace {

using ::testing::ElementsAreArray;

TEST(PitchUtilTest, ShiftFactorDoublesPerOctave) {
  EXPECT_EQ(pitch_shift_factor(12), 2.0f);
  EXPECT_EQ(pitch_shift_factor(-12), 0.5f);
  EXPECT_EQ(pitch_shift_factor(0), 1.0f);
  EXPECT_NEAR(pitch_shift_factor(7), 1.4983f, 1e-4);
}

TEST(PitchUtilTest, CoarsePitchCoversFiftyToElevenHundredHertz) {
  struct Case {
    float hz;
    std::int64_t truncated;
    std::int64_t rounded;
  };
  // 100 Hz is the row that separates the modes: its scaled value lies between 19.5 and 20, so
  // truncation gives 19 and rounding 20. Pitch above 1100 Hz saturates at 255, and NaN gives 0 in
  // both modes.
  const Case cases[] = {
      {100.0f, 19, 20}, {440.0f, 122, 122}, {50.0f, 1, 1},     {30.0f, 1, 1},
      {1100.0f, 255, 255}, {2000.0f, 255, 255}, {0.0f, 0, 1}, {-5.0f, 0, 1},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_EQ(coarse_pitch(c.hz, CoarseRounding::Truncate), c.truncated);
    EXPECT_EQ(coarse_pitch(c.hz, CoarseRounding::Round), c.rounded);
  }
}

// Windows shrink at the ends, and an even count takes the upper middle value. For {100, 0, 300},
// median_voiced drops the 0 and picks 300 from {100, 300}, while median3 keeps it and picks 100.
// The middle 0 that median3 gives for {0, 200, 0} shows that results are not fed back: with frame
// 0 already smoothed to 200 it would be 200.
TEST(PitchUtilTest, MediansUseThreeFrameWindowsOfTheUnsmoothedInput) {
  struct Case {
    std::string name;
    std::vector<float> in;
    std::vector<float> voiced;
    std::vector<float> all;
  };
  const Case cases[] = {
      {"one voiced frame spreads", {0, 200, 0}, {200, 200, 200}, {200, 0, 200}},
      {"gaps take the larger neighbour", {100, 0, 300}, {100, 300, 300}, {100, 100, 300}},
      {"silence stays silent", {0, 0}, {0, 0}, {0, 0}},
      {"confidences", {0.05f, 0.9f, 0.2f}, {0.9f, 0.2f, 0.9f}, {0.9f, 0.2f, 0.9f}},
      {"one value", {7}, {7}, {7}},
      {"negative values are unvoiced", {-1, 4, 5}, {4, 5, 5}, {4, 4, 5}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(median_voiced(c.in), ElementsAreArray(c.voiced));
    EXPECT_THAT(median3(c.in), ElementsAreArray(c.all));
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THAT(median_voiced(std::vector<float>{-1, nan, 5}), ElementsAreArray({0.0f, 5.0f, 5.0f}));
}

TEST(CrepeDecodeTest, UniformLogitsGiveTheMeanBinWithLowConfidence) {
  std::array<float, kCrepeBins> logits{};
  const auto estimate = decode_crepe_frame(logits);
  // Equal weights average bins 0 to 359 to bin 179.5, and 1997.3794 + 20 * 179.5 = 5587.3794 cents
  // above 10 Hz.
  EXPECT_NEAR(estimate.pitch_hz, 10.0 * std::exp2(5587.3794 / 1200.0), 0.05);
  EXPECT_NEAR(estimate.pitch_hz, 252.1, 0.1);
  EXPECT_NEAR(estimate.confidence, 1.0 / 360.0, 1e-6);
}

TEST(CrepeDecodeTest, OneDominantBinGivesItsPitchWithFullConfidence) {
  for (std::size_t bin : {0u, 100u, 359u}) {
    SCOPED_TRACE(bin);
    std::array<float, kCrepeBins> logits{};
    // A lead of 100 leaves the other bins a softmax weight near e^-100, so they cannot pull the
    // mean. Bin 100 lies at 3997.3794 cents, about 100.6 Hz.
    logits[bin] = 100.0f;
    const auto estimate = decode_crepe_frame(logits);
    const double want = 10.0 * std::exp2((1997.3794 + 20.0 * static_cast<double>(bin)) / 1200.0);
    EXPECT_NEAR(estimate.pitch_hz, want, want * 1e-4);
    EXPECT_NEAR(estimate.confidence, 1.0f, 1e-6);
  }
}

}  // namespace
}  // namespace kivo::core::pitch_test
