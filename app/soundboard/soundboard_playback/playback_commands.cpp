/*
 * Binds the soundboard's playback commands and set_remote_audio_flags to their handlers. Each
 * handler gets the shared states and call arguments described by the list after it, matched by
 * position, so the two lists must change together. Most commands answer at once through
 * run_immediate, while sb_play_sound hands its work to a blocking job and answers when that job
 * ends. Playback events leave through a sink made from the application handle.
 */
#include "app/soundboard/soundboard_playback/playback_commands.h"

#include <string>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/remote_audio_request.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::OptionalArg;
using commands::State;

// Without an application the sink is empty, which emit_soundboard_playback_state checks before
// calling it. The sink holds a bare pointer, so the application must outlive every thread that
// keeps a copy.
BackendEventSink window_events(const commands::AppHandle& handle) {
  platform::shell::App* app = handle.app();
  if (app == nullptr) return {};
  return [app](std::string event, base::json::Value payload) { app->emit(std::move(event), std::move(payload)); };
}

// An argument that the caller leaves out arrives as an empty optional and is passed on like that,
// so it stays distinct from false.
void bind_set_remote_audio_flags(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_remote_audio_flags", context, std::move(call),
      [](LiveVoice& live, platform::Paths& paths, const commands::AppHandle& handle,
         std::optional<std::string> jitter_mode,
         std::optional<bool> auto_block_step_up, std::optional<bool> thread_priority, std::optional<std::string> buffer_default,
         std::optional<bool> dsp_graph_engine, std::optional<bool> output_volume_limiter, std::optional<bool> dsp_mixed_path_v2,
         std::optional<bool> dsp_stereo, std::optional<bool> hyperlite_worker, std::optional<bool> rvc_bridge,
         std::optional<bool> auto_block_automatic, std::optional<bool> hw_block_defaults,
         std::optional<bool> hyperlite_speed_check, std::optional<bool> rvc_f32_link, std::optional<bool> monitor_opener,
         std::optional<bool> dsp_daze_edits, std::optional<bool> voice_updates) -> commands::Outcome {
        // The switches are filled by position, in another order than the parameters: rvc_f32_link
        // follows rvc_bridge here, while auto_block_automatic does there. All are optional bools,
        // so the compiler would not notice a swap.
        RemoteAudioRequest request{.jitter_mode = std::move(jitter_mode), .buffer_default = std::move(buffer_default),
                                   .switches = {auto_block_step_up, thread_priority, dsp_graph_engine, output_volume_limiter,
                                                dsp_mixed_path_v2, dsp_stereo, hyperlite_worker, rvc_bridge, rvc_f32_link,
                                                monitor_opener, dsp_daze_edits, auto_block_automatic, hw_block_defaults,
                                                hyperlite_speed_check, voice_updates}};
        return commands::Reply::text(
            runtime_settings_json(apply_remote_audio_flags(live, paths, window_events(handle), request)));
      },
      State<LiveVoice>{"live"}, State<platform::Paths>{"app"}, commands::Handle{},
      OptionalArg<std::string>{"jitterMode"},
      OptionalArg<bool>{"autoBlockStepUp"}, OptionalArg<bool>{"threadPriority"}, OptionalArg<std::string>{"bufferDefault"},
      OptionalArg<bool>{"dspGraphEngine"}, OptionalArg<bool>{"outputVolumeLimiter"}, OptionalArg<bool>{"dspMixedPathV2"},
      OptionalArg<bool>{"dspStereo"}, OptionalArg<bool>{"hyperliteWorker"}, OptionalArg<bool>{"rvcBridge"},
      OptionalArg<bool>{"autoBlockAutomatic"}, OptionalArg<bool>{"hwBlockDefaults"}, OptionalArg<bool>{"hyperliteSpeedCheck"},
      OptionalArg<bool>{"rvcF32Link"}, OptionalArg<bool>{"monitorOpener"}, OptionalArg<bool>{"dspDazeEdits"},
      OptionalArg<bool>{"voiceUpdates"});
}

}  // namespace

void register_soundboard_playback_commands(commands::CommandRegistry& registry) {
  // The play decodes its sound (up to the cache's limits) before it answers with the length: on a
  // blocking thread, never on the event loop.
  registry.bind("sb_play_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_play_sound", context, std::move(call),
        [](commands::TaskReply reply, SoundboardState& soundboard, PipelineSettings& pipeline, AudioRouting& routing,
           platform::Paths& paths, const commands::AppHandle& handle, std::string sound_id) {
          // Read before the job is queued, so that a stop during decoding still reaches this play.
          // If 4 is seen here and sb_stop_all raises it to 5, register_sound_session finds the
          // difference and refuses the session.
          const std::uint64_t seen = soundboard.stop_generation.load();
          // The states are captured by reference and must outlive the job. The paths, the sink and
          // the sound id belong to the job, because this handler has returned by the time the job
          // completes.
          reply.runtime().spawn_blocking(
              [&soundboard, &pipeline, &routing, paths, events = window_events(handle), sound_id = std::move(sound_id),
               seen] {
                return start_sound_playback(paths, events, sound_id, soundboard, pipeline, routing, seen);
              },
              [reply](std::expected<base::Result<SoundPlaybackStart>, base::JobEnded> started) {
                // The outer error means the job ended without a result; the inner one is the
                // refusal or failure that start_sound_playback reported.
                if (!started) return reply(commands::fail(started.error().message));
                if (!*started) return reply(commands::fail(started->error().text()));
                reply(commands::Reply::text(sound_playback_start_json(**started)));
              });
        },
        State<SoundboardState>{"soundboard"}, State<PipelineSettings>{"pipeline"}, State<AudioRouting>{"routing"},
        State<platform::Paths>{"app"}, commands::Handle{}, Arg<std::string>{"soundId"});
  });
  // Answers with the number of sessions flagged, without waiting for their routes to fall silent.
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
          // Works on the session table alone and leaves the stop generation as it is, so plays of
          // other sounds that are still decoding go ahead.
          return base::json::Value(stop_playing_sound(*soundboard.sessions, sound_id));
        },
        State<SoundboardState>{"soundboard"}, Arg<std::string>{"soundId"});
  });
  registry.bind("sb_warmup_sounds", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_warmup_sounds", context, std::move(call),
        [](SoundboardState& soundboard, platform::Paths& paths) -> commands::Outcome {
          // An error here means that the library view could not be loaded or the thread not
          // started. A sound that does not decode is only logged by the warm-up thread.
          if (auto started = warm_up_sounds(paths, soundboard); !started) return commands::fail(started.error().text());
          return commands::Reply();
        },
        State<SoundboardState>{"soundboard"}, State<platform::Paths>{"app"});
  });
  registry.bind("set_remote_audio_flags", bind_set_remote_audio_flags);
}

}  // namespace kivo::app
