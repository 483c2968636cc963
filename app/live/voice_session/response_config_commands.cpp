/*
 * Changes the three sample counts in three places, in a fixed order: the settings file, the
 * pipeline settings, then the live parameters. The checks and the save come first and return on
 * failure, so an error leaves the values in memory as they were. The file lock and the hold on the
 * pipeline settings sit in separate scopes and are never held together.
 */
#include "app/live/voice_session/response_config_commands.h"

#include <mutex>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/base/config/setting_values.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::done;
using commands::OptionalArg;
using commands::Outcome;
using commands::Reply;
using commands::State;

// Matched exactly: "Auto", any other word or no source at all counts as a manual change.
constexpr std::string_view kAutomaticSource = "auto";

// The states and arguments listed after the lambda follow the order of its parameters. The three
// counts share one type, so swapping two of them would still compile and store the wrong numbers.
void bind_set_rvc_response_config(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_rvc_response_config", context, std::move(call),
      [](LiveVoice& live, platform::Paths& paths, std::uint32_t block_size,
         std::uint32_t extra_samples, std::uint32_t crossfade_size, const std::optional<std::string>& source) -> Outcome {
        return done(apply_rvc_response_config(live, config_path(paths), block_size, extra_samples,
                                              crossfade_size, source));
      },
      State<LiveVoice>{"live"}, State<platform::Paths>{"app"},
      Arg<std::uint32_t>{"blockSize"}, Arg<std::uint32_t>{"extraSamples"}, Arg<std::uint32_t>{"crossfadeSize"},
      OptionalArg<std::string>{"source"});
}

}  // namespace

base::Result<void> apply_rvc_response_config(LiveVoice& live, const std::filesystem::path& config_file,
                                             std::uint32_t block_size, std::uint32_t extra_samples,
                                             std::uint32_t crossfade_size, const std::optional<std::string>& source) {
  if (auto counts = check_sample_counts(block_size, extra_samples, crossfade_size); !counts) return counts;
  const bool automatic = source && *source == kAutomaticSource;
  // Only automatic requests are refused while the step-up switch is 0; a manual change goes
  // through whatever its value.
  if (automatic && live.state().auto_block_step_up.load() == 0) {
    return base::fail("AUTO_BLOCK_STEP_UP_DISABLED", "Automatic adjustment is turned off");
  }
  {
    std::lock_guard lock(config_file_lock());
    // Loaded afresh under the lock, so the save carries over the other settings as they are in the
    // file now.
    AppConfig config = AppConfig::load_from(config_file);
    config.audio.block_size = block_size;
    config.audio.extra_samples = extra_samples;
    config.audio.crossfade_size = crossfade_size;
    if (auto saved = config.save_to(config_file); !saved) return saved;
  }
  {
    auto settings = hold(live.state().pipeline->voice_pipeline_settings);
    // The number is copied as it stands, with no conversion between the two fields.
    settings->block_size_ms = block_size;
    settings->extra_samples = extra_samples;
    settings->crossfade_size = crossfade_size;
  }
  // Counts and origin go in through one update. The flag is assigned each time, so a manual change
  // after an automatic one clears it.
  live.state().live_parameters->update([&](LiveParameters& values) {
    set_sample_counts(values, {block_size, extra_samples, crossfade_size});
    values.sample_counts_automatic = automatic;
  });
  return {};
}

void register_response_config_commands(commands::CommandRegistry& registry) {
  registry.bind("set_rvc_response_config", &bind_set_rvc_response_config);
}

}  // namespace kivo::app
