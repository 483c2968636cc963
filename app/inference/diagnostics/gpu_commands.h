#pragma once
// The window's GPU commands: the preference between GPU and CPU inference, the adapter list, the
// adapter AI voices should run on, the compatibility report and the system report.
//
//   set_gpu_preference(paths, "DirectML");   // stores "gpu"
//   set_gpu_device(paths, adapters, 0);      // the adapter's index, LUID and identity
//
// The choices are written into config.json under config_file_lock and take effect when a voice is
// next loaded; the running voice is left alone. `probe_gpu_compatibility`,
// `refresh_gpu_compatibility` and `get_system_info` run as blocking jobs. Nothing emits an event.
//
// Where a `GpuCommandServices` is managed (tests), its adapters and compatibility sources replace
// the live ones.
//
// Threads: the immediate commands run in the dispatch; the task commands answer from the runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_table.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/inference_runtime/gpu_compatibility.h"
#include "platform/paths.h"

namespace kivo::app {

struct GpuCommandServices {
  std::function<std::vector<DxgiAdapter>()> adapters;
  GpuCompatibilitySources compatibility;
};

inline constexpr std::string_view kGpuUnavailableText =
    "That GPU is no longer available. Refresh the GPU list and choose again.";
inline constexpr std::string_view kRequestStoppedText = "This request stopped unexpectedly. Try again.";

// "gpu" for "gpu" and "directml", "cpu" for "cpu" (ASCII case ignored, nothing trimmed); else
// "Invalid GPU preference: {value as sent}". Failures of the save are returned as they are.
std::expected<void, std::string> set_gpu_preference(const platform::Paths& paths, std::string_view preference);
std::string get_gpu_preference(const platform::Paths& paths);
// None: automatic choice (the three keys cleared). Otherwise the first adapter with that index
// that is neither software nor virtual, else kGpuUnavailableText with nothing written.
std::expected<void, std::string> set_gpu_device(const platform::Paths& paths, const std::vector<DxgiAdapter>& adapters,
                                                std::optional<std::int32_t> device_id);

// The adapters as a JSON array of DxgiAdapter objects.
std::string gpu_adapters_json(const std::vector<DxgiAdapter>& adapters);

// Binds the seven commands.
void register_gpu_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
