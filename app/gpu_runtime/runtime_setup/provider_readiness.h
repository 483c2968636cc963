#pragma once
// Whether the execution provider of this process's runtime starts on one adapter, proved in a
// short-lived inference worker and remembered per (version, system, backend, adapter, driver,
// runtime files, device id, hardware change counter): a ready verdict for 300 s, a failure for
// 30 s, at most 64 entries.
//
//   ProviderReadinessCache cache;
//   auto ready = check_provider_readiness(cache, default_provider_readiness_services(), adapter);
//   if (!ready) show(ready.error());
//
// Blocks for up to the worker's 180 s probe; call from blocking tasks. The cache's lock is never
// held while a worker runs, so two checks of one key may both probe and the later one is kept.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/inference/runtime_package/cuda_device_mapping.h"
#include "kivo-base/clock.h"

namespace kivo::app {

inline constexpr std::size_t kProviderReadinessEntries = 64;
inline constexpr std::chrono::seconds kProviderReadyLifetime{300};
inline constexpr std::chrono::seconds kProviderFailureLifetime{30};

struct ProviderReadinessServices {
  std::function<std::expected<InferenceRuntimeSelection, std::string>()> select_runtime;
  std::function<std::expected<WorkerRuntimeConfig, std::string>(ExecutionBackend)> resolve_runtime;
  std::function<std::expected<RuntimeDeviceSelection, CudaDeviceMappingError>(const DxgiAdapter&)> map_device;
  // Starts a new worker, sends the probe (frame kind 8), waits up to 180 s and shuts the worker
  // down; nothing when the worker acknowledged (kind 105), else the failure text.
  std::function<std::expected<void, std::string>(const WorkerProviderProbeRequest&)> probe;
  std::function<std::optional<std::string>()> system_version;
  std::function<std::uint64_t()> hardware_generation;
  const base::Clock* clock = &base::real_clock();
};

// The process's services: its runtime selection, the system driver library and a real worker.
ProviderReadinessServices default_provider_readiness_services();

// "{size}:{seconds since 1970}" of a file; "0:0" when its metadata cannot be read.
std::string runtime_file_fingerprint(const std::filesystem::path& path);

class ProviderReadinessCache {
 public:
  std::expected<void, std::string> check(const ProviderReadinessServices& services, const DxgiAdapter& adapter);

 private:
  struct Entry {
    base::Clock::MonotonicTime checked;
    std::optional<std::string> failure;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The process's cache.
ProviderReadinessCache& process_provider_readiness_cache();

std::expected<void, std::string> check_provider_readiness(const DxgiAdapter& adapter);

// The GPU check of a voice load: the provider readiness on the optional runtime package; the base
// runtime of this build has no GPU provider to check.
std::expected<void, std::string> map_runtime_devices(const ProviderReadinessServices& services,
                                                     ProviderReadinessCache& cache, const DxgiAdapter& adapter);
std::expected<void, std::string> map_runtime_devices(const DxgiAdapter& adapter);

inline constexpr std::string_view kNoBaseGpuProviderCheck = "no GPU provider check is available for this runtime";

}  // namespace kivo::app
