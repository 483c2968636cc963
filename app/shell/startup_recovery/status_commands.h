#pragma once
// The front end's status and start-up commands: get_status, record_startup_milestone,
// get_previous_startup_failure, acknowledge_previous_startup_failure and get_startup_status.
//
// The milestone `ui_ready` also finishes the start (StartupCompletion): it confirms a software
// rendering recovery, and once per process it starts the GPU change notification and schedules
// the start-up maintenance of the optional GPU runtime.
//
// All but get_previous_startup_failure run on the window's event-loop thread inside the dispatch;
// that one reads the launch records on the runtime's blocking pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "kivo-base/error.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;
struct RuntimeMutationCoordinator;

// The start-up milestones the front end may send, with their diagnostic stages.
struct StartupMilestone {
  std::string_view name;
  int diagnostic_stage;
};
// The milestone of exactly `name` (case-sensitive, untrimmed), or none.
std::optional<StartupMilestone> find_startup_milestone(std::string_view name);

// What ui_ready starts, at most once per process each, and the start-up facts these commands read
// that other modules own. The application run makes one and manages it; tests make their own.
// Thread-safe: the once-marks are atomics set by exchange before the work.
class StartupCompletion {
 public:
  using ThreadBody = std::move_only_function<void()>;
  using ThreadStarter = std::function<base::Result<base::NamedThread>(std::string name, ThreadBody body)>;

  struct Services {
    // Starts a named thread; the default is NamedThread::start with the system's stack size.
    ThreadStarter start_thread = {};
    // The blocking job of get_previous_startup_failure: the answer's JSON text.
    std::function<std::string()> previous_failure = {};
    // The process's count of renderer reloads; the default is the web process failure handler's.
    std::function<std::uint32_t()> renderer_reloads = {};
    // The repair pass of the optional GPU runtime folder; the default works on this user's folder.
    std::function<void()> runtime_maintenance = {};
  };

  StartupCompletion();
  explicit StartupCompletion(Services services);
  StartupCompletion(const StartupCompletion&) = delete;
  StartupCompletion& operator=(const StartupCompletion&) = delete;
  // Joins the maintenance thread.
  ~StartupCompletion();

  // The steps of ui_ready that follow the record: recovery confirmation on every call, the two
  // once-per-process starts on the first call that gets to them.
  void finish_start(RuntimeMutationCoordinator& coordinator);

  std::string previous_failure() const { return services_.previous_failure(); }
  std::uint32_t renderer_reloads() const { return services_.renderer_reloads(); }

 private:
  void start_gpu_environment();
  void schedule_runtime_maintenance(RuntimeMutationCoordinator& coordinator);

  Services services_;
  std::atomic<bool> gpu_environment_started_{false};
  std::atomic<bool> maintenance_scheduled_{false};
  std::mutex maintenance_lock_;
  base::NamedThread maintenance_;
};

// Clears the coordinator's change mark while `mutation_id` holds it; returns whether it did.
bool clear_runtime_mutation(RuntimeMutationCoordinator& coordinator, std::string_view mutation_id);

// The status object: isRunning, isModelLoaded, pitchShift, blockSizeMs, monitorRoute,
// primaryOutputDegraded, in order.
std::string app_status_json(LiveVoice& live);
// Records `milestone` for the running launch; "unsupported startup milestone" for a name outside
// the table, with nothing recorded.
base::Result<void> record_startup_milestone(StartupCompletion& completion, RuntimeMutationCoordinator& coordinator,
                                            std::string_view milestone);
// Marks the unreported launches of `launch_id` as reported and rewrites the history; whether any
// was newly marked.
bool acknowledge_previous_startup_failure(std::string_view launch_id);
// safeMode, safeModeReason, safeModeEntryPath, previousLaunchSafeMode, consecutiveFailedStarts,
// rendererReloads, recoveredVoices and recoveredSounds (what this start's library recoveries gave
// back: last_voice_library_recovery, last_sound_library_recovery), in order.
std::string startup_status_json(std::uint32_t renderer_reloads);

void bind_get_status(const commands::CommandContext& context, commands::Invocation&& call);
void bind_record_startup_milestone(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_previous_startup_failure(const commands::CommandContext& context, commands::Invocation&& call);
void bind_acknowledge_previous_startup_failure(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_startup_status(const commands::CommandContext& context, commands::Invocation&& call);

// Binds this module's rows of the command table.
void register_startup_recovery_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
