/*
 * Carries out the window's GPU commands by binding each command name to a small function that
 * unpacks the arguments and calls the plain function doing the work. Setters check their input
 * first, then pass a change to change_voice_config, which edits the voice section of the stored
 * config under the config lock. Quick commands answer within the dispatch, while the compatibility
 * and hardware probes run as blocking jobs whose JSON text becomes the reply. The adapters and
 * compatibility sources come from a managed GpuCommandServices when it supplies them, else from
 * the live system.
 */
#include "app/inference/diagnostics/gpu_commands.h"

#include <mutex>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/inference/diagnostics/system_hardware.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::TaskReply;

std::shared_ptr<spdlog::logger> gpu_log() { return base::logger("app.gpu"); }

// Loads, changes and saves under one lock, so that two setters cannot each start from the same old
// file and lose the other's change. `change` runs with the lock held and therefore must not take
// config_file_lock itself. It sees a freshly loaded config, so settings outside its reach are
// saved back as they were loaded.
std::expected<void, std::string> change_voice_config(const platform::Paths& paths,
                                                     const std::function<void(VoiceConfig&)>& change) {
  std::lock_guard lock(config_file_lock());
  const auto file = config_path(paths);
  AppConfig config = AppConfig::load_from(file);
  change(config.voice);
  if (auto saved = config.save_to(file); !saved) return std::unexpected(saved.error().text());
  return {};
}

// The managed adapters are used only when the function is set; with no GpuCommandServices, or an
// empty function in it, the real adapters are enumerated on each call.
std::vector<DxgiAdapter> command_adapters(const commands::AppHandle& handle) {
  if (auto* services = handle.try_state<GpuCommandServices>(); services && services->adapters) {
    return services->adapters();
  }
  return enumerate_gpu_adapters();
}

GpuCompatibilitySources command_sources(const commands::AppHandle& handle, const platform::Paths& paths) {
  // `settings` alone decides whether the managed sources count as supplied. Once it is set the
  // whole structure is taken, so its other members must be filled in as well.
  if (auto* services = handle.try_state<GpuCommandServices>(); services && services->compatibility.settings) {
    return services->compatibility;
  }
  return live_gpu_compatibility_sources(paths);
}

// Runs `work` (giving JSON text) as a blocking job and answers with its text.
template <class Work>
void answer_from_blocking_job(const TaskReply& reply, Work work) {
  // `reply` is copied into the completion because the job ends after the command handler has
  // returned. A job that ends without a result still gets an answer, so the window is not left
  // waiting.
  reply.runtime().spawn_blocking(std::move(work), [reply](std::expected<std::string, base::JobEnded> ended) {
    if (!ended) return reply(commands::fail(kRequestStoppedText));
    // The job's text is already JSON, so it goes out as raw text; wrapping it in a JSON value
    // would send a quoted string instead.
    reply(Reply::text(std::move(*ended)));
  });
}

void bind_set_gpu_preference(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_gpu_preference", context, std::move(call),
      [](platform::Paths& paths, std::string preference) -> Outcome {
        if (auto set = set_gpu_preference(paths, preference); !set) return commands::fail(set.error());
        return Reply();
      },
      commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"preference"});
}

void bind_get_gpu_preference(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_gpu_preference", context, std::move(call),
      [](platform::Paths& paths) -> Outcome { return Reply(base::json::Value(get_gpu_preference(paths))); },
      commands::State<platform::Paths>{"app"});
}

void bind_list_gpu_adapters(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "list_gpu_adapters", context, std::move(call),
      [](const commands::AppHandle& handle) -> Outcome {
        return Reply::text(gpu_adapters_json(command_adapters(handle)));
      },
      commands::Handle{});
}

void bind_set_gpu_device(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_gpu_device", context, std::move(call),
      [](const commands::AppHandle& handle, platform::Paths& paths, std::optional<std::int32_t> device_id) -> Outcome {
        // Adapters are listed only when an index has to be checked. Going back to automatic choice
        // needs no list, so it works even when no adapter is found.
        const std::vector<DxgiAdapter> adapters = device_id ? command_adapters(handle) : std::vector<DxgiAdapter>();
        if (auto set = set_gpu_device(paths, adapters, device_id); !set) return commands::fail(set.error());
        return Reply();
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::OptionalArg<std::int32_t>{"deviceId"});
}

void bind_probe_gpu_compatibility(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "probe_gpu_compatibility", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths) {
        // The sources are chosen here, in the dispatch, and kept by value, so the job needs
        // neither `handle` nor `paths` once it runs.
        answer_from_blocking_job(reply, [sources = command_sources(handle, paths)] {
          return evaluate_gpu_compatibility(sources).serialize();
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"});
}

void bind_refresh_gpu_compatibility(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "refresh_gpu_compatibility", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths) {
        answer_from_blocking_job(reply, [sources = command_sources(handle, paths)] {
          return refresh_gpu_compatibility(sources).serialize();
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"});
}

void bind_get_system_info(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "get_system_info", context, std::move(call),
      [](TaskReply reply, RunningVoiceProbe& running_voice, platform::Paths& paths) {
        // RunningVoiceProbe cannot be copied, so the job holds a reference and the managed probe
        // must outlive it; `paths` is copied into the job.
        answer_from_blocking_job(reply, [&running_voice, paths] {
          return probe_system_hardware(running_voice, paths).serialize();
        });
      },
      commands::State<RunningVoiceProbe>{"running_voice"}, commands::State<platform::Paths>{"app"});
}

}  // namespace

std::expected<void, std::string> set_gpu_preference(const platform::Paths& paths, std::string_view preference) {
  // Only the copy is lowered, and only A to Z, so the result does not depend on the locale and the
  // error can quote the value as sent. "DirectML" becomes "directml" and is stored as "gpu"; "
  // gpu" with its leading space matches nothing and is refused.
  std::string lowered(preference);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string mapped;
  if (lowered == "gpu" || lowered == "directml") {
    mapped = "gpu";
  } else if (lowered == "cpu") {
    mapped = "cpu";
  } else {
    return std::unexpected("Invalid GPU preference: " + std::string(preference));
  }
  if (auto saved = change_voice_config(paths, [&mapped](VoiceConfig& voice) { voice.gpu_preference = mapped; }); !saved) {
    return saved;
  }
  gpu_log()->debug("GPU preference set to {} (takes effect on model reload)", mapped);
  return {};
}

std::string get_gpu_preference(const platform::Paths& paths) { return read_app_config_locked(paths).voice.gpu_preference; }

std::expected<void, std::string> set_gpu_device(const platform::Paths& paths, const std::vector<DxgiAdapter>& adapters,
                                                std::optional<std::int32_t> device_id) {
  // Points into `adapters` and stays null for automatic choice, which is how the change below
  // tells the two cases apart.
  const DxgiAdapter* chosen = nullptr;
  if (device_id) {
    for (const DxgiAdapter& adapter : adapters) {
      // Software and virtual adapters are passed over even when their index matches, so asking for
      // index 1 fails if the adapter with index 1 is a virtual one.
      if (adapter.device_id == *device_id && !adapter.is_software && !adapter.is_virtual) {
        chosen = &adapter;
        break;
      }
    }
    // Returns before the config is opened, so a stale index leaves the previous choice in place.
    if (chosen == nullptr) return std::unexpected(std::string(kGpuUnavailableText));
  }
  // The index, LUID and identity are replaced in one save, so they always describe the same
  // adapter or are all cleared. Writing only some of them would leave the index of one GPU beside
  // the identity of another.
  auto saved = change_voice_config(paths, [&](VoiceConfig& voice) {
    voice.gpu_device_id = device_id;
    voice.gpu_adapter_luid = chosen ? std::optional<std::string>(chosen->adapter_luid) : std::nullopt;
    voice.gpu_adapter_identity =
        chosen ? std::optional<GpuHardwareIdentity>(GpuHardwareIdentity{chosen->vendor_id, chosen->pci_device_id, chosen->name})
               : std::nullopt;
  });
  if (!saved) return saved;
  // Logged only after the save has succeeded; a missing index is shown as "auto".
  gpu_log()->info("GPU device set to {} (takes effect on model reload)",
                  device_id ? std::to_string(*device_id) : std::string("auto"));
  return {};
}

std::string gpu_adapters_json(const std::vector<DxgiAdapter>& adapters) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_array();
  // Each adapter writes itself into the shared writer, in list order; an empty list gives "[]".
  for (const DxgiAdapter& adapter : adapters) adapter.serialize(out);
  out.end_array();
  return out.take();
}

void register_gpu_commands(commands::CommandRegistry& registry) {
  registry.bind("set_gpu_preference", &bind_set_gpu_preference);
  registry.bind("get_gpu_preference", &bind_get_gpu_preference);
  registry.bind("list_gpu_adapters", &bind_list_gpu_adapters);
  registry.bind("set_gpu_device", &bind_set_gpu_device);
  registry.bind("probe_gpu_compatibility", &bind_probe_gpu_compatibility);
  registry.bind("refresh_gpu_compatibility", &bind_refresh_gpu_compatibility);
  registry.bind("get_system_info", &bind_get_system_info);
}

}  // namespace kivo::app
