/*
 * Holds separate steps of the program's start: preparing the artwork folder, clearing what
 * interrupted writes left, restoring the selected voice's pitch and passing deep links to a
 * handler. The folder and pitch steps work on the given paths and log problems instead of
 * returning them. The link functions all end in handle_deep_link_url, which calls the one
 * installed handler, shared by the process behind a mutex. A handler must be installed before
 * links arrive, because earlier ones are not kept.
 */
#include "app/shell/application/start_steps.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <glib.h>

#include "app/base/config/setting_values.h"
#include "app/base/context/asset_scope.h"
#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/library/voice_library/voice_library.h"
#include "app/library/voice_library/voice_library_commands.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/songs/user_song_store.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLaunchLinkMinimumLength = 10;

std::shared_ptr<spdlog::logger> start_steps_log() { return base::logger("app_lib"); }

// Function-local statics are built at first use, so the mutex and the handler are ready even if
// another file's static initialization calls in.
std::mutex& deep_link_mutex() {
  static std::mutex mutex;
  return mutex;
}
DeepLinkHandler& deep_link_handler() {
  static DeepLinkHandler handler;
  return handler;
}

// Returns the reason for the failure, or an empty text on success.
std::string artwork_failure(const fs::path& catalogue) {
  const fs::path art = catalogue / "art";
  std::error_code error;
  base::create_own_folders(art, error);
  // Catches a path that exists but is not a folder, which the creation step may not have reported
  // as an error.
  if (!error && !fs::is_directory(art, error)) error = std::make_error_code(std::errc::not_a_directory);
  if (error) return "[HYPERLITE_ARTWORK_STORAGE_UNAVAILABLE] " + error.message();
  // Symbolic links are resolved first, so the folder allowed is the real one and not an alias.
  // This needs the folder to exist, hence the order.
  const fs::path canonical = fs::canonical(art, error);
  if (error) return "[HYPERLITE_ARTWORK_STORAGE_UNAVAILABLE] " + error.message();
  if (auto allowed = context::allow_asset_folder(canonical); !allowed) {
    return "[HYPERLITE_ARTWORK_SCOPE_UNAVAILABLE] " + allowed.error().text();
  }
  return {};
}

}  // namespace

void prepare_fast_voice_artwork(const platform::Paths& paths) {
  auto catalogue = beatrice_catalogue_dir(paths);
  const std::string failure = catalogue ? artwork_failure(*catalogue) : catalogue.error();
  if (!failure.empty()) start_steps_log()->warn("Hyperlite artwork cache unavailable: {}", failure);
}

void prepare_own_folders_and_stores(const platform::Paths& paths) {
  // A problem is logged and the sweeps below still run.
  for (const std::string& problem : platform::prepare_own_folders(paths)) {
    start_steps_log()->error("Kivo keeps its data only in folders of this user that no one else may change: {}",
                             problem);
  }
  // Each store's own sweep of what killed writes left: a temporaries sweep reads one folder, the
  // libraries' recoveries read their documents once, as the page's first look would.
  (void)recover_voice_library(paths);
  (void)remove_unnamed_voice_folders(paths);
  (void)remove_converted_model_temps(paths);
  if (auto locations = soundboard_library_paths(paths)) (void)remove_sound_import_leftovers(*locations);
  (void)remove_user_song_temporaries(paths);
  (void)remove_user_preset_temporaries(paths);
}

// Returns without changing the pitch when no voice is active or the active id is not in the
// library.
void restore_voice_pitch(const platform::Paths& paths, LiveParameterSlot& live_parameters, PipelineSettings& pipeline,
                         const AppConfig& config) {
  // Logs its own outcome; the restore reads the library as it now stands either way.
  (void)apply_community_pitch_defaults(paths);
  const VoiceLibrary library = load_voice_library_locked(paths);
  if (!library.active_voice_id) return;
  const auto selected = std::ranges::find_if(
      library.voices, [&](const VoiceEntry& entry) { return entry.id == *library.active_voice_id; });
  if (selected == library.voices.end()) return;

  const std::int32_t range = effective_pitch_range(config.voice.pitch_range_max);
  // Limits the pitch to the configured range without rewriting the saved value: with a range of
  // 12, a saved 15 is used as 12 and -20 as -12.
  const std::int32_t pitch = std::clamp(selected->pitch_shift, -range, range);
  // The pitch goes to both the pipeline settings and the live parameters, so the two agree.
  hold(pipeline.voice_pipeline_settings)->pitch_shift = pitch;
  live_parameters.set(&LiveParameters::pitch_semitones, pitch);
  start_steps_log()->info("Restored selected RVC voice pitch: {} (saved: {})", pitch, selected->pitch_shift);
}

// Replaces the previous handler; an empty one makes later links be dropped.
void install_deep_link_handler(DeepLinkHandler handler) {
  std::lock_guard lock(deep_link_mutex());
  deep_link_handler() = std::move(handler);
}

void handle_deep_link_url(const std::string& url) {
  // Copied under the mutex and called after its release, so a handler may install another one or
  // pass on a link without deadlocking on this non-recursive mutex.
  DeepLinkHandler handler;
  {
    std::lock_guard lock(deep_link_mutex());
    handler = deep_link_handler();
  }
  if (!handler) {
    start_steps_log()->info("Deep link received before links are handled; dropped");
    return;
  }
  handler(url);
}

// Arguments that are not links, such as the program path, are skipped; valid links are handled in
// order, duplicates included.
void handle_launch_deep_links(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument.size() < kLaunchLinkMinimumLength || !argument.starts_with(kDeepLinkPrefix)) continue;
    if (!g_uri_is_valid(argument.c_str(), G_URI_FLAGS_NONE, nullptr)) continue;
    handle_deep_link_url(argument);
  }
}

void on_deep_link_urls(const base::json::Value& payload) {
  if (!payload.is_array()) return;
  for (const base::json::Value& url : payload) {
    if (!url.is_string()) return;
  }
  for (const base::json::Value& url : payload) handle_deep_link_url(url.get<std::string>());
}

}  // namespace kivo::app
