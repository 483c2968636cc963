// A save killed with SIGKILL between its temporary's creation and the rename leaves the temporary
// in the store's folder; the next start's load of that store removes it. One case per store that
// writes through a temporary. Saves that publish more than one file (a sound and the library that
// names it, a voice's model and voices.json) are killed just before each publishing rename: the
// next start leaves no temporary, and what was published whole (a sound, a voice with its model)
// is named by its library again instead of being lost. The song and preset stores' temporaries go
// at the start itself, before any use of the store.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string_view>
#include <sched.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/control_server/auth/control_clients.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_store.h"
#include "app/presets/songs/user_song_store.h"
#include "app/shell/application/start_steps.h"
#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/songs_test_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"
#include "platform/picked_files.h"
#include "kivo-base/uuid.h"

namespace kivo::app::stale_temporaries_test {

// The kill shim of this program: rename() as the C library's, except that in a process that set
// a target, the rename onto a name ending in it kills the process just before it would happen. A
// function of C linkage is the one of its name whatever namespace defines it.
const char* kill_before_rename_onto = nullptr;  // set only in the child that is to be killed

extern "C" int rename(const char* from, const char* to) noexcept {
  if (kill_before_rename_onto != nullptr && std::string_view(to).ends_with(kill_before_rename_onto)) {
    ::kill(::getpid(), SIGKILL);
  }
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

// The same for the rename that refuses an existing target.
extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) noexcept {
  if (kill_before_rename_onto != nullptr && std::string_view(to).ends_with(kill_before_rename_onto)) {
    ::kill(::getpid(), SIGKILL);
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
}

namespace fs = std::filesystem;

struct Store {
  const char* name;
  std::function<fs::path(const platform::Paths&)> folder;  // where its temporaries land
  std::function<void(const platform::Paths&)> save;         // repeated in the child that is killed
  std::function<void(const platform::Paths&)> load;         // what the next start does
};

// Files of the folder named as the program's temporaries are: a leading dot and ".tmp".
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

SoundboardOverlayV2 large_library() {
  SoundboardOverlayV2 document = soundboard_testing::empty_document();
  for (int i = 0; i < 2000; ++i) {
    document.user_sounds.push_back(
        soundboard_testing::user_sound("user-" + std::to_string(i), "imports/" + std::to_string(i) + ".wav"));
  }
  return document;
}

class StaleTemporariesTest : public testing::TempFolderTest {};

TEST_F(StaleTemporariesTest, AKilledSaveLeavesNoTemporaryAfterTheNextLoad) {
  const SoundboardOverlayV2 library = large_library();
  const std::string preset = testing::v1_text("killed-preset", 1, "Killed");
  const std::vector<Store> stores = {
      {"soundboard library", [](const platform::Paths& p) { return soundboard_library_paths(p)->user_dir; },
       [&](const platform::Paths& p) { (void)save_soundboard_library(*soundboard_library_paths(p), library); },
       [](const platform::Paths& p) { (void)load_soundboard_library(*soundboard_library_paths(p), SoundLibrary{}); }},
      {"situation boards", [](const platform::Paths& p) { return situation_boards_path(p)->parent_path(); },
       [](const platform::Paths& p) {
         (void)write_soundboard_file_atomically(*situation_boards_path(p), *serialize_situation_boards(SituationBoards{}));
       },
       [](const platform::Paths& p) { (void)load_situation_boards(p, {}, SoundboardSite{}); }},
      {"voices.json", [](const platform::Paths& p) { return *p.roaming_data_dir(); },
       [](const platform::Paths& p) {
         fs::create_directories(*p.roaming_data_dir());
         (void)save_voice_library(VoiceLibrary{}, *p.roaming_data_dir() / "voices.json");
       },
       [](const platform::Paths& p) { (void)load_voice_library(*p.roaming_data_dir() / "voices.json"); }},
      {"controls document", [](const platform::Paths& p) { return voice_controls_path(p)->parent_path(); },
       [](const platform::Paths& p) {
         fs::create_directories(voice_controls_path(p)->parent_path());
         (void)save_voice_controls(p, [](ControlsDocument&) {});
       },
       [](const platform::Paths& p) { (void)load_voice_controls(*voice_controls_path(p)); }},
      {"paired clients", [](const platform::Paths& p) { return *control_private_dir_path(p); },
       [](const platform::Paths& p) { (void)save_control_clients(p, ClientTable{}); },
       [](const platform::Paths& p) { (void)load_control_clients(p); }},
      {"presets", [](const platform::Paths& p) { return resolve_dsp_preset_dirs(p)->user_dir; },
       [&](const platform::Paths& p) {
         auto document = dsp::DspPresetDocumentV1::deserialize(preset);
         if (!document) return;
         (void)write_user_preset_file(*document, resolve_dsp_preset_dirs(p)->user_dir / (base::uuid_v4() + ".json"), true);
       },
       [](const platform::Paths& p) { (void)load_dsp_preset_library(*resolve_dsp_preset_dirs(p)); }},
      {"runtime state file", [](const platform::Paths& p) { return *runtime_packs_dir(p); },
       [](const platform::Paths& p) {
         fs::create_directories(*runtime_packs_dir(p));
         (void)RuntimeSelectionState::save(*runtime_packs_dir(p) / kRuntimeStateFileName, RuntimeSelectionState{});
       },
       [](const platform::Paths& p) { (void)RuntimeSelectionState::load(*runtime_packs_dir(p) / kRuntimeStateFileName); }},
  };
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    const platform::Paths paths = testing::paths_under(folder_ / store.name);
    store.save(paths);  // the folders and the file exist
    const fs::path folder = store.folder(paths);
    ASSERT_TRUE(temporaries(folder).empty());
    bool caught = false;
    for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (;;) store.save(paths);
      }
      for (long spins = 0; spins < 200'000 && temporaries(folder).empty(); ++spins) ::sched_yield();
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      caught = !temporaries(folder).empty();
    }
    ASSERT_TRUE(caught) << "no kill landed during a save";
    store.load(paths);
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
  }
}

// Runs `save` in a child that is killed just before its rename onto a name ending in `target`;
// true when the kill came there.
bool killed_before_rename_onto(const char* target, const std::function<void()>& save) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    kill_before_rename_onto = target;
    save();
    ::_exit(0);  // the rename never came
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The names of the entries of a folder; none when it cannot be listed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  return base::sha256_hex(base::sha256(bytes));
}

TEST_F(StaleTemporariesTest, AKilledVoiceImportLeavesNeitherATornModelNorAnUnnamedFolder) {
  const platform::Paths paths = testing::paths_under(folder_);
  fs::create_directories(voices_dir(paths));
  const fs::path model = folder_ / "chosen" / "model.onnx";
  fs::create_directories(model.parent_path());
  std::ofstream(model, std::ios::binary) << std::string(2 << 20, '\x5a');
  platform::remember_picked_file(model, platform::PickedFor::kReading);
  // What the user already has: voices voices.json names (one by an absolute path), a folder of
  // their own, the starter voice.
  VoiceLibrary library;
  VoiceEntry kept;
  kept.id = "kept_1600000000";
  kept.model_path = "kept_1600000000/model.onnx";
  library.voices.push_back(kept);
  VoiceEntry absolute;
  absolute.id = "renamed";
  absolute.model_path = (voices_dir(paths) / "absolute_1600000000" / "model.onnx").string();
  library.voices.push_back(absolute);
  ASSERT_TRUE(save_voice_library(library, voice_library_path(paths)).has_value());
  for (const char* folder : {"kept_1600000000", "absolute_1600000000", "mine_1600000000", "starter_female_demo"}) {
    fs::create_directories(voices_dir(paths) / folder);
    std::ofstream(voices_dir(paths) / folder / "model.onnx") << "a model";
  }
  std::ofstream(voices_dir(paths) / "mine_1600000000" / "notes.txt") << "the user's";
  const std::set<std::string> before = names_in(voices_dir(paths));

  const base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  const CustomVoiceProbe probe = [](const std::string&) -> std::expected<core::WorkerModelInfo, std::string> {
    return core::WorkerModelInfo{40000, false, 768, true, "v2", "web", 4, 1};
  };
  struct Case {
    const char* name;
    const char* target;
    const char* left;  // what the kill leaves in the voice's folder
    bool whole;        // a whole voice: the start lists it again
  };
  const Case cases[] = {
      {"before the model is published", "/model.onnx", ".model.onnx.", false},
      {"before voices.json names the voice", "/voices.json", "model.onnx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(killed_before_rename_onto(c.target, [&] {
      (void)import_custom_voice(paths, clock, probe, "Killed", model.string(), std::nullopt, std::nullopt);
    }));
    const fs::path folder = voices_dir(paths) / "killed_1700000000";
    const std::set<std::string> left = names_in(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->starts_with(c.left)) << *left.begin();
    if (left.contains("model.onnx")) {
      EXPECT_EQ(sha256_of_file(folder / "model.onnx"), sha256_of_file(model)) << "a torn model under its name";
    }
    EXPECT_EQ(read_intact_voice_library(voice_library_path(paths))->voices.size(), 2u);

    // The next start.
    EXPECT_EQ(recover_voice_library(paths).from_folders, c.whole ? 1u : 0u);
    EXPECT_EQ(remove_unnamed_voice_folders(paths), c.whole ? 0u : 1u);
    std::set<std::string> expected = before;
    if (c.whole) expected.insert("killed_1700000000");
    EXPECT_EQ(names_in(voices_dir(paths)), expected);
    EXPECT_EQ(read_intact_voice_library(voice_library_path(paths))->voices.size(), c.whole ? 3u : 2u);
    EXPECT_TRUE(fs::exists(model));
  }
}

TEST_F(StaleTemporariesTest, AKilledSoundImportLeavesNoCopyAndNoUnnamedSound) {
  const platform::Paths paths = testing::paths_under(folder_);
  const fs::path catalogue = folder_ / "share" / "kivo-daze" / "sounds" / "library.json";
  fs::create_directories(catalogue.parent_path());
  std::ofstream(catalogue) << R"({"sounds":[],"boards":["default"]})";
  const SoundboardLibraryPaths locations = *soundboard_library_paths(paths);
  const fs::path source = folder_ / "chosen" / "knock.wav";
  fs::create_directories(source.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", source);
  // A sound the library names stays, and so does a file of another name.
  ASSERT_TRUE(add_sound_file_to_library(paths, fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.flac").has_value());
  const fs::path imports = locations.user_dir / kImportsFolder;
  std::ofstream(imports / "keep-me.wav") << "the user's";
  const std::set<std::string> before = names_in(imports);
  const std::string published = sha256_of_file(source) + ".wav";

  struct Case {
    const char* name;
    const char* target;
    std::string left;
    bool whole;  // a published sound: the start names it again
  };
  const Case cases[] = {
      {"before the sound is published", ".wav", ".import-", false},
      {"before the library names it", "/library.v2.json", published, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(killed_before_rename_onto(c.target, [&] { (void)add_sound_file_to_library(paths, source); }));
    std::set<std::string> added;
    for (const std::string& name : names_in(imports)) {
      if (!before.contains(name)) added.insert(name);
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added.begin()->starts_with(c.left)) << *added.begin();

    const SoundImportSweep sweep = remove_sound_import_leftovers(locations);  // the next start
    EXPECT_EQ(sweep.removed, c.whole ? 0u : 1u);
    EXPECT_EQ(sweep.recovered, c.whole ? 1u : 0u);
    std::set<std::string> expected = before;
    if (c.whole) expected.insert(published);
    EXPECT_EQ(names_in(imports), expected);
  }
  // The sound the start named again is the library's: importing it again reuses it.
  const auto again = add_sound_file_to_library(paths, source);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->outcome, "reused");
  EXPECT_EQ(again->sound.path, "imports/" + published);
  const SoundImportSweep sweep = remove_sound_import_leftovers(locations);
  EXPECT_EQ(sweep.removed + sweep.recovered, 0u);
  EXPECT_TRUE(names_in(imports).contains(published));
}

// The song and preset stores are used only when the page asks for them: the start sweeps them.
TEST_F(StaleTemporariesTest, AKilledSongOrPresetSaveLeavesNothingAfterTheNextStart) {
  const auto preset = dsp::DspPresetDocumentV1::deserialize(testing::v1_text("killed-preset", 1, "Killed"));
  ASSERT_TRUE(preset.has_value());
  struct Case {
    const char* name;
    std::function<fs::path(const platform::Paths&)> folder;
    std::function<void(const platform::Paths&)> save;
    const char* left;  // the temporary's name begins so
  };
  const Case cases[] = {
      {"a song", [](const platform::Paths& p) { return *user_songs_dir(p); },
       [](const platform::Paths& p) {
         dsp::SongLibrary library;
         UserSongsGate gate([&](const platform::Paths& paths) { load_user_songs_from_folder(paths, library); });
         (void)save_user_song(SongStore{p, &library, &gate}, songs_testing::song("user-000000000001", "Killed"));
       },
       ".user-000000000001.json."},
      {"a preset", [](const platform::Paths& p) { return *p.roaming_data_dir() / "dsp-presets" / "v1"; },
       [&](const platform::Paths& p) {
         (void)write_user_preset_file(*preset, *p.roaming_data_dir() / "dsp-presets" / "v1" / "killed-preset.json", true);
       },
       ".killed-preset.json."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Paths paths = testing::paths_under(folder_ / c.name);
    ASSERT_TRUE(killed_before_rename_onto(".json", [&] { c.save(paths); }));
    const std::set<std::string> left = names_in(c.folder(paths));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->starts_with(c.left)) << *left.begin();

    prepare_own_folders_and_stores(paths);  // the next start, before any use of the store
    EXPECT_EQ(names_in(c.folder(paths)), std::set<std::string>{});
  }
}

}  // namespace kivo::app::stale_temporaries_test
