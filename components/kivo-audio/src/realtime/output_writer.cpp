#include "kivo-audio/output_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <spdlog/common.h>

#include "kivo-audio/output_latency.h"
#include "kivo-audio/output_stage.h"
#include "kivo-audio/resample.h"
#include "playback_callback.h"
#include "sample_convert.h"

namespace kivo::audio {

namespace {

constexpr std::size_t kEchoReferenceChunk = 512;  // samples
constexpr std::array<float, 1024> kLeadZeros{};

// What an output holds ahead of the next block, at its own rate.
struct QueuedAhead {
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
};

// The effects path pushes one block per captured block, which the device takes at its own
// moments, and plays without a resume hold. An output that has nothing queued since its start or
// the last reset of the output path (its horizon not yet primed) first gets half its fill target
// in silence: the queue then runs half a target above empty and as far below the ceiling, so a
// block that comes a period late or early neither empties it nor is trimmed. After an underrun
// the late blocks themselves bring the queue back up. A device that takes a fixed cycle at every
// request (a PipeWire graph's quantum, OutputCallbackInfo::cycle_frames) gets at least one whole
// cycle: the queue ahead of a 512-frame request sinks by 32 frames a cycle until the cycle that
// brings two blocks, and led with 10 ms its lowest point left such a request not one frame to
// spare (a block a little late: holes of 225 to 466 samples at a Pause, Hear Yourself switched on
// or a preset switch), and a 1024-frame graph's first request 64 frames short. A device whose
// requests follow what its stream holds (PulseAudio) gives no cycle and keeps half a target,
// which holds its switches at 20 to 37 ms.
// The microphone's frames often come two or three at once and then none for 20 ms or more, so
// how near empty an output's queue runs depends on where in that rhythm its lead went in. A
// monitor that joins while the primary output plays is led in with what the primary holds ahead
// of the same block (at least half, at most all of its own fill target): the headphones then hear
// each block when the cable does and keep the cable's room for a late block. Led with half a
// target alone, they could run a whole request nearer empty than the cable, and a block late by a
// few milliseconds left one request of the device empty (its fade-out, then 177 samples of zeros).
// The blocks the microphone delivers before the device first asks for the led primary output (the
// server still playing the silence it took before the voice began, or starting its sink) would
// otherwise stay in its queue above the lead for the whole session, one block more in one start
// than in another: that first request drops as much of the lead as the queue then holds above the
// lead and the block behind it (`block_frames`; PlaybackClock). A joining monitor keeps its whole
// lead: it matches what the cable holds ahead, and the room for a late block with it.
QueuedAhead lead_effects_output(Locked<std::optional<PlaybackStream>>& slot, std::optional<std::uint64_t> block_frames,
                                QueuedAhead beside = {}) {
  auto output = slot.lock();
  if (!output->has_value()) return {};
  PlaybackStream& stream = **output;
  const std::uint32_t rate = stream.config.sample_rate;
  PlaybackClock& clock = *stream.cells.clock;
  if (!clock.horizon_primed.load()) {
    const std::uint64_t target = PlaybackFillTargets::unpack(stream.cells.fill_targets->load()).target_buffer_fill;
    const std::uint64_t least = std::max(target / 2, clock.cycle_frames.load(std::memory_order_relaxed));
    std::uint64_t lead = least;
    if (beside.rate != 0) {
      const std::uint64_t matched =
          beside.frames / beside.rate * rate + beside.frames % beside.rate * rate / beside.rate;
      lead = std::clamp(matched, least, std::max(target, least));
    }
    if (block_frames) {
      clock.lead_frames.store(lead);
      clock.start_level_frames.store(lead + *block_frames);
    }
    while (lead > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(lead, kLeadZeros.size()));
      push_playback_block(stream, std::span<const float>(kLeadZeros.data(), n), std::nullopt, std::nullopt);
      lead -= n;
    }
  }
  return {stream.main_producer ? stream.main_producer->refresh_queued() : 0, rate};
}

void lead_effects_outputs(RealtimeState& state, std::size_t block_frames) {
  const QueuedAhead primary = lead_effects_output(state.primary_output, block_frames);
  if (state.monitor_enabled->load()) lead_effects_output(state.monitor_output, std::nullopt, primary);
}

}  // namespace

void write_effects_block(RealtimeState& state, std::span<const float> block) {
  state.handover.recent.clear();
  set_output_latency_mode(state, OutputLatencyMode{});
  state.effects_samples_announced = 0;
  lead_effects_outputs(state, block.size());
  write_output_block(state, block, std::nullopt);
}

void write_effects_block_pair(RealtimeState& state, std::span<const float> mid, std::span<const float> side) {
  state.handover.recent.clear();
  set_output_latency_mode(state, OutputLatencyMode{});
  state.effects_samples_announced = 0;
  lead_effects_outputs(state, mid.size());
  if (stereo_output_active(state)) {
    write_stereo_output_block(state, mid, side, std::nullopt, std::nullopt);
  } else {
    write_output_block(state, mid, std::nullopt);
  }
}

void write_output_block(RealtimeState& state, std::span<const float> block, std::optional<MonitorFeed> feed) {
  if (stereo_output_active(state)) {
    std::optional<StereoMonitorFeed> stereo_feed;
    if (feed) stereo_feed = StereoMonitorFeed{feed->samples, std::nullopt, feed->adjustment};
    write_stereo_output_block(state, block, std::nullopt, stereo_feed, std::nullopt);
    return;
  }

  const std::uint32_t volume_percent = state.output_volume_percent->load();
  const bool limiter_enabled = state.output_limiter_enabled;
  auto stage = state.output_stage.lock();
  stage->process_block(state.output_rate, limiter_enabled, volume_percent, block, std::nullopt,
                       OutputMeterCells{*state.output_rms, *state.output_peak, *state.output_clipped});

  {
    auto primary = state.primary_output.lock();
    if (primary->has_value()) push_playback_block(**primary, stage->mid_block(), std::nullopt, std::nullopt);
  }

  if (state.monitor_enabled->load()) {
    auto monitor = state.monitor_output.lock();
    if (monitor->has_value()) {
      PlaybackStream& output = **monitor;
      const std::uint32_t monitor_rate = *state.monitor_rate.lock();
      const std::span<const float> source = feed ? feed->samples : block;
      auto scratch = state.monitor_scratch.lock();
      bool deliver = true;
      if (monitor_rate == state.output_rate) {
        if (feed) {
          scratch->resampled.assign(source.begin(), source.end());
          apply_monitor_jitter_adjustment(output, scratch->resampled, feed->adjustment);
          scale_monitor_block_into(state, scratch->resampled, scratch->scaled);
        } else {
          scale_monitor_block_into(state, source, scratch->scaled);
        }
      } else {
        clean_into(source, scratch->sanitized);
        bool resampled = false;
        {
          auto resampler = state.monitor_resampler.lock();
          resampled = resample_variable_block(*resampler, scratch->sanitized, state.output_rate, monitor_rate,
                                              scratch->resampled)
                          .has_value();
        }
        if (!resampled) {
          state.monitor_resample_failed->store(true);
          deliver = false;
        } else {
          if (feed) apply_monitor_jitter_adjustment(output, scratch->resampled, feed->adjustment);
          scale_monitor_block_into(state, scratch->resampled, scratch->scaled);
        }
      }
      if (deliver) push_playback_block(output, scratch->scaled, std::nullopt, std::nullopt);
    }
  }

  feed_echo_reference(state, stage->mid_block(), state.output_rate);
}

void feed_echo_reference(RealtimeState& state, std::span<const float> block, std::uint32_t block_rate) {
  RealtimeShared& shared = *state.shared;
  if (block.empty() || !shared.preprocessing_settings.echo_cancellation.load()) return;

  if (block_rate == state.capture_rate) {
    // Cleaned through a fixed chunk on the stack, so that the usual case (output and capture at
    // the same rate) allocates nothing once `far_end` has reached its limit. Only the newest
    // samples that the limit keeps are worth cleaning.
    const std::size_t kept = std::min(block.size(), InputPreprocessor::kFarEndMaxSamples);
    const std::span<const float> newest = block.last(kept);
    std::array<float, kEchoReferenceChunk> cleaned;
    auto preprocessor = shared.preprocessor.lock();
    for (std::size_t offset = 0; offset < newest.size(); offset += cleaned.size()) {
      const std::size_t n = std::min(cleaned.size(), newest.size() - offset);
      for (std::size_t i = 0; i < n; ++i) cleaned[i] = clean_sample(newest[offset + i]);
      preprocessor->append_far_end(std::span<const float>(cleaned.data(), n));
    }
    return;
  }

  std::vector<float> reference;
  {
    auto resampler = shared.echo_reference_resampler.lock();
    auto converted = resample_block(*resampler, block, block_rate, state.capture_rate, reference);
    if (!converted) {
      state.log.log(spdlog::level::warn, "AEC reference resample failed ({}Hz\u2192{}Hz): {}, skipping reference",
                    block_rate, state.capture_rate, converted.error().text());
      return;
    }
  }
  if (reference.empty()) return;
  for (float& x : reference) x = clean_sample(x);
  shared.preprocessor.lock()->append_far_end(reference);
}

void scale_monitor_block_into(RealtimeState& state, std::span<const float> samples, std::vector<float>& out) {
  out.clear();
  out.reserve(samples.size());
  const std::uint32_t percent = state.monitor_volume_percent->load();
  if (percent == 100) {
    for (const float x : samples) out.push_back(clean_sample(x));
    return;
  }
  const float gain = static_cast<float>(percent) / 100.0f;
  for (const float x : samples) out.push_back(clean_sample(x * gain));
}

void apply_monitor_jitter_adjustment(PlaybackStream& monitor_output, std::vector<float>& samples,
                                     const MonitorJitterAdjustment& adjustment) {
  if (adjustment.prepend_zeros > 0) {
    samples.insert(samples.begin(), static_cast<std::size_t>(adjustment.prepend_zeros), 0.0f);
  }
  if (adjustment.append_zeros > 0) {
    samples.insert(samples.end(), static_cast<std::size_t>(adjustment.append_zeros), 0.0f);
  }

  std::uint64_t quiet = 0;
  while (quiet < adjustment.trim_quiet_tail && quiet < samples.size() &&
         std::fabs(samples[samples.size() - 1 - quiet]) <= kQuietSampleLevel) {
    ++quiet;
  }
  if (quiet == 0) return;
  samples.resize(samples.size() - static_cast<std::size_t>(quiet));

  // Those samples will never be played: keep the callback's starvation accounting in step.
  lower_data_horizon(*monitor_output.cells.clock, quiet);
}

}  // namespace kivo::audio
