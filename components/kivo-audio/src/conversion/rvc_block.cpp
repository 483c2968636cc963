#include "kivo-audio/rvc_block.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kivo-base/json.h"
#include "kivo-audio/conversion_window.h"
#include "kivo-audio/crossfade.h"
#include "kivo-audio/drift.h"
#include "kivo-audio/output_writer.h"
#include "kivo-audio/silence_gate.h"
#include "kivo-audio/voice_handover.h"

namespace kivo::audio {

namespace {

using std::chrono::microseconds;

constexpr std::uint32_t kWindowRate = 16000;
constexpr std::uint32_t kNoWorkerModelRate = 40000;
constexpr std::uint64_t kMicrosPerSecond = 1000000;

std::uint32_t saturating_increment(std::uint32_t value) noexcept {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

void add_one(const Cell<std::uint32_t>& cell) {
  if (cell) cell->fetch_add(1);
}

// When the block's first sample was captured, estimated from what still waits to be read.
base::Clock::MonotonicTime capture_latency_origin(RealtimeState& state, base::Clock::MonotonicTime t0,
                                                  std::uint32_t input_rate) {
  std::uint64_t backlog = 0;
  {
    auto capture = state.capture.lock();
    if (capture->has_value() && (*capture)->samples_out) backlog = (*capture)->samples_out->refresh_len();
  }
  backlog += state.shared->pending_capture_samples.lock()->size();
  const std::uint64_t rate = std::max<std::uint32_t>(input_rate, 1);
  const std::uint64_t micros =
      backlog > std::numeric_limits<std::uint64_t>::max() / kMicrosPerSecond ? std::numeric_limits<std::uint64_t>::max()
                                                                             : backlog * kMicrosPerSecond / rate;
  const auto since_zero = std::chrono::duration_cast<microseconds>(t0.time_since_epoch()).count();
  if (since_zero < 0 || static_cast<std::uint64_t>(since_zero) < micros) return t0;
  return t0 - microseconds(static_cast<std::int64_t>(micros));
}

std::uint32_t reported_rate(const RvcBlockContext& context) noexcept {
  return context.model_rate_reported != nullptr ? *context.model_rate_reported : kNoWorkerModelRate;
}

void count_error(RvcBlockContext& context) noexcept {
  if (context.consecutive_errors != nullptr) *context.consecutive_errors = saturating_increment(*context.consecutive_errors);
}

std::uint32_t consecutive_errors(const RvcBlockContext& context) noexcept {
  return context.consecutive_errors != nullptr ? *context.consecutive_errors : 0;
}

// How long one wait for the bridge's answer lasts while the dry voice plays on after Resume: the
// capture's frames go out dry at most this long after they complete.
constexpr microseconds kDryWaitSlice{1000};

// The bridge's answer, waited for until `deadline`. While the dry chunk for the first converted
// block after Resume is armed, the wait goes in slices between which the dry voice plays on, so
// that a conversion longer than the outputs hold leaves no hole.
std::unique_ptr<BridgeJob> receive_bridge_result(RealtimeState& state, BridgeEndpoint& endpoint,
                                                 base::Clock::MonotonicTime deadline) {
  if (!state.handover.dry_armed) return endpoint.recv_bridge_result(deadline);
  const base::Clock& clock = *state.clock;
  const base::Clock::MonotonicTime start = clock.now_monotonic();
  // Bounded by the slices up to the deadline, should the clock stand still.
  const auto slices = deadline > start ? (deadline - start) / kDryWaitSlice + 1 : 1;
  for (std::int64_t i = 0; i < slices; ++i) {
    const base::Clock::MonotonicTime until = std::min(deadline, clock.now_monotonic() + kDryWaitSlice);
    if (auto result = endpoint.recv_bridge_result(until)) return result;
    if (until >= deadline) break;
    play_dry_while_converting(state);
  }
  return nullptr;
}

// The bridge exchange for one block: the answer, left in the record that came back (now
// `bridge.spare`), so that its buffer goes back with the next job and is released on the bridge
// thread; none is a miss.
ConvertedAudio* exchange_with_bridge(RvcBlockContext& context, std::shared_ptr<InferenceWorkerClient> client,
                                     const WorkerConvertRequest& request) {
  BridgeState& bridge = *context.bridge;
  if (!bridge.endpoint) return nullptr;
  BridgeEndpoint& endpoint = *bridge.endpoint;
  const base::Clock& clock = *context.state->clock;
  const base::Clock::MonotonicTime now = clock.now_monotonic();
  const base::Clock::MonotonicTime deadline = now + bridge_deadline(context.block_size);

  if (auto late = endpoint.recv_bridge_result(now)) replace_bridge_state(bridge, std::move(late));
  const std::uint8_t outstanding = bridge.exchange_state.load();
  if (outstanding != kBridgeNothingOutstanding && outstanding != kBridgeConvertJob) {
    auto result = endpoint.recv_bridge_result(deadline);
    if (!result) return nullptr;
    replace_bridge_state(bridge, std::move(result));
  }

  std::unique_ptr<BridgeJob> job = std::move(bridge.spare);
  if (!job) return nullptr;
  job->job_id = bridge.job_counter++;
  job->float_output = request.float_output;
  job->job_kind = kBridgeConvertJob;
  job->worker = std::move(client);
  job->samples.assign(request.samples.begin(), request.samples.end());
  job->pitch_semitones = request.pitch_semitones;
  job->speaker_id = request.speaker_id;
  job->formant_shift_semitones = request.formant_shift_semitones;
  job->skip_head = request.skip_head;
  job->return_length = request.return_length;
  // The previous answer stays in the record: the bridge thread releases it before converting.
  job->model_sample_rate = 0;

  if (auto handed_back = endpoint.push_bridge_job(std::move(job))) {
    handed_back->worker.reset();
    bridge.spare = std::move(handed_back);
    return nullptr;
  }
  bridge.exchange_state.store(kBridgeConvertJob);
  std::unique_ptr<BridgeJob> result = receive_bridge_result(*context.state, endpoint, deadline);
  if (!result) return nullptr;
  const std::uint32_t reported = result->model_sample_rate;
  replace_bridge_state(bridge, std::move(result));
  std::optional<ConvertedAudio>& audio = bridge.spare->audio;
  if (!audio || std::holds_alternative<ConvertedAudio::Unavailable>(audio->value)) return nullptr;
  if (context.model_rate_reported != nullptr) *context.model_rate_reported = reported;
  return &*audio;
}

// The conversion request and its result handling: the converted audio (in the bridge's record, or
// in `direct` after a direct call), or none, with the flags and counters set and the length of
// the fallback silence in `silence_samples`.
ConvertedAudio* request_conversion(RvcBlockContext& context, const WorkerConvertRequest& request, ConvertedAudio& direct,
                                   std::uint64_t& silence_samples) {
  RealtimeState& state = *context.state;
  const auto fallback = [&](std::uint32_t rate) -> ConvertedAudio* {
    context.fallback_silence = true;
    silence_samples = fallback_silence_samples(rate, request.samples.size());
    return nullptr;
  };
  std::shared_ptr<InferenceWorkerClient> client;
  if (context.worker) client = *context.worker->lock();
  if (!client) {
    add_one(context.conversion_failures);
    return fallback(kNoWorkerModelRate);
  }

  ConvertedAudio* audio = nullptr;
  if (context.bridge_in_use && context.bridge != nullptr) {
    audio = exchange_with_bridge(context, std::move(client), request);
    if (audio == nullptr) {
      context.bridge_missed = true;
      return fallback(reported_rate(context));
    }
  } else {
    auto held = context.worker->lock();
    if (!*held) {
      add_one(context.conversion_failures);
      return fallback(kNoWorkerModelRate);
    }
    InferenceWorkerClient& worker = **held;
    direct = worker.convert_block_via_worker(request);
    audio = &direct;
    if (auto fault = worker.take_pending_fault(); fault && context.session != nullptr) {
      context.session->publish_inference_worker_fault(context.fault_target, worker, std::move(fault));
    }
    if (context.model_rate_reported != nullptr) *context.model_rate_reported = worker.reported_model_rate();
  }

  if (auto* failed = std::get_if<ConvertedAudio::Failed>(&audio->value)) {
    count_error(context);
    add_one(context.conversion_failures);
    state.log.log(spdlog::level::warn, "RVC error: {}", failed->text);
    if (context.session != nullptr) context.session->publish_rvc_conversion_error(failed->text, consecutive_errors(context));
    return fallback(reported_rate(context));
  }
  if (std::holds_alternative<ConvertedAudio::Unavailable>(audio->value)) return fallback(reported_rate(context));
  if (context.consecutive_errors != nullptr) *context.consecutive_errors = 0;
  add_one(context.conversions_ok);
  return audio;
}

// The conversion step's own effect chain (16-bit output, not the mixed path) and the formant
// shift. The chain hears the voice at the level it is played at: `level_gain` (the volume-aware
// gain, 1 without it) is applied before the chain, so that a chain that sets its own level (an
// input AGC, a gain stage) is not scaled down afterwards. True when the gain was applied here.
bool apply_inline_effects(RvcBlockContext& context, ConvertedAudio& audio, float level_gain,
                          std::vector<float>& scratch) {
  auto* pcm = std::get_if<ConvertedAudio::Pcm16>(&audio.value);
  bool gain_applied = false;
  if (pcm != nullptr && context.effect_switch && !context.mixed_path) {
    pcm16_to_floats(pcm->samples, scratch);
    for (float& x : scratch) x *= level_gain;
    gain_applied = true;
    run_inline_effect_chain(context, scratch, context.effect_rate);
    floats_to_pcm16(scratch, pcm->samples);
  }
  const float formant =
      context.formant_hundredths ? static_cast<float>(context.formant_hundredths->load()) / 100.0f : 0.0f;
  if (!(std::fabs(formant) >= 0.01f) || context.formant_effect == nullptr) return gain_applied;
  (void)context.formant_effect->set_params(
      base::json::Value{{"shift_semitones", static_cast<double>(formant)}, {"mix", 1.0}});
  const std::uint32_t rate = reported_rate(context);
  if (pcm != nullptr) {
    pcm16_to_floats(pcm->samples, scratch);
    context.formant_effect->process(scratch, rate);
    floats_to_pcm16(scratch, pcm->samples);
  } else if (auto* floats = std::get_if<ConvertedAudio::Float>(&audio.value)) {
    context.formant_effect->process(floats->samples, rate);
  }
  return gain_applied;
}

std::expected<BlockOutcome, AudioError> pass_through(RealtimeState& state, std::vector<float>& processed) {
  const std::uint32_t input_rate = state.capture_rate;
  const std::uint32_t output_rate = state.output_rate;
  if (input_rate == output_rate) {
    write_output_block(state, processed, std::nullopt);
    return BlockOutcome{.delivered = true};
  }
  std::vector<float>& converted = state.conversion_scratch.passthrough;
  {
    auto resampler = state.shared->passthrough_resampler.lock();
    if (auto done = resample_block(*resampler, processed, input_rate, output_rate, converted); !done) {
      return std::unexpected(AudioError::Resample{input_rate, output_rate, done.error().text()});
    }
  }
  write_output_block(state, converted, std::nullopt);
  return BlockOutcome{.delivered = true};
}

}  // namespace

void run_inline_effect_chain(RvcBlockContext& context, std::span<float> block, std::uint32_t rate) {
  const bool live = !context.chain_selector || context.chain_selector->load() == 0;
  const std::shared_ptr<ChainSlot>& slot = live ? context.daze_chain : context.second_chain;
  if (!slot) return;
  auto chain = slot->lock_to_run();
  if (live && context.services != nullptr && context.services->drain_live_edits) context.services->drain_live_edits(*chain);
  chain->process_in_place(block, rate);
}

std::int16_t float_to_pcm16(float x) noexcept {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
}

void floats_to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.resize(in.size());
  std::transform(in.begin(), in.end(), out.begin(), float_to_pcm16);
}

void pcm16_to_floats(std::span<const std::int16_t> in, std::vector<float>& out) {
  out.resize(in.size());
  std::transform(in.begin(), in.end(), out.begin(), [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
}

void converted_audio_into(const ConvertedAudio& audio, std::vector<float>& out) {
  if (const auto* floats = std::get_if<ConvertedAudio::Float>(&audio.value)) {
    out.assign(floats->samples.begin(), floats->samples.end());
  } else if (const auto* pcm = std::get_if<ConvertedAudio::Pcm16>(&audio.value)) {
    pcm16_to_floats(pcm->samples, out);
  } else {
    out.clear();
  }
}

DetectedRate detect_model_rate(std::uint64_t output_len, std::uint64_t window_len) noexcept {
  DetectedRate detected;
  detected.ratio = window_len == 0 ? 0.0f : static_cast<float>(output_len) / static_cast<float>(window_len);
  if (detected.ratio > 2.75f) {
    detected.rate = 48000;
  } else if (detected.ratio > 2.25f) {
    detected.rate = 40000;
  } else if (detected.ratio > 1.75f) {
    detected.rate = 32000;
  } else {
    return detected;
  }
  detected.corrects_model = true;
  return detected;
}

std::uint64_t fallback_silence_samples(std::uint32_t rate, std::uint64_t window_16k) noexcept {
  const std::uint64_t r = std::max<std::uint32_t>(rate, 1);
  return std::max<std::uint64_t>((r * window_16k + kWindowRate / 2) / kWindowRate, 1);
}

std::chrono::microseconds bridge_deadline(std::uint64_t block_size_16k) noexcept {
  constexpr std::uint64_t kMin = 400000;
  constexpr std::uint64_t kMax = 5000000;
  // 2.5 x block / 16000 s = block x 156.25 us; clamping first keeps the product in range.
  const std::uint64_t block = std::min<std::uint64_t>(block_size_16k, kMax);
  const std::uint64_t micros = std::clamp<std::uint64_t>(block * 625 / 4, kMin, kMax);
  return microseconds(static_cast<std::int64_t>(micros));
}

std::expected<void, AudioError> resample_capture_block(RealtimeState& state, std::span<const float> samples,
                                                       std::uint32_t target_rate, std::vector<float>& out) {
  RealtimeShared& shared = *state.shared;
  CaptureDriftLevel level;
  level.window_samples = shared.rolling_input.lock()->size();
  const bool compensation = shared.capture_drift_compensation.load();
  // The drift monitor and the resampler are locked one after the other: the rate first, then the block.
  std::uint32_t source_rate = 0;
  {
    auto drift = shared.capture_drift.lock();
    source_rate = capture_source_rate(*drift, compensation, state.capture_rate, target_rate, level);
  }
  // To the sample: a block held back in the resampler's pieces (up to 32 ms) would come out of
  // the voice that much short, and the output's lead at Resume is shorter than that.
  {
    auto resampler = shared.capture_resampler.lock();
    if (auto done = resample_block_exact(*resampler, samples, source_rate, target_rate, out); !done) {
      return std::unexpected(AudioError::Resample{state.capture_rate, target_rate, done.error().text()});
    }
  }
  state.log.log(spdlog::level::trace, "TRACE: Resampled to {} samples at {} Hz = {:.3f}s (effective_sr={})",
                out.size(), target_rate,
                target_rate == 0 ? 0.0f : static_cast<float>(out.size()) / static_cast<float>(target_rate),
                source_rate);
  return {};
}

std::expected<BlockOutcome, AudioError> process_realtime_rvc_block(RvcBlockContext& context) {
  if (context.fast_voice_loaded) return process_fast_voice_block(context);
  RealtimeState& state = *context.state;
  RealtimeShared& shared = *state.shared;
  const base::Clock::MonotonicTime t0 = state.clock->now_monotonic();
  const std::uint64_t n = context.block.size();
  if (n == 0) return BlockOutcome{.delivered = false};
  const std::uint32_t input_rate = state.capture_rate;

  // The output queue follows the response mode's own block: the jitter step holds the margin a
  // late block needs, so a floor of a longer window would only keep a fast mode's queue as long
  // as Balanced's before its trim. The window floor stands in only where no block size is set.
  set_output_latency_mode(state, OutputLatencyMode::conversion_block(
                                     context.block_size != 0 ? context.block_size
                                                             : state.pipeline_config.min_buffer_samples));
  std::optional<base::Clock::MonotonicTime> origin;
  if (state.jitter_mode.load() == JitterMode::kConservative) origin = capture_latency_origin(state, t0, input_rate);

  const float block_seconds = static_cast<float>(n) / static_cast<float>(std::max<std::uint32_t>(input_rate, 1));
  advance_playback_horizons(state, n, input_rate);
  state.log.log(spdlog::level::trace, "STREAMING RVC: Input {} samples at {} Hz = {:.3f}s", n, input_rate,
                block_seconds);

  sync_preprocessor_settings(shared);
  // The block is processed in place: its buffer goes back to the caller for the next block.
  std::vector<float>& processed = context.block;
  const PreprocessResult preprocessed = shared.preprocessor.lock()->process(processed, input_rate);

  const GateDecision gate = evaluate_silence_gate(state, preprocessed);
  if (!gate.convert) return flush_skipped_block(state, processed, {input_rate, origin.value_or(t0)});
  shared.total_input_samples.fetch_add(processed.size());
  if (!shared.conversion_enabled.load()) return pass_through(state, processed);

  const std::uint32_t model_rate = shared.model_sample_rate.load();
  ConversionScratch& scratch = state.conversion_scratch;
  std::vector<float>* resampled = &scratch.model_block;
  if (auto done = resample_capture_block(state, processed, model_rate, *resampled); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto window = update_conversion_window(state, *resampled, model_rate);
  if (!window) return std::unexpected(std::move(window.error()));

  std::vector<float>& window_16k = scratch.window_16k;
  {
    auto rolling = shared.rolling_input_16k.lock();
    window_16k.assign(rolling->begin(), rolling->end());
  }
  const std::int32_t pitch_semitones = shared.pitch_semitones.load();
  state.log.log(spdlog::level::trace, "TRACE: For RVC: {} samples at {}Hz = {:.3f}s, pitch={}", window_16k.size(),
                kWindowRate, static_cast<float>(window_16k.size()) / static_cast<float>(kWindowRate), pitch_semitones);
  const WorkerConvertRequest request{
      .float_output = context.float_link,
      .samples = window_16k,
      .pitch_semitones = pitch_semitones,
      .speaker_id = state.pipeline_config.worker_value_a,
      .formant_shift_semitones = state.pipeline_config.worker_value_b,
      .skip_head = conversion_skip_head(window->convert_16k_samples, shared.extra_samples.load(), model_rate),
      .return_length = window->new_16k_samples,
  };

  const bool volume_aware = shared.volume_aware.load() != 0;
  float level = 0.0f;
  if (volume_aware) level = window_input_rms(state, resampled->size());

  std::vector<float>& output = scratch.output;
  std::uint32_t output_rate = model_rate;
  bool speech = true;
  if (volume_aware && level < kVolumeAwareFloor) {
    silent_window_block(shared, output);
    speech = false;
  } else {
    const float level_gain = volume_aware ? std::sqrt(std::max(level, 0.0f)) : 1.0f;
    bool gain_applied = false;
    ConvertedAudio direct;
    std::uint64_t silence_samples = 0;
    if (ConvertedAudio* audio = request_conversion(context, request, direct, silence_samples)) {
      gain_applied = apply_inline_effects(context, *audio, level_gain, scratch.effects);
      converted_audio_into(*audio, output);
    } else {
      output.assign(silence_samples, 0.0f);
    }

    const DetectedRate detected = detect_model_rate(output.size(), window_16k.size());
    output_rate = detected.rate;
    if (detected.corrects_model && detected.rate != model_rate) {
      state.log.log(spdlog::level::warn,
                    "Model SR corrected: {} -> {} (detected from output ratio {:.2f}). All subsequent blocks will use "
                    "the corrected rate.",
                    model_rate, detected.rate, detected.ratio);
      shared.model_sample_rate.store(detected.rate);
      shared.sola_buffer.lock()->clear();
      shared.sola_ready.store(false);
      shared.rolling_input.lock()->clear();
      shared.rolling_input_16k.lock()->clear();
      shared.window_resampler.lock()->reset();
    }
    state.log.log(spdlog::level::trace, "TRACE: RVC input={} output={} ratio={:.2f} -> detected_sr={}Hz",
                  window_16k.size(), output.size(), detected.ratio, detected.rate);
    if (volume_aware && !gain_applied) {
      for (float& x : output) x *= level_gain;
    }
  }

  std::vector<float>& emitted = scratch.emitted;
  sola_crossfade(state, output, resampled->size(), model_rate, output_rate, emitted);
  const OutputBlockContext output_context{
      .marker = context.marker,
      .latency_origin = origin,
      .fade_remaining = gate.hold,
      .fade_active = gate.fade_active,
      .speech = speech,
  };
  if (auto done = process_output_block(state, emitted, output_rate, block_seconds, t0, output_context); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return BlockOutcome{.delivered = true};
}

}  // namespace kivo::audio
