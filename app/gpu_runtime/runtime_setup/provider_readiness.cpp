/*
 * Decides whether the selected execution provider starts on an adapter, and remembers each verdict
 * in a map guarded by a mutex. A check reads the runtime selection, builds a text key from it and
 * the adapter, and answers from a fresh entry or runs the probe and stores the outcome. The
 * outside work goes through the function members of ProviderReadinessServices, so the same path
 * runs with the default worker-backed set or with one the caller supplies. The functions that take
 * only an adapter share one process-wide cache, and each keeps its own static set of default
 * services.
 */
#include "app/gpu_runtime/runtime_setup/provider_readiness.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/gpu/system_facts.h"
#include "app/inference/inference_protocol/worker_channel.h"
#include "app/inference/inference_protocol/worker_frame.h"
#include "app/inference/runtime_package/installed_runtime_package.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Upper bound on the serialized probe, 512 KiB, checked before a worker is spawned for it.
constexpr std::size_t kMaxControlPayloadBytes = 524'288;
constexpr std::chrono::seconds kProbeTimeLimit{180};

std::string_view backend_display_name(ExecutionBackend backend) {
  switch (backend) {
    case ExecutionBackend::Auto: return "Auto";
    case ExecutionBackend::Cpu: return "CPU";
    case ExecutionBackend::DirectMl: return "DirectML";
    case ExecutionBackend::Cuda: return "CUDA";
    case ExecutionBackend::CoreMl: return "CoreML";
  }
  return "DirectML";
}

// Joins nine fields with '|', in a fixed order, so a change in one of them gives a new key and
// therefore a new probe. The old entry is not removed at that moment; it stays until it is looked
// up after expiry or evicted.
std::string cache_key(const ProviderReadinessServices& services, const DxgiAdapter& adapter,
                      const std::expected<InferenceRuntimeSelection, std::string>& selection) {
  // A failed selection still gets a key, with "missing" for both fingerprints. That differs from
  // "0:0", which stands for a selected runtime whose file metadata cannot be read.
  std::string runtime_print = "missing";
  std::string directml_print = "missing";
  if (selection) {
    runtime_print = runtime_file_fingerprint(selection->runtime_library);
    // No DirectML on this system: the file is never there, and the key keeps its place.
    directml_print = runtime_file_fingerprint(selection->runtime_library.parent_path() / "DirectML.dll");
  }
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", kRuntimeAppVersion, services.system_version().value_or(""),
                     selection ? backend_display_name(selection->backend) : "DirectML", adapter.adapter_luid,
                     adapter.driver_version.value_or("unknown"), runtime_print, directml_print, adapter.device_id,
                     services.hardware_generation());
}

// Produces the uncached answer. Failures before the probe, such as a missing selection or a failed
// device mapping, come back as text and are cached by the caller just like a failed probe.
std::expected<void, std::string> probe_verdict(const ProviderReadinessServices& services, const DxgiAdapter& adapter,
                                               const std::expected<InferenceRuntimeSelection, std::string>& selection) {
  if (!selection) return std::unexpected(selection.error());
  std::uint32_t device_id = static_cast<std::uint32_t>(adapter.device_id);
  if (selection->backend == ExecutionBackend::Cuda) {
    // For CUDA the adapter is mapped again and compared with the device stored in the selection,
    // so a GPU that now maps differently is refused instead of probed under the old evidence.
    if (!selection->device_selection) return std::unexpected(std::string("optional runtime device evidence is missing"));
    auto mapped = services.map_device(adapter);
    if (!mapped) {
      return std::unexpected(
          fmt::format("optional runtime device mapping failed: {}", cuda_device_mapping_error_text(mapped.error())));
    }
    if (*mapped != *selection->device_selection) {
      return std::unexpected(
          std::string("optional runtime device mapping changed; GPU readiness must be verified again"));
    }
    // CUDA numbers its devices on its own, so the adapter's index is replaced by the mapped one.
    // An adapter with device_id 1 that maps to CUDA device 0 is probed as 0; other backends keep
    // 1.
    device_id = mapped->cuda_device_id;
  }
  auto runtime = services.resolve_runtime(selection->backend);
  if (!runtime) return std::unexpected(runtime.error());
  return services.probe(WorkerProviderProbeRequest{std::move(*runtime), selection->backend, device_id});
}

}  // namespace

std::string runtime_file_fingerprint(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return "0:0";
  // Negative times, for files dated before 1970, become 0. A 1000-byte file changed 50 seconds
  // after 1970 gives "1000:50", so a rewrite that keeps both size and second is not noticed.
  return fmt::format("{}:{}", info.st_size, std::max<long long>(0, info.st_mtim.tv_sec));
}

std::expected<void, std::string> ProviderReadinessCache::check(const ProviderReadinessServices& services,
                                                               const DxgiAdapter& adapter) {
  // The selection is made once per process, so reading it for the key and the verdict agrees.
  const auto selection = services.select_runtime();
  const std::string key = cache_key(services, adapter, selection);
  {
    // This lock covers only the lookup and is released at the end of the block, before the probe,
    // so a slow worker does not hold up checks of other keys.
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      // Age is cut to whole seconds and kept at zero or above. A failure checked 29.9 s ago counts
      // as 29 and is still returned; at 30 s it is erased and probed again.
      const auto age = std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(
                                                             services.clock->now_monotonic() - found->second.checked));
      const auto lifetime = found->second.failure ? kProviderFailureLifetime : kProviderReadyLifetime;
      if (age < lifetime) {
        if (found->second.failure) return std::unexpected(*found->second.failure);
        return {};
      }
      entries_.erase(found);
    }
  }
  auto verdict = probe_verdict(services, adapter, selection);
  std::lock_guard lock(mutex_);
  // Room is made only for a new key, since replacing an entry does not grow the map. With 64
  // entries present, the one with the oldest check time goes, whether it was ready or failed. The
  // key is looked up again because another thread may have stored it during the probe.
  if (!entries_.contains(key) && entries_.size() >= kProviderReadinessEntries) {
    entries_.erase(std::ranges::min_element(entries_, {}, [](const auto& entry) { return entry.second.checked; }));
  }
  // The time is read after the probe ends, so a probe that took 100 s does not use up part of the
  // entry's lifetime.
  entries_[key] = Entry{services.clock->now_monotonic(),
                        verdict ? std::nullopt : std::optional<std::string>(verdict.error())};
  return verdict;
}

ProviderReadinessServices default_provider_readiness_services() {
  ProviderReadinessServices services;
  services.select_runtime = []() -> std::expected<InferenceRuntimeSelection, std::string> {
    auto selection = select_inference_runtime();
    if (!selection) return std::unexpected(selection.error());
    return **selection;
  };
  services.resolve_runtime = [](ExecutionBackend backend) { return resolve_onnxruntime_library(backend); };
  services.map_device = [](const DxgiAdapter& adapter) { return map_adapter_to_cuda_device(adapter); };
  services.probe = [](const WorkerProviderProbeRequest& request) -> std::expected<void, std::string> {
    auto payload = write_worker_message(request);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (payload->size() > kMaxControlPayloadBytes) {
      return std::unexpected(std::string("worker control payload is too large"));
    }
    auto channel = WorkerChannel::spawn(WorkerSpawnOptions{});
    if (!channel) return std::unexpected(format_worker_error(channel.error()));
    // The worker is shut down before the reply is looked at, so a timeout or an unexpected reply
    // ends it as well.
    auto reply = (*channel)->request(kWorkerProviderProbe, to_bytes(*payload), kProbeTimeLimit);
    (*channel)->shutdown();
    if (!reply) return std::unexpected(format_worker_error(reply.error()));
    if (reply->kind != kWorkerAcknowledge) {
      return std::unexpected(std::string("worker did not acknowledge provider readiness"));
    }
    return {};
  };
  services.system_version = [] { return read_windows_version(); };
  services.hardware_generation = [] { return gpu_environment_generation(); };
  return services;
}

ProviderReadinessCache& process_provider_readiness_cache() {
  static ProviderReadinessCache cache;
  return cache;
}

std::expected<void, std::string> check_provider_readiness(const DxgiAdapter& adapter) {
  static const ProviderReadinessServices services = default_provider_readiness_services();
  return process_provider_readiness_cache().check(services, adapter);
}

std::expected<void, std::string> map_runtime_devices(const ProviderReadinessServices& services,
                                                     ProviderReadinessCache& cache, const DxgiAdapter& adapter) {
  auto selection = services.select_runtime();
  if (!selection) return std::unexpected(selection.error());
  // Answers before the cache is touched, so this refusal is neither stored nor timed; only the
  // optional CUDA package goes on to a probe.
  if (selection->source != RuntimeSource::OptionalNvidiaCuda) return std::unexpected(std::string(kNoBaseGpuProviderCheck));
  return cache.check(services, adapter);
}

std::expected<void, std::string> map_runtime_devices(const DxgiAdapter& adapter) {
  static const ProviderReadinessServices services = default_provider_readiness_services();
  return map_runtime_devices(services, process_provider_readiness_cache(), adapter);
}

}  // namespace kivo::app
