/*
 * Writes one mid/side block to the primary output, the monitor and the echo reference. The output
 * stage shapes the block for the primary, while the monitor takes the unshaped source, or a
 * separate feed, and brings it to its own rate, alignment and volume scaling. Mid and side must
 * stay equally long and carry the same resampler history, so most of the work here keeps the two
 * in step. The scratch and stage locks are held to the end because the pushed blocks are views
 * into those buffers.
 */
#include "kivo-audio/output_writer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo-audio/output_stage.h"
#include "kivo-audio/resample.h"
#include "sample_convert.h"

namespace kivo::audio {

namespace {

// `out` becomes `length` samples: the first ones from `samples`, zeros after them.
void copy_padded(std::span<const float> samples, std::size_t length, std::vector<float>& out) {
  // An empty input is allowed and gives `length` zeros, which is how a monitor block without a
  // side gets a silent one.
  const std::size_t taken = std::min(samples.size(), length);
  out.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
  out.resize(length, 0.0f);
}

// A stored factor of 0 stands for no drift correction, which plays at the nominal ratio of 1;
// mapping it lets the two resamplers be compared directly.
double effective_drift_factor(const VariableRatioResampler& resampler) noexcept {
  const double factor = resampler.drift_factor();
  return factor == 0.0 ? 1.0 : factor;
}

// Mid and side of a monitor block shaped together: zeros on both, then the tail cut while both
// signals are quiet, so the two stay the same length and in step.
void align_stereo_monitor_block(PlaybackStream& monitor_output, std::vector<float>& mid, std::vector<float>& side,
                                const MonitorJitterAdjustment& adjustment) {
  // The trim is left out here because trimming each signal alone could cut different lengths from
  // them.
  const MonitorJitterAdjustment padding{adjustment.prepend_zeros, adjustment.append_zeros, 0};
  apply_monitor_jitter_adjustment(monitor_output, mid, padding);
  apply_monitor_jitter_adjustment(monitor_output, side, padding);

  const std::size_t length = std::min(mid.size(), side.size());
  // Counts back from the end until either signal is louder than the quiet level. With a trim of 5
  // allowed and a loud side sample fourth from the end, three samples are cut from both.
  std::uint64_t quiet = 0;
  while (quiet < adjustment.trim_quiet_tail && quiet < length) {
    const std::size_t i = length - 1 - static_cast<std::size_t>(quiet);
    if (std::fabs(mid[i]) > kQuietSampleLevel || std::fabs(side[i]) > kQuietSampleLevel) break;
    ++quiet;
  }
  // The last `quiet` mid samples are all quiet, so the mono trim of exactly that many removes
  // them and lowers the monitor's data horizon once.
  apply_monitor_jitter_adjustment(monitor_output, mid, MonitorJitterAdjustment{0, 0, quiet});
  // The side is shortened by a plain resize, since a second trim call would lower the horizon
  // again for the same frames.
  side.resize(mid.size(), 0.0f);
}

// Resamples the stereo monitor block from `output_rate` to `monitor_rate` into the scratch's
// resampled buffers, keeping the side resampler in step with the mid one. False on a failure.
bool resample_stereo_monitor_block(RealtimeState& state, StereoScratch& scratch, std::span<const float> mid,
                                   std::optional<std::span<const float>> side, std::uint32_t monitor_rate) {
  auto mid_resampler = state.monitor_resampler.lock();
  VariableRatioResampler& side_resampler = scratch.side_monitor_resampler;

  // The bounds differ after set_monitor_drift_compensation has replaced the mid resampler. The
  // side one is rebuilt with matching arguments, and clearing the identity forces the joint
  // restart below.
  if (side_resampler.max_drift_ratio() != mid_resampler->max_drift_ratio()) {
    const double bound = mid_resampler->max_drift_ratio();
    side_resampler = VariableRatioResampler(bound > 1.0 ? bound : 0.0, bound > 1.0 ? 1.0 : 0.0);
    scratch.identity_valid = false;
  }
  const bool in_step = scratch.identity_valid && scratch.identity_generation == mid_resampler->generation() &&
                       scratch.identity_fed_samples == mid_resampler->fed_samples();
  if (!in_step) {
    // Something else used or reset the mid resampler since the last stereo block: restart both
    // so that mid and side carry the same history.
    mid_resampler->reset();
    side_resampler.reset();
    state.stereo_monitor_resets.fetch_add(1);
  }

  clean_into(mid, scratch.mid_input);
  if (side) {
    clean_into(*side, scratch.side_input);
  } else {
    // Silence still goes through the side resampler, so its position and history advance with the
    // mid's and a side that returns later lines up.
    scratch.side_input.assign(mid.size(), 0.0f);
  }

  const auto mid_done =
      resample_variable_block(*mid_resampler, scratch.mid_input, state.output_rate, monitor_rate, scratch.mid_resampled);

  // The factor is read once the mid block has run and is set before the side block runs, so that
  // both are converted at the same ratio.
  const double mid_factor = effective_drift_factor(*mid_resampler);
  if (effective_drift_factor(side_resampler) != mid_factor) {
    side_resampler.apply_drift_factor(static_cast<float>(mid_factor));
  }

  const auto side_done = resample_variable_block(side_resampler, scratch.side_input, state.output_rate, monitor_rate,
                                                 scratch.side_resampled);
  // A failure leaves the recorded identity as it was, so the next block compares the mid resampler
  // against the last successful one and restarts both if it has moved on.
  if (!mid_done || !side_done) return false;

  scratch.identity_valid = true;
  scratch.identity_generation = mid_resampler->generation();
  scratch.identity_fed_samples = mid_resampler->fed_samples();
  // The mid decides the length: a side that came out different is counted, then cut or padded with
  // zeros, so the pair pushed to the queues always matches.
  if (scratch.side_resampled.size() != scratch.mid_resampled.size()) {
    state.stereo_monitor_length_mismatches.fetch_add(1);
    scratch.side_resampled.resize(scratch.mid_resampled.size(), 0.0f);
  }
  return true;
}

}  // namespace

// `mid` and `side` are at the output rate. Without a side, the stage and the primary output get
// silence for it, so the block still has both parts. A failed monitor conversion costs only the
// monitor its block; the primary has been served by then.
void write_stereo_output_block(RealtimeState& state, std::span<const float> mid,
                               std::optional<std::span<const float>> side, std::optional<StereoMonitorFeed> feed,
                               std::optional<CapturePair> marker) {
  (side ? state.stereo_blocks_with_side : state.stereo_blocks_without_side).fetch_add(1);

  auto scratch = state.stereo_scratch.lock();
  const std::uint32_t volume_percent = state.output_volume_percent->load();
  const bool limiter_enabled = state.output_limiter_enabled;
  auto stage = state.output_stage.lock();

  std::span<const float> stage_side;
  if (side) {
    stage_side = *side;
  } else {
    // This buffer only grows and is only ever filled with zeros, so later blocks can borrow the
    // first part of it without clearing or allocating.
    if (scratch->zero_side.size() < mid.size()) scratch->zero_side.resize(mid.size(), 0.0f);
    stage_side = std::span<const float>(scratch->zero_side).first(mid.size());
  }
  stage->process_block(state.output_rate, limiter_enabled, volume_percent, mid, stage_side,
                       OutputMeterCells{*state.output_rms, *state.output_peak, *state.output_clipped});

  {
    auto primary = state.primary_output.lock();
    if (primary->has_value()) push_playback_block(**primary, stage->mid_block(), stage->side_block(), marker);
  }

  if (state.monitor_enabled->load()) {
    auto monitor = state.monitor_output.lock();
    if (monitor->has_value()) {
      PlaybackStream& output = **monitor;
      const std::uint32_t monitor_rate = *state.monitor_rate.lock();
      // A feed replaces both signals together; its mid is never paired with the caller's side.
      const std::span<const float> source_mid = feed ? feed->mid : mid;
      const std::optional<std::span<const float>> source_side = feed ? feed->side : side;

      bool deliver = true;
      if (monitor_rate == state.output_rate) {
        scratch->mid_resampled.assign(source_mid.begin(), source_mid.end());
        copy_padded(source_side.value_or(std::span<const float>{}), source_mid.size(), scratch->side_resampled);
      } else if (!resample_stereo_monitor_block(state, *scratch, source_mid, source_side, monitor_rate)) {
        state.monitor_resample_failed->store(true);
        deliver = false;
      }

      if (deliver) {
        // The adjustment comes after the rate conversion, so its zero and trim counts are in
        // frames at the monitor's rate.
        if (feed) align_stereo_monitor_block(output, scratch->mid_resampled, scratch->side_resampled, feed->adjustment);
        scale_monitor_block_into(state, scratch->mid_resampled, scratch->mid_scaled);
        scale_monitor_block_into(state, scratch->side_resampled, scratch->side_scaled);
        push_playback_block(output, scratch->mid_scaled, std::span<const float>(scratch->side_scaled), marker);
      }
    }
  }

  // The reference is the mid as the output stage left it, limiter and volume included, and is fed
  // even when no output stream is open.
  feed_echo_reference(state, stage->mid_block(), state.output_rate);
}

}  // namespace kivo::audio
