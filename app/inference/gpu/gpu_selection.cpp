#include "app/inference/gpu/gpu_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "kivo-base/log.h"

namespace kivo::app {
namespace {

auto selection_log() { return base::logger("app.voice_activation"); }

bool is_real(const DxgiAdapter& adapter) { return !adapter.is_software && !adapter.is_virtual; }

}  // namespace

std::expected<std::optional<DxgiAdapter>, std::string> find_configured_adapter(
    std::span<const DxgiAdapter> adapters, bool device_id_configured, const std::optional<std::string>& luid,
    const std::optional<GpuHardwareIdentity>& identity) {
  if (!device_id_configured || !identity) return std::nullopt;
  std::vector<const DxgiAdapter*> candidates;
  for (const DxgiAdapter& adapter : adapters) {
    if (is_real(adapter) && adapter.vendor_id == identity->vendor_id &&
        adapter.pci_device_id == identity->pci_device_id && adapter.name == identity->name) {
      candidates.push_back(&adapter);
    }
  }
  if (candidates.empty()) {
    return std::unexpected(fmt::format(
        "Your selected GPU '{}' is unavailable. Connect it or choose another GPU in Settings.", identity->name));
  }
  if (luid) {
    for (const DxgiAdapter* candidate : candidates) {
      if (candidate->adapter_luid == *luid) return *candidate;
    }
  }
  if (candidates.size() == 1) return *candidates.front();
  return std::unexpected(std::string("More than one GPU matches your selection. Choose your GPU again in Settings."));
}

std::expected<std::optional<DxgiAdapter>, std::string> auto_select_gpu(const VoiceConfig& voice,
                                                                       std::span<const DxgiAdapter> adapters,
                                                                       const ProviderCheck& check,
                                                                       core::GpuPreference preference) {
  if (preference == core::GpuPreference::CpuOnly) return std::nullopt;
  auto configured = find_configured_adapter(adapters, voice.gpu_device_id.has_value(), voice.gpu_adapter_luid,
                                            voice.gpu_adapter_identity);
  if (!configured) return std::unexpected(std::move(configured.error()));
  if (*configured) {
    const DxgiAdapter& adapter = **configured;
    if (auto checked = check(adapter); !checked) {
      return std::unexpected(
          fmt::format("Selected GPU '{}' could not start GPU acceleration: {}", adapter.name, checked.error()));
    }
    selection_log()->info("Using verified GPU device_id={} (\"{}\") LUID={}", adapter.device_id, adapter.name,
                          adapter.adapter_luid);
    return adapter;
  }
  if (voice.gpu_device_id) {
    selection_log()->warn(
        "Legacy GPU preference has no matching live identity; selecting automatically instead of reusing its "
        "ordinal");
  }
  std::vector<DxgiAdapter> candidates;
  std::copy_if(adapters.begin(), adapters.end(), std::back_inserter(candidates), is_real);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DxgiAdapter& a, const DxgiAdapter& b) { return a.vram_mb > b.vram_mb; });
  std::vector<std::string> failures;
  for (const DxgiAdapter& candidate : candidates) {
    auto checked = check(candidate);
    if (checked) {
      selection_log()->info("Auto-selected verified GPU: device_id={} (\"{}\")", candidate.device_id, candidate.name);
      return candidate;
    }
    failures.push_back(candidate.name + ": " + checked.error());
  }
  if (candidates.empty()) return std::unexpected(std::string("No hardware GPU adapter was found"));
  return std::unexpected("No compatible GPU adapter passed the provider check. " + fmt::format("{}", fmt::join(failures, " | ")));
}

}  // namespace kivo::app
