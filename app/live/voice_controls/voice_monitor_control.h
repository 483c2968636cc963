#pragma once
// The two kinds of control action that take long, each on a short-lived thread of its own: a
// voice selection ("voice-control") and a monitor route change ("monitor-control"). At most one
// of each runs in the process; a further request is refused at once, never queued.
//
//   auto guard = begin_voice_selection(live, events, target);   // lease, loading flag, pending voice
//   auto started = start_voice_control(threads, live, state, events, target, switch_voice);
//   auto started = start_monitor_control(threads, monitor_flag, MonitorRequest::kToggle, run_monitor_job);
//
// What the threads run is handed in: the switch to a voice while the lease is held, and the
// monitor job (which reports its own failure and is followed by clearing the monitor-job flag).
// The threads are owned by `ControlThreads` and joined once finished or when it goes away.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/error.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kMonitorRouteBusy = "[AUDIO_ROUTE_BUSY] Wait for the current audio route change to finish";
inline constexpr std::string_view kMonitorThreadFailed = "[CONTROL_FAILED] The monitor request could not start.";
inline constexpr std::string_view kVoiceThreadFailed = "[CONTROL_FAILED] The voice loader could not start.";

enum class MonitorRequest : std::uint8_t { kOn, kOff, kToggle };

// Threads of control runs, joined once finished (when the next starts) or at the end.
class ControlThreads {
 public:
  ControlThreads() = default;
  ControlThreads(const ControlThreads&) = delete;
  ControlThreads& operator=(const ControlThreads&) = delete;
  ~ControlThreads();

  // Error: the thread start's text.
  base::Result<void> start(std::string name, std::function<void()> body);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    base::NamedThread thread;
  };
  base::PoisonMutex<std::list<Entry>> entries_;
};

// The switch to the target while the lease is held; the lease is released when it returns.
using VoiceSwitchRun = std::function<base::Result<void>(const VoiceTarget& target, std::optional<VoiceSwitchLease> lease)>;
using MonitorJobRun = std::function<void(MonitorRequest request)>;

// Takes the voice switch slot, then the voice-loading flag, then marks the target pending.
// Errors: the slot's refusal text, or "[VOICE_ACTIVATION_BUSY] Another voice is already loading."
// when a selection runs; whatever was taken is given back.
base::Result<VoiceActivationGuard> begin_voice_selection(LiveVoice& live, const VoiceEventSink& events,
                                                         const VoiceTarget& target);

// begin_voice_selection, then the switch on a "voice-control" thread; a failure there is emitted
// as "control-action-error", then the guard is released and "control-state-changed" emitted.
base::Result<void> start_voice_control(ControlThreads& threads, LiveVoice& live, const VoiceEventSink& events,
                                       const VoiceTarget& target,
                                       VoiceSwitchRun switch_voice);

// Takes the monitor-job flag and runs the job on a "monitor-control" thread, clearing the flag
// at its end. Errors: kMonitorRouteBusy while one runs, kMonitorThreadFailed.
base::Result<void> start_monitor_control(ControlThreads& threads, std::shared_ptr<std::atomic<bool>> monitor_job,
                                         MonitorRequest request, MonitorJobRun run_monitor_job);

}  // namespace kivo::app
