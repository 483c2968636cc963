#pragma once
// The window's commands for audio devices, the output route and background scenes.
//
//   auto reply = set_scene(live, config_path(paths), "rain", -6.0);   // the scene list after the change
//
// refresh_audio_devices discovers the devices again; set_audio_devices and rebuild_audio_route
// run their route bodies on the blocking pool and answer within 25 s; set_scene applies the choice
// to the running outputs and saves it in the settings file.
//
// Threads: command threads; the scene and route bodies never run on the audio thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kMicrophoneAvailableText = "Microphone access is available.";

// Selects the scene (an id not in the catalogue selects none) at `volume_db` (none: the current
// level), then saves `scene_id` and `scene_volume_db` under the settings-file lock. The scene list
// after the change, or the save's failure text (the new selection stays live).
std::expected<std::string, std::string> set_scene(LiveVoice& live, const std::filesystem::path& config_file,
                                                  std::optional<std::string> scene, std::optional<double> volume_db);

// Binds refresh_audio_devices, check_microphone_permission, set_audio_devices,
// rebuild_audio_route, get_scenes and set_scene.
void register_device_scene_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
