/*
 * Loads a voice for two commands: one picks a library voice by id, the other reloads from the
 * pipeline settings in force. Each binding takes the voice switch lease before it queues a
 * blocking job, so a competing request is answered at once. The job then claims the voice-loading
 * flag, registers as a runtime user, copies the settings and hands the lease to the pipeline load.
 * Flag and registration are released by destructors on every return path, and a completion
 * callback turns the result into the reply.
 */
#include "app/live/voice_activation/voice_activation_commands.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "app/base/config/marlquist_settings.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

using commands::TaskReply;

// The coordinator's count of runtime users for the length of one activation.
class RuntimeUse {
 public:
  explicit RuntimeUse(RuntimeMutationCoordinator* coordinator) : coordinator_(coordinator) {}
  RuntimeUse(const RuntimeUse&) = delete;
  RuntimeUse& operator=(const RuntimeUse&) = delete;
  // Takes back only a use that was counted, so a refused registration leaves the count alone; the
  // check against 0 keeps the unsigned count from wrapping.
  ~RuntimeUse() {
    if (!coordinator_ || !registered_) return;
    auto inner = hold(coordinator_->inner);
    if (inner->users > 0) --inner->users;
  }
  // False while runtime maintenance runs.
  bool register_use() {
    // Without a coordinator there is no maintenance to wait for, so the use is granted and counted
    // nowhere.
    if (!coordinator_) return registered_ = true;
    auto inner = hold(coordinator_->inner);
    // Checked under the same lock as the increment below, so no holder of that lock can set
    // `changing` between the two.
    if (inner->changing) return false;
    // At the maximum the count stays put instead of wrapping to 0, which would read as no users.
    if (inner->users < std::numeric_limits<std::uint64_t>::max()) ++inner->users;
    return registered_ = true;
  }

 private:
  RuntimeMutationCoordinator* coordinator_;
  bool registered_ = false;
};

// Holds the voice-loading flag from a successful claim until the end of the activation.
class LoadingFlag {
 public:
  explicit LoadingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  LoadingFlag(const LoadingFlag&) = delete;
  LoadingFlag& operator=(const LoadingFlag&) = delete;
  // Clears the flag only for the one that claimed it; a refused claim must not release the flag of
  // the activation still running.
  ~LoadingFlag() {
    if (claimed_) flag_.store(false);
  }
  bool claim() {
    bool expected = false;
    // Of several simultaneous callers, one finds false and sets true; the others get false back.
    claimed_ = flag_.compare_exchange_strong(expected, true);
    return claimed_;
  }

 private:
  std::atomic<bool>& flag_;
  bool claimed_ = false;
};

// Tells the page that compiling and loading are over after a failed load. The busy refusal skips
// it, since another activation may still be loading and its progress would be shown as ended.
void emit_idle(const BackendEventSink& events) {
  if (!events) return;
  events("model-compiling", base::json::Value(false));
  events("model-load-stage", base::json::Value("idle"));
}

// Prefers the services registered with the application and builds the default ones only when none
// are.
VoiceLoadContext load_context(const commands::AppHandle& handle, const platform::Paths& paths) {
  VoiceLoadContext context{session_events(handle), paths, {}};
  if (auto* managed = handle.try_state<VoiceActivationServices>()) {
    context.services = managed->services;
  } else {
    context.services = default_voice_load_services(paths);
  }
  return context;
}

}  // namespace

// Lays the voice's model fields over a copy of `current`; the settings in force stay unchanged
// here. An unknown id is an error that names it.
std::expected<ResolvedVoice, std::string> resolve_library_voice(const platform::Paths& paths,
                                                                const MarlquistSettings& current,
                                                                const std::string& id) {
  const VoiceLibrary library = load_voice_library_locked(paths);
  auto found = std::find_if(library.voices.begin(), library.voices.end(),
                            [&](const VoiceEntry& entry) { return entry.id == id; });
  if (found == library.voices.end()) return std::unexpected("Voice not found: " + id);
  std::filesystem::path model(found->model_path);
  // A relative path such as "a/b.pth" is taken from the voices directory; an absolute one is used
  // as it is.
  if (model.is_relative()) model = voices_dir(paths) / model;
  ResolvedVoice resolved{*found, current, model.string()};
  resolved.settings.rvc_model_path = resolved.model_path;
  resolved.settings.model_sample_rate = found->sample_rate;
  resolved.settings.model_is_half = found->is_half;
  // An entry without a version keeps the one from the current settings.
  if (found->rvc_version) resolved.settings.rvc_version = *found->rvc_version;
  return resolved;
}

// The early refusals return with `lease` still in the parameter, so it ends with the call; only
// the load takes it over.
std::expected<ActivatedVoice, std::string> activate_rvc_voice(LiveVoice& live, const base::Clock& clock,
                                                              const VoiceLoadContext& context,
                                                              RuntimeMutationCoordinator* coordinator,
                                                              const std::string& id, VoiceSwitchLease lease) {
  // Marked before the two claims, so even a refused pick is announced as pending. As the first
  // local, the ticket is also destroyed last, after the flag and the runtime use are released.
  PendingVoiceTicket ticket =
      mark_voice_selection_pending(live.state().pending_voice, context.events, VoiceTarget{VoiceTarget::Kind::kRvc, id});
  LoadingFlag loading(live.state().switching->voice_activation_busy);
  if (!loading.claim()) return std::unexpected(std::string(kVoiceLoadingBusyText));
  RuntimeUse use(coordinator);
  if (!use.register_use()) return std::unexpected(std::string(kRuntimeMaintenanceBusyText));

  // Copies the settings and drops their lock at the end of the statement, so it is not held during
  // the load.
  const MarlquistSettings current = *hold(live.state().pipeline->voice_pipeline_settings);
  auto resolved = resolve_library_voice(context.paths, current, id);
  if (!resolved) {
    emit_idle(context.events);
    return std::unexpected(std::move(resolved.error()));
  }
  auto loaded = load_voice_pipeline(live, clock, context, resolved->settings, resolved->entry, {}, std::move(lease));
  if (!loaded) {
    emit_idle(context.events);
    return std::unexpected(std::move(loaded.error()));
  }
  // Read again from the settings in force, because the copy above dates from before the load.
  const std::int32_t pitch = hold(live.state().pipeline->voice_pipeline_settings)->pitch_shift;
  // Reached only after a successful load, so a failed activation does not start deferred audio.
  start_deferred_audio(live, clock, context.events);
  return ActivatedVoice{resolved->model_path, pitch};
}

// Unlike the activation by id, it marks no pending voice, passes no library entry and does not
// start deferred audio.
std::expected<std::string, std::string> load_models(LiveVoice& live, const base::Clock& clock, const VoiceLoadContext& context,
                                                    RuntimeMutationCoordinator* coordinator, VoiceSwitchLease lease) {
  LoadingFlag loading(live.state().switching->voice_activation_busy);
  if (!loading.claim()) return std::unexpected(std::string(kVoiceLoadingBusyText));
  RuntimeUse use(coordinator);
  if (!use.register_use()) return std::unexpected(std::string(kRuntimeMaintenanceBusyText));
  const MarlquistSettings settings = *hold(live.state().pipeline->voice_pipeline_settings);
  auto loaded = load_voice_pipeline(live, clock, context, settings, std::nullopt, {}, std::move(lease));
  if (!loaded) emit_idle(context.events);
  return loaded;
}

void bind_activate_rvc_voice(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "activate_rvc_voice", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock, platform::Paths& paths,
         std::string id) {
        auto lease = VoiceSwitchLease::acquire(live.state().switching->voice_switch_slot);
        if (!lease) return reply(commands::fail(voice_switch_refusal_text(lease.error())));
        auto* coordinator = handle.try_state<RuntimeMutationCoordinator>();
        // The job's lambda is not mutable, so a lease captured directly would be const and could
        // not be moved out; through the shared pointer it can.
        auto shared_lease = std::make_shared<std::optional<VoiceSwitchLease>>(std::move(*lease));
        // The job outlives this call, so the id and the load context are captured by value.
        // `live`, `clock` and the coordinator are only referred to and must outlive the job.
        reply.runtime().spawn_blocking(
            [&live, &clock, coordinator, context = load_context(handle, paths), id = std::move(id), shared_lease]() {
              return activate_rvc_voice(live, clock, context, coordinator, id, std::move(**shared_lease));
            },
            [reply](std::expected<std::expected<ActivatedVoice, std::string>, base::JobEnded> ended) {
              // Two layers of failure: the outer one means the job ended without a result, the
              // inner one carries the activation's own error text.
              if (!ended) return reply(commands::fail(kVoiceActivationTaskFailedText));
              if (!*ended) return reply(commands::fail(ended->error()));
              base::json::Value answer = base::json::Value::object();
              answer["modelPath"] = (*ended)->model_path;
              answer["pitchShift"] = (*ended)->pitch_shift;
              reply(commands::Reply(std::move(answer)));
            });
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<const base::Clock>{"clock"},
      commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"id"});
}

void bind_load_models(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "load_models", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock, platform::Paths& paths) {
        auto lease = VoiceSwitchLease::acquire(live.state().switching->voice_switch_slot);
        if (!lease) return reply(commands::fail(voice_switch_refusal_text(lease.error())));
        auto* coordinator = handle.try_state<RuntimeMutationCoordinator>();
        auto shared_lease = std::make_shared<std::optional<VoiceSwitchLease>>(std::move(*lease));
        // Follows the same hand-over as the activation by id, but a success is answered with the
        // loaded text itself, not with an object.
        reply.runtime().spawn_blocking(
            [&live, &clock, coordinator, context = load_context(handle, paths), shared_lease]() {
              return load_models(live, clock, context, coordinator, std::move(**shared_lease));
            },
            [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> ended) {
              if (!ended) return reply(commands::fail(kVoiceActivationTaskFailedText));
              if (!*ended) return reply(commands::fail(ended->error()));
              reply(commands::Reply(base::json::Value(**ended)));
            });
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<const base::Clock>{"clock"},
      commands::State<platform::Paths>{"app"});
}

// These names are the ones each binding also passes to run_task; keep both places equal.
void register_voice_activation_commands(commands::CommandRegistry& registry) {
  registry.bind("activate_rvc_voice", &bind_activate_rvc_voice);
  registry.bind("load_models", &bind_load_models);
}

}  // namespace kivo::app
