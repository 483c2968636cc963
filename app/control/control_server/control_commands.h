#pragma once
// The window's control commands: run a control action (`control_execute`, a task), read the
// control catalogue and state, save and delete voice combinations, and bind control actions to
// global shortcuts.
//
//   auto saved = save_voice_combination_now(services, lab, "Night", std::nullopt);   // SavedCombination
//   auto bound = set_control_binding(paths, shortcuts, id, binding);                   // null or the text
//
// `control_execute` gates a voice selection (one at a time: the voice switch lease and the
// voice-loading flag), runs the action on the blocking pool, releases the gate, announces
// "control-state-changed" whatever the outcome and replies null or the action's text. A gate that
// never ran (the task dropped) is released all the same.
//
// Threads: `control_execute` on the runtime and its blocking pool; the others on the event loop.
// Lock order: voice-loading flag, voice switch slot, the live voice's locks one at a time, the
// controls document; or the shortcuts' registration lock, then the controls document.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/control/control_server/action_executor.h"
#include "app/live/voice_controls/control_action.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

class LabWorkspace;

inline constexpr std::string_view kCombinationLoadingText = "[VOICE_ACTIVATION_BUSY] Wait for the voice to finish loading.";
inline constexpr std::string_view kLabUnsavedText =
    "[CONTROL_UNSAVED_VOICE] Save your Lab voice before creating a combination.";
inline constexpr std::string_view kAbSecondSlotText =
    "[CONTROL_UNSAVED_VOICE] Select a saved DSP voice before saving a combination.";
inline constexpr std::string_view kNoSavedAiVoiceText = "[CONTROL_UNSAVED_VOICE] Select a saved AI voice first.";
inline constexpr std::string_view kNoSavedDspVoiceText = "[CONTROL_UNSAVED_VOICE] Save and select your DSP voice first.";
inline constexpr std::string_view kInvalidShortcutIdText = "Invalid shortcut ID";
inline constexpr std::string_view kInvalidShortcutActionText = "Invalid shortcut action";
inline constexpr std::string_view kControlShortcutsUnavailableText =
    "Global shortcuts are unavailable in this desktop session.";

// The `binding` argument of `control_set_binding`: {"shortcut", "action"} or [shortcut, action].
struct ControlBindingArgument {
  std::string shortcut;
  ControlAction action;

  static std::expected<ControlBindingArgument, std::string> deserialize(const base::json::Value& value);
};

// The current voice as a combination named `name` (trimmed) under `id` or a new id, written into
// the controls document; emits "control-catalog-dirty". The live voice is not changed. Refused
// while a lab preview runs or `lab`'s draft has unsaved changes.
std::expected<SavedCombination, std::string> save_voice_combination_now(const ControlContext& context,
                                                                         LabWorkspace& lab, const std::string& name,
                                                                         const std::optional<std::string>& id);

// Removes the combination and every binding that selects it, re-registers the shortcuts, clears
// the active combination when it was this one, emits "control-state-changed" and
// "control-catalog-dirty".
std::expected<void, std::string> delete_voice_combination(const ControlContext& context, SoundboardShortcuts& shortcuts,
                                                          const std::string& id);

// Binds (or with none, unbinds) the control action under the binding id and re-registers the
// shortcuts from the document.
std::expected<void, std::string> set_control_binding(const platform::Paths& paths, SoundboardShortcuts& shortcuts,
                                                     const std::string& id,
                                                     const std::optional<ControlBindingArgument>& binding);

// Binds control_execute, control_get_catalog, control_get_state, control_save_combination,
// control_delete_combination and control_set_binding.
void register_control_action_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
