/*
 * Carries framed messages over raw descriptors and turns audio requests and replies into payload
 * bytes and back. On the way out, a builder or encoder makes the payload, and write_worker_frame
 * sends a header and that payload through FrameWriter's buffer. On the way in, read_worker_frame
 * checks the header before it takes the payload, which a parser then decodes. The codecs share no
 * state, but a reader holds bytes it has read ahead, so a descriptor must keep the same
 * FrameReader throughout.
 */
#include "app/inference/inference_protocol/worker_frame.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/registry_store.h"

namespace kivo::app {

namespace {

// Fields and whole sample arrays are copied as native bytes with no swapping, so a big-endian host
// would send them reversed.
static_assert(std::endian::native == std::endian::little, "the protocol's integers and samples are little-endian");

constexpr std::array<std::uint8_t, 4> kMagic{'K', 'V', 'I', 'W'};
// The first three limits are the first count refused, the timed one is the last count accepted.
// Each largest accepted count fills a frame exactly: a request of 8,388,599 samples takes 36 +
// 33,554,396 = 33,554,432 bytes. A change to a header size or the frame limit must be carried into
// these numbers.
constexpr std::uint64_t kMaxAudioRequestSamples = 8'388'600;      // the request stays within a frame
constexpr std::uint64_t kMaxPcm16Samples = 16'777'215;            // 4 + 2 N within a frame below this
constexpr std::uint64_t kMaxF32Samples = 8'388'608;               // 4 + 4 N within a frame below this
constexpr std::uint64_t kMaxTimedPcm16Samples = 16'777'194;       // 44 + 2 N within a frame up to this
constexpr std::uint64_t kSampleCountLimit = std::uint64_t{1} << 32;
constexpr std::uint64_t kWorkerInputRateHz = 16'000;              // the rate of every request's samples

WorkerIoError system_error(int error) {
  return {WorkerIoError::Kind::kSystem, platform::system_error_text(error)};
}

WorkerIoError invalid_data(const char* text) { return {WorkerIoError::Kind::kInvalidData, text}; }

// Copies the bytes because a field may be unaligned, as the u64 speaker id at byte 4 is. The
// caller must have checked that sizeof(T) bytes are there.
template <class T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The argument's type sets how many bytes are written, so a 64-bit count must be cast to u32 first
// or it would run four bytes past its field.
template <class T>
void store(Bytes& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Leaves `prefix_bytes` zero bytes in front for the caller to fill. Each `limit` passed is below
// 2^32, so the first check only picks another text for huge counts. Three i16 samples without a
// prefix give 4 + 6 = 10 bytes.
template <class Sample>
std::expected<Bytes, std::string> encode_block(std::span<const Sample> samples, std::uint64_t limit,
                                               std::size_t prefix_bytes) {
  const std::uint64_t count = samples.size();
  if (count >= kSampleCountLimit) return std::unexpected("worker output audio is too large");
  if (count >= limit) return std::unexpected("worker output payload is too large");
  Bytes out(prefix_bytes + 4 + count * sizeof(Sample));
  store(out, prefix_bytes, static_cast<std::uint32_t>(count));
  if (count != 0) std::memcpy(out.data() + prefix_bytes + 4, samples.data(), count * sizeof(Sample));
  return out;
}

template <class Sample>
std::expected<std::vector<Sample>, std::string> parse_block(std::span<const std::uint8_t> payload) {
  if (payload.size() <= 3) return std::unexpected("worker output payload is truncated");
  const std::uint64_t count = load<std::uint32_t>(payload.data());
  // An exact match refuses trailing bytes as well as missing ones, and keeps the allocation below
  // no larger than the data already received.
  if (payload.size() != 4 + count * sizeof(Sample)) return std::unexpected("worker output sample count is invalid");
  std::vector<Sample> samples(count);
  if (count != 0) std::memcpy(samples.data(), payload.data() + 4, count * sizeof(Sample));
  return samples;
}

}  // namespace

// Buffered bytes are used up before the descriptor is read, which keeps the order right for direct
// reads too. From an empty buffer, a 20-byte header read may pull in 8,192 bytes; a 10,000-byte
// payload then takes the 8,172 left, and the missing 1,828 come through the buffer again. After a
// failure `into` may be partly filled, and those bytes are gone from the stream.
std::expected<void, WorkerIoError> FrameReader::read_exact(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    if (begin_ < end_) {
      const std::size_t take = std::min(end_ - begin_, into.size() - done);
      std::memcpy(into.data() + done, buffer_.data() + begin_, take);
      begin_ += take;
      done += take;
      continue;
    }
    const std::size_t missing = into.size() - done;
    // A large remainder is read straight into its place; a small one through the buffer.
    const bool direct = missing >= buffer_.size();
    std::uint8_t* target = direct ? into.data() + done : buffer_.data();
    const ssize_t got = ::read(fd_, target, direct ? missing : buffer_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (got == 0) return std::unexpected(WorkerIoError{WorkerIoError::Kind::kUnexpectedEof, "failed to fill whole buffer"});
    if (direct) {
      done += static_cast<std::size_t>(got);
    } else {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
  }
  return {};
}

std::expected<void, WorkerIoError> FrameWriter::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

// A 20-byte header waits in the buffer, and a payload of up to 8,172 bytes joins it for a single
// flush. At 8,173 the header is sent first and the payload buffered; from 8,192 the payload skips
// the buffer.
std::expected<void, WorkerIoError> FrameWriter::write(std::span<const std::uint8_t> bytes) {
  if (used_ + bytes.size() <= buffer_.size()) {
    if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= buffer_.size()) return write_all(bytes);
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

std::expected<void, WorkerIoError> FrameWriter::flush() {
  // Cleared before writing, so a failed flush drops its bytes: some may already be in the pipe,
  // and a later flush would repeat them.
  const std::size_t used = std::exchange(used_, 0);
  return write_all(std::span(buffer_.data(), used));
}

std::expected<void, WorkerIoError> write_worker_frame(FrameWriter& out, std::uint16_t kind, std::uint64_t request_id,
                                                      std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxWorkerFramePayloadBytes) {
    return std::unexpected(WorkerIoError{WorkerIoError::Kind::kInvalidInput, "worker frame exceeds maximum payload"});
  }
  Bytes header(kWorkerFrameHeaderBytes);
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  store(header, 4, kWorkerProtocolVersion);
  store(header, 6, kind);
  store(header, 8, request_id);
  store(header, 16, static_cast<std::uint32_t>(payload.size()));
  if (auto wrote = out.write(header); !wrote) return wrote;
  if (auto wrote = out.write(payload); !wrote) return wrote;
  return out.flush();
}

// The end of input gives kUnexpectedEof both between frames and inside one. When the header is
// refused its payload stays unread, so the next read would not begin at a frame.
std::expected<WorkerFrame, WorkerIoError> read_worker_frame(FrameReader& in) {
  std::array<std::uint8_t, kWorkerFrameHeaderBytes> header{};
  if (auto read = in.read_exact(header); !read) return std::unexpected(std::move(read.error()));
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) {
    return std::unexpected(invalid_data("worker frame magic is invalid"));
  }
  if (load<std::uint16_t>(header.data() + 4) != kWorkerProtocolVersion) {
    return std::unexpected(invalid_data("worker protocol version is unsupported"));
  }
  const std::uint32_t length = load<std::uint32_t>(header.data() + 16);
  // Checked before the resize, so a bad header cannot ask for more than 32 MiB.
  if (length > kMaxWorkerFramePayloadBytes) return std::unexpected(invalid_data("worker payload length is invalid"));
  WorkerFrame frame;
  frame.kind = load<std::uint16_t>(header.data() + 6);
  frame.request_id = load<std::uint64_t>(header.data() + 8);
  frame.payload.resize(length);
  if (auto read = in.read_exact(frame.payload); !read) return std::unexpected(std::move(read.error()));
  return frame;
}

std::expected<Bytes, std::string> build_audio_request(const WorkerAudioRequest& request) {
  const std::uint64_t count = request.samples.size();
  if (count >= kSampleCountLimit) return std::unexpected("worker audio window is too large");
  if (count >= kMaxAudioRequestSamples) return std::unexpected("worker audio payload is too large");
  Bytes out(kWorkerAudioRequestHeaderBytes + 4 * count);
  store(out, 0, request.pitch_semitones);
  store(out, 4, request.speaker_id);
  store(out, 12, request.formant_shift_semitones);
  store(out, 16, request.skip_head_samples);
  store(out, 24, request.return_length_samples);
  store(out, 32, static_cast<std::uint32_t>(count));
  if (count != 0) std::memcpy(out.data() + kWorkerAudioRequestHeaderBytes, request.samples.data(), 4 * count);
  return out;
}

std::expected<WorkerAudioRequest, std::string> parse_worker_audio_request(std::span<const std::uint8_t> payload) {
  // Must come first, since the count is read from bytes 32 to 35.
  if (payload.size() < kWorkerAudioRequestHeaderBytes) return std::unexpected("worker conversion payload is truncated");
  const std::uint64_t count = load<std::uint32_t>(payload.data() + 32);
  if (payload.size() != kWorkerAudioRequestHeaderBytes + 4 * count) {
    return std::unexpected("worker conversion sample count is invalid");
  }
  WorkerAudioRequest request;
  request.pitch_semitones = load<std::int32_t>(payload.data());
  request.speaker_id = load<std::uint64_t>(payload.data() + 4);
  request.formant_shift_semitones = load<float>(payload.data() + 12);
  request.skip_head_samples = load<std::uint64_t>(payload.data() + 16);
  request.return_length_samples = load<std::uint64_t>(payload.data() + 24);
  request.samples.resize(count);
  if (count != 0) std::memcpy(request.samples.data(), payload.data() + kWorkerAudioRequestHeaderBytes, 4 * count);
  return request;
}

std::expected<Bytes, std::string> encode_pcm16_reply(std::span<const std::int16_t> samples) {
  return encode_block(samples, kMaxPcm16Samples, 0);
}

std::expected<Bytes, std::string> encode_f32_reply(std::span<const float> samples) {
  return encode_block(samples, kMaxF32Samples, 0);
}

std::expected<Bytes, std::string> encode_timed_pcm16_reply(const std::array<std::uint64_t, 5>& stage_us,
                                                           std::span<const std::int16_t> samples) {
  // The 40 timing bytes come on top of the block, so the frame limit is reached 20 samples sooner.
  auto out = encode_block(samples, kMaxTimedPcm16Samples + 1, kWorkerStageTimingBytes);
  if (!out) return out;
  std::memcpy(out->data(), stage_us.data(), kWorkerStageTimingBytes);
  return out;
}

// Rounds up: 16,001 samples at 40,000 Hz last 40,002.5 output samples and give 40,003.
std::uint64_t file_window_reply_samples(std::uint64_t window_samples, std::uint32_t output_rate_hz) {
  // Below 2^33 samples times a 32-bit rate, the product stays within 64 bits.
  const std::uint64_t window = std::min(window_samples, kSampleCountLimit);
  return (window * output_rate_hz + kWorkerInputRateHz - 1) / kWorkerInputRateHz;
}

std::uint64_t max_file_window_samples(std::uint32_t output_rate_hz) {
  const std::uint64_t request_limit = kMaxAudioRequestSamples - 1;
  if (output_rate_hz == 0) return request_limit;
  // Rounding down here matches the rounding up in file_window_reply_samples: at 40,000 Hz,
  // 6,710,877 samples give 16,777,193, which fits, and one more gives 16,777,195, which does not.
  // At 16,000 Hz the request limit is the smaller one.
  return std::min(request_limit, kMaxTimedPcm16Samples * kWorkerInputRateHz / output_rate_hz);
}

std::expected<std::vector<std::int16_t>, std::string> parse_pcm16_block(std::span<const std::uint8_t> payload) {
  return parse_block<std::int16_t>(payload);
}

std::expected<std::vector<float>, std::string> parse_f32_block(std::span<const std::uint8_t> payload) {
  auto samples = parse_block<float>(payload);
  if (!samples) return samples;
  for (float sample : *samples) {
    // With the sign bit masked off, finite values end at 0x7F7FFFFF, infinity is 0x7F800000 and
    // NaNs lie above it. One such sample refuses the whole reply.
    if ((std::bit_cast<std::uint32_t>(sample) & 0x7FFF'FFFFu) > 0x7F7F'FFFFu) {
      return std::unexpected("worker output audio is not finite");
    }
  }
  return samples;
}

std::expected<TimedPcm16, std::string> parse_timed_pcm16_block(std::span<const std::uint8_t> payload) {
  // Covers the timings and the count, so the only error parse_pcm16_block can still return here is
  // a count mismatch.
  if (payload.size() < kWorkerStageTimingBytes + 4) return std::unexpected("worker timed output payload is truncated");
  TimedPcm16 timed;
  std::memcpy(timed.stage_us.data(), payload.data(), kWorkerStageTimingBytes);
  auto samples = parse_pcm16_block(payload.subspan(kWorkerStageTimingBytes));
  if (!samples) return std::unexpected(std::move(samples.error()));
  timed.samples = std::move(*samples);
  return timed;
}

}  // namespace kivo::app
