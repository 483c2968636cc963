#pragma once
// LiveVoice: the live voice's own state, one per application. The application builder makes it
// after the lower families' objects it is handed and manages it beside them; the live family's
// commands bind to it, and to the run's clock (State<const base::Clock>) where they time their work.
//
//   auto live = std::make_shared<kivo::app::LiveVoice>(clock, routing, switching, pipeline, live_parameters);   // the application builder, once
//   builder.manage(live);
//   ...
//   app.state<kivo::app::LiveVoice>().listen_stop_requested->store(true);
//
// Members are of the shared kinds (app/voice_setup/app_state/cells_and_locks.h): shared cells and records
// the threads the live voice starts keep their own reference to, locks held here, each guarding
// only its own member, and plain atomics. Members are never replaced as a whole.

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
#include "app/live/live_voice/running_chain_layout.h"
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

struct LiveVoice {
  // Reads the built-in scene catalogue (one that does not parse panics: a build fault). `clock`
  // (which must outlive the live voice) times the background scenes and the monitor route.
  // `library_voice` is the voice library's record of its active voice, which the live voice writes
  // as it changes the voice; a live voice run without a library keeps a record of its own.
  // `studio_conversion_active` is the Studio's conversion flag and `studio_recording` the Studio's
  // record of a running recording, which it only reads; one run without a Studio keeps its own.
  // `lab_preview` is the labs' watch of their preview, which it asks whether a preview runs and
  // which stereo settings it asks for (null: a run without labs, where none ever runs). `routing`
  // is the audio routes' state, which the
  // engine's start and stop, the route changes and the audio thread use; `switching` is voice
  // activation and switching, which every voice change goes through; `pipeline` holds the voice
  // pipeline settings in force, which the voice changes and the live settings write;
  // `live_parameters` is what the engine follows while it runs, which the live session takes at
  // every pass (a live voice run without one of the application's keeps a slot of its own).
  LiveVoice(const base::Clock& clock, std::shared_ptr<AudioRouting> routing, std::shared_ptr<VoiceSwitching> switching,
            std::shared_ptr<PipelineSettings> pipeline,
            std::shared_ptr<LiveParameterSlot> live_parameters = LiveParameterSlot::create(),
            std::shared_ptr<ActiveLibraryVoice> library_voice = std::make_shared<ActiveLibraryVoice>(),
            Cell<bool> studio_conversion_active = std::make_shared<std::atomic<bool>>(false),
            SharedLock<std::optional<std::string>> studio_recording =
                std::make_shared<base::PoisonMutex<std::optional<std::string>>>(),
            std::shared_ptr<LabPreviewWatch> lab_preview = nullptr);
  LiveVoice(const LiveVoice&) = delete;
  LiveVoice& operator=(const LiveVoice&) = delete;

  // Forgets the live AI voice: the AI layer goes off, the voice's name, the active combination, the
  // worker client and the loaded model are dropped, the activation record is reset (announced with
  // "backend-activation-changed" through `events`), the voice settings select no AI voice,
  // passthrough follows the effect layer and the AI counters start again from zero. The voice
  // change counters mark the change's start and end for the engine; the worker client is released
  // after the end, so that its process stops outside the change. The caller holds the voice
  // switch's direct change.
  void release_ai_voice(const BackendEventSink& events = {});

  // What the families above the live voice use of it (the labs, the Studio, the control server and
  // the shell). Each takes at most one lock of the live voice, only while copying; none is for the
  // audio thread.

  // The lower families' objects the live voice was made over.
  AudioRouting& audio_routing() const noexcept { return *routing; }
  VoiceSwitching& voice_switching() const noexcept { return *switching; }
  PipelineSettings& pipeline_settings() const noexcept { return *pipeline; }
  LiveParameterSlot& live_parameter_slot() const noexcept { return *live_parameters; }
  ActiveLibraryVoice& active_library_voice() const noexcept { return *library_voice; }

  // The live effect slot (A/B slot A): the labs queue their edits, replacements and exchanges to it
  // and read its outline; the control server reads the running effects' settings and macros.
  audio::ChainSlot& live_slot() const noexcept { return *live_effect_chain; }

  // Whether the Daze audio engine runs, and whether without its primary output.
  bool is_audio_running() const noexcept { return audio_running->load(); }
  bool is_primary_output_degraded() const noexcept { return primary_output_degraded->load(); }
  // Whether the microphone goes to the outputs unchanged (passthrough).
  bool is_passthrough_active() const noexcept { return passthrough_active->load(); }
  void set_passthrough_active(bool on) noexcept { passthrough_active->store(on); }
  // Whether the effect layer runs.
  bool is_effect_layer_on() const noexcept { return dsp_effects_enabled->load(); }
  void set_effect_layer_on(bool on) noexcept { dsp_effects_enabled->store(on); }
  // Whether the AI layer runs.
  bool is_ai_layer_on() const noexcept { return ai_processing_enabled->load(); }
  // Whether the fast voice is the live voice.
  bool is_fast_voice_active() const noexcept { return fast_voice_active->load(); }
  // Whether listen mode runs.
  bool is_listening() const noexcept { return listen_active->load(); }
  // Whether a Studio file conversion runs (the Studio's flag).
  bool is_studio_converting() const noexcept { return studio_conversion_active->load(); }
  // Whether the launch left the audio start to the first explicit action that needs sound.
  bool is_audio_start_deferred() const noexcept { return audio_start_deferred.load(); }
  void set_audio_start_deferred(bool deferred) noexcept { audio_start_deferred.store(deferred); }
  // Whether the engine runs chain B of the A/B comparison instead of the live chain.
  bool is_slot_b_selected() const noexcept { return engine.effect_chain_selector->load() != 0; }

  // The name of the voice in the live effect slot (its preset's, or the lab draft's while a preview
  // runs), and the preset id of that voice (none for a lab draft applied); each under its lock.
  std::optional<std::string> effect_preset_name();
  void set_effect_preset_name(std::optional<std::string> name);
  std::optional<std::string> live_preset_id() const;
  void set_live_preset_id(std::optional<std::string> id);
  // The name the window loaded slot B of the A/B comparison with.
  std::string slot_b_name();
  // The stereo output settings of the live effect slot's preset.
  StereoSettings live_slot_stereo_settings();
  void set_live_slot_stereo_settings(const StereoSettings& stereo);
  // The stereo settings the output stage runs with, as the voice in force last published them.
  StereoSettings published_stereo_output() const noexcept;

  // The status of the monitor route.
  MonitorRouteStatus monitor_route_status() const;
  // The target of the voice being loaded (none while none is).
  std::optional<VoiceTarget> pending_voice_target() const;
  // Whether an AI model is loaded.
  bool has_ai_model() const;
  // Whether the session's loop mutes the AI voice in force for a fault: its fault marker names the
  // voice the session runs now.
  bool is_ai_voice_muted_by_fault() const noexcept;
  // The live worker's client (null: none).
  std::shared_ptr<InferenceWorkerClient> inference_worker_client() const;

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

  // What the diagnostics read of the voice that runs: the fast-voice flag, whether an AI model is
  // loaded and the worker's client. Takes each lock alone, only while copying; never the audio
  // thread.
  RunningVoice running_voice() const;

  // The AI processing statistics (the counters and the load record of converted blocks) and the
  // counts of both output delay estimators back to zero, so that the reported figures start afresh.
  void reset_ai_processing_statistics();

  // Whether a lab preview runs: the live voice then refuses a voice change, and the control server
  // names the lab draft without an id. Asks the labs' watch (LabPreviewWatch).
  bool is_lab_preview_running();
  // Forgets a running lab preview without bringing back the voice it replaced, for a voice the live
  // voice publishes in place of the preview's chain. Asks the labs' watch.
  void forget_lab_preview();
  // The stereo output settings the chain in the live effect slot asks for: the running lab
  // preview's, else those of the live slot's preset. Takes each lock alone, only while copying.
  StereoSettings stereo_settings_in_force();

  // Whether the Studio converts a file or records one, either of which keeps the live voice from
  // starting live mode. Takes the Studio's recording lock alone, only while reading.
  bool is_studio_busy();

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
