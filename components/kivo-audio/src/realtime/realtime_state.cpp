/*
 * Builds, reconfigures and tears down the state that the realtime audio path works on.
 * build_realtime_state starts from private default cells, swaps in the cells and chains its caller
 * shares, and hands them on to the playback streams. Mode changes publish new fill targets to both
 * outputs, and a queue that must be dropped is cut by storing a flush position and then raising
 * the playback generation. Announced input moves each output's data horizon, with a credit that
 * keeps the same samples from being counted twice. Output slots are locked before the latency
 * mode, so that mode must not be held when an output is refreshed.
 */
#include "kivo-audio/realtime_state.h"

#include "kivo-audio/realtime_streams.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::audio {

namespace {

// Bound of the monitor's drift correction: at most 0.1 % off the nominal ratio, which is 48 frames
// per second at 48 kHz.
constexpr double kMonitorMaxDriftRatio = 1.001;
constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
constexpr std::uint64_t kBlockSizeRate = 16000;  // `block_size` counts samples at this rate
constexpr float kLowProtectionGain = 0.9f;

template <class T>
Cell<T> make_cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

// A cell that was given stays shared with its owner, so later stores on either side are seen by
// both; a null one is replaced by a private cell holding the fallback.
template <class T>
Cell<T> cell_or(Cell<T> given, T fallback) {
  return given ? std::move(given) : make_cell(fallback);
}

void refresh_fill_targets(RealtimeState& state, Locked<std::optional<PlaybackStream>>& slot) {
  auto output = slot.lock();
  if (output->has_value()) refresh_fill_targets(state, **output, QueuedAudio::kKeepLead);
}

// Drops what is queued by marking everything pushed so far as flushed. The generation goes up
// last, so a reader that sees the new number also sees the position and horizon stored before it.
void flush_output(Locked<std::optional<PlaybackStream>>& slot) {
  auto output = slot.lock();
  if (!output->has_value()) return;
  PlaybackStream& stream = **output;
  stream.cells.quiet_shave_request->store(0);
  stream.cells.flush_position->store(stream.pushed_position);
  // With the horizon at the frames already requested, nothing is owed from before the flush, and
  // advance_horizon leaves it there until the horizon is primed again.
  stream.cells.clock->data_horizon.store(stream.cells.clock->requested_frames.load());
  stream.cells.clock->horizon_primed.store(false);
  stream.cells.playback_generation->fetch_add(1);
}

// Converts `count` input samples to the output's own rate, rounded to the nearest frame: 441
// samples at 44100 Hz give 480 frames at 48 kHz. `input_rate` must not be zero; both public
// callers return early on that.
void advance_horizon(Locked<std::optional<PlaybackStream>>& slot, std::uint64_t count, std::uint32_t input_rate) {
  auto output = slot.lock();
  if (!output->has_value()) return;
  PlaybackStream& stream = **output;
  const std::uint64_t rate = stream.config.sample_rate;
  const std::uint64_t frames = (count * rate + input_rate / 2) / input_rate;
  PlaybackClock& clock = *stream.cells.clock;
  if (frames < 1 || !clock.horizon_primed.load()) return;
  const std::uint64_t queued = stream.main_producer ? stream.main_producer->refresh_queued() : 0;
  std::uint64_t horizon = clock.data_horizon.load();
  std::uint64_t next = 0;
  do {
    // The new frames are added to the later of the old horizon and what is requested plus queued,
    // so a horizon the device has already passed does not swallow them. With horizon 1000,
    // requested 1200, queued 100 and 480 new frames, the result is 1300 + 480 = 1780. A failed
    // exchange reloads the horizon and tries again.
    next = saturating_add(std::max(horizon, saturating_add(clock.requested_frames.load(), queued)), frames);
  } while (!clock.data_horizon.compare_exchange_weak(horizon, next));
}

void advance_horizons(RealtimeState& state, std::uint64_t count, std::uint32_t input_rate) {
  advance_horizon(state.primary_output, count, input_rate);
  if (state.monitor_enabled->load()) advance_horizon(state.monitor_output, count, input_rate);
}

void record_protection_gains(ProtectionGainCounters& counters, const ProtectionGains& gains) noexcept {
  counters.blocks.fetch_add(1);
  if (gains.first < kLowProtectionGain) counters.first_gain_below_0_9.fetch_add(1);
  if (gains.second < kLowProtectionGain) counters.second_gain_below_0_9.fetch_add(1);
  // NaN is mapped to 0 first, because std::clamp would hand it through and std::lround has no
  // defined result for it. A gain of 0.8734 is recorded as 873.
  const float clamped = std::isnan(gains.first) ? 0.0f : std::clamp(gains.first, 0.0f, 1.0f);
  const auto milli = static_cast<std::uint64_t>(std::lround(clamped * 1000.0f));
  std::uint64_t current = counters.min_first_gain_milli.load();
  // Lock-free minimum: a failed exchange reloads `current`, and the loop ends as soon as the
  // stored value is no larger than this one.
  while (milli < current && !counters.min_first_gain_milli.compare_exchange_weak(current, milli)) {
  }
}

// The effect hooks dereference these four handles without a check, so they are installed only when
// all are present. The services and the protection counters may be missing; the hooks test for
// those themselves.
bool has_effect_chains(const EffectChainHandles& handles) noexcept {
  return handles.hook_enabled && handles.chain_selector && handles.live_chain && handles.second_chain;
}

}  // namespace

RealtimeShared::RealtimeShared(const MarlquistConfig& config, const base::Clock& clock,
                               RealtimeLogReceiver realtime_log_receiver, RealtimeLog preprocessing_log_ring)
    : capture_drift(DriftMonitor::kCaptureConfig, clock),
      capture_drift_compensation(config.capture_drift_compensation),
      preprocessor(std::move(preprocessing_log_ring.sender)),
      preprocessing_log(std::move(preprocessing_log_ring.receiver)),
      realtime_log(std::move(realtime_log_receiver)),
      block_size(config.block_size),
      extra_samples(config.extra_samples),
      crossfade_samples(config.crossfade_samples),
      model_sample_rate(config.target_sample_rate) {}

// Both log rings are split the same way: the writing side goes to whoever logs and the reading
// side is kept in `shared`. The clock is held by pointer and must outlive the state. The monitor
// resampler starts with the same arguments that set_monitor_drift_compensation uses for off.
RealtimeState::RealtimeState(const MarlquistConfig& config, const base::Clock& clock_in, RealtimeLog realtime_log_ring)
    : widener_settings{make_cell(false), make_cell<std::uint64_t>(150), make_cell<std::uint64_t>(100)},
      processing_stats(std::make_shared<RealtimeLoadStats>()),
      primary_latency(std::make_shared<LatencyRecorder>()),
      monitor_latency(std::make_shared<LatencyRecorder>()),
      output_rms(make_cell<std::uint32_t>(0)),
      output_peak(make_cell<std::uint32_t>(0)),
      output_clipped(make_cell(false)),
      monitor_enabled(make_cell(false)),
      monitor_resample_failed(make_cell(false)),
      output_volume_percent(make_cell<std::uint32_t>(100)),
      monitor_volume_percent(make_cell<std::uint32_t>(100)),
      stop_requested(make_cell(false)),
      stereo_output(make_cell(false)),
      pipeline_config(config),
      output_stage(48000u),
      monitor_rate(48000u),
      monitor_resampler(0.0, 0.0),
      monitor_drift(DriftMonitor::kMonitorConfig, clock_in),
      log(std::move(realtime_log_ring.sender)),
      shared(std::make_shared<RealtimeShared>(config, clock_in, std::move(realtime_log_ring.receiver))),
      clock(&clock_in) {
  // Room is taken up front so that blocks of up to kOutputBlockRoomFrames frames need no
  // allocation in these buffers while audio runs.
  OutputBlockScratch& scratch = output_block_scratch;
  for (std::vector<float>* buffer :
       {&scratch.block, &scratch.fast_voice, &scratch.monitor_copy, &scratch.side_copy, &scratch.output,
        &scratch.monitor_shaped, &scratch.monitor_sanitized, &scratch.monitor_scaled, &scratch.fast_voice_processed}) {
    buffer->reserve(kOutputBlockRoomFrames);
  }
  handover.dry.reserve(kOutputBlockRoomFrames);
  handover.waiting_frame.reserve(kOutputBlockRoomFrames);
  handover.waiting_dry.reserve(kOutputBlockRoomFrames);
  // Room for the frames the dry voice plays while the first converted block after Resume is still
  // converting (over a second at 48 kHz), which then wait there for the voice's next block.
  shared->pending_capture_samples.lock()->reserve(kVoiceHandoverRecentFrames);
  handover.recent.reserve(kVoiceHandoverRecentFrames);
  shared->fast_voice_resampler.lock()->reserve_input(kOutputBlockRoomFrames);
  shared->fast_voice_output_resampler.lock()->reserve_input(kOutputBlockRoomFrames);
  shared->effects_follow_resampler.lock()->reserve_input(kOutputBlockRoomFrames);
}

// Packs the targets into one word so that a reader gets a matching set. Unchanged targets return
// before the queue is touched. Otherwise kKeepLead saves the newest frames up to the lead, and
// without it, or without a producer, everything queued is flushed.
void publish_fill_targets(PlaybackStream& output, const PlaybackFillTargets& targets, QueuedAudio queued_audio) {
  const std::uint64_t packed = targets.pack();
  if (output.cells.fill_targets->load() == packed) return;
  std::uint64_t keep = 0;
  std::uint64_t queued = 0;
  if (queued_audio == QueuedAudio::kKeepLead && output.main_producer) {
    queued = output.main_producer->refresh_queued();
    // As much as an effects output is led in with: half the target, and a whole cycle on a device
    // that takes one at every request (lead_effects_output), which half a target leaves without a
    // frame to spare.
    const std::uint64_t lead =
        std::max(targets.target_buffer_fill / 2, output.cells.clock->cycle_frames.load(std::memory_order_relaxed));
    // With 2000 frames queued, a target fill of 1920 and no fixed cycle, the lead is 960 and the
    // oldest 1040 frames are dropped. Including `pushed_position` in the minimum keeps the
    // subtraction for the flush position from wrapping.
    keep = std::min<std::uint64_t>({queued, lead, output.pushed_position});
  }
  if (queued_audio == QueuedAudio::kKeepLead && keep == queued && queued > 0) {
    // Nothing to drop: the queued sound goes on, and the next block follows it without a seam.
    output.cells.fill_targets->store(packed);
    output.cells.quiet_shave_request->store(0);
    return;
  }
  // The position and targets must be in place before the generation announces the flush, as in
  // flush_output.
  output.cells.flush_position->store(output.pushed_position - keep);
  output.cells.fill_targets->store(packed);
  output.cells.quiet_shave_request->store(0);
  output.cells.playback_generation->fetch_add(1);
}

// Called with the output's lock held. The mode is copied out, so its own lock is released before
// the targets are computed and published.
void refresh_fill_targets(RealtimeState& state, PlaybackStream& output, QueuedAudio queued) {
  const OutputLatencyMode mode = *state.latency_mode.lock();
  publish_fill_targets(output, compute_fill_targets(mode, state.jitter_mode.load(), output.config.sample_rate), queued);
}

// The hook owns its copies of the handles, which keeps the chains alive as long as it exists. The
// switch and the selector are read on each call, so a change takes effect with the next block;
// selector 0 runs the live chain and other values run the second.
MonoEffectHook make_mono_effect_hook(EffectChainHandles handles) {
  return [h = std::move(handles)](std::span<float> block, std::uint32_t sample_rate) {
    if (!h.hook_enabled->load()) return;
    if (h.chain_selector->load() == 0) {
      auto chain = h.live_chain->lock_to_run();
      // Edits are drained under the same lock that runs the chain, so the block about to be
      // processed already has them.
      if (h.services.drain_live_edits) h.services.drain_live_edits(*chain);
      chain->process_in_place(block, sample_rate);
    } else {
      h.second_chain->lock_to_run()->process_in_place(block, sample_rate);
    }
  };
}

// The order of the two fields matters: the side gain becomes `first` and the peak gain `second`,
// which is how record_protection_gains counts them.
std::optional<ProtectionGains> take_chain_protection_gains(dsp::EffectChain& chain) noexcept {
  const std::optional<dsp::SideGains> gains = chain.take_protection_gains();
  if (!gains) return std::nullopt;
  return ProtectionGains{gains->min_side_gain, gains->min_peak_gain};
}

StereoEffectHook make_stereo_effect_hook(EffectChainHandles handles) {
  return [h = std::move(handles)](std::span<float> left, std::span<float> right, std::uint32_t sample_rate) {
    if (!h.hook_enabled->load()) return;
    const bool live = h.chain_selector->load() == 0;
    // One guard covers the whole block, so the protection gains read after processing come from
    // the chain that just ran, with no other user in between.
    auto chain = live ? h.live_chain->lock_to_run() : h.second_chain->lock_to_run();
    if (live && h.services.drain_live_edits) h.services.drain_live_edits(*chain);
    chain->process_into(left, right, sample_rate);
    if (!h.services.take_protection_gains || !h.protection_counters) return;
    if (const auto gains = h.services.take_protection_gains(*chain)) record_protection_gains(*h.protection_counters, *gains);
  };
}

// `handles.clock` must not be null. Other handles that are missing leave a default in place: a
// null jitter setting reads as 0, and a null drift or stereo switch reads as off.
std::unique_ptr<RealtimeState> build_realtime_state(RealtimeStateHandles handles) {
  auto state = std::make_unique<RealtimeState>(handles.config, *handles.clock);
  state->host = std::move(handles.host);

  const std::uint8_t jitter_setting = handles.jitter_mode_setting ? handles.jitter_mode_setting->load() : 0;
  set_jitter_mode(*state, jitter_mode_from_setting(jitter_setting));
  set_monitor_drift_compensation(
      *state, handles.monitor_drift_compensation_setting && handles.monitor_drift_compensation_setting->load());

  if (handles.processing_stats) state->processing_stats = std::move(handles.processing_stats);
  if (handles.primary_latency) state->primary_latency = std::move(handles.primary_latency);
  if (handles.monitor_latency) state->monitor_latency = std::move(handles.monitor_latency);
  state->widener_settings.enabled = cell_or(std::move(handles.widener.enabled), false);
  state->widener_settings.delay_tenths_ms = cell_or<std::uint64_t>(std::move(handles.widener.delay_tenths_ms), 150);
  state->widener_settings.width_percent = cell_or<std::uint64_t>(std::move(handles.widener.width_percent), 100);
  // Streams keep their own pointers to these cells, so they are pointed at the new ones here,
  // after the state's latency recorders and widener cells have been replaced. Done earlier, they
  // would go on using the discarded defaults.
  auto adopt_cells = [&](Locked<std::optional<PlaybackStream>>& slot, const std::shared_ptr<LatencyRecorder>& latency) {
    auto output = slot.lock();
    if (!output->has_value()) return;
    PlaybackCells& cells = (*output)->cells;
    cells.latency = latency;
    cells.widener_enabled = state->widener_settings.enabled;
    cells.widener_delay_tenths_ms = state->widener_settings.delay_tenths_ms;
    cells.widener_width_percent = state->widener_settings.width_percent;
  };
  adopt_cells(state->primary_output, state->primary_latency);
  adopt_cells(state->monitor_output, state->monitor_latency);
  if (handles.output_rms) state->output_rms = std::move(handles.output_rms);
  if (handles.output_peak) state->output_peak = std::move(handles.output_peak);
  if (handles.output_clipped) state->output_clipped = std::move(handles.output_clipped);

  if (has_effect_chains(handles.effects)) {
    state->effect_chains = {handles.effects.live_chain, handles.effects.second_chain};
    // A session begins with the chains' own sound: what they heard and were fading from belongs
    // to the session before, whose voice is no longer heard.
    for (const std::shared_ptr<ChainSlot>& chain : state->effect_chains) {
      auto held = chain->lock();
      held->reset();
      held->forget_input();
    }
    // The mono hook copies the handles and the stereo hook then moves them, so this order must
    // stay. The swaps leave the previous hooks in the locals, to be destroyed after the locks are
    // released.
    std::optional<MonoEffectHook> mono(make_mono_effect_hook(handles.effects));
    std::optional<StereoEffectHook> stereo(make_stereo_effect_hook(std::move(handles.effects)));
    std::swap(*state->mono_effect_hook.lock(), mono);
    std::swap(*state->stereo_effect_hook.lock(), stereo);
  }

  // The switch's value is copied once; the state keeps its own cell, so later changes to the
  // caller's switch do not arrive through it.
  state->stereo_output->store(handles.stereo_output_switch && handles.stereo_output_switch->load());
  return state;
}

// Accepts null. The streams are stopped first and destroyed next, while the state that holds the
// host still exists.
void drop_realtime_state(std::unique_ptr<RealtimeState> state) {
  if (!state) return;
  stop_audio_streams(*state);
  state->capture.lock()->reset();
  state->primary_output.lock()->reset();
  state->monitor_output.lock()->reset();
  state->pending_monitor.reset();
  state.reset();
}

void set_output_latency_mode(RealtimeState& state, const OutputLatencyMode& mode) {
  {
    // The inner scope releases the mode before refresh_fill_targets locks it again under an
    // output's lock. The early return matters on the steady path too: the fast voice sets its 40
    // ms mode for each block, and without it each block would reset the monitor resampler.
    auto stored = state.latency_mode.lock();
    if (*stored == mode) return;
    *stored = mode;
  }
  state.effects_samples_announced = 0;
  refresh_fill_targets(state, state.primary_output);
  refresh_fill_targets(state, state.monitor_output);
  state.monitor_resampler.lock()->reset();
}

void set_output_rate(RealtimeState& state, std::uint32_t rate) {
  for (const std::shared_ptr<ChainSlot>& chain : state.effect_chains) chain->lock_to_run()->prepare(rate);
  state.output_rate = rate;
}

// The mode is exchanged first because refresh_fill_targets reads it back to compute the targets.
// Setting the current mode again does nothing, so the jitter history survives.
void set_jitter_mode(RealtimeState& state, JitterMode mode) {
  if (state.jitter_mode.exchange(mode) == mode) return;
  refresh_fill_targets(state, state.primary_output);
  refresh_fill_targets(state, state.monitor_output);
  state.jitter.lock()->restart(mode);
}

// The ratio bound belongs to the resampler's construction, so a change swaps in a fresh one. The
// stereo writer notices the different bound and rebuilds its side resampler to match.
void set_monitor_drift_compensation(RealtimeState& state, bool on) {
  if (state.monitor_drift_compensation.exchange(on) == on) return;
  state.monitor_drift.lock()->reset();
  VariableRatioResampler fresh(on ? kMonitorMaxDriftRatio : 0.0, on ? 1.0 : 0.0);
  std::swap(*state.monitor_resampler.lock(), fresh);
}

// True when the switch is on and an output has a side queue to play; the monitor's counts only
// while it is enabled. The outputs are locked one after the other, never together.
bool stereo_output_active(RealtimeState& state) {
  if (!state.stereo_output->load()) return false;
  {
    auto primary = state.primary_output.lock();
    if (primary->has_value() && (*primary)->side_producer.has_value()) return true;
  }
  if (!state.monitor_enabled->load()) return false;
  auto monitor = state.monitor_output.lock();
  return monitor->has_value() && (*monitor)->side_producer.has_value();
}

// Forgets the sound and timing carried over from earlier input. install_capture runs it before the
// new microphone stream takes its place, so old samples are not joined to new ones.
void reset_output_path(RealtimeState& state) {
  flush_output(state.primary_output);
  flush_output(state.monitor_output);
  state.effects_samples_announced = 0;
  state.monitor_resampler.lock()->reset();
  state.monitor_drift.lock()->reset();

  RealtimeShared& shared = *state.shared;
  shared.pending_capture_samples.lock()->clear();
  shared.passthrough_queue.lock()->clear();
  shared.rolling_input.lock()->clear();
  shared.rolling_input_16k.lock()->clear();
  shared.sola_buffer.lock()->clear();
  state.handover.recent.clear();
  shared.pending_capture_since.store(0);
  shared.sola_ready.store(false);
  shared.silence_hold.store(0);
  shared.capture_resampler.lock()->reset();
  shared.window_resampler.lock()->reset();
  shared.fast_voice_resampler.lock()->reset();
  shared.fast_voice_output_resampler.lock()->reset();

  // Block length in microseconds: 640 samples at 16000 per second give 40000, or 40 ms. A size
  // whose product would overflow saturates instead, and the cap leaves room for a conversion to
  // nanoseconds.
  const std::uint64_t block_size = shared.block_size.load();
  const std::uint64_t scaled =
      block_size > kU64Max / kMicrosPerSecond ? kU64Max : block_size * kMicrosPerSecond;
  const auto block = std::chrono::microseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(scaled / kBlockSizeRate, std::numeric_limits<std::int64_t>::max() / 1000)));
  state.jitter.lock()->reset_for_output_path(block);
  state.jitter_stats.had_block.store(false);
}

// Samples at the capture rate first use up what announce_effects_frame already counted. With 480
// announced and 1920 processed, the horizons move by the remaining 1440 and the credit falls to 0.
// Input at another rate leaves the credit alone.
void advance_playback_horizons(RealtimeState& state, std::uint64_t count, std::uint32_t input_rate) {
  if (input_rate == 0) return;
  if (input_rate == state.capture_rate) {
    const std::uint64_t already = std::min(count, state.effects_samples_announced);
    state.effects_samples_announced -= already;
    count -= already;
  }
  if (count == 0) return;
  advance_horizons(state, count, input_rate);
}

// Moves the horizons as soon as a frame is read and remembers the count, so that processing the
// same samples later does not move them again.
void announce_effects_frame(RealtimeState& state, std::uint64_t count) {
  if (count == 0 || state.capture_rate == 0) return;
  advance_horizons(state, count, state.capture_rate);
  state.effects_samples_announced = saturating_add(state.effects_samples_announced, count);
}

void sync_preprocessor_settings(RealtimeShared& shared) {
  shared.preprocessor.lock()->sync_settings(shared.preprocessing_settings);
}

}  // namespace kivo::audio
