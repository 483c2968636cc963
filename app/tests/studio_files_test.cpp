// The waveform overview and the file commands of the studio.
#include <cmath>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app/speech/studio/studio_files.h"
#include "app/tests/studio_test_support.h"
#include "platform/picked_files.h"

namespace kivo::app::studio_files_test {

namespace fs = std::filesystem;
using studio_testing::StudioFolderTest;
using studio_testing::touch;
using studio_testing::write_wav;

// The asked count is brought into 64 to 1,200 and then held to the number of samples: 0 and 10
// both give 64, 5,000 gives 1,200, 300 stays, and 10 samples give 10 bins. No samples give no
// bins.
TEST(StudioWaveform, BinCountsAndBounds) {
  struct Case {
    std::size_t samples;
    std::uint64_t bins;
    std::size_t want;
  };
  for (const Case& c : {Case{100'000, 0, 64}, Case{100'000, 10, 64}, Case{100'000, 5000, 1200}, Case{100'000, 300, 300},
                        Case{10, 64, 10}, Case{0, 64, 0}}) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(waveform_of(std::vector<float>(c.samples, 0.1f), c.bins).size(), c.want);
  }
  // 1,000 samples in 64 bins: bin 0 holds samples 0-14, bin 1 samples 15-30.
  std::vector<float> samples(1000, 0.0f);
  // The marked samples sit on both sides of the bin edges. Each bin spans 1000 / 64 = 15.625
  // samples, and the edges are rounded down: bin 1 starts at 15 and bin 2 at 31 (31.25). Samples
  // 14 and 15 must therefore land in different bins, and so must 30 and 31.
  samples[14] = 0.9f;
  samples[15] = -0.9f;
  samples[30] = 0.7f;
  samples[31] = 0.8f;
  const auto bins = waveform_of(samples, 64);
  EXPECT_FLOAT_EQ(bins[0].max, 0.9f);
  EXPECT_FLOAT_EQ(bins[0].min, 0.0f);
  EXPECT_FLOAT_EQ(bins[1].min, -0.9f);
  EXPECT_FLOAT_EQ(bins[1].max, 0.7f);
  EXPECT_FLOAT_EQ(bins[2].max, 0.8f);
}

// A bin's minimum starts at 1.0 and its maximum at -1.0. With 1.5 in every sample the maximum
// rises to 1.5, but the minimum stays at 1.0, as 1.5 is not below it. A bin with nothing but NaN
// keeps both starting values, so its minimum is above its maximum.
TEST(StudioWaveform, MinimaAndMaximaStartAtTheOppositeFullScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    float min;
    float max;
  };
  const Case cases[] = {
      {"two samples", {0.25f, 0.5f}, 0.25f, 0.5f},
      {"one sample", {0.3f}, 0.3f, 0.3f},
      {"all above full scale", {1.5f, 1.5f}, 1.0f, 1.5f},
      {"a NaN is skipped", {nan, -0.2f}, -0.2f, -0.2f},
      {"only NaN", {nan}, 1.0f, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's samples repeated 64 times make 64 bins that each hold exactly them.
    std::vector<float> repeated;
    // 64 is the smallest bin count for inputs this long. Two samples repeated 64 times are 128
    // samples, exactly two to a bin.
    for (int i = 0; i < 64; ++i) repeated.insert(repeated.end(), c.samples.begin(), c.samples.end());
    const auto bins = waveform_of(repeated, 64);
    ASSERT_EQ(bins.size(), 64u);
    EXPECT_FLOAT_EQ(bins[0].min, c.min);
    EXPECT_FLOAT_EQ(bins[0].max, c.max);
  }
  // Whole numbers keep their decimal part in the JSON, as 1.0 and not 1.
  EXPECT_EQ(waveform_json({{0.25f, 0.5f}, {1.0f, 1.5f}}), R"([{"min":0.25,"max":0.5},{"min":1.0,"max":1.5}])");
}

class StudioFilesTest : public StudioFolderTest {};

TEST_F(StudioFilesTest, FileInfoDescribesAnInputFromItsHeader) {
  const fs::path stereo = workspace_.inputs / "stereo.wav";
  // 441,000 interleaved values in two channels are 220,500 frames, which at 44,100 Hz last 5 s.
  // Counting values instead of frames would give 10 s.
  write_wav<short>(stereo, 44'100, 2, SF_FORMAT_PCM_16, std::vector<short>(441'000, 100));
  auto info = studio_get_file_info(*paths_, stereo.string());
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->path, fs::canonical(stereo).string());
  EXPECT_FLOAT_EQ(info->duration_secs, 5.0f);
  EXPECT_EQ(info->sample_rate, 44'100u);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->file_name, "stereo.wav");
  EXPECT_EQ(info->source_format, "wav");

  const fs::path exact = workspace_.inputs / "exact.wav";
  // 300,000 frames at 1,000 Hz are exactly 300 s, and the limit itself is still accepted. The low
  // rate keeps the file small.
  write_wav<short>(exact, 1000, 1, SF_FORMAT_PCM_16, std::vector<short>(300'000, 1));
  EXPECT_TRUE(studio_get_file_info(*paths_, exact.string()).has_value());
  const fs::path longer = workspace_.inputs / "longer.wav";
  // 300.4 s is refused although the message rounds it to 300s: the comparison uses the exact
  // length, not the printed one.
  write_wav<short>(longer, 1000, 1, SF_FORMAT_PCM_16, std::vector<short>(300'400, 1));
  auto refused = studio_get_file_info(*paths_, longer.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "File too long (300s). Maximum is 300s (5 minutes).");

  touch(workspace_.inputs / "text.wav", "not a wave");
  auto unreadable = studio_get_file_info(*paths_, (workspace_.inputs / "text.wav").string());
  ASSERT_FALSE(unreadable.has_value());
  // Only the start of the message is fixed here, since the rest describes what the WAV reader
  // found.
  EXPECT_TRUE(unreadable.error().starts_with("Failed to read WAV: ")) << unreadable.error();

  // This is a readable WAV, so the refusal comes from its folder alone: file info is given for
  // inputs, not for outputs.
  write_wav<short>(workspace_.outputs / "out.wav", 8000, 1, SF_FORMAT_PCM_16, {1});
  auto output = studio_get_file_info(*paths_, (workspace_.outputs / "out.wav").string());
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "Studio input is outside the managed Studio workspace.");
}

TEST_F(StudioFilesTest, SavingCopiesOnlyOutputsAndReplacesTheDestination) {
  touch(workspace_.outputs / "studio_1.wav", "converted");
  touch(workspace_.inputs / "input_1.wav", "recorded");
  const fs::path destination = folder_ / "chosen.wav";
  touch(destination, "older content");
  // Saving needs the destination to be on record as picked for writing. The path in the missing
  // folder is recorded too, so that its save gets past that check and fails at the copy itself.
  platform::remember_picked_file(destination, platform::PickedFor::kWriting);
  platform::remember_picked_file(folder_ / "no-folder" / "x.wav", platform::PickedFor::kWriting);
  ASSERT_TRUE(studio_save_file(*paths_, (workspace_.outputs / "studio_1.wav").string(), destination.string()).has_value());
  std::ifstream copied(destination);
  // The new content is shorter than the old (9 characters against 13), so an exact match also
  // shows that no tail of the older file remains.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "converted");

  // The destination was picked for writing, so it is the source that is refused: a recording in
  // inputs cannot be saved as an output.
  auto from_inputs = studio_save_file(*paths_, (workspace_.inputs / "input_1.wav").string(), destination.string());
  ASSERT_FALSE(from_inputs.has_value());
  EXPECT_EQ(from_inputs.error(), "Studio output is outside the managed Studio workspace.");
  auto nowhere = studio_save_file(*paths_, (workspace_.outputs / "studio_1.wav").string(),
                                  (folder_ / "no-folder" / "x.wav").string());
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_TRUE(nowhere.error().starts_with("Failed to copy file: ")) << nowhere.error();
}

// The page names the destination; only a place the save dialog handed over is written.
TEST_F(StudioFilesTest, SavingWritesOnlyWhereTheSaveDialogPointed) {
  touch(workspace_.outputs / "studio_1.wav", "converted");
  const fs::path precious = folder_ / "precious.txt";
  touch(precious, "the user's");
  platform::remember_picked_file(folder_ / "opened.wav", platform::PickedFor::kReading);
  // Three destinations get the same refusal: an existing file that was never picked, a path picked
  // for reading only, and a relative path.
  for (const fs::path& destination : {precious, folder_ / "opened.wav", fs::path("saved.wav")}) {
    SCOPED_TRACE(destination.string());
    auto saved = studio_save_file(*paths_, (workspace_.outputs / "studio_1.wav").string(), destination.string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Failed to copy file: choose where to save it in the save dialog");
  }
  // The error alone would not show that nothing was written, so the existing file must keep its
  // text and the other two must not appear.
  std::ifstream kept(precious);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's");
  EXPECT_FALSE(fs::exists(folder_ / "opened.wav"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "saved.wav"));
}

TEST_F(StudioFilesTest, DiscardingDeletesInputsAndOutputsOnly) {
  const fs::path input = workspace_.inputs / "input_1.wav";
  const fs::path output = workspace_.outputs / "studio_1.wav";
  const fs::path outside = folder_ / "keep.wav";
  for (const fs::path& path : {input, output, outside}) touch(path);

  EXPECT_TRUE(studio_discard_media(*paths_, input.string()).has_value());
  EXPECT_TRUE(studio_discard_media(*paths_, output.string()).has_value());
  EXPECT_FALSE(fs::exists(input));
  EXPECT_FALSE(fs::exists(output));

  auto refused = studio_discard_media(*paths_, outside.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Studio media is outside the managed Studio workspace.");
  EXPECT_TRUE(fs::exists(outside));

  // A folder inside the workspace reports success but is not deleted, so a wrong path cannot
  // remove all inputs at once.
  EXPECT_TRUE(studio_discard_media(*paths_, workspace_.inputs.string()).has_value());
  EXPECT_TRUE(fs::is_directory(workspace_.inputs)) << "a folder is left alone";
  // The input was deleted above, so discarding it again is an error and not a silent success. The
  // number in the message is ENOENT, 2, in hex.
  auto missing = studio_discard_media(*paths_, input.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Studio media does not exist: No such file or directory (0x00000002)");
}

}  // namespace kivo::app::studio_files_test
