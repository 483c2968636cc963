/*
 * Builds a report on whether AI voices can use the GPU, with one entry per adapter and an overall
 * status, and writes it as compact JSON. evaluate_gpu_compatibility gets all its facts through the
 * functions in GpuCompatibilitySources, so it can run on live or substituted data. It goes from
 * cheap to costly: settings first, then adapters, the runtime check and a provider check per
 * hardware adapter. A CPU preference or a runtime failure ends it early. The last step picks the
 * adapter to use and derives the overall status from that adapter's entry.
 */
#include "app/inference/inference_runtime/gpu_compatibility.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/base/config/app_config.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/gpu/gpu_selection.h"
#include "app/inference/gpu/system_facts.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {
namespace {

// Changes only A to Z, whatever the locale, and leaves the bytes of UTF-8 text as they are.
std::string lower_ascii_copy(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// An absent value is written as null and its key is kept, so readers find the same set of keys in
// every report.
void write_optional_text_member(base::json::TextWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void write_optional_id_member(base::json::TextWriter& out, std::string_view key, std::optional<std::int32_t> value) {
  out.key(key);
  if (value) {
    out.signed_integer(*value);
  } else {
    out.null();
  }
}

bool is_hardware_adapter(const DxgiAdapter& adapter) { return !adapter.is_software && !adapter.is_virtual; }

// If two adapters share an id, the first one in the list gives the name.
std::optional<std::string> first_name_with_id(const std::vector<DxgiAdapter>& adapters, std::int32_t id) {
  for (const DxgiAdapter& adapter : adapters) {
    if (adapter.device_id == id) return adapter.name;
  }
  return std::nullopt;
}

}  // namespace

std::string_view classify_gpu_provider_failure(std::string_view text) {
  const std::string lowered = lower_ascii_copy(text);
  // Searches the lowered copy, so the parts passed in must be lower case themselves. That is how
  // "0x887A0005" matches "887a0005".
  const auto holds = [&lowered](std::string_view part) { return lowered.find(part) != std::string::npos; };
  if (holds("887a0002")) return "DXGI_ADAPTER_NOT_FOUND";
  if (holds("887a0004")) return "DXGI_UNSUPPORTED";
  if (holds("887a0005")) return "DXGI_DEVICE_REMOVED";
  if (holds("887a0006")) return "DXGI_DEVICE_HUNG";
  // Tested after the numeric codes, so a specific code wins over a phrase. A text with both
  // "887A0005" and "module could not be found" gives DXGI_DEVICE_REMOVED.
  if (holds("runtime is missing") || holds("dll not found") || holds("module could not be found")) {
    return "GPU_RUNTIME_MISSING";
  }
  return "GPU_PROVIDER_FAILED";
}

// Appends one object to the writer of the enclosing report, so it must be called where a JSON
// value is allowed, such as inside the adapters array.
void AdapterCompatibility::serialize(base::json::TextWriter& out) const {
  out.begin_object();
  out.key("deviceId");
  out.signed_integer(device_id);
  out.key("name");
  out.string(name);
  write_optional_text_member(out, "adapterLuid", adapter_luid);
  write_optional_text_member(out, "driverVersion", driver_version);
  out.key("status");
  out.string(status);
  out.key("stage");
  out.string(stage);
  write_optional_text_member(out, "code", code);
  write_optional_text_member(out, "technicalDetails", technical_details);
  out.end_object();
}

std::string GpuCompatibilityReport::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("backend");
  out.string(backend);
  out.key("preference");
  out.string(preference);
  out.key("status");
  out.string(status);
  write_optional_id_member(out, "configuredDeviceId", configured_device_id);
  write_optional_id_member(out, "selectedDeviceId", selected_device_id);
  write_optional_text_member(out, "selectedAdapterName", selected_adapter_name);
  out.key("adapters");
  out.begin_array();
  for (const AdapterCompatibility& adapter : adapters) adapter.serialize(out);
  out.end_array();
  out.end_object();
  return out.take();
}

std::expected<void, std::string> map_runtime_devices(const InferenceRuntimeSelection& selection,
                                                     const DxgiAdapter& adapter) {
  if (selection.source == RuntimeSource::BaseDirectMl || selection.backend == ExecutionBackend::Cpu) {
    return std::unexpected(fmt::format(
        "The GPU provider cannot start on {}: the optional GPU runtime is missing, so AI voices run on the CPU.",
        adapter.name));
  }
  return std::unexpected(
      fmt::format("The GPU provider of the optional runtime could not be checked on {}.", adapter.name));
}

GpuCompatibilitySources live_gpu_compatibility_sources(const platform::Paths& paths) {
  GpuCompatibilitySources sources;
  // Captures the paths by value, so the sources remain usable after the caller's object is gone.
  sources.settings = [paths] { return read_app_config_locked(paths).voice; };
  sources.adapters = [] { return enumerate_gpu_adapters(); };
  sources.backend_label = [] { return selected_gpu_backend_label(process_runtime_selector()); };
  sources.runtime_check = [] { return ensure_ai_voice_runtime(cpu_feature_mask(), process_runtime_selector()); };
  sources.provider_check = [](const DxgiAdapter& adapter) -> std::expected<void, std::string> {
    // A failed runtime selection is returned as this adapter's error, so its text ends up in the
    // entry's technicalDetails.
    auto selection = select_inference_runtime();
    if (!selection) return std::unexpected(selection.error());
    return map_runtime_devices(**selection, adapter);
  };
  return sources;
}

GpuCompatibilityReport evaluate_gpu_compatibility(const GpuCompatibilitySources& sources) {
  // One copy serves the whole evaluation, so a settings change made meanwhile cannot mix two
  // configurations in a report.
  const VoiceConfig voice = sources.settings();
  GpuCompatibilityReport report;
  report.backend = sources.backend_label();
  report.preference = voice.gpu_preference;
  report.configured_device_id = voice.gpu_device_id;
  // Returns before any adapter is listed or provider checked, so the report has an empty adapters
  // array and a null selectedDeviceId. The comparison ignores case, so "CPU" works too.
  if (lower_ascii_copy(voice.gpu_preference) == "cpu") {
    report.status = "cpu_selected";
    return report;
  }

  const std::vector<DxgiAdapter> adapters = sources.adapters();
  std::optional<std::int32_t> provisional = voice.gpu_device_id;
  // The test for an empty list keeps pick_discrete_adapter from having to choose among no
  // adapters. This provisional id is used only if the runtime check fails.
  if (!provisional && !adapters.empty()) provisional = pick_discrete_adapter(adapters).device_id;

  if (auto runtime = sources.runtime_check(); !runtime) {
    report.status = "runtime_error";
    report.selected_device_id = provisional;
    if (provisional) report.selected_adapter_name = first_name_with_id(adapters, *provisional);
    // This single entry stands for the runtime, not for a real adapter, and takes id 0 when no id
    // is known. With configured id 3 and only adapters 0 and 1 present, selectedDeviceId is 3 and
    // selectedAdapterName is null.
    report.adapters.push_back(AdapterCompatibility{provisional.value_or(0), "AI runtime", std::nullopt, std::nullopt,
                                                   "failed", "runtime_initialization",
                                                   std::string(classify_gpu_provider_failure(runtime.error())),
                                                   runtime.error()});
    return report;
  }

  // Adds exactly one entry per adapter in list order, skipped ones included. The automatic choice
  // below depends on this when it uses one index for both lists.
  for (const DxgiAdapter& adapter : adapters) {
    AdapterCompatibility entry{adapter.device_id, adapter.name, adapter.adapter_luid, adapter.driver_version};
    // Filtering first means that the provider check never runs on a software or virtual adapter.
    if (!is_hardware_adapter(adapter)) {
      entry.status = "skipped";
      entry.stage = "adapter_filter";
      entry.code = "SOFTWARE_OR_VIRTUAL_ADAPTER";
    } else if (auto registered = sources.provider_check(adapter); registered) {
      entry.status = "provider_ready";
      entry.stage = "provider_registration";
    } else {
      entry.status = "failed";
      entry.stage = "provider_registration";
      entry.code = std::string(classify_gpu_provider_failure(registered.error()));
      entry.technical_details = registered.error();
    }
    report.adapters.push_back(std::move(entry));
  }

  std::optional<DxgiAdapter> selected;
  // There are three outcomes. A found adapter is used even if its provider check failed, an empty
  // result allows the automatic choice, and a failed lookup selects nothing, so another GPU is not
  // silently substituted.
  auto remembered = find_configured_adapter(adapters, voice.gpu_device_id.has_value(), voice.gpu_adapter_luid,
                                            voice.gpu_adapter_identity);
  if (remembered && *remembered) {
    selected = **remembered;
  } else if (remembered) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (!is_hardware_adapter(adapters[i]) || report.adapters[i].status != "provider_ready") continue;
      // Picks the ready adapter with the most video memory. Because of >=, the later one wins a
      // tie: with 8192, 8192 and 4096 MB the second is chosen.
      if (!selected || adapters[i].vram_mb >= selected->vram_mb) selected = adapters[i];
    }
  }

  if (selected) {
    report.selected_device_id = selected->device_id;
    report.selected_adapter_name = first_name_with_id(adapters, selected->device_id);
    // The entry is found by device id, since the selected adapter is a copy without its index. A
    // remembered adapter that was skipped or failed makes the overall status provider_failed, even
    // if another adapter is ready.
    const auto entry = std::ranges::find_if(report.adapters, [&](const AdapterCompatibility& candidate) {
      return candidate.device_id == selected->device_id;
    });
    report.status = entry != report.adapters.end() && entry->status == "provider_ready" ? "provider_ready"
                                                                                        : "provider_failed";
  } else {
    // Without a selection, the status tells hardware that could not be used from no hardware at
    // all. An empty list, or one with only software and virtual adapters, gives
    // no_hardware_adapter.
    report.status = std::ranges::any_of(adapters, is_hardware_adapter) ? "provider_failed" : "no_hardware_adapter";
  }
  return report;
}

GpuCompatibilityReport refresh_gpu_compatibility(const GpuCompatibilitySources& sources) {
  // No provider-registration cache exists while only the base runtime runs: its check answers at
  // once, so the generation is all there is to move on.
  bump_gpu_environment_generation();
  // Runs after the generation has moved on, so the checks made here belong to the new generation.
  return evaluate_gpu_compatibility(sources);
}

}  // namespace kivo::app
