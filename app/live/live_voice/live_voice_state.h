#pragma once
// LiveVoiceState: the live voice's own record, which LiveVoice holds and the live family's modules
// (app/live) and the tests reach through LiveVoice::state(). The families above the live voice use
// LiveVoice's operations (live_voice.h) and never include this header.
//
//   LiveVoiceState& state = live.state();
//   state.listen_stop_requested->store(true);
//
// Members are of the shared kinds (app/voice_setup/app_state/cells_and_locks.h): shared cells and
// records the threads the live voice starts keep their own reference to, locks held here, each
// guarding only its own member, and plain atomics. Members are never replaced as a whole.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/diagnostics/running_voice.h"
#include "app/library/voice_library/voice_library_state.h"
#include "app/live/live_voice/engine_cells.h"
#include "app/live/live_voice/lab_preview_watch.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/remote_audio_flags.h"
#include "app/live/live_voice/stereo_settings.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/cells_and_locks.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/app_state/session_playback_counters.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "app/voice_setup/audio_routes/monitor_route.h"
#include "app/voice_setup/stereo_output/scene_state.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/atomic_histogram.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-audio/locked.h"
#include "kivo-audio/playback.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::audio {
struct RealtimeLoadStats;
}

namespace kivo::app {

// Three load histograms of the live processing (microsecond bounds) and a 40-byte tail.
struct VoicedLoadHistograms {
  VoicedLoadHistograms();
  std::array<audio::AtomicHistogram, 3> histograms;
  std::array<std::atomic<std::uint64_t>, 5> tail{};
};

struct LiveVoiceState {
  // Made by LiveVoice's constructor, over what it is handed (see there).
  LiveVoiceState(const base::Clock& clock, std::shared_ptr<AudioRouting> routing,
                 std::shared_ptr<VoiceSwitching> switching, std::shared_ptr<PipelineSettings> pipeline,
                 std::shared_ptr<LiveParameterSlot> live_parameters, std::shared_ptr<ActiveLibraryVoice> library_voice,
                 Cell<bool> studio_conversion_active, SharedLock<std::optional<std::string>> studio_recording,
                 std::shared_ptr<LabPreviewWatch> lab_preview);
  LiveVoiceState(const LiveVoiceState&) = delete;
  LiveVoiceState& operator=(const LiveVoiceState&) = delete;

  // The audio routes' state: the command lock, the route gate, the host and the live capture.
  const std::shared_ptr<AudioRouting> routing;
  // Voice activation and switching: the backend activation record, the voice switch slot and the
  // voice-loading flag.
  const std::shared_ptr<VoiceSwitching> switching;
  // The voice pipeline settings in force.
  const std::shared_ptr<PipelineSettings> pipeline;
  // What the engine follows while it runs (pitch, volumes, block settings, switches, gating and
  // preprocessing), published whole to the live session.
  const std::shared_ptr<LiveParameterSlot> live_parameters;
  // The voice library's record of the library voice in force and the combination it came from.
  const std::shared_ptr<ActiveLibraryVoice> library_voice;
  // Whether a Studio file conversion runs (the Studio's flag, read here only): the live voice
  // refuses to change the voice or start the engine meanwhile.
  const Cell<bool> studio_conversion_active;
  // The final path of the Studio recording while one runs (the Studio's record, read here only):
  // the live voice refuses to start live mode or Hear Yourself and defers no audio start meanwhile.
  const SharedLock<std::optional<std::string>> studio_recording;

  // The AI voice and the fast voice: the loaded model (null: none), the generation that moves on
  // with every change of it, the change counters that mark the start [0] and the end [1] of a voice
  // change for the engine, the live worker's client (null: none) and whether fast_voice_slot holds
  // the live voice; shared with the session, whose audio thread reads them.
  SharedLock<std::shared_ptr<const LoadedVoiceModel>> active_ai_model;
  Cell<std::uint64_t> ai_voice_generation;
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 2>> voice_change_counter;
  SharedLock<std::shared_ptr<InferenceWorkerClient>> inference_worker;
  Cell<bool> fast_voice_active;

  // Daze audio engine: whether it runs (set by its start, cleared by its stop and by its audio
  // thread when that ends) and whether it runs without its primary output; shared with the session,
  // whose audio thread writes both, and with the rate watch.
  Cell<bool> audio_running;
  Cell<bool> primary_output_degraded;
  // Daze audio engine: whether the microphone goes to the outputs unchanged (passthrough), whether
  // the effect layer runs and whether the AI layer does, shared with the session (the effect
  // layer's also with the rate watch and Hear Yourself); the engine's load record of converted
  // blocks and the delay estimates of the primary and the monitor output, shared with the live
  // session's engine state.
  Cell<bool> passthrough_active;
  Cell<bool> dsp_effects_enabled;
  Cell<bool> ai_processing_enabled;
  std::shared_ptr<audio::RealtimeLoadStats> ai_load_stats;
  std::array<std::shared_ptr<audio::LatencyRecorder>, 2> output_delay_estimators;

  // Listen mode: the request its "listen-mode" thread polls to end, and that thread of the last
  // listen start (none before the first).
  Cell<bool> listen_stop_requested;
  Lock<std::optional<base::NamedThread>> listen_thread_handle;

  std::array<std::shared_ptr<VoicedLoadHistograms>, 2> voiced_load_histograms;

  // Daze audio engine: the stop request of the "audio-passthrough" thread and that thread of the
  // last start (none before the first and after a stop).
  Cell<bool> audio_stop_requested;
  Lock<std::optional<base::NamedThread>> audio_thread_handle;
  // The live session's playback health, written by its audio thread.
  std::shared_ptr<SessionPlaybackCounters> session_playback_counters;
  // The automatic block step-up's mode as the runtime switches last resolved it.
  std::atomic<std::uint8_t> auto_block_mode{1};
  // Whether the automatic block step-up is on (1) or off (0) as the runtime switches last resolved
  // it; set_rvc_response_config refuses an automatic change while it is off.
  std::atomic<std::uint8_t> auto_block_step_up{1};
  // Held for one whole fast-voice activation (test-and-set).
  std::atomic<bool> fast_voice_activation_busy{false};

  // The A/B comparison: the names the window loaded slot A and slot B with, and slot B's stereo
  // output settings (slot A's are live_stereo_settings).
  Lock<std::string> ab_slot_a_name;
  Lock<std::string> ab_slot_b_name;
  Lock<StereoSettings> alternate_stereo_settings;
  // The live chain (A/B slot A), run on every block while `engine.effect_chain_selector` is 0;
  // chain B, run instead while it is not, and the preset id of its voice (empty when none). All
  // three are shared with the session and the rate watch, the live chain with listen mode too.
  std::shared_ptr<audio::ChainSlot> live_effect_chain;
  std::shared_ptr<audio::ChainSlot> alternate_effect_chain;
  SharedLock<std::string> alternate_effect_preset_id;

  // The live fast voice (an audio::BeatriceFastVoice, null: none), shared with the session's
  // "hyperlite-inference" thread and its inline route, which lock it for each block.
  std::shared_ptr<audio::FastVoiceSlot> fast_voice_slot;
  Cell<std::uint64_t> fast_voice_generation;
  // The catalogue id of the voice in fast_voice_slot, set and cleared with the slot held. The
  // conversion holds the slot's lock for a whole block, which a slow machine can make most of the
  // time: what only asks whether or which fast voice is loaded reads fast_voice_active
  // and this.
  Lock<std::optional<std::string>> fast_voice_id;

  // The front end's remote defaults of the runtime switches, as set_remote_audio_flags stored them
  // last (none before).
  Lock<RemoteAudioFlags> remote_audio_flags;

  // The stereo output settings of the live effect slot (A/B slot A): the active preset's.
  Lock<StereoSettings> live_stereo_settings;

  // The labs' watch of their preview (null: none ever runs).
  const std::shared_ptr<LabPreviewWatch> lab_preview;

  // The output stage's stereo cells, as the voice in force last published its stereo settings;
  // shared with the session and listen mode, whose audio threads read them each block.
  StereoOutputCells stereo_output;

  // The voice being loaded.
  std::shared_ptr<PendingVoiceSlot> pending_voice;
  // The name of the voice in the live effect slot: its preset's, or the lab draft's while a
  // preview runs.
  Lock<std::optional<std::string>> active_effect_preset_key;

  // Published by the session's loop while a fault mutes the AI voice (0 otherwise): the pipeline
  // generation in the high half, the low half of the voice revision, the top bit set. The control
  // state compares it with the current values to tell a voice muted by a fault.
  Cell<std::uint64_t> rvc_fault_marker;
  EngineCells engine;
  // Whether listen mode runs.
  Cell<bool> listen_active;
  std::shared_ptr<SceneState> scene_state;  // background scenes in the outputs

  std::shared_ptr<MonitorRouteState> monitor_route;
  // Whether the launch left the audio start to the first explicit action that needs sound.
  std::atomic<bool> audio_start_deferred{false};
  // The preset id of the voice in the live effect slot; shared with the rate watch.
  SharedLock<std::optional<std::string>> live_voice_id;
  // The pitch range the pitch setters allow, in semitones each way (12, 25 or 50): config.json's
  // voice.pitch_range_max as the start restored it and the range and reset commands saved it.
  std::atomic<std::int32_t> pitch_range_semitones{12};

  // Taken by the first start of the "dsp-rate-watch" thread, which later starts leave alone.
  std::once_flag dsp_rate_watch_once;
  // The "dsp-rate-watch" thread's owner once started; last, so that it stops before any member it
  // reads goes away.
  std::shared_ptr<void> dsp_rate_watch;
};

}  // namespace kivo::app
