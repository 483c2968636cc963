/*
 * Helpers that put files on disk for tests, plus a gtest fixture that prepares a fresh studio
 * workspace before each test. The free functions report trouble through gtest's fatal assertions,
 * which return only from the helper itself, so a caller that depends on the file wraps the call in
 * ASSERT_NO_FATAL_FAILURE.
 */
#pragma once
// What the studio tests share: a workspace under a temporary folder and small WAV files written
// through libsndfile.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "app/speech/studio/studio_workspace.h"
#include "app/tests/config_test_support.h"

namespace kivo::app::studio_testing {

// Writes interleaved samples as a WAV of `format` (SF_FORMAT_PCM_16 …).
template <class Sample>
inline void write_wav(const std::filesystem::path& path, int rate, int channels, int subtype,
                      const std::vector<Sample>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // libsndfile counts frames, one sample per channel. The division drops an incomplete last frame:
  // 7 samples in 2 channels write 3 frames. `channels` must not be zero.
  const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  if constexpr (std::is_same_v<Sample, short>) {
    EXPECT_EQ(sf_writef_short(file, interleaved.data(), frames), frames);
  } else if constexpr (std::is_same_v<Sample, int>) {
    EXPECT_EQ(sf_writef_int(file, interleaved.data(), frames), frames);
  } else {
    EXPECT_EQ(sf_writef_float(file, interleaved.data(), frames), frames);
  }
  sf_close(file);
}

// Sets a file's (or link's own) last-write time.
inline void set_written_at(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The first entry is the access time, in whole seconds; the second is the write time and keeps
  // the fraction. For 12.5 s after the epoch they are {12, 0} and {12, 500000000}.
  const timespec times[2] = {{seconds.count(), 0},
                             {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                     since - seconds)
                                                                     .count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Creates missing parent folders and replaces what an existing file held.
inline void touch(const std::filesystem::path& path, const std::string& bytes = "x") {
  std::filesystem::create_directories(path.parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

class StudioFolderTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    auto workspace = prepare_studio_workspace(*paths_);
    // A fatal failure here makes gtest skip the test body, so no test runs with an unprepared
    // `workspace_`.
    ASSERT_TRUE(workspace.has_value()) << workspace.error();
    workspace_ = *workspace;
  }
  std::filesystem::path studio() const { return folder_ / "data" / "daze.marlquist.app" / "studio"; }
  std::vector<std::string> names_in(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
    // Subfolders are named too, but not entered.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<platform::Paths> paths_;
  StudioWorkspace workspace_;
};

}  // namespace kivo::app::studio_testing
