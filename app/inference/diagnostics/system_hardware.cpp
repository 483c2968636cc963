/*
 * Collects the facts that limit AI voices on a Linux machine and turns them into a report with
 * warnings and a compact JSON form. The probe fills one HardwareFacts value from /proc, sysfs, GPU
 * enumeration, the running voice and the data folder, then passes it to the builder, which opens
 * no files itself and so can be run on made-up facts. The parsers likewise take text or a root
 * folder from the caller. A fact that cannot be read does not stop the report: it becomes an empty
 * optional, a zero or an "Unknown" text. The builder sets the report's fields before it checks for
 * warnings, because several checks read those fields.
 */
#include "app/inference/diagnostics/system_hardware.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/gpu/system_facts.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/inference/model_downloader/model_downloader.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

// 1073741824 is 2^30, so the sizes labelled GB are counted in binary units: 8589934592 bytes
// become 8.0.
constexpr float kGibPerByte = 1.0f / 1073741824.0f;

// The result is a view into the caller's text and lives only as long as that text. Text of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Each "key : value" line of a /proc document, in order.
template <class Visit>
void for_each_field(std::string_view document, Visit visit) {
  // The visitor returns true to go on and false to stop. It receives views into the document, so
  // it must copy what it wants to keep.
  while (!document.empty()) {
    const auto end = document.find('\n');
    const std::string_view line = document.substr(0, end);
    // The last line may lack a newline. Then end is npos and end + 1 wraps to 0, which would hand
    // back the same text forever, so the document is emptied instead.
    document = end == std::string_view::npos ? std::string_view() : document.substr(end + 1);
    // The first colon splits the line, so a value may hold further colons. Lines without one, such
    // as the blank lines between processors, are skipped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!visit(trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)))) return;
  }
}

// None means the file could not be opened; an empty file gives an empty string. The stream is read
// to its end without asking for a size first, because /proc files report a size of 0.
std::optional<std::string> read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the digits at the front and ignores what follows, so "16384 kB" gives 16384. Leading
// blanks are not skipped, a minus sign is not accepted, and a number too large for 64 bits gives
// none.
std::optional<std::uint64_t> leading_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Folds ASCII letters only, so the result does not depend on the locale and other UTF-8 bytes stay
// as they are.
std::string lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_real_adapter(const DxgiAdapter& adapter) { return !adapter.is_software && !adapter.is_virtual; }

bool has_dedicated_gpu(const std::vector<DxgiAdapter>& adapters, std::string_view gpu_name) {
  if (std::ranges::any_of(adapters, [](const DxgiAdapter& a) { return is_real_adapter(a) && a.vram_mb > 512; })) return true;
  const std::string name = lower_copy(gpu_name);
  for (std::string_view brand : {"nvidia", "geforce", "rtx", "gtx", "radeon", "rx ", "apple"}) {
    if (name.find(brand) != std::string::npos) return true;
  }
  return false;
}

void write_nullable_text(base::json::TextWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::optional<std::string> cpu_brand_from_cpuinfo(std::string_view cpuinfo) {
  std::optional<std::string> brand;
  // Returning false at the first match ends the walk, so the entries of the other processors are
  // not parsed.
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key != "model name") return true;
    brand = std::string(value);
    return false;
  });
  return brand;
}

std::uint64_t processor_count_from_cpuinfo(std::string_view cpuinfo) {
  std::uint64_t count = 0;
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view) {
    if (key == "processor") ++count;
    return true;
  });
  return count;
}

MemoryFacts memory_from_meminfo(std::string_view meminfo) {
  MemoryFacts facts;
  for_each_field(meminfo, [&](std::string_view key, std::string_view value) {
    if (key != "MemTotal" && key != "MemAvailable") return true;
    // The kernel's "kB" here means 1024 bytes: "MemTotal: 16384 kB" becomes 16777216. A value that
    // does not parse counts as 0.
    const std::uint64_t kib = leading_decimal(value).value_or(0);
    (key == "MemTotal" ? facts.total_bytes : facts.available_bytes) = kib * 1024;
    return true;
  });
  return facts;
}

std::optional<std::uint64_t> physical_core_count(const fs::path& sys_root) {
  std::error_code error;
  fs::directory_iterator cpus(sys_root / "devices" / "system" / "cpu", error);
  if (error) return std::nullopt;
  // Core ids can repeat between packages, so the package id is part of the key. Hardware threads
  // of one core share a pair: CPUs with (0,0), (0,0) and (0,1) make two cores.
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  for (const fs::directory_entry& entry : cpus) {
    const std::string name = entry.path().filename().string();
    // Keeps cpu0, cpu12 and the like, and drops neighbours such as cpufreq and cpuidle. The length
    // test is needed because all_of is true for an empty range, which would let a bare "cpu"
    // through.
    if (!name.starts_with("cpu") || name.size() == 3 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto package = read_proc_file(entry.path() / "topology" / "physical_package_id");
    const auto core = read_proc_file(entry.path() / "topology" / "core_id");
    // A CPU without readable topology files is left out and the count goes on. An id of "-1" is
    // dropped too, as it does not parse as an unsigned number.
    if (!package || !core) continue;
    const auto package_id = leading_decimal(trim_blanks(*package));
    const auto core_id = leading_decimal(trim_blanks(*core));
    if (package_id && core_id) cores.emplace(*package_id, *core_id);
  }
  // None, not 0, lets the report builder fall back to the thread count.
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

ActiveVoiceFacts read_active_voice_facts(const RunningVoice& running) {
  ActiveVoiceFacts facts;
  const bool fast_voice = running.fast_voice_active;
  const bool ai_voice = running.ai_model_loaded;
  const std::shared_ptr<InferenceWorkerClient>& client = running.worker;
  std::optional<WorkerReadyResponse> ready;
  // The slot stays locked only while the ready reply is copied; the code below works on the copy.
  // A client whose slot is not active leaves ready empty.
  if (client) {
    auto slot = lock_taking_back(*client->shares().slot);
    if (slot->active) ready = slot->active->ready;
  }
  // A fast voice takes precedence over a loaded AI model and leaves the GPU empty, so neither of
  // the active GPU warnings can arise for it.
  if (fast_voice) {
    facts.backend = "Hyperlite";
  } else if (ai_voice && client && ready) {
    facts.backend = std::string(execution_backend_label(ready->active_backend));
    facts.gpu = ready->active_gpu;
  }
  // The preload status describes the worker whatever kind of voice is running, so a fast voice can
  // appear beside the status of a worker that is still up.
  if (!client) {
    facts.preload_status = "isolated_worker_not_started";
  } else if (!ready) {
    facts.preload_status = "worker_unavailable";
  } else {
    facts.preload_status = ready->runtime_status;
    facts.bundled_active = ready->bundled_directml_active;
  }
  return facts;
}

SystemHardwareReport build_system_hardware_report(const HardwareFacts& facts) {
  SystemHardwareReport report;
  report.cpu_brand = facts.cpu_brand ? std::string(trim_blanks(*facts.cpu_brand)) : std::string("Unknown CPU");
  report.cpu_threads = facts.cpu_threads;
  report.cpu_cores = facts.cpu_cores.value_or(facts.cpu_threads);
  report.total_ram_gb = static_cast<float>(facts.total_ram_bytes) * kGibPerByte;
  report.available_ram_gb = static_cast<float>(facts.available_ram_bytes) * kGibPerByte;
  report.gpu_backend = facts.gpu_backend;
  // pick_discrete_adapter reads the first element when no adapter qualifies, so it must not be
  // called with an empty list. Without adapters the report keeps its default "Unknown GPU".
  if (!facts.adapters.empty()) {
    const DiscreteAdapterPick pick = pick_discrete_adapter(facts.adapters);
    report.gpu_name = pick.name;
    // The pick carries only an id and a name, so memory, driver and LUID are looked up by id. If
    // no adapter has that id, they stay empty and are written as null.
    const auto chosen = std::ranges::find_if(facts.adapters,
                                             [&](const DxgiAdapter& a) { return a.device_id == pick.device_id; });
    if (chosen != facts.adapters.end()) {
      report.gpu_vram_mb = static_cast<std::uint32_t>(chosen->vram_mb);
      report.gpu_driver_version = chosen->driver_version;
      report.gpu_adapter_luid = chosen->adapter_luid;
    }
  }
  report.active_voice_backend = facts.active.backend;
  if (facts.active.gpu) report.active_gpu_name = facts.active.gpu->name;
  report.directml_preload_status = facts.active.preload_status;
  report.directml_bundled_active = facts.active.bundled_active;
  report.os_version = facts.os_version.value_or("Unknown");
  report.app_data_disk_type = facts.disk_type;
  report.app_data_free_gb = facts.free_bytes ? static_cast<float>(*facts.free_bytes) * kGibPerByte : 0.0f;

  const auto warn = [&report](std::string severity, std::string code, std::string message, std::string advice) {
    report.warnings.push_back({std::move(severity), std::move(code), std::move(message), std::move(advice)});
  };
  // Identity ignores memory size and driver version, so a driver update alone does not make the
  // active GPU count as gone. An empty adapter list does, because none_of is true for it.
  if (const auto& identity = facts.active.gpu) {
    const auto matches = [&](const DxgiAdapter& a) { return is_real_adapter(a) && same_adapter(a, *identity); };
    if (std::ranges::none_of(facts.adapters, matches)) {
      warn("warning", "active_gpu_unavailable", fmt::format("Your voice's GPU ({}) is no longer available.", identity->name),
           "Reload your voice to refresh GPU selection.");
    } else if (std::ranges::any_of(facts.adapters,
                                   [&](const DxgiAdapter& a) { return is_real_adapter(a) && a.vram_mb > identity->vram_mb; })) {
      // Needs strictly more memory: a voice on 8192 MiB gets this hint beside a 12288 MiB card,
      // but not beside another of 8192.
      warn("info", "another_gpu_available",
           fmt::format("Your voice is running on {}. Another GPU with more dedicated memory is available.", identity->name),
           "Check your GPU selection in Settings. Changes take effect when you reload the voice.");
    }
  }
  // The limits are tested on the unrounded value. Exactly 8.0 falls in the limited range, and 12.0
  // or more gives no warning.
  if (report.total_ram_gb < 8.0f) {
    warn("critical", "low_ram", fmt::format("Low RAM ({:.1f} GB) \u2014 AI voice models need 8 GB+", report.total_ram_gb),
         "Close other applications before loading AI voices to prevent freezing.");
  } else if (report.total_ram_gb < 12.0f) {
    warn("warning", "limited_ram",
         fmt::format("Limited RAM ({:.1f} GB) \u2014 performance may be reduced", report.total_ram_gb),
         "Close browser tabs and other apps when using AI voices.");
  }
  // Uses the picked name, so it must come after the adapter choice above.
  if (!has_dedicated_gpu(facts.adapters, report.gpu_name)) {
    warn("warning", "no_dedicated_gpu", fmt::format("No dedicated GPU detected ({})", report.gpu_name),
         "AI voices will run on CPU and may be slower. DSP effects work great on all hardware.");
  }
  if (!facts.bmi2) {
    warn("critical", "ai_cpu_unsupported", "AI voices are not supported on this CPU",
         "You can still use effects, soundboard, and audio routing on this PC.");
  }
  // This may be the thread count when the topology could not be read, so two cores with four
  // threads would then pass.
  if (report.cpu_cores < 4) {
    warn("critical", "low_cpu_cores",
         fmt::format("Low CPU core count ({} cores) \u2014 real-time processing may stutter", report.cpu_cores),
         "Use larger chunk sizes in Performance Tuning for more stable audio.");
  }
  // Unknown free space is stored as 0, so the lower bound keeps it from being reported as a full
  // disk.
  if (report.app_data_free_gb > 0.0f && report.app_data_free_gb < 2.0f) {
    warn("warning", "low_disk",
         fmt::format("Low disk space ({:.1f} GB free) \u2014 model downloads need ~1 GB", report.app_data_free_gb),
         "Free up disk space before downloading AI voice models.");
  }
  if (report.app_data_disk_type == "HDD") {
    warn("info", "hdd_detected", "HDD detected \u2014 model loading will be slower than SSD",
         "Consider installing the app on an SSD for faster model loading.");
  }
  return report;
}

// Nothing is derived from the struct: a new field appears in the JSON only once its key and value
// are written here, and the order of the calls is the order of the members.
std::string SystemHardwareReport::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("cpuBrand");
  out.string(cpu_brand);
  out.key("cpuCores");
  out.unsigned_integer(cpu_cores);
  out.key("cpuThreads");
  out.unsigned_integer(cpu_threads);
  out.key("totalRamGb");
  out.f32(total_ram_gb);
  out.key("availableRamGb");
  out.f32(available_ram_gb);
  out.key("gpuName");
  out.string(gpu_name);
  out.key("gpuVramMb");
  if (gpu_vram_mb) {
    out.unsigned_integer(*gpu_vram_mb);
  } else {
    out.null();
  }
  out.key("gpuBackend");
  out.string(gpu_backend);
  write_nullable_text(out, "gpuDriverVersion", gpu_driver_version);
  write_nullable_text(out, "gpuAdapterLuid", gpu_adapter_luid);
  write_nullable_text(out, "activeGpuName", active_gpu_name);
  write_nullable_text(out, "activeVoiceBackend", active_voice_backend);
  out.key("directmlPreloadStatus");
  out.string(directml_preload_status);
  out.key("directmlBundledActive");
  out.boolean(directml_bundled_active);
  out.key("osName");
  out.string(os_name);
  out.key("osVersion");
  out.string(os_version);
  out.key("appDataDiskType");
  out.string(app_data_disk_type);
  out.key("appDataFreeGb");
  out.f32(app_data_free_gb);
  out.key("warnings");
  out.begin_array();
  for (const SystemWarning& warning : warnings) {
    out.begin_object();
    out.key("severity");
    out.string(warning.severity);
    out.key("code");
    out.string(warning.code);
    out.key("message");
    out.string(warning.message);
    out.key("recommendation");
    out.string(warning.recommendation);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

SystemHardwareReport probe_system_hardware(const RunningVoiceProbe& running_voice, const platform::Paths& paths) {
  HardwareFacts facts;
  // An unreadable file is treated as empty text, which the parsers turn into no brand and 0
  // threads. Brand and count come from this one read.
  const std::string cpuinfo = read_proc_file("/proc/cpuinfo").value_or("");
  facts.cpu_brand = cpu_brand_from_cpuinfo(cpuinfo);
  facts.cpu_threads = processor_count_from_cpuinfo(cpuinfo);
  facts.cpu_cores = physical_core_count("/sys");
  const MemoryFacts memory = memory_from_meminfo(read_proc_file("/proc/meminfo").value_or(""));
  facts.total_ram_bytes = memory.total_bytes;
  facts.available_ram_bytes = memory.available_bytes;
  facts.bmi2 = (cpu_feature_mask() & kCpuBmi2) != 0;
  facts.adapters = enumerate_gpu_adapters();
  facts.gpu_backend = selected_gpu_backend_label(process_runtime_selector());
  facts.active = read_active_voice_facts(running_voice.read());
  facts.os_version = read_windows_version();
  // Without a data folder the disk type stays "Unknown" and the free space unset, so neither disk
  // warning is raised.
  if (const auto data = paths.roaming_data_dir()) {
    facts.disk_type = std::string(drive_kind_of_path("/sys", *data));
    facts.free_bytes = available_disk_space_for(*data);
  }
  SystemHardwareReport report = build_system_hardware_report(facts);
  base::logger("app.diagnostics")
      ->info("[system-info] CPU: {} ({}C/{}T), RAM: {:.1f} GB, GPU: {} ({} MB), OS: {} {}", report.cpu_brand,
             report.cpu_cores, report.cpu_threads, report.total_ram_gb, report.gpu_name, report.gpu_vram_mb.value_or(0),
             report.os_name, report.os_version);
  return report;
}

}  // namespace kivo::app
