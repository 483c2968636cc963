#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_handle.h"

#include <typeinfo>
#include <utility>

#include "app/voice_setup/app_state/backend_activation.h"
#include "kivo-base/panic.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-dsp/scene_catalogue.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

template <class T>
Cell<T> cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

std::shared_ptr<SceneState> builtin_scenes(const base::Clock& clock) {
  auto scenes = dsp::load_builtin_scene_catalogue();
  if (!scenes) base::panic("bundled scene catalogue: " + scenes.error().text());
  return SceneState::create(std::move(*scenes), clock);
}

audio::AtomicHistogram voiced_load_histogram() {
  return audio::AtomicHistogram{20000,  40000,  80000,   120000,  160000,  240000,  320000,
                                400000, 600000, 800000, 1200000, 1600000, 2400000, audio::kU64Max};
}

}  // namespace

VoicedLoadHistograms::VoicedLoadHistograms()
    : histograms{voiced_load_histogram(), voiced_load_histogram(), voiced_load_histogram()} {}

LiveVoice::LiveVoice(const base::Clock& clock, std::shared_ptr<AudioRouting> routing,
                     std::shared_ptr<VoiceSwitching> switching, std::shared_ptr<PipelineSettings> pipeline,
                     std::shared_ptr<LiveParameterSlot> live_parameters, std::shared_ptr<ActiveLibraryVoice> library_voice, Cell<bool> studio_conversion_active,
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

RunningVoice LiveVoice::running_voice() const {
  RunningVoice running;
  running.fast_voice_active = fast_voice_active->load();
  running.ai_model_loaded = *hold(*active_ai_model) != nullptr;
  running.worker = *hold(*inference_worker);
  return running;
}

void LiveVoice::reset_ai_processing_statistics() {
  ai_load_stats->last_time_us.store(0);
  ai_load_stats->smoothed_time_us.store(0);
  ai_load_stats->blocks.store(0);
  ai_load_stats->budget_us.store(0);
  ai_load_stats->over_budget_blocks.store(0);
  for (auto& bucket : ai_load_stats->load_buckets) bucket.store(0);
  for (const auto& recorder : output_delay_estimators) {
    recorder->measured_blocks.store(0);
    recorder->invalidated_blocks.store(0);
  }
}

bool LiveVoice::is_lab_preview_running() { return lab_preview && lab_preview->is_preview_running(); }

void LiveVoice::forget_lab_preview() {
  if (lab_preview) lab_preview->forget_preview();
}

StereoSettings LiveVoice::stereo_settings_in_force() {
  std::optional<StereoSettings> previewed = lab_preview ? lab_preview->preview_stereo_settings() : std::nullopt;
  return previewed ? *previewed : *hold(live_stereo_settings);
}

std::optional<std::string> LiveVoice::effect_preset_name() { return *hold(active_effect_preset_key); }

void LiveVoice::set_effect_preset_name(std::optional<std::string> name) {
  *hold(active_effect_preset_key) = std::move(name);
}

std::optional<std::string> LiveVoice::live_preset_id() const { return *hold(*live_voice_id); }

void LiveVoice::set_live_preset_id(std::optional<std::string> id) { *hold(*live_voice_id) = std::move(id); }

std::string LiveVoice::slot_b_name() { return *hold(ab_slot_b_name); }

StereoSettings LiveVoice::live_slot_stereo_settings() { return *hold(live_stereo_settings); }

void LiveVoice::set_live_slot_stereo_settings(const StereoSettings& stereo) { *hold(live_stereo_settings) = stereo; }

StereoSettings LiveVoice::published_stereo_output() const noexcept {
  StereoSettings published;
  published.enabled = stereo_output.enabled->load(std::memory_order_acquire);
  published.delay_ms = static_cast<float>(stereo_output.delay_tenths_ms->load(std::memory_order_acquire)) / 10.0f;
  published.width = static_cast<float>(stereo_output.width_percent->load(std::memory_order_acquire)) / 100.0f;
  return published;
}

MonitorRouteStatus LiveVoice::monitor_route_status() const { return monitor_route->status(); }

std::optional<VoiceTarget> LiveVoice::pending_voice_target() const {
  if (auto record = *hold(pending_voice->record)) return std::move(record->target);
  return std::nullopt;
}

bool LiveVoice::has_ai_model() const { return *hold(*active_ai_model) != nullptr; }

bool LiveVoice::is_ai_voice_muted_by_fault() const noexcept {
  const std::uint64_t marker = rvc_fault_marker->load(std::memory_order_acquire);
  if (marker == 0) return false;
  // The voice the session runs now, in the form the audio thread writes its marker: the top bit
  // set, the pipeline generation in the high half, the low half of the voice revision.
  const std::uint64_t generation = ai_voice_generation->load(std::memory_order_acquire);
  const std::uint64_t revision = (*voice_change_counter)[0].load(std::memory_order_acquire);
  return marker == ((std::uint64_t{1} << 63) | (generation << 32) | (revision & 0xffff'ffffu));
}

std::shared_ptr<InferenceWorkerClient> LiveVoice::inference_worker_client() const { return *hold(*inference_worker); }

bool LiveVoice::is_studio_busy() { return studio_conversion_active->load() || hold(*studio_recording)->has_value(); }

void LiveVoice::release_ai_voice(const BackendEventSink& events) {
  auto& changes = *voice_change_counter;
  changes[0].fetch_add(1);
  ai_processing_enabled->store(false);
  library_voice->set_name(std::nullopt);
  library_voice->clear_combination();
  std::shared_ptr<InferenceWorkerClient> client = std::exchange(*hold(*inference_worker), nullptr);
  *hold(*active_ai_model) = nullptr;
  ai_voice_generation->fetch_add(1);
  emit_backend_activation_changed(events, reset_backend_activation(backend_activation_store(*switching)));
  {
    auto settings = hold(pipeline->voice_pipeline_settings);
    settings->rvc_model_path.reset();
    settings->rvc_enabled = false;
  }
  ai_processing_enabled->store(false);
  passthrough_active->store(!dsp_effects_enabled->load());
  reset_ai_processing_statistics();
  library_voice->set_id(std::nullopt);
  changes[1].fetch_add(1);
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
  return std::make_shared<LiveVoice>(clock, std::move(routing), std::move(switching), std::move(pipeline),
                                     std::move(live_parameters), std::move(library_voice),
                                     std::move(studio_conversion_active), std::move(studio_recording),
                                     std::move(lab_preview));
}

void manage_live_voice(platform::shell::AppBuilder& builder, std::shared_ptr<LiveVoice> live) {
  builder.manage(std::move(live));
}

void manage_live_voice(platform::shell::StateRegistry& states, std::shared_ptr<LiveVoice> live) {
  states.add(typeid(LiveVoice), "LiveVoice", std::move(live));
}

void release_live_ai_voice(LiveVoice& live) { live.release_ai_voice(); }

RunningVoice live_running_voice(const LiveVoice& live) { return live.running_voice(); }

}  // namespace kivo::app
