#include "app/inference/diagnostics/ai_runtime_report.h"

#include <sys/stat.h>

#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/logging/startup_state.h"
#include "app/inference/diagnostics/system_hardware.h"
#include "app/inference/gpu/system_facts.h"
#include "app/inference/inference_runtime/model_ready_cache.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/app_state/voice_switching.h"

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

base::json::Value nullable_text(const std::optional<std::string>& text) {
  return text ? base::json::Value(*text) : base::json::Value();
}

base::json::Value adapter_report_json(const DxgiAdapter& adapter) {
  base::json::Value gpu = base::json::Value::object();
  gpu["adapterLuid"] = adapter.adapter_luid;
  gpu["deviceId"] = adapter.device_id;
  gpu["driverVersion"] = nullable_text(adapter.driver_version);
  gpu["isSoftware"] = adapter.is_software;
  gpu["isVirtual"] = adapter.is_virtual;
  gpu["name"] = adapter.name;
  gpu["pciDeviceId"] = adapter.pci_device_id;
  gpu["vendorId"] = adapter.vendor_id;
  gpu["vramMb"] = adapter.vram_mb;
  return gpu;
}

}  // namespace

std::optional<std::string> model_file_type(const std::optional<std::string>& model_path) {
  if (!model_path) return std::nullopt;
  const fs::path path(*model_path);
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

base::json::Value runtime_file_json(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / std::string(name);
  struct stat info{};
  const bool readable = ::stat(path.c_str(), &info) == 0;
  base::json::Value file = base::json::Value::object();
  file["exists"] = readable && !S_ISDIR(info.st_mode) && S_ISREG(info.st_mode);
  file["name"] = std::string(name);
  file["sizeBytes"] = readable ? base::json::Value(static_cast<std::uint64_t>(info.st_size)) : base::json::Value();
  return file;
}

std::optional<fs::path> selected_runtime_library() {
  auto selection = select_inference_runtime();
  if (!selection) return std::nullopt;
  return (*selection)->runtime_library;
}

base::json::Value collect_ai_runtime_report(PipelineSettings& pipeline, VoiceSwitching& switching,
                                            const RunningVoiceProbe& running_voice,
                                            const platform::Paths& paths,
                                            const std::vector<DxgiAdapter>& adapters,
                                            const std::optional<fs::path>& runtime_library) {
  const MarlquistSettings audio = *hold(pipeline.voice_pipeline_settings);
  const VoiceConfig voice = read_app_config_locked(paths).voice;
  const BackendActivationSnapshot activation = backend_activation_store(switching).snapshot();
  ModelReadyCacheStatus cache;
  {
    auto locked = model_ready_cache_status().lock();
    cache = locked ? **locked : *locked.error().guard();
  }
  const ActiveVoiceFacts worker = read_active_voice_facts(running_voice.read());

  base::json::Value report = base::json::Value::object();
  base::json::Value files = base::json::Value::array();
  if (runtime_library && runtime_library->has_parent_path()) {
    files.push_back(runtime_file_json(runtime_library->parent_path(), runtime_library->filename().string()));
    files.push_back(runtime_file_json(runtime_library->parent_path(), "DirectML.dll"));
  }
  report["aiRuntimeFiles"] = std::move(files);
  report["appVersion"] = std::string(app_version());
  report["arch"] = "x86_64";
  report["backend"] = activation.active_backend ? activation.active_backend->active_backend : std::string("none");
  report["backend_activation"] = backend_activation_json(activation);
  report["blockSize"] = audio.block_size_ms;

  base::json::Value preload = base::json::Value::object();
  preload["bundledActive"] = worker.bundled_active;
  preload["processModel"] = "isolated_worker";
  preload["status"] = worker.preload_status;
  report["directmlPreload"] = std::move(preload);

  report["dspEnabled"] = audio.dsp_enabled;
  report["gpuDeviceId"] = voice.gpu_device_id ? base::json::Value(*voice.gpu_device_id) : base::json::Value();
  report["gpuPreference"] = voice.gpu_preference;
  base::json::Value gpus = base::json::Value::array();
  for (const DxgiAdapter& adapter : adapters) gpus.push_back(adapter_report_json(adapter));
  report["gpus"] = std::move(gpus);

  base::json::Value ready = base::json::Value::object();
  ready["exactMatch"] = cache.exact_match;
  ready["priorActivationMode"] =
      cache.prior_activation_mode
          ? base::json::Value(std::string(backend_activation_mode_word(*cache.prior_activation_mode)))
          : base::json::Value();
  ready["priorActiveBackend"] = nullable_text(cache.prior_active_backend);
  ready["priorVerifiedAtUnixSeconds"] = cache.prior_verified_at_unix_seconds
                                            ? base::json::Value(*cache.prior_verified_at_unix_seconds)
                                            : base::json::Value();
  ready["status"] = cache.status;
  report["modelReadyCache"] = std::move(ready);

  report["os"] = "linux";
  report["osVersion"] = read_windows_version().value_or("");
  report["pitchType"] = audio.pitch_type;
  report["rvcEnabled"] = audio.rvc_enabled;
  report["rvcModelConfigured"] = audio.rvc_model_path.has_value() && !audio.rvc_model_path->empty();
  report["rvcModelFileType"] = nullable_text(model_file_type(audio.rvc_model_path));
  report["rvcVersion"] = audio.rvc_version;

  base::json::Value selected;
  if (voice.gpu_device_id) {
    for (const DxgiAdapter& adapter : adapters) {
      if (adapter.device_id != *voice.gpu_device_id) continue;
      selected = base::json::Value::object();
      selected["adapterLuid"] = adapter.adapter_luid;
      selected["deviceId"] = *voice.gpu_device_id;
      selected["driverVersion"] = nullable_text(adapter.driver_version);
      selected["isUsableHardware"] = !adapter.is_software && !adapter.is_virtual;
      selected["name"] = adapter.name;
      break;
    }
  }
  report["selectedGpu"] = std::move(selected);
  return report;
}

}  // namespace kivo::app
