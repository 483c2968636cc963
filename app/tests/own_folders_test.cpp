// The folders the program makes are its user's alone whatever the umask: each store's first save
// and the start run under umask 000, then every folder below the program's roots is 0700. A root
// that another user owns is refused; one of ours that others may write is narrowed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/settings_file.h"
#include "app/control/control_server/auth/control_clients.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/library/voice_library/voice_library.h"
#include "app/library/voice_library/voice_library_commands.h"
#include "app/presets/songs/user_song_store.h"
#include "app/shell/application/start_steps.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/speech/studio/studio_workspace.h"
#include "app/tests/config_test_support.h"
#include "app/tests/songs_test_support.h"
#include "kivo-base/clock.h"
#include "kivo_test_paths.h"
#include "platform/paths.h"
#include "platform/picked_files.h"

namespace kivo::app::own_folders_test {

namespace fs = std::filesystem;

// The umask belongs to the whole process, so the destructor puts the earlier one back even when a
// failed ASSERT leaves the test body early. Copying is deleted because a second object would
// restore the mask a second time, at a moment nobody chose.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type, so a
// folder of mode 02700 does not pass for 0700. If stat fails, the zeroed struct yields 0, and a
// comparison with 0700 fails as well.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class OwnFoldersTest : public testing::TempFolderTest {};

TEST_F(OwnFoldersTest, EveryFolderTheProgramMakesIsPrivateUnderAnOpenUmask) {
  const platform::Paths paths = testing::paths_under(folder_);
  // What the test itself provides: the installed catalogue and the files the user picks.
  const fs::path catalogue = folder_ / "share" / "kivo-daze" / "sounds" / "library.json";
  // Made before the umask is opened, with whatever mode the process's own umask gives, which is
  // why these folders must be left out of the walk below.
  fs::create_directories(catalogue.parent_path());
  std::ofstream(catalogue) << R"({"sounds":[],"boards":["default"]})";
  const fs::path picked = folder_ / "picked";
  fs::create_directories(picked);
  std::ofstream(picked / "model.onnx") << "model bytes";
  platform::remember_picked_file(picked / "model.onnx", platform::PickedFor::kReading);
  // The walk compares whole paths, so each level the test made has to be listed; naming only the
  // deepest folder would leave its parents to be checked.
  const std::vector<fs::path> provided = {folder_ / "share", folder_ / "share" / "kivo-daze",
                                          catalogue.parent_path(), picked};

  {
    // With mask 0 nothing is taken away from the mode asked for: a plain mkdir with 0777 gives
    // 0777 here, where a mask of 022 would give 0755. Only a folder explicitly made or set to 0700
    // passes.
    const ScopedUmask open(0);
    prepare_own_folders_and_stores(paths);
    ASSERT_TRUE(write_config_atomically(config_path(paths), "{}\n").has_value());
    ASSERT_TRUE(save_voice_library(VoiceLibrary{}, voice_library_path(paths)).has_value());
    const base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
    // Answers for any path without reading the file, so the few bytes in model.onnx need not be a
    // real model.
    const CustomVoiceProbe probe = [](const std::string&) -> std::expected<core::WorkerModelInfo, std::string> {
      return core::WorkerModelInfo{40000, false, 768, true, "v2", "web", 4, 1};
    };
    ASSERT_TRUE(import_custom_voice(paths, clock, probe, "Open", (picked / "model.onnx").string(), std::nullopt,
                                    std::nullopt)
                    .has_value());
    ASSERT_TRUE(save_cropped_avatar(paths, clock, "Zm9vYg==").has_value());
    ASSERT_TRUE(add_sound_file_to_library(paths, fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav").has_value());
    // The store receives pointers to both the library and the gate, and the gate's callback refers
    // to songs, so both are locals that outlast the save.
    dsp::SongLibrary songs;
    UserSongsGate gate([&](const platform::Paths& p) { load_user_songs_from_folder(p, songs); });
    ASSERT_TRUE(save_user_song(SongStore{paths, &songs, &gate}, songs_testing::song("user-000000000001", "Open"))
                    .has_value());
    ASSERT_TRUE(prepare_studio_workspace(paths).has_value());
    ASSERT_TRUE(save_control_clients(paths, ClientTable{}).has_value());
  }

  std::size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    // is_directory follows links, so a link to a folder would count as one and be judged by its
    // target's mode; links are therefore passed over.
    if (!entry.is_directory() || entry.is_symlink()) continue;
    if (std::find(provided.begin(), provided.end(), entry.path()) != provided.end()) continue;
    EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    ++checked;
  }
  // The roots, the voices, sounds, songs, studio, control and temporary folders at least.
  EXPECT_GE(checked, 15u);
}

// Covers two cases by who runs it. An ordinary user cannot give a folder away, so both roots stay
// theirs and both must be narrowed; as root the state folder changes owner and must be refused,
// while the data folder is still narrowed.
TEST_F(OwnFoldersTest, ARootOthersMayWriteIsNarrowedAndOneOfAnotherUserRefused) {
  const platform::Paths paths = testing::paths_under(folder_);
  const fs::path data = *paths.roaming_data_dir();
  const fs::path state = *paths.local_state_dir();
  fs::create_directories(data);
  fs::create_directories(state);
  ::chmod(data.c_str(), 0777);
  ::chmod(state.c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  }

  const std::vector<std::string> problems = platform::prepare_own_folders(paths);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(*paths.config_dir()), 0700u);
  if (::geteuid() != 0) {
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_TRUE(problems.empty());
    return;
  }
  // Another user's state folder: refused, left as it is, and nothing of the program's made in it.
  EXPECT_EQ(problems, std::vector<std::string>{state.string() + ": the folder belongs to another user"});
  EXPECT_EQ(mode_of(state), 0777u);
  // The folder is open to everyone at 0777, so the file permissions would not stop this save; the
  // failure has to come from the program's own refusal.
  EXPECT_FALSE(save_control_clients(paths, ClientTable{}).has_value());
  EXPECT_TRUE(fs::is_empty(state));
}

}  // namespace kivo::app::own_folders_test
