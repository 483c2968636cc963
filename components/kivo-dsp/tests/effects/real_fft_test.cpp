#include "fft/real_fft.h"

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <thread>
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

// Spans that start off the transform's own alignment (one float into a vector) give the same
// bins and samples as aligned ones, and leave the input of the forward transform as it was.
TEST(RealFftTest, UnalignedSpansGiveTheAlignedResults) {
  constexpr std::size_t kSize = 1024;
  const std::vector<float> x = testing::seeded_noise(kSize, 1.0f, 7);
  RealFft fft(kSize);
  std::vector<Complex> want(fft.bins());
  fft.forward(x, want);
  struct Offsets {
    std::size_t time;
    std::size_t bins;
  };
  for (const auto& [time_offset, bins_offset] : {Offsets{1, 0}, Offsets{0, 1}, Offsets{3, 1}}) {
    SCOPED_TRACE(::testing::Message() << "time +" << time_offset << ", bins +" << bins_offset);
    std::vector<float> time_room(kSize + time_offset);
    std::copy(x.begin(), x.end(), time_room.begin() + static_cast<std::ptrdiff_t>(time_offset));
    const std::span<float> time = std::span(time_room).subspan(time_offset, kSize);
    std::vector<Complex> bins_room(fft.bins() + bins_offset);
    const std::span<Complex> bins = std::span(bins_room).subspan(bins_offset, fft.bins());
    fft.forward(time, bins);
    EXPECT_TRUE(std::equal(time.begin(), time.end(), x.begin()));
    for (std::size_t k = 0; k < bins.size(); ++k) EXPECT_EQ(bins[k], want[k]) << "bin " << k;
    fft.inverse(bins, time);
    for (std::size_t n = 0; n < kSize; ++n) {
      EXPECT_NEAR(time[n] / static_cast<float>(kSize), x[n], 1e-5f) << "sample " << n;
    }
  }
}

// Effects are made on whatever thread builds a chain: transforms planned and released on several
// threads at once still transform correctly.
TEST(RealFftTest, PlansMadeOnSeveralThreadsAtOnceTransformCorrectly) {
  constexpr std::size_t kThreads = 6;
  constexpr std::size_t kRounds = 40;
  const std::vector<float> x = testing::seeded_noise(512, 1.0f, 9);
  RealFft reference(512);
  std::vector<Complex> want(reference.bins());
  reference.forward(x, want);
  std::array<bool, kThreads> is_correct{};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool correct = true;
      for (std::size_t round = 0; round < kRounds; ++round) {
        RealFft fft(512);
        const RealFft other(256 << ((round + t) % 3));  // other sizes planned beside it
        std::vector<Complex> bins(fft.bins());
        fft.forward(x, bins);
        correct = correct && bins == want;
      }
      is_correct[t] = correct;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_TRUE(is_correct[t]) << "thread " << t;
}

}  // namespace
}  // namespace kivo::dsp::real_fft_test
