#pragma once
// Three small immediate commands that only check their input and call an
// operation of another module: cancelling an optional runtime operation,
// cancelling a pending community preset install, and marking the first open of
// the current installation. (`init_lab` is the lab's.)
//
//   register_dispatcher_commands(registry);   // once, at set-up

#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/presets/community_presets/community_install_state.h"  // is_install_session_id

namespace kivo::app {

// Binds cancel_optional_runtime_operation, cancel_community_dsp_preset_install
// and mark_install_first_open_observed.
void register_dispatcher_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
