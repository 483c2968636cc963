#include "kivo-audio/output_jitter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "kivo-audio/crossfade.h"

namespace kivo::audio {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr float kQuietLevel = 0.0001f;
// A speech block's catch-up: only past this much over the target, at most this much per block,
// the join searched over this much before the most and crossfaded over kCatchUpJoin.
constexpr milliseconds kCatchUpBand{5};
constexpr milliseconds kCatchUpPerBlock{10};
constexpr std::chrono::microseconds kCatchUpSearch{10000};
constexpr std::chrono::microseconds kCatchUpJoin{5000};

std::uint64_t whole_us(JitterDuration d) noexcept {
  const auto us = std::chrono::duration_cast<microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

JitterDuration floored_sub(JitterDuration a, JitterDuration b) noexcept { return a > b ? a - b : JitterDuration{0}; }

JitterDuration from_us(std::uint64_t us) noexcept {
  constexpr std::uint64_t kMaxUs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  return microseconds(static_cast<std::int64_t>(std::min(us, kMaxUs)));
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void atomic_add_saturating(std::atomic<std::uint64_t>& cell, std::uint64_t v) noexcept {
  std::uint64_t old = cell.load(std::memory_order_relaxed);
  while (!cell.compare_exchange_weak(old, add_saturating(old, v), std::memory_order_relaxed)) {
  }
}

std::uint64_t queued_samples(PlaybackStream& output) noexcept {
  return output.main_producer ? output.main_producer->refresh_queued() : 0;
}

std::uint64_t samples_to_us(std::uint64_t samples, std::uint32_t rate) noexcept {
  const std::uint64_t r = std::max<std::uint32_t>(rate, 1);
  if (samples > std::numeric_limits<std::uint64_t>::max() / 1000000) return samples / r * 1000000;
  return samples * 1000000 / r;
}

// Lowers each output's data horizon by `us` (samples it will not get after all), never below
// what its callback has already asked for.
void lower_horizons(std::array<PlaybackStream*, 2>& outputs, std::size_t count, std::uint64_t us) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t k = duration_to_samples(from_us(us), outputs[i]->config.sample_rate);
    if (k == 0) continue;
    PlaybackClock& clock = *outputs[i]->cells.clock;
    std::uint64_t horizon = clock.data_horizon.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t lowered = std::max(clock.requested_frames.load(std::memory_order_relaxed),
                                             horizon > k ? horizon - k : 0);
      if (lowered >= horizon) break;
      if (clock.data_horizon.compare_exchange_weak(horizon, lowered, std::memory_order_relaxed)) break;
    }
  }
}

}  // namespace

std::size_t leave_out_block_start(std::vector<float>& block, std::vector<float>* side, std::size_t most,
                                  std::uint32_t rate) noexcept {
  const std::size_t join = static_cast<std::size_t>(duration_to_samples(kCatchUpJoin, rate));
  const std::size_t search = static_cast<std::size_t>(duration_to_samples(kCatchUpSearch, rate));
  std::size_t length = block.size();
  if (side != nullptr) length = std::min(length, side->size());
  if (join == 0 || most == 0 || length < most + join) return 0;
  // The longest cut whose following stretch continues the block's first `join` samples within 2 %
  // of the best (as the crossfade's search scores an offset), moved to the best of its own period:
  // a periodic voice is cut by as many whole periods as fit; a silent block takes the longest.
  const std::span<const float> head(block.data(), join);
  const std::size_t shortest = most > search ? most - search : 1;
  const auto score = [&](std::size_t d) {
    const SolaScoreParts parts = sola_dot_and_norm(std::span<const float>(block.data() + d, join), head);
    return parts.dot / parts.norm;
  };
  float best = score(most);
  for (std::size_t d = shortest; d < most; ++d) best = std::max(best, score(d));
  const float good = best - 0.02f * std::fabs(best);
  std::size_t cut = most;
  while (cut > shortest && score(cut) < good) --cut;
  while (cut > shortest && score(cut - 1) > score(cut)) --cut;  // to that period's best
  const auto splice = [&](std::vector<float>& samples) {
    for (std::size_t i = 0; i < join; ++i) {
      const float in = (static_cast<float>(i) + 0.5f) / static_cast<float>(join);
      samples[i] = samples[i] * (1.0f - in) + samples[i + cut] * in;
    }
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(join),
                  samples.begin() + static_cast<std::ptrdiff_t>(join + cut));
  };
  splice(block);
  if (side != nullptr) splice(*side);
  return cut;
}

std::uint64_t duration_to_samples(JitterDuration d, std::uint32_t rate) noexcept {
  // (us x rate + 500000) / 1000000 split at whole seconds so that nothing overflows.
  const std::uint64_t us = whole_us(d);
  const std::uint64_t seconds = us / 1000000;
  const std::uint64_t part = ((us % 1000000) * rate + 500000) / 1000000;
  if (rate != 0 && seconds > (std::numeric_limits<std::uint64_t>::max() - part) / rate) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return seconds * rate + part;
}

void OutputJitterState::restart(JitterMode new_mode) noexcept {
  mode = new_mode;
  latencies.clear();
  next_index = 0;
  carried_target.reset();
}

void OutputJitterState::reset_for_output_path(JitterDuration block) noexcept {
  if (mode == JitterMode::kConservative) {
    // The conversion takes as long after the reset as before it (a pause of the silence gate, a
    // device or voice change; a new block size builds a new state): the record stays, so that a
    // voice that pauses every few blocks keeps its measured margin instead of starting each
    // phrase on the first blocks' whole share.
    if (auto target = output_jitter_target(*this, block)) carried_target = target;
    return;
  }
  carried_target.reset();
  latencies.clear();
  next_index = 0;
}

void OutputJitterState::record_latency(JitterDuration elapsed) noexcept {
  const std::uint64_t us = whole_us(elapsed);
  if (latencies.size() < kJitterLatencyCapacity) {
    latencies.push_back(us);
  } else {
    latencies[next_index] = us;
  }
  next_index = static_cast<std::uint8_t>(next_index + 1);
}

namespace {

// The target and the margin it may hold above the median latency, and the held latencies' lower
// middle and maximum it was taken from (zero where it was carried over a reset with none held).
struct JitterTarget {
  JitterDuration value;
  JitterDuration share;
  JitterDuration slowest;  // the longest held latency + 10 ms, within the limit
  JitterDuration median{0};
  JitterDuration maximum{0};
};

// The most a target may hold above the median latency: a tenth of the block and one conversion
// of it, the design's room over block + conversion + crossfade. Under no load the latencies sit
// within a few milliseconds of their median and the margin stays near its floor; only a spread of
// late blocks raises it, never past this share, so that a slow conversion costs a reprime rather
// than a queue the size of the slowest block.
JitterDuration margin_share(JitterDuration budget, JitterDuration median) noexcept { return (budget + median) / 10; }

std::optional<JitterTarget> jitter_target(const OutputJitterState& jitter, JitterDuration budget) noexcept {
  const JitterDuration limit = budget + milliseconds(150);
  const bool conservative = jitter.mode == JitterMode::kConservative;
  const std::size_t n = jitter.latencies.size();
  if (n == 0) {
    if (conservative && jitter.carried_target) {
      const JitterDuration carried = std::min(limit, *jitter.carried_target);
      return JitterTarget{carried, margin_share(budget, JitterDuration{0}), carried};
    }
    return std::nullopt;
  }
  std::array<std::uint64_t, kJitterLatencyCapacity> sorted;
  std::copy(jitter.latencies.begin(), jitter.latencies.end(), sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
  const JitterDuration median = from_us(sorted[(n - 1) / 2]);
  const JitterDuration maximum = from_us(sorted[n - 1]);
  const JitterDuration share = margin_share(budget, median);
  const JitterDuration floor = std::min<JitterDuration>(milliseconds(10), share);
  const JitterDuration margin = std::clamp<JitterDuration>(maximum - median + milliseconds(10), floor, share);
  JitterDuration target = std::min(limit, median + margin);
  if (conservative && n < 8) {
    // The first few latencies of a session (or after a reset that found none): the whole share,
    // or the target carried over the reset where that was lower; never past this median's share.
    const JitterDuration carried = std::min(median + share, jitter.carried_target.value_or(median + share));
    target = std::max(target, std::min(limit, carried));
  }
  return JitterTarget{target, share, std::min(limit, maximum + milliseconds(10)), median, maximum};
}

}  // namespace

std::optional<JitterDuration> output_jitter_target(const OutputJitterState& jitter, JitterDuration budget) noexcept {
  const auto target = jitter_target(jitter, budget);
  return target ? std::optional(target->value) : std::nullopt;
}

namespace {

// `decide_output_jitter` on a target already taken from the record.
JitterDecision decide_on_target(JitterMode mode, const std::optional<JitterTarget>& target, bool silence,
                                JitterDuration elapsed, JitterDuration queued, JitterDuration block,
                                JitterDuration budget) noexcept {
  JitterDecision d;
  if (!target) return d;
  const JitterDuration t = target->value;
  const JitterDuration sum = elapsed + queued;
  const bool conservative = mode == JitterMode::kConservative;
  if (silence) {
    const JitterDuration projected = floored_sub(sum + block, budget);
    if (projected + milliseconds(10) < t) {
      d.pad = t - projected;
    } else if (projected > t + milliseconds(10)) {
      d.trim = std::min(block, projected - t);
    }
  } else if (queued == JitterDuration{0}) {
    d.reprime = floored_sub(t, elapsed);
  } else {
    // Conservative: what stays above the target by more than the margin's share may go in a quiet
    // passage, leaving the block and that share queued.
    const JitterDuration tolerance = conservative ? std::max<JitterDuration>(target->share, milliseconds(20))
                                                  : milliseconds(20);
    d.shave = floored_sub(sum, t + tolerance);
    d.shave_floor = conservative ? budget + tolerance : JitterDuration{0};
    // The catch-up comes down to the target, but no lower than the slowest held block would have
    // needed: a queue that a late block left longer (the margin is capped by the share) keeps that
    // room while the record holds the block.
    const JitterDuration floor = std::max(t, target->slowest);
    if (conservative && sum > floor + kCatchUpBand) {
      d.catch_up = std::min({sum - floor, JitterDuration(kCatchUpPerBlock), block / 4});
    }
  }
  return d;
}

}  // namespace

JitterDecision decide_output_jitter(const OutputJitterState& jitter, bool silence, JitterDuration elapsed,
                                    JitterDuration queued, JitterDuration block, JitterDuration budget) noexcept {
  return decide_on_target(jitter.mode, jitter_target(jitter, budget), silence, elapsed, queued, block, budget);
}

std::optional<MonitorJitterAdjustment> apply_output_jitter(OutputJitterContext& ctx, std::vector<float>& block,
                                                           std::vector<float>* side, bool silence,
                                                           JitterDuration elapsed, JitterDuration budget) {
  if (ctx.jitter_mode == JitterMode::kOff || !ctx.conversion_block_mode) return std::nullopt;

  std::array<PlaybackStream*, 2> outputs{};
  std::size_t count = 0;
  if (ctx.primary != nullptr) outputs[count++] = ctx.primary;
  const bool monitor_listed = ctx.monitor != nullptr && ctx.monitor_enabled;
  if (monitor_listed) outputs[count++] = ctx.monitor;
  if (count == 0) return std::nullopt;
  const bool monitor_shares = ctx.jitter_mode == JitterMode::kConservative && count == 2;

  std::array<std::uint64_t, 2> queue_samples{};
  std::array<JitterDuration, 2> queue{};
  for (std::size_t i = 0; i < count; ++i) {
    queue_samples[i] = queued_samples(*outputs[i]);
    queue[i] = from_us(samples_to_us(queue_samples[i], outputs[i]->config.sample_rate));
  }
  const std::uint64_t queue0_us = whole_us(queue[0]);
  const JitterDuration blockd = from_us(samples_to_us(block.size(), ctx.output_rate));

  if (monitor_listed && !silence && ctx.monitor_drift_compensation) {
    ctx.monitor_drift.record_sample(queue_samples[count - 1]);
    const float factor = ctx.monitor_drift.update_correction();
    ctx.monitor_resampler.apply_drift_factor(factor);
  }

  if (!silence) ctx.jitter.record_latency(elapsed);
  // One target for the block, from the record as it now stands, for every output's decision.
  const auto target = jitter_target(ctx.jitter, budget);
  std::array<JitterDecision, 2> decisions{};
  for (std::size_t i = 0; i < count; ++i) {
    decisions[i] = decide_on_target(ctx.jitter.mode, target, silence, elapsed, queue[i], blockd, budget);
  }
  const JitterDecision& decision0 = decisions[0];
  if (target) {
    ctx.stats.target_latency_us.store(std::max<std::uint64_t>(whole_us(target->value), 1), std::memory_order_relaxed);
  }

  std::optional<MonitorJitterAdjustment> adjustment;
  if (monitor_shares) {
    const JitterDecision& m = decisions[1];
    const std::uint32_t rate = ctx.monitor->config.sample_rate;
    adjustment = silence ? MonitorJitterAdjustment{0, duration_to_samples(m.pad, rate), duration_to_samples(m.trim, rate)}
                         : MonitorJitterAdjustment{duration_to_samples(m.reprime, rate), 0, 0};
  }

  const bool had_before = ctx.stats.had_block.exchange(true, std::memory_order_relaxed);
  const bool silent_before = ctx.stats.last_block_silent.exchange(silence, std::memory_order_relaxed);

  if (!silence) {
    if (target && !ctx.jitter.latencies.empty()) {
      ctx.stats.median_latency_us.store(whole_us(target->median), std::memory_order_relaxed);
      ctx.stats.max_latency_us.store(whole_us(target->maximum), std::memory_order_relaxed);
    }
    ctx.stats.block_latency_us.store(whole_us(elapsed), std::memory_order_relaxed);
    ctx.stats.queue_at_write_us.store(queue0_us, std::memory_order_relaxed);
    const std::uint64_t mark = add_saturating(queue0_us, std::uint64_t{1});
    std::uint64_t old = ctx.stats.min_queue_at_write_us.load(std::memory_order_relaxed);
    while ((old == 0 || mark < old) &&
           !ctx.stats.min_queue_at_write_us.compare_exchange_weak(old, mark, std::memory_order_relaxed)) {
    }
    if (had_before && queue_samples[0] == 0) {
      (silent_before ? ctx.stats.starved_after_silence : ctx.stats.starved_mid_speech)
          .fetch_add(1, std::memory_order_relaxed);
    }
    const std::uint64_t n = duration_to_samples(decision0.reprime, ctx.output_rate);
    if (n > 0) {
      block.insert(block.begin(), n, 0.0f);
      if (side != nullptr) side->insert(side->begin(), n, 0.0f);
      atomic_add_saturating(ctx.stats.reprime_total_us, whole_us(decision0.reprime));
    }
    const bool shave_allowed = ctx.jitter_mode == JitterMode::kAggressive || !ctx.volume_aware;
    if (!shave_allowed && n == 0) {
      const std::size_t cut = leave_out_block_start(
          block, side, static_cast<std::size_t>(duration_to_samples(decision0.catch_up, ctx.output_rate)),
          ctx.output_rate);
      if (cut > 0) {
        const std::uint64_t cut_us = samples_to_us(cut, ctx.output_rate);
        atomic_add_saturating(ctx.stats.catch_up_total_us, cut_us);
        lower_horizons(outputs, monitor_shares ? 1 : count, cut_us);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t rate = outputs[i]->config.sample_rate;
      outputs[i]->cells.quiet_shave_request->store(shave_allowed ? duration_to_samples(decisions[i].shave, rate) : 0,
                                                   std::memory_order_relaxed);
      outputs[i]->cells.quiet_shave_floor->store(duration_to_samples(decisions[i].shave_floor, rate),
                                                 std::memory_order_relaxed);
    }
    return adjustment;
  }

  for (std::size_t i = 0; i < count; ++i) {
    outputs[i]->cells.quiet_shave_request->store(0, std::memory_order_relaxed);
    outputs[i]->cells.quiet_shave_floor->store(0, std::memory_order_relaxed);
  }
  const std::uint64_t pad = duration_to_samples(decision0.pad, ctx.output_rate);
  if (pad > 0) {
    block.insert(block.end(), pad, 0.0f);
    if (side != nullptr) side->insert(side->end(), pad, 0.0f);
    atomic_add_saturating(ctx.stats.silence_pad_total_us, whole_us(decision0.pad));
  }
  const std::uint64_t limit = duration_to_samples(decision0.trim, ctx.output_rate);
  if (limit > 0) {
    std::uint64_t c = 0;
    const std::size_t available = side != nullptr ? std::min(block.size(), side->size()) : block.size();
    while (c < limit && c < available) {
      const std::size_t i = block.size() - 1 - c;
      if (!(std::abs(block[i]) <= kQuietLevel)) break;
      if (side != nullptr && !(std::abs((*side)[side->size() - 1 - c]) <= kQuietLevel)) break;
      ++c;
    }
    if (c > 0) {
      if (block.size() >= c) block.resize(block.size() - c);
      if (side != nullptr && side->size() >= c) side->resize(side->size() - c);
      const std::uint64_t trimmed_us = samples_to_us(c, ctx.output_rate);
      atomic_add_saturating(ctx.stats.silence_trim_total_us, trimmed_us);
      lower_horizons(outputs, count, trimmed_us);
    }
  }
  return adjustment;
}

}  // namespace kivo::audio
