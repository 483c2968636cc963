/*
 * Collects the command bindings of the application's modules into one registry. A compile-time
 * table pairs a label with a plain function pointer per module, and it is the one piece of data
 * both public functions use. application_commands() starts from an empty registry, walks the table
 * from front to back and hands the same registry to each function, which adds its own rows.
 * command_modules() exposes the table itself, for callers that want to inspect the list without
 * binding anything. No mutable state is kept between calls.
 */
#include "app/shell/application/application_commands.h"

#include <array>

#include "app/account/sign_in/account_commands.h"
#include "app/base/logging/log_commands.h"
#include "app/control/control_server/control_commands.h"
#include "app/control/control_server/transport/control_commands.h"
#include "app/devices/device_routes/device_list_commands.h"
#include "app/gpu_runtime/runtime_setup/runtime_install.h"
#include "app/gpu_runtime/runtime_setup/runtime_preparation_commands.h"
#include "app/inference/core_models/core_models.h"
#include "app/inference/diagnostics/gpu_commands.h"
#include "app/inference/diagnostics/install_token.h"
#include "app/inference/diagnostics/support_bundle.h"
#include "app/labs/graph_lab/graph_lab_session.h"
#include "app/labs/lab/lab_commands.h"
#include "app/library/vocarium_catalog/catalog_commands.h"
#include "app/library/vocarium_import/import_commands.h"
#include "app/library/voice_library/community_voices.h"
#include "app/library/voice_library/starter_voices.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/hyperlite/hyperlite_commands.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_controls/engine_switch_commands.h"
#include "app/live/voice_controls/model_commands.h"
#include "app/live/voice_controls/pitch_commands.h"
#include "app/live/voice_controls/voice_commands.h"
#include "app/live/voice_session/cable_selection.h"
#include "app/live/voice_session/device_scene_commands.h"
#include "app/live/voice_session/hear_yourself_commands.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/presets/community_presets/community_commands.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/presets/preset_library/preset_import.h"
#include "app/presets/songs/song_commands.h"
#include "app/shell/app_readiness/app_readiness.h"
#include "app/shell/bridge/url_commands.h"
#include "app/shell/dispatcher/dispatcher_commands.h"
#include "app/shell/install_receipt/install_commands.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/shell/window_lifecycle/window_commands.h"
#include "app/soundboard/soundboard_playback/playback_commands.h"
#include "app/soundboard/soundboard_library/soundboard_commands.h"
#include "app/soundboard/soundboard_shortcuts/shortcut_commands.h"
#include "app/soundboard/soundboard_situations/situation_commands.h"
#include "app/speech/studio/studio_commands.h"
#include "app/speech/studio/studio_conversion.h"
#include "app/speech/studio/studio_recording.h"
#include "app/speech/tts/tts_commands.h"
#include "app/voice_setup/app_state/config_commands.h"

namespace kivo::app {
namespace {

// The array's length is deduced from its initialisers, so a new module needs one more entry here
// and no count to update. Deduction works only while the elements all have the same type, which is
// why each one spells out CommandModule. Being constexpr, the table is complete before any dynamic
// initialisation runs, so static start-up order cannot expose it half filled.
constexpr std::array kModules{
    CommandModule{"app_readiness", &register_app_readiness_commands},
    CommandModule{"bridge", &register_bridge_commands},
    CommandModule{"community_voices", &register_community_voices_commands},
    CommandModule{"config", &register_config_commands},
    CommandModule{"control", &register_control_connection_commands},
    CommandModule{"core_models", &register_core_models_commands},
    CommandModule{"devices", &register_devices_commands},
    CommandModule{"cable_selection", &register_cable_selection_commands},
    CommandModule{"diagnostics", &register_diagnostics_commands},
    CommandModule{"graph_lab", &register_graph_lab_commands},
    CommandModule{"hyperlite", &register_hyperlite_commands},
    CommandModule{"logging", &register_logging_commands},
    CommandModule{"runtime_install", &register_runtime_install_commands},
    CommandModule{"presets", &register_presets_commands},
    CommandModule{"preset_voices", &register_voice_commands},
    CommandModule{"soundboard", &register_soundboard_playback_commands},
    CommandModule{"songs", &register_songs_commands},
    CommandModule{"soundboard_library", &register_soundboard_library_commands},
    CommandModule{"soundboard_shortcuts", &register_soundboard_shortcut_commands},
    CommandModule{"starter_voices", &register_starter_voices_commands},
    CommandModule{"startup_recovery", &register_startup_recovery_commands},
    CommandModule{"studio", &register_studio_commands},
    CommandModule{"voice_activation", &register_voice_activation_commands},
    CommandModule{"voice_library", &register_voice_library_commands},
    CommandModule{"voice_session", &register_voice_session_commands},
    CommandModule{"voice_model", &register_model_commands},
    CommandModule{"pitch", &register_pitch_commands},
    CommandModule{"window_lifecycle", &register_window_lifecycle_commands},
    CommandModule{"engine_switches", &register_engine_switch_commands},
    CommandModule{"gpu", &register_gpu_commands},
    CommandModule{"preset_import", &register_preset_import_commands},
    CommandModule{"community_presets", &register_community_presets_commands},
    CommandModule{"lab", &register_lab_commands},
    CommandModule{"dispatcher", &register_dispatcher_commands},
    CommandModule{"tts", &register_tts_commands},
    CommandModule{"studio_conversion", &register_studio_conversion_commands},
    CommandModule{"studio_recording", &register_studio_recording_commands},
    CommandModule{"soundboard_situations", &register_situation_commands},
    CommandModule{"control_actions", &register_control_action_commands},
    CommandModule{"account", &register_account_commands},
    CommandModule{"install_receipt", &register_install_receipt_commands},
    CommandModule{"support_bundle", &register_support_bundle_commands},
    CommandModule{"runtime_preparation", &register_runtime_preparation_commands},
    CommandModule{"vocarium_catalog", &vocarium::register_vocarium_catalog_commands},
    CommandModule{"vocarium_import", &vocarium::register_vocarium_import_commands},
    CommandModule{"hear_yourself", &register_hear_yourself_commands},
    CommandModule{"devices_and_scenes", &register_device_scene_commands},
};

}  // namespace

// The view points into static storage, so it stays valid for the life of the process and may be
// kept by the caller. Nothing is copied or allocated, which is what lets the function be noexcept.
std::span<const CommandModule> command_modules() noexcept { return kModules; }

// Each call builds a new registry and runs the whole table again; nothing is cached. A caller that
// needs the result more than once should keep it instead of calling again.
commands::CommandRegistry application_commands() {
  commands::CommandRegistry registry;
  // Modules bind in table order into the shared registry: register_app_readiness_commands gets it
  // empty, and register_device_scene_commands comes last and gets it with the rows of the entries
  // before it. So when two modules claim one name, the clash surfaces at the later entry. The
  // pointer is called without a null check, so an entry must name a real function.
  for (const CommandModule& module : kModules) module.register_commands(registry);
  // Ownership passes to the caller, and no reference to the registry is kept here.
  return registry;
}

}  // namespace kivo::app
