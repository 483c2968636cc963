#pragma once
// The front end's commands on the loaded voice model beside the activation: `unload_models` drops
// the loaded pipeline and resets the backend record, and `convert_audio` converts one buffer through
// the live worker outside the live audio.
//
//   auto unloaded = unload_models(live, clock, events);    // "[VOICE_ACTIVATION_BUSY] ..." while a load runs
//   auto samples = convert_audio(live, events, {0.1f, -0.2f});   // 16-bit samples, or the worker's text
//
// Both are immediate (main thread). `unload_models` waits 100 ms on the run's clock when it asks a
// running audio thread to stop; `convert_audio` waits for the worker up to 15 s on the worker
// client's clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/live/voice_session/audio_session.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kUnloadWhileLoadingText =
    "[VOICE_ACTIVATION_BUSY] Wait for the current voice to finish loading";
inline constexpr std::string_view kModelsNotLoadedText = "Models not loaded";
inline constexpr std::chrono::milliseconds kUnloadStopPause{100};
inline constexpr std::chrono::seconds kConvertAudioTimeout{15};

std::expected<void, std::string> unload_models(LiveVoice& live, const base::Clock& clock, const EventSink& events);
std::expected<std::vector<std::int16_t>, std::string> convert_audio(LiveVoice& live, const EventSink& events,
                                                                    std::span<const float> samples);

// Binds unload_models and convert_audio.
void register_model_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
