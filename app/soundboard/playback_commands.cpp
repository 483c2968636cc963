/*
 * Binds the playback commands of the interface to the soundboard functions that do the work. Each
 * handler names its extractors after its lambda, in the order of the lambda's parameters, and
 * run_immediate pairs the two. Starting and warming up can fail and answer with the error's text;
 * the two stop commands have no failure path and answer with a plain JSON value.
 */
#include "app/soundboard/playback_commands.h"

#include <string>
#include <utility>

#include "app/commands/command_binding.h"
#include "app/soundboard/soundboard_playback.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::State;

// Without an app the sink is empty, so its user has to test it before a call. The lambda keeps a
// bare pointer, so the app must outlive whatever holds the sink.
BackendEventSink window_events(const commands::AppHandle& handle) {
  platform::shell::App* app = handle.app();
  if (app == nullptr) return {};
  return [app](std::string event, base::json::Value payload) { app->emit(std::move(event), std::move(payload)); };
}

}  // namespace

// Each command name is written twice, for bind and for run_immediate, so a rename has to change
// both.
void register_soundboard_playback_commands(commands::CommandRegistry& registry) {
  registry.bind("sb_play_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_play_sound", context, std::move(call),
        [](SoundboardState& soundboard, AppState& app_state, platform::Paths& paths, const commands::AppHandle& handle,
           std::string sound_id) -> commands::Outcome {
          // Read before the start begins and handed over, so that the start can tell a stop
          // generation that moved in the meantime from the one it set out with.
          const std::uint64_t seen = soundboard.stop_generation.load();
          auto started = start_sound_playback(paths, window_events(handle), sound_id, soundboard, app_state, seen);
          if (!started) return commands::fail(started.error().text());
          return commands::Reply::text(sound_playback_start_json(*started));
        },
        State<SoundboardState>{"soundboard"}, State<AppState>{"state"}, State<platform::Paths>{"app"}, commands::Handle{},
        Arg<std::string>{"soundId"});
  });
  registry.bind("sb_stop_all", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_stop_all", context, std::move(call),
        [](SoundboardState& soundboard) -> commands::Outcome { return base::json::Value(stop_all_sound_sessions(soundboard)); },
        State<SoundboardState>{"soundboard"});
  });
  registry.bind("sb_stop_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_stop_sound", context, std::move(call),
        [](SoundboardState& soundboard, std::string sound_id) -> commands::Outcome {
          // The sessions pointer is followed without a test, so it must be set before this command
          // can run.
          return base::json::Value(stop_playing_sound(*soundboard.sessions, sound_id));
        },
        State<SoundboardState>{"soundboard"}, Arg<std::string>{"soundId"});
  });
  registry.bind("sb_warmup_sounds", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_warmup_sounds", context, std::move(call),
        [](SoundboardState& soundboard, platform::Paths& paths) -> commands::Outcome {
          if (auto started = warm_up_sounds(paths, soundboard); !started) return commands::fail(started.error().text());
          return commands::Reply();
        },
        State<SoundboardState>{"soundboard"}, State<platform::Paths>{"app"});
  });
}

}  // namespace kivo::app
