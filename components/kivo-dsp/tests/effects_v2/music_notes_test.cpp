/*
 * Checks the note arithmetic from single conversions up to key detection. Rounding, pitch classes
 * and scale masks come first, because snapping to a scale and moving by degrees build on the same
 * ideas. Many cases sit at the edges: NaN, infinities, the int32 limits, negative notes and ties
 * between two scale notes. The key estimator tests differ in that they depend on call order, since
 * observations add up and an earlier choice affects later estimates.
 */
#include "kivo-dsp/music_notes.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "pitch/melody_note.h"

namespace kivo::dsp::music_notes_test {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(MusicNotes, RoundsHalfAwayFromZeroSaturatingWithNanAsZero) {
  struct Case {
    float value;
    std::int32_t expected;
  };
  // 3e9 is beyond the int32 maximum of 2147483647, where a plain cast would be undefined, so the
  // result has to saturate.
  const Case cases[] = {
      {2.5f, 3},   {-2.5f, -3},  {2.49f, 2},   {-0.4f, 0},    {0.5f, 1},
      {3e9f, kMax}, {-3e9f, kMin}, {std::numeric_limits<float>::infinity(), kMax},
      {-std::numeric_limits<float>::infinity(), kMin}, {std::nanf(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(round_to_int32(c.value), c.expected) << c.value;
}

TEST(MusicNotes, ConvertsBetweenHertzAndNotes) {
  EXPECT_FLOAT_EQ(hz_to_note(440.0f), 69.0f);
  // Zero and negative frequencies have no logarithm; they are treated as 0.001 Hz, which gives a
  // finite note of about -156.
  const float floor_note = 12.0f * std::log2(0.001f / 440.0f) + 69.0f;
  EXPECT_NEAR(floor_note, -155.97f, 0.01f);
  EXPECT_FLOAT_EQ(hz_to_note(0.0f), floor_note);
  EXPECT_FLOAT_EQ(hz_to_note(-5.0f), floor_note);
  EXPECT_NEAR(midi_note_frequency_hz(57.0f), 220.0f, 1e-3f);
  EXPECT_NEAR(hz_to_note(midi_note_frequency_hz(61.3f)), 61.3f, 1e-4f);
}

TEST(MusicNotes, PitchClassIsAlwaysInRange) {
  struct Case {
    std::int32_t note, key;
    int expected;
  };
  // The class is (note - key) modulo 12, never negative: -1 gives 11. kMin - kMax is -4294967295,
  // which does not fit in 32 bits; its remainder is -3, hence 9.
  const Case cases[] = {{-1, 0, 11}, {61, 2, 11}, {60, 0, 0}, {kMin, kMax, 9}, {kMax, kMin, 3}, {-13, 0, 11}};
  for (const Case& c : cases) EXPECT_EQ(pitch_class(c.note, c.key), c.expected) << c.note << " " << c.key;
}

TEST(MusicNotes, ScaleIndexIsRoundedAndClamped) {
  struct Case {
    float value;
    Scale expected;
  };
  const Case cases[] = {{-0.4f, Scale::kChromatic}, {-3.0f, Scale::kChromatic}, {7.3f, Scale::kBlues},
                        {9.0f, Scale::kBlues},      {4.6f, Scale::kBlues},      {1.4f, Scale::kMajor},
                        {std::nanf(""), Scale::kChromatic}};
  for (const Case& c : cases) EXPECT_EQ(scale_from_float(c.value), c.expected) << c.value;
  const ScaleMask blues = scale_mask(Scale::kBlues);
  // Entries are semitones above the tonic, so the true ones are 0, 3, 5, 6, 7 and 10.
  const ScaleMask expected{true, false, false, true, false, true, true, true, false, false, true, false};
  EXPECT_EQ(blues, expected);
}

TEST(MusicNotes, NearestScaleNoteTakesTheLowerOfTwoEquallyNearNotes) {
  struct Case {
    float x;
    std::int32_t key;
    Scale scale;
    float expected;
  };
  // Distance is measured from the unrounded x. 61.3 is 0.7 from 62 and 1.3 from 60, so it goes up,
  // although its rounded value 61 would be a tie and go down.
  const Case cases[] = {
      {61.5f, 0, Scale::kMajor, 62.0f},
      {61.0f, 0, Scale::kMajor, 60.0f},          // 60 and 62 both 1 away
      {61.3f, 0, Scale::kMajor, 62.0f},
      {61.0f, 0, scale_from_float(9.0f), 60.0f},  // blues: C, Eb, F, F#, G, Bb
      {62.0f, 0, scale_from_float(9.0f), 63.0f},  // D: Eb is 1 above, C 2 below
      {61.7f, 0, scale_from_float(-3.0f), 62.0f},  // chromatic returns the rounded note
      {66.0f, 2, Scale::kMajor, 66.0f},          // F# is the third of D major
      {-0.6f, 0, Scale::kMajor, -1.0f},          // rounds to -1, a B
      {std::nanf(""), 0, Scale::kMajor, 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_scale_note(c.x, c.key, c.scale), c.expected) << c.x;
}

TEST(MusicNotes, TransposesByScaleDegrees) {
  const ScaleMask major = scale_mask(Scale::kMajor);
  const ScaleMask empty{};
  struct Case {
    std::int32_t note, degrees, key;
    const ScaleMask* mask;
    std::int32_t expected;
  };
  // A note outside the scale first snaps to the nearest scale note, the lower on a tie: 63 becomes
  // 62, and one degree up is 64. With an empty mask, degrees count as semitones, so 65 + 3 = 68.
  // Seven degrees make an octave, so 60 down 8 is 47. Results beyond int32 saturate, but kMin
  // degrees acts like 0 and only snaps 61 to 60.
  const Case cases[] = {
      {60, -1, 0, &major, 59},  {60, 7, 0, &major, 72},  {61, 0, 0, &major, 60},
      {63, 1, 0, &major, 64},   {64, 2, 0, &major, 67},  {65, 3, 0, &empty, 68},
      {64, 2, 0, &major, 67},   {71, 2, 0, &major, 74},  {60, -8, 0, &major, 47},
      {62, 1, 2, &major, 64},   {61, kMin, 0, &major, 60},
      {0, kMax, 0, &major, kMax}, {0, kMin + 1, 0, &major, kMin}, {kMax, 1, 0, &empty, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transpose_by_degrees(c.note, c.degrees, c.key, *c.mask), c.expected)
        << c.note << " by " << c.degrees << " in key " << c.key;
  }
}

TEST(MusicNotes, KeyEstimatorWaitsForThreeHundredObservations) {
  KeyEstimator estimator;
  // The expression yields 60, 64, 67 in turn, since n % 3 == 2 gives 8 - 1 = 7. The 300th
  // observation, made below, is the one that allows an estimate.
  for (int n = 0; n < 299; ++n) estimator.observe(60.0f + static_cast<float>((n % 3) * 4 - (n % 3 == 2)), 1.0f);
  EXPECT_EQ(estimator.estimate(Scale::kMajor), std::nullopt);
  estimator.observe(60.0f, 1.0f);
  EXPECT_EQ(estimator.estimate(Scale::kMajor), std::optional<std::int32_t>{0});
  estimator.clear();
  EXPECT_EQ(estimator.estimate(Scale::kMajor), std::nullopt);
}

TEST(MusicNotes, KeyEstimatorPicksTheTriadsTonicAndHoldsItUnderAnEightPercentLead) {
  KeyEstimator estimator;
  // C, E, G (pitch classes 0, 4, 7) in turn.
  for (int n = 0; n < 300; ++n) estimator.observe(static_cast<float>(60 + (n % 3 == 1 ? 4 : n % 3 == 2 ? 7 : 0)), 1.0f);
  // This call also matters for what follows: it makes C the chosen key that a rival must beat by
  // the required lead. The estimator is not cleared afterwards, so later notes add to these.
  ASSERT_EQ(estimator.estimate(Scale::kMajor), std::optional<std::int32_t>{0});

  // B and D make G major the best candidate, about 2 % ahead of C major: the chosen C is kept.
  for (int n = 0; n < 300; ++n) estimator.observe(n % 2 == 0 ? 71.0f : 74.0f, 1.0f);
  EXPECT_EQ(estimator.estimate(Scale::kMajor), std::optional<std::int32_t>{0});

  // A lead of about 11 % switches.
  for (int n = 0; n < 600; ++n) estimator.observe(static_cast<float>(n % 3 == 0 ? 67 : n % 3 == 1 ? 71 : 74), 1.0f);
  EXPECT_EQ(estimator.estimate(Scale::kMajor), std::optional<std::int32_t>{7});
}

// A weight of 50 must count as 1 and NaN as 0, so both estimators have to agree. Each one gets 300
// notes of weight 1 after clamping, enough for an estimate.
TEST(MusicNotes, KeyEstimatorClampsWeights) {
  KeyEstimator heavy;
  KeyEstimator clamped;
  for (int n = 0; n < 300; ++n) {
    heavy.observe(62.0f, 50.0f);
    heavy.observe(64.0f, std::nanf(""));
    clamped.observe(62.0f, 1.0f);
    clamped.observe(64.0f, 0.0f);
  }
  EXPECT_EQ(heavy.estimate(Scale::kMinor), clamped.estimate(Scale::kMinor));
}

}  // namespace
}  // namespace kivo::dsp::music_notes_test
