#pragma once
// What will limit AI voices on this machine: CPU, memory, GPU, OS and app-data disk facts, the
// backend and GPU of the voice that is active now, and warnings with a severity, a stable code, a
// message and a recommendation. `get_system_info` replies this report.
//
//   SystemHardwareReport report = probe_system_hardware(running_voice, paths);   // blocking thread
//   std::string json = report.serialize();
//
// On Linux the facts come from /proc/cpuinfo (the first processor's model name; the number of
// processors), the CPU topology in sysfs (physical cores: distinct package and core ids),
// /proc/meminfo (MemTotal, MemAvailable), the DRM adapters, the drive kind and free space of the
// roaming data folder, and os-release. With no DRM adapter the GPU is "Unknown GPU": the video
// controller queries the Windows design falls back to have no counterpart here.
//
// Threads: a blocking worker thread; the probe reads small files and takes the running voice's
// locks one at a time, each only while copying.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/diagnostics/running_voice.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "platform/paths.h"

namespace kivo::app {

struct SystemWarning {
  std::string severity{};  // "critical", "warning", "info"
  std::string code{};
  std::string message{};
  std::string recommendation{};

  friend bool operator==(const SystemWarning&, const SystemWarning&) = default;
};

struct SystemHardwareReport {
  std::string cpu_brand = "Unknown CPU";
  std::uint64_t cpu_cores = 0;
  std::uint64_t cpu_threads = 0;
  float total_ram_gb = 0.0f;
  float available_ram_gb = 0.0f;
  std::string gpu_name = "Unknown GPU";
  std::optional<std::uint32_t> gpu_vram_mb;
  std::string gpu_backend;
  std::optional<std::string> gpu_driver_version;
  std::optional<std::string> gpu_adapter_luid;
  std::optional<std::string> active_gpu_name;
  std::optional<std::string> active_voice_backend;
  std::string directml_preload_status = "isolated_worker_not_started";
  bool directml_bundled_active = false;
  std::string os_name = "Linux";
  std::string os_version = "Unknown";
  std::string app_data_disk_type = "Unknown";
  float app_data_free_gb = 0.0f;
  std::vector<SystemWarning> warnings;

  // One compact JSON object with the members in this order, absent ones as null.
  std::string serialize() const;
};

// The active voice as the probe sees it.
struct ActiveVoiceFacts {
  std::optional<std::string> backend{};  // "Hyperlite" for a fast voice, else the worker's backend label
  std::optional<DxgiAdapter> gpu{};      // the GPU the worker reported
  std::string preload_status = "isolated_worker_not_started";
  bool bundled_active = false;
};

// Everything the report is made of, gathered before it is built.
struct HardwareFacts {
  std::optional<std::string> cpu_brand;
  std::uint64_t cpu_threads = 0;
  std::optional<std::uint64_t> cpu_cores;  // none: the threads stand in
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  bool bmi2 = true;
  std::vector<DxgiAdapter> adapters;
  std::string gpu_backend = "CPU";
  ActiveVoiceFacts active;
  std::optional<std::string> os_version;
  std::string disk_type = "Unknown";
  std::optional<std::uint64_t> free_bytes;
};

SystemHardwareReport build_system_hardware_report(const HardwareFacts& facts);

// /proc/cpuinfo: the first "model name" (trimmed) and the number of "processor" lines.
std::optional<std::string> cpu_brand_from_cpuinfo(std::string_view cpuinfo);
std::uint64_t processor_count_from_cpuinfo(std::string_view cpuinfo);
// /proc/meminfo: MemTotal and MemAvailable in bytes (0 when absent).
struct MemoryFacts {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
MemoryFacts memory_from_meminfo(std::string_view meminfo);
// Distinct (physical_package_id, core_id) pairs under `sys_root`/devices/system/cpu; none when
// the topology cannot be read.
std::optional<std::uint64_t> physical_core_count(const std::filesystem::path& sys_root);

// The active voice facts of `running`: the fast voice, then the AI voice's worker.
ActiveVoiceFacts read_active_voice_facts(const RunningVoice& running);

// Gathers the facts of this machine and builds the report; logs its one-line summary.
SystemHardwareReport probe_system_hardware(const RunningVoiceProbe& running_voice, const platform::Paths& paths);

}  // namespace kivo::app
