/*
 * Checks a two-head pitch shifter from its parts up to the sound it makes: the shared window, the
 * start and reset state, the ratio clamp, the placing of a read head, the splice search and the
 * shifted frequency. Audio goes through a helper that feeds one sample at a time, and the shifter
 * carries its history and heads from call to call. Tests that compare exact positions or outputs
 * therefore start from a fresh or reset instance.
 */
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "effects/frequency_measure.h"
#include "effects/signals.h"
#include "pitch/harmony_shifter.h"

namespace kivo::dsp::harmony_shifter_test {
namespace {

using testing::dominant_frequency_hz;
constexpr double kRate = 48000.0;

std::vector<float> shift(HarmonyShifter& shifter, const std::vector<float>& input, double ratio) {
  std::vector<float> output(input.size());
  for (std::size_t n = 0; n < input.size(); ++n) output[n] = shifter.process_sample(input[n], ratio);
  return output;
}

TEST(HarmonyShifterTest, WindowIsOneSharedPeriodicHann) {
  const std::array<float, 1024>& window = harmonizer_window();
  EXPECT_EQ(&window, &harmonizer_window());
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_FLOAT_EQ(window[512], 1.0f);
  EXPECT_NEAR(window[256], 0.5f, 1e-6f);
  // Starts at 1 because the mirror of 0 would be index 1024, one past the end. The second check is
  // what lets two heads half a window (512) apart crossfade at constant gain.
  for (std::size_t n = 1; n < 1024; ++n) {
    ASSERT_NEAR(window[n], window[1024 - n], 1e-6f) << n;
    ASSERT_NEAR(window[n] + window[(n + 512) % 1024], 1.0f, 1e-6f) << n;
  }
}

TEST(HarmonyShifterTest, StartsAndResetsWithTheHeadsHalfACycleApart) {
  HarmonyShifter shifter;
  const auto expect_start = [&] {
    EXPECT_EQ(shifter.write_index(), 0u);
    EXPECT_EQ(shifter.head_a(), 15040.0);
    EXPECT_EQ(shifter.head_b(), 15552.0);
    EXPECT_EQ(shifter.phase(), 0.0);
  };
  expect_start();
  shift(shifter, testing::seeded_noise(5000, 0.5f), 1.5);
  shifter.reset();
  expect_start();
  for (const float sample : shift(shifter, testing::constant(2048, 0.0f), 1.0)) ASSERT_EQ(sample, 0.0f);
}

TEST(HarmonyShifterTest, ClampsTheRatio) {
  // Finite ratios are limited to 0.125..8, but infinity and NaN fall back to 1 instead of the
  // nearest limit. Outputs are compared for exact equality, so both shifters start fresh.
  const struct {
    double given;
    double used;
  } cases[] = {{0.0, 0.125}, {-3.0, 0.125}, {0.1, 0.125}, {20.0, 8.0},
               {std::numeric_limits<double>::infinity(), 1.0}, {std::numeric_limits<double>::quiet_NaN(), 1.0}};
  const std::vector<float> input = testing::seeded_noise(6000, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    HarmonyShifter given;
    HarmonyShifter used;
    EXPECT_EQ(shift(given, input, c.given), shift(used, input, c.used));
  }
}

TEST(HarmonyShifterTest, PlacesHeadsBehindTheInput) {
  // Fresh shifters (write index 0) over a silent history: every score is 0, so the coarse pass
  // keeps its first offset -q, unless the other head is within 258 samples of the input.
  const struct {
    const char* name;
    std::uint32_t rate;
    // Position of the other head in the 16384-sample ring; 16300 is 84 behind write index 0,
    // inside the 258 limit.
    double reference;
    double ratio;
    // Ring position, so the distance behind the input is 16384 - want: 15040 is 1344 = 832 + 512
    // behind, and 15552, with no search, is 832.
    double want;
  } cases[] = {
      {"48 kHz, ratio 1: 832 - 512 behind", 48000, 15000.0, 1.0, 15040.0},
      {"ratio below 1 places like 1", 48000, 15000.0, 0.5, 15040.0},
      {"ratio 2 starts 1024 further back", 48000, 15000.0, 2.0, 14016.0},
      {"other head too close: no search", 48000, 16300.0, 1.0, 15552.0},
      {"44.1 kHz: q = 471, step 1", 44100, 15000.0, 1.0, 15122.0},
      {"96 kHz: q = 1024, step 4", 96000, 15000.0, 1.0, 14016.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarmonyShifter shifter(c.rate);
    EXPECT_EQ(shifter.place_head(c.reference, c.ratio), c.want);
  }
}

TEST(HarmonyShifterTest, PlacedHeadContinuesTheWaveform) {
  // Over a running 200 Hz tone a head placed against the other lands 320..1344 samples behind
  // the input, at a point in phase with the reference segment.
  HarmonyShifter shifter;
  const std::vector<float> tone = testing::sine(20000, 0.5f, 200.0f, 48000.0f);
  shift(shifter, tone, 1.0);
  const double reference = shifter.head_b();
  const double placed = shifter.place_head(reference, 1.0);
  // std::fmod keeps the sign of its dividend, so whole turns of the ring are added first: write
  // index 100 and head 16000 give -15900 + 49152 = 33252, which is 484 behind.
  const double behind = std::fmod(static_cast<double>(shifter.write_index()) - placed + 3 * 16384.0, 16384.0);
  EXPECT_GE(behind, 320.0);
  EXPECT_LE(behind, 1344.0);
  const double apart = std::fmod(placed - reference + 3 * 16384.0, 16384.0);
  // 240 samples, so the 0.02 cycle tolerance is 4.8 samples. The ring is not a whole number of
  // periods, so the count comes out whole only with the placed head ahead of the reference.
  const double period = 48000.0 / 200.0;
  const double cycles = apart / period;
  EXPECT_NEAR(cycles, std::round(cycles), 0.02);
}

TEST(HarmonyShifterTest, SpliceSearchPrefersTheBestAndOnTiesTheSmallestOffset) {
  std::vector<float> history(32768, 0.0f);
  const std::vector<float> noise = testing::seeded_noise(16384, 1.0f);
  // The ring is stored twice in a row, so a segment that starts near its end reads on without
  // wrapping.
  for (std::size_t j = 0; j < 16384; ++j) history[j] = history[j + 16384] = noise[j];
  // Copied from 37 past the search base of 5000, so offset 37 matches exactly and scores 1.
  const std::span<const float> reference(history.data() + 5037, 256);
  float energy = 0.0f;
  for (const float x : reference) energy += x * x;

  std::int64_t best = 0;
  float score = std::numeric_limits<float>::lowest();
  best_splice_offset(history, 5000, -100, 100, 1, reference, energy, best, score);
  EXPECT_EQ(best, 37);
  EXPECT_NEAR(score, 1.0f, 1e-5f);

  const std::vector<float> silence(32768, 0.0f);
  // Starting from the lowest float lets the first candidate win with a score of 0; later ties
  // don't replace it.
  best = 0;
  score = std::numeric_limits<float>::lowest();
  best_splice_offset(silence, 5000, -100, 100, 2, reference, energy, best, score);
  EXPECT_EQ(best, -100);
  EXPECT_EQ(score, 0.0f);
  // The best offset and score are carried in and out, so a range whose end is below its start
  // leaves the earlier result.
  best_splice_offset(silence, 5000, 3, 2, 1, reference, energy, best, score);  // empty pass
  EXPECT_EQ(best, -100);
}

TEST(HarmonyShifterTest, MovesASineByTheRatio) {
  const struct {
    double ratio;
    double want_hz;
    double tolerance_hz;
  } cases[] = {{2.0, 440.0, 2.0}, {0.5, 110.0, 1.0}, {1.0, 220.0, 1.0}, {std::exp2(7.0 / 12.0), 329.63, 2.0}};
  const std::vector<float> input = testing::sine(48000, 0.5f, 220.0f, 48000.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    HarmonyShifter shifter;
    const std::vector<float> output = shift(shifter, input, c.ratio);
    // Skips the first 8192 samples, so the start from an empty history stays out of the
    // measurement.
    EXPECT_NEAR(dominant_frequency_hz(std::span(output).subspan(8192), kRate), c.want_hz, c.tolerance_hz);
  }
}

}  // namespace
}  // namespace kivo::dsp::harmony_shifter_test
