/*
 * Covers the numeric side of inference: conversion between f32 and half floats, typed tensor
 * values, and decoding of a voice model's output into samples and a sample rate. Half conversion
 * is checked at its range limits, over all 65536 bit patterns, and between the portable and
 * hardware routes. The decoding tests build a RunOutputs by hand and pass a rate that the decoder
 * may change in place, first from an sr output and then from the number of samples per frame.
 */
#include "kivo-core/tensors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "tensor/half.h"

namespace kivo::core::tensors_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::LogCapture;

constexpr const char* kRunnerLog = "rvc_core::inferencer::rvc_onnx";

// The largest half is 65504 and the next step would be 65536, so 65520 is the midpoint. 65519
// rounds down to 0x7BFF, while the tie at 65520 goes to infinity, 0x7C00.
TEST(HalfTest, ToHalfRoundsAtTheEdgesOfTheRange) {
  const float values[] = {65504.0f,
                          65519.0f,
                          65520.0f,
                          -0.0f,
                          0.1f,
                          std::ldexp(1.0f, -14),
                          std::ldexp(1.0f, -25),
                          3.0f * std::ldexp(1.0f, -26),
                          1e-8f,
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          1e10f};
  // At the small end, 2^-14 is the lowest normal half and 2^-24 the lowest subnormal. 2^-25 is a
  // tie and goes to the even value 0, whereas 3 * 2^-26 is three quarters of a step and rounds up
  // to 1. NaNs keep their sign.
  EXPECT_THAT(to_half_tensor(values), ElementsAre(0x7BFF, 0x7BFF, 0x7C00, 0x8000, 0x2E66, 0x0400, 0x0000, 0x0001,
                                                  0x0000, 0xFC00, 0x7E00, 0xFE00, 0x7C00));
}

TEST(HalfTest, ToF32IsExact) {
  const std::uint16_t bits[] = {0x7C01, 0x0001, 0x8000, 0x3C00, 0x7BFF, 0xFC00, 0x03FF};
  const auto values = half_to_f32(bits);
  // NaN never compares equal to itself, so the bits are compared. The half fraction 1 moves up 13
  // places to 0x2000, and the quiet bit is set on top.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(values[0]), 0x7FC00000u | 0x2000u);
  EXPECT_EQ(values[1], std::ldexp(1.0f, -24));
  // Negative zero equals 0.0f in a comparison, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(values[2]) && values[2] == 0.0f);
  EXPECT_EQ(values[3], 1.0f);
  EXPECT_EQ(values[4], 65504.0f);
  EXPECT_EQ(values[5], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(values[6], 1023.0f * std::ldexp(1.0f, -24));
}

TEST(HalfTest, EveryHalfSurvivesTheRoundTrip) {
  // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const auto h = static_cast<std::uint16_t>(bits);
    const std::uint16_t back = half::from_f32(half::to_f32(h));
    // NaNs come back quiet; everything else exactly.
    const bool is_nan = (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0;
    // 0x0200 is the quiet bit of a half, so 0x7C01 comes back as 0x7E01 while a NaN that was
    // already quiet is unchanged.
    ASSERT_EQ(back, is_nan ? (h | 0x0200) : h) << std::hex << bits;
  }
}

TEST(HalfTest, HardwareAndPortableConversionsAgree) {
  // The hardware route needs F16C instructions, so without them there is nothing to compare and
  // running it could crash.
  if (!half::has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  std::vector<std::uint16_t> halves(65536);
  for (std::uint32_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> soft(halves.size());
  std::vector<float> hard(halves.size());
  // The last argument selects the route: false for portable code, true for F16C. The destinations
  // are sized beforehand to match the source.
  half::convert_to_f32(halves, soft, false);
  half::convert_to_f32(halves, hard, true);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(soft[i]), std::bit_cast<std::uint32_t>(hard[i])) << std::hex << i;
  }
  // Every exponent, and fraction patterns around each rounding boundary; an odd count exercises
  // the partial block.
  std::vector<float> floats;
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    // Narrowing drops 13 fraction bits, which puts the midpoint at 0x1000. 0xFFF lies below it,
    // 0x1001 above. The tie at 0x1000 rounds down to an even result and the one at 0x3000 rounds
    // up.
    for (std::uint32_t low : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x2000u, 0x3000u, 0x7FFFFFu, 0x400000u,
                              0x3FF000u, 0x7FE000u, 0x7FF000u, 0x12345u}) {
      for (std::uint32_t sign : {0u, 0x80000000u}) floats.push_back(std::bit_cast<float>(sign | (exponent << 23) | low));
    }
  }
  // The loops give 256 * 14 * 2 = 7168 values, a multiple of eight. This one makes 7169 and leaves
  // a single value over.
  floats.push_back(0.1f);
  std::vector<std::uint16_t> soft_half(floats.size());
  std::vector<std::uint16_t> hard_half(floats.size());
  half::convert_to_half(floats, soft_half, false);
  half::convert_to_half(floats, hard_half, true);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    ASSERT_EQ(soft_half[i], hard_half[i]) << std::hex << std::bit_cast<std::uint32_t>(floats[i]);
  }
}

TEST(ValueTest, TensorsReadBackWithTheirShapeAndType) {
  auto f = Value::f32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
  ASSERT_TRUE(f.has_value()) << f.error().display();
  auto view = f->read_f32();
  ASSERT_TRUE(view.has_value());
  EXPECT_THAT(view->values, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(view->shape, ElementsAre(1, 2, 3));
  EXPECT_EQ(f->element_type(), ElementType::F32);

  // Reading with another element type is an error rather than a conversion, and the message names
  // both types.
  auto wrong = f->read_i64();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "tensor holds f32 elements, not i64");

  // A zero dimension is valid as long as the buffer is empty too, since 1 * 0 elements are
  // expected.
  auto empty = Value::i64({}, {1, 0});
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->read_i64()->values.empty());
}

TEST(ValueTest, ShapeMustMatchTheBuffer) {
  // The shapes fail for different reasons: 2 * 2 wants four values instead of three, -1 is no real
  // size, and four times 2^30 makes 2^120, which overflows 64 bits and must not wrap to a
  // plausible count.
  for (const std::vector<std::int64_t>& shape :
       {std::vector<std::int64_t>{2, 2}, {-1, 3}, {1 << 30, 1 << 30, 1 << 30, 1 << 30}}) {
    auto v = Value::f32({1, 2, 3}, shape);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, RvcErrorKind::Ort);
  }
}

// Adds the values in the given order and moves them in, so the caller's values are used up.
RunOutputs outputs_of(std::vector<std::pair<std::string, Value>> values) {
  RunOutputs outputs;
  for (auto& [name, value] : values) outputs.add(name, std::move(value));
  return outputs;
}

TEST(DecodeRvcOutputTest, AudioShapesAndTypes) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    std::vector<std::int64_t> shape;
    bool as_half;
    std::vector<float> want;
    std::string log;
  };
  // Up to rank three, the first lane along the last dimension is kept: {2, 1, 2} holds four
  // samples and yields the first two. Rank four has no known layout, so all samples are returned
  // and an error is logged, yet decoding succeeds.
  const Case cases[] = {
      {"batch lane", {1, 2, 3, 4}, {1, 1, 4}, false, {1, 2, 3, 4}, ""},
      {"two batches", {1, 2, 3, 4}, {2, 1, 2}, false, {1, 2}, "warning|Unexpected batch/channel count: [2, 1, 2]"},
      {"row", {1, 2, 3, 4}, {2, 2}, false, {1, 2}, ""},
      {"flat", {1, 2, 3}, {3}, false, {1, 2, 3}, ""},
      {"rank four", {1, 2, 3, 4}, {1, 1, 2, 2}, false, {1, 2, 3, 4},
       "error|Unknown output shape rank: 4. Attempting flatten."},
      {"half lane", {0.5f, -0.25f, 1, 2}, {1, 2, 2}, true, {0.5f, -0.25f}, ""},
      {"half rank four", {1, 2, 3, 4}, {1, 1, 1, 4}, true, {1, 2, 3, 4},
       "error|Unknown f16 output shape rank: 4. Attempting flatten."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kRunnerLog);
    // The half samples, such as 0.5 and -0.25, are exactly representable, so they can be compared
    // without a tolerance after the round trip.
    auto audio = c.as_half ? Value::f16(to_half_tensor(c.samples), c.shape) : Value::f32(c.samples, c.shape);
    ASSERT_TRUE(audio.has_value());
    std::vector<std::pair<std::string, Value>> values;
    values.emplace_back("audio", std::move(*audio));
    std::uint32_t rate = 40000;
    // A frame count of 0 switches off the rate check by sample count, which would otherwise add
    // log records for these tiny buffers.
    auto decoded = decode_rvc_output(outputs_of(std::move(values)), "audio", 0, rate);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_THAT(*decoded, ElementsAreArray(c.want));
    if (c.log.empty()) {
      EXPECT_THAT(log.lines(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(log.lines(), ElementsAre(c.log));
    }
  }
}

TEST(DecodeRvcOutputTest, RefusedAudio) {
  struct Case {
    std::string name;
    // A factory rather than a value, so that a fresh tensor is made for the case and can be moved
    // into the outputs.
    std::function<RvcResult<Value>()> audio;
    std::string want;
  };
  // Two shapes count as empty: no samples in the lane, {1, 1, 0}, and no lane at all, {0, 1, 4}.
  // The half 0x7C00 is infinity, so the finite check has to cover f16 audio as well.
  const Case cases[] = {
      {"integer audio", [] { return Value::i64({1, 2}, {2}); }, "ONNX inference failed: Cannot extract audio as f32 or f16"},
      {"empty", [] { return Value::f32({}, {1, 1, 0}); }, "ONNX inference failed: RVC model returned an empty audio tensor"},
      {"no lane", [] { return Value::f32({}, {0, 1, 4}); }, "ONNX inference failed: RVC model returned an empty audio tensor"},
      {"NaN", [] { return Value::f32({0.1f, std::numeric_limits<float>::quiet_NaN()}, {2}); },
       "ONNX inference failed: RVC model returned non-finite audio"},
      {"infinite half", [] { return Value::f16({0x3C00, 0x7C00}, {2}); },
       "ONNX inference failed: RVC model returned non-finite audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = c.audio();
    ASSERT_TRUE(audio.has_value());
    std::vector<std::pair<std::string, Value>> values;
    values.emplace_back("audio", std::move(*audio));
    std::uint32_t rate = 40000;
    auto decoded = decode_rvc_output(outputs_of(std::move(values)), "audio", 1, rate);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), c.want);
    // Refused audio must not alter the rate when there is no sr output.
    EXPECT_EQ(rate, 40000u);
  }
}

TEST(DecodeRvcOutputTest, SrOutputAndSampleCountCorrectTheRate) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> sr;
    std::size_t samples_per_frame;
    std::uint32_t want_rate;
    std::vector<std::string> log;
  };
  // One frame lasts 10 ms, so samples per frame times 100 is the observed rate: 320 gives 32000.
  // In the last row sr first sets 16000, then 480 samples per frame give 48000, and the count has
  // the final word.
  const Case cases[] = {
      {"sr names a standard rate", 48000, 480, 48000,
       {"info|Sample rate corrected from inference 'sr' output: 40000 -> 48000"}},
      {"sr of 44100 is ignored", 44100, 400, 40000, {}},
      {"samples per frame imply 32000", std::nullopt, 320, 32000,
       {"warning|RVC sample-rate metadata disagrees with generated audio; metadata=40000, observed=32000, using "
        "observed"}},
      {"44100 matches no rate within 1 %", std::nullopt, 441, 40000, {}},
      {"sr corrected, then count corrects again", 16000, 480, 48000,
       {"info|Sample rate corrected from inference 'sr' output: 40000 -> 16000",
        "warning|RVC sample-rate metadata disagrees with generated audio; metadata=16000, observed=48000, using "
        "observed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kRunnerLog);
    std::vector<std::pair<std::string, Value>> values;
    // Two frames of audio are built to match the frame count of 2 passed below, so 480 samples per
    // frame become a tensor of 960.
    values.emplace_back("Audio", *Value::f32(std::vector<float>(c.samples_per_frame * 2, 0.25f),
                                             {1, 1, static_cast<std::int64_t>(c.samples_per_frame * 2)}));
    if (c.sr) values.emplace_back("sr", *Value::i64({*c.sr}, {1}));
    std::uint32_t rate = 40000;
    auto decoded = decode_rvc_output(outputs_of(std::move(values)), "Audio", 2, rate);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(rate, c.want_rate);
    EXPECT_THAT(log.lines(), ElementsAreArray(c.log));
  }
}

// The sr output is applied before the audio is read, so the new rate of 32000 remains although the
// call fails. A caller cannot assume that an error left its rate alone.
TEST(DecodeRvcOutputTest, CorrectionFromSrStaysWhenTheAudioIsRefused) {
  std::vector<std::pair<std::string, Value>> values;
  values.emplace_back("audio", *Value::f32({}, {0}));
  values.emplace_back("sr", *Value::i64({32000}, {1}));
  std::uint32_t rate = 40000;
  EXPECT_FALSE(decode_rvc_output(outputs_of(std::move(values)), "audio", 1, rate).has_value());
  EXPECT_EQ(rate, 32000u);
}

TEST(ReconcileSampleRateTest, NearestStandardRateWithinOnePercent) {
  struct Case {
    std::size_t samples;
    std::size_t frames;
    std::uint32_t want;
  };
  // 47600 samples in 100 frames mean 47600 Hz, 0.83 % below 48000 and close enough. 47500 is 1.04
  // % below and leaves the rate at 40000. So do 24000, which is near no standard rate, and a count
  // of zero samples or zero frames, where no rate can be computed.
  const Case cases[] = {
      {320, 1, 32000},   {441, 1, 40000},   {240, 1, 40000},  {480, 1, 48000},  {160, 1, 16000},
      {47600, 100, 48000}, {47500, 100, 40000}, {0, 1, 40000}, {480, 0, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::uint32_t rate = 40000;
    reconcile_sample_rate(rate, c.samples, c.frames);
    EXPECT_EQ(rate, c.want);
  }
}

}  // namespace
}  // namespace kivo::core::tensors_test
