#include "fft/real_fft.h"

#include <complex>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "fft/complex_fft.h"

namespace kivo::dsp::real_fft_test {
namespace {

using Complex = std::complex<float>;

// The real transform's bins are the complex transform's first half of the same real input, at
// the lengths the effects use and at one that is not a power of two.
TEST(RealFftTest, ForwardMatchesTheComplexTransformOfRealInput) {
  for (const std::size_t size : {6u, 1024u, 2048u, 3000u}) {
    SCOPED_TRACE(size);
    const std::vector<float> x = testing::seeded_noise(size, 1.0f, 3);
    std::vector<Complex> want(x.begin(), x.end());
    ComplexFft(size).forward(want);
    RealFft fft(size);
    ASSERT_EQ(fft.bins(), size / 2 + 1);
    std::vector<Complex> bins(fft.bins());
    fft.forward(x, bins);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      EXPECT_NEAR(bins[k].real(), want[k].real(), 2e-4f * static_cast<float>(size)) << "bin " << k;
      EXPECT_NEAR(bins[k].imag(), want[k].imag(), 2e-4f * static_cast<float>(size)) << "bin " << k;
    }
    EXPECT_EQ(bins[0].imag(), 0.0f);
    EXPECT_EQ(bins[size / 2].imag(), 0.0f);
  }
}

// Inverse after forward gives the input times the length; what the imaginary parts of the first
// and last bin hold (no real signal has any) does not leak into the result.
TEST(RealFftTest, InverseOfForwardScalesBySizeAndIgnoresImaginaryEdges) {
  for (const std::size_t size : {1024u, 4096u}) {
    SCOPED_TRACE(size);
    const std::vector<float> x = testing::seeded_noise(size, 1.0f, 5);
    RealFft fft(size);
    std::vector<Complex> bins(fft.bins());
    fft.forward(x, bins);
    bins.front().imag(123.0f);
    bins.back().imag(-45.0f);
    std::vector<float> back(size);
    fft.inverse(bins, back);
    for (std::size_t n = 0; n < size; ++n) {
      EXPECT_NEAR(back[n] / static_cast<float>(size), x[n], 1e-5f) << "sample " << n;
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::real_fft_test
