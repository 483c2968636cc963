#pragma once
// The output and monitor volume of the live voice, as the window's volume commands and the
// control actions change them.
//
//   const std::uint32_t applied = apply_output_volume(live_parameters, events, 1000);   // 400
//
// Each clamps the percentage (the engine's ranges, output 0..400, monitor 0..200), publishes it in the live parameters
// the audio thread takes at its next pass, logs it and emits "control-state-changed". Neither writes
// the settings file: the callers persist.
//
// Threads: any but the audio thread; takes only the live parameters' own mutex.

#include <cstdint>

#include "app/base/config/live_parameters_record.h"
#include "app/voice_setup/app_state/voice_switch.h"

namespace kivo::app {

class LiveParameterSlot;

inline constexpr std::uint32_t kOutputVolumeLimitPercent = kMaxOutputVolumePercent;
inline constexpr std::uint32_t kMonitorVolumeLimitPercent = kMaxMonitorVolumePercent;

// The applied percentage.
std::uint32_t apply_output_volume(LiveParameterSlot& live_parameters, const VoiceEventSink& events, std::uint32_t percent);
std::uint32_t apply_monitor_volume(LiveParameterSlot& live_parameters, const VoiceEventSink& events, std::uint32_t percent);

}  // namespace kivo::app
