#pragma once
// The 25-second answer of the audio commands that touch devices: the work runs as one job on the
// runtime's blocking pool, and the command answers with the first of the work's outcome and the
// deadline. A timed-out job is not cancelled: it runs on to its end (it may still change and save
// the route) and its outcome is dropped.
//
//   run_audio_command_with_deadline(std::move(reply), *state.clock, [&state] { return Outcome(...); });
//
// The deadline is measured on `clock` from the moment the job was started, so tests drive it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "kivo-base/clock.h"

namespace kivo::app {

inline constexpr std::chrono::seconds kAudioCommandWait{25};
inline constexpr std::string_view kAudioCommandTimeoutText =
    "[AUDIO_DEVICE_TIMEOUT] Your audio devices took too long to respond. Refresh your devices and try again.";
inline constexpr std::string_view kAudioCommandStoppedText =
    "[AUDIO_COMMAND_FAILED] The audio change stopped unexpectedly. Try again.";

// One answer shared by the work and the deadline: the first to answer wins.
struct FirstAudioAnswer {
  explicit FirstAudioAnswer(commands::TaskReply reply_in) : reply(std::move(reply_in)) {}
  void answer(const commands::Outcome& outcome) {
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
    }
    changed.notify_all();
    reply(outcome);
  }
  commands::TaskReply reply;
  std::mutex mutex;
  std::condition_variable_any changed;
  bool answered = false;
};

// `work` returns a commands::Outcome and runs on the blocking pool.
template <class Work>
void run_audio_command_with_deadline(commands::TaskReply reply, const base::Clock& clock, Work work) {
  auto once = std::make_shared<FirstAudioAnswer>(std::move(reply));
  base::AsyncRuntime& runtime = once->reply.runtime();
  const auto deadline = clock.now_monotonic() + kAudioCommandWait;
  runtime.spawn_blocking(std::move(work), [once](auto done) {
    once->answer(done ? commands::Outcome(*done) : commands::fail(kAudioCommandStoppedText));
  });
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

}  // namespace kivo::app
