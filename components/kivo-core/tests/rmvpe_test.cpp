/*
 * Runs the RMVPE pitch extractor on small generated models whose output is known in advance. Audio
 * is padded to whole frames of 160 samples, the model returns one pitch per frame, and the
 * extractor applies the semitone shift before it derives the coarse codes. Logs and error texts
 * are checked too, since they report the sample counts.
 */
#include "kivo-core/rmvpe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"

namespace kivo::core::rmvpe_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Each;
using ::testing::StartsWith;
using testing::fixture;
using testing::LogCapture;

// The session is moved into the extractor, which owns it from then on. Tests can therefore reuse
// one extractor for several calls.
RmvpeOnnx open_rmvpe(const std::string& name) {
  auto session = create_session(fixture(name), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  EXPECT_TRUE(session.has_value()) << session.error().display();
  return RmvpeOnnx(std::move(*session));
}

// A waveform whose frame i starts with hz[i]; the scripted model reports exactly that pitch.
std::vector<float> scripted(const std::vector<float>& hz) {
  // Samples between the frame starts stay zero. For five pitches this gives 800 samples, with the
  // third pitch at index 320.
  std::vector<float> samples(hz.size() * 160, 0.0f);
  for (std::size_t i = 0; i < hz.size(); ++i) samples[i * 160] = hz[i];
  return samples;
}

TEST(RmvpeTest, OneSecondGivesOneHundredFrames) {
  auto rmvpe = open_rmvpe("rmvpe_constant.onnx");
  auto track = rmvpe.extract(std::vector<float>(16000, 0.1f), 0);
  ASSERT_TRUE(track.has_value()) << track.error().display();
  EXPECT_EQ(track->pitchf.size(), 100u);
  EXPECT_EQ(track->coarse.size(), 100u);
  EXPECT_THAT(track->pitchf, Each(220.0f));
  // The coarse track uses the rounding mode; truncation would give other codes for some pitches,
  // such as 19 instead of 20 at 100 Hz.
  EXPECT_THAT(track->coarse, Each(coarse_pitch(220.0f, CoarseRounding::Round)));
}

TEST(RmvpeTest, ShiftsAndCoarseValuesOfAScriptedTrack) {
  struct Case {
    std::int32_t shift;
    std::vector<float> pitchf;
    std::vector<std::int64_t> coarse;
  };
  const std::vector<float> track_hz = {0.0f, -5.0f, 100.0f, 440.0f, 1100.0f};
  // Zero and negative pitch become 0 in pitchf but code 1 in coarse. The shift comes first: 100 Hz
  // up an octave is 200 Hz and gets code 54, not a shifted 20. pitchf is not limited to the coarse
  // range, so 1100 Hz becomes 2200 while its code stays at 255. One octave down, 100 Hz lands on
  // 50 Hz and shares code 1 with silence.
  const Case cases[] = {
      {0, {0, 0, 100, 440, 1100}, {1, 1, 20, 122, 255}},
      {12, {0, 0, 200, 880, 2200}, {1, 1, 54, 217, 255}},
      {-12, {0, 0, 50, 220, 550}, {1, 1, 1, 60, 149}},
  };
  auto rmvpe = open_rmvpe("rmvpe_scripted.onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    auto track = rmvpe.extract(scripted(track_hz), c.shift);
    ASSERT_TRUE(track.has_value()) << track.error().display();
    EXPECT_THAT(track->pitchf, ::testing::Pointwise(::testing::FloatEq(), c.pitchf));
    EXPECT_THAT(track->coarse, ::testing::ElementsAreArray(c.coarse));
  }
}

TEST(RmvpeTest, PadsToWholeFrames) {
  // Padding rounds up to the next multiple of 160 and leaves exact multiples alone: 16001 samples
  // become 16160, or 101 frames. The logged duration is that of the padded audio, 16160 / 16000 =
  // 1.010 s.
  struct Case {
    std::size_t samples;
    std::size_t frames;
    std::string log;
  };
  const Case cases[] = {
      {100, 1, "debug|RMVPE input: 160 samples (padded from 100), duration=0.010s at 16000Hz"},
      {160, 1, "debug|RMVPE input: 160 samples (padded from 160), duration=0.010s at 16000Hz"},
      {16001, 101, "debug|RMVPE input: 16160 samples (padded from 16001), duration=1.010s at 16000Hz"},
  };
  auto rmvpe = open_rmvpe("rmvpe_scripted.onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    // A new capture per case keeps a line from an earlier row from satisfying this one.
    LogCapture log("rvc_core::pitch::rmvpe");
    auto track = rmvpe.extract(std::vector<float>(c.samples, 0.0f), 0);
    ASSERT_TRUE(track.has_value()) << track.error().display();
    EXPECT_EQ(track->pitchf.size(), c.frames);
    EXPECT_THAT(log.lines(), Contains(c.log));
  }
}

TEST(RmvpeTest, EmptyPitchOutputGivesSilentFrames) {
  auto rmvpe = open_rmvpe("rmvpe_empty.onnx");
  for (std::size_t samples : {16000u, 100u}) {
    SCOPED_TRACE(samples);
    LogCapture log("rvc_core::pitch::rmvpe");
    auto track = rmvpe.extract(std::vector<float>(samples, 0.1f), 0);
    ASSERT_TRUE(track.has_value()) << track.error().display();
    // The fallback divides the unpadded count and rounds down, so 100 samples give no frames here,
    // though padding gives them one when the model answers. The Each checks hold trivially for
    // that row, which leaves the size check to carry it. These silent frames have coarse code 0,
    // unlike the 1 of an unvoiced frame in a normal track.
    EXPECT_EQ(track->pitchf.size(), samples / 160);
    EXPECT_THAT(track->pitchf, Each(0.0f));
    EXPECT_THAT(track->coarse, Each(0));
    EXPECT_THAT(log.lines(),
                Contains("warning|RMVPE returned empty f0 array for " + std::to_string(samples) + " input samples"));
  }
}

TEST(RmvpeTest, Failures) {
  auto scripted_model = open_rmvpe("rmvpe_scripted.onnx");
  auto empty = scripted_model.extract({}, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Invalid audio data: Empty audio for RMVPE extraction");

  auto no_pitchf = open_rmvpe("rmvpe_no_pitchf.onnx").extract(std::vector<float>(320, 0.0f), 0);
  ASSERT_FALSE(no_pitchf.has_value());
  EXPECT_EQ(no_pitchf.error().display(), "ONNX inference failed: RMVPE output 'pitchf' not found");

  auto wrong_graph = open_rmvpe("crepe.onnx").extract(std::vector<float>(300, 0.0f), 0);
  ASSERT_FALSE(wrong_graph.has_value());
  EXPECT_THAT(wrong_graph.error().display(), StartsWith("ONNX inference failed: RMVPE inference failed: "));
  // The message gives the caller's 300 samples, not the 320 they are padded to.
  EXPECT_THAT(wrong_graph.error().display(), EndsWith(". Input had 300 samples."));
}

}  // namespace
}  // namespace kivo::core::rmvpe_test
