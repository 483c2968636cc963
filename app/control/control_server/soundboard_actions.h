#pragma once
// The soundboard's control actions: a paired client's `play_sound` and `play_situation` on their
// own "control-sound" thread, and the situation runner the executor uses.
//
//   SoundboardControlTask task{action, live, read_stop_generations(...), report, in_flight};
//   perform_soundboard_control_action(services, std::move(task));   // reports, announces, frees
//
// A client's play starts with the stop generations the control server read when it admitted the
// request, so a stop of all sounds (or of the situation) that came in between cancels it. Every
// run reports exactly once, then emits "control-state-changed" and gives its in-flight slot back,
// also when the client's connection was removed before the thread ran.
//
// Threads: the "control-sound" thread the control server starts per request; the runner runs on
// the executor's caller's thread. Both block on the disk and on decoding the sound.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/control/control_server/action_executor.h"
#include "app/soundboard/situation_pool/situation_play.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kControlRevokedActionText = "[CONTROL_REVOKED] This connection was removed.";

struct SoundboardControlTask {
  ControlAction action;                                 // play_sound or play_situation
  std::shared_ptr<std::atomic<bool>> live;              // the client's connection flag
  StopGenerations generations;                          // read at admission
  ControlReporter report;                               // completes the client's operation
  std::shared_ptr<std::atomic<std::uint32_t>> in_flight;  // the server's in-flight sound requests
};

void perform_soundboard_control_action(const ControlActionServices& services, SoundboardControlTask task);

// Plays the situation with both stop generations read just before the call and no client flag.
base::Result<SituationPlayback> run_play_situation_action(const platform::Paths& paths, const EventSink& events,
                                                          std::string_view situation_id, PipelineSettings& pipeline,
                                                          AudioRouting& routing, SituationState& situations,
                                                          SoundboardState& soundboard);

}  // namespace kivo::app
