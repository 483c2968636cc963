#include "pitch/splice_similarity.h"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"

namespace kivo::dsp::splice_similarity_test {
namespace {

// Every lane's sums equal those of scoring its candidate alone in a plain loop in sample order,
// bit for bit, for the candidate spacings the searches use and a reference whose length is no
// multiple of them.
TEST(SpliceSums, EachLaneEqualsThePlainInOrderSums) {
  struct Case {
    std::size_t stride;
    std::size_t length;
  };
  for (const Case c : {Case{1, 256}, Case{2, 256}, Case{8, 256}, Case{3, 101}}) {
    SCOPED_TRACE(::testing::Message() << "stride " << c.stride << ", length " << c.length);
    const std::vector<float> reference = testing::seeded_noise(c.length, 1.0f, 11);
    const std::size_t span = (kSpliceLanes - 1) * c.stride + c.length;
    const std::vector<float> signal = testing::seeded_noise(span, 0.7f, 12);
    // Phase rows: row p holds signal samples p, p + stride, p + 2 stride, ...
    const std::size_t row = (span + c.stride - 1) / c.stride;
    std::vector<float> rows(c.stride * row, 0.0f);
    for (std::size_t n = 0; n < span; ++n) rows[(n % c.stride) * row + n / c.stride] = signal[n];
    const SpliceSums sums = splice_sums(reference, rows.data(), row, c.stride);
    for (std::size_t lane = 0; lane < kSpliceLanes; ++lane) {
      float cross = 0.0f;
      float energy = 0.0f;
      for (std::size_t n = 0; n < c.length; ++n) {
        const float x = signal[lane * c.stride + n];
        cross += reference[n] * x;
        energy += x * x;
      }
      EXPECT_EQ(sums.cross[lane], cross) << "lane " << lane;
      EXPECT_EQ(sums.energy[lane], energy) << "lane " << lane;
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::splice_similarity_test
