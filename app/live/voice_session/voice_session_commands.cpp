/*
 * Runs the work behind the commands that start and stop the live voice and gives each command one
 * reply. A bound command hands a lambda to the runtime's blocking pool, and the lambda calls the
 * blocking body of the same name. The two conversion bodies first take `audio_command_lock`, so
 * they run one after the other, and all three bodies keep their route gate until they return. The
 * conversion commands also go through `run_with_deadline`, where a second job watches the clock
 * and `OnceReply` lets just the first answer through. The passthrough start has no deadline and
 * replies when its work ends.
 */
#include "app/live/voice_session/voice_session_commands.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/preprocessing_commands.h"
#include "app/live/voice_session/response_config_commands.h"
#include "app/live/voice_session/runtime_switch_commands.h"
#include "app/live/voice_session/session_metrics.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

// Counted from the moment the watching job starts to run, so time that job spends queued in the
// pool comes on top.
constexpr std::chrono::seconds kCommandWait{25};

// Folds a body's two strings into a command outcome: the error text becomes a failure, the success
// text a JSON string.
Outcome text_outcome(const std::expected<std::string, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return Reply(base::json::Value(*result));
}

// One answer for a command whose work may outlast its wait: the first of the work's result and
// the deadline answers.
struct OnceReply {
  explicit OnceReply(TaskReply reply) : reply(std::move(reply)) {}
  // True when this call answered.
  bool answer(const Outcome& outcome) {
    {
      // The lock covers just the test and the flag. The reply and the wake-up run after it is
      // released, so a slow reply never keeps the other side waiting on the mutex.
      std::lock_guard lock(mutex);
      if (answered) return false;
      answered = true;
    }
    // Ends the watching job's wait early; without it that job would hold its pool thread for the
    // rest of the 25 s.
    changed.notify_all();
    reply(outcome);
    return true;
  }
  TaskReply reply;
  std::mutex mutex;
  std::condition_variable_any changed;
  // Guarded by `mutex`; goes from false to true once and never back.
  bool answered = false;
};

// Runs `work` on the blocking pool and answers with its outcome, or with the device time-out text
// when it has not ended 25 s later; a failed job answers with the command-failed text.
template <class Work>
void run_with_deadline(TaskReply reply, const base::Clock& clock, Work work) {
  // Shared by the callbacks of both jobs, because either may finish last: after a time-out the
  // work still ends later and finds the reply already given.
  auto once = std::make_shared<OnceReply>(std::move(reply));
  // Read through `once`, since `reply` has been moved from by now.
  base::AsyncRuntime& runtime = once->reply.runtime();
  runtime.spawn_blocking(std::move(work), [once](auto result) {
    once->answer(result ? *result : commands::fail(kAudioCommandFailedText));
  });
  // The watcher takes a pool thread of its own while it waits, so one command can occupy two. It
  // holds `clock` by reference, so the clock must outlive it.
  runtime.spawn_blocking(
      [once, &clock] {
        std::unique_lock lock(once->mutex);
        // The predicate reads `answered` under the lock, so work that ended before the watcher
        // began counts as done. If the work answers just after the wait gives up, the time-out's
        // `answer` call returns false and sends nothing.
        const bool done = base::wait_until(clock, lock, once->changed, clock.now_monotonic() + kCommandWait, {},
                                           [&] { return once->answered; });
        return done;
      },
      [once](std::expected<bool, base::JobEnded> done) {
        // A watcher that never ran (the runtime shutting down) counts as done: nothing to answer.
        if (!done.value_or(true)) once->answer(commands::fail(kAudioDeviceTimeoutText));
      });
}

}  // namespace

std::expected<std::string, std::string> start_audio_passthrough(LiveVoice& live, const base::Clock& clock,
                                                                const EventSink& events,
                                                                const platform::Paths* paths) {
  if (live.state().studio_conversion_active->load()) {
    return std::unexpected(std::string("Wait for the Studio conversion to finish before starting live mode."));
  }
  // The gate's result stays in a local until the function returns, so the route operation covers
  // the whole engine start and not just this check.
  auto gate = live.state().routing->audio_route_gate->try_begin(AudioRouteOperation::kStartAudio);
  if (!gate) return std::unexpected(std::move(gate.error()));
  // This guard is also kept to the end: while the engine starts, no other holder of the lock can
  // put a Studio recording in place after the check below.
  auto recording = hold(*live.state().studio_recording);
  if (recording->has_value()) {
    return std::unexpected(std::string("Stop the Studio recording before starting live mode."));
  }
  return start_audio_engine_thread(live, clock, events, paths);
}

std::expected<std::string, std::string> start_conversion(LiveVoice& live, const base::Clock& clock, const EventSink& events,
                                                         const platform::Paths* paths) {
  // Taken before any check, so a start and a stop of the conversion can't interleave between the
  // checks and the flag changes.
  std::lock_guard command(live.state().routing->audio_command_lock);
  if (live.state().studio_conversion_active->load()) {
    return std::unexpected(std::string("Wait for the Studio conversion to finish before starting voice effects."));
  }
  auto gate = live.state().routing->audio_route_gate->try_begin(AudioRouteOperation::kStartConversion);
  if (!gate) return std::unexpected(std::move(gate.error()));
  // Each of these locks is a temporary and is released at the end of its own line, so the model
  // and worker are known to be present just at that moment.
  if (*hold(*live.state().active_ai_model) == nullptr) return std::unexpected(std::string("Models not loaded"));
  if (*hold(*live.state().inference_worker) == nullptr) return std::unexpected(std::string("Models not loaded"));
  if (live.state().audio_running->load()) return std::unexpected(std::string("Already running"));
  // Both flags change before the engine thread starts, so it starts in conversion mode. `exchange`
  // hands back the old values for the failure path.
  const bool rvc_before = live.state().ai_processing_enabled->exchange(true);
  const bool passthrough_before = live.state().passthrough_active->exchange(false);
  auto started = start_audio_engine_thread(live, clock, events, paths);
  // A failed start must leave the mode as it was: if passthrough was on before the call, it is on
  // again after it, and no event goes out.
  if (!started) {
    live.state().ai_processing_enabled->exchange(rvc_before);
    live.state().passthrough_active->exchange(passthrough_before);
    return started;
  }
  emit_conversion_started(events);
  emit_status_changed(events, live);
  return started;
}

// Waits on the same lock as `start_conversion`, so a stop sent during a slow start runs after it;
// seen from the front end, that stop may time out first and still take effect later.
std::expected<std::string, std::string> stop_conversion(LiveVoice& live, const EventSink& events) {
  std::lock_guard command(live.state().routing->audio_command_lock);
  auto gate = live.state().routing->audio_route_gate->try_begin(AudioRouteOperation::kStopConversion);
  if (!gate) return std::unexpected(std::move(gate.error()));
  return stop_voice_conversion(live, events);
}

void bind_start_audio_passthrough(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "start_audio_passthrough", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock) {
        // The job holds `live` and `clock` by reference, so both must outlive it. `paths` is null
        // when the app has no such state registered.
        reply.runtime().spawn_blocking(
            [&live, &clock, events = session_events(handle), paths = handle.try_state<platform::Paths>()] {
              return start_audio_passthrough(live, clock, events, paths);
            },
            [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> started) {
              // Two layers of failure: the outer one means the job itself ended without a result,
              // the inner one, turned into a reply by `text_outcome`, is the start's own refusal.
              if (!started) return reply(commands::fail("Audio startup stopped unexpectedly."));
              reply(text_outcome(*started));
            });
      },
      commands::Handle{}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"});
}

void bind_start_conversion(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "start_conversion", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock) {
        run_with_deadline(std::move(reply), clock,
                          [&live, &clock, events = session_events(handle),
                           paths = handle.try_state<platform::Paths>()] {
          return text_outcome(start_conversion(live, clock, events, paths));
        });
      },
      commands::Handle{}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"});
}

void bind_stop_conversion(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "stop_conversion", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock) {
        run_with_deadline(std::move(reply), clock, [&live, &clock, events = session_events(handle)] {
          return text_outcome(stop_conversion(live, events));
        });
      },
      commands::Handle{}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"});
}

void register_voice_session_commands(commands::CommandRegistry& registry) {
  registry.bind("start_audio_passthrough", &bind_start_audio_passthrough);
  registry.bind("start_conversion", &bind_start_conversion);
  registry.bind("stop_conversion", &bind_stop_conversion);
  register_runtime_switch_commands(registry);
  register_response_config_commands(registry);
  register_preprocessing_commands(registry);
  register_session_metrics_commands(registry);
}

}  // namespace kivo::app
