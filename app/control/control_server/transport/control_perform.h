#pragma once
// What a control session reaches of the application, and the perform step that carries out a
// paired client's admitted action.
//
//   auto started = perform_control_request(services, action, client_flag, report);
//   if (!started) record_failure(started.error());   // refused at once: nothing runs
//
// The perform step runs monitor changes on a "monitor-control" thread (one at a time in the
// process, sharing the shortcut worker's flag), plays on "control-sound" threads (at most 8 in
// flight), a voice selection on an "external-voice-control" thread and a deferred audio start
// after a bypass change on "control-audio-start"; every other action runs before it returns. The
// process's job threads own those threads, as an action outlives its session; each reports
// through `report` exactly once, also when its body throws (then with
// "[CONTROL_ACTION_FAILED] ..."), so no operation stays accepted for ever.
//
// Threads: the caller is the session's blocking worker (inline actions wait for the voice switch
// mutex and for files); the reporter runs on whichever thread finishes the action.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/control/control_server/action_executor.h"
#include "app/control/control_server/control_catalog.h"
#include "app/control/control_server/control_state.h"
#include "app/live/voice_session/monitor_transition.h"  // kControlRevokedText

namespace kivo::app {

inline constexpr std::string_view kAudioRouteBusyText =
    "[AUDIO_ROUTE_BUSY] Wait for the current audio route change to finish";
inline constexpr std::string_view kSoundRequestsBusyText = "[CONTROL_BUSY] Wait for the current sound requests.";
inline constexpr std::string_view kMonitorStartFailedText = "[CONTROL_FAILED] The monitor request could not start.";
inline constexpr std::string_view kSoundStartFailedText = "[CONTROL_FAILED] The sound request could not start.";
inline constexpr std::string_view kVoiceLoaderStartFailedText = "[CONTROL_FAILED] The voice loader could not start.";
inline constexpr std::string_view kAudioStartFailedText = "[CONTROL_FAILED] Audio could not start.";
inline constexpr std::string_view kControlActionCrashedText = "[CONTROL_ACTION_FAILED] This action ended early.";
inline constexpr std::uint32_t kMaxControlSoundRequests = 8;

// Event kinds the sessions and the broadcast are told about: "control-state-changed",
// "control-catalog-changed" and "control-catalog-dirty".
enum class ControlNotice { kState, kCatalog, kCatalogDirty };

// The sessions' side of "control-state-changed" and "control-catalog-changed": listeners that
// only count and wake, added and removed as sessions come and go. Handlers never wait for a
// session. One per process.
class ControlEventHub {
 public:
  using Listener = std::function<void(ControlNotice)>;
  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t id);
  void notify(ControlNotice notice);
  std::size_t listeners();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
};
ControlEventHub& control_event_hub();

// The application as a control session sees it.
struct ControlSessionServices {
  ControlActionServices actions;                    // clock, folders, events, the executor's parts
  std::shared_ptr<std::atomic<bool>> monitor_job;   // the shortcut worker's monitor-job flag
  std::function<std::expected<ControlStateSnapshot, std::string>()> build_state;
  std::function<std::expected<ControlCatalog, std::string>()> build_catalog;
  // Runs a job on the blocking pool; empty: on a "control-blocking" thread that the server owns
  // and joins when it shuts down.
  std::function<void(std::function<void()>)> run_blocking;
  ControlEventHub* hub = nullptr;                   // null: the process's hub
};

// The sound requests of clients in flight in the process.
std::shared_ptr<std::atomic<std::uint32_t>> control_sound_requests();

// True when bypass is off, the engine is not running and a deferred start is recorded.
bool audio_start_pending(const LiveVoice& live);

std::expected<void, std::string> perform_control_request(const ControlSessionServices& services,
                                                         const ControlAction& action,
                                                         const std::shared_ptr<std::atomic<bool>>& client_flag,
                                                         ControlReporter report);

}  // namespace kivo::app
