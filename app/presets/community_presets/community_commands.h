#pragma once
// The community preset commands: take_pending_community_effect_open, the two install steps
// (prepare_community_dsp_preset_install as a task, confirm_community_dsp_preset_install) and
// share_dsp_preset_to_community (a task). Install failures answer {"code": …}; the share answers a
// message text. The dispatcher itself answers cancel_community_dsp_preset_install.

#include "app/base/commands/command_table.h"

namespace kivo::app {

void register_community_presets_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
