// Publishing a conversion's result: WAV (float or 16-bit) and MP3, staged in partial and renamed.
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "app/speech/studio/studio_publication.h"
#include "app/tests/studio_test_support.h"

namespace kivo::app::studio_publication_test {

namespace fs = std::filesystem;
using studio_testing::StudioFolderTest;

// What a published file holds once decoded. The samples are interleaved, so there are frames times
// channels of them.
struct ReadBack {
  int format = 0;
  int channels = 0;
  int rate = 0;
  sf_count_t frames = 0;
  std::vector<float> samples;
};

// Decodes a whole file in chunks of 4,096 frames. If it cannot be opened, the test is marked
// failed and an empty ReadBack is returned, so that the caller's comparisons fail in turn instead
// of using a null handle.
ReadBack read_back(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (file == nullptr) return {};
  // The frame count starts at 0 and grows with what is actually read, so it does not depend on the
  // count given by the file's header.
  ReadBack out{info.format, info.channels, info.samplerate, 0, {}};
  std::vector<float> chunk(4096 * static_cast<std::size_t>(info.channels));
  sf_count_t got = 0;
  while ((got = sf_readf_float(file, chunk.data(), 4096)) > 0) {
    // The read returns frames, not samples, so the end of the copied range is the count times the
    // channels. The last chunk is usually shorter than the buffer, and the old data after it must
    // stay out.
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
    out.frames += got;
  }
  sf_close(file);
  return out;
}

// A 440 Hz sine with a 0.5 peak; the MP3 test checks that this peak survives the encoding.
std::vector<float> tone(std::size_t n, std::uint32_t rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / rate);
  return out;
}

// Values are clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, and -0.5 gives -16383. The scale is the same on both sides, so -1.0 becomes -32767 and
// not -32768. Infinities clamp like other large values, and NaN becomes 0.
TEST(StudioFloatToPcm16, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t want;
  };
  const Case cases[] = {{1.5f, 32767},  {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767},
                        {-1.0f, -32767}, {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767}};
  for (const Case& c : cases) EXPECT_EQ(studio_float_to_pcm16(c.in), c.want) << c.in;
}

class StudioPublicationTest : public StudioFolderTest {};

// The staging name has a new 36-character id in place of the final name's stem, but keeps the
// final extension before ".partial". A final name without an extension gets "output" there.
TEST(StudioStagingNames, OutputPrefixAndTheFinalExtensionThenPartial) {
  struct Case {
    const char* final_name;
    const char* pattern;
  };
  const Case cases[] = {
      {"studio_1.wav", "output_[0-9a-f-]{36}\\.wav\\.partial"},
      {"studio_1.mp3", "output_[0-9a-f-]{36}\\.mp3\\.partial"},
      {"studio_1", "output_[0-9a-f-]{36}\\.output\\.partial"},
  };
  for (const Case& c : cases) {
    const fs::path staging = studio_output_staging_path(fs::path("/w/outputs") / c.final_name, "/w/partial");
    EXPECT_EQ(staging.parent_path(), fs::path("/w/partial"));
    EXPECT_TRUE(std::regex_match(staging.filename().string(), std::regex(c.pattern))) << staging;
  }
}

TEST_F(StudioPublicationTest, WavIsFloatWithEffectsAnd16BitWithoutAndNoStagingFileStays) {
  struct Case {
    const char* name;
    StudioConvertedAudio audio;
    int subtype;
    std::vector<float> want;
  };
  // Which sample list is set decides the file's type. Float samples are written unclamped, so 1.5
  // reads back as 1.5. 16-bit samples stay 16-bit, with 16384 read back as 16384 / 32768 = 0.5.
  // When both are set, the float list is written and the other ignored.
  const Case cases[] = {
      {"float samples", {std::vector<float>{0.25f, 1.5f, -0.75f}, std::nullopt, 48'000}, SF_FORMAT_FLOAT, {0.25f, 1.5f, -0.75f}},
      {"16-bit samples", {std::nullopt, std::vector<std::int16_t>{16384, -32768}, 40'000}, SF_FORMAT_PCM_16, {0.5f, -1.0f}},
      {"both: float wins", {std::vector<float>{0.125f}, std::vector<std::int16_t>{1}, 48'000}, SF_FORMAT_FLOAT, {0.125f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path final_path = workspace_.outputs / (std::string(c.name) + ".wav");
    ASSERT_TRUE(publish_studio_wav(final_path, workspace_.partial, c.audio).has_value());
    const ReadBack back = read_back(final_path);
    EXPECT_EQ(back.format, SF_FORMAT_WAV | c.subtype);
    EXPECT_EQ(back.channels, 1);
    // The file takes the audio's own rate, 40,000 Hz in the second case, without resampling to
    // 48,000.
    EXPECT_EQ(back.rate, static_cast<int>(c.audio.sample_rate));
    EXPECT_EQ(back.samples, c.want);
    EXPECT_TRUE(names_in(workspace_.partial).empty());
  }
}

TEST_F(StudioPublicationTest, Mp3IsEncodedAtTheGivenRateAndReadsBack) {
  const std::vector<float> samples = tone(48'000, 48'000);
  const fs::path final_path = workspace_.outputs / "studio_a.mp3";
  ASSERT_TRUE(publish_studio_mp3(final_path, workspace_.partial, {samples, std::nullopt, 48'000}).has_value());
  const ReadBack back = read_back(final_path);
  EXPECT_EQ(back.format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG);
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.rate, 48'000);
  EXPECT_NEAR(static_cast<double>(back.frames), 48'000.0, 3.0 * 1152.0) << "up to three MPEG frames of delay and padding";
  float peak = 0.0f;
  for (float s : back.samples) peak = std::max(peak, std::abs(s));
  // MP3 is lossy, so the peak is compared within 0.05 and not sample by sample as for WAV.
  EXPECT_NEAR(peak, 0.5f, 0.05f);
  EXPECT_TRUE(names_in(workspace_.partial).empty());
  // 192 kbit/s constant: 24,000 bytes a second, give or take a frame's header and padding.
  EXPECT_NEAR(static_cast<double>(fs::file_size(final_path)), 24'000.0, 3'000.0);

  const fs::path from_pcm = workspace_.outputs / "studio_b.mp3";
  // With only 16-bit samples present the encoder must use those, and at 16,000 Hz the rate must be
  // kept in the MP3 as well.
  ASSERT_TRUE(publish_studio_mp3(from_pcm, workspace_.partial, {std::nullopt, std::vector<std::int16_t>(16'000, 1000), 16'000}).has_value());
  EXPECT_EQ(read_back(from_pcm).rate, 16'000);
}

TEST_F(StudioPublicationTest, FailuresLeaveNoFileBehind) {
  const StudioConvertedAudio nothing{std::nullopt, std::nullopt, 48'000};
  // Both publishers have the same signature, so one loop of function pointers puts them through
  // the same failures.
  for (auto publish : {&publish_studio_wav, &publish_studio_mp3}) {
    auto refused = publish(workspace_.outputs / "none.out", workspace_.partial, nothing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "No audio data to write.");
  }
  // A final path that is a non-empty folder cannot be replaced by the rename.
  const fs::path blocked = workspace_.outputs / "blocked.mp3";
  // The file inside makes the folder non-empty, and a rename cannot replace a folder with a file.
  studio_testing::touch(blocked / "inside");
  for (auto publish : {&publish_studio_wav, &publish_studio_mp3}) {
    // The audio is valid, so writing the staging file succeeds and the failure comes at the last
    // step. By then a complete staging file exists, and the publisher has to remove it.
    auto failed = publish(blocked, workspace_.partial, {std::vector<float>(100, 0.1f), std::nullopt, 48'000});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Failed to publish Studio output: ")) << failed.error();
  }
  // A rate LAME refuses fails at its parameters.
  auto refused_rate = publish_studio_mp3(workspace_.outputs / "bad.mp3", workspace_.partial,
                                         {std::nullopt, std::vector<std::int16_t>(100, 1), 1});
  ASSERT_FALSE(refused_rate.has_value());
  // A rate of 1 Hz is refused by the encoder; only the "MP3 " prefix is fixed here.
  EXPECT_TRUE(refused_rate.error().starts_with("MP3 ")) << refused_rate.error();
  EXPECT_TRUE(names_in(workspace_.partial).empty());
  // The list holds just the folder made by the test, so neither "none.out" nor "bad.mp3" was
  // created by the failed calls.
  EXPECT_EQ(names_in(workspace_.outputs), std::vector<std::string>{"blocked.mp3"});
}

TEST_F(StudioPublicationTest, AStagingFileThatCannotBeCreatedFailsAtTheWriter) {
  const fs::path not_a_folder = folder_ / "partial-is-a-file";
  // A plain file stands where the partial folder should be, so no path below it can be opened,
  // whatever the user's permissions.
  studio_testing::touch(not_a_folder);
  auto failed = publish_studio_wav(workspace_.outputs / "x.wav", not_a_folder, {std::vector<float>{0.1f}, std::nullopt, 8000});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to create WAV: ")) << failed.error();
  auto mp3 = publish_studio_mp3(workspace_.outputs / "x.mp3", not_a_folder, {std::vector<float>{0.1f}, std::nullopt, 8000});
  ASSERT_FALSE(mp3.has_value());
  EXPECT_TRUE(mp3.error().starts_with("Failed to write MP3 file: ")) << mp3.error();
  // Both publishers stop before the rename, so no empty or partial file may appear under the final
  // names.
  EXPECT_TRUE(names_in(workspace_.outputs).empty());
}

}  // namespace kivo::app::studio_publication_test
