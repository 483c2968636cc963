#include "fft/polar.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"

namespace kivo::dsp::polar_test {
namespace {

using Complex = std::complex<float>;

// Axes, signed zeros, octant edges, the smallest and largest sizes the contract covers and seeded
// noise against the maths library's atan2 and hypot: within 3e-7 rad and one rounding.
TEST(PolarTest, ToPolarMatchesTheMathsLibrary) {
  std::vector<Complex> bins = {
      {0.0f, 0.0f},   {-0.0f, 0.0f},  {-1.0f, 0.0f},   {-1.0f, -0.0f}, {0.0f, -3.0f},  {0.0f, 2.0f},
      {1.0f, 1.0f},   {-1.0f, 1.0f},  {1.0f, -1.0f},   {-1.0f, -1.0f}, {2.0f, 0.828427f}, {1e-17f, 3e-17f},
      {3e17f, -1e17f}, {-5.0f, 1e-7f},
  };
  const std::vector<float> noise = testing::seeded_noise(2000, 100.0f, 9);
  for (std::size_t i = 0; i + 1 < noise.size(); i += 2) bins.emplace_back(noise[i], noise[i + 1]);
  std::vector<float> magnitudes(bins.size());
  std::vector<float> phases(bins.size());
  to_polar(bins, magnitudes, phases);
  for (std::size_t k = 0; k < bins.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "bin " << k << " " << bins[k]);
    const double want = std::atan2(static_cast<double>(bins[k].imag()), static_cast<double>(bins[k].real()));
    EXPECT_NEAR(phases[k], want, 3e-7);
    EXPECT_EQ(std::signbit(phases[k]), std::signbit(std::atan2(bins[k].imag(), bins[k].real())));
    const double magnitude = std::hypot(static_cast<double>(bins[k].real()), static_cast<double>(bins[k].imag()));
    EXPECT_NEAR(magnitudes[k], magnitude, magnitude * 1.2e-7);
  }
}

// Phases over the range the effects produce and beyond, against cos and sin: within 2e-7 up to
// |phase| = 8192; past it, and for an undefined phase, a finite direction.
TEST(PolarTest, FromPolarMatchesTheMathsLibrary) {
  std::vector<float> phases = {0.0f, -0.0f, 3.1415927f, -3.1415927f, 6.2831850f, 1.5707964f, 0.7853982f,
                               100.0f, -2000.5f, 8192.0f};
  const std::vector<float> noise = testing::seeded_noise(1000, 8000.0f, 4);
  phases.insert(phases.end(), noise.begin(), noise.end());
  const std::vector<float> magnitudes(phases.size(), 2.0f);
  std::vector<Complex> bins(phases.size());
  from_polar(magnitudes, phases, bins);
  for (std::size_t k = 0; k < phases.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "phase " << phases[k]);
    EXPECT_NEAR(bins[k].real(), 2.0 * std::cos(static_cast<double>(phases[k])), 4e-7);
    EXPECT_NEAR(bins[k].imag(), 2.0 * std::sin(static_cast<double>(phases[k])), 4e-7);
  }

  const std::vector<float> wild = {1e6f, -3e9f, std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity()};
  std::vector<Complex> out(wild.size());
  from_polar(std::vector<float>(wild.size(), 1.0f), wild, out);
  for (const Complex& bin : out) {
    EXPECT_TRUE(std::isfinite(bin.real()) && std::isfinite(bin.imag())) << bin;
  }
}

// The block form of the sine agrees with the maths library as closely as from_polar, in and past
// whole blocks of lanes.
TEST(PolarTest, SinesMatchTheMathsLibrary) {
  std::vector<float> phases = {0.0f, -0.0f, 3.1415927f, -3.1415927f, 6.2831850f, 1.5707964f, 100.0f, -2000.5f};
  const std::vector<float> noise = testing::seeded_noise(1003, 8000.0f, 5);
  phases.insert(phases.end(), noise.begin(), noise.end());
  std::vector<float> out(phases.size());
  sines(phases, out);
  for (std::size_t k = 0; k < phases.size(); ++k) {
    EXPECT_NEAR(out[k], std::sin(static_cast<double>(phases[k])), 2e-7) << "phase " << phases[k];
  }
}

// Logarithms over the whole float range (a sweep of powers, mantissas either side of sqrt(1/2),
// subnormals) against the maths library, and its special values.
TEST(PolarTest, NaturalLogsMatchTheMathsLibrary) {
  std::vector<float> values = {1.0f, 0.70710677f, 0.70710683f, 1.4142135f, 2.0f, 0.5f,
                               std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(), 3e-42f, 1e-10f};
  for (float x = 1e-37f; x < 1e37f; x *= 1.37f) values.push_back(x);
  for (float x = 0.5f; x < 2.0f; x += 0.001f) values.push_back(x);
  std::vector<float> logs(values.size());
  natural_logs(values, logs);
  for (std::size_t k = 0; k < values.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "ln " << values[k]);
    const double want = std::log(static_cast<double>(values[k]));
    EXPECT_NEAR(logs[k], want, std::max(std::fabs(want), 1.0) * 2.5e-7);
  }
  struct Special {
    float value;
    float want;
  };
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (const Special& special : {Special{0.0f, -kInfinity}, Special{-0.0f, -kInfinity}, Special{-1.0f, kNaN},
                                 Special{kNaN, kNaN}, Special{kInfinity, kInfinity}, Special{-kInfinity, kNaN}}) {
    SCOPED_TRACE(::testing::Message() << "ln " << special.value);
    std::vector<float> in(9, special.value);  // the vectorised part and the remainder
    std::vector<float> out(in.size());
    natural_logs(in, out);
    for (const float result : out) {
      if (std::isnan(special.want)) {
        EXPECT_TRUE(std::isnan(result)) << result;
      } else {
        EXPECT_EQ(result, special.want);
      }
    }
  }
}

// Exponentials from where they vanish to where they overflow against the maths library, in place,
// and their special values.
TEST(PolarTest, ExponentialsMatchTheMathsLibrary) {
  std::vector<float> values;
  for (float x = -87.0f; x < 88.7f; x += 0.0137f) values.push_back(x);
  for (const float x : {0.0f, -0.0f, 1e-8f, -1e-8f, 0.34657359f, -0.34657359f, 88.72f}) values.push_back(x);
  std::vector<float> results = values;
  exponentials(results, results);
  for (std::size_t k = 0; k < values.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "exp " << values[k]);
    const double want = std::exp(static_cast<double>(values[k]));
    EXPECT_NEAR(results[k], want, want * 3.6e-7);
  }
  struct Special {
    float value;
    float want;
  };
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (const Special& special : {Special{89.0f, kInfinity}, Special{kInfinity, kInfinity}, Special{-kInfinity, 0.0f},
                                 Special{-200.0f, 0.0f}, Special{kNaN, kNaN}}) {
    SCOPED_TRACE(::testing::Message() << "exp " << special.value);
    std::vector<float> in(9, special.value);
    std::vector<float> out(in.size());
    exponentials(in, out);
    for (const float result : out) {
      if (std::isnan(special.want)) {
        EXPECT_TRUE(std::isnan(result)) << result;
      } else {
        EXPECT_EQ(result, special.want);
      }
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::polar_test
