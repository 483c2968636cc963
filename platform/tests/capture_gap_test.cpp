#include "audio/capture_gap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kivo::platform::capture_gap_test {
using namespace audio;
namespace {

// A gap in a capture stream comes out as silence of its length in whole frames, in pieces of
// whole frames, with each format's own zero.
TEST(CaptureGap, ComesOutAsSilenceOfItsLengthInWholeFrames) {
  struct Case {
    const char* name;
    SampleFormat format;
    std::size_t channels;
    std::size_t gap_bytes;
    std::size_t expected_bytes;
    std::byte zero_low;   // each sample's first (least significant) byte
    std::byte zero_high;  // its last byte
  };
  const Case cases[] = {
      {"f32 stereo, 10 ms", SampleFormat::kF32, 2, 480 * 8, 480 * 8, std::byte{0}, std::byte{0}},
      {"f32 mono, longer than one piece", SampleFormat::kF32, 1, 48000 * 4, 48000 * 4, std::byte{0}, std::byte{0}},
      {"s16 stereo, a torn last frame", SampleFormat::kI16, 2, 4 * 100 + 3, 4 * 100, std::byte{0}, std::byte{0}},
      {"u8 mono: the middle of the range", SampleFormat::kU8, 1, 5000, 5000, std::byte{0x80}, std::byte{0x80}},
      {"u16 stereo", SampleFormat::kU16, 2, 4 * 1500, 4 * 1500, std::byte{0}, std::byte{0x80}},
      {"f32 six channels, frames that do not divide the piece", SampleFormat::kF32, 6, 24 * 1000, 24 * 1000,
       std::byte{0}, std::byte{0}},
      {"less than a frame", SampleFormat::kF32, 2, 7, 0, std::byte{0}, std::byte{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t width = sample_format_bytes(c.format);
    const std::size_t frame = width * c.channels;
    const detail::SilenceChunk silence(c.format);
    std::vector<std::byte> delivered;
    detail::deliver_silent_gap(silence, frame, c.gap_bytes, [&](const std::byte* data, std::size_t count) {
      EXPECT_EQ(count % frame, 0u);
      EXPECT_GT(count, 0u);
      delivered.insert(delivered.end(), data, data + count);
      return true;
    });
    ASSERT_EQ(delivered.size(), c.expected_bytes);
    for (std::size_t i = 0; i < delivered.size(); i += width) {
      ASSERT_EQ(delivered[i + width - 1], c.zero_high) << "sample at byte " << i;
      if (width > 1) {
        ASSERT_EQ(delivered[i], c.zero_low) << "sample at byte " << i;
      }
    }
  }
}

// The stream's callback may end the stream in the middle of a gap: nothing more is delivered then.
TEST(CaptureGap, StopsWhenTheCallbackEndsTheStream) {
  const detail::SilenceChunk silence(SampleFormat::kF32);
  int calls = 0;
  detail::deliver_silent_gap(silence, 8, 48000 * 8, [&](const std::byte*, std::size_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kivo::platform::capture_gap_test
