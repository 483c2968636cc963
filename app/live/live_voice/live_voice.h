#pragma once
// LiveVoice: the live voice, one per application. The application builder makes it after the lower
// families' objects it is handed and manages it beside them; the live family's commands bind to it,
// and to the run's clock (State<const base::Clock>) where they time their work.
//
//   // the application builder, once:
//   auto live = std::make_shared<kivo::app::LiveVoice>(clock, routing, switching, pipeline, live_parameters);
//   builder.manage(live);
//   ...
//   if (app.state<kivo::app::LiveVoice>().is_audio_running()) ...
//
// The families above the live voice (the labs, the Studio, the control server, the shell) use only
// the operations declared here. Its state is a record of its own (LiveVoiceState,
// live_voice_state.h), which only the live family's modules and the tests include and reach
// through state().
//
// Threads: command threads and the main thread; what each call takes is stated with it. None is
// for the audio thread, which keeps its own references to the cells it reads.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/inference/diagnostics/running_voice.h"
#include "app/library/voice_library/voice_library_state.h"
#include "app/live/live_voice/stereo_settings.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/cells_and_locks.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "app/voice_setup/audio_routes/monitor_route.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

class LabPreviewWatch;
struct LiveVoiceState;

class LiveVoice {
 public:
  // Reads the built-in scene catalogue (one that does not parse panics: a build fault). `clock`
  // (which must outlive the live voice) times the background scenes and the monitor route.
  // `library_voice` is the voice library's record of its active voice, which the live voice writes
  // as it changes the voice; a live voice run without a library keeps a record of its own.
  // `studio_conversion_active` is the Studio's conversion flag and `studio_recording` the Studio's
  // record of a running recording, which it only reads; one run without a Studio keeps its own.
  // `lab_preview` is the labs' watch of their preview, which it asks whether a preview runs and
  // which stereo settings it asks for (null: a run without labs, where none ever runs). `routing`
  // is the audio routes' state, which the engine's start and stop, the route changes and the audio
  // thread use; `switching` is voice activation and switching, which every voice change goes
  // through; `pipeline` holds the voice pipeline settings in force, which the voice changes and the
  // live settings write; `live_parameters` is what the engine follows while it runs, which the live
  // session takes at every pass (a live voice run without one of the application's keeps a slot of
  // its own).
  LiveVoice(const base::Clock& clock, std::shared_ptr<AudioRouting> routing, std::shared_ptr<VoiceSwitching> switching,
            std::shared_ptr<PipelineSettings> pipeline,
            std::shared_ptr<LiveParameterSlot> live_parameters = LiveParameterSlot::create(),
            std::shared_ptr<ActiveLibraryVoice> library_voice = std::make_shared<ActiveLibraryVoice>(),
            Cell<bool> studio_conversion_active = std::make_shared<std::atomic<bool>>(false),
            SharedLock<std::optional<std::string>> studio_recording =
                std::make_shared<base::PoisonMutex<std::optional<std::string>>>(),
            std::shared_ptr<LabPreviewWatch> lab_preview = nullptr);
  ~LiveVoice();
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


  // What the families above the live voice use of it (the labs, the Studio, the control server and
  // the shell). Each takes at most one lock of the live voice, only while copying; none is for the
  // audio thread.

  // The lower families' objects the live voice was made over.
  AudioRouting& audio_routing() const noexcept;
  VoiceSwitching& voice_switching() const noexcept;
  PipelineSettings& pipeline_settings() const noexcept;
  LiveParameterSlot& live_parameter_slot() const noexcept;
  ActiveLibraryVoice& active_library_voice() const noexcept;

  // The live effect slot (A/B slot A): the labs queue their edits, replacements and exchanges to it
  // and read its outline; the control server reads the running effects' settings and macros.
  audio::ChainSlot& live_slot() const noexcept;

  // Whether the Daze audio engine runs, and whether without its primary output.
  bool is_audio_running() const noexcept;
  bool is_primary_output_degraded() const noexcept;
  // Whether the microphone goes to the outputs unchanged (passthrough).
  bool is_passthrough_active() const noexcept;
  void set_passthrough_active(bool on) noexcept;
  // Whether the effect layer runs.
  bool is_effect_layer_on() const noexcept;
  void set_effect_layer_on(bool on) noexcept;
  // Whether the AI layer runs.
  bool is_ai_layer_on() const noexcept;
  // Whether the fast voice is the live voice.
  bool is_fast_voice_active() const noexcept;
  // Whether listen mode runs.
  bool is_listening() const noexcept;
  // Whether a Studio file conversion runs (the Studio's flag).
  bool is_studio_converting() const noexcept;
  // Whether the launch left the audio start to the first explicit action that needs sound.
  bool is_audio_start_deferred() const noexcept;
  void set_audio_start_deferred(bool deferred) noexcept;
  // Whether the engine runs chain B of the A/B comparison instead of the live chain.
  bool is_slot_b_selected() const noexcept;

  // The name of the voice in the live effect slot (its preset's, or the lab draft's while a preview
  // runs), and the preset id of that voice (none for a lab draft applied); each under its lock.
  std::optional<std::string> effect_preset_name() const;
  void set_effect_preset_name(std::optional<std::string> name);
  std::optional<std::string> live_preset_id() const;
  void set_live_preset_id(std::optional<std::string> id);
  // The name the window loaded slot B of the A/B comparison with.
  std::string slot_b_name() const;
  // The stereo output settings of the live effect slot's preset.
  StereoSettings live_slot_stereo_settings() const;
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

  // The live voice's own record, for the live family's modules and the tests (live_voice_state.h).
  LiveVoiceState& state() noexcept { return *state_; }
  const LiveVoiceState& state() const noexcept { return *state_; }

 private:
  std::unique_ptr<LiveVoiceState> state_;  // never null
};

}  // namespace kivo::app
