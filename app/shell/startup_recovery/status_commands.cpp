/*
 * Answers the front end's questions about the running voice and the start of the program, and
 * records the start-up milestones it sends. A milestone is looked up in a fixed table, recorded,
 * and for ui_ready passed on to StartupCompletion, which confirms a rendering recovery and starts
 * maintenance on its own thread. That thread and the rest of the program share the runtime
 * coordinator: a change mark with a unique id is set before the thread starts and cleared when the
 * pass ends. The launch history is read for status replies and rewritten under its lock when a
 * failure is acknowledged. The last function binds these commands together with the safe-mode
 * ones.
 */
#include "app/shell/startup_recovery/status_commands.h"

#include <array>
#include <exception>
#include <utility>

#include "app/base/logging/launch_history.h"
#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/gpu_runtime/runtime_setup/startup_runtime_maintenance.h"
#include "app/inference/runtime_package/installed_runtime_package.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/live/live_voice/live_voice.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/startup_recovery/previous_startup_failure.h"
#include "app/shell/startup_recovery/process_failure.h"
#include "app/shell/startup_recovery/safe_mode_commands.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/voice_setup/audio_routes/monitor_route_status.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/panic.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;

auto log() { return base::logger("app.startup"); }

// The only names accepted from the front end, each with the number put in the diagnostic log. The
// array size is written out, so a new row needs the count raised too.
constexpr std::array<StartupMilestone, 11> kMilestones{{
    {"frontend_bootstrap_started", 15},
    {"frontend_module_loaded", 16},
    {"frontend_module_failed", 17},
    {"react_committed", 18},
    {"shell_visible", 19},
    {"splash_completed", 20},
    {"audio_init_started", 21},
    {"audio_ready", 22},
    {"audio_degraded", 23},
    {"ui_ready", 24},
    {"frontend_render_failed", 35},
}};
// Must stay equal to a name in the table above, because it is compared with the row that was
// found; otherwise finish_start would not run.
constexpr std::string_view kUiReady = "ui_ready";
constexpr int kDiagnosticRecoverySucceeded = 31;

// The body is move-only, so it is moved into a mutable lambda. catch_panic keeps a panic inside
// the thread, and its result is dropped on purpose: a body that wants a failure logged must do so
// itself.
base::Result<base::NamedThread> start_named_thread(std::string name, StartupCompletion::ThreadBody body) {
  return base::NamedThread::start(std::move(name), 0, [body = std::move(body)]() mutable {
    (void)base::catch_panic([&] { body(); });
  });
}

// Fills only the empty entries, so a test can replace one service and keep the other defaults.
// Afterwards no entry is empty, which is why the rest of the class calls them unchecked.
StartupCompletion::Services with_defaults(StartupCompletion::Services services) {
  if (!services.start_thread) services.start_thread = start_named_thread;
  if (!services.previous_failure) services.previous_failure = [] { return previous_startup_failure(startup_clock()); };
  if (!services.renderer_reloads) services.renderer_reloads = renderer_reload_count;
  if (!services.runtime_maintenance) {
    services.runtime_maintenance = [] {
      run_startup_runtime_maintenance(runtime_packs_dir(platform::Paths::from_process()), trusted_runtime_manifest_keys(),
                                      kRuntimeAppVersion);
    };
  }
  return services;
}

// Confirms that the software rendering chosen after a failed hardware start worked.
void confirm_rendering_recovery() {
  // A launch that uses software rendering for another reason, such as a stored setting, proves
  // nothing about the recovery and is left alone.
  if (launch_mode().rendering_reason != UiRenderingReason::kAutomaticRecovery) return;
  with_startup_state([](StartupStateRecord& record) {
    // Changed and saved inside one with_startup_state call, so the record in memory and the saved
    // one get the mark together.
    record.recovery_succeeded = true;
    save_startup_state(record);
  });
  // Best effort: the registry keeps the choice for the next start when it can.
  (void)persist_ui_hardware_acceleration_disabled(true, true);
  append_startup_diagnostic(kDiagnosticRecoverySucceeded);
}

}  // namespace

std::optional<StartupMilestone> find_startup_milestone(std::string_view name) {
  // Exact comparison: "ui_ready" gives the row with stage 24, while "UI_READY" or "ui_ready " with
  // a trailing space gives none.
  for (const StartupMilestone& milestone : kMilestones) {
    if (milestone.name == name) return milestone;
  }
  return std::nullopt;
}

StartupCompletion::StartupCompletion() : StartupCompletion(Services{}) {}

StartupCompletion::StartupCompletion(Services services) : services_(with_defaults(std::move(services))) {}

// The thread uses services_ and the coordinator, so it must end before the members go away, and
// the coordinator must outlive this object. The join waits for a running pass to finish; with no
// thread stored there is nothing to join.
StartupCompletion::~StartupCompletion() {
  std::lock_guard lock(maintenance_lock_);
  if (maintenance_.joinable()) maintenance_.join();
}

void StartupCompletion::finish_start(RuntimeMutationCoordinator& coordinator) {
  confirm_rendering_recovery();
  start_gpu_environment();
  schedule_runtime_maintenance(coordinator);
}

void StartupCompletion::start_gpu_environment() {
  // exchange returns the old value: the first caller gets false and goes on, later ones get true
  // and leave, even if two arrive together.
  if (gpu_environment_started_.exchange(true)) return;
  // This build has no GPU change notification loop to run on "gpu-environment".
  log()->warn("GPU change notification thread unavailable; timed cache expiry remains active");
}

// Claims the coordinator, then runs the maintenance pass on its own thread. The claim is made here
// and not in the thread, so the runtime is already marked as changing when this returns after a
// successful start.
void StartupCompletion::schedule_runtime_maintenance(RuntimeMutationCoordinator& coordinator) {
  if (maintenance_scheduled_.exchange(true)) return;
  std::string mutation_id;
  {
    // The lock covers both the check and the claim, so nobody can become a user or start a change
    // between them. It is released before the thread starts, because clear_runtime_mutation takes
    // the same lock.
    auto mutation = hold(coordinator.inner);
    // Either condition is enough to defer: with changing false and users at 1, the pass does not
    // start.
    if (mutation->changing || mutation->users != 0) {
      log()->info("Optional runtime startup maintenance deferred: code={} retryable={}", "AlreadyRunning", true);
      return;
    }
    // A fresh id ties the mark to this pass, so the clean-up can remove this mark and no other.
    // The local copy is what the thread keeps.
    mutation_id = base::uuid_v4();
    mutation->changing = true;
    mutation->mutation_id = mutation_id;
  }
  // The pass ends by handing the coordinator back, whatever it did.
  auto started = services_.start_thread("optional-runtime-maintenance", [this, &coordinator, mutation_id] {
    // A standard exception is logged here and control still reaches the clear below; if it
    // escaped, the mark would stay set.
    try {
      services_.runtime_maintenance();
    } catch (const std::exception& fault) {
      log()->error("Optional runtime maintenance failed: {}", fault.what());
    }
    clear_runtime_mutation(coordinator, mutation_id);
  });
  if (!started) {
    // Without the thread nobody would ever clear the mark, and every runtime use would be
    // refused as busy: hand it back before allowing a later ui_ready to try again.
    clear_runtime_mutation(coordinator, mutation_id);
    // Reset only after the mark is gone, so that a new attempt does not find the coordinator busy
    // with this failed one.
    maintenance_scheduled_.store(false);
    log()->error("Optional runtime maintenance could not be scheduled: {}", started.error().text());
    return;
  }
  // Guards the handle against the destructor, which joins under the same lock. The thread itself
  // does not take this lock, so a join cannot block on it.
  std::lock_guard lock(maintenance_lock_);
  maintenance_ = std::move(*started);
}

bool clear_runtime_mutation(RuntimeMutationCoordinator& coordinator, std::string_view mutation_id) {
  auto mutation = hold(coordinator.inner);
  // Both tests matter: without the id comparison, a late clean-up could remove the mark of a
  // different change. A second call with the same id returns false, since the first one reset it.
  if (!mutation->changing || mutation->mutation_id != mutation_id) return false;
  mutation->changing = false;
  mutation->mutation_id.reset();
  return true;
}

std::string app_status_json(LiveVoice& live) {
  const bool fast_voice_loaded = live.is_fast_voice_active();
  const bool running = live.is_audio_running();
  // The slot's lock lasts only for this statement, as the guard is a temporary; just the yes or no
  // is kept.
  const bool backend_active = hold(*live.voice_switching().backend_activation_slot)->active_backend.has_value();
  std::int32_t pitch_shift = 0;
  std::uint32_t block_size = 0;
  {
    // Both numbers are copied under one lock, so they belong to the same state of the settings.
    // The block ends the lock before the route is queried and the text is built.
    const auto settings = hold(live.pipeline_settings().voice_pipeline_settings);
    pitch_shift = settings->pitch_shift;
    block_size = settings->block_size_ms;
  }
  const MonitorRouteStatus route = live.monitor_route_status();

  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("isRunning");
  out.boolean(running);
  out.key("isModelLoaded");
  // Either kind of voice counts as a loaded model: with no fast voice but an active backend this
  // is still true.
  out.boolean(fast_voice_loaded || backend_active);
  out.key("pitchShift");
  out.signed_integer(pitch_shift);
  out.key("blockSizeMs");
  out.unsigned_integer(block_size);
  out.key("monitorRoute");
  route.serialize(out);
  // The running voice reaches no virtual cable: its cable is gone or its server is away.
  out.key("primaryOutputDegraded");
  // Uses the running flag read at the top, so a stopped voice gives false without asking for the
  // output's state.
  out.boolean(running && live.is_primary_output_degraded());
  out.end_object();
  return out.take();
}

base::Result<void> record_startup_milestone(StartupCompletion& completion, RuntimeMutationCoordinator& coordinator,
                                            std::string_view milestone) {
  const auto found = find_startup_milestone(milestone);
  // Rejected before any record is touched, so an unknown name leaves neither a stage nor a
  // diagnostic behind.
  if (!found) return base::fail("unsupported startup milestone");
  // The diagnostic line follows only when record_startup_stage returns true.
  if (record_startup_stage(found->name)) append_startup_diagnostic(found->diagnostic_stage);
  // Does not depend on the result above: each ui_ready reaches finish_start, whose own marks keep
  // the once-only work from repeating.
  if (found->name == kUiReady) completion.finish_start(coordinator);
  return {};
}

bool acknowledge_previous_startup_failure(std::string_view launch_id) {
  const auto file = startup_history_path();
  if (!file) return false;
  // Held from the load to the save. Without it, another holder of this lock could write in between
  // and have its change overwritten by this older copy.
  std::lock_guard lock(startup_history_lock());
  StartupHistory history = load_startup_history(*file);
  bool marked = false;
  for (LaunchSummary& launch : history.launches) {
    // The loop does not stop at the first match, so all entries sharing the id are marked. Entries
    // already reported are skipped, so repeating the call returns false.
    if (launch.launch_id == launch_id && !launch.reported) {
      launch.reported = true;
      marked = true;
    }
  }
  // Runs even when nothing was marked, so the file is rewritten in its sanitized form each time.
  // The history is moved from and must not be used afterwards.
  save_startup_history(*file, sanitize_startup_history(std::move(history)));
  return marked;
}

std::string startup_status_json(std::uint32_t renderer_reloads) {
  const StartupHistory history = load_launch_history();
  const LaunchMode mode = launch_mode();
  const auto entry_path = safe_mode_entry_path();

  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("safeMode");
  // Safe mode has no flag of its own here: having a reason is what counts as being in it, so the
  // two fields cannot disagree.
  out.boolean(mode.safe_mode_reason.has_value());
  out.key("safeModeReason");
  if (mode.safe_mode_reason) {
    out.string(serialized(*mode.safe_mode_reason));
  } else {
    out.null();
  }
  out.key("safeModeEntryPath");
  // An entry path is reported only together with a reason; a path found during a normal launch is
  // written as null.
  if (mode.safe_mode_reason && entry_path) {
    out.string(serialized(*entry_path));
  } else {
    out.null();
  }
  out.key("previousLaunchSafeMode");
  // The emptiness test must come first, since back() on an empty list is undefined. With no
  // history the answer is false.
  out.boolean(!history.launches.empty() && history.launches.back().safe_mode);
  out.key("consecutiveFailedStarts");
  out.unsigned_integer(consecutive_failed_starts(history.launches));
  out.key("rendererReloads");
  out.unsigned_integer(renderer_reloads);
  out.key("recoveredVoices");
  out.unsigned_integer(last_voice_library_recovery().total());
  out.key("recoveredSounds");
  out.unsigned_integer(last_sound_library_recovery());
  out.end_object();
  return out.take();
}

void bind_get_status(const commands::CommandContext& context, commands::Invocation&& call) {
  // The handler gets the live voice as managed state, so the front end sends no arguments.
  commands::run_immediate(
      "get_status", context, std::move(call),
      [](LiveVoice& live) -> Outcome { return Reply::text(app_status_json(live)); }, State<LiveVoice>{"live"});
}

void bind_record_startup_milestone(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "record_startup_milestone", context, std::move(call),
      [](StartupCompletion& completion, RuntimeMutationCoordinator& coordinator, const std::string& milestone) -> Outcome {
        // Only the error's text crosses to the front end; a recorded milestone is answered with an
        // empty reply.
        if (auto recorded = record_startup_milestone(completion, coordinator, milestone); !recorded) {
          return commands::fail(recorded.error().text());
        }
        return Reply();
      },
      State<StartupCompletion>{"app"}, State<RuntimeMutationCoordinator>{"app"}, Arg<std::string>{"milestone"});
}

void bind_get_previous_startup_failure(const commands::CommandContext& context, commands::Invocation&& call) {
  // Runs as a task because the work is done elsewhere: the blocking job makes the text, and the
  // second callback sends it through its own copy of `reply`. The job holds `completion` by
  // reference, so that object must outlive it.
  commands::run_task("get_previous_startup_failure", context, std::move(call),
                     [](commands::TaskReply reply, StartupCompletion& completion) {
                       reply.runtime().spawn_blocking(
                           [&completion] { return completion.previous_failure(); },
                           [reply](std::expected<std::string, base::JobEnded> answer) {
                             // A job that ended without an answer is reported as the JSON text
                             // null, not as a failed command.
                             reply(Reply::text(answer ? std::move(*answer) : std::string("null")));
                           });
                     },
                     State<StartupCompletion>{"app"});
}

void bind_acknowledge_previous_startup_failure(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "acknowledge_previous_startup_failure", context, std::move(call),
      [](const std::string& launch_id) -> Outcome { return Reply(acknowledge_previous_startup_failure(launch_id)); },
      Arg<std::string>{"launchId"});
}

void bind_get_startup_status(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_startup_status", context, std::move(call),
      [](StartupCompletion& completion) -> Outcome {
        // The reload count is fetched here and passed in, so startup_status_json does not depend
        // on StartupCompletion.
        return Reply::text(startup_status_json(completion.renderer_reloads()));
      },
      State<StartupCompletion>{"app"});
}

// Also binds the commands of safe_mode_commands.h. Each name is repeated in the run call of its
// binding, so a rename has to change both places as well as the front end.
void register_startup_recovery_commands(commands::CommandRegistry& registry) {
  registry.bind("get_status", &bind_get_status);
  registry.bind("record_startup_milestone", &bind_record_startup_milestone);
  registry.bind("get_previous_startup_failure", &bind_get_previous_startup_failure);
  registry.bind("acknowledge_previous_startup_failure", &bind_acknowledge_previous_startup_failure);
  registry.bind("get_startup_status", &bind_get_startup_status);
  registry.bind("restart_without_safe_mode", &bind_restart_without_safe_mode);
  registry.bind("restart_in_safe_mode", &bind_restart_in_safe_mode);
  registry.bind("sync_native_preferences", &bind_sync_native_preferences);
  registry.bind("get_native_preferences", &bind_get_native_preferences);
  registry.bind("mark_restart_launch", &bind_mark_restart_launch);
  registry.bind("get_ui_rendering_status", &bind_get_ui_rendering_status);
  registry.bind("set_ui_hardware_acceleration_disabled", &bind_set_ui_hardware_acceleration_disabled);
}

}  // namespace kivo::app
