#pragma once
// Which graphics adapters can run the AI voice's GPU execution provider, adapter by adapter, and
// which one a voice would use: the GPU compatibility report of `probe_gpu_compatibility` and
// `refresh_gpu_compatibility`.
//
//   GpuCompatibilityReport report = evaluate_gpu_compatibility(live_gpu_compatibility_sources(paths));
//   std::string json = report.serialize();
//
// The base runtime of this edition has no GPU execution provider (its backend is the CPU), so its
// provider check fails on every hardware adapter at once, without starting a worker, with a text
// that classifies as GPU_RUNTIME_MISSING. Software and virtual adapters are never checked.
//
// Threads: a blocking worker thread (enumeration and provider checks block); never the window or
// audio thread. Nothing here keeps state.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/config/voice_config.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "platform/paths.h"

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

// "DXGI_ADAPTER_NOT_FOUND", "DXGI_UNSUPPORTED", "DXGI_DEVICE_REMOVED", "DXGI_DEVICE_HUNG",
// "GPU_RUNTIME_MISSING" or "GPU_PROVIDER_FAILED", from the failure text (ASCII case ignored).
std::string_view classify_gpu_provider_failure(std::string_view text);

struct AdapterCompatibility {
  std::int32_t device_id = 0;
  std::string name{};
  std::optional<std::string> adapter_luid{};
  std::optional<std::string> driver_version{};
  std::string status{};  // "provider_ready", "failed", "skipped"
  std::string stage{};   // "adapter_filter", "provider_registration", "runtime_initialization"
  std::optional<std::string> code{};
  std::optional<std::string> technical_details{};

  // The eight members in this order, absent ones as null.
  void serialize(base::json::TextWriter& out) const;
  friend bool operator==(const AdapterCompatibility&, const AdapterCompatibility&) = default;
};

struct GpuCompatibilityReport {
  std::string backend;
  std::string preference;
  std::string status;  // "cpu_selected", "runtime_error", "provider_ready", "provider_failed", "no_hardware_adapter"
  std::optional<std::int32_t> configured_device_id;
  std::optional<std::int32_t> selected_device_id;
  std::optional<std::string> selected_adapter_name;
  std::vector<AdapterCompatibility> adapters;

  // One compact JSON object, members in this order, absent ones as null.
  std::string serialize() const;
  friend bool operator==(const GpuCompatibilityReport&, const GpuCompatibilityReport&) = default;
};

// Whether the selected runtime's GPU provider can be registered on `adapter`: nothing, or the
// provider's failure text. The base runtime has no GPU provider: it fails at once.
std::expected<void, std::string> map_runtime_devices(const InferenceRuntimeSelection& selection,
                                                     const DxgiAdapter& adapter);

// What the evaluation reads; the live sources read config.json, sysfs and the process's runtime.
struct GpuCompatibilitySources {
  std::function<VoiceConfig()> settings;
  std::function<std::vector<DxgiAdapter>()> adapters;
  std::function<std::string()> backend_label;
  std::function<std::expected<void, std::string>()> runtime_check;
  std::function<std::expected<void, std::string>(const DxgiAdapter&)> provider_check;
};
GpuCompatibilitySources live_gpu_compatibility_sources(const platform::Paths& paths);

// Never fails: every failure is part of the report.
GpuCompatibilityReport evaluate_gpu_compatibility(const GpuCompatibilitySources& sources);

// Forgets what the process learnt of the GPUs (the GPU environment generation moves on, so
// enumeration queries the drivers again), then evaluates.
GpuCompatibilityReport refresh_gpu_compatibility(const GpuCompatibilitySources& sources);

}  // namespace kivo::app
