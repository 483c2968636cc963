// The studio workspace: its folders and pruning, path checks, unique names and the WAV helpers.
#include <unistd.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "app/speech/studio/studio_workspace.h"
#include "app/tests/studio_test_support.h"

namespace kivo::app::studio_workspace_test {

namespace fs = std::filesystem;
using studio_testing::set_written_at;
using studio_testing::StudioFolderTest;
using studio_testing::touch;
using studio_testing::write_wav;
using std::chrono::seconds;

class StudioWorkspaceTest : public StudioFolderTest {};

TEST_F(StudioWorkspaceTest, PreparingCreatesTheThreeFoldersUnderTheDataFolder) {
  EXPECT_EQ(workspace_.inputs, studio() / "inputs");
  EXPECT_EQ(workspace_.outputs, studio() / "outputs");
  EXPECT_EQ(workspace_.partial, studio() / "partial");
  for (const fs::path& folder : {workspace_.inputs, workspace_.outputs, workspace_.partial}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
}

TEST_F(StudioWorkspaceTest, AFolderThatCannotBeCreatedFails) {
  fs::remove_all(studio());
  touch(studio(), "a file where the folder belongs");
  auto workspace = prepare_studio_workspace(*paths_);
  ASSERT_FALSE(workspace.has_value());
  EXPECT_TRUE(workspace.error().starts_with("Failed to create Studio workspace: ")) << workspace.error();
}

TEST_F(StudioWorkspaceTest, PruningRemovesOnlyFilesOlderThanTheirFoldersAge) {
  const auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  struct Case {
    const char* name;
    fs::path StudioWorkspace::*folder;
    std::chrono::nanoseconds age;
    bool kept;
  };
  const Case cases[] = {
      {"output-7-days-and-1-second", &StudioWorkspace::outputs, seconds(604'801), false},
      {"output-6-days", &StudioWorkspace::outputs, seconds(6 * 86'400), true},
      {"output-exactly-7-days", &StudioWorkspace::outputs, seconds(604'800), true},
      {"output-7-days-and-a-millisecond", &StudioWorkspace::outputs, std::chrono::milliseconds(604'800'001), false},
      {"input-8-days", &StudioWorkspace::inputs, seconds(8 * 86'400), false},
      {"partial-without-ending-2-days", &StudioWorkspace::partial, seconds(2 * 86'400), false},
      {"partial-12-hours.wav.partial", &StudioWorkspace::partial, seconds(12 * 3'600), true},
      {"output-written-in-the-future", &StudioWorkspace::outputs, -seconds(3'600), true},
  };
  for (const Case& c : cases) {
    const fs::path file = workspace_.*c.folder / c.name;
    touch(file);
    set_written_at(file, now - std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age));
  }
  // A folder and a link, both old, and the link's target outside the workspace.
  const fs::path old_folder = workspace_.outputs / "old-folder";
  fs::create_directories(old_folder);
  set_written_at(old_folder, now - seconds(30 * 86'400));
  const fs::path target = folder_ / "outside.wav";
  touch(target);
  set_written_at(target, now - seconds(30 * 86'400));
  const fs::path link = workspace_.outputs / "old-link";
  fs::create_symlink(target, link);
  set_written_at(link, now - seconds(30 * 86'400));

  ASSERT_TRUE(prepare_studio_workspace(*paths_, now).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(workspace_.*c.folder / c.name), c.kept);
  }
  EXPECT_TRUE(fs::is_directory(old_folder));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(StudioWorkspaceTest, PathsAreAcceptedOnlyInsideTheirFolderAfterCanonicalisation) {
  touch(workspace_.inputs / "take.wav");
  touch(workspace_.outputs / "x");
  fs::create_directories(studio() / "inputs-sibling");
  touch(studio() / "inputs-sibling" / "y.wav");
  const fs::path inputs = fs::canonical(workspace_.inputs);
  struct Case {
    std::string path;
    std::string want;  // the canonical path, or the start of the failure
  };
  const Case cases[] = {
      {(workspace_.inputs / "take.wav").string(), (inputs / "take.wav").string()},
      {(workspace_.inputs / "." / "take.wav").string(), (inputs / "take.wav").string()},
      {workspace_.inputs.string(), inputs.string()},
      {(workspace_.inputs / ".." / "outputs" / "x").string(), "Studio input is outside the managed Studio workspace."},
      {(studio() / "inputs-sibling" / "y.wav").string(), "Studio input is outside the managed Studio workspace."},
      {(workspace_.inputs / "missing.wav").string(), "Studio input does not exist: No such file or directory (0x00000002)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_studio_path(workspace_.inputs, c.path, "Studio input");
    EXPECT_EQ(resolved ? resolved->string() : resolved.error(), c.want);
  }
  auto missing_folder = resolve_studio_path(folder_ / "nowhere", workspace_.inputs.string(), "Studio input");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_TRUE(missing_folder.error().starts_with("Failed to validate Studio workspace: ")) << missing_folder.error();
}

TEST_F(StudioWorkspaceTest, UniqueNamesCarryPrefixUuidAndExtension) {
  const fs::path first = studio_unique_path(workspace_.partial, "output", "wav.partial");
  const fs::path second = studio_unique_path(workspace_.partial, "output", "wav.partial");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), workspace_.partial);
  EXPECT_TRUE(std::regex_match(first.filename().string(),
                               std::regex("output_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav\\.partial")))
      << first;
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(StudioWorkspaceTest, WavFilesReadAsMonoFullScaleSamples) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::vector<float> want;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"stereo 16-bit", [](const fs::path& p) { write_wav<short>(p, 44100, 2, SF_FORMAT_PCM_16, {32767, -32768}); },
       {(32767.0f / 32768.0f - 1.0f) * 0.5f}, 44100},
      {"three channels float", [](const fs::path& p) { write_wav<float>(p, 48000, 3, SF_FORMAT_FLOAT, {0.3f, 0.6f, 0.9f}); },
       {0.6f}, 48000},
      {"24-bit", [](const fs::path& p) { write_wav<int>(p, 16000, 1, SF_FORMAT_PCM_24, {4194304 << 8}); }, {0.5f}, 16000},
      {"32-bit integer minimum", [](const fs::path& p) { write_wav<int>(p, 16000, 1, SF_FORMAT_PCM_32, {INT32_MIN}); },
       {-1.0f}, 16000},
      {"8-bit", [](const fs::path& p) { write_wav<short>(p, 8000, 1, SF_FORMAT_PCM_U8, {-16384}); }, {-0.5f}, 8000},
      {"float kept beyond full scale", [](const fs::path& p) { write_wav<float>(p, 8000, 1, SF_FORMAT_FLOAT, {1.5f}); },
       {1.5f}, 8000},
      {"no samples", [](const fs::path& p) { write_wav<short>(p, 22050, 1, SF_FORMAT_PCM_16, {}); }, {}, 22050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / (std::string(c.name) + ".wav");
    c.write(path);
    auto read = read_wav_mono(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->sample_rate, c.rate);
    ASSERT_EQ(read->samples.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(read->samples[i], c.want[i]);
  }
}

TEST_F(StudioWorkspaceTest, WhatIsNoWavFileCannotBeOpened) {
  touch(folder_ / "text.wav", "plain text, not RIFF");
  for (const fs::path& path : {folder_ / "text.wav", folder_ / "missing.wav"}) {
    auto read = read_wav_mono(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("Failed to open WAV file: ")) << read.error();
  }
}

TEST_F(StudioWorkspaceTest, Pcm16WavRoundTripsAndReportsCreateFailures) {
  const std::vector<std::int16_t> samples{0, 16384, -32768, 32767};
  const fs::path path = folder_ / "out.wav";
  ASSERT_TRUE(write_wav_pcm16(path, samples, 40000).has_value());
  auto read = read_wav_mono(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sample_rate, 40000u);
  EXPECT_EQ(read->samples, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));

  auto refused = write_wav_pcm16(folder_ / "no-such-folder" / "out.wav", samples, 40000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to create WAV: ")) << refused.error();
}

TEST_F(StudioWorkspaceTest, MediaInfoKeepsItsKeyOrderAndShortestFloat) {
  EXPECT_EQ(studio_media_info_json({"/s/inputs/a.wav", 5.0f, 44100, 2, "a.wav", "mp3"}),
            R"({"path":"/s/inputs/a.wav","duration_secs":5.0,"sample_rate":44100,"channels":2,"file_name":"a.wav","source_format":"mp3"})");
  EXPECT_EQ(studio_path_text(fs::path("/a/\xff.wav")), "/a/\xEF\xBF\xBD.wav");
}

}  // namespace kivo::app::studio_workspace_test
