#include "app/shell/window_lifecycle/quit_sequence.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/audio_session.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_shortcuts/shortcut_registrations.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/panic.h"

namespace kivo::app {
namespace {

// The completion channel: the clean-up thread's end closes it when it is dropped, also while
// unwinding or when the thread never started.
struct Completion {
  std::mutex lock;
  std::condition_variable_any changed;
  bool closed = false;
};

class CompletionSender {
 public:
  explicit CompletionSender(std::shared_ptr<Completion> channel) : channel_(std::move(channel)) {}
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  ~CompletionSender() {
    {
      std::lock_guard guard(channel_->lock);
      channel_->closed = true;
    }
    channel_->changed.notify_all();
  }

 private:
  std::shared_ptr<Completion> channel_;
};

}  // namespace

void run_quit_sequence(const QuitSequence& sequence) {
  const base::Clock& clock = sequence.clock ? *sequence.clock : base::real_clock();
  auto channel = std::make_shared<Completion>();
  {
    auto sender = std::make_unique<CompletionSender>(channel);
    // The process's job threads own it: a clean-up that overruns its limit must not hold back
    // the exit, which waits for them only so long.
    (void)base::process_job_threads().start(
        "kivo-quit-cleanup", 0, [cleanup = sequence.cleanup, sender = std::move(sender)]() mutable {
          (void)base::catch_panic([&] {
            if (cleanup) cleanup();
          });
          sender.reset();
        });
  }
  const auto deadline = clock.now_monotonic() + kQuitCleanupLimit;
  std::unique_lock lock(channel->lock);
  (void)base::wait_until(clock, lock, channel->changed, deadline, {}, [&] { return channel->closed; });
  lock.unlock();
  if (sequence.request_exit) sequence.request_exit(kQuitExitCode);
}

void run_quit_audio_cleanup(platform::shell::App& app) {
  // The conversion and the audio stop first, then every sound, and every global shortcut is given
  // back to the system.
  auto* live = app.try_state<LiveVoice>();
  if (live != nullptr) {
    (void)stop_voice_conversion(*live, [&app](std::string event, base::json::Value payload) {
      app.emit(std::move(event), std::move(payload));
    });
  }
  if (auto* soundboard = app.try_state<SoundboardState>()) (void)stop_all_sound_sessions(*soundboard);
  if (auto* shortcuts = app.try_state<SoundboardShortcuts>()) unregister_every_shortcut(*shortcuts);
}

bool start_quit(platform::shell::App& app) {
  return base::process_job_threads()
      .start("kivo-quit", 0,
             [&app] {
               (void)base::catch_panic([&app] {
                 run_quit_sequence({.clock = nullptr,
                                    .cleanup = [&app] { run_quit_audio_cleanup(app); },
                                    .request_exit = [&app](int code) { app.request_exit(code); }});
               });
             })
      .has_value();
}

}  // namespace kivo::app
