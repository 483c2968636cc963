/*
 * Puts the runtime switches behind commands. A setter or reset first writes the saved audio
 * settings, then has the switches resolved and applied again, and replies with the complete
 * resolved record as JSON. A failed save ends the command before that apply step. The lower half
 * binds each command name to one of these functions and hands it the live voice, the paths and the
 * event sink. Since other sources can outrank a saved setting, a successful set may reply with a
 * value in effect that differs from the one just saved.
 */
#include "app/live/voice_session/runtime_switch_commands.h"

#include <functional>
#include <mutex>
#include <optional>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/preprocessing_commands.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/live/voice_session/voice_session_commands.h"

namespace kivo::app {
namespace {

// Common tail of the setters and resets. `change` edits only the audio section it is given, and
// may capture the caller's locals by reference because it is used before this function returns.
SwitchReply save_then_apply(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                            const EnvReader& env, const std::function<void(AudioConfig&)>& change) {
  // The save comes first because the apply step receives only the paths and not the change. On
  // failure the save's error becomes the reply and the apply step is skipped.
  if (auto saved = save_audio_settings(paths, change); !saved) return std::unexpected(std::move(saved.error()));
  return apply_audio_runtime_switches(live, paths, events, env);
}

// Points into the caller's AudioConfig, so the pointer is good only as long as that object, here
// for the length of one change callback. It is never null.
std::optional<std::string>* saved_member(AudioConfig& audio, AudioSwitchSetting setting) {
  switch (setting) {
    case AudioSwitchSetting::dsp_mixed_path: return &audio.dsp_mixed_path;
    case AudioSwitchSetting::output_channels: return &audio.output_channels;
    case AudioSwitchSetting::voice_updates: return &audio.voice_updates;
    case AudioSwitchSetting::rvc_output_jitter_mode: return &audio.rvc_output_jitter_mode;
    case AudioSwitchSetting::output_volume_mode: return &audio.output_volume_mode;
    case AudioSwitchSetting::auto_block_mode: return &audio.auto_block_mode;
  }
  // Reached only for a value outside the enum, since each named setting returns above;
  // invalid_code ends on the same setting.
  return &audio.auto_block_mode;
}

// The canonical word of `mode` for the setting, or none when it is not one of its words.
std::optional<std::string> canonical_word(AudioSwitchSetting setting, std::string_view mode) {
  // Parsing and then writing the word back stores one spelling for all accepted ones. For the
  // jitter mode " Legacy " and "disabled" both parse to kOff, so the same word is saved for
  // either.
  switch (setting) {
    case AudioSwitchSetting::dsp_mixed_path:
      if (auto path = parse_dsp_mixed_path(mode)) return std::string(dsp_mixed_path_word(*path));
      break;
    case AudioSwitchSetting::output_channels:
      if (auto channels = dsp::parse_output_channels(mode)) return std::string(output_channels_word(*channels));
      break;
    case AudioSwitchSetting::voice_updates:
      if (auto updates = parse_voice_updates_mode(mode)) return std::string(voice_updates_word(*updates));
      break;
    case AudioSwitchSetting::rvc_output_jitter_mode:
      if (auto jitter = parse_jitter_mode(mode)) return std::string(jitter_mode_word(*jitter));
      break;
    case AudioSwitchSetting::output_volume_mode:
      if (auto volume = parse_output_volume_mode(mode)) return std::string(output_volume_mode_word(*volume));
      break;
    case AudioSwitchSetting::auto_block_mode:
      if (auto block = parse_auto_block_mode(mode)) return std::string(auto_block_mode_word(*block));
      break;
  }
  return std::nullopt;
}

// The code is the whole error text of a refused mode, so each setting needs its own for the caller
// to tell them apart.
std::string_view invalid_code(AudioSwitchSetting setting) {
  switch (setting) {
    case AudioSwitchSetting::dsp_mixed_path: return "[DSP_MIXED_PATH_INVALID]";
    case AudioSwitchSetting::output_channels: return "[OUTPUT_CHANNELS_INVALID]";
    case AudioSwitchSetting::voice_updates: return "[VOICE_UPDATES_INVALID]";
    case AudioSwitchSetting::rvc_output_jitter_mode: return "[AUDIO_BUFFER_MODE_INVALID]";
    case AudioSwitchSetting::output_volume_mode: return "[OUTPUT_VOLUME_MODE_INVALID]";
    case AudioSwitchSetting::auto_block_mode: return "[AUTO_BLOCK_MODE_INVALID]";
  }
  return "[AUTO_BLOCK_MODE_INVALID]";
}

}  // namespace

SwitchReply get_audio_runtime_switches(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                       const EnvReader& env) {
  // Goes through the same apply step as the setters instead of only reading, so the record in the
  // reply comes from a fresh resolution.
  return apply_audio_runtime_switches(live, paths, events, env);
}

SwitchReply set_audio_switch_mode(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                  AudioSwitchSetting setting, std::string_view mode, const EnvReader& env) {
  // Checked before any file is touched: an unknown mode returns its code and leaves the saved
  // settings and the live voice as they were.
  const std::optional<std::string> word = canonical_word(setting, mode);
  if (!word) return std::unexpected(std::string(invalid_code(setting)));
  return save_then_apply(live, paths, events, env, [&](AudioConfig& audio) {
    *saved_member(audio, setting) = *word;
    // The block mode has an older boolean beside it, and both must agree: "ask" and "automatic"
    // store true, "off" stores false. If a stale false stayed next to a new "ask", the resolver
    // would report the mode as ask but keep autoBlockStepUp off.
    if (setting == AudioSwitchSetting::auto_block_mode) audio.auto_block_step_up = *word != "off";
  });
}

SwitchReply reset_audio_switch_mode(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                    AudioSwitchSetting setting, const EnvReader& env) {
  // Empties the saved member instead of storing a default word, so the resolver again sees no user
  // choice and can report a default, or for some settings a remote value.
  return save_then_apply(live, paths, events, env,
                         [&](AudioConfig& audio) { saved_member(audio, setting)->reset(); });
}

SwitchReply set_auto_block_step_up_suggestions(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                               bool enabled, const EnvReader& env) {
  return save_then_apply(live, paths, events, env, [enabled](AudioConfig& audio) {
    // Writes both members together, as the resolver reads both. Enabling always means "ask", so a
    // saved "automatic" is replaced by it; automatic has to be chosen through set_auto_block_mode.
    audio.auto_block_step_up = enabled;
    audio.auto_block_mode = enabled ? "ask" : "off";
  });
}

// Drops what came from the remote side: the live flags, kill switches included, and the saved
// remote buffer default. The flags' lock covers only the one assignment and is free again before
// the config file is read or written. The flags go first, so they stay cleared even when the save
// fails.
SwitchReply clear_remote_audio_defaults(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                        const EnvReader& env) {
  *hold(live.state().remote_audio_flags) = RemoteAudioFlags{};
  // Skips the file write when there is no saved default to remove. The user's own jitter mode is a
  // separate member and is kept.
  if (read_app_config_locked(paths).audio.remote_buffer_default) {
    if (auto saved = save_audio_settings(paths, [](AudioConfig& audio) { audio.remote_buffer_default.reset(); }); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return apply_audio_runtime_switches(live, paths, events, env);
}

namespace {

using commands::Arg;
using commands::Handle;
using commands::Outcome;
using commands::Reply;
using commands::State;

// Shared by all the handlers, so each success answers with the same record and the front end can
// refresh every switch from any reply.
Outcome switch_outcome(const SwitchReply& reply) {
  if (!reply) return commands::fail(reply.error());
  return Reply::text(runtime_settings_json(*reply));
}

// The setting is a template argument, so the handler knows it at compile time and captures
// nothing.
template <AudioSwitchSetting Setting>
void bind_set_mode(std::string_view name, const commands::CommandContext& context, commands::Invocation&& call) {
  // The descriptors after the handler match its parameters one for one and in order: Handle, the
  // "live" state, the "app" state, then the "mode" argument. Adding a parameter means adding its
  // descriptor at the same position.
  commands::run_immediate(
      name, context, std::move(call),
      [](const commands::AppHandle& handle, LiveVoice& live,
         platform::Paths& paths, const std::string& mode) -> Outcome {
        return switch_outcome(set_audio_switch_mode(live, paths, session_events(handle), Setting, mode));
      },
      Handle{}, State<LiveVoice>{"live"}, State<platform::Paths>{"app"},
      Arg<std::string>{"mode"});
}

// Same binding without a "mode" argument, since a reset needs only to know which setting to clear.
template <AudioSwitchSetting Setting>
void bind_reset_mode(std::string_view name, const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      name, context, std::move(call),
      [](const commands::AppHandle& handle, LiveVoice& live, platform::Paths& paths) -> Outcome {
        return switch_outcome(reset_audio_switch_mode(live, paths, session_events(handle), Setting));
      },
      Handle{}, State<LiveVoice>{"live"}, State<platform::Paths>{"app"});
}

}  // namespace

// All six settings have a set command, but only the mixed path, output channels, voice updates and
// jitter mode also have a reset. A new setting needs its case in saved_member, canonical_word and
// invalid_code besides its binding here.
void register_runtime_switch_commands(commands::CommandRegistry& registry) {
  using commands::CommandContext;
  using commands::Invocation;
  using S = AudioSwitchSetting;
  registry.bind("get_audio_runtime_switches", [](const CommandContext& context, Invocation&& call) {
    commands::run_immediate(
        "get_audio_runtime_switches", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, platform::Paths& paths) -> Outcome {
          return switch_outcome(get_audio_runtime_switches(live, paths, session_events(handle)));
        },
        Handle{}, State<LiveVoice>{"live"}, State<platform::Paths>{"app"});
  });
  registry.bind("clear_remote_audio_defaults", [](const CommandContext& context, Invocation&& call) {
    commands::run_immediate(
        "clear_remote_audio_defaults", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, platform::Paths& paths) -> Outcome {
          return switch_outcome(clear_remote_audio_defaults(live, paths, session_events(handle)));
        },
        Handle{}, State<LiveVoice>{"live"}, State<platform::Paths>{"app"});
  });
  // The one command here with a boolean argument, so it is bound by hand instead of through
  // bind_set_mode.
  registry.bind("set_auto_block_step_up_suggestions", [](const CommandContext& context, Invocation&& call) {
    commands::run_immediate(
        "set_auto_block_step_up_suggestions", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live,
         platform::Paths& paths, bool enabled) -> Outcome {
          return switch_outcome(
              set_auto_block_step_up_suggestions(live, paths, session_events(handle), enabled));
        },
        Handle{}, State<LiveVoice>{"live"}, State<platform::Paths>{"app"},
        Arg<bool>{"enabled"});
  });
  // The name is given twice, once to the registry and once to run_immediate, so a rename must
  // change both.
  registry.bind("set_dsp_mixed_path", [](const CommandContext& c, Invocation&& call) {
    bind_set_mode<S::dsp_mixed_path>("set_dsp_mixed_path", c, std::move(call));
  });
  registry.bind("reset_dsp_mixed_path", [](const CommandContext& c, Invocation&& call) {
    bind_reset_mode<S::dsp_mixed_path>("reset_dsp_mixed_path", c, std::move(call));
  });
  registry.bind("set_output_channels", [](const CommandContext& c, Invocation&& call) {
    bind_set_mode<S::output_channels>("set_output_channels", c, std::move(call));
  });
  registry.bind("reset_output_channels", [](const CommandContext& c, Invocation&& call) {
    bind_reset_mode<S::output_channels>("reset_output_channels", c, std::move(call));
  });
  registry.bind("set_voice_updates", [](const CommandContext& c, Invocation&& call) {
    bind_set_mode<S::voice_updates>("set_voice_updates", c, std::move(call));
  });
  registry.bind("reset_voice_updates", [](const CommandContext& c, Invocation&& call) {
    bind_reset_mode<S::voice_updates>("reset_voice_updates", c, std::move(call));
  });
  registry.bind("set_rvc_output_jitter_mode", [](const CommandContext& c, Invocation&& call) {
    bind_set_mode<S::rvc_output_jitter_mode>("set_rvc_output_jitter_mode", c, std::move(call));
  });
  registry.bind("reset_rvc_output_jitter_mode", [](const CommandContext& c, Invocation&& call) {
    bind_reset_mode<S::rvc_output_jitter_mode>("reset_rvc_output_jitter_mode", c, std::move(call));
  });
  registry.bind("set_output_volume_mode", [](const CommandContext& c, Invocation&& call) {
    bind_set_mode<S::output_volume_mode>("set_output_volume_mode", c, std::move(call));
  });
  // Takes the same setter path as the others; the extra write of the step-up boolean happens
  // inside set_audio_switch_mode.
  registry.bind("set_auto_block_mode", [](const CommandContext& c, Invocation&& call) {
    bind_set_mode<S::auto_block_mode>("set_auto_block_mode", c, std::move(call));
  });
}

}  // namespace kivo::app
