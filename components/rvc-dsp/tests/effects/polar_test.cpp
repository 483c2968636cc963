#include "fft/polar.h"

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

}  // namespace
}  // namespace kivo::dsp::polar_test
