/*
 * Checks a complex transform that works in place on a vector of std::complex<float>, its size
 * fixed when the transform is built. Known inputs settle the scale and bin order of forward, and a
 * round trip then shows that forward followed by inverse multiplies the data by the size.
 */
#include "kivo-base/complex_fft.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::base::complex_fft_test {
namespace {

std::vector<float> seeded_noise(std::size_t length, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
  std::vector<float> samples(length);
  for (float& sample : samples) sample = distribution(generator);
  return samples;
}

using Complex = std::complex<float>;

TEST(ComplexFftTest, ImpulseHasFlatSpectrum) {
  ComplexFft fft(1024);
  std::vector<Complex> data(1024);
  data[0] = 1.0f;
  fft.forward(data);
  for (const Complex& bin : data) {
    EXPECT_FLOAT_EQ(bin.real(), 1.0f);
    EXPECT_FLOAT_EQ(bin.imag(), 0.0f);
  }
}

TEST(ComplexFftTest, CosineLandsOnItsBinAndMirror) {
  constexpr std::size_t kSize = 1024;
  constexpr std::size_t kBin = 37;
  ComplexFft fft(kSize);
  std::vector<Complex> data(kSize);
  for (std::size_t n = 0; n < kSize; ++n) {
    // The product starts with the double 2.0, so the division by kSize is a floating-point one;
    // narrowing to float comes last.
    data[n] = static_cast<float>(std::cos(2.0 * std::numbers::pi * kBin * n / kSize));
  }
  fft.forward(data);
  for (std::size_t k = 0; k < kSize; ++k) {
    // A real cosine of amplitude 1 splits into two halves, so bins 37 and 1024 - 37 = 987 hold
    // 1024 / 2 = 512 each.
    const float want = (k == kBin || k == kSize - kBin) ? kSize / 2.0f : 0.0f;
    EXPECT_NEAR(std::abs(data[k]), want, 1e-2f) << "bin " << k;
  }
}

TEST(ComplexFftTest, InverseOfForwardScalesBySize) {
  for (const std::size_t size : {1024u, 2048u, 4096u}) {
    SCOPED_TRACE(size);
    ComplexFft fft(size);
    const std::vector<float> real = seeded_noise(size, 1);
    const std::vector<float> imag = seeded_noise(size, 2);
    std::vector<Complex> data(size);
    // The two seeds give unlike real and imaginary parts, so a swap of the two would show.
    for (std::size_t n = 0; n < size; ++n) data[n] = {real[n], imag[n]};
    fft.forward(data);
    fft.inverse(data);
    for (std::size_t n = 0; n < size; ++n) {
      EXPECT_NEAR(data[n].real() / static_cast<float>(size), real[n], 1e-5f);
      EXPECT_NEAR(data[n].imag() / static_cast<float>(size), imag[n], 1e-5f);
    }
  }
}

}  // namespace
}  // namespace kivo::base::complex_fft_test
