/*
 * Checks the pitch helpers against values that can be worked out by hand: analysis sizes, pitch
 * measured on generated sine tones, the default pitch guessed from a voice name, and the semitone
 * limit.
 */
#include "kivo-tts/f0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kivo::tts::f0_test {

std::vector<float> tone(float hz, std::uint32_t rate, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / static_cast<float>(rate));
  }
  return samples;
}

// The numbers fit a range of 70 to 400 Hz, a frame of two longest lags and a 10 ms hop. At 24000
// Hz, 24000 / 70 is 342.86, which rounds to 343 and makes the frame 686; cutting it off would give
// 342.
TEST(EstimateF0, SizesTheAnalysisFromTheRateWithRoundedLags) {
  struct Case {
    std::uint32_t rate;
    F0Analysis want;
  } cases[] = {{44100, {110, 630, 1260, 441}}, {24000, {60, 343, 686, 240}}, {16000, {40, 229, 458, 160}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const F0Analysis got = f0_analysis_for_rate(c.rate);
    EXPECT_EQ(got.shortest_lag, c.want.shortest_lag);
    EXPECT_EQ(got.longest_lag, c.want.longest_lag);
    EXPECT_EQ(got.frame, c.want.frame);
    EXPECT_EQ(got.hop, c.want.hop);
  }
}

// The tones have whole-number periods, 80 samples for 200 Hz at 16 kHz, so exact equality is
// possible. Each refused tone breaks one limit: 7999 Hz has a full second of sound, and 1599
// samples is one short of 100 ms.
TEST(EstimateF0, MeasuresVoicedSpeechAndRefusesTooLittle) {
  const auto tone_16k = tone(200.0f, 16000, 16000);
  std::vector<float> half_voiced(3200, 0.0f);
  const auto burst = tone(125.0f, 16000, 1600);
  std::copy(burst.begin(), burst.end(), half_voiced.begin());
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t rate;
    std::optional<float> want;
  } cases[] = {
      {"steady 200 Hz at 16 kHz", tone_16k, 16000, 200.0f},
      {"steady 200 Hz at 24 kHz", tone(200.0f, 24000, 24000), 24000, 200.0f},
      {"125 Hz then silence", half_voiced, 16000, 125.0f},
      {"sample rate 7999", tone(200.0f, 7999, 7999), 7999, std::nullopt},
      {"shorter than 100 ms", tone(200.0f, 16000, 1599), 16000, std::nullopt},
      {"silence", std::vector<float>(16000, 0.0f), 16000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_f0(c.samples, c.rate), c.want);
  }
}

// Order matters because "Female" contains "male" and "Woman" contains "man". Words also match
// inside a name, as in "Shaman" and "Bassoon"; names without a match get 170.
TEST(DefaultF0ForVoiceName, TriesFemaleWordsFirst) {
  struct Case {
    const char* name;
    float want;
  } cases[] = {{"Female Narrator", 220.0f}, {"Shaman", 120.0f}, {"Bassoon", 120.0f}, {"Robot", 170.0f},
               {"\xC3\x89MMA", 170.0f},     {"Woman", 220.0f},  {"DEEP", 120.0f},    {"", 170.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_f0_for_voice_name(c.name), c.want);
  }
}

// A limit of 0 turns each shift into 0.
TEST(ClampSemitones, LimitsBothWays) {
  EXPECT_EQ(clamp_semitones(15, 12), 12);
  EXPECT_EQ(clamp_semitones(-20, 12), -12);
  EXPECT_EQ(clamp_semitones(5, 0), 0);
  EXPECT_EQ(clamp_semitones(-7, 12), -7);
}

}  // namespace kivo::tts::f0_test
