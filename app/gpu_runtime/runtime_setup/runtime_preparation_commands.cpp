/*
 * Binds the window's two commands to the code that collects the runtime status and the code that
 * prepares the package. Each binder gathers callbacks over the app's states and paths, lets a
 * managed RuntimePreparationSetup replace them, and turns the result into JSON text. The status is
 * answered within the call; a preparation is registered first, runs on the blocking pool, and is
 * released by its completion callback before that replies.
 */
#include "app/gpu_runtime/runtime_setup/runtime_preparation_commands.h"

#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

using commands::TaskReply;

// Failures travel as a parsed JSON value, so the window gets an object instead of quoted text;
// text that does not parse is passed on whole as a JSON string.
commands::Outcome prep_object_failure(const std::string& json_text) {
  auto value = base::json::parse(json_text);
  return std::unexpected(value ? std::move(*value) : base::json::Value(json_text));
}

// The reply keeps the text's key order.
commands::Outcome prep_object_reply(std::string json_text) { return commands::Reply::text(std::move(json_text)); }

// Most callbacks hold the paths, the coordinator or the switching by reference, so the sources
// must be used while those live; the status command does so within its own call.
RuntimeStatusSources status_sources(const commands::AppHandle& handle, RuntimeDistributionCoordinator& coordinator,
                                    VoiceSwitching& switching, const platform::Paths& paths) {
  RuntimeStatusSources sources;
  sources.distribution = [] { return runtime_distribution_urls(trusted_runtime_manifest_keys().size(), runtime_download_host()); };
  sources.packs_dir = [&paths] { return runtime_packs_dir(paths); };
  sources.selection = []() -> std::optional<InferenceRuntimeSelection> {
    auto selection = select_inference_runtime();
    if (!selection) return std::nullopt;
    return **selection;
  };
  sources.adapters = [] { return enumerate_gpu_adapters(); };
  sources.data_dir = [&paths] { return paths.roaming_data_dir(); };
  sources.library = [&paths] { return load_voice_library_locked(paths); };
  sources.operation = [&coordinator] { return runtime_operation_snapshot(coordinator); };
  sources.backend = [&switching] { return backend_activation_store(switching).snapshot(); };
  // Runs last, so that whatever the hook assigns replaces the live callback set above.
  if (const auto* setup = handle.try_state<RuntimePreparationSetup>(); setup && setup->adjust_status) {
    setup->adjust_status(sources);
  }
  return sources;
}

// Unlike the status sources, these callbacks copy the paths, because the blocking job may call
// them after the command handler has returned.
RuntimePreparationServices preparation_services(const commands::AppHandle& handle, const platform::Paths& paths) {
  RuntimePreparationServices services;
  services.adapters = [] { return enumerate_gpu_adapters(); };
  services.map_device = [](const DxgiAdapter& adapter) { return map_adapter_to_cuda_device(adapter); };
  services.recorded_gpu = [paths] {
    const AppConfig config = read_app_config_locked(paths);
    return std::pair{config.voice.gpu_adapter_luid, config.voice.gpu_device_id.has_value()};
  };
  services.library = [paths] { return load_voice_library_locked(paths); };
  if (platform::shell::App* app = handle.app()) {
    services.emit = [app](std::string_view event, base::json::Value payload) {
      app->emit(std::string(event), std::move(payload));
    };
  }
  if (const auto* setup = handle.try_state<RuntimePreparationSetup>(); setup && setup->adjust_preparation) {
    setup->adjust_preparation(services);
  }
  return services;
}

void bind_get_optional_runtime_distribution_status(const commands::CommandContext& context,
                                                   commands::Invocation&& call) {
  commands::run_immediate(
      "get_optional_runtime_distribution_status", context, std::move(call),
      [](const commands::AppHandle& handle, VoiceSwitching& switching, RuntimeDistributionCoordinator& coordinator,
         platform::Paths& paths) -> commands::Outcome {
        auto status = optional_runtime_status(status_sources(handle, coordinator, switching, paths));
        if (!status) return prep_object_failure(status.error().serialize());
        return prep_object_reply(status->json());
      },
      commands::Handle{}, commands::State<VoiceSwitching>{"switching"},
      commands::State<RuntimeDistributionCoordinator>{"coordinator"}, commands::State<platform::Paths>{"app"});
}

void bind_prepare_optional_runtime(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "prepare_optional_runtime", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, RuntimeDistributionCoordinator& coordinator,
         platform::Paths& paths) {
        // The checks and the registration happen before anything is queued, so a second request
        // during a running preparation gets its ALREADY_RUNNING reply without starting a job.
        auto start = begin_runtime_preparation(coordinator, handle.try_state<RuntimeMutationCoordinator>(),
                                               runtime_packs_dir(paths));
        if (!start) return reply(prep_object_failure(start.error().json()));
        // The job and its completion callback share one start record, which keeps the operation
        // guard alive until both are done with it.
        auto shared = std::make_shared<RuntimePreparationStart>(std::move(*start));
        reply.runtime().spawn_blocking(
            [shared, services = preparation_services(handle, paths)] { return run_runtime_preparation(*shared, services); },
            [reply, shared](std::expected<std::expected<PreparationResult, PreparationError>, base::JobEnded> ended) {
              // Finishing comes before each reply, so a window that asks again on receiving it
              // does not meet its own old registration; it also covers a job that ended without a
              // result.
              shared->guard.finish();
              // The outer expected tells whether the job delivered anything, the inner one whether
              // the preparation succeeded; a job that delivered nothing is reported as a retryable
              // STATE_CHANGED with no detail.
              if (!ended) return reply(prep_object_failure(PreparationError{true, PreparationErrorCode::STATE_CHANGED, {}}.json()));
              if (!*ended) return reply(prep_object_failure(ended->error().json()));
              reply(prep_object_reply((*ended)->json()));
            });
      },
      commands::Handle{}, commands::State<RuntimeDistributionCoordinator>{"coordinator"},
      commands::State<platform::Paths>{"app"});
}

}  // namespace

void register_runtime_preparation_commands(commands::CommandRegistry& registry) {
  registry.bind("get_optional_runtime_distribution_status", &bind_get_optional_runtime_distribution_status);
  registry.bind("prepare_optional_runtime", &bind_prepare_optional_runtime);
}

}  // namespace kivo::app
