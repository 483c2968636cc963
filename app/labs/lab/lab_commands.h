#pragma once
// The effect lab's commands and the key parameter commands of the running
// voice.
//
//   register_lab_commands(registry);   // once, at set-up
//
// Every body runs on the calling thread (immediate commands) and replies JSON
// or one message.

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"

namespace kivo::app {

// Binds init_lab, open_lab_draft, get_lab_effects, set_lab_effect_enabled,
// set_lab_effect_param, reset_lab_effect, reset_lab_draft, preview_lab_draft,
// stop_lab_preview, apply_lab_draft, save_lab_voice, save_lab_state,
// get_dsp_preset_key_params, get_preset_key_params and update_effect_param.
void register_lab_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
