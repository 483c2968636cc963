#pragma once
// AppState: the native side's main managed state, one per process, shared by the commands, the
// setup sequence, the audio-passthrough thread and the workers they start. It holds only what
// several families share; a family's own state is in that family's object (the live voice's
// LiveVoice, the voice library's VoiceLibraryState, the Studio's StudioState, the labs'
// LabWorkspace, the device catalogue, the audio routes' AudioRouting, voice switching's
// VoiceSwitching, the voice pipeline settings' PipelineSettings, the live parameters'
// LiveParameterSlot), which the application builder makes and hands on.
//
//   auto state = kivo::app::AppState::create(kivo::base::real_clock());   // the application run, once
//   builder.manage(state);
//   ...
//   const base::Clock& clock = *app.state<kivo::app::AppState>().clock;
//
// The families' records below are of four kinds: shared cells (`Cell<T>`: a
// reference-counted atomic the audio thread and workers keep their own reference to), shared locks
// (`SharedLock<T>`: a reference-counted poisonable mutex over a record), locks held here
// (`Lock<T>`) and plain atomics. Everything the audio thread reads per block is a live parameter
// (app_state/live_parameters.h) or a shared cell, so it never waits for a command's lock. Each lock
// guards only its own member; no code here holds two. Members are never replaced as a whole: each
// subsystem changes the members it owns. Records of later subsystems hold what their creation
// needs; those subsystems add their fields.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/config/marlquist_settings.h"
#include "app/state/audio_routes/monitor_route.h"
#include "app/state/audio_routes/monitor_route_status.h"
#include "app/state/app_state/backend_activation.h"
#include "app/state/app_state/live_parameters.h"
#include "app/state/app_state/loaded_voice_model.h"
#include "app/state/app_state/voice_switch.h"
#include "app/state/stereo_output/scene_state.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-audio/locked.h"
#include "kivo-audio/playback.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/preset_document.h"

namespace kivo::app {

template <class T>
using Cell = audio::Cell<T>;
template <class T>
using Lock = base::PoisonMutex<T>;
template <class T>
using SharedLock = std::shared_ptr<base::PoisonMutex<T>>;

// Records of the voice subsystems, defined by them; the live voice holds their handles.
struct LoadedVoiceModel;
class InferenceWorkerClient;

struct StereoOutputCells {
  Cell<bool> enabled;
  Cell<std::uint64_t> delay_tenths_ms;  // a delay in ms clamped to 5 ... 30, times 10
  Cell<std::uint64_t> width_percent;    // a width clamped to 0 ... 1, times 100
};

// The live measurements the engine thread publishes: twelve 64-bit values, 96 bytes.
struct LiveMeasurements {
  std::array<std::atomic<std::uint64_t>, 12> values{};
};

// The cells the audio-passthrough thread reads, named after their roles in the live session.
struct EngineCells {
  Cell<bool> monitor_drift_compensation;
  Cell<bool> effects_hook_enabled;
  Cell<bool> output_clipped;
  Cell<bool> input_clipped;
  Cell<bool> bridge_busy;
  Cell<std::uint32_t> jitter_mode;          // 3: not resolved yet
  Cell<std::uint32_t> jitter_mode_source;   // 3: not resolved yet
  Cell<std::uint32_t> output_rms;           // linear level x 10000
  Cell<std::uint32_t> output_channel_count;
  Cell<std::uint32_t> output_peak;          // linear level x 10000
  Cell<std::uint32_t> input_level;          // linear level x 10000
  Cell<std::uint32_t> conversion_error_count;
  Cell<std::uint32_t> converted_frame_count;
  Cell<std::uint32_t> consecutive_conversion_errors;
  Cell<std::uint64_t> effect_chain_selector;  // 0: the live chain
  std::shared_ptr<LiveMeasurements> live_measurements;
};

struct StereoSettings {
  float delay_ms = 15.0f;
  float width = 1.0f;
  bool enabled = false;
};

inline constexpr std::size_t kRemoteAudioSwitchCount = 15;

struct RemoteAudioFlags {
  std::array<std::optional<bool>, kRemoteAudioSwitchCount> switches;
  std::optional<std::uint8_t> value;
};

// Takes a lock, recovering a poisoned one: the commands read and replace whole records.
using base::hold;

// The next effect-graph instance id of the process (1, 2, ...).
std::uint64_t next_graph_instance_id();

struct AppState {
  // The one AppState of the process; a second call panics. `clock` (which must outlive the state) times device discovery and the live session.
  static std::shared_ptr<AppState> create(const base::Clock& clock);

  const base::Clock* clock;

 private:
  explicit AppState(const base::Clock& clock);
};

}  // namespace kivo::app
