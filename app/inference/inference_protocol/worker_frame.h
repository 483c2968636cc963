#pragma once
// The inference worker's framed protocol on a pair of pipes: frames, audio payloads and limits.
//
//   FrameWriter out(fd);  write_worker_frame(out, kWorkerPing, 7, {});
//   FrameReader in(fd);   auto frame = read_worker_frame(in);   // WorkerFrame or WorkerIoError
//
// Every message is one frame: 20 header bytes (the ASCII magic "KVIW", version 1 as u16, kind as
// u16, request id as u64, payload length as u32; little-endian) and the payload. Requests are
// kinds 1..9, replies 101..106 and 199. Audio payloads:
//   WorkerAudioRequest (kinds 2, 3, 9): i32 pitch shift (semitones), u64 speaker id, f32 formant
//     shift (semitones, unused by the worker), u64 skip-head samples, u64 return-length samples,
//     u32 count N, then N f32 samples at 16 kHz: 36 + 4 N bytes.
//   Pcm16Block (102): u32 N, N i16 samples: 4 + 2 N bytes.
//   F32Block (106): u32 N, N finite f32 samples: 4 + 4 N bytes.
//   TimedPcm16Block (103): five u64 stage times (microseconds), then a Pcm16Block: 44 + 2 N bytes.
// Lengths are computed in 64 bits, so no count can wrap a check.
//
// The reader and writer each own an 8 KiB buffer over a raw descriptor they do not own; a payload
// larger than the buffer goes straight between the descriptor and its place in memory. A writer
// flushes every frame before write_worker_frame returns. Interrupted calls are retried. Not
// thread-safe: one reader and one writer per channel, each used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app {

inline constexpr std::size_t kWorkerFrameHeaderBytes = 20;
inline constexpr std::uint16_t kWorkerProtocolVersion = 1;
inline constexpr std::uint64_t kMaxWorkerFramePayloadBytes = 33'554'432;
inline constexpr std::uint64_t kMaxWorkerControlPayloadBytes = 524'288;
inline constexpr std::size_t kWorkerChannelBufferBytes = 8192;
inline constexpr std::size_t kWorkerAudioRequestHeaderBytes = 36;
inline constexpr std::size_t kWorkerStageTimingBytes = 40;

// Request kinds.
inline constexpr std::uint16_t kWorkerLoad = 1;
inline constexpr std::uint16_t kWorkerConvert = 2;
inline constexpr std::uint16_t kWorkerConvertFileWindow = 3;
inline constexpr std::uint16_t kWorkerReset = 4;
inline constexpr std::uint16_t kWorkerModelProbe = 5;
inline constexpr std::uint16_t kWorkerShutdown = 6;
inline constexpr std::uint16_t kWorkerPing = 7;
inline constexpr std::uint16_t kWorkerProviderProbe = 8;
inline constexpr std::uint16_t kWorkerConvertF32 = 9;
// Reply kinds.
inline constexpr std::uint16_t kWorkerReady = 101;
inline constexpr std::uint16_t kWorkerConvertedAudio = 102;
inline constexpr std::uint16_t kWorkerTimedAudio = 103;
inline constexpr std::uint16_t kWorkerModelInfo = 104;
inline constexpr std::uint16_t kWorkerAcknowledge = 105;
inline constexpr std::uint16_t kWorkerConvertedF32 = 106;
inline constexpr std::uint16_t kWorkerError = 199;

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct WorkerFrame {
  std::uint16_t kind = 0;
  std::uint64_t request_id = 0;
  Bytes payload;
};

// A failure of the channel. Kinds follow what callers tell apart: a refused argument (nothing
// was written), bytes that break the protocol, the stream's end inside a read, and a system error.
struct WorkerIoError {
  enum class Kind { kInvalidInput, kInvalidData, kUnexpectedEof, kSystem };
  Kind kind = Kind::kSystem;
  std::string text;  // "failed to fill whole buffer" for an early end; system texts as D21 gives them
};

class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Fills `into` completely; an end of input before that is kUnexpectedEof.
  std::expected<void, WorkerIoError> read_exact(std::span<std::uint8_t> into);

 private:
  int fd_;
  std::array<std::uint8_t, kWorkerChannelBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  std::expected<void, WorkerIoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, WorkerIoError> flush();

 private:
  std::expected<void, WorkerIoError> write_all(std::span<const std::uint8_t> bytes);

  int fd_;
  std::array<std::uint8_t, kWorkerChannelBufferBytes> buffer_{};
  std::size_t used_ = 0;
};

// Refuses a payload above 33,554,432 bytes ("worker frame exceeds maximum payload", kInvalidInput)
// before writing anything; otherwise writes header and payload and flushes.
std::expected<void, WorkerIoError> write_worker_frame(FrameWriter& out, std::uint16_t kind, std::uint64_t request_id,
                                                      std::span<const std::uint8_t> payload);
// One frame: "worker frame magic is invalid", "worker protocol version is unsupported" and
// "worker payload length is invalid" (kInvalidData), or the read's own failure.
std::expected<WorkerFrame, WorkerIoError> read_worker_frame(FrameReader& in);

struct WorkerAudioRequest {
  std::int32_t pitch_semitones = 0;
  std::uint64_t speaker_id = 0;
  float formant_shift_semitones = 0.0f;
  std::uint64_t skip_head_samples = 0;
  std::uint64_t return_length_samples = 0;
  std::vector<float> samples;  // 16 kHz mono
};

// The request payload, or "worker audio window is too large" (2^32 samples or more) or
// "worker audio payload is too large" (8,388,600 or more).
std::expected<Bytes, std::string> build_audio_request(const WorkerAudioRequest& request);
// The worker's reading: "worker conversion payload is truncated" below 36 bytes,
// "worker conversion sample count is invalid" unless the length is 36 + 4 N exactly.
std::expected<WorkerAudioRequest, std::string> parse_worker_audio_request(std::span<const std::uint8_t> payload);

// Reply encoders of the worker: "worker output audio is too large" at 2^32 samples or more,
// "worker output payload is too large" when the reply would not fit a frame (Pcm16Block at
// 16,777,215 samples, F32Block at 8,388,608, TimedPcm16Block above 16,777,194).
std::expected<Bytes, std::string> encode_pcm16_reply(std::span<const std::int16_t> samples);
std::expected<Bytes, std::string> encode_f32_reply(std::span<const float> samples);
std::expected<Bytes, std::string> encode_timed_pcm16_reply(const std::array<std::uint64_t, 5>& stage_us,
                                                           std::span<const std::int16_t> samples);

// The converted audio of a file window (kind 3) as the client estimates it before sending: the
// window's duration at the voice's output rate, ceil(N * rate / 16,000) samples. ContentVec gives
// at most one frame per 320 input samples and the voice renders rate / 100 samples per pitch frame
// (two per ContentVec frame), so a voice never answers more than this.
std::uint64_t file_window_reply_samples(std::uint64_t window_samples, std::uint32_t output_rate_hz);
// The longest file window whose reply at `output_rate_hz` fits one TimedPcm16Block (16,777,194
// samples): 6,710,877 samples at 40,000 Hz, 5,592,398 at 48,000 Hz; never more than the request
// itself may carry (8,388,599), which is also the answer for a rate of 0.
std::uint64_t max_file_window_samples(std::uint32_t output_rate_hz);

struct TimedPcm16 {
  std::array<std::uint64_t, 5> stage_us{};
  std::vector<std::int16_t> samples;
};

// The client's reading of replies: "worker output payload is truncated" (4 bytes or fewer for the
// blocks, "worker timed output payload is truncated" below 44), "worker output sample count is
// invalid", and for F32Block "worker output audio is not finite".
std::expected<std::vector<std::int16_t>, std::string> parse_pcm16_block(std::span<const std::uint8_t> payload);
std::expected<std::vector<float>, std::string> parse_f32_block(std::span<const std::uint8_t> payload);
std::expected<TimedPcm16, std::string> parse_timed_pcm16_block(std::span<const std::uint8_t> payload);

}  // namespace kivo::app
