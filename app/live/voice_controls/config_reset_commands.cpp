/*
 * Binds a command that rewrites the settings file with defaults and, once that is saved, resets
 * the one live value kept in step with it.
 */
#include "app/live/voice_controls/config_reset_commands.h"

#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/base/config/setting_values.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/config_commands.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::done;
using commands::Outcome;
using commands::State;

void bind_reset_app_config(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "reset_app_config", context, std::move(call),
      [](LiveVoice& live, platform::Paths& paths) -> Outcome { return done(reset_app_config(live, config_path(paths))); },
      State<LiveVoice>{"live"}, State<platform::Paths>{"app"});
}

}  // namespace

base::Result<void> reset_app_config(LiveVoice& live, const std::filesystem::path& config_file) {
  // Returning here, before the store, keeps the live range as it was when the save fails.
  if (auto saved = reset_app_config_file(config_file); !saved) return saved;
  // The range comes from a default-constructed AppConfig, not from reading the file back, and
  // passes through effective_pitch_range before it is stored.
  live.state().pitch_range_semitones.store(effective_pitch_range(AppConfig{}.voice.pitch_range_max));
  return {};
}

void register_config_reset_commands(commands::CommandRegistry& registry) {
  registry.bind("reset_app_config", &bind_reset_app_config);
}

}  // namespace kivo::app
