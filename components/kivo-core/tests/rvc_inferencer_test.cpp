/*
 * Runs the RVC voice inferencer on generated models that echo their inputs into the audio, so a
 * test can read back which feature row, pitch value, speaker id and length reached each frame. A
 * session is opened, its properties are derived from the graph, and both go to a runner that
 * aligns the inputs, converts them to the graph's precision, runs it and checks the audio. A run
 * can also correct the runner's sample rate, so the rate depends on whether one has taken place.
 */
#include "kivo-core/rvc_inferencer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core_test_support.h"

namespace kivo::core::rvc_inferencer_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::fixture;
using testing::LogCapture;

constexpr const char* kRvcLog = "rvc_core::inferencer::rvc_onnx";

// Keeps the derived properties beside the runner, so a test can alter a copy of them and build a
// second runner from it.
struct Loaded {
  RvcModelProperties properties;
  RvcOnnxInferencer runner;
};

Loaded load(const std::string& model, FeatureScale scale = FeatureScale::Normal) {
  auto session = create_session(fixture(model), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  EXPECT_TRUE(session.has_value()) << session.error().display();
  // The properties must be read while the session is still held here, because the return statement
  // moves it into the runner.
  auto properties = derive_rvc_model_properties(*session, "v2");
  EXPECT_TRUE(properties.has_value()) << properties.error().display();
  return Loaded{*properties, RvcOnnxInferencer(std::move(*session), *properties, scale)};
}

// Feature row r holds r + column / 1000, so a frame's first column names the row it came from.
FeatureMatrix rows(std::size_t frames, std::size_t width) {
  FeatureMatrix m{.frames = frames, .width = width, .values = std::vector<float>(frames * width)};
  for (std::size_t r = 0; r < frames; ++r) {
    // At 768 columns the fraction reaches at most 0.767, so values of neighbouring rows do not
    // overlap.
    for (std::size_t j = 0; j < width; ++j) m.values[r * width + j] = static_cast<float>(r) + static_cast<float>(j) / 1000.0f;
  }
  return m;
}

FeatureMatrix filled(std::size_t frames, std::size_t width, float value) {
  return FeatureMatrix{.frames = frames, .width = width, .values = std::vector<float>(frames * width, value)};
}

// The echo models write feats[t][0], pitchf / 1000, pitch / 1000, sid / 1000 and p_len / 1000 at the
// start of every frame of `per_frame` samples.
struct EchoFrame {
  float feature, pitchf, pitch, sid, p_len;
};
// Reads five values without a bounds check: the frame must lie inside the audio and hold at least
// five samples. Tests check the audio size or success first.
EchoFrame echo(const std::vector<float>& audio, std::size_t frame, std::size_t per_frame) {
  const float* f = audio.data() + frame * per_frame;
  return {f[0], f[1], f[2], f[3], f[4]};
}

// Consecutive values make an offset visible: the echoed number shows how many leading entries were
// dropped.
std::vector<std::int64_t> counting(std::size_t n, std::int64_t first) {
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<std::int64_t>(i);
  return v;
}
std::vector<float> counting_f(std::size_t n, float first) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

// The shortest input has 98 entries, so two feature rows, no pitch values and one pitchf value are
// dropped from the front. Frame 0 then pairs row 2 with pitch 100 and pitchf 201, and frame 97
// pairs row 99 with pitch 197 and pitchf 298. Dropping from the end would make the first feature
// 0. At 100 frames per second, 480 samples per frame mean 48000 Hz.
TEST(RvcInferencerTest, F0ModelAlignsToTheShortestKeepingTheNewestFrames) {
  auto [properties, runner] = load("voice_okada_480.onnx");
  LogCapture log(kRvcLog);
  auto audio = runner.infer_f32(rows(100, 768), counting(98, 100), counting_f(99, 200.0f), /*sid=*/7);
  ASSERT_TRUE(audio.has_value()) << audio.error().display();
  ASSERT_EQ(audio->size(), 98u * 480u);
  const EchoFrame first = echo(*audio, 0, 480);
  EXPECT_FLOAT_EQ(first.feature, 2.0f);      // feature frames 2..99
  EXPECT_FLOAT_EQ(first.pitch, 0.1f);        // pitch values 0..97
  EXPECT_FLOAT_EQ(first.pitchf, 0.201f);     // pitchf values 1..98
  EXPECT_FLOAT_EQ(first.sid, 0.007f);
  EXPECT_FLOAT_EQ(first.p_len, 0.098f);
  const EchoFrame last = echo(*audio, 97, 480);
  EXPECT_FLOAT_EQ(last.feature, 99.0f);
  EXPECT_FLOAT_EQ(last.pitch, 0.197f);
  EXPECT_FLOAT_EQ(last.pitchf, 0.298f);
  EXPECT_THAT(log.lines(), Contains("debug|RVC infer: seq_len=100, pitch_len=98, pitchf_len=99, aligned to 98"));
  EXPECT_EQ(runner.sample_rate(), 48000u) << "480 samples per frame correct the default 40000";
}

// Pitch length must not affect a graph without pitch inputs. If the 10 values were aligned as in
// the F0 case, the audio would shrink from 40000 samples to 4000.
TEST(RvcInferencerTest, ModelWithoutPitchRunsOnEveryFeatureFrame) {
  struct Case {
    std::string name;
    std::size_t pitch_values;
  };
  const Case cases[] = {{"no pitch", 0}, {"shorter pitch", 10}, {"longer pitch", 150}};
  auto [properties, runner] = load("voice_nof0.onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = runner.infer_f32(rows(100, 768), counting(c.pitch_values, 1), counting_f(c.pitch_values, 1.0f), 0);
    ASSERT_TRUE(audio.has_value()) << audio.error().display();
    ASSERT_EQ(audio->size(), 100u * 400u);
    EXPECT_FLOAT_EQ(echo(*audio, 0, 400).feature, 0.0f);
    EXPECT_FLOAT_EQ(echo(*audio, 99, 400).p_len, 0.1f);
  }
}

TEST(RvcInferencerTest, HalfPrecisionFeatures) {
  struct Case {
    std::string name;
    FeatureScale scale;
    float feature;
    float want;  // the echoed first column; NaN when the run must fail
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 65504 is the largest finite half-precision value, and 65505 is refused even though it would
  // round back to it. In the legacy scale 50000 stands for 1, so 1e7 would be 200 and -6e6 would
  // be -120 before the clamp to 100 either way.
  const Case cases[] = {
      {"largest half passes", FeatureScale::Normal, 65504.0f, 65504.0f},
      {"beyond the largest half", FeatureScale::Normal, 65505.0f, nan},
      {"NaN", FeatureScale::Normal, nan, nan},
      {"infinity", FeatureScale::Normal, std::numeric_limits<float>::infinity(), nan},
      {"legacy 50000 is 1", FeatureScale::LegacyScaled, 50000.0f, 1.0f},
      {"legacy clamps at 100", FeatureScale::LegacyScaled, 1e7f, 100.0f},
      {"legacy clamps at -100", FeatureScale::LegacyScaled, -6e6f, -100.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [properties, runner] = load("voice_web_f16_256.onnx", c.scale);
    auto audio = runner.infer_f32(filled(4, 256, c.feature), counting(4, 100), counting_f(4, 220.0f), 0);
    // NaN marks the rows that must fail. It has to be tested with isnan, because NaN compares
    // unequal even to itself.
    if (std::isnan(c.want)) {
      ASSERT_FALSE(audio.has_value());
      EXPECT_EQ(audio.error().display(), "Invalid audio data: Direct FP16 cast requires finite representable feature values");
      continue;
    }
    ASSERT_TRUE(audio.has_value()) << audio.error().display();
    EXPECT_EQ(echo(*audio, 3, 320).feature, c.want);
    // Frame 3 carries pitchf 220 + 3 = 223, echoed as 0.223. Halves near that value are 1/8192
    // apart, and the closest is 1827/8192 = 0.2230224609375, so the comparison can be exact.
    EXPECT_EQ(echo(*audio, 3, 320).pitchf, 0.2230224609375f) << "pitchf 223 Hz in f32, then through the f16 audio";
  }

  auto [properties, f32_runner] = load("voice_okada_480.onnx", FeatureScale::LegacyScaled);
  auto audio = f32_runner.infer_f32(filled(2, 768, 50000.0f), counting(2, 1), counting_f(2, 1.0f), 0);
  ASSERT_TRUE(audio.has_value()) << audio.error().display();
  EXPECT_EQ(echo(*audio, 0, 480).feature, 50000.0f) << "f32 graphs take the features unchanged";
}

TEST(RvcInferencerTest, RateOutputCorrectsTheRunnerAndStays) {
  auto [properties, runner] = load("voice_sr_48k.onnx");
  // Loading only inspects the graph, so the derived 40000 stands until a run delivers the model's
  // own rate.
  ASSERT_EQ(runner.sample_rate(), 40000u);
  LogCapture log(kRvcLog);
  ASSERT_TRUE(runner.infer_f32(rows(3, 768), counting(3, 1), counting_f(3, 1.0f), 0).has_value());
  // The new rate is stored in the runner, so callers that need the true rate must ask after the
  // first successful run.
  EXPECT_EQ(runner.sample_rate(), 48000u);
  EXPECT_THAT(log.lines(), Contains("info|Sample rate corrected from inference 'sr' output: 40000 -> 48000"));
}

TEST(RvcInferencerTest, Failures) {
  auto [okada, okada_runner] = load("voice_okada_480.onnx");
  auto session = create_session(fixture("voice_okada_480.onnx"), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  ASSERT_TRUE(session.has_value());
  // A copy is altered so that the valid properties remain for the next variant. requires_f0 stays
  // true while the pitch name is gone, a contradiction the runner reports as an error result.
  RvcModelProperties lost_pitch = okada;
  lost_pitch.input_names.pitch.reset();
  RvcOnnxInferencer lost(std::move(*session), lost_pitch, FeatureScale::Normal);
  auto missing = lost.infer_f32(rows(2, 768), counting(2, 1), counting_f(2, 1.0f), 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Failed to load ONNX model: Validated F0 model lost pitch input");

  auto session2 = create_session(fixture("voice_okada_480.onnx"), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  RvcModelProperties unbound = okada;
  // The graph still expects five inputs, but the runner now binds just the three without pitch.
  // The run itself fails, and only the prefix is compared, since the text after it comes from the
  // runtime.
  unbound.requires_f0 = false;
  RvcOnnxInferencer three(std::move(*session2), unbound, FeatureScale::Normal);
  auto run = three.infer_f32(rows(2, 768), {}, {}, 0);
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error().display(), StartsWith("ONNX inference failed: RVC run no-F0 (f32): "));

  // The graph and the run are both valid here; it is the check on the returned audio that turns
  // non-finite samples into an error.
  auto [nan_properties, nan_runner] = load("voice_nan.onnx");
  auto nan = nan_runner.infer_f32(rows(2, 768), counting(2, 1), counting_f(2, 1.0f), 0);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().display(), "ONNX inference failed: RVC model returned non-finite audio");
  EXPECT_TRUE(okada_runner.infer_f32(rows(2, 768), counting(2, 1), counting_f(2, 1.0f), 0).has_value())
      << "a runner stays usable";
}

TEST(RvcInferencerTest, SixteenBitSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples = {1.0f, -1.0f, 2.0f, 0.00002f, 1.5f, 0.5f, -0.5f, nan, -3.0f};
  // Samples are clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and
  // so 16383, and 0.00002 gives 0.655 and so 0. The scale is symmetric, so -3 ends at -32767, not
  // -32768. NaN becomes 0 instead of reaching an undefined integer conversion.
  EXPECT_THAT(to_pcm16(samples), ElementsAre(32767, -32767, 32767, 0, 32767, 16383, -16383, 0, -32767));

  auto [properties, runner] = load("voice_constant_400.onnx");
  auto pcm = runner.infer(rows(2, 768), counting(2, 1), counting_f(2, 1.0f), 0);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().display();
  // Two frames of 400 samples, each the constant 0.5 after conversion to 16383.
  EXPECT_EQ(pcm->size(), 800u);
  EXPECT_EQ(pcm->front(), 16383);
}

}  // namespace
}  // namespace kivo::core::rvc_inferencer_test
