#include "app/live/voice_session/audio_thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/live/voice_session/server_reconnect.h"
#include "app/live/voice_session/start_channel.h"
#include "app/live/voice_session/status_values.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "kivo-base/panic.h"
#include "platform/thread_priority.h"
#include "kivo-audio/audio_stats.h"
#include "kivo-audio/monitor_opener.h"
#include "kivo-audio/output_writer.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/preprocessing.h"
#include "kivo-audio/realtime_streams.h"
#include "kivo-audio/rvc_block.h"
#include "kivo-audio/voice_handover.h"
#include "platform/device_interface.h"

namespace kivo::app {
namespace {

namespace pa = platform::audio;

constexpr std::uint32_t kTargetModelRate = 40000;
constexpr std::uint64_t kMinBufferSamples = 6144;
// The longest the loop sleeps while it waits for the capture's next frame: its timed duties (the
// health tick, the liveness check, a deferred reset) come due no more often than this.
constexpr std::chrono::milliseconds kFrameWaitBound{500};
constexpr std::chrono::seconds kGracePeriod{3};
constexpr std::chrono::milliseconds kDeferredResetCheck{500};
constexpr std::chrono::milliseconds kHealthTick{500};
// How often the scene worker hears which outputs run and gets its finished players back: well
// inside the second after which it takes the outputs for gone.
constexpr std::chrono::milliseconds kSceneReportInterval{100};
constexpr std::uint8_t kResetAfterRecovery = 0;  // a requested reset, not allowed to defer
constexpr std::uint8_t kDeferredReset = 1;       // a deferred reset, allowed to wait for a restart
constexpr std::size_t kRvcBlockRoom = 65536;
constexpr std::size_t kSessionLogQueue = 256;
constexpr std::size_t kHyperliteSpareRecords = 3;
constexpr std::uint64_t kHyperliteInFlightLimit = 3;
constexpr std::uint32_t kFastVoiceOutputRate = 24000;

// `to` becomes a crossfade over its whole length from `from` (its first sample) into itself (its
// last): the chunk in which the voice changes between shaped and dry joins the two sounds.
void crossfade_from(std::span<float> to, std::span<const float> from) noexcept {
  const std::size_t n = std::min(to.size(), from.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float g = static_cast<float>(i + 1) / static_cast<float>(n + 1);
    to[i] = from[i] + (to[i] - from[i]) * g;
  }
}

bool is_primary_output_failure(const audio::AudioError& error) {
  const auto* routed = std::get_if<audio::AudioError::Routed>(&error.value());
  return routed != nullptr && routed->role == audio::kRolePrimaryOutput;
}

std::uint64_t micros_between(base::Clock::MonotonicTime from, base::Clock::MonotonicTime to) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

// The real-time log code of a capture error: 2 for missing capture, 1 for a resampling failure,
// 99 for anything else.
std::uint64_t capture_error_code(const audio::AudioError& error) {
  if (std::holds_alternative<audio::AudioError::CaptureNotInitialized>(error.value())) return 2;
  if (std::holds_alternative<audio::AudioError::Resample>(error.value())) return 1;
  return 99;
}

}  // namespace

SessionSettings session_settings(PipelineSettings& pipeline) {
  const auto settings = hold(pipeline.voice_pipeline_settings);
  return {settings->input_device,     settings->output_device, settings->virtual_cable_provider,
          settings->virtual_cable_output_id, settings->block_size_ms, settings->extra_samples,
          settings->crossfade_size};
}

SessionHandles session_handles(LiveVoice& live) {
  SessionHandles handles{live.state().audio_running,
                         live.state().audio_stop_requested,
                         live.state().primary_output_degraded,
                         live.state().passthrough_active,
                         live.state().dsp_effects_enabled,
                         live.state().ai_processing_enabled,
                         live.state().live_parameters,
                         live.state().voice_change_counter,
                         live.state().stereo_output,
                         live.state().engine,
                         live.state().live_effect_chain,
                         live.state().alternate_effect_chain,
                         live.state().monitor_route,
                         *hold(live.state().routing->audio_host),
                         PipelineHandles{live.state().ai_voice_generation, live.state().inference_worker, live.state().active_ai_model},
                         backend_activation_store(*live.state().switching),
                         live.state().session_playback_counters,
                         true,
                         live.state().fast_voice_slot,
                         live.state().fast_voice_active,
                         live.state().rvc_fault_marker,
                         live.state().ai_load_stats,
                         live.state().output_delay_estimators[0],
                         live.state().output_delay_estimators[1],
                         live.state().scene_state};
  handles.live_capture = live.state().routing->live_capture;
  return handles;
}

AudioSession::AudioSession(SessionHandles handles, SessionSettings settings, EventSink events,
                           const base::Clock& clock, std::stop_token stop)
    : handles_(std::move(handles)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      clock_(clock),
      stop_(std::move(stop)),
      log_(audio::make_realtime_log(kSessionLogTarget, kSessionLogQueue)),
      runner_{handles_.dsp_enabled, handles_.engine.effect_chain_selector, handles_.live_chain,
              handles_.alternate_chain, &clock},
      worker_slot_(std::make_shared<audio::WorkerSlot>()),
      // The engine's conversion counters, which the quality metrics read (and take back to 0).
      conversions_ok_(handles_.engine.converted_frame_count ? handles_.engine.converted_frame_count
                                                             : std::make_shared<std::atomic<std::uint32_t>>(0)),
      conversion_failures_(handles_.engine.conversion_error_count ? handles_.engine.conversion_error_count
                                                                   : std::make_shared<std::atomic<std::uint32_t>>(0)) {
  if (!handles_.playback_counters) handles_.playback_counters = std::make_shared<SessionPlaybackCounters>();
  SegmentReports segments = make_segment_reports();
  segment_reports_.emplace(std::move(segments.producer));
  segment_consumer_ = std::move(segments.consumer);
}

AudioSession::~AudioSession() {
  if (state_) {
    audio::close_monitor_opener(state_->monitor_opener);
    audio::drop_realtime_state(std::move(state_));
  }
}

audio::RealtimeStateHandles AudioSession::make_state_handles() const {
  audio::RealtimeStateHandles handles;
  handles.config.block_size = settings_.block_size;
  handles.config.extra_samples = settings_.extra_samples;
  handles.config.crossfade_samples = settings_.crossfade_size;
  handles.config.min_buffer_samples = kMinBufferSamples;
  handles.config.target_sample_rate = kTargetModelRate;
  handles.monitor_drift_compensation_setting = handles_.engine.monitor_drift_compensation;
  handles.widener = {handles_.stereo_output.enabled, handles_.stereo_output.delay_tenths_ms,
                     handles_.stereo_output.width_percent};
  handles.output_rms = handles_.engine.output_rms;
  handles.output_peak = handles_.engine.output_peak;
  handles.output_clipped = handles_.engine.output_clipped;
  // The session's jitter mode, read once when the state is built (3, not resolved yet, counts as
  // conservative, as every value but 0 and 2 does).
  handles.jitter_mode_setting = std::make_shared<std::atomic<std::uint8_t>>(
      static_cast<std::uint8_t>(std::min<std::uint32_t>(handles_.engine.jitter_mode->load(), 255)));
  // The output path's hooks run the chain only while the loop marks the mixed path active.
  handles.effects.hook_enabled = handles_.engine.effects_hook_enabled;
  handles.effects.chain_selector = handles_.engine.effect_chain_selector;
  handles.effects.live_chain = handles_.live_chain;
  handles.effects.second_chain = handles_.alternate_chain;
  // The switch as it stands when the state is built; the loop follows it from then on.
  handles.stereo_output_switch =
      std::make_shared<std::atomic<bool>>(handles_.live_parameters->engine().take().stereo_output);
  handles.host = handles_.host;
  handles.clock = &clock_;
  handles.processing_stats = handles_.processing_stats;
  handles.primary_latency = handles_.primary_latency;
  handles.monitor_latency = handles_.monitor_latency;
  return handles;
}

std::expected<void, audio::AudioError> AudioSession::open_streams(audio::RealtimeState& state,
                                                                  const std::optional<std::string>& output) {
  const auto input_name =
      settings_.input_device ? std::optional<std::string_view>(*settings_.input_device) : std::nullopt;
  const auto output_name = output ? std::optional<std::string_view>(*output) : std::nullopt;
  if (auto opened = audio::init(state, input_name, output_name); !opened) return opened;
  return audio::start_audio_streams(state);
}

std::optional<std::string> AudioSession::choose_primary_output(std::optional<std::string>& reason) {
  std::optional<std::string> primary;
  if (settings_.output_device && settings_.virtual_cable_provider) {
    if (handles_.host) {
      if (auto devices = handles_.host->devices()) {
        for (const pa::AudioDevice& device : *devices) {
          if (device.is_capture()) continue;
          if (auto name = device.name(); name && *name == *settings_.output_device) {
            primary = std::move(*name);
            break;
          }
        }
      }
    }
    if (primary) {
      log_.sender.log(spdlog::level::info, "Using selected virtual primary output from provider {}: {}",
                      *settings_.virtual_cable_provider, *primary);
      const auto& id = settings_.virtual_cable_output_id;
      if (id && id->size() >= 10 && id->starts_with("coreaudio:")) primary = *id;
      return primary;
    }
    log_.sender.log(spdlog::level::warn, "Selected virtual primary output from provider {} is unavailable: {}",
                    *settings_.virtual_cable_provider, *settings_.output_device);
  }
  log_.sender.log(spdlog::level::warn, "{} Capture and monitoring will remain available.", kNoPrimaryOutputText);
  if (settings_.output_device || settings_.virtual_cable_provider) reason = std::string(kNoPrimaryOutputText);
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> AudioSession::open() {
  log_.sender.log(spdlog::level::debug, "MarlquistConfig created: block_size={} (from config.block_size_ms={})",
                  settings_.block_size, settings_.block_size);
  loss_watch_.emplace(handles_.host);
  // Its thread starts before the streams do, so that nothing of its start lands in their first blocks.
  reopener_.emplace(settings_.input_device, clock_);
  auto state = audio::build_realtime_state(make_state_handles());
  std::optional<std::string> reason;
  const std::optional<std::string> primary = choose_primary_output(reason);
  // Followed before the streams open: connecting the watch once the capture runs would leave what
  // it said meanwhile in the output queue.
  if (primary) loss_watch_->watch_primary(*primary);
  if (auto started = open_streams(*state, primary); !started) {
    if (!primary || !is_primary_output_failure(started.error())) {
      const std::string text = "Failed to start audio: " + started.error().text();
      log_.sender.log(spdlog::level::warn, "{}", text);
      handles_.audio_running->exchange(false);
      audio::drop_realtime_state(std::move(state));
      return std::unexpected(text);
    }
    const std::string first = started.error().text();
    log_.sender.log(spdlog::level::warn, "Primary output could not start; keeping capture and monitoring available: {}",
                    first);
    audio::stop_audio_streams(*state);
    auto fresh = audio::build_realtime_state(make_state_handles());
    if (auto again = open_streams(*fresh, std::nullopt); !again) {
      log_.sender.log(spdlog::level::warn, "Capture-only audio fallback failed: {}", again.error().text());
      handles_.audio_running->exchange(false);
      audio::drop_realtime_state(std::move(fresh));
      audio::drop_realtime_state(std::move(state));
      return std::unexpected("Primary output failed (" + first + "); capture fallback failed: " + again.error().text());
    }
    audio::drop_realtime_state(std::move(state));
    state = std::move(fresh);
    reason = first;
    loss_watch_->forget_primary();
  }
  state_ = std::move(state);
  publish_live_capture(handles_.live_capture, settings_.input_device, state_.get());
  stop_wake_.emplace(stop_, NotifyOnStop{loop_wake()});
  handles_.primary_output_degraded->store(reason.has_value(), std::memory_order_relaxed);
  // Without the opener switch the monitor is opened on this thread (the supervisor's inline path).
  if (monitor_opener_switch().load(std::memory_order_relaxed)) audio::ensure_monitor_opener(*state_);
  apply_engine_values(handles_.live_parameters->engine().take());
  monitor_.emplace(handles_.monitor_route, state_->monitor_volume_percent, clock_);
  monitor_->start(*state_);
  if (handles_.scenes) scene_ends_ = handles_.scenes->take_audio_ends();
  liveness_.emplace(clock_.now_monotonic());
  sample_counts_ = {settings_.block_size, settings_.extra_samples, settings_.crossfade_size};
  seen_voice_counter_ = (*handles_.voice_change_counter)[0].load();
  log_.sender.log(spdlog::level::info, "Audio passthrough started, entering processing loop");
  return reason;
}

void AudioSession::start_helpers() {
  // Working buffers sized once, so that the first chunks allocate nothing.
  frame_.reserve(8192);
  side_.reserve(8192);
  converted_.reserve(16384);
  converted_side_.reserve(16384);
  fade_.reserve(8192);
  fade_side_.reserve(8192);
  dry_.reserve(8192);
  rvc_block_.reserve(kRvcBlockRoom);
  reaper_ = spawn_pipeline_reaper(clock_);
  input_meter_ = spawn_input_meter(events_, clock_);
  handles_.playback_counters->zero();
  reports_ = std::make_shared<SessionReports>(make_session_reports(handles_.activation));
  if (handles_.use_bridge && rvc_bridge_switch().load(std::memory_order_relaxed)) {
    // Faults the bridge thread takes from the worker are published there: it may lock and log.
    WorkerFaultPublisher publish = [events = events_, activation = handles_.activation](
                                       audio::InferenceWorkerClient& client, std::unique_ptr<audio::WorkerFault> fault) {
      const auto* report = dynamic_cast<const WorkerFaultReport*>(fault.get());
      if (report == nullptr) return;
      const auto* own = dynamic_cast<const InferenceWorkerClient*>(&client);
      publish_inference_worker_fault(events, activation, own != nullptr ? &own->shares() : nullptr, *report);
    };
    if (auto started = RvcBridgeHandle::start(std::move(publish), std::make_shared<WakeToken>(clock_, loop_wake()))) {
      bridge_ = std::move(*started);
      bridge_state_ = std::make_unique<audio::BridgeState>();
      prepare_bridge_state(*bridge_state_, bridge_);
    } else {
      log_.sender.log(spdlog::level::warn, "RVC bridge thread could not start; converting inline: {}",
                      started.error().text());
    }
  }
  if (handles_.use_bridge && handles_.fast_voice && hyperlite_worker_switch().load(std::memory_order_relaxed)) {
    if (auto started =
            HyperliteBridgeHandle::start(handles_.fast_voice, std::make_shared<WakeToken>(clock_, loop_wake()))) {
      hyperlite_ = std::move(*started);
      hyperlite_spares_.reserve(kHyperliteSpareRecords + 1);
      for (std::size_t i = 0; i < kHyperliteSpareRecords; ++i) hyperlite_spares_.push_back(HyperliteBlock::make_pooled());
      hyperlite_pcm_.reserve(8192);
    } else {
      log_.sender.log(spdlog::level::warn, "Hyperlite inference thread could not start; converting inline: {}",
                      started.error().text());
    }
  }
  SessionLog log = make_session_log(clock_);
  auto reports = reports_;
  auto segments = segment_consumer_;
  auto events = events_;
  if (spawn_session_log(std::move(log.consumer), log.flags, state_ ? state_->shared : nullptr, clock_,
                        std::move(log_.receiver), [reports, segments, events] {
                          reports->consumer.drain(events);
                          segments->drain(events);
                        })) {
    session_log_.emplace(std::move(log.producer));
    session_log_flags_ = std::move(log.flags);
  }
  reset_session_realtime_counters();
}

std::shared_ptr<base::WakeWord> AudioSession::loop_wake() const {
  // The word lives in the engine state's capture signal; the detached bridge threads keep it.
  return {state_->capture_wake, &state_->capture_wake->word};
}

void AudioSession::apply_engine_values(const LiveParameters& values) {
  audio::RealtimeState& state = *state_;
  audio::RealtimeShared& shared = *state.shared;
  shared.pitch_semitones.store(values.pitch_semitones, std::memory_order_relaxed);
  formant_hundredths_->store(values.formant_hundredths, std::memory_order_relaxed);
  state.output_volume_percent->store(values.output_volume_percent, std::memory_order_relaxed);
  state.monitor_volume_percent->store(values.monitor_volume_percent, std::memory_order_relaxed);
  // The output-channel switch changes while the session runs; the loop follows it at the next chunk.
  state.stereo_output->store(values.stereo_output, std::memory_order_relaxed);
  // The output volume mode "limited" puts the engine's output limiter in front of the outputs.
  state.output_limiter_enabled = values.output_volume_mode != 0;
  shared.tail_cleanup_mode.store(values.tail_cleanup_mode, std::memory_order_relaxed);
  shared.silence_gate_mode.store(values.silence_gate_mode, std::memory_order_relaxed);
  shared.volume_aware.store(values.volume_aware, std::memory_order_relaxed);

  audio::PreprocessingSettings& preprocessing = shared.preprocessing_settings;
  preprocessing.noise_suppression.store(values.noise_suppression, std::memory_order_relaxed);
  preprocessing.backend_code.store(values.noise_suppression_backend, std::memory_order_relaxed);
  preprocessing.silence_threshold_e4.store(values.silence_threshold_e4, std::memory_order_relaxed);
  preprocessing.high_pass.store(values.high_pass, std::memory_order_relaxed);
  preprocessing.echo_cancellation.store(values.echo_cancellation, std::memory_order_relaxed);
}

void AudioSession::follow_live_parameters() {
  const LiveParameters& values = handles_.live_parameters->engine().take();
  apply_engine_values(values);

  audio::RealtimeState& state = *state_;
  audio::RealtimeShared& shared = *state.shared;
  const SampleCounts counts = sample_counts(values);
  if (counts != sample_counts_) {
    const std::uint64_t block = counts.block;
    const std::uint64_t extra = counts.extra;
    const std::uint64_t crossfade = counts.crossfade;
    const std::uint64_t old_block = shared.block_size.exchange(block);
    const std::uint64_t old_extra = shared.extra_samples.exchange(extra);
    const std::uint64_t old_crossfade = shared.crossfade_samples.exchange(crossfade);
    sample_counts_ = counts;
    handles_.playback_counters->zero_playback_fields();
    explicit_roll_reason_ =
        values.sample_counts_automatic ? static_cast<std::uint8_t>(EndReason::kAutoAdjusted) : kNoExplicitReason;
    if (old_block != block || old_extra != extra || old_crossfade != crossfade) {
      audio::reset_output_path(state);
      log_.sender.log(spdlog::level::info, "RVC config updated: ({}, {}, {}) -> ({}, {}, {}) samples", old_block,
                      old_extra, old_crossfade, block, extra, crossfade);
    }
  }
}

std::optional<LoopEnd> AudioSession::check_capture(base::Clock::MonotonicTime now) {
  if (auto lost = loss_watch_->poll()) return lost;
  SessionPlaybackCounters& counters = *handles_.playback_counters;
  if (reopener_->in_flight()) {
    std::optional<audio::CaptureReopener::Result> done = reopener_->take_result();
    if (!done) return std::nullopt;
    const bool opened = done->stream.has_value();
    if (opened) (void)reopener_->dispose(audio::install_capture(*state_, std::move(*done->stream)));
    const std::uint8_t before = liveness_->attempts();
    const audio::LivenessVerdict verdict = liveness_->record_reopen(clock_.now_monotonic(), done->calls, opened);
    publish_live_capture(handles_.live_capture, settings_.input_device, state_.get());
    reopens_ += static_cast<std::uint32_t>(liveness_->attempts() - before);
    if (verdict == audio::LivenessVerdict::kGiveUp) return LoopEnd::kCaptureRecoveryFailed;
    return std::nullopt;
  }
  const bool reconfiguring = grace_until_ && now < *grace_until_;
  // The capture stream's progress for the rest of the application: its callback count, and
  // whether it has delivered (a stream counts from 0, so a reopened one is not alive until it
  // delivers; cleared here for the reopen itself).
  const audio::CaptureObservation capture = audio::observe_capture(*state_);
  counters.capture_callback_count.store(capture.callback_count, std::memory_order_relaxed);
  counters.capture_alive.store(capture.callback_count != 0, std::memory_order_relaxed);
  std::optional<audio::LivenessVerdict> verdict = liveness_->poll(now, reconfiguring, capture);
  if (!verdict) return std::nullopt;
  if (*verdict == audio::LivenessVerdict::kReopen) {
    counters.capture_alive.store(false, std::memory_order_relaxed);
    handles_.engine.input_level->store(0, std::memory_order_relaxed);
    // The stalled stream goes to the opener, which releases it, opens its replacement and hands
    // that back on a later pass; until then the engine is without capture and the loop waits on
    // the capture's signal, which the opener's answer gives.
    if (!reopener_->request(audio::capture_opening(*state_), audio::take_capture(*state_),
                            liveness_->attempts() == 0)) {
      return LoopEnd::kCaptureRecoveryFailed;
    }
    publish_live_capture(handles_.live_capture, settings_.input_device, state_.get());
  }
  if (*verdict == audio::LivenessVerdict::kGiveUp) return LoopEnd::kCaptureRecoveryFailed;
  return std::nullopt;
}

void AudioSession::run_plain_path() {
  audio::RealtimeState& state = *state_;
  audio::RealtimeShared& shared = *state.shared;
  const std::uint32_t rate = state.capture_rate;
  // Announced before any work on it: should the path stall before the block is written, the
  // outputs count the frames it leaves empty as starved.
  audio::advance_playback_horizons(state, frame_.size(), rate);
  audio::sync_preprocessor_settings(shared);
  audio::PreprocessResult preprocessed;
  {
    auto preprocessor = shared.preprocessor.lock();
    preprocessed = preprocessor->process(frame_, rate);
  }
  const bool stereo = audio::stereo_output_active(state);
  // Passthrough is the dry voice: the effects shape the chunk only while it is off. The chunk in
  // which that changes is shaped both ways and crossfades from the old sound into the new.
  const bool shaped = !handles_.passthrough_enabled->load(std::memory_order_relaxed);
  const bool switched = shaped_before_ && *shaped_before_ != shaped;
  shaped_before_ = shaped;
  if (stereo) side_.assign(frame_.size(), 0.0f);
  if (switched) {
    fade_.assign(frame_.begin(), frame_.end());
    fade_side_.assign(side_.begin(), side_.end());
  }
  // The chain shapes the paused voice's first chunk as the sound it fades out of.
  std::span<float> wet = shaped ? std::span<float>(frame_) : std::span<float>(fade_);
  std::span<float> wet_side = shaped ? std::span<float>(side_) : std::span<float>(fade_side_);
  if (shaped || switched) {
    if (stereo) {
      run_daze_effects_stereo(runner_, wet, wet_side, rate);
    } else {
      run_daze_effects_mono(runner_, wet, rate);
    }
  } else {
    hear_daze_effects(runner_, frame_, rate);
  }
  if (switched) {
    crossfade_from(frame_, fade_);
    if (stereo) crossfade_from(side_, fade_side_);
  }
  if (preprocessed.silent) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    std::fill(side_.begin(), side_.end(), 0.0f);
  }
  if (auto converted = audio::convert_to_output_rate(state, frame_, converted_); !converted) {
    if (session_log_) session_log_->push("audio_processing_error", capture_error_code(converted.error()), 0);
    return;
  }
  // Pause after the AI voice: the converted sound still queued gives way to the dry chunk, which
  // fades in from it.
  if (voice_before_ && !shaped && !stereo) audio::hand_voice_to_dry(state, converted_);
  if (!stereo) {
    audio::write_effects_block(state, converted_);
    return;
  }
  if (rate == state.output_rate) {
    converted_side_.assign(side_.begin(), side_.end());
  } else if (auto side = audio::resample_block(side_resampler_, side_, rate, state.output_rate, converted_side_);
             !side) {
    if (session_log_) session_log_->push("audio_processing_error", 1, 0);
    return;
  }
  audio::write_effects_block_pair(state, converted_, converted_side_);
}

void AudioSession::pick_up_pipeline() {
  // Step 7: a returned bridge job and the reset outcome it left.
  if (bridge_state_ && bridge_state_->endpoint) {
    if (auto returned = bridge_state_->endpoint->recv_bridge_result(base::Clock::MonotonicTime{})) {
      audio::replace_bridge_state(*bridge_state_, std::move(returned));
    }
    if (auto outcome = std::exchange(bridge_state_->reset_outcome, std::nullopt);
        outcome && pipeline_generation_ && outcome->tag == *pipeline_generation_) {
      switch (outcome->outcome.kind) {
        case audio::WorkerResetOutcome::Kind::kDone:
          reset_deferred_ = false;
          break;
        case audio::WorkerResetOutcome::Kind::kFailed:
          reports_->producer.publish_rvc_conversion_error(outcome->outcome.text, 1);
          rvc_fault_ = true;
          reset_deferred_ = false;
          break;
        case audio::WorkerResetOutcome::Kind::kDeferred:
        case audio::WorkerResetOutcome::Kind::kUnavailable:
          reset_deferred_ = true;
          break;
      }
    }
  }
  // A voice loaded or reloaded: the new pipeline replaces the one in use, which is freed off this
  // thread. The generation is read first without the lock; the copy happens only when it moved.
  const std::uint64_t generation = handles_.pipeline.generation->load(std::memory_order_acquire);
  if (pipeline_generation_ && generation == *pipeline_generation_) return;
  LoadedPipeline loaded = load_conversion_pipeline(handles_.pipeline);
  if (pipeline_generation_) {
    audio::reset_output_path(*state_);
    handles_.playback_counters->zero_playback_fields();
  }
  ConversionPipeline retired = std::exchange(pipeline_, std::move(loaded.pipeline));
  {
    auto worker = worker_slot_->lock();
    *worker = pipeline_.client;
  }
  pipeline_generation_ = loaded.generation;
  consecutive_errors_ = 0;
  if (reaper_) {
    if (retired.client) reaper_->retire(std::move(retired.client));
    if (retired.model) reaper_->retire(std::const_pointer_cast<LoadedVoiceModel>(std::move(retired.model)));
  }
  rvc_fault_ = false;
  reset_requested_ = false;
  reset_deferred_ = false;
}

void AudioSession::run_worker_resets(base::Clock::MonotonicTime now) {
  if (!pipeline_.client) return;
  const bool through_bridge = bridge_state_ != nullptr;
  // Step 3: a deferred reset, looked at every 500 ms.
  if (reset_deferred_ && (!last_deferred_check_ || now - *last_deferred_check_ >= kDeferredResetCheck)) {
    last_deferred_check_ = now;
    if (through_bridge) {
      const std::uint8_t outstanding = bridge_state_->exchange_state.load();
      if (outstanding == audio::kBridgeNothingOutstanding || outstanding == audio::kBridgeConvertJob) {
        (void)submit_bridge_job(*bridge_state_, pipeline_.client, pipeline_generation_.value_or(0), kDeferredReset);
      }
    } else {
      audio::WorkerResetOutcome outcome;
      {
        auto worker = worker_slot_->lock();
        outcome = (*worker)->reset(true);
      }
      if (outcome.kind == audio::WorkerResetOutcome::Kind::kFailed) {
        reports_->producer.publish_rvc_conversion_error(outcome.text, 1);
        rvc_fault_ = true;
        reset_deferred_ = false;
      } else if (outcome.kind == audio::WorkerResetOutcome::Kind::kDone) {
        reset_deferred_ = false;
      }
    }
  }
  // Step 6: the reset a capture recovery requested.
  if (!reset_requested_) return;
  if (through_bridge) {
    if (submit_bridge_job(*bridge_state_, pipeline_.client, pipeline_generation_.value_or(0), kResetAfterRecovery)) {
      reset_requested_ = false;
    }
    return;
  }
  audio::WorkerResetOutcome outcome;
  {
    auto worker = worker_slot_->lock();
    outcome = (*worker)->reset(false);
  }
  switch (outcome.kind) {
    case audio::WorkerResetOutcome::Kind::kDone:
      reset_requested_ = false;
      break;
    case audio::WorkerResetOutcome::Kind::kDeferred:
    case audio::WorkerResetOutcome::Kind::kUnavailable:
      reset_requested_ = false;
      reset_deferred_ = true;
      break;
    case audio::WorkerResetOutcome::Kind::kFailed:
      reports_->producer.publish_rvc_conversion_error(outcome.text, 1);
      rvc_fault_ = true;
      reset_requested_ = false;
      break;
  }
}

void AudioSession::run_rvc_path(bool fast_voice) {
  audio::RealtimeState& state = *state_;
  audio::RealtimeShared& shared = *state.shared;
  // Block assembly: whole blocks of the live block size (counted at 16 kHz) at the capture rate.
  const std::uint64_t block_16k = shared.block_size.load(std::memory_order_relaxed);
  const auto block_samples = static_cast<std::uint64_t>(static_cast<float>(state.capture_rate) *
                                                        static_cast<float>(block_16k) / 16000.0f);
  if (block_samples == 0) return;
  {
    auto pending = shared.pending_capture_samples.lock();
    pending->insert(pending->end(), frame_.begin(), frame_.end());
    if (pending->size() < block_samples) return;
    rvc_block_.assign(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(block_samples));
    pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(block_samples));
  }

  shared.conversion_enabled.store(true, std::memory_order_relaxed);
  if (fast_voice && hyperlite_ && hyperlite_worker_switch().load(std::memory_order_relaxed)) {
    run_fast_voice_bridge();
    return;
  }
  audio::RvcBlockContext context;
  context.block = std::move(rvc_block_);
  context.state = &state;
  context.formant_hundredths = formant_hundredths_;
  context.consecutive_errors = &consecutive_errors_;
  context.conversions_ok = conversions_ok_;
  context.conversion_failures = conversion_failures_;
  context.effect_switch = handles_.dsp_enabled->load(std::memory_order_relaxed);
  context.chain_selector = handles_.engine.effect_chain_selector;
  context.daze_chain = handles_.live_chain;
  context.second_chain = handles_.alternate_chain;
  context.services = &hook_services_;
  context.worker = worker_slot_;
  context.bridge = bridge_state_.get();
  context.bridge_in_use = bridge_state_ != nullptr && rvc_bridge_switch().load(std::memory_order_relaxed);
  // Float samples only where the output hooks run the chain on them; the conversion step's own
  // chain runs on 16-bit samples.
  context.mixed_path = mixed_path_;
  context.float_link = mixed_path_ && rvc_f32_link_switch().load(std::memory_order_relaxed);
  context.block_size = block_16k;
  context.model_rate_reported = &model_rate_reported_;
  context.session = reports_ != nullptr ? &reports_->producer : nullptr;
  context.effect_rate = state.output_rate;
  if (fast_voice) {
    context.fast_voice_loaded = true;
    context.fast_voice_slot = handles_.fast_voice;
  }

  auto converted = base::catch_panic([&] { return audio::process_realtime_rvc_block(context); });
  rvc_block_ = std::move(context.block);
  if (!converted) {
    const std::string_view payload = converted.error().message.empty() ? std::string_view("unknown panic payload")
                                                                        : std::string_view(converted.error().message);
    log_.sender.log(spdlog::level::err, "RVC processing panicked; muting RVC until the voice is reloaded: {}", payload);
    audio::reset_output_path(state);
    rvc_fault_ = true;
    return;
  }
  if (!*converted) {
    if (session_log_) session_log_->push("audio_processing_error", capture_error_code(converted->error()), 0);
    return;
  }
  if (context.fallback_silence) audio::reset_output_path(state);
  // A block that produced nothing yet (the first windows of a voice) is not counted.
  if (open_segment_ && ((*converted)->delivered || context.fallback_silence)) {
    segment_counters_.count_block(false, context.fallback_silence,
                                  handles_.engine.output_clipped->load(std::memory_order_relaxed), context.bridge_missed);
  }
}

void AudioSession::play_hyperlite_result(audio::RealtimeState& state, HyperliteBlock& result) {
  const audio::FastVoiceInput& input = hyperlite_inputs_[result.sequence % hyperlite_inputs_.size()];
  const bool failed = result.result != HyperliteBlock::Result::kNone;
  if (failed) {
    if (consecutive_errors_ < std::numeric_limits<std::uint32_t>::max()) ++consecutive_errors_;
    conversion_failures_->fetch_add(1);
  } else {
    consecutive_errors_ = 0;
    conversions_ok_->fetch_add(1);
    // Effects mode 0 (the mixed path) leaves the float samples to the output hooks; mode 1 (or 2
    // with the effect switch on) goes through 16-bit samples, then the live chain.
    if (!mixed_path_) {
      audio::floats_to_pcm16(result.output, hyperlite_pcm_);
      audio::pcm16_to_floats(hyperlite_pcm_, result.output);
      if (handles_.dsp_enabled->load(std::memory_order_relaxed)) {
        audio::RvcBlockContext chain;
        chain.chain_selector = handles_.engine.effect_chain_selector;
        chain.daze_chain = handles_.live_chain;
        chain.second_chain = handles_.alternate_chain;
        chain.services = &hook_services_;
        audio::run_inline_effect_chain(chain, result.output, kFastVoiceOutputRate);
        audio::floats_to_pcm16(result.output, hyperlite_pcm_);
        audio::pcm16_to_floats(hyperlite_pcm_, result.output);
      }
    }
    if (auto played = audio::process_fast_voice_output_block(state, result.output, input); !played) {
      if (session_log_) session_log_->push("audio_processing_error", capture_error_code(played.error()), 0);
    }
  }
  if (open_segment_ && (failed || !result.output.empty())) {
    segment_counters_.count_block(failed, false, handles_.engine.output_clipped->load(std::memory_order_relaxed),
                                  false);
  }
}

void AudioSession::play_finished_fast_voice_blocks() {
  audio::RealtimeState& state = *state_;
  while (HyperliteBlockPtr result = hyperlite_->pop_result()) {
    if (hyperlite_in_flight_ > 0) --hyperlite_in_flight_;
    play_hyperlite_result(state, *result);
    hyperlite_spares_.push_back(std::move(result));
  }
}

void AudioSession::run_fast_voice_bridge() {
  audio::RealtimeState& state = *state_;
  play_finished_fast_voice_blocks();
  auto prepared = audio::prepare_fast_voice_input_into(state, rvc_block_, std::nullopt, fast_voice_input_);
  if (!prepared) {
    if (session_log_) session_log_->push("audio_processing_error", capture_error_code(prepared.error()), 0);
    return;
  }
  if (!*prepared) return;
  if (hyperlite_spares_.empty() || hyperlite_in_flight_ >= kHyperliteInFlightLimit) {
    if (open_segment_) ++segment_counters_.ai_dropped_blocks;
    return;
  }
  HyperliteBlockPtr job = std::move(hyperlite_spares_.back());
  hyperlite_spares_.pop_back();
  const audio::FastVoiceInput& input = fast_voice_input_;
  job->input.assign(input.samples.begin(), input.samples.end());
  job->pitch_semitones = static_cast<float>(input.pitch_semitones);
  job->formant_shift = static_cast<float>(formant_hundredths_->load(std::memory_order_relaxed)) / 100.0f;
  job->sequence = hyperlite_sequence_++;
  job->generation = 0;
  job->result = HyperliteBlock::Result::kNone;
  audio::FastVoiceInput& kept = hyperlite_inputs_[job->sequence % hyperlite_inputs_.size()];
  kept.capture_marker = input.capture_marker;
  kept.prepared_at = input.prepared_at;
  kept.block_seconds = input.block_seconds;
  kept.pitch_semitones = input.pitch_semitones;
  if (HyperliteBlockPtr refused = hyperlite_->push(std::move(job))) {
    hyperlite_spares_.push_back(std::move(refused));
    if (open_segment_) ++segment_counters_.ai_dropped_blocks;
    return;
  }
  ++hyperlite_in_flight_;
}

void AudioSession::hand_over_segment(SegmentRecord record) {
  auto refused = segment_reports_->push(std::move(record));
  if (refused) return;
  if (session_log_) session_log_->push("segment_report_dropped", static_cast<std::uint64_t>(refused.error().kind), 0);
  if (reaper_) {
    for (SegmentCodes* codes : {&refused.error().ended, &refused.error().next}) {
      if (codes->model) reaper_->retire(std::const_pointer_cast<LoadedVoiceModel>(std::move(codes->model)));
      if (codes->voice_instance) reaper_->retire(std::const_pointer_cast<void>(std::move(codes->voice_instance)));
    }
  }
}

void AudioSession::end_segment(EndReason reason, base::Clock::MonotonicTime now) {
  explicit_roll_reason_ = kNoExplicitReason;
  if (!open_segment_) return;
  SegmentRecord record;
  record.kind = SegmentRecord::Kind::kEnd;
  record.reason = static_cast<std::uint8_t>(reason);
  record.ended = std::move(*open_segment_);
  open_segment_.reset();
  record.figures = {audio::take_audio_stats_snapshot(*state_), take_realtime_counters(),
                    std::exchange(segment_counters_, {})};
  record.at = now;
  hand_over_segment(std::move(record));
}

void AudioSession::keep_segments(bool passthrough, bool rvc, base::Clock::MonotonicTime now) {
  const bool monitor_playing = state_->monitor_enabled->load(std::memory_order_relaxed);
  if (monitor_playing != output_state_) {
    output_state_ = monitor_playing;
    if (output_state_revision_ < std::numeric_limits<std::uint64_t>::max()) ++output_state_revision_;
  }
  const bool effects_only_open = open_segment_ && open_segment_->effects_only;
  if (effects_only_open) {
    if (passthrough) {
      end_segment(rvc ? EndReason::kVoiceChanged : EndReason::kStopped, now);
    } else if (rvc) {
      end_segment(EndReason::kVoiceChanged, now);
    }
  } else if (open_segment_) {
    if (!rvc) {
      end_segment(EndReason::kStopped, now);
    } else if (rvc_fault_ || !voice_present()) {
      end_segment(EndReason::kRuntimeFailure, now);
    } else if (passthrough) {
      end_segment(EndReason::kStopped, now);
    }
  }
  const bool voice_path = rvc && !passthrough;
  const bool effects_only = !rvc && !passthrough;
  if (!effects_only && !(voice_path && voice_present() && !rvc_fault_)) return;
  // Codes and shared references only: building and comparing them allocates nothing, so the
  // segment is checked on every pass; "rt-log" turns them into words.
  SegmentCodes next;
  next.effects_only = effects_only;
  next.denoise_backend = state_->shared->preprocessing_settings.backend_code.load(std::memory_order_relaxed);
  next.graph_engine = dsp_graph_engine_switch().load(std::memory_order_relaxed);
  next.limited = state_->output_limiter_enabled;
  next.stereo = audio::stereo_output_active(*state_);
  next.output_state_revision = output_state_revision_;
  next.output_state = output_state_;
  if (!effects_only) {
    next.model = pipeline_.model;
    next.voice_instance = pipeline_.client;
    next.volume_aware = state_->shared->volume_aware.load(std::memory_order_relaxed) != 0;
    // The mode the engine runs with (fixed when its state was built) and where it came from.
    next.jitter_mode = static_cast<std::uint8_t>(state_->jitter_mode.load(std::memory_order_relaxed));
    next.jitter_source = handles_.engine.jitter_mode_source->load(std::memory_order_relaxed);
    next.fast_voice = fast_voice_on_;
    next.improved_mixed_path = dsp_mixed_path_switch().load(std::memory_order_relaxed);
    const bool bridge_in_use = bridge_state_ != nullptr && rvc_bridge_switch().load(std::memory_order_relaxed);
    const bool worker_in_use = hyperlite_ != nullptr && hyperlite_worker_switch().load(std::memory_order_relaxed);
    next.host_mode = fast_voice_on_ ? (worker_in_use ? AiHostMode::kWorker : AiHostMode::kInline)
                     : bridge_in_use ? AiHostMode::kBridge
                                     : AiHostMode::kInline;
    // A fast voice always answers float samples; the RVC worker only on the mixed path's float link.
    next.float_link = fast_voice_on_ || (mixed_path_ && rvc_f32_link_switch().load(std::memory_order_relaxed));
    next.pipeline_generation = pipeline_generation_.value_or(0);
    next.sample_counts = sample_counts_;
  }
  if (open_segment_ && *open_segment_ == next) return;
  SegmentRecord record;
  record.at = now;
  record.next = next;
  if (!open_segment_) {
    // The figures so far belong to no segment: taken to start from zero.
    record.kind = SegmentRecord::Kind::kOpen;
    record.new_session = true;
    (void)audio::take_audio_stats_snapshot(*state_);
    (void)take_realtime_counters();
    segment_counters_ = {};
  } else {
    record.kind = SegmentRecord::Kind::kRoll;
    record.reason = explicit_roll_reason_;
    record.ended = std::move(*open_segment_);
    record.figures = {audio::take_audio_stats_snapshot(*state_), take_realtime_counters(),
                      std::exchange(segment_counters_, {})};
  }
  open_segment_ = std::move(next);
  hand_over_segment(std::move(record));
  explicit_roll_reason_ = kNoExplicitReason;
}

void AudioSession::run_health_tick(base::Clock::MonotonicTime now) {
  if (last_tick_ && now - *last_tick_ < kHealthTick) return;
  const std::uint64_t elapsed_ms = last_tick_ ? micros_between(*last_tick_, now) / 1000 : 0;
  last_tick_ = now;
  const auto [primary, monitor] = audio::snapshot_playback_health(*state_);
  const bool voice_path = handles_.rvc_enabled->load(std::memory_order_relaxed) &&
                          !handles_.passthrough_enabled->load(std::memory_order_relaxed);
  run_playback_health_tick(*handles_.playback_counters, primary, monitor,
                           {.voice_path = voice_path,
                            .rvc_fault = rvc_fault_,
                            .voice_present = voice_present(),
                            .output_level = handles_.engine.output_rms->load(std::memory_order_relaxed),
                            .elapsed_ms = elapsed_ms});
}

std::optional<LoopEnd> AudioSession::iterate() {
  // The session's thread may be told to stop directly (its owner going away) as well as by the flag.
  if (handles_.stop_requested->load() || stop_.stop_requested()) return LoopEnd::kStopRequested;
  // Read before anything the pass looks at, so that whatever is handed to the loop after this
  // point ends its wait for the next frame.
  const std::uint32_t seen_wake = state_->capture_wake->word.count();
  const auto started = clock_.now_monotonic();
  if (previous_start_) count_loop_gap(micros_between(*previous_start_, started));
  previous_start_ = started;

  run_worker_resets(started);

  const auto& counters = *handles_.voice_change_counter;
  const std::uint64_t first = counters[0].load(std::memory_order_relaxed);
  if (first != seen_voice_counter_ || first != counters[1].load(std::memory_order_relaxed) || reset_requested_ ||
      reset_deferred_) {
    grace_until_ = started + kGracePeriod;
  }
  seen_voice_counter_ = first;

  const std::uint32_t reopens_before = reopens_;
  if (auto end = check_capture(started)) return end;
  if (reopens_ != reopens_before) {
    end_segment(EndReason::kCaptureReopened, started);
    if (output_state_revision_ < std::numeric_limits<std::uint64_t>::max()) ++output_state_revision_;
    handles_.playback_counters->capture_reopen_count.fetch_add(reopens_ - reopens_before, std::memory_order_relaxed);
    reset_requested_ = true;
  }
  // While the opener works on the microphone's replacement there is nothing to read: the loop
  // waits on the capture's signal, which the opener's answer gives, or for the frame wait's bound.
  if (reopener_->in_flight()) {
    run_health_tick(started);
    audio::wait_for_capture_frame(*state_, seen_wake, started + kFrameWaitBound);
    return std::nullopt;
  }
  pick_up_pipeline();
  fast_voice_on_ = handles_.fast_voice && handles_.fast_voice_active &&
                   handles_.fast_voice_active->load(std::memory_order_relaxed);
  follow_live_parameters();
  monitor_->step(*state_);
  feed_scenes(started);

  const bool passthrough = handles_.passthrough_enabled->load(std::memory_order_relaxed);
  const bool rvc = handles_.rvc_enabled->load(std::memory_order_relaxed);
  const bool voice_path = rvc && !passthrough;
  const std::uint64_t fault_marker = rvc_fault_marker(rvc_fault_, pipeline_generation_.value_or(0), seen_voice_counter_);
  if (handles_.rvc_fault_marker && published_fault_marker_ != fault_marker) {
    handles_.rvc_fault_marker->store(fault_marker, std::memory_order_relaxed);
    published_fault_marker_ = fault_marker;
  }
  // The mixed path: the voice and the effects both on and the improved path chosen. The engine's
  // output-path hooks then run the chain on the voice's float output; otherwise the conversion
  // step runs it on the voice's 16-bit output. Published for the rest of the application.
  mixed_path_ = voice_path && handles_.dsp_enabled->load(std::memory_order_relaxed) &&
                dsp_mixed_path_switch().load(std::memory_order_relaxed);
  handles_.engine.effects_hook_enabled->store(mixed_path_, std::memory_order_relaxed);
  set_daze_edit_drain(voice_path && voice_present() && !rvc_fault_, *handles_.live_chain);
  keep_segments(passthrough, rvc, started);
  // Resume: until the AI voice's first converted block the dry voice goes on playing.
  const bool converting = voice_path && !rvc_fault_ && voice_present();
  if (!converting) {
    waiting_for_voice_ = false;
  } else if (paused_before_) {
    waiting_for_voice_ = true;
  }
  // A block the fast-voice thread finished plays at once, not with the next assembled block: its
  // time, counted from the moment its input block was complete, is then the conversion's own.
  // While the dry voice still plays, it waits for this chunk, which it fades in from.
  const bool fast_voice_thread =
      fast_voice_on_ && hyperlite_ && hyperlite_worker_switch().load(std::memory_order_relaxed);
  if (voice_path && !rvc_fault_ && fast_voice_thread && !waiting_for_voice_) {
    play_finished_fast_voice_blocks();
  }

  if (auto read = audio::read_capture_frame(*state_, frame_); !read) {
    if (session_log_) session_log_->push("audio_processing_error", capture_error_code(read.error()), 0);
    run_health_tick(clock_.now_monotonic());
    return std::nullopt;
  }
  if (frame_.empty()) {
    run_health_tick(started);
    audio::wait_for_capture_frame(*state_, seen_wake, started + kFrameWaitBound);
    return std::nullopt;
  }

  double sum = 0.0;
  for (const float sample : frame_) sum += static_cast<double>(sample) * sample;
  const double rms = std::min(std::sqrt(sum / static_cast<double>(frame_.size())), 1.0);
  const auto level = static_cast<std::uint32_t>(rms * 10000.0);
  handles_.engine.input_level->store(level, std::memory_order_relaxed);
  if (input_meter_) input_meter_->offer(level, started);

  // The path, chosen afresh for every chunk: plain, the RVC voice, or muted (a fault, or no voice
  // to run: the chunk is dropped and the outputs stay silent).
  if (voice_path) shaped_before_.reset();
  // Until the AI voice answers after Resume, the chunk is also kept at the output rate: the first
  // converted block fades in from it, and while none comes it plays itself.
  if (waiting_for_voice_) {
    if (auto dry = audio::convert_to_output_rate(*state_, frame_, dry_); dry) {
      audio::arm_dry_handover(*state_, dry_);
    } else {
      waiting_for_voice_ = false;
    }
  }
  if (!voice_path) {
    run_plain_path();
  } else if (!rvc_fault_ && fast_voice_on_) {
    run_rvc_path(true);
    if (waiting_for_voice_ && fast_voice_thread) play_finished_fast_voice_blocks();
  } else if (!rvc_fault_ && voice_present()) {
    run_rvc_path();
  }
  if (waiting_for_voice_ && !audio::play_dry_handover(*state_)) waiting_for_voice_ = false;
  paused_before_ = !voice_path && passthrough;
  voice_before_ = converting;

  const auto finished = clock_.now_monotonic();
  const std::uint64_t audio_us =
      std::max<std::uint64_t>(frame_.size() * 1000000 / std::max<std::uint32_t>(state_->capture_rate, 1), 1);
  count_processed_block(micros_between(started, finished), audio_us);
  run_health_tick(finished);
  return std::nullopt;
}

void AudioSession::feed_scenes(base::Clock::MonotonicTime now) {
  if (!handles_.scenes) return;
  // The outputs' slots are locked only for the periodic report and sweep, and for a command.
  const bool report = !last_scene_report_ || now - *last_scene_report_ >= kSceneReportInterval;
  if (report) last_scene_report_ = now;
  auto report_of = [](audio::Locked<std::optional<audio::PlaybackStream>>& slot) {
    auto output = slot.lock();
    if (!output->has_value() || !(*output)->started_at) return SceneOutputReport{};
    return SceneOutputReport{(*output)->stream_serial, (*output)->config.sample_rate};
  };
  if (report) {
    report_scene_outputs(*handles_.scenes, {report_of(state_->primary_output), report_of(state_->monitor_output)});
  }
  if (!scene_ends_) return;
  auto hand_back = [this](audio::SceneSlotRecord record) {
    for (auto& parked : parked_scene_records_) {
      if (parked) {
        if (auto refused = scene_ends_->retired.push(std::move(*parked)); !refused) {
          parked = std::move(refused.error());
          break;
        }
        parked.reset();
      }
    }
    auto refused = scene_ends_->retired.push(std::move(record));
    if (refused) return;
    for (auto& parked : parked_scene_records_) {
      if (!parked) {
        parked = std::move(refused.error());
        return;
      }
    }
    // Every place is taken: the record goes with this pass (the worker is far behind).
  };
  while (std::optional<SceneDelivery> delivery = scene_ends_->commands.pop()) {
    auto& slot = delivery->slot == 0 ? state_->primary_output : state_->monitor_output;
    std::optional<audio::SceneCommand> unsent(std::move(delivery->command));
    {
      auto output = slot.lock();
      if (output->has_value() && (*output)->stream_serial == delivery->identity && (*output)->scene_route_link) {
        if (auto pushed = (*output)->scene_route_link->commands.push(std::move(*unsent)); pushed) {
          unsent.reset();
        } else {
          unsent.emplace(std::move(pushed.error()));
        }
      }
    }
    // A player for an output that changed, or a full route, goes back to the worker to be freed.
    if (unsent) {
      if (auto player = unsent->take_player()) hand_back(audio::SceneSlotRecord{unsent->kind(), std::move(player)});
    }
  }
  if (!report) return;
  for (auto* slot : {&state_->primary_output, &state_->monitor_output}) {
    auto output = slot->lock();
    if (!output->has_value() || !(*output)->scene_route_link) continue;
    while (std::optional<audio::SceneSlotRecord> retired = (*output)->scene_route_link->retired.pop()) {
      hand_back(std::move(*retired));
    }
  }
}

void AudioSession::reset_monitor_route(bool capture_failed) {
  handles_.monitor_route->reset_after_audio_stop(
      capture_failed ? std::optional<std::string_view>(audio::kCaptureRecoveryFailedCode) : std::nullopt);
  // A change still waiting for this session ends now rather than at its deadline.
  if (monitor_) monitor_->stop();
}

void AudioSession::teardown(LoopEnd end) {
  if (state_) {
    // Read before the segment ends: its record takes the counters back to 0, and the line would
    // report none of what the last segment met.
    const auto [primary, monitor] = audio::snapshot_playback_health(*state_);
    log_session_playback_health(primary, monitor);
    end_segment(EndReason::kStopped, clock_.now_monotonic());
  }
  handles_.playback_counters->capture_alive.store(false, std::memory_order_relaxed);
  log_.sender.log(spdlog::level::info, "Audio passthrough stopped");
  // "rvc-bridge" ends by itself once it sees its stop flag; its jobs hold their own handles.
  if (bridge_state_) bridge_state_->endpoint.reset();
  bridge_state_.reset();
  bridge_.reset();
  hyperlite_.reset();
  hyperlite_spares_.clear();
  {
    auto worker = worker_slot_->lock();
    worker->reset();
  }
  pipeline_ = {};
  publish_live_capture(handles_.live_capture, settings_.input_device, nullptr);
  if (state_) {
    audio::close_monitor_opener(state_->monitor_opener);
    audio::stop_audio_streams(*state_);
  }
  if (handles_.scenes) {
    // The outputs are gone: the worker stops feeding them and gets its ends back.
    report_scene_outputs(*handles_.scenes, {});
    if (scene_ends_) handles_.scenes->return_audio_ends(std::move(*std::exchange(scene_ends_, std::nullopt)));
  }
  const bool capture_failed = end == LoopEnd::kCaptureRecoveryFailed;
  // After a lost server or primary output, or once that output is back, the thread opens the
  // session again, which keeps running meanwhile without its primary output; the thread tells the
  // window.
  const bool goes_on =
      end == LoopEnd::kServerLost || end == LoopEnd::kPrimaryOutputLost || end == LoopEnd::kPrimaryOutputBack;
  reset_monitor_route(capture_failed);
  handles_.primary_output_degraded->store(goes_on, std::memory_order_relaxed);
  if (!goes_on) handles_.audio_running->exchange(false);
  handles_.engine.input_level->store(0, std::memory_order_relaxed);
  // The output meter reads silence once the session is gone, not its last block.
  handles_.engine.output_rms->store(0, std::memory_order_relaxed);
  handles_.engine.output_peak->store(0, std::memory_order_relaxed);
  handles_.engine.output_clipped->store(false, std::memory_order_relaxed);
  if (events_) {
    if (capture_failed) events_("control-action-error", base::json::Value(std::string(kCaptureRecoveryFailedText)));
    events_("control-state-changed", base::json::Value());
  }
  if (session_log_flags_) session_log_flags_->stop.request_stop();
  session_log_.reset();
  if (reaper_) {
    reaper_->flags->stop.request_stop();
    reaper_.reset();
  }
  if (input_meter_) {
    input_meter_->stop();
    input_meter_.reset();
  }
  if (state_) audio::drop_realtime_state(std::move(state_));
}

void run_audio_passthrough(std::shared_ptr<StartChannel> channel, SessionHandles handles, SessionSettings settings,
                           EventSink events, const base::Clock& clock, std::stop_token stop) {
  platform::ProAudioPriority priority = platform::enable_pro_audio_priority();
  {
    StartSender sender(channel);
    AudioSession session(handles, settings, events, clock, stop);
    auto opened = session.open();
    if (!opened) {
      sender.send(StartReport{std::unexpected(std::move(opened.error())), std::move(session.log_receiver())});
      platform::revert_pro_audio_priority(priority);
      return;
    }
    sender.send(StartReport{std::move(*opened), std::nullopt});
    session.start_helpers();
    LoopEnd end = LoopEnd::kStopRequested;
    while (true) {
      if (auto ended = session.iterate()) {
        end = *ended;
        break;
      }
    }
    session.teardown(end);
    continue_after_loss(end, handles, settings, events, clock, stop);
  }
  platform::revert_pro_audio_priority(priority);
}

}  // namespace kivo::app
