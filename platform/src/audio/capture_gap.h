// A gap in a capture stream, as the sound server reports it (pa_stream_peek gives no data and the
// gap's length), delivered as silence of that length, so that what is recorded after it stays at
// its place in time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/device_interface.h"

namespace kivo::platform::audio::detail {

// Zero samples of one format: the value 0 for the signed and float formats, the middle of the range
// for the unsigned ones (0x80 in each sample's most significant byte, little endian).
class SilenceChunk {
 public:
  static constexpr std::size_t kBytes = 4096;

  explicit SilenceChunk(SampleFormat format) {
    bytes_.fill(std::byte{0});
    const std::size_t width = sample_format_bytes(format);
    const bool unsigned_format = format == SampleFormat::kU8 || format == SampleFormat::kU16 ||
                                 format == SampleFormat::kU32 || format == SampleFormat::kU64;
    if (unsigned_format && width > 0) {
      for (std::size_t i = width - 1; i < kBytes; i += width) bytes_[i] = std::byte{0x80};
    }
  }

  const std::byte* data() const { return bytes_.data(); }

 private:
  std::array<std::byte, kBytes> bytes_{};
};

// Calls deliver(data, byte_count) for consecutive pieces of silence that together make `gap_bytes`
// rounded down to whole frames; each piece is whole frames. A frame larger than the chunk delivers
// nothing.
template <typename Deliver>
void deliver_silent_gap(const SilenceChunk& silence, std::size_t frame_bytes, std::size_t gap_bytes,
                        Deliver&& deliver) {
  if (frame_bytes == 0 || frame_bytes > SilenceChunk::kBytes) return;
  const std::size_t piece = SilenceChunk::kBytes - SilenceChunk::kBytes % frame_bytes;
  std::size_t left = gap_bytes - gap_bytes % frame_bytes;
  while (left > 0) {
    const std::size_t now = std::min(left, piece);
    if (!deliver(silence.data(), now)) return;
    left -= now;
  }
}

}  // namespace kivo::platform::audio::detail
