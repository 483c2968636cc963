#pragma once
// Choosing the GPU a voice loads on: the adapter the user configured when it is still present,
// else the real adapters by dedicated memory, each proven by the provider check before it is used.
//
//   auto adapter = auto_select_gpu(config.voice, enumerate_gpu_adapters(), provider_check, preference);
//
// Threads: the activation's thread; the provider check starts a worker and is the slow step.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/base/config/voice_config.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "kivo-core/session.h"

namespace kivo::app {

// Whether the runtime's provider starts on the adapter: nothing, or the provider's error text.
using ProviderCheck = std::function<std::expected<void, std::string>(const DxgiAdapter& adapter)>;

// The remembered GPU among `adapters`; none unless a device id is configured and an identity kept.
std::expected<std::optional<DxgiAdapter>, std::string> find_configured_adapter(
    std::span<const DxgiAdapter> adapters, bool device_id_configured, const std::optional<std::string>& luid,
    const std::optional<GpuHardwareIdentity>& identity);

std::expected<std::optional<DxgiAdapter>, std::string> auto_select_gpu(const VoiceConfig& voice,
                                                                       std::span<const DxgiAdapter> adapters,
                                                                       const ProviderCheck& check,
                                                                       core::GpuPreference preference);

}  // namespace kivo::app
