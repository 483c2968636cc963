/*
 * Builds and runs the processing of the side signal that accompanies a mono mid signal.
 * `make_stereo_stage` turns a section into running state and does the allocating; the block
 * functions then read mid, change side in place and keep their smoothing in the state passed to
 * them, so successive blocks continue from one another. Each handles only as many samples as its
 * shortest span holds. Coefficients are cached for one rate and recomputed when a block arrives
 * with another.
 */
#include "kivo-dsp/stereo_stage.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "helpers/one_pole.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp {
// The rate and its coefficients stay, so the next block need not compute them again. A gain of 1
// lets side through unchanged until there is mid power to measure.
void LinkedGainState::reset() noexcept {
  std::fill(power_ring.begin(), power_ring.end(), 0.0f);
  std::fill(side_ring.begin(), side_ring.end(), 0.0f);
  index = 0;
  power_in = 0.0f;
  power_out = 0.0f;
  gain = 1.0f;
}

// Buffers are zeroed at their present size, so nothing is allocated here.
void StereoPlan::reset() noexcept {
  for (std::vector<float>& r : side_registers) std::fill(r.begin(), r.end(), 0.0f);
  std::fill(scratch.begin(), scratch.end(), 0.0f);
  for (std::optional<SideDelayLine>& line : side_delay_lines) {
    if (!line) continue;
    std::fill(line->buffer.begin(), line->buffer.end(), 0.0f);
    line->write_index = 0;
  }
  for (LinkedGainState& state : linked) state.reset();
  output_linked.reset();
}

// Only the coefficients change; the smoothed width, powers and gains carry on from where they
// were. The side gain's attack takes 0.03 against 0.3 for its release, so it falls faster than it
// recovers.
void SideProcessor::set_rate(std::uint32_t new_rate) noexcept {
  rate = new_rate;
  const double r = new_rate;
  width_coef = one_pole_coef(0.03, r);
  power_coef = one_pole_coef(0.3, r);
  attack_coef = one_pole_coef(0.03, r);
  release_coef = one_pole_coef(0.3, r);
  peak_release_coef = one_pole_coef(0.08, r);
}

// The width jumps to its target instead of gliding there, and minima not yet collected by
// `take_side_gains` are dropped.
void SideProcessor::reset() noexcept {
  width = width_target;
  power_mid = 0.0f;
  power_side = 0.0f;
  side_gain = 1.0f;
  peak_gain = 1.0f;
  min_side_gain = 1.0f;
  min_peak_gain = 1.0f;
}

SideProcessor make_side_processor(const StereoSection& section, std::uint32_t rate) noexcept {
  SideProcessor processor;
  processor.max_side_ratio = static_cast<float>(std::clamp(section.max_side_ratio, 0.0, 1.0));
  processor.width_target = static_cast<float>(std::clamp(section.width, 0.0, 1.5));
  // Starting on the target keeps the first block from gliding in from a default width.
  processor.width = processor.width_target;
  processor.pan = static_cast<float>(std::clamp(section.pan, -1.0, 1.0));
  processor.set_rate(rate);
  return processor;
}

void StereoStage::reset() noexcept {
  if (space) {
    std::fill(space->scratch.begin(), space->scratch.end(), 0.0f);
    space->effect->reset();
  }
  side_processor.reset();
}

base::Result<StereoStage> make_stereo_stage(const StereoSection& section, std::uint32_t rate) {
  const std::uint32_t stage_rate = rate == 0 ? 48000 : rate;
  StereoStage stage;
  stage.side_processor = make_side_processor(section, stage_rate);
  // Written as a negated comparison so that a NaN amount also ends here. A stage without a space
  // is a valid result, not an error.
  if (!section.space || !(section.space->amount > 0.0)) return stage;

  std::unique_ptr<Effect> effect = create_v2_effect("reverb_ir_v2");
  if (!effect) return base::fail("the space effect reverb_ir_v2 is not available");
  base::json::Value params = base::json::Value::object();
  params["ir_preset"] = section.space->room;
  // `space_send` adds the output on top of the side signal, so the effect runs at full mix and
  // `amount` alone sets the level.
  params["mix"] = 1.0;
  // JSON has no infinity or NaN, so a non-finite scale is handed over as null.
  params["decay_scale"] = std::isfinite(section.space->decay_scale) ? base::json::Value(section.space->decay_scale)
                                                                    : base::json::Value(nullptr);
  params["predelay_ms"] = 12.0;
  params["duck"] = 0.4;
  params["low_cut_hz"] = 250.0;
  if (auto applied = effect->set_params(std::move(params)); !applied) return std::unexpected(applied.error());
  effect->set_sample_rate(stage_rate);
  effect->set_stereo(true);
  // The scratch length is also the chunk length in `space_send`, whose loop advances by it, so it
  // must not be zero.
  stage.space = StereoSpace{std::vector<float>(4096), std::move(effect)};
  stage.amount = static_cast<float>(std::min(1.0, section.space->amount));
  return stage;
}

// Reading restarts the measurement: each call returns the lowest gains since the previous one, and
// 1.0 means nothing was reduced.
SideGains take_side_gains(SideProcessor& processor) noexcept {
  const SideGains gains{processor.min_side_gain, processor.min_peak_gain};
  processor.min_side_gain = 1.0f;
  processor.min_peak_gain = 1.0f;
  return gains;
}

// Gives side the gain that mid went through, estimated from mid's smoothed power before and after.
// `mid_after` lags by `latency` samples, so the earlier power and side itself are delayed in rings
// to line up with it. With a power of 0.04 before and 0.01 after, the target is sqrt(0.25) = 0.5.
void linked_gain(LinkedGainState& state, std::span<const float> mid_before, std::span<const float> mid_after,
                 std::span<float> side, std::uint64_t latency, std::uint32_t rate) noexcept {
  if (rate != state.rate) {
    state.power_coef = one_pole_coef(0.003, rate);
    state.gain_coef = one_pole_coef(0.002, rate);
    state.rate = rate;
  }
  // A delay of the full ring length would wrap onto the slot just written and act as no delay,
  // hence the limit of one less.
  const std::uint64_t d = std::min<std::uint64_t>(latency, kLinkedRingSamples - 1);
  const std::size_t n = std::min({mid_before.size(), mid_after.size(), side.size()});
  for (std::size_t i = 0; i < n; ++i) {
    state.power_in = flush_tiny(state.power_in + (mid_before[i] * mid_before[i] - state.power_in) * state.power_coef);
    state.power_out = flush_tiny(state.power_out + (mid_after[i] * mid_after[i] - state.power_out) * state.power_coef);
    state.power_ring[state.index] = state.power_in;
    state.side_ring[state.index] = side[i];
    // The ring length is added before subtracting because the values are unsigned: index 0 with a
    // delay of 3 gives the third slot from the end. With a delay of 0 this is the slot written
    // just above, so writing must come first.
    const std::uint64_t j = (state.index + kLinkedRingSamples - d) % kLinkedRingSamples;
    const float p = state.power_ring[j];
    // In near silence the ratio means nothing, so the last gain is held; otherwise it is capped at
    // 4, about 12 dB.
    const float target = p > 1e-8f ? std::min(std::sqrt(state.power_out / p), 4.0f) : state.gain;
    state.gain += (target - state.gain) * state.gain_coef;
    side[i] = state.side_ring[j] * state.gain;
    state.index = (state.index + 1) % kLinkedRingSamples;
  }
}

void space_send(StereoStage& stage, std::span<const float> mid, std::span<float> side, std::uint32_t rate) noexcept {
  if (!stage.space || stage.amount <= 0.0f || side.empty()) return;
  std::vector<float>& scratch = stage.space->scratch;
  const std::size_t frames = std::min(mid.size(), side.size());
  // Works in chunks of the scratch size, so any block length runs without allocating: 10000 frames
  // go as 4096, 4096 and 1808.
  for (std::size_t at = 0; at < frames; at += scratch.size()) {
    const std::size_t n = std::min(scratch.size(), frames - at);
    const std::span<float> out = std::span<float>(scratch).first(n);
    std::fill(out.begin(), out.end(), 0.0f);
    stage.space->effect->process_stereo(mid.subspan(at, n), out, false, rate);
    for (std::size_t j = 0; j < n; ++j) side[at + j] += out[j] * stage.amount;
  }
}

// Applies width and pan, then two limits: a slow one on side's power relative to mid's and an
// instant one on the peak.
void process_side(SideProcessor& p, std::span<const float> mid, std::span<float> side, std::uint32_t rate) noexcept {
  if (rate != p.rate) p.set_rate(rate);
  const std::size_t n = std::min(mid.size(), side.size());
  const float ratio_sq = p.max_side_ratio * p.max_side_ratio;
  for (std::size_t i = 0; i < n; ++i) {
    const float m = mid[i];
    p.width += (p.width_target - p.width) * p.width_coef;
    // With no side input and a pan of 1, s equals m, so m - s is silent and m + s doubles, before
    // the limits below act.
    float s = p.pan * m + p.width * side[i];
    p.power_mid = flush_tiny(p.power_mid + (m * m - p.power_mid) * p.power_coef);
    p.power_side = flush_tiny(p.power_side + (s * s - p.power_side) * p.power_coef);
    const float allowed = ratio_sq * p.power_mid;
    // With a ratio of 0.5 and a mid power of 0.04, 0.01 is allowed; a side power of 0.04 then
    // gives sqrt(0.25) = 0.5. The 1e-12 floor keeps the division away from zero.
    const float target = allowed < p.power_side && p.power_side > 1e-12f ? std::sqrt(allowed / p.power_side) : 1.0f;
    p.side_gain = flush_tiny(p.side_gain + (target - p.side_gain) * (target < p.side_gain ? p.attack_coef : p.release_coef));
    s *= p.side_gain;
    p.peak_gain += (1.0f - p.peak_gain) * p.peak_release_coef;
    const float headroom = std::max(p.ceiling - std::fabs(m), 0.0f);
    // Recovery has already been added above, so this check has the last word and |m| + |side|
    // stays within the ceiling unless mid alone exceeds it. For a headroom of 0.2 and |s| of 0.4
    // the gain drops at once to 0.5. The strict comparison also rules out dividing by a zero s.
    if (p.peak_gain * std::fabs(s) > headroom) p.peak_gain = headroom / std::fabs(s);
    side[i] = s * p.peak_gain;
    if (p.side_gain < p.min_side_gain) p.min_side_gain = p.side_gain;
    if (p.peak_gain < p.min_peak_gain) p.min_peak_gain = p.peak_gain;
  }
}

}  // namespace kivo::dsp
