/*
 * Builds the shared record behind the live voice and serves reads and small changes of it to the
 * rest of the program. Single flags and counters are atomics that can be read without a lock,
 * while names, models, clients and settings sit behind a mutex that is held for one statement or
 * short block at a time. A caller reading several values therefore gets them one after another,
 * not as one consistent picture. Dropping the AI voice is the one operation here that must change
 * many of them in a fixed order, between two counters that mark its start and end. Free functions
 * at the end offer construction, registration and that release to code that knows the class only
 * by name.
 */
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_handle.h"
#include "app/live/live_voice/live_voice_state.h"

#include <typeinfo>
#include <utility>

#include "app/voice_setup/app_state/backend_activation.h"
#include "kivo-base/panic.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-dsp/scene_catalogue.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

// T is deduced from the argument, so cell(false) is a bool cell. Wider integer cells name their
// type, since a bare 0 would give a cell of int, whose pointer does not convert to one of
// std::uint64_t.
template <class T>
Cell<T> cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

// Ends the program's run through a panic if the built-in catalogue does not load, so the
// dereference below it always has a value. The clock is handed on to the scene state.
std::shared_ptr<SceneState> builtin_scenes(const base::Clock& clock) {
  auto scenes = dsp::load_builtin_scene_catalogue();
  if (!scenes) base::panic("bundled scene catalogue: " + scenes.error().text());
  return SceneState::create(std::move(*scenes), clock);
}

// The bounds rise from step to step, and the last is the largest 64-bit value, so no load is too
// large for the final bucket.
audio::AtomicHistogram voiced_load_histogram() {
  return audio::AtomicHistogram{20000,  40000,  80000,   120000,  160000,  240000,  320000,
                                400000, 600000, 800000, 1200000, 1600000, 2400000, audio::kU64Max};
}

}  // namespace

// Each call initialises its array element in place, so no histogram has to be copied or moved.
VoicedLoadHistograms::VoicedLoadHistograms()
    : histograms{voiced_load_histogram(), voiced_load_histogram(), voiced_load_histogram()} {}

// The engine cells and the stereo cells are filled by position, so this list must follow the field
// order of their structs: two swapped fields of the same type would still compile. The start state
// is passthrough on with both the effect layer and the AI layer off, jitter mode and its source at
// 3 (not resolved yet), one output channel, and selector 0 for the live chain.
LiveVoiceState::LiveVoiceState(const base::Clock& clock, std::shared_ptr<AudioRouting> routing,
                               std::shared_ptr<VoiceSwitching> switching, std::shared_ptr<PipelineSettings> pipeline,
                               std::shared_ptr<LiveParameterSlot> live_parameters,
                               std::shared_ptr<ActiveLibraryVoice> library_voice, Cell<bool> studio_conversion_active,
                               SharedLock<std::optional<std::string>> studio_recording,
                               std::shared_ptr<LabPreviewWatch> lab_preview)
    : routing(std::move(routing)),
      switching(std::move(switching)),
      pipeline(std::move(pipeline)),
      live_parameters(std::move(live_parameters)),
      library_voice(std::move(library_voice)),
      studio_conversion_active(std::move(studio_conversion_active)),
      studio_recording(std::move(studio_recording)),
      active_ai_model(std::make_shared<base::PoisonMutex<std::shared_ptr<const LoadedVoiceModel>>>()),
      ai_voice_generation(cell<std::uint64_t>(0)),
      voice_change_counter(std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>()),
      inference_worker(std::make_shared<base::PoisonMutex<std::shared_ptr<InferenceWorkerClient>>>()),
      fast_voice_active(cell(false)),
      audio_running(cell(false)),
      primary_output_degraded(cell(false)),
      passthrough_active(cell(true)),
      dsp_effects_enabled(cell(false)),
      ai_processing_enabled(cell(false)),
      ai_load_stats(std::make_shared<audio::RealtimeLoadStats>()),
      output_delay_estimators{std::make_shared<audio::LatencyRecorder>(), std::make_shared<audio::LatencyRecorder>()},
      listen_stop_requested(cell(false)),
      voiced_load_histograms{std::make_shared<VoicedLoadHistograms>(), std::make_shared<VoicedLoadHistograms>()},
      audio_stop_requested(cell(false)),
      session_playback_counters(std::make_shared<SessionPlaybackCounters>()),
      live_effect_chain(std::make_shared<audio::ChainSlot>()),
      alternate_effect_chain(std::make_shared<audio::ChainSlot>()),
      alternate_effect_preset_id(std::make_shared<base::PoisonMutex<std::string>>()),
      fast_voice_slot(std::make_shared<audio::FastVoiceSlot>()),
      fast_voice_generation(cell<std::uint64_t>(0)),
      lab_preview(std::move(lab_preview)),
      stereo_output{cell(false), cell<std::uint64_t>(150), cell<std::uint64_t>(100)},
      pending_voice(std::make_shared<PendingVoiceSlot>()),
      rvc_fault_marker(cell<std::uint64_t>(0)),
      engine{cell(true),
             cell(false),
             cell(false),
             cell(false),
             cell(false),
             cell<std::uint32_t>(3),
             cell<std::uint32_t>(3),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(1),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint64_t>(0),
             std::make_shared<LiveMeasurements>()},
      listen_active(cell(false)),
      scene_state(builtin_scenes(clock)),
      monitor_route(std::make_shared<MonitorRouteState>(clock)),
      live_voice_id(std::make_shared<base::PoisonMutex<std::optional<std::string>>>()) {}

// Only the lab preview may be null. The other pointers are dereferenced later without a check, so
// the caller must hand over real objects.
LiveVoice::LiveVoice(const base::Clock& clock, std::shared_ptr<AudioRouting> routing,
                     std::shared_ptr<VoiceSwitching> switching, std::shared_ptr<PipelineSettings> pipeline,
                     std::shared_ptr<LiveParameterSlot> live_parameters,
                     std::shared_ptr<ActiveLibraryVoice> library_voice, Cell<bool> studio_conversion_active,
                     SharedLock<std::optional<std::string>> studio_recording,
                     std::shared_ptr<LabPreviewWatch> lab_preview)
    : state_(std::make_unique<LiveVoiceState>(clock, std::move(routing), std::move(switching), std::move(pipeline),
                                              std::move(live_parameters), std::move(library_voice),
                                              std::move(studio_conversion_active), std::move(studio_recording),
                                              std::move(lab_preview))) {}

// Defined here, where LiveVoiceState is complete, because the header only declares it and the
// unique_ptr needs the full type to delete it. Cells that others hold through their own shared
// pointers outlive the record.
LiveVoice::~LiveVoice() = default;

// Hands out a reference without sharing ownership: it stays valid only while the live voice or
// another owner keeps the object.
AudioRouting& LiveVoice::audio_routing() const noexcept { return *state_->routing; }

VoiceSwitching& LiveVoice::voice_switching() const noexcept { return *state_->switching; }

PipelineSettings& LiveVoice::pipeline_settings() const noexcept { return *state_->pipeline; }

LiveParameterSlot& LiveVoice::live_parameter_slot() const noexcept { return *state_->live_parameters; }

ActiveLibraryVoice& LiveVoice::active_library_voice() const noexcept { return *state_->library_voice; }

audio::ChainSlot& LiveVoice::live_slot() const noexcept { return *state_->live_effect_chain; }

bool LiveVoice::is_audio_running() const noexcept { return state_->audio_running->load(); }

bool LiveVoice::is_primary_output_degraded() const noexcept { return state_->primary_output_degraded->load(); }

bool LiveVoice::is_passthrough_active() const noexcept { return state_->passthrough_active->load(); }

// Sets this flag alone. The effect layer's setter does not touch passthrough either, so a caller
// that wants the two to agree must set both; only the release of the AI voice derives one from the
// other.
void LiveVoice::set_passthrough_active(bool on) noexcept { state_->passthrough_active->store(on); }

bool LiveVoice::is_effect_layer_on() const noexcept { return state_->dsp_effects_enabled->load(); }

void LiveVoice::set_effect_layer_on(bool on) noexcept { state_->dsp_effects_enabled->store(on); }

bool LiveVoice::is_ai_layer_on() const noexcept { return state_->ai_processing_enabled->load(); }

bool LiveVoice::is_fast_voice_active() const noexcept { return state_->fast_voice_active->load(); }

bool LiveVoice::is_listening() const noexcept { return state_->listen_active->load(); }

bool LiveVoice::is_studio_converting() const noexcept { return state_->studio_conversion_active->load(); }

// This flag lies directly in the record, not behind a shared pointer like its neighbours, so it
// lives exactly as long as the record.
bool LiveVoice::is_audio_start_deferred() const noexcept { return state_->audio_start_deferred.load(); }

void LiveVoice::set_audio_start_deferred(bool deferred) noexcept { state_->audio_start_deferred.store(deferred); }

// Any value other than 0 counts as slot B.
bool LiveVoice::is_slot_b_selected() const noexcept { return state_->engine.effect_chain_selector->load() != 0; }

// Each lock is released before the next is taken, so a release running alongside can show a loaded
// model together with no worker. The copied client pointer keeps the client alive for as long as
// the caller holds the result.
RunningVoice LiveVoice::running_voice() const {
  RunningVoice running;
  running.fast_voice_active = state_->fast_voice_active->load();
  running.ai_model_loaded = *hold(*state_->active_ai_model) != nullptr;
  running.worker = *hold(*state_->inference_worker);
  return running;
}

// The values are cleared one by one without a lock, so a block counted meanwhile may leave some
// figures already above zero. Of the delay recorders only the two block counts are cleared.
void LiveVoice::reset_ai_processing_statistics() {
  state_->ai_load_stats->last_time_us.store(0);
  state_->ai_load_stats->smoothed_time_us.store(0);
  state_->ai_load_stats->blocks.store(0);
  state_->ai_load_stats->budget_us.store(0);
  state_->ai_load_stats->over_budget_blocks.store(0);
  for (auto& bucket : state_->ai_load_stats->load_buckets) bucket.store(0);
  for (const auto& recorder : state_->output_delay_estimators) {
    recorder->measured_blocks.store(0);
    recorder->invalidated_blocks.store(0);
  }
}

bool LiveVoice::is_lab_preview_running() { return state_->lab_preview && state_->lab_preview->is_preview_running(); }

void LiveVoice::forget_lab_preview() {
  if (state_->lab_preview) state_->lab_preview->forget_preview();
}

// The watch is asked first and its answer copied, so its lock is not held when the lock on the
// slot's own settings is taken. Without a watch, or with no preview running, the slot's settings
// apply.
StereoSettings LiveVoice::stereo_settings_in_force() {
  const std::shared_ptr<LabPreviewWatch>& watch = state_->lab_preview;
  std::optional<StereoSettings> previewed = watch ? watch->preview_stereo_settings() : std::nullopt;
  return previewed ? *previewed : *hold(state_->live_stereo_settings);
}

// The temporary guard lives until the end of the return statement, so the copy is finished before
// the lock is released.
std::optional<std::string> LiveVoice::effect_preset_name() const { return *hold(state_->active_effect_preset_key); }

void LiveVoice::set_effect_preset_name(std::optional<std::string> name) {
  *hold(state_->active_effect_preset_key) = std::move(name);
}

std::optional<std::string> LiveVoice::live_preset_id() const { return *hold(*state_->live_voice_id); }

void LiveVoice::set_live_preset_id(std::optional<std::string> id) { *hold(*state_->live_voice_id) = std::move(id); }

std::string LiveVoice::slot_b_name() const { return *hold(state_->ab_slot_b_name); }

StereoSettings LiveVoice::live_slot_stereo_settings() const { return *hold(state_->live_stereo_settings); }

void LiveVoice::set_live_slot_stereo_settings(const StereoSettings& stereo) {
  *hold(state_->live_stereo_settings) = stereo;
}

// Converts the stored integers back to fractions: a delay cell of 150 reads as 15.0 ms and a width
// cell of 100 as 1.0. The three loads are separate, so a publication in between can mix old and
// new values.
StereoSettings LiveVoice::published_stereo_output() const noexcept {
  StereoSettings published;
  const StereoOutputCells& cells = state_->stereo_output;
  published.enabled = cells.enabled->load(std::memory_order_acquire);
  published.delay_ms = static_cast<float>(cells.delay_tenths_ms->load(std::memory_order_acquire)) / 10.0f;
  published.width = static_cast<float>(cells.width_percent->load(std::memory_order_acquire)) / 100.0f;
  return published;
}

MonitorRouteStatus LiveVoice::monitor_route_status() const { return state_->monitor_route->status(); }

// Copies the whole record under the lock, then moves the target out of that copy, so the pending
// slot itself keeps its target.
std::optional<VoiceTarget> LiveVoice::pending_voice_target() const {
  if (auto record = *hold(state_->pending_voice->record)) return std::move(record->target);
  return std::nullopt;
}

bool LiveVoice::has_ai_model() const { return *hold(*state_->active_ai_model) != nullptr; }

// Needs no one to clear the marker after a voice change: once the generation or revision moves on,
// the old marker no longer matches.
bool LiveVoice::is_ai_voice_muted_by_fault() const noexcept {
  // Zero means no fault was recorded. A written marker has its top bit set, so it can never be
  // zero.
  const std::uint64_t marker = state_->rvc_fault_marker->load(std::memory_order_acquire);
  if (marker == 0) return false;
  // The voice the session runs now, in the form the audio thread writes its marker: the top bit
  // set, the state_->pipeline generation in the high half, the low half of the voice revision.
  const std::uint64_t generation = state_->ai_voice_generation->load(std::memory_order_acquire);
  const std::uint64_t revision = (*state_->voice_change_counter)[0].load(std::memory_order_acquire);
  // With generation 2 and revision 5 the expected marker is 0x8000000200000005. Releasing that
  // voice raises both numbers, giving 0x8000000300000006, and the old marker stops muting. Only
  // the low 32 bits of the revision take part, so it is masked before it is combined.
  return marker == ((std::uint64_t{1} << 63) | (generation << 32) | (revision & 0xffff'ffffu));
}

std::shared_ptr<InferenceWorkerClient> LiveVoice::inference_worker_client() const {
  return *hold(*state_->inference_worker);
}

// A running conversion answers at once, and the recording lock is taken only when there is none.
bool LiveVoice::is_studio_busy() {
  return state_->studio_conversion_active->load() || hold(*state_->studio_recording)->has_value();
}

void LiveVoice::release_ai_voice(const BackendEventSink& events) {
  // Entry 0 is raised first and entry 1 last: from 7 and 7 they go to 8 and 7 during the change,
  // then to 8 and 8. Every step the engine must see as part of the change belongs between the two.
  auto& changes = *state_->voice_change_counter;
  changes[0].fetch_add(1);
  state_->ai_processing_enabled->store(false);
  state_->library_voice->set_name(std::nullopt);
  state_->library_voice->clear_combination();
  // Moves the client into a local instead of just clearing the slot, since clearing could destroy
  // it while the slot's lock is held. The local keeps it alive up to the final reset.
  std::shared_ptr<InferenceWorkerClient> client = std::exchange(*hold(*state_->inference_worker), nullptr);
  *hold(*state_->active_ai_model) = nullptr;
  state_->ai_voice_generation->fetch_add(1);
  // The record is reset before the call, as its argument, and the event carries the result of that
  // reset.
  emit_backend_activation_changed(events, reset_backend_activation(backend_activation_store(*state_->switching)));
  {
    // The inner block ends the lock on the settings before the remaining steps run. Path and flag
    // change under the same lock, so no reader holding it sees AI enabled without a model path
    // from here.
    auto settings = hold(state_->pipeline->voice_pipeline_settings);
    settings->rvc_model_path.reset();
    settings->rvc_enabled = false;
  }
  // Stored a second time, so that a true written since the first store does not survive the
  // release.
  state_->ai_processing_enabled->store(false);
  // With the effect layer on, passthrough goes off; with it off, passthrough goes on and the
  // microphone is still heard.
  state_->passthrough_active->store(!state_->dsp_effects_enabled->load());
  reset_ai_processing_statistics();
  state_->library_voice->set_id(std::nullopt);
  changes[1].fetch_add(1);
  // Drops only this reference. If someone else still holds a copy of the client, it lives on until
  // that copy goes too.
  client.reset();
}

}  // namespace kivo::app

namespace kivo::app {

std::shared_ptr<LiveVoice> make_live_voice(const base::Clock& clock, std::shared_ptr<AudioRouting> routing,
                                           std::shared_ptr<VoiceSwitching> switching,
                                           std::shared_ptr<PipelineSettings> pipeline,
                                           std::shared_ptr<LiveParameterSlot> live_parameters,
                                           std::shared_ptr<ActiveLibraryVoice> library_voice,
                                           Cell<bool> studio_conversion_active,
                                           SharedLock<std::optional<std::string>> studio_recording,
                                           std::shared_ptr<LabPreviewWatch> lab_preview) {
  // All arguments are passed explicitly, so the constructor's defaults never apply on this path.
  return std::make_shared<LiveVoice>(clock, std::move(routing), std::move(switching), std::move(pipeline),
                                     std::move(live_parameters), std::move(library_voice),
                                     std::move(studio_conversion_active), std::move(studio_recording),
                                     std::move(lab_preview));
}

void manage_live_voice(platform::shell::AppBuilder& builder, std::shared_ptr<LiveVoice> live) {
  builder.manage(std::move(live));
}

// The entry is keyed by the type of LiveVoice itself, with the name given as text.
void manage_live_voice(platform::shell::StateRegistry& states, std::shared_ptr<LiveVoice> live) {
  states.add(typeid(LiveVoice), "LiveVoice", std::move(live));
}

// The activation record is still reset here; only the sink for its announcement is left at the
// default.
void release_live_ai_voice(LiveVoice& live) { live.release_ai_voice(); }

RunningVoice live_running_voice(const LiveVoice& live) { return live.running_voice(); }

}  // namespace kivo::app
