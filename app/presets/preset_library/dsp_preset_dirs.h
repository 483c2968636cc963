#pragma once
// Where effect presets live: the factory folder shipped with the program, the user's preset store,
// the tombstones of deleted presets and the folder older releases kept voice files in.
//
//   auto dirs = kivo::app::resolve_dsp_preset_dirs(paths);
//   if (!dirs) return fail(dirs.error().message);   // "Failed to get app data directory: ..."
//   auto library = kivo::app::collect_dsp_presets(*dirs);
//
// Nothing is cached: every call searches again, so folders added or removed while the program runs
// are seen by the next call. Nothing is created on disk.
//
// The factory folder is the first of:
//   1. $KIVORVC_PRESETS_DIR when it is valid UTF-8 and names something that exists (taken as set,
//      also when relative);
//   2. beside the executable E: E/presets, E/../Resources/presets, E/resources/presets (canonical);
//   3. in development builds only, under the working folder: ../presets, ../../presets, presets
//      (canonical). A release build never looks there, so a program started next to an unrelated
//      "presets" folder keeps its own factory voices;
//   4. the resource folder's "presets" (share/kivo-daze/presets), as built.
// A factory folder that is the older user folder (<app data>/presets, compared canonically) is
// dropped: that folder is read once, as legacy voice files.
//
// The first call in the process runs the user-song loader of the once-only gate before the search;
// concurrent first callers wait for it, later calls skip it. A call that fails (no app data folder)
// does not trigger it.
//
// Any thread, concurrently with itself.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

struct DspPresetDirs {
  std::vector<std::filesystem::path> factory_dirs;  // 0 or 1 element
  std::filesystem::path user_dir;                   // <app data>/dsp-presets/v1
  std::filesystem::path tombstones_dir;             // <app data>/dsp-presets/tombstones
  std::vector<std::filesystem::path> legacy_dirs;   // exactly [<app data>/presets]
  bool graph_engine_enabled = true;                 // copy of the DSP engine switch
  bool voice_updates_enabled = true;                // copy of the voice-updates switch
};

// The process-wide switches the runtime settings write whenever they are applied or changed; both
// start true (the graph engine and the current voices are the defaults). Read atomically here.
std::atomic<bool>& dsp_graph_engine_switch();
std::atomic<bool>& dsp_voice_updates_switch();

// The once-only load of the user's songs (songs/user_song_store.h).
class UserSongsGate;

struct DspPresetDirOptions {
  // Whether the working-folder development paths (rule 3) are searched.
  bool development_build = false;
  // The gate of the first call; the program's gate when null.
  UserSongsGate* songs_gate = nullptr;
};

// Options of this build: development paths in development builds, the program's gate.
DspPresetDirOptions default_dsp_preset_dir_options();

// Fails only with "Failed to get app data directory: " and the path service's reason.
base::Result<DspPresetDirs> resolve_dsp_preset_dirs(const platform::Paths& paths,
                                                   const DspPresetDirOptions& options = default_dsp_preset_dir_options());

}  // namespace kivo::app
