/*
 * Checks the framing of the worker protocol and the payload codecs that travel inside it, by
 * writing to and reading from in-memory descriptors. A frame is a 20-byte header followed by at
 * most 33,554,432 payload bytes. Requests are built and parsed back, and replies are encoded by
 * the worker side and parsed by the client side. The codecs have size limits of their own, derived
 * from the frame limit, so an oversized message is refused before it gets to the frame writer. The
 * tests sit on both sides of each such limit and pin the exact error texts.
 */
#include "app/inference/inference_protocol/worker_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/tests/worker_test_support.h"

namespace kivo::app::worker_frame_test {
namespace {

using worker_testing::file_bytes;
using worker_testing::memory_file;
using worker_testing::raw_frame;

// Reads the first frame of `bytes` with a reader of its own. The descriptor is declared before the
// reader that borrows it, so it is closed last.
std::expected<WorkerFrame, WorkerIoError> read_one(const Bytes& bytes) {
  base::UniqueFd fd = memory_file(bytes);
  FrameReader in(fd.get());
  return read_worker_frame(in);
}

TEST(WorkerFrameTest, HeaderIsMagicVersionKindIdLengthLittleEndian) {
  base::UniqueFd fd = memory_file();
  FrameWriter out(fd.get());
  const Bytes payload{1, 2, 3};
  // The eight bytes of the id all differ, so a wrong byte order or a shifted field shows up in the
  // comparison below.
  ASSERT_TRUE(write_worker_frame(out, 199, 0x0102030405060708ull, payload));
  // Magic (4 bytes), version (2), kind (2), request id (8) and payload length (4), then the
  // payload. The id 0x0102030405060708 comes out as 8, 7, down to 1.
  const Bytes want{'K', 'V', 'I', 'W', 1, 0, 199, 0, 8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(file_bytes(fd.get()), want);
}

// Two kinds of refusal are kept apart: kInvalidData when header bytes are present but wrong,
// kUnexpectedEof when the stream ends too early.
TEST(WorkerFrameTest, ReaderRefusesBrokenFrames) {
  const Bytes five(5, 9);
  // A complete frame without payload, 20 bytes long. Cut to 12 bytes below, it ends in the middle
  // of the request id.
  const Bytes ping = raw_frame(7, 1, {});
  struct Case {
    const char* name;
    Bytes bytes;
    WorkerIoError::Kind kind;
    const char* text;
  };
  // The frame that declares 33,554,433 bytes carries none of them, yet the answer is the length
  // error and not an end of file. The length therefore has to be checked before the payload is
  // read. "Payload cut short" declares 6 bytes and has 5.
  const std::vector<Case> cases = {
      {"lower-case magic", raw_frame(7, 1, {}, "kviw"), WorkerIoError::Kind::kInvalidData, "worker frame magic is invalid"},
      {"reversed magic", raw_frame(7, 1, {}, "WIVK"), WorkerIoError::Kind::kInvalidData, "worker frame magic is invalid"},
      {"version 2", raw_frame(7, 1, {}, "KVIW", 2), WorkerIoError::Kind::kInvalidData,
       "worker protocol version is unsupported"},
      {"version 0", raw_frame(7, 1, {}, "KVIW", 0), WorkerIoError::Kind::kInvalidData,
       "worker protocol version is unsupported"},
      {"length one above the limit", raw_frame(7, 1, {}, "KVIW", 1, 33'554'433), WorkerIoError::Kind::kInvalidData,
       "worker payload length is invalid"},
      {"no bytes at all", {}, WorkerIoError::Kind::kUnexpectedEof, "failed to fill whole buffer"},
      {"header cut short", Bytes(ping.begin(), ping.begin() + 12),
       WorkerIoError::Kind::kUnexpectedEof, "failed to fill whole buffer"},
      {"payload cut short", raw_frame(7, 1, five, "KVIW", 1, 6), WorkerIoError::Kind::kUnexpectedEof,
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = read_one(c.bytes);
    // Asserted first, because calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, c.kind);
    EXPECT_EQ(frame.error().text, c.text);
  }
}

TEST(WorkerFrameTest, EmptyAndLargestPayloadsRoundTrip) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, std::size_t{33'554'432}}) {
    SCOPED_TRACE(length);
    Bytes payload(length);
    // Marks one byte in 4099 and leaves the rest 0. As 4099 does not divide a power of two, the
    // marks move within successive 8192-byte blocks (offsets 0 and 4099, then 8198 - 8192 = 6), so
    // a lost or swapped block is noticed.
    for (std::size_t i = 0; i < length; i += 4099) payload[i] = static_cast<std::uint8_t>(i / 4099 + 1);
    base::UniqueFd fd = memory_file();
    FrameWriter out(fd.get());
    ASSERT_TRUE(write_worker_frame(out, 102, 42, payload));
    ::lseek(fd.get(), 0, SEEK_SET);
    // Writer and reader share one descriptor and thus one file position. The writes left it at the
    // end, hence the rewind just above; without it the read would fail at once.
    FrameReader in(fd.get());
    auto frame = read_worker_frame(in);
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_EQ(frame->kind, 102);
    EXPECT_EQ(frame->request_id, 42u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 32 MiB of bytes.
    EXPECT_TRUE(frame->payload == payload);
  }
}

// The size is checked before the header goes out. A header without its payload would leave the
// peer reading the next frame's bytes as this one's. The writer reports kInvalidInput, where the
// reader calls an excessive length kInvalidData.
TEST(WorkerFrameTest, WriterRefusesOneByteOverTheLimitAndWritesNothing) {
  base::UniqueFd fd = memory_file();
  FrameWriter out(fd.get());
  const Bytes payload(33'554'433);
  auto wrote = write_worker_frame(out, 102, 1, payload);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().kind, WorkerIoError::Kind::kInvalidInput);
  EXPECT_EQ(wrote.error().text, "worker frame exceeds maximum payload");
  EXPECT_TRUE(file_bytes(fd.get()).empty());
}

TEST(WorkerFrameTest, ConsecutiveFramesShareTheReadBuffer) {
  Bytes stream = raw_frame(7, 1, {});
  worker_testing::append(stream, raw_frame(4, 2, Bytes(9000, 5)));
  worker_testing::append(stream, raw_frame(6, 3, Bytes{1}));
  base::UniqueFd fd = memory_file(stream);
  // One reader serves the whole stream. It may read past the end of a frame, and those bytes
  // belong to the next one, so a new reader for each frame could lose them.
  FrameReader in(fd.get());
  for (const auto& [kind, id, length] : std::vector<std::tuple<std::uint16_t, std::uint64_t, std::size_t>>{
           {7, 1, 0}, {4, 2, 9000}, {6, 3, 1}}) {
    auto frame = read_worker_frame(in);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, kind);
    EXPECT_EQ(frame->request_id, id);
    EXPECT_EQ(frame->payload.size(), length);
  }
  // A stream that ends exactly between two frames gives the same error as one cut inside a frame.
  EXPECT_EQ(read_worker_frame(in).error().text, "failed to fill whole buffer");
}

TEST(WorkerAudioRequestTest, BuildAndParseKeepEveryField) {
  // Values that a narrowing or a sign error would change: a negative pitch and a speaker id that
  // needs all 64 bits. The floats are exact in binary, so comparing them for equality is sound.
  WorkerAudioRequest request{-7, 0xFFFF'FFFF'0000'0001ull, 1.5f, 1600, 6144, {0.5f, -0.25f, 1.0f}};
  auto payload = build_audio_request(request);
  ASSERT_TRUE(payload.has_value());
  // The fixed part takes 36 bytes, the last four of them the sample count, and each float takes 4
  // more: 36 + 3 * 4 = 48.
  ASSERT_EQ(payload->size(), 36u + 12u);
  auto back = parse_worker_audio_request(*payload);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->pitch_semitones, -7);
  EXPECT_EQ(back->speaker_id, 0xFFFF'FFFF'0000'0001ull);
  EXPECT_EQ(back->formant_shift_semitones, 1.5f);
  EXPECT_EQ(back->skip_head_samples, 1600u);
  EXPECT_EQ(back->return_length_samples, 6144u);
  EXPECT_EQ(back->samples, request.samples);
}

// 36 + 8,388,599 * 4 = 33,554,432, exactly the frame limit. One more sample would need 33,554,436
// bytes and is refused while building.
TEST(WorkerAudioRequestTest, LargestRequestFillsAFrameExactly) {
  WorkerAudioRequest request;
  request.samples.assign(8'388'599, 0.0f);
  auto payload = build_audio_request(request);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 33'554'432u);
  request.samples.push_back(0.0f);
  EXPECT_EQ(build_audio_request(request).error(), "worker audio payload is too large");
}

TEST(WorkerAudioRequestTest, WorkerRefusesMalformedPayloads) {
  Bytes zero_count(36, 0);
  Bytes zero_count_with_tail(40, 0);
  Bytes count_one_missing_sample(36, 0);
  // Byte 32 is the low byte of the count, so the payload claims one sample and ends where it
  // should start.
  count_one_missing_sample[32] = 1;
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;  // null: accepted
  };
  // The length must match the count exactly: four spare bytes after a count of 0 are refused just
  // like a missing sample. Below 36 bytes there is no count to read, which gives the other error.
  const std::vector<Case> cases = {
      {"36 bytes, count 0", zero_count, nullptr},
      {"35 bytes", Bytes(35, 0), "worker conversion payload is truncated"},
      {"40 bytes, count 0", zero_count_with_tail, "worker conversion sample count is invalid"},
      {"count 1 without its sample", count_one_missing_sample, "worker conversion sample count is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_worker_audio_request(c.payload);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_TRUE(parsed->samples.empty());
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(WorkerReplyBlockTest, ClientRefusesMalformedBlocks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = -std::numeric_limits<float>::infinity();
  // The encoder accepts NaN and infinity, so it can build these blocks. The finite check belongs
  // to the client's parser.
  const auto f32_block = [](std::vector<float> samples) { return *encode_f32_reply(samples); };
  // A count of 2 needs 4 + 2 * 2 = 8 bytes; this block has 6, room for one sample.
  Bytes pcm_count_two_length_six{2, 0, 0, 0, 1, 0};
  struct Case {
    const char* name;
    int form;  // 0 Pcm16Block, 1 F32Block, 2 TimedPcm16Block
    Bytes payload;
    const char* error;  // null: accepted
  };
  // The timed form has a 44-byte fixed part, 40 bytes of stage times and then the count at byte
  // 40. The largest float and negative zero are both finite and have to pass.
  const std::vector<Case> cases = {
      {"pcm16 count 0", 0, Bytes{0, 0, 0, 0}, nullptr},
      {"pcm16 of 3 bytes", 0, Bytes{0, 0, 0}, "worker output payload is truncated"},
      {"pcm16 count 2 in 6 bytes", 0, pcm_count_two_length_six, "worker output sample count is invalid"},
      {"f32 of 3 bytes", 1, Bytes{0, 0, 0}, "worker output payload is truncated"},
      {"f32 count 1 in 4 bytes", 1, Bytes{1, 0, 0, 0}, "worker output sample count is invalid"},
      {"f32 with a NaN", 1, f32_block({0.5f, nan}), "worker output audio is not finite"},
      {"f32 with an infinity", 1, f32_block({infinity}), "worker output audio is not finite"},
      {"f32 finite", 1, f32_block({std::numeric_limits<float>::max(), -0.0f}), nullptr},
      {"timed of 43 bytes", 2, Bytes(43, 0), "worker timed output payload is truncated"},
      {"timed count 0", 2, Bytes(44, 0), nullptr},
      {"timed count 1 without its sample", 2, [] { Bytes b(44, 0); b[40] = 1; return b; }(),
       "worker output sample count is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three parsers return different types, so each result is reduced to its error, or to none
    // if the block was accepted.
    std::optional<std::string> error;
    if (c.form == 0) {
      if (auto r = parse_pcm16_block(c.payload); !r) error = r.error();
    } else if (c.form == 1) {
      if (auto r = parse_f32_block(c.payload); !r) error = r.error();
    } else {
      if (auto r = parse_timed_pcm16_block(c.payload); !r) error = r.error();
    }
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      // A block accepted by mistake shows up as the text "accepted" in the failure message.
      EXPECT_EQ(error.value_or("accepted"), c.error);
    }
  }
}

TEST(WorkerReplyBlockTest, EncodersStopWhereTheReplyWouldLeaveTheFrame) {
  struct Case {
    const char* name;
    int form;
    std::size_t count;
    std::optional<std::size_t> payload_bytes;  // none: refused as too large
  };
  // The largest counts follow from the frame limit of 33,554,432 bytes: 4 + 2 * 16,777,214 for
  // pcm16, 4 + 4 * 8,388,607 for f32 and 44 + 2 * 16,777,194 for the timed form. One sample more
  // is over in each case.
  const std::vector<Case> cases = {
      {"pcm16 largest", 0, 16'777'214, 33'554'432},
      {"pcm16 one more", 0, 16'777'215, std::nullopt},
      {"f32 largest", 1, 8'388'607, 33'554'432},
      {"f32 one more", 1, 8'388'608, std::nullopt},
      {"timed largest", 2, 16'777'194, 33'554'432},
      {"timed one more", 2, 16'777'195, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Bytes, std::string> out;
    if (c.form == 1) {
      out = encode_f32_reply(std::vector<float>(c.count));
    } else if (c.form == 0) {
      out = encode_pcm16_reply(std::vector<std::int16_t>(c.count));
    } else {
      out = encode_timed_pcm16_reply({1, 2, 3, 4, 5}, std::vector<std::int16_t>(c.count));
    }
    if (c.payload_bytes) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->size(), *c.payload_bytes);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), "worker output payload is too large");
    }
  }
}

TEST(WorkerReplyBlockTest, TimedBlockCarriesTheStageTimesFirst) {
  // Both ends of the 16-bit range, so a sign or byte-order slip in the samples is caught.
  const std::vector<std::int16_t> samples{-32768, 0, 32767};
  auto payload = encode_timed_pcm16_reply({10, 20, 30, 40, 100}, samples);
  ASSERT_TRUE(payload.has_value());
  auto timed = parse_timed_pcm16_block(*payload);
  ASSERT_TRUE(timed.has_value()) << timed.error();
  // Five different values, so two swapped stages would not go unnoticed.
  EXPECT_EQ(timed->stage_us, (std::array<std::uint64_t, 5>{10, 20, 30, 40, 100}));
  EXPECT_EQ(timed->samples, samples);
}

}  // namespace
}  // namespace kivo::app::worker_frame_test
