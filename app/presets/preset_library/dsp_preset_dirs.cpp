/*
 * Works out the preset folders afresh on each call and copies the two engine switches into the
 * result. The app data folder is required and comes first; the once-only song gate runs next, then
 * the factory search, whose failure just leaves factory_dirs empty. The switches are process-wide
 * atomics that other code may change at any moment.
 */
#include "app/presets/preset_library/dsp_preset_dirs.h"

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/presets/songs/user_song_store.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-dsp/song_library.h"

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

// Links are followed, so a link whose target is gone counts as missing.
bool exists_followed(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

// Canonicalising fails for a path that does not exist; the path as given is then used, so callers
// can still compare it.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// The first candidate of `names` under `base` that exists, in canonical form when it has one.
std::optional<fs::path> first_existing(const fs::path& base, std::initializer_list<const char*> names,
                                       std::string_view what) {
  // The order of the names is their priority: the search ends at the first that exists, even if it
  // is empty.
  for (const char* name : names) {
    const fs::path candidate = base / name;
    if (!exists_followed(candidate)) continue;
    base::logger("app.presets")->debug("{}{:?}", what, candidate.string());
    return canonical_or_self(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> find_factory_dir(const platform::Paths& paths, const DspPresetDirOptions& options) {
  const auto log = base::logger("app.presets");
  if (const char* variable = std::getenv("KIVORVC_PRESETS_DIR");
      variable != nullptr && base::is_valid_utf8(variable)) {
    const fs::path candidate{std::string(variable)};
    if (exists_followed(candidate)) {
      log->debug("Using KIVORVC_PRESETS_DIR: {:?}", candidate.string());
      return candidate;
    }
  }
  if (const fs::path& executable = paths.executable(); executable.has_parent_path()) {
    if (auto found = first_existing(executable.parent_path(), {"presets", "../Resources/presets", "resources/presets"},
                                    "Found presets relative to exe: ")) {
      return found;
    }
  }
  if (options.development_build) {
    std::error_code error;
    const fs::path working = fs::current_path(error);
    if (!error) {
      if (auto found = first_existing(working, {"../presets", "../../presets", "presets"}, "Found presets in dev path: ")) {
        return found;
      }
    }
  }
  if (!paths.executable().empty()) {
    const fs::path resource_dir = paths.resource_dir();
    const fs::path candidate = resource_dir / "presets";
    if (exists_followed(candidate)) {
      log->debug("Found presets among the program's resources: {:?}", candidate.string());
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::atomic<bool>& dsp_graph_engine_switch() {
  // A function-local static is built on first use, so code running during static initialisation in
  // another source file can use it.
  static std::atomic<bool> enabled{true};
  return enabled;
}

std::atomic<bool>& dsp_voice_updates_switch() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

DspPresetDirOptions default_dsp_preset_dir_options() {
  return DspPresetDirOptions{.development_build = KIVO_DEVELOPMENT_BUILD != 0, .songs_gate = nullptr};
}

base::Result<DspPresetDirs> resolve_dsp_preset_dirs(const platform::Paths& paths, const DspPresetDirOptions& options) {
  const auto app_data = paths.roaming_data_dir();
  // Returning here, ahead of the gate, leaves the song load for a later call that succeeds.
  if (!app_data) {
    return base::fail("Failed to get app data directory: neither XDG_DATA_HOME nor HOME names an absolute folder");
  }
  const fs::path legacy_dir = *app_data / "presets";
  (options.songs_gate != nullptr ? *options.songs_gate : process_user_songs_gate()).run_once(paths);

  DspPresetDirs dirs;
  if (auto factory = find_factory_dir(paths, options)) {
    // Both sides are canonicalised so that a link or a ".." spelling of the same folder still
    // matches. Without this the same voice files would be loaded twice, as factory and as legacy
    // presets.
    if (canonical_or_self(*factory) != canonical_or_self(legacy_dir)) dirs.factory_dirs.push_back(std::move(*factory));
  }
  dirs.user_dir = *app_data / "dsp-presets" / "v1";
  dirs.tombstones_dir = *app_data / "dsp-presets" / "tombstones";
  dirs.legacy_dirs.push_back(legacy_dir);
  // Copied once, so a library load that uses this result sees the same values throughout, even if
  // the settings change meanwhile.
  dirs.graph_engine_enabled = dsp_graph_engine_switch().load();
  dirs.voice_updates_enabled = dsp_voice_updates_switch().load();
  return dirs;
}

}  // namespace kivo::app
