/*
 * Carries out one client action by sorting it into a route change, a play, a voice selection, a
 * quick adjustment or a remaining inline action, each with its own limit and thread. Whatever an
 * action must hold (job flag, play slot, voice guard) is claimed on the caller's thread before its
 * worker starts, and is given back here if the worker cannot start. A refusal is returned without
 * calling the reporter, so the caller records it; once the request is accepted, the outcome goes
 * through the reporter. The event hub passes change notices to its listeners and takes no part in
 * performing.
 */
#include "app/control/control_server/transport/control_perform.h"

#include <exception>
#include <utility>
#include <vector>

#include "app/control/control_server/soundboard_actions.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/voice_monitor_control.h"
#include "app/soundboard/situation_pool/situation_play.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/log.h"
#include "kivo-base/job_threads.h"

namespace kivo::app {
namespace {

std::unexpected<std::string> perform_refusal(std::string_view text) { return std::unexpected(std::string(text)); }

// Starts a thread owned by the process's job threads, since an action outlives the session that
// asked for it; false when the system refused it.
bool start_control_thread(std::string name, std::function<void()> body) {
  auto started = base::process_job_threads().start(std::move(name), 0, std::move(body));
  if (!started) {
    base::logger("app.control")->warn("A control thread could not start: {}", started.error().text());
    return false;
  }
  return true;
}

// Runs `body` and reports its outcome; a body that throws reports a failure.
void report_control_guarded(const ControlReporter& report, const std::function<ControlOutcome()>& body) {
  ControlOutcome done;
  try {
    done = body();
  } catch (const std::exception& error) {
    base::logger("app.control")->error("A control action ended early: {}", error.what());
    done = perform_refusal(kControlActionCrashedText);
  } catch (...) {
    done = perform_refusal(kControlActionCrashedText);
  }
  if (report) report(done);
}

// Makes sure an accepted operation is reported once, also when the thread's body throws before
// it reported itself.
class OnceControlReporter {
 public:
  // The state is shared by this object's copies and by the reporters it hands out, so the thread's
  // catch block and the action itself compete for the same single report.
  explicit OnceControlReporter(ControlReporter report) : state_(std::make_shared<State>(std::move(report))) {}
  ControlReporter reporter() const {
    return [state = state_](const ControlOutcome& outcome) { state->report(outcome); };
  }
  void report_crash() const { state_->report(perform_refusal(kControlActionCrashedText)); }

 private:
  struct State {
    explicit State(ControlReporter r) : report_(std::move(r)) {}
    void report(const ControlOutcome& outcome) {
      // The first outcome wins: if an action reports success and then throws, report_crash finds
      // done_ already true and changes nothing.
      if (done_.exchange(true)) return;
      if (report_) report_(outcome);
    }
    ControlReporter report_;
    std::atomic<bool> done_{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::uint64_t ControlEventHub::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not reused, so a late unlisten cannot remove a newer listener; an
  // unknown id is ignored.
  const std::uint64_t id = next_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void ControlEventHub::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void ControlEventHub::notify(ControlNotice notice) {
  std::vector<std::shared_ptr<Listener>> current;
  {
    // The lock covers only the copying, so a listener may itself call listen or unlisten without a
    // deadlock. The shared pointers keep a listener alive if it is removed meanwhile, which means
    // it can still be called just after its unlisten returned.
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) current.push_back(listener);
  }
  for (const auto& listener : current) (*listener)(notice);
}

std::size_t ControlEventHub::listeners() {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

ControlEventHub& control_event_hub() {
  static ControlEventHub hub;
  return hub;
}

std::shared_ptr<std::atomic<std::uint32_t>> control_sound_requests() {
  // Tasks carry their own reference to the counter, so a play that is still running can give its
  // slot back whoever else has let go of it.
  static const auto count = std::make_shared<std::atomic<std::uint32_t>>(0);
  return count;
}

bool audio_start_pending(const LiveVoice& live) {
  return !live.is_passthrough_active() &&
         !live.is_audio_running() &&
         live.is_audio_start_deferred();
}

std::expected<void, std::string> perform_control_request(const ControlSessionServices& services,
                                                         const ControlAction& action, const std::shared_ptr<std::atomic<bool>>& client_flag,
                                                         ControlReporter report) {
  using A = ControlAction;
  if (!client_flag || !client_flag->load()) return perform_refusal(kControlRevokedText);
  const ControlActionServices& actions = services.actions;

  // Monitor route changes: one at a time in the process.
  if (std::holds_alternative<A::SetMonitor>(action.value) || std::holds_alternative<A::ToggleMonitor>(action.value)) {
    const auto flag = services.monitor_job;
    bool expected = false;
    // Claims the flag in one step: a second request finds it true and is refused, not queued. A
    // missing flag counts as busy too.
    if (!flag || !flag->compare_exchange_strong(expected, true)) return perform_refusal(kAudioRouteBusyText);
    const MonitorRequest request = std::holds_alternative<A::ToggleMonitor>(action.value) ? MonitorRequest::kToggle
                                   : std::get<A::SetMonitor>(action.value).enabled       ? MonitorRequest::kOn
                                                                                          : MonitorRequest::kOff;
    OnceControlReporter once(std::move(report));
    const bool started = start_control_thread("monitor-control", [actions, request, client_flag, flag, once] {
      report_control_guarded(once.reporter(), [&]() -> ControlOutcome {
        if (!actions.monitor_route) return perform_refusal(kControlFailedText);
        // The route change takes a removal flag: the client's, as it stands when the job starts.
        const std::atomic<bool> revoked(!client_flag->load());
        return actions.monitor_route(request, &revoked);
      });
      // Cleared only after the outcome was reported, so a request sent straight after that report
      // may briefly still find the route busy.
      flag->store(false, std::memory_order_release);
    });
    // The body never ran, so the flag it would have cleared is cleared here; otherwise every later
    // monitor request would be refused.
    if (!started) {
      flag->store(false, std::memory_order_release);
      return perform_refusal(kMonitorStartFailedText);
    }
    return {};
  }

  // Soundboard plays: at most 8 in flight.
  if (std::holds_alternative<A::PlaySound>(action.value) || std::holds_alternative<A::PlaySituation>(action.value)) {
    const auto count = control_sound_requests();
    std::uint32_t seen = count->load();
    // A failed exchange reloads `seen`, so the limit is tested again on the fresh value. With 7 in
    // flight, two racing requests both read 7; one stores 8, the other then sees 8 and is refused.
    // A plain increment could pass the limit.
    do {
      if (seen >= kMaxControlSoundRequests) return perform_refusal(kSoundRequestsBusyText);
    } while (!count->compare_exchange_weak(seen, seen + 1));
    // Read before the thread starts, so the task carries the counts as they stood at the request.
    // Read on the thread, they would already include a stop made in between.
    StopGenerations generations;
    if (actions.soundboard != nullptr) {
      if (const auto* situation = std::get_if<A::PlaySituation>(&action.value); situation && actions.situations) {
        generations = read_stop_generations(*actions.soundboard, *actions.situations, situation->id);
      } else {
        generations.soundboard = actions.soundboard->stop_generation.load(std::memory_order_acquire);
      }
    }
    OnceControlReporter once(std::move(report));
    SoundboardControlTask task{action, client_flag, generations, once.reporter(), count};
    const bool started = start_control_thread("control-sound", [actions, task = std::move(task), once]() mutable {
      // Copied first, because the task is moved away below and the catch block still needs the
      // counter.
      const auto in_flight = task.in_flight;
      try {
        perform_soundboard_control_action(actions, std::move(task));
      } catch (...) {
        // The task gives its slot back after it reported; here it did neither.
        once.report_crash();
        in_flight->fetch_sub(1, std::memory_order_acq_rel);
      }
    });
    if (!started) {
      count->fetch_sub(1, std::memory_order_acq_rel);
      return perform_refusal(kSoundStartFailedText);
    }
    return {};
  }

  // Voice selection: one loading at a time, on its own thread.
  if (const auto* select = std::get_if<A::SelectVoice>(&action.value)) {
    auto guard = begin_voice_selection(*actions.control.live, actions.control.events, select->target);
    if (!guard) return perform_refusal(guard.error().text());
    // The lease gets the client's shared flag itself, unlike the monitor route, which gets a copy
    // of its value.
    if (auto& lease = guard->lease()) lease->attach_validity(client_flag);
    OnceControlReporter once(std::move(report));
    // Shared with the thread's closure so that the guard can still be reached here if the thread
    // does not start.
    auto task = std::make_shared<ControlVoiceTask>(ControlVoiceTask{action, std::move(*guard), once.reporter()});
    const bool started = start_control_thread("external-voice-control", [actions, task, once] {
      try {
        control_perform_action_task(actions, std::move(*task));
      } catch (...) {
        once.report_crash();
      }
    });
    // Moving the guard into a block of its own destroys it before the refusal returns, without
    // waiting for the last holder of the task.
    if (!started) {
      { const VoiceActivationGuard released(std::move(task->guard)); }
      return perform_refusal(kVoiceLoaderStartFailedText);
    }
    return {};
  }

  // Quick adjustments, inline with the client's flag; a bypass turned off may start deferred audio.
  const bool adjustment = std::visit(
      [](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        // An adjustment kind missing from this list still runs, but in the last branch, under the
        // voice switch mutex and without the client's flag.
        return std::is_same_v<T, A::SetBypass> || std::is_same_v<T, A::ToggleBypass> || std::is_same_v<T, A::AiOff> ||
               std::is_same_v<T, A::EffectsOff> || std::is_same_v<T, A::SetPitchShift> ||
               std::is_same_v<T, A::AdjustPitchShift> || std::is_same_v<T, A::SetFormantShift> ||
               std::is_same_v<T, A::AdjustFormantShift> || std::is_same_v<T, A::SetMacro> ||
               std::is_same_v<T, A::AdjustMacro>;
      },
      action.value);
  if (adjustment) {
    const auto* bypass = std::get_if<A::SetBypass>(&action.value);
    // Turning bypass on cannot start audio. A toggle may have gone either way, so it counts as
    // possible here and audio_start_pending decides from the state after the change.
    const bool may_start_audio =
        (bypass != nullptr && !bypass->enabled) || std::holds_alternative<A::ToggleBypass>(action.value);
    ControlOutcome done;
    try {
      done = perform_control_adjustment(actions, action, client_flag);
    } catch (const std::exception& error) {
      base::logger("app.control")->error("A control action ended early: {}", error.what());
      done = perform_refusal(kControlActionCrashedText);
    }
    // From here the audio thread owns the report: the operation ends with the outcome of the
    // start, not with that of the adjustment.
    if (done && may_start_audio && audio_start_pending(*actions.control.live)) {
      OnceControlReporter once(std::move(report));
      const bool started = start_control_thread("control-audio-start", [actions, once] {
        try {
          control_resume_audio_task(actions, once.reporter());
        } catch (...) {
          once.report_crash();
        }
      });
      if (!started) return perform_refusal(kAudioStartFailedText);
      return {};
    }
    if (report) report(done);
    return {};
  }

  // Everything else inline under the voice switch mutex, so it never overlaps another holder.
  ControlOutcome done;
  {
    auto held = actions.control.live->voice_switching().voice_switch_slot->lock();
    if (!held) return perform_refusal(kVoiceControlUnavailableText);
    // Checked again because the wait for the slot can be long, and turning the connection off
    // clears the client flags while holding this same slot.
    if (!client_flag->load()) {
      done = perform_refusal(kControlRevokedText);
    } else {
      try {
        done = perform_control_action(actions, action);
      } catch (const std::exception& error) {
        base::logger("app.control")->error("A control action ended early: {}", error.what());
        done = perform_refusal(kControlActionCrashedText);
      }
    }
  }
  // Reported after the slot is released, so the reporter's own locking never happens under the
  // voice switch mutex.
  if (report) report(done);
  return {};
}

}  // namespace kivo::app
