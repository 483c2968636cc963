// A save killed with SIGKILL between its temporary's creation and the rename leaves the temporary
// in the store's folder; the next start's load of that store removes it. One case per store that
// writes through a temporary.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/control/auth/control_clients.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/presets/presets/dsp_preset_dirs.h"
#include "app/presets/presets/dsp_preset_library.h"
#include "app/presets/presets/preset_store.h"
#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/uuid.h"

namespace kivo::app::stale_temporaries_test {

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

}  // namespace kivo::app::stale_temporaries_test
