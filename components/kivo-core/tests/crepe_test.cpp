/*
 * Runs the CREPE pitch extractor on small scripted ONNX models and checks its frame counts, frame
 * positions, pitch values and refusals. Each test opens a CPU session on a fixture and moves it
 * into the extractor. The fixture turns the sample at a frame's centre into a pitch bin, so
 * constant input gives a constant track and single marked samples show which sample a frame looked
 * at.
 */
#include "kivo-core/crepe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core_test_support.h"

namespace kivo::core::crepe_test {
namespace {

using ::testing::Each;
using ::testing::FloatNear;
using ::testing::StartsWith;
using testing::fixture;

CrepeOnnx open_crepe(const std::string& name) {
  auto session = create_session(fixture(name), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  EXPECT_TRUE(session.has_value()) << session.error().display();
  return CrepeOnnx(std::move(*session));
}

// The fixture's logits peak at bin 1000 x the frame's centre sample.
const float kBin100Hz = static_cast<float>(10.0 * std::exp2((1997.3794 + 20.0 * 100) / 1200.0));

TEST(CrepeTest, FrameCounts) {
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  // The count is samples / 160 + 1 with a floor of 7: 1600 gives 11, 1024 gives 6 + 1 = 7, and 0
  // or 100 samples are raised to 7, so empty input still yields a track.
  const Case cases[] = {{0, 7}, {100, 7}, {1024, 7}, {1600, 11}, {16000, 101}};
  auto crepe = open_crepe("crepe.onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto frames = crepe.crepe_infer(std::vector<float>(c.samples, 0.1f));
    ASSERT_TRUE(frames.has_value()) << frames.error().display();
    EXPECT_EQ(frames->pitch_hz.size(), c.frames);
    auto track = crepe.extract(std::vector<float>(c.samples, 0.1f), 0);
    ASSERT_TRUE(track.has_value()) << track.error().display();
    EXPECT_EQ(track->pitchf.size(), c.frames);
    EXPECT_EQ(track->coarse.size(), c.frames);
  }
}

TEST(CrepeTest, FramesAreCentredOnEveryHundredSixtiethSample) {
  // Each frame's centre sample picks its bin: frame i sees input[160 i].
  std::vector<float> samples(1600, 0.0f);
  samples[0] = 0.1f;
  samples[160] = 0.2f;
  samples[320] = 0.05f;
  samples[480] = 0.3f;
  auto crepe = open_crepe("crepe.onnx");
  auto frames = crepe.crepe_infer(samples);
  ASSERT_TRUE(frames.has_value()) << frames.error().display();
  for (auto [frame, bin] : {std::pair{0, 100}, {1, 200}, {2, 50}, {3, 300}}) {
    SCOPED_TRACE(frame);
    const double want = 10.0 * std::exp2((1997.3794 + 20.0 * bin) / 1200.0);
    // Neighbouring bins lie 20 cents, about 1.2 %, apart, so a relative tolerance of 1e-4 fails if
    // the peak is off by even one bin.
    EXPECT_NEAR(frames->pitch_hz[frame], want, want * 1e-4);
    EXPECT_GT(frames->confidence[frame], 0.5f);
  }
}

TEST(CrepeTest, SteadyInputGivesASteadyShiftedTrack) {
  auto crepe = open_crepe("crepe.onnx");
  auto plain = crepe.extract(std::vector<float>(16000, 0.1f), 0);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  // The last frame is centred on padding (bin 0) and takes its neighbour's larger pitch.
  EXPECT_THAT(plain->pitchf, Each(FloatNear(kBin100Hz, 0.01f)));
  EXPECT_THAT(plain->coarse, Each(19));

  auto octave_up = crepe.extract(std::vector<float>(16000, 0.1f), 12);
  ASSERT_TRUE(octave_up.has_value());
  // Twelve semitones double the frequency, and the tolerance doubles with it.
  EXPECT_THAT(octave_up->pitchf, Each(FloatNear(2 * kBin100Hz, 0.02f)));
  EXPECT_THAT(octave_up->coarse, Each(coarse_pitch(2 * kBin100Hz, CoarseRounding::Truncate)));
}

TEST(CrepeTest, OutputsThatAreNotLogitsOfAllFramesAreRefused) {
  // 1600 samples need 11 frames; the row count fits here and only the 300 bins are wrong.
  auto narrow = open_crepe("crepe_narrow.onnx").extract(std::vector<float>(1600, 0.1f), 0);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().display(),
            "ONNX inference failed: logits extract: expected at least 11 rows of 360 bins, got shape [11, 300]");

  // This graph still opens as a session, so the mismatch shows up only when the extractor runs it.
  auto wrong_graph = open_crepe("rmvpe_scripted.onnx").extract(std::vector<float>(1600, 0.1f), 0);
  ASSERT_FALSE(wrong_graph.has_value());
  EXPECT_THAT(wrong_graph.error().display(), StartsWith("ONNX inference failed: CREPE run: "));
}

}  // namespace
}  // namespace kivo::core::crepe_test
