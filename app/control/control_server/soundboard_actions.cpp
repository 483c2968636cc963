/*
 * Starts sounds and situations on behalf of control clients and sees each request through to its
 * end. perform_soundboard_control_action runs play_for_client, passes the outcome to the task's
 * reporter, announces the state change and then gives back the in-flight slot, in that order. The
 * stop generations travel inside the task, so playback is measured against the moment of admission
 * rather than the moment the thread got to run. run_play_situation_action is the direct route,
 * which reads its own generations.
 */
#include "app/control/control_server/soundboard_actions.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/live/live_voice/live_voice.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace soundboard_actions_detail {

ControlOutcome play_for_client(const ControlActionServices& services, const SoundboardControlTask& task) {
  // A task without a flag counts as connected. The flag is tested before anything else, so a
  // removed client gets the revoked text even when the sound services are absent.
  if (task.live && !task.live->load(std::memory_order_acquire)) {
    return std::unexpected(std::string(kControlRevokedActionText));
  }
  if (services.soundboard == nullptr || services.routing == nullptr) {
    return std::unexpected(std::string(kControlFailedText));
  }
  PipelineSettings& pipeline = services.control.live->pipeline_settings();
  AudioRouting& routing = *services.routing;
  if (const auto* play = std::get_if<ControlAction::PlaySound>(&task.action.value)) {
    auto started = start_sound_playback(services.control.paths, services.control.events, play->id,
                                        *services.soundboard, pipeline, routing, task.generations.soundboard);
    if (!started) return std::unexpected(started.error().text());
    return {};
  }
  if (const auto* play = std::get_if<ControlAction::PlaySituation>(&task.action.value)) {
    if (services.situations == nullptr) return std::unexpected(std::string(kControlFailedText));
    // Unlike a single sound, a situation receives both generations and the client's flag, so the
    // play call itself can look at the connection again after the check above.
    auto played = play_situation(services.control.paths, services.control.events, pipeline, routing,
                                 *services.situations,
                                 *services.soundboard, play->id, task.generations, task.live.get());
    if (!played) return std::unexpected(played.error().text());
    return {};
  }
  return std::unexpected(std::string(kControlActionInvalidText));
}

}  // namespace soundboard_actions_detail

void perform_soundboard_control_action(const ControlActionServices& services, SoundboardControlTask task) {
  ControlOutcome done;
  try {
    // An exception from playback becomes an ordinary failed outcome, so the report, the event and
    // the slot release below still follow.
    done = soundboard_actions_detail::play_for_client(services, task);
  } catch (const std::exception& error) {
    base::logger("app.control")->error("A control sound request ended early: {}", error.what());
    done = std::unexpected(std::string(kControlFailedText));
  }
  if (task.report) task.report(done);
  if (services.control.events) {
    // Guarded separately: a throwing event sink must not skip the release of the slot, which would
    // count against the server's in-flight requests for good.
    try {
      services.control.events("control-state-changed", base::json::Value());
    } catch (const std::exception& error) {
      base::logger("app.control")->warn("Failed to emit control-state-changed event: {}", error.what());
    }
  }
  if (task.in_flight) task.in_flight->fetch_sub(1, std::memory_order_acq_rel);
}

base::Result<SituationPlayback> run_play_situation_action(const platform::Paths& paths, const EventSink& events,
                                                          std::string_view situation_id, PipelineSettings& pipeline,
                                                          AudioRouting& routing, SituationState& situations,
                                                          SoundboardState& soundboard) {
  // Read before the play call, so that a stop arriving during loading is newer than what was seen.
  const StopGenerations seen = read_stop_generations(soundboard, situations, situation_id);
  return play_situation(paths, events, pipeline, routing, situations, soundboard, situation_id, seen);
}

}  // namespace kivo::app
