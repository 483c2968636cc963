/*
 * Reads WAVE data held in memory in two steps. read_header() walks the chunks with a Cursor until
 * it meets "data", and read_fmt() checks and stores the sample format on the way; decode_samples()
 * then turns the data bytes into floats. The header passed to decode_samples() must come from the
 * same bytes, because data_offset is a position in them. read_header() takes the data length as
 * stated, and decode_samples() checks that so many bytes exist.
 */
#include "sources/assets/wav_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace kivo::dsp::wav {
namespace {

constexpr std::string_view kShortRead = "Failed to read enough bytes.";
constexpr std::string_view kUnsupported = "The wave format of the file is not supported.";
constexpr std::string_view kTooWide = "The sample has more bits than the destination type.";

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT as stored (little-endian GUIDs).
constexpr std::array<std::uint8_t, 16> kSubtypePcm{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::array<std::uint8_t, 16> kSubtypeFloat{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::unexpected<std::string> ill_formed(std::string_view reason) {
  return std::unexpected("Ill-formed WAVE file: " + std::string(reason));
}

// A little-endian cursor that refuses to read past the end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // pos_ moves after a check against left(), so it stays at or below the size and the subtraction
  // can't wrap.
  std::size_t left() const noexcept { return bytes_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }

  bool take(std::size_t n, std::string_view& out) noexcept {
    if (left() < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) noexcept {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  bool u16(std::uint16_t& out) noexcept {
    std::string_view b;
    if (!take(2, b)) return false;
    out = static_cast<std::uint16_t>(byte(b, 0) | byte(b, 1) << 8);
    return true;
  }
  bool u32(std::uint32_t& out) noexcept {
    std::string_view b;
    if (!take(4, b)) return false;
    out = byte(b, 0) | byte(b, 1) << 8 | byte(b, 2) << 16 | byte(b, 3) << 24;
    return true;
  }

  // The cast to an unsigned byte comes first because char may be signed: 0x80 must give 128, not
  // 0xFFFFFF80.
  static std::uint32_t byte(std::string_view b, std::size_t i) noexcept {
    return static_cast<std::uint8_t>(b[i]);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Returns from the enclosing function, so it fits functions that return std::expected with a
// string error. In a chain joined by && the first short read stops the rest.
#define KIVO_WAV_READ(expr) \
  if (!(expr)) return std::unexpected(std::string(kShortRead))

// Expects the cursor at the chunk's content and, on success, leaves it at the chunk's end whatever
// the format branch read.
std::expected<void, std::string> read_fmt(Cursor& in, std::uint32_t chunk_length, WavHeader& header) {
  if (chunk_length < 16) return ill_formed("invalid fmt chunk size");
  if (in.left() < chunk_length) return std::unexpected(std::string(kShortRead));
  const std::size_t chunk_end = in.position() + chunk_length;
  std::uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
  std::uint32_t rate = 0, byte_rate = 0;
  KIVO_WAV_READ(in.u16(tag) && in.u16(channels) && in.u32(rate) && in.u32(byte_rate) &&
                in.u16(block_align) && in.u16(bits));
  if (channels == 0) return ill_formed("file contains zero channels");
  // Block align 4 with 2 channels gives 2 bytes per sample. Should this come out as 0, the next
  // check passes only 0 bits, which is refused below, so an accepted header has at least 1 byte
  // per sample and sample_count() can divide by it.
  const std::uint16_t bytes_per_sample = block_align / channels;
  if (bits > bytes_per_sample * 8u) return ill_formed("sample bits exceeds size of sample");
  // Multiplied in 64 bits so that a large rate can't wrap into a match; 4 x 48000 must equal a
  // byte rate of 192000.
  if (static_cast<std::uint64_t>(block_align) * rate != byte_rate) return ill_formed("inconsistent fmt chunk");
  if (bits % 8 != 0) return ill_formed("bits per sample is not a multiple of 8");
  if (bits == 0) return ill_formed("bits per sample is 0");
  // A sample is read whole into at most 64 bits; a wider container (a block align of kilobytes for
  // one channel) is no format anything writes, and callers step through the data by this size.
  if (bytes_per_sample > 8) return std::unexpected(std::string(kUnsupported));
  header.channels = channels;
  header.rate = rate;
  header.bits_per_sample = bits;
  header.bytes_per_sample = bytes_per_sample;

  switch (tag) {
    case kFormatPcm: {
      if (chunk_length != 16 && chunk_length != 18 && chunk_length != 40) return ill_formed("unexpected fmt chunk size");
      // The longer form allows 8, 16 or 24 bits. A 16-byte chunk has no such limit here, and
      // decode_samples() decides which of its widths can be read.
      if (chunk_length > 16) {
        std::uint16_t extension_size = 0;
        KIVO_WAV_READ(in.u16(extension_size));
        if (bits != 8 && bits != 16 && bits != 24) return ill_formed("bits per sample is not 8 or 16");
      }
      header.format = SampleFormat::Int;
      break;
    }
    case kFormatFloat: {
      if (chunk_length != 16 && chunk_length != 18 && chunk_length != 40) return ill_formed("unexpected fmt chunk size");
      if (chunk_length > 16) {
        std::uint16_t extension_size = 0;
        KIVO_WAV_READ(in.u16(extension_size));
        if (extension_size != 0) return ill_formed("unexpected WAVEFORMATEX size");
      }
      if (bits != 32) return ill_formed("bits per sample is not 32");
      header.format = SampleFormat::Float;
      break;
    }
    case kFormatExtensible: {
      if (chunk_length < 40) return ill_formed("unexpected fmt chunk size");
      std::uint16_t extension_size = 0, valid_bits = 0;
      std::uint32_t channel_mask = 0;
      std::string_view subtype;
      KIVO_WAV_READ(in.u16(extension_size));
      // 2 bytes of valid bits, 4 of channel mask and 16 of sub-format make 22; with the 16 common
      // bytes and this size field that is the 40 required above.
      if (extension_size != 22) return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
      // The valid bits and the mask are read to move the cursor on to the sub-format; decoding
      // goes by bits_per_sample.
      KIVO_WAV_READ(in.u16(valid_bits) && in.u32(channel_mask) && in.take(16, subtype));
      if (std::memcmp(subtype.data(), kSubtypePcm.data(), 16) == 0) {
        header.format = SampleFormat::Int;
      } else if (std::memcmp(subtype.data(), kSubtypeFloat.data(), 16) == 0) {
        if (bits != 32) return ill_formed("bits per sample is not 32");
        header.format = SampleFormat::Float;
      } else {
        return std::unexpected(std::string(kUnsupported));
      }
      break;
    }
    default:
      return std::unexpected(std::string(kUnsupported));
  }
  // Can't fail: the whole chunk was found present above, and each branch reads no more than
  // chunk_length.
  in.skip(chunk_end - in.position());
  return {};
}

}  // namespace

std::expected<WavHeader, std::string> read_header(std::string_view bytes) {
  Cursor in(bytes);
  std::string_view tag;
  std::uint32_t riff_length = 0;
  KIVO_WAV_READ(in.take(4, tag));
  if (tag != "RIFF") return ill_formed("no RIFF tag found");
  KIVO_WAV_READ(in.u32(riff_length));
  KIVO_WAV_READ(in.take(4, tag));
  if (tag != "WAVE") return ill_formed("no WAVE tag found");

  WavHeader header;
  bool have_fmt = false;
  // Each pass consumes at least the 8-byte chunk header or returns, so the loop ends. Chunks after
  // "data" are not looked at.
  for (;;) {
    std::string_view kind;
    std::uint32_t length = 0;
    KIVO_WAV_READ(in.take(4, kind) && in.u32(length));
    if (kind == "data") {
      if (!have_fmt) return ill_formed("missing fmt chunk");
      header.data_offset = in.position();
      header.data_length = length;
      break;
    }
    if (kind == "fmt ") {
      if (auto ok = read_fmt(in, length, header); !ok) return std::unexpected(std::move(ok.error()));
      have_fmt = true;
    } else {
      KIVO_WAV_READ(in.skip(length));
    }
    // RIFF chunks are padded to an even length; a missing pad byte at the very end is tolerated.
    if (length % 2 == 1 && in.left() > 0) in.skip(1);
  }
  if (header.data_length % header.bytes_per_sample != 0) {
    return ill_formed("data chunk length is not a multiple of sample size");
  }
  // The data must hold whole frames: 6 bytes of 16-bit audio are 3 samples, which 2 channels can't
  // share.
  if (header.sample_count() % header.channels != 0) return ill_formed("invalid data chunk length");
  return header;
}

std::expected<std::vector<float>, std::string> decode_samples(std::string_view bytes, const WavHeader& header) {
  const std::size_t width = header.bytes_per_sample;
  const std::uint16_t bits = header.bits_per_sample;
  if (header.format == SampleFormat::Float) {
    if (width != 4) return std::unexpected(std::string(kUnsupported));
  } else {
    if (width > 4) return std::unexpected(std::string(kTooWide));
    const bool readable = (width == 1 && bits == 8) || (width == 2 && bits == 16) || (width == 3 && bits == 24) ||
                          (width == 4 && (bits == 24 || bits == 32));
    if (!readable) return std::unexpected(std::string(kUnsupported));
  }
  const std::uint64_t count = header.sample_count();
  // The offset is compared first so that the subtraction can't wrap. Testing before the allocation
  // keeps a short file with a huge stated length from reserving memory for it.
  if (header.data_offset > bytes.size() || bytes.size() - header.data_offset < count * width) {
    return std::unexpected(std::string(kShortRead));
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data() + header.data_offset);
  std::vector<float> out(count);
  if (header.format == SampleFormat::Float) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* p = data + i * 4;
      const std::uint32_t word = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      out[i] = std::bit_cast<float>(word);
    }
    return out;
  }
  // For 16 bits this is 1 / 32768: -32768 becomes -1.0 and 32767 about 0.99997.
  const double scale = 1.0 / static_cast<double>(std::uint64_t{1} << (std::clamp<unsigned>(bits, 8, 32) - 1));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data + i * width;
    std::int64_t value = 0;
    if (width == 1) {
      value = static_cast<std::int64_t>(p[0]) - 128;
    } else {
      std::uint32_t word = 0;
      for (std::size_t b = 0; b < width; ++b) word |= static_cast<std::uint32_t>(p[b]) << (8 * b);
      const unsigned shift = 32 - 8 * static_cast<unsigned>(width);
      // Sign-extend the stored width; a 24-bit sample in 4 bytes keeps its low three bytes.
      const unsigned used = (width == 4 && bits == 24) ? 8u : shift;
      // A 3-byte 0x800000 shifts up by 8 to 0x80000000, is read as negative and shifts back to
      // -8388608, which scales to -1.0.
      value = static_cast<std::int32_t>(word << used) >> used;
    }
    out[i] = static_cast<float>(static_cast<double>(value) * scale);
  }
  return out;
}

#undef KIVO_WAV_READ

}  // namespace kivo::dsp::wav
