/*
 * Decides for each block whether silence may skip the conversion, and keeps the stream going when
 * it does. A shared hold count, refilled by voiced blocks, lets the end of a phrase still be
 * converted. A skipped block is replaced by silence of the same duration, sent both into the input
 * window and through effect hooks, jitter step and writers. In volume-aware mode the gate stays
 * open, and the level measured here decides instead.
 */
#include "kivo-audio/silence_gate.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kivo-audio/conversion_window.h"
#include "kivo-audio/output_writer.h"
#include "kivo-audio/rvc_block.h"

namespace kivo::audio {

namespace {

constexpr std::uint32_t kEnergyMode = 1;
constexpr std::uint32_t kTailFadeReset = 2;
constexpr std::uint32_t kTailAggressive = 3;

const char* gate_mode_name(std::uint32_t mode) noexcept { return mode == kEnergyMode ? "energy" : "preprocessor_vad"; }

}  // namespace

// The returned hold is the count before this block lowers it. With a full count of 3, say, silent
// blocks are converted at 3, 2 and 1, and the fourth is skipped.
GateDecision evaluate_silence_gate(RealtimeState& state, const PreprocessResult& result) {
  RealtimeShared& shared = *state.shared;
  if (shared.volume_aware.load() != 0) {
    shared.silence_hold.store(kSilenceHoldBlocks);
    return {};
  }
  const std::uint32_t mode = shared.silence_gate_mode.load();
  // The threshold is stored in ten-thousandths, so 50 means 0.005. An RMS equal to it counts as
  // voice, as does NaN, for which the comparison is false.
  const bool silent = mode == kEnergyMode
                          ? result.rms < static_cast<float>(shared.preprocessing_settings.silence_threshold_e4.load()) /
                                             10000.0f
                          : result.silent;
  if (!silent) {
    shared.silence_hold.store(kSilenceHoldBlocks);
    return {};
  }
  const std::uint32_t hold = shared.silence_hold.load();
  // Aggressive cleanup converts just the first silent block, while the count is still full; the
  // next one finds it lowered and is skipped.
  const bool skip = hold == 0 || (shared.tail_cleanup_mode.load() == kTailAggressive && hold < kSilenceHoldBlocks);
  if (skip) {
    state.log.log(spdlog::level::trace, "STREAMING: Silence gate skipped RVC (mode={}, RMS={:.6f}, hold={})",
                  gate_mode_name(mode), result.rms, hold);
    return {.convert = false, .hold = hold, .fade_active = false};
  }
  shared.silence_hold.fetch_sub(1);
  state.log.log(spdlog::level::trace, "STREAMING: Silence gate holding (mode={}, RMS={:.6f}, hold={})",
                gate_mode_name(mode), result.rms, hold);
  return {.convert = true, .hold = hold, .fade_active = true};
}

// Only the length of `processed` is used; its samples are not played.
BlockOutcome flush_skipped_block(RealtimeState& state, std::span<const float> processed,
                                 const SkippedBlockTiming& timing) {
  RealtimeShared& shared = *state.shared;
  const std::uint32_t tail_mode = shared.tail_cleanup_mode.load();
  if (tail_mode == kTailFadeReset || tail_mode == kTailAggressive) reset_output_path(state);
  const std::uint64_t n = processed.size();
  if (n == 0) return {.delivered = true};
  // Aggressive mode can arrive with a count left. Zeroing it keeps the gate shut until a voiced
  // block or volume-aware mode refills it.
  shared.silence_hold.store(0);

  const std::uint32_t model_rate = shared.model_sample_rate.load();
  ConversionScratch& scratch = state.conversion_scratch;
  scratch.zeros.assign(n, 0.0f);
  if (resample_capture_block(state, scratch.zeros, model_rate, scratch.model_block)) {
    (void)update_conversion_window(state, scratch.model_block, model_rate);
  }
  shared.sola_buffer.lock()->clear();
  shared.sola_ready.store(false);

  const std::uint64_t capture_rate = std::max<std::uint32_t>(timing.capture_rate, 1);
  // Rounded to the nearest frame: 100 samples at 44100 Hz become 109 frames at 48000 Hz, where
  // plain division would give 108.
  const std::uint64_t frames = (n * state.output_rate + capture_rate / 2) / capture_rate;
  std::vector<float>& block = scratch.skipped;
  block.assign(frames, 0.0f);
  std::optional<std::vector<float>> side = run_effect_hooks(state, block);
  // Copied before the jitter step, so that the monitor gets the samples as the hooks left them,
  // with its own adjustment.
  std::vector<float>& block_copy = scratch.skipped_copy;
  block_copy.assign(block.begin(), block.end());
  std::vector<float>& side_copy = scratch.skipped_side_copy;
  if (side) side_copy.assign(side->begin(), side->end());
  const auto elapsed = state.clock->now_monotonic() - timing.origin;
  const JitterDuration budget = std::chrono::microseconds(static_cast<std::int64_t>(n * 1000000 / capture_rate));
  const std::optional<MonitorJitterAdjustment> adjustment = apply_output_jitter(
      state, block, side ? &*side : nullptr, true, std::max<JitterDuration>(elapsed, JitterDuration::zero()), budget);

  if (!side) {
    std::optional<MonitorFeed> feed;
    if (adjustment) feed = MonitorFeed{block_copy, *adjustment};
    write_output_block(state, block, feed);
  } else {
    std::optional<StereoMonitorFeed> feed;
    if (adjustment) feed = StereoMonitorFeed{block_copy, std::span<const float>(side_copy), *adjustment};
    write_stereo_output_block(state, block, std::span<const float>(*side), feed, std::nullopt);
    recycle_side_buffer(state, std::move(*side));
  }
  return {.delivered = true};
}

// Measures the newest block in the window, leaving out the crossfade samples at its end: with
// 10000 samples, a crossfade of 1000 and a block of 4000, it covers 5000 up to 9000. A window no
// longer than the crossfade gives 0.
float window_input_rms(RealtimeState& state, std::uint64_t block_len) {
  RealtimeShared& shared = *state.shared;
  const std::uint64_t crossfade = shared.crossfade_samples.load();
  auto window = shared.rolling_input.lock();
  const std::uint64_t length = window->size();
  const std::uint64_t end = length > crossfade ? length - crossfade : 0;
  const std::uint64_t start = end > block_len ? end - block_len : 0;
  if (end <= start) return 0.0f;
  float sum = 0.0f;
  for (std::uint64_t i = start; i < end; ++i) sum += (*window)[i] * (*window)[i];
  return std::sqrt(sum / static_cast<float>(end - start));
}

// As long as the whole input window, not one block, because the caller passes it to the crossfade
// in place of a converted window.
void silent_window_block(RealtimeShared& shared, std::vector<float>& out) {
  out.assign(shared.rolling_input.lock()->size(), 0.0f);
}

}  // namespace kivo::audio
