// Importing picked audio files as studio inputs.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "app/speech/studio/studio_files.h"
#include "app/speech/studio/studio_import.h"
#include "app/tests/studio_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::studio_import_test {

namespace fs = std::filesystem;
using studio_testing::StudioFolderTest;
using studio_testing::write_wav;

fs::path fixture(const char* name) { return fs::path(KIVO_SOUND_FIXTURE_DIR) / name; }

// Runs the blocking import directly on the test's thread, with staged files going into the
// fixture's own workspace.
class StudioImportTest : public StudioFolderTest {
 protected:
  // The fixture copied to `name` in a picked-files folder.
  fs::path picked(const std::string& name, const char* fixture_name) const {
    // The copy's name is independent of the fixture's, so a test can give real WAV data a wrong
    // extension or none at all and see which of the two the import goes by.
    const fs::path path = folder_ / "picked" / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(fixture(fixture_name), path, fs::copy_options::overwrite_existing);
    return path;
  }
  std::expected<StudioMediaInfo, std::string> import(const fs::path& path) const {
    // The display name is taken from the same path, so file_name in the result is the picked
    // file's name and not that of the staged copy.
    return studio_import_audio_blocking(path, studio_import_display_name(path), workspace_);
  }
};

// The result describes the picked file, with its own rate, channel count and lower-case extension,
// while the staged input is a mono WAV at the same rate. Hence "Stereo.MP3" keeps its name but
// reports "mp3" with 2 channels, and an Ogg file named .oga reports "oga". Rates of 8,000 and
// 192,000 Hz are both accepted.
TEST_F(StudioImportTest, EveryDecodableFormatBecomesAMonoWavInput) {
  struct Case {
    std::string name;
    const char* fixture;
    std::uint32_t rate;
    std::uint16_t channels;
    std::string format;
  };
  const Case cases[] = {
      {"Stereo.MP3", "tone.mp3", 44'100, 2, "mp3"},
      {"tone.flac", "tone.flac", 44'100, 2, "flac"},
      {"tone.ogg", "tone.ogg", 44'100, 2, "ogg"},
      {"tone.oga", "tone.ogg", 44'100, 2, "oga"},
      {"float.wav", "tone-float.wav", 44'100, 2, "wav"},
      {"low.wav", "limit-8000.wav", 8'000, 1, "wav"},
      {"high.wav", "rate-192000.wav", 192'000, 1, "wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = import(picked(c.name, c.fixture));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->sample_rate, c.rate);
    EXPECT_EQ(info->channels, c.channels);
    EXPECT_EQ(info->source_format, c.format);
    EXPECT_EQ(info->file_name, c.name);
    const fs::path staged = info->path;
    EXPECT_EQ(staged.parent_path(), workspace_.inputs);
    EXPECT_TRUE(staged.filename().string().starts_with("input_"));
    EXPECT_EQ(staged.extension(), ".wav");
    // Reading the staged file back through the file info command shows that the import's output is
    // a valid Studio input, and that mixing down did not change its length.
    auto described = studio_get_file_info(*paths_, info->path);
    ASSERT_TRUE(described.has_value()) << described.error();
    EXPECT_EQ(described->channels, 1) << "the staged file is mono";
    EXPECT_EQ(described->sample_rate, c.rate);
    EXPECT_EQ(described->source_format, "wav");
    EXPECT_FLOAT_EQ(described->duration_secs, info->duration_secs);
  }
  // Staging goes through the partial folder, and nothing may be left there after the files have
  // moved to inputs.
  EXPECT_TRUE(names_in(workspace_.partial).empty());
}

TEST_F(StudioImportTest, FramesAreSummedAndDividedTowardZero) {
  const fs::path path = folder_ / "frames.wav";
  // Each pair is one stereo frame. 1000 - 999 = 1 halves to 0, and -1000 - 999 = -1999 halves to
  // -999, where rounding down would give -1000. Two samples of 32767 sum to 65534, which no longer
  // fits in 16 bits, so the sum needs a wider type to come back as 32767.
  write_wav<short>(path, 16'000, 2, SF_FORMAT_PCM_16, {1000, -999, -1000, -999, 32767, 32767, -32768, -32768});
  auto info = import(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  auto staged = read_wav_mono(info->path);
  ASSERT_TRUE(staged.has_value());
  // Reading divides 16-bit samples by 32768, so -32768 becomes exactly -1.0 and 32767 stays just
  // below 1.0.
  std::vector<float> want{0.0f, -999.0f / 32768.0f, 32767.0f / 32768.0f, -1.0f};
  EXPECT_EQ(staged->samples, want);
  EXPECT_FLOAT_EQ(info->duration_secs, 4.0f / 16'000.0f);
}

// The first three cases hold real WAV data and are refused for their names alone. The name ".wav"
// counts as having no extension, because its only dot comes first.
TEST_F(StudioImportTest, RefusalsLeaveNoNewFile) {
  const fs::path text = folder_ / "picked" / "notes.mp3";
  // The .mp3 name passes the extension check, so this file is opened and fails only in the
  // decoder, whose message names the format.
  studio_testing::touch(text, "these are no audio frames at all");
  const fs::path silent = folder_ / "silent.wav";
  write_wav<short>(silent, 16'000, 1, SF_FORMAT_PCM_16, {});
  struct Case {
    fs::path path;
    std::string want;
  };
  const Case cases[] = {
      {picked("tone.aac", "tone.wav"), "Choose a WAV, MP3, FLAC, or OGG audio file."},
      {picked(".wav", "tone.wav"), "Choose a WAV, MP3, FLAC, or OGG audio file."},
      {picked("noextension", "tone.wav"), "Choose a WAV, MP3, FLAC, or OGG audio file."},
      {picked("low.wav", "rate-4000.wav"), "Unsupported audio sample rate: 4000 Hz."},
      {picked("long.wav", "limit-8000-plus-one.wav"), "Audio is longer than the 5 minute Studio limit."},
      {silent, "The selected audio file contains no decodable samples."},
      {folder_ / "missing.wav", "Failed to open audio file: No such file or directory (0x00000002)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto info = import(c.path);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), c.want);
  }
  auto undecodable = import(text);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().starts_with("Failed to decode mp3 audio: ")) << undecodable.error();
  EXPECT_TRUE(names_in(workspace_.inputs).empty());
  EXPECT_TRUE(names_in(workspace_.partial).empty());
}

TEST_F(StudioImportTest, NineChannelsAreRefused) {
  const fs::path path = folder_ / "nine.wav";
  // Nine values in nine channels make a single frame, so the file is not empty and the channel
  // count is what gets refused.
  write_wav<short>(path, 16'000, 9, SF_FORMAT_PCM_16, std::vector<short>(9, 1));
  auto info = import(path);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "Unsupported audio channel count: 9.");
}

// An extension is lower-cased, while the display name keeps its case. Names that are empty or ".."
// fall back to "Imported audio". The byte 0xFF is not valid UTF-8: it spoils the extension, so
// none is given, and shows as U+FFFD (EF BF BD) in the display name.
TEST(StudioImportNames, ExtensionsAndDisplayNames) {
  struct Case {
    const char* path;
    std::optional<std::string> extension;
    std::string display;
  };
  const Case cases[] = {
      {"/m/Song.MP3", "mp3", "Song.MP3"},
      {"/m/a.b.FlAc", "flac", "a.b.FlAc"},
      {"/m/.ogg", std::nullopt, ".ogg"},
      {"/m/..", std::nullopt, "Imported audio"},
      {"/m/plain", std::nullopt, "plain"},
      {"/m/x.wav\xff", std::nullopt, "x.wav\xEF\xBF\xBD"},
      {"/", std::nullopt, "Imported audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(studio_import_extension(c.path), c.extension);
    EXPECT_EQ(studio_import_display_name(c.path), c.display);
  }
}

}  // namespace kivo::app::studio_import_test
