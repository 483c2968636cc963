#include "helpers/stft_frame.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "fft/real_fft.h"

namespace kivo::dsp::stft_frame_test {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// The wrapped phase is the maths library's remainder to the bit, plus 2 pi when negative, also
// for phases just off a multiple of 2 pi, far out, and where no double arithmetic would be exact.
TEST(StftFrameTest, PositiveAngleIsTheMathsLibraryRemainder) {
  std::vector<float> phases = {0.0f,        -0.0f,       kTwoPi,       std::nextafter(kTwoPi, 0.0f),
                               -kTwoPi,     2 * kTwoPi,  -1e-8f,       12.566371f,
                               -3.1415927f, 1e6f,        -123456.78f,  3e9f,
                               -1e10f,      1e30f};
  const std::vector<float> noise = testing::seeded_noise(3000, 5000.0f, 12);
  phases.insert(phases.end(), noise.begin(), noise.end());
  for (const float phase : phases) {
    float want = std::fmod(phase, kTwoPi);
    if (want < 0.0f) want += kTwoPi;
    const float got = positive_angle(phase);
    EXPECT_EQ(got, want) << "phase " << phase;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << "phase " << phase;
  }
  EXPECT_TRUE(std::isnan(positive_angle(std::numeric_limits<float>::quiet_NaN())));
}

// Rounding to the nearest turn takes halves away from zero, as std::round does, to the bit.
TEST(StftFrameTest, PrincipalAngleRoundsTurnsLikeTheMathsLibrary) {
  std::vector<float> phases = {0.0f, -0.0f, 0.5f * kTwoPi, -0.5f * kTwoPi, 1.5f * kTwoPi, -2.5f * kTwoPi,
                               std::nextafter(0.5f * kTwoPi, 0.0f), 3e7f, -9e9f};
  const std::vector<float> noise = testing::seeded_noise(3000, 300.0f, 13);
  phases.insert(phases.end(), noise.begin(), noise.end());
  for (const float phase : phases) {
    const float want = phase - std::round(phase / kTwoPi) * kTwoPi;
    EXPECT_EQ(principal_angle(phase), want) << "phase " << phase;
  }
}

// The span forms, vectorised in blocks of lanes with a scalar rest, give each phase exactly what
// the one-phase forms give, including the values outside the lanes' range that fall back.
TEST(StftFrameTest, SpanFormsOfTheWrapsAreTheOnePhaseFormsToTheBit) {
  std::vector<float> phases = {0.0f,   -0.0f, kTwoPi, std::nextafter(kTwoPi, 0.0f), -kTwoPi, 0.5f * kTwoPi,
                               -0.5f * kTwoPi, 1e6f, -123456.78f, 3e7f, -9e9f, 1e30f,
                               std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> noise = testing::seeded_noise(1027, 5000.0f, 14);
  phases.insert(phases.end(), noise.begin(), noise.end());
  struct Case {
    const char* name;
    std::vector<float> phases;
  };
  const Case cases[] = {
      {"frame-sized, in range", std::vector<float>(noise.begin(), noise.end())},
      {"with values the lanes leave to the one-phase form", phases},
      {"fewer than one block of lanes", std::vector<float>(noise.begin(), noise.begin() + 5)},
  };
  const auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> principal = c.phases;
    std::vector<float> positive = c.phases;
    principal_angles(principal);
    positive_angles(positive);
    for (std::size_t k = 0; k < c.phases.size(); ++k) {
      EXPECT_PRED2(same, principal[k], principal_angle(c.phases[k])) << "phase " << c.phases[k];
      EXPECT_PRED2(same, positive[k], positive_angle(c.phases[k])) << "phase " << c.phases[k];
    }
  }
}

// The direct sums give the envelope the two transforms give, for a voiced spectrum and for noise
// with silent bins.
TEST(StftFrameTest, LowQuefrencyEnvelopeMatchesTheTransforms) {
  constexpr std::size_t kSize = 1024;
  constexpr std::size_t kKept = 35;
  const std::vector<float> noise = testing::seeded_noise(kSize / 2 + 1, 1.0f, 21);
  std::vector<float> voiced(kSize / 2 + 1);
  for (std::size_t k = 0; k < voiced.size(); ++k) {
    const float formant = std::exp(-std::pow((static_cast<float>(k) - 40.0f) / 15.0f, 2.0f));
    voiced[k] = (k % 6 == 0 ? 20.0f : 0.05f) * (0.1f + formant);
  }
  std::vector<float> sparse(kSize / 2 + 1, 0.0f);
  for (std::size_t k = 0; k < sparse.size(); k += 9) sparse[k] = std::fabs(noise[k]);
  RealFft fft(kSize);
  LowQuefrencyEnvelope direct(kSize, kKept);
  for (const std::vector<float>* magnitudes : {&voiced, &sparse}) {
    std::vector<float> cepstrum(kSize);
    std::vector<std::complex<float>> bins(fft.bins());
    std::vector<float> want(fft.bins());
    cepstral_envelope(fft, *magnitudes, kKept, kSize - kKept + 1, cepstrum, bins, want);
    std::vector<float> got(fft.bins());
    direct.compute(*magnitudes, got);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k] / want[k], 1.0f, 1e-4f) << "bin " << k;
  }
}

}  // namespace
}  // namespace kivo::dsp::stft_frame_test
