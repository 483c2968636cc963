/*
 * Binds four settings-file command names, three of them to handlers from settings_commands.h,
 * answers the path query itself, and resets the file by saving a default-constructed AppConfig
 * under the lock that the pitch range read also takes.
 */
#include "app/voice_setup/app_state/config_commands.h"

#include <mutex>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/voice_setup/app_state/settings_commands.h"
#include "kivo-base/unicode.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::State;

}  // namespace

base::Result<void> reset_app_config_file(const std::filesystem::path& config_file) {
  const AppConfig defaults;
  std::lock_guard lock(config_file_lock());
  return defaults.save_to(config_file);
}

void bind_get_config_path(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_config_path", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        // A native path may hold bytes that are not valid UTF-8, which a JSON string cannot carry,
        // so it is converted before it becomes the reply.
        return Reply(base::json::Value(base::unicode::to_valid_utf8(config_path(paths).native())));
      },
      State<platform::Paths>{"app"});
}

void register_config_commands(commands::CommandRegistry& registry) {
  registry.bind("load_app_config", &bind_load_app_config);
  registry.bind("persist_setting", &bind_persist_setting);
  registry.bind("persist_settings", &bind_persist_settings);
  registry.bind("get_config_path", &bind_get_config_path);
}

}  // namespace kivo::app
