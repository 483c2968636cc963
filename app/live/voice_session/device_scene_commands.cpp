/*
 * Answers the window's device, route and scene commands, either immediately, through a blocking
 * job that replies when it ends, or through a blocking job raced against a deadline. In the race,
 * the work, its destruction and a watcher all report to one shared answer object, and the first to
 * arrive is what the window gets. Scene changes go to the running state first and to the settings
 * file second, then the reply is built from the running state.
 */
#include "app/live/voice_session/device_scene_commands.h"

#include <mutex>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/devices/device_routes/audio_command_deadline.h"
#include "app/devices/device_routes/audio_route.h"
#include "app/devices/device_routes/cable_commands.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_route_steps.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/voice_setup/stereo_output/scene_state.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::State;

std::shared_ptr<spdlog::logger> device_scene_log() { return base::logger("app.commands"); }

constexpr std::string_view kRefreshStoppedText = "Audio device refresh stopped unexpectedly.";

// Runs `work` on the blocking pool and answers with its outcome, or with the device time-out text
// when it has not ended 25 s later. A job that is dropped unrun (the runtime going away) answers
// with the stopped text when it is dropped, so the deadline's own wait ends with it instead of
// holding the runtime's shutdown until a deadline that a stopped clock never reaches.
template <class Work>
void answer_route_command(commands::TaskReply reply, const base::Clock& clock, Work work) {
  // Made once, in place: a copy's end would answer for a job that has not run.
  struct DroppedAnswer {
    explicit DroppedAnswer(std::shared_ptr<FirstAudioAnswer> answer) : once(std::move(answer)) {}
    DroppedAnswer(const DroppedAnswer&) = delete;
    DroppedAnswer& operator=(const DroppedAnswer&) = delete;
    // Runs when the job's closure is destroyed, whether or not the work was ever called, so the
    // command cannot be left without a reply.
    ~DroppedAnswer() { once->answer(commands::fail(kAudioCommandStoppedText)); }
    std::shared_ptr<FirstAudioAnswer> once;
  };
  // Shared by the job, its completion handler, the drop guard and the watcher, since any of them
  // may be the last to finish.
  auto once = std::make_shared<FirstAudioAnswer>(std::move(reply));
  // The reply now lives inside the shared answer, so the runtime has to be reached through it.
  base::AsyncRuntime& runtime = once->reply.runtime();
  // Fixed before the job is queued, so time spent waiting for a pool thread counts too: a job that
  // waits 10 s for its thread has 15 s left to finish.
  const auto deadline = clock.now_monotonic() + kAudioCommandWait;
  auto dropped = std::make_shared<DroppedAnswer>(once);
  runtime.spawn_blocking(
      [work = std::move(work), dropped]() mutable {
        dropped->once->answer(work());  // the first answer wins; the drop's later one is ignored
        return true;
      },
      [once](std::expected<bool, base::JobEnded> ran) {
        // Uses the same text as the drop guard, so the window reads the same message whichever of
        // the two answers first.
        if (!ran) once->answer(commands::fail(kAudioCommandStoppedText));
      });
  // Leaves the queued job as the guard's only owner. A reference kept here would put off the
  // answer for a dropped job until this function returns.
  dropped.reset();
  // A second blocking job waits for the answer or the deadline. Passing the deadline only sends
  // the time-out text and cancels nothing: the work runs on, may still change the route, and its
  // own answer is then ignored. The clock is captured by reference and must outlive this wait.
  runtime.spawn_blocking(
      [once, &clock, deadline] {
        std::unique_lock lock(once->mutex);
        return base::wait_until(clock, lock, once->changed, deadline, {}, [&] { return once->answered; });
      },
      [once](std::expected<bool, base::JobEnded> answered) {
        // A watcher that never ran (the runtime shutting down) has nothing to answer.
        if (!answered.value_or(true)) once->answer(commands::fail(kAudioCommandTimeoutText));
      });
}

Outcome text_reply(const std::expected<std::string, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return Reply::text(*result);
}

}  // namespace

// The selection takes effect before the file is touched, and a failed save does not roll it back.
// An error here therefore means the choice was not stored, not that it was not applied.
std::expected<std::string, std::string> set_scene(LiveVoice& live, const std::filesystem::path& config_file,
                                                  std::optional<std::string> scene, std::optional<double> volume_db) {
  // An omitted volume keeps the current level: with -6 dB set, picking another scene without a
  // volume stays at -6 dB. An omitted scene gets no such fallback and is passed on as absent.
  const double level = volume_db.value_or(current_scene_selection(*live.state().scene_state).level_db);
  select_scene(live.state().scene_state, scene ? std::optional<std::string_view>(*scene) : std::nullopt, level);
  // Read back instead of reusing the arguments, so the file records what was really selected, for
  // example no scene after an unknown id.
  const SceneSelection selected = current_scene_selection(*live.state().scene_state);
  {
    // Held across load, change and save, so another writer using this lock cannot store a setting
    // in between and have it overwritten by this older copy. Loading afresh keeps the other
    // settings as they are on disk.
    std::lock_guard lock(config_file_lock());
    AppConfig config = AppConfig::load_from(config_file);
    config.audio.scene_id = selected.scene_id;
    // A level of exactly 0 dB is stored as no value, while -6.0 is stored as -6.0.
    config.audio.scene_volume_db =
        selected.level_db == 0.0 ? std::nullopt : std::optional<double>(selected.level_db);
    if (auto saved = config.save_to(config_file); !saved) return std::unexpected(saved.error().text());
  }
  return build_scene_list(*live.state().scene_state);
}

void register_device_scene_commands(commands::CommandRegistry& registry) {
  registry.bind("refresh_audio_devices", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "refresh_audio_devices", context, std::move(call),
        [](commands::TaskReply reply, DeviceCatalogue& devices, PipelineSettings& pipeline, AudioRouting& routing) {
          // No deadline applies here, unlike the route commands: the reply waits for discovery
          // however long it takes. The captured references must stay valid until the job ends.
          reply.runtime().spawn_blocking([&devices, &pipeline, &routing] { return refresh_audio_devices(devices, pipeline, routing); },
                                         [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> ended) {
                                           // The outer result tells whether the job ran to its
                                           // end, the inner one whether discovery succeeded.
                                           if (!ended) return reply(commands::fail(kRefreshStoppedText));
                                           reply(text_reply(*ended));
                                         });
        },
        State<DeviceCatalogue>{"devices"}, State<PipelineSettings>{"pipeline"}, State<AudioRouting>{"routing"});
  });
  registry.bind("check_microphone_permission", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "check_microphone_permission", context, std::move(call),
        []() -> Outcome {
          // A fixed reply; nothing is queried. Its help text repeats kMicrophoneAvailableText word
          // for word, so the two need changing together.
          return Reply::text(R"({"canAccess":true,"isDenied":false,"helpMessage":"Microphone access is available."})");
        });
  });
  registry.bind("set_audio_devices", [](const commands::CommandContext& context, commands::Invocation&& call) {
    // The entries after the body supply its parameters in the same order, following the reply, so
    // a new parameter needs its entry at the matching position.
    commands::run_task(
        "set_audio_devices", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, DeviceCatalogue& devices, LiveVoice& live,
           const base::Clock& clock,
           platform::Paths& paths, std::optional<std::string> input, std::optional<std::string> output) {
          AudioRouteContext route =
              audio_route_context(devices, live, clock, session_events(handle), config_path(paths));
          // The job owns its route context and both device names, but refers to the catalogue,
          // pipeline and routing. Since it can outlast the time-out answer, those must live until
          // the work ends, not merely until the window has its reply.
          answer_route_command(std::move(reply), clock,
                               [&devices, &pipeline = *live.state().pipeline, &routing = *live.state().routing, route = std::move(route), input = std::move(input),
                                output = std::move(output)]() -> Outcome {
                                 if (auto set = set_audio_devices(devices, pipeline, routing, route, input, output); !set) {
                                   return commands::fail(set.error());
                                 }
                                 return Reply();
                               });
        },
        commands::Handle{}, State<DeviceCatalogue>{"devices"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"},
        State<platform::Paths>{"app"}, commands::OptionalArg<std::string>{"inputDevice"},
        commands::OptionalArg<std::string>{"outputDevice"});
  });
  registry.bind("rebuild_audio_route", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "rebuild_audio_route", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, DeviceCatalogue& devices, LiveVoice& live,
           const base::Clock& clock,
           platform::Paths& paths, std::optional<std::string> input, std::optional<std::string> output,
           std::optional<bool> ensure_running) {
          AudioRouteContext route =
              audio_route_context(devices, live, clock, session_events(handle), config_path(paths));
          answer_route_command(std::move(reply), clock,
                                          [&devices, &pipeline = *live.state().pipeline, &routing = *live.state().routing, route = std::move(route),
                                           input = std::move(input), output = std::move(output),
                                           ensure_running]() -> Outcome {
                                            // The flag is handed over still optional, so leaving
                                            // it out remains distinct from sending false.
                                            auto rebuilt = rebuild_audio_route(devices, pipeline, routing, route, input,
                                                                               output, ensure_running);
                                            if (!rebuilt) return commands::fail(rebuilt.error());
                                            return Reply::text(rebuilt->serialize());
                                          });
        },
        commands::Handle{}, State<DeviceCatalogue>{"devices"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"},
        State<platform::Paths>{"app"}, commands::OptionalArg<std::string>{"inputDevice"},
        commands::OptionalArg<std::string>{"outputDevice"}, commands::OptionalArg<bool>{"ensureRunning"});
  });
  registry.bind("get_scenes", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_scenes", context, std::move(call),
        [](LiveVoice& live) -> Outcome { return Reply::text(build_scene_list(*live.state().scene_state)); },
        State<LiveVoice>{"live"});
  });
  registry.bind("set_scene", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_scene", context, std::move(call),
        [](LiveVoice& live, platform::Paths& paths, std::optional<std::string> scene,
           std::optional<double> volume_db) -> Outcome {
          auto set = set_scene(live, config_path(paths), std::move(scene), volume_db);
          // The failure is logged and also returned to the window.
          if (!set) device_scene_log()->warn("Scene choice could not be saved: {}", set.error());
          return text_reply(set);
        },
        State<LiveVoice>{"live"}, State<platform::Paths>{"app"}, commands::OptionalArg<std::string>{"scene"},
        commands::OptionalArg<double>{"volumeDb"});
  });
}

}  // namespace kivo::app
