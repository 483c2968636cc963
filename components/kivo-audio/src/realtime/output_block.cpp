/*
 * Takes a converted block to the primary and monitor outputs. process_output_block is the main
 * entry: it brings the samples to the output rate, runs the effect hooks, fades, and then delivers
 * along a mono or a stereo path, chosen by whether run_effect_hooks returned a side block.
 * process_fast_voice_output_block resamples its input first and then goes through that same entry.
 * The steps pass work on through the scratch vectors in RealtimeState, so blocks of one state must
 * be processed one at a time. Counters, load figures and log lines follow after delivery, so a
 * block that failed to resample leaves them untouched.
 */
#include "kivo-audio/output_block.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "kivo-audio/output_writer.h"
#include "kivo-audio/voice_handover.h"
#include "sample_convert.h"

namespace kivo::audio {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr std::uint32_t kFastVoiceRate = 24000;    // Hz
constexpr std::uint64_t kMetricsEveryBlocks = 100;
// How often a converted voice's speech blocks log the output queue's figures.
constexpr std::uint64_t kLatencyFiguresEveryBlocks = 16;
constexpr std::uint32_t kUnityVolumePercent = 100;
constexpr float kMeterScale = 10000.0f;            // meters hold RMS and peak x 10000
constexpr std::uint32_t kFastVoiceFadeRemaining = 3;
// Upper bounds, percent of the budget, of every load bucket but the last (which takes the rest).
constexpr std::array<std::uint64_t, RealtimeLoadStats::kLoadBuckets - 1> kLoadBucketPercent{50,  60,  70,  80,  90,
                                                                                          100, 110, 125, 150, 200};
// A budget far beyond any block, kept small enough that the jitter step's sums cannot overflow.
constexpr nanoseconds kLongestBudget = nanoseconds::max() / 4;
// Room for one formatted log suffix; the log record itself holds 240 bytes.
constexpr std::size_t kSuffixBytes = 128;

// Zero counts as clean although it is not a normal number, because just the subnormal class is
// rejected. sanitize_into uses this test to decide whether a block has to be copied at all.
bool is_clean(float x) noexcept {
  return std::isfinite(x) && std::fpclassify(x) != FP_SUBNORMAL && x >= -1.0f && x <= 1.0f;
}

std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  // With integer division, b exceeds kU64Max / a exactly when a * b would overflow. The test for
  // zero comes first because it guards that division.
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

// Adds `amount` (saturating) and returns the new value.
std::uint64_t add_fetch_saturating(std::atomic<std::uint64_t>& cell, std::uint64_t amount) noexcept {
  // A failed compare_exchange_weak reloads `current`, so `next` is worked out again from the fresh
  // value. The loop is there for the return value: the caller takes remainders of the count it
  // gets back, and a separate load after the addition could show another thread's increment.
  std::uint64_t current = cell.load();
  std::uint64_t next = 0;
  do {
    next = saturating_add(current, amount);
  } while (!cell.compare_exchange_weak(current, next));
  return next;
}

nanoseconds since(base::Clock::MonotonicTime now, base::Clock::MonotonicTime origin) noexcept {
  // An origin later than `now` gives 0 instead of a negative span. process_output_block relies on
  // this when it casts the microseconds to an unsigned type.
  return now > origin ? duration_cast<nanoseconds>(now - origin) : nanoseconds{0};
}

// The captured block's duration as the jitter step's budget, rounded to the nanosecond; negative
// and NaN durations count as 0.
nanoseconds budget_duration(float seconds) noexcept {
  // Written as a negated comparison because NaN fails every ordering test, so it takes this branch
  // together with zero and negative values.
  if (!(seconds > 0.0f)) return nanoseconds{0};
  const double ns = static_cast<double>(seconds) * 1e9;
  // This has to come before llround, whose result is unspecified for values outside its range.
  // Infinity ends here as well.
  if (ns >= static_cast<double>(kLongestBudget.count())) return kLongestBudget;
  return nanoseconds{std::llround(ns)};
}

// The same duration in whole microseconds, computed in single precision as the load record
// expects (a 10 ms block is exactly 10000), saturating.
std::uint64_t budget_micros(float seconds) noexcept {
  // Single precision matters here: 0.01f is really about 0.0099999998, so in double the product
  // would be 9999.9998 and truncate to 9999, while the float product rounds to exactly 10000.
  const float us = seconds * 1e6f;
  if (!(us > 0.0f)) return 0;
  // Converting a float of 2^64 or more to a 64-bit integer is undefined behaviour, so such values,
  // infinity among them, are caught before the cast.
  if (us >= 0x1p64f) return kU64Max;
  return static_cast<std::uint64_t>(us);
}

std::uint32_t meter_value(double x) noexcept {
  const double scaled = std::round(x * static_cast<double>(kMeterScale));
  if (!(scaled > 0.0)) return 0;
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

// RMS and peak of the finite samples; a non-finite sample or one at full scale or beyond clips.
void write_meters(RealtimeState& state, std::span<const float> block) noexcept {
  double sum = 0.0;
  float peak = 0.0f;
  bool clipped = false;
  for (const float x : block) {
    // Skipping a non-finite sample keeps one NaN from turning the whole sum into NaN. The sample
    // still counts in the divisor below, so three samples at 0.5 and one NaN give sqrt(0.75 / 4),
    // about 0.433, which is stored as 4330.
    if (!std::isfinite(x)) {
      clipped = true;
      continue;
    }
    const float magnitude = std::abs(x);
    sum += static_cast<double>(x) * static_cast<double>(x);
    peak = std::max(peak, magnitude);
    if (magnitude >= 1.0f) clipped = true;
  }
  const double rms = block.empty() ? 0.0 : std::max(std::sqrt(sum / static_cast<double>(block.size())), 0.0);
  state.output_rms->store(meter_value(rms));
  state.output_peak->store(meter_value(static_cast<double>(peak)));
  state.output_clipped->store(clipped);
}

// The linear fade of a running tail fade: `fade_remaining` counts the blocks left (3, 2, 1; 0
// reads as 1). Modes 1 and 2 spread the fade over three blocks, mode 3 over one; any other mode
// leaves the block alone.
void apply_tail_fade(std::vector<float>& block, std::uint32_t mode, std::uint32_t fade_remaining) noexcept {
  if (block.empty() || mode < 1 || mode > 3) return;
  const std::uint32_t steps = mode == 3 ? 1 : 3;
  // Clamping k to 1..steps keeps `k - 1` from wrapping around and treats a count above 3 as 3. In
  // modes 1 and 2 the gain runs from 1 to 2/3 with three blocks left, from 2/3 to 1/3 with two and
  // from 1/3 to 0 with one, so each block starts at the gain where the one before it ended.
  const std::uint32_t k = std::min(steps, std::max(fade_remaining, 1u));
  const float g0 = static_cast<float>(k) / static_cast<float>(steps);
  const float g1 = static_cast<float>(k - 1) / static_cast<float>(steps);
  // The last index is raised to at least 1 so that a block of one sample does not divide by zero;
  // that sample gets the starting gain g0.
  const float last = static_cast<float>(std::max<std::size_t>(block.size() - 1, 1));
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] *= g0 + (static_cast<float>(i) / last) * (g1 - g0);
  }
}

// The mono block after the jitter step through the output stage (limiter on) or the plain
// volume, with the meters: `block` itself when it passes unchanged, else `out`.
std::span<const float> apply_output_volume(RealtimeState& state, const std::vector<float>& block,
                                           std::vector<float>& out) {
  const std::uint32_t percent = state.output_volume_percent->load();
  // The stage fills the meter cells itself, so write_meters is not called on this path. Its mid
  // block is copied to `out` while the lock is held, because the returned span is used after the
  // lock has been released.
  if (state.output_limiter_enabled) {
    auto stage = state.output_stage.lock();
    stage->process_block(state.output_rate, true, percent, block, std::nullopt,
                         OutputMeterCells{*state.output_rms, *state.output_peak, *state.output_clipped});
    const std::span<const float> limited = stage->mid_block();
    out.assign(limited.begin(), limited.end());
    return out;
  }
  if (percent == kUnityVolumePercent) {
    // The meters read the block before it is sanitized. Afterwards the samples that should raise
    // the clipped flag would already have been replaced.
    write_meters(state, block);
    return sanitize_into(block, out);
  }
  const float gain = static_cast<float>(percent) / 100.0f;
  out.resize(block.size());
  std::transform(block.begin(), block.end(), out.begin(), [gain](float x) { return x * gain; });
  // Metering comes after the gain but before cleaning, so a sample of 0.8 at 150 percent is seen
  // as 1.2 and sets the clipped flag.
  write_meters(state, out);
  for (float& x : out) x = clean_sample(x);
  return out;
}

// The monitor's own copy of a mono block, at its rate and volume. `source` is the block
// before the output volume, or the conservative copy that `adjustment` shapes.
void push_monitor_block(RealtimeState& state, std::span<const float> source,
                        const std::optional<MonitorJitterAdjustment>& adjustment,
                        const std::optional<CapturePair>& marker) {
  // The monitor slot stays locked until the push is done, so `output` cannot be swapped out by a
  // route change in between. Without a monitor output the block is dropped here.
  auto monitor = state.monitor_output.lock();
  if (!monitor->has_value()) return;
  PlaybackStream& output = **monitor;
  const std::uint32_t monitor_rate = *state.monitor_rate.lock();
  OutputBlockScratch& scratch = state.output_block_scratch;

  std::vector<float>& shaped = scratch.monitor_shaped;
  std::span<const float> to_scale = source;
  // At equal rates the source is passed on without a copy unless an adjustment has to change it.
  // The adjustment then works on `shaped`, which leaves the caller's block as it was for the echo
  // reference and the counters.
  if (monitor_rate == state.output_rate) {
    if (adjustment) {
      shaped.assign(source.begin(), source.end());
      apply_monitor_jitter_adjustment(output, shaped, *adjustment);
      to_scale = shaped;
    }
  } else {
    const std::span<const float> sanitized = sanitize_into(source, scratch.monitor_sanitized);
    bool resampled = false;
    {
      auto resampler = state.monitor_resampler.lock();
      resampled =
          resample_variable_block(*resampler, sanitized, state.output_rate, monitor_rate, shaped).has_value();
    }
    if (!resampled) {
      // A failed conversion costs the monitor this one block and raises the flag; the caller gets
      // no error. On the mono path the primary output has already received its block by now.
      state.monitor_resample_failed->store(true);
      return;
    }
    if (adjustment) apply_monitor_jitter_adjustment(output, shaped, *adjustment);
    to_scale = shaped;
  }
  scale_monitor_block_into(state, to_scale, scratch.monitor_scaled);
  push_playback_block(output, scratch.monitor_scaled, std::nullopt, marker);
}

// A mono block after the fade: jitter, output volume and meters, both pushes, the echo reference.
// `monitor_copy`: the conservative monitor copy, when one was kept.
void deliver_mono_block(RealtimeState& state, std::vector<float>& block, const std::vector<float>* monitor_copy,
                        bool silence, nanoseconds elapsed, nanoseconds budget,
                        const std::optional<CapturePair>& marker) {
  // The jitter step changes `block` in place and returns what the monitor needs to shape its own
  // copy. If no copy was kept, the adjustment is dropped and the monitor is given the block
  // already shaped for the primary; keeping both would apply jitter to that block twice.
  std::optional<MonitorJitterAdjustment> adjustment =
      apply_output_jitter(state, block, nullptr, silence, elapsed, budget);
  if (monitor_copy == nullptr) adjustment.reset();
  remember_voice_output(state, block);

  const std::span<const float> output = apply_output_volume(state, block, state.output_block_scratch.output);
  {
    // The primary lock ends with this scope, before push_monitor_block takes the monitor lock, so
    // the two are not held together here.
    auto primary = state.primary_output.lock();
    if (primary->has_value()) push_playback_block(**primary, output, std::nullopt, marker);
  }
  if (state.monitor_enabled->load()) {
    const std::span<const float> source =
        adjustment ? std::span<const float>(*monitor_copy) : std::span<const float>(block);
    push_monitor_block(state, source, adjustment, marker);
  }
  // The reference is the block after the output volume, as pushed to the primary, and it is fed
  // even when no primary output exists.
  feed_echo_reference(state, output, state.output_rate);
}

// A stereo pair after the fade: jitter on both blocks, then the stereo writer.
void deliver_stereo_block(RealtimeState& state, std::vector<float>& mid, std::vector<float>& side,
                          bool keep_monitor_copy, bool silence, nanoseconds elapsed, nanoseconds budget,
                          const std::optional<CapturePair>& marker) {
  OutputBlockScratch& scratch = state.output_block_scratch;
  state.handover.recent.clear();  // Pause hands a stereo voice over through the callback's fade alone
  // Both copies must be made before apply_output_jitter, which reshapes mid and side in place.
  if (keep_monitor_copy) {
    scratch.monitor_copy.assign(mid.begin(), mid.end());
    scratch.side_copy.assign(side.begin(), side.end());
  }
  const std::optional<MonitorJitterAdjustment> adjustment =
      apply_output_jitter(state, mid, &side, silence, elapsed, budget);
  std::optional<StereoMonitorFeed> feed;
  if (adjustment && keep_monitor_copy) {
    // The feed holds spans into the scratch vectors instead of owning samples, so those vectors
    // must stay unchanged until write_stereo_output_block returns.
    feed = StereoMonitorFeed{scratch.monitor_copy, std::span<const float>(scratch.side_copy), *adjustment};
  }
  write_stereo_output_block(state, mid, std::span<const float>(side), feed, marker);
}

// The processing-time histogram, the load record and the deadline count of a speech block.
void record_speech_block(RealtimeState& state, std::uint64_t time_us, std::uint64_t budget_us) noexcept {
  RealtimeShared& shared = *state.shared;
  RealtimeLoadStats& stats = *state.processing_stats;
  shared.processing_time_us.record(time_us);
  saturating_increment(shared.timed_blocks);

  stats.last_time_us.store(time_us);
  // A running average with weight 1/8 for the new block: 800 followed by 1600 gives (800 * 7 +
  // 1600) / 8 = 900. A stored 0 reads as no value yet, so the first time is taken whole. Load and
  // store are separate steps, so two concurrent writers could lose an update.
  const std::uint64_t smoothed = stats.smoothed_time_us.load();
  stats.smoothed_time_us.store(smoothed == 0 ? time_us
                                             : saturating_add(multiply_saturating(smoothed, 7), time_us) / 8);
  stats.budget_us.store(budget_us);
  saturating_increment(stats.blocks);
  // A block that takes exactly its budget is still in time. With a budget of 0, any time above 0
  // counts as a miss.
  const bool over_budget = time_us > budget_us;
  if (over_budget) saturating_increment(stats.over_budget_blocks);

  // Starts at the last bucket, which therefore takes loads above the highest bound and blocks with
  // no budget. Cross-multiplying avoids a division: 7200 us of 10000 gives 720000, which is above
  // 700000 (70 percent) but not above 800000, so it lands in bucket 3. A load equal to a bound
  // belongs to that bound's bucket.
  std::size_t bucket = RealtimeLoadStats::kLoadBuckets - 1;
  if (budget_us != 0) {
    const std::uint64_t load = multiply_saturating(time_us, 100);
    for (std::size_t i = 0; i < kLoadBucketPercent.size(); ++i) {
      if (load <= multiply_saturating(budget_us, kLoadBucketPercent[i])) {
        bucket = i;
        break;
      }
    }
  }
  saturating_increment(stats.load_buckets[bucket]);
  if (over_budget) saturating_increment(shared.deadline_misses);
}

// The first block after an armed mark records how long it took.
void record_first_output(RealtimeState& state) noexcept {
  RealtimeShared& shared = *state.shared;
  // Zero has a meaning in both cells: no latency recorded yet, and no mark armed. That is why the
  // current time gets 1 added and the stored latency is at least 1. For example, a mark of 5001
  // and a clock at 12000 us record 7000. The exchange from 0 lets just one writer set the figure.
  if (shared.first_output_latency_us.load() != 0) return;
  const std::uint64_t mark = shared.first_output_mark.load();
  if (mark == 0) return;
  const std::uint64_t now_mark = saturating_add(time_mark_micros(*state.clock), 1);
  const std::uint64_t latency = now_mark > mark ? now_mark - mark : 0;
  std::uint64_t expected = 0;
  shared.first_output_latency_us.compare_exchange_strong(expected, std::max<std::uint64_t>(latency, 1));
}

// Formats into `buffer` (cut at its size) without allocating.
template <class... Args>
std::string_view format_into(std::array<char, kSuffixBytes>& buffer, fmt::format_string<Args...> format,
                             Args&&... args) {
  const auto written = fmt::format_to_n(buffer.data(), buffer.size(), format, std::forward<Args>(args)...);
  // format_to_n reports the length the full text would have had, so it is cut to the buffer size.
  // The view points into `buffer`, which has to outlive it.
  return {buffer.data(), std::min(written.size, buffer.size())};
}

void log_metrics(RealtimeState& state, std::uint64_t blocks) {
  RealtimeShared& shared = *state.shared;
  const std::uint64_t total_in = shared.total_input_samples.load();
  const std::uint64_t total_out = shared.total_output_samples.load();
  const double ratio = static_cast<double>(total_out) / static_cast<double>(std::max<std::uint64_t>(total_in, 1));

  // Declared outside the `if` because drift_suffix still points into it when the line is logged.
  // percent_buffer can live inside, since its text is copied into this buffer.
  std::array<char, kSuffixBytes> drift_buffer;
  std::string_view drift_suffix;
  if (shared.capture_drift_compensation.load()) {
    const DriftSnapshot drift = shared.capture_drift.lock()->snapshot();
    std::array<char, kSuffixBytes> percent_buffer;
    const std::string_view percent = format_into(percent_buffer, "{:.2f}%", drift.drift * 100.0f);
    drift_suffix = format_into(drift_buffer, " drift={} correction={:.4f}", percent, drift.factor);
  }
  state.log.log(spdlog::level::debug, "METRICS: {} blocks, total_in={} total_out={} ratio={:.3f} last_time={}us{}",
                blocks, total_in, total_out, ratio, shared.last_processing_us.load(), drift_suffix);

  const auto [primary, monitor] = snapshot_playback_health(state);
  // Without a primary output the health line is left out, even when a monitor is running.
  if (!primary) return;
  std::array<char, kSuffixBytes> monitor_buffer;
  const std::string_view monitor_suffix =
      monitor ? format_into(monitor_buffer,
                            " monitor: sr={} target={} max={} fill={} underruns={} drops={} silence={}/{}",
                            monitor->sample_rate, monitor->target_buffer_fill, monitor->max_buffer_fill,
                            monitor->last_buffered_samples, monitor->underrun_count, monitor->drop_count,
                            monitor->last_silence_frames, monitor->last_callback_frames)
              : std::string_view(" monitor: disabled");
  state.log.log(spdlog::level::debug,
                "PLAYBACK_HEALTH primary: sr={} target={} max={} fill={} underruns={} drops={} silence={}/{}{}",
                primary->sample_rate, primary->target_buffer_fill, primary->max_buffer_fill,
                primary->last_buffered_samples, primary->underrun_count, primary->drop_count,
                primary->last_silence_frames, primary->last_callback_frames, monitor_suffix);
  if (monitor && primary->underrun_count > monitor->underrun_count) {
    state.log.log(spdlog::level::debug, "PRIMARY_ROUTE_UNDERRUNS_EXCEED_MONITOR primary={} monitor={}",
                  primary->underrun_count, monitor->underrun_count);
  }
}

std::optional<PlaybackHealthSnapshot> health_of(Locked<std::optional<PlaybackStream>>& slot) {
  // The lock is held while the figures are copied, which keeps `stream` in place. The counters are
  // loaded one by one and not reset, so a callback running meanwhile can leave them slightly out
  // of step with each other; take_playback_health, in contrast, sets them to 0 as it reads.
  auto output = slot.lock();
  if (!output->has_value()) return std::nullopt;
  const PlaybackStream& stream = **output;
  const PlaybackHealth& health = *stream.cells.health;
  const PlaybackFillTargets targets = PlaybackFillTargets::unpack(stream.cells.fill_targets->load());
  PlaybackHealthSnapshot s;
  s.target_buffer_fill = targets.target_buffer_fill;
  s.max_buffer_fill = targets.max_buffer_fill;
  s.last_buffered_samples = health.last_buffered_samples.load();
  s.max_buffered_samples = health.max_buffered_samples.load();
  s.underrun_count = health.underrun_count.load();
  s.starved_frames = health.starved_frames.load();
  s.drop_count = health.drop_count.load();
  s.last_callback_frames = health.last_callback_frames.load();
  s.last_silence_frames = health.last_silence_frames.load();
  s.total_silence_frames = health.total_silence_frames.load();
  s.callback_count = stream.cells.callback_heartbeat->load();
  s.buffer_fill_duration_us = health.buffer_fill_duration_us.snapshot();
  s.starvation_gaps = health.starvation_gaps.load();
  // A gap still going on is not yet certain to be in the longest figure, so the larger of the two
  // is reported.
  s.longest_gap_frames = std::max(health.longest_gap_frames.load(), health.current_gap_frames.load());
  s.quiet_shaved_frames = health.quiet_shaved_frames.load();
  s.server_underflows = health.server_underflows.load();
  s.sample_rate = stream.config.sample_rate;
  s.channels = stream.config.channels;
  return s;
}

}  // namespace

std::uint64_t time_mark_micros(const base::Clock& clock) noexcept {
  const auto us = duration_cast<microseconds>(clock.now_monotonic().time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Returns `samples` itself when nothing needs cleaning, which includes an empty block, and then
// leaves `out` untouched. Otherwise the result views `out`. The caller must keep both alive while
// using the span, and `samples` must not lie inside `out`, because assign may not read from its
// own vector.
std::span<const float> sanitize_into(std::span<const float> samples, std::vector<float>& out) {
  const auto first_dirty = std::find_if_not(samples.begin(), samples.end(), is_clean);
  if (first_dirty == samples.end()) return samples;
  out.assign(samples.begin(), samples.end());
  // Cleaning starts at the first dirty sample, since those before it have already passed the test.
  for (auto it = out.begin() + (first_dirty - samples.begin()); it != out.end(); ++it) *it = clean_sample(*it);
  return out;
}

SanitizedBlock sanitize_block(std::span<const float> samples) {
  std::vector<float> cleaned;
  const std::span<const float> view = sanitize_into(samples, cleaned);
  // Equal data pointers mean sanitize_into made no copy. The result then borrows the caller's
  // samples and is valid just as long as they are.
  if (view.data() == samples.data()) return samples;
  return cleaned;
}

std::span<const float> view(const SanitizedBlock& block) noexcept {
  if (const auto* borrowed = std::get_if<std::span<const float>>(&block)) return *borrowed;
  return std::get<std::vector<float>>(block);
}

SanitizedBlock scale_monitor_block(RealtimeState& state, std::span<const float> samples) {
  const std::uint32_t percent = state.monitor_volume_percent->load();
  if (percent == kUnityVolumePercent) return sanitize_block(samples);
  const float gain = static_cast<float>(percent) / 100.0f;
  std::vector<float> scaled(samples.size());
  std::transform(samples.begin(), samples.end(), scaled.begin(), [gain](float x) { return clean_sample(x * gain); });
  return scaled;
}

// A returned side block means that stereo output is active, not that a stereo effect ran. If no
// stereo hook ran, the mono hook works on the block and side stays all zero. Hooks are not called
// for an empty block.
std::optional<std::vector<float>> run_effect_hooks(RealtimeState& state, std::vector<float>& block) {
  const auto run_mono_hook = [&] {
    if (block.empty()) return;
    auto hook = state.mono_effect_hook.lock();
    if (hook->has_value()) (**hook)(block, state.output_rate);
  };
  if (!stereo_output_active(state)) {
    run_mono_hook();
    return std::nullopt;
  }
  // Takes the pooled buffer and leaves an empty vector behind, so its memory can be reused without
  // holding the lock while the hook runs. The assign below clears what the last block left in it.
  std::vector<float> side = std::exchange(state.stereo_scratch.lock()->side_pool, {});
  side.assign(block.size(), 0.0f);
  bool stereo_ran = false;
  {
    auto hook = state.stereo_effect_hook.lock();
    if (!block.empty() && hook->has_value()) {
      (**hook)(block, side, state.output_rate);
      stereo_ran = true;
    }
  }
  if (!stereo_ran) run_mono_hook();
  return side;
}

void recycle_side_buffer(RealtimeState& state, std::vector<float> buffer) {
  {
    auto scratch = state.stereo_scratch.lock();
    // Swapping when the returned buffer is larger keeps the greater capacity in the pool, so later
    // blocks seldom need to allocate.
    if (buffer.capacity() > scratch->side_pool.capacity()) std::swap(scratch->side_pool, buffer);
  }
  // `buffer` now holds the smaller of the two and is released here, outside the lock.
}

std::optional<MonitorJitterAdjustment> apply_output_jitter(RealtimeState& state, std::vector<float>& block,
                                                           std::vector<float>* side, bool silence,
                                                           JitterDuration elapsed, JitterDuration budget) {
  const JitterMode mode = state.jitter_mode.load();
  if (mode == JitterMode::kOff) return std::nullopt;
  if (!state.latency_mode.lock()->is_conversion_block()) return std::nullopt;

  // All five locks are held until the call below returns, because the context refers directly to
  // what they guard. A caller must hold none of them. push_monitor_block also takes the monitor
  // output before the resampler; keep that order, since opposite orders on two threads can
  // deadlock.
  auto primary = state.primary_output.lock();
  auto monitor = state.monitor_output.lock();
  const bool monitor_enabled = state.monitor_enabled->load();
  PlaybackStream* primary_stream = primary->has_value() ? &**primary : nullptr;
  PlaybackStream* monitor_stream = monitor_enabled && monitor->has_value() ? &**monitor : nullptr;
  if (primary_stream == nullptr && monitor_stream == nullptr) return std::nullopt;

  auto drift = state.monitor_drift.lock();
  auto resampler = state.monitor_resampler.lock();
  auto jitter = state.jitter.lock();
  OutputJitterContext context{
      .jitter_mode = mode,
      .conversion_block_mode = true,
      .primary = primary_stream,
      .monitor = monitor_stream,
      .monitor_enabled = monitor_enabled,
      .output_rate = state.output_rate,
      .monitor_drift_compensation = state.monitor_drift_compensation.load(),
      .volume_aware = state.shared->volume_aware.load() != 0,
      .jitter = *jitter,
      .stats = state.jitter_stats,
      .monitor_drift = *drift,
      .monitor_resampler = *resampler,
  };
  return apply_output_jitter(context, block, side, silence, elapsed, budget);
}

std::pair<std::optional<PlaybackHealthSnapshot>, std::optional<PlaybackHealthSnapshot>> snapshot_playback_health(
    RealtimeState& state) {
  // Each slot is locked and released in turn, so the two snapshots can come from slightly
  // different moments.
  auto primary = health_of(state.primary_output);
  auto monitor = health_of(state.monitor_output);
  return {std::move(primary), std::move(monitor)};
}

std::expected<void, AudioError> process_output_block(RealtimeState& state, std::span<const float> samples,
                                                     std::uint32_t input_rate, float capture_block_seconds,
                                                     base::Clock::MonotonicTime capture_instant,
                                                     const OutputBlockContext& context) {
  RealtimeShared& shared = *state.shared;
  const std::uint32_t output_rate = state.output_rate;

  // The converted block to the sample, as the capture side gives it: pieces held back here would
  // leave the block short of its time on the output.
  std::vector<float>& block = state.output_block_scratch.block;
  // At equal rates the resampler is neither locked nor used. `samples` must not point into this
  // scratch block, which is overwritten here.
  if (input_rate == output_rate) {
    block.assign(samples.begin(), samples.end());
  } else {
    auto resampler = shared.passthrough_resampler.lock();
    if (auto converted = resample_block_exact(*resampler, samples, input_rate, output_rate, block); !converted) {
      return std::unexpected(AudioError::Resample{input_rate, output_rate, converted.error().text()});
    }
  }

  // The hooks run before the fades so that whatever the effects add is faded along with the voice.
  std::optional<std::vector<float>> side = run_effect_hooks(state, block);

  if (context.fade_active) {
    const std::uint32_t cleanup_mode = shared.tail_cleanup_mode.load();
    apply_tail_fade(block, cleanup_mode, context.fade_remaining);
    if (side) apply_tail_fade(*side, cleanup_mode, context.fade_remaining);
  }
  // The first block after Resume fades in from the dry chunk that would have played in its place.
  crossfade_from_dry_handover(state, block);
  // Decided once, before the jitter step, because the copy has to hold the unshaped block. If the
  // monitor is switched on after this point, it gets the shaped block for this round.
  const bool keep_monitor_copy =
      state.jitter_mode.load() == JitterMode::kConservative && state.monitor_enabled->load();
  // The jitter step counts from the latency origin when there is one, while the processing time
  // further down runs from the capture instant. The two durations can therefore differ for the
  // same block.
  const nanoseconds elapsed =
      since(state.clock->now_monotonic(), context.latency_origin.value_or(capture_instant));
  const nanoseconds budget = budget_duration(capture_block_seconds);
  const bool silence = !context.speech;
  const std::optional<CapturePair> marker = context.speech ? context.marker : std::nullopt;

  if (side) {
    deliver_stereo_block(state, block, *side, keep_monitor_copy, silence, elapsed, budget, marker);
    // The side buffer goes back to the pool after delivery, since the stereo writer was given a
    // span into it.
    recycle_side_buffer(state, std::move(*side));
  } else {
    std::vector<float>* monitor_copy = nullptr;
    if (keep_monitor_copy) {
      monitor_copy = &state.output_block_scratch.monitor_copy;
      monitor_copy->assign(block.begin(), block.end());
    }
    deliver_mono_block(state, block, monitor_copy, silence, elapsed, budget, marker);
  }

  // Read after delivery, so if the jitter step changed the block's length, the totals count the
  // final size.
  const std::uint64_t n = block.size();
  const float block_seconds = output_rate == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(output_rate);
  saturating_increment(shared.total_output_samples, n);
  const std::uint64_t blocks = add_fetch_saturating(shared.output_blocks, 1);

  const auto time = duration_cast<microseconds>(since(state.clock->now_monotonic(), capture_instant));
  const auto time_us = static_cast<std::uint64_t>(time.count());
  shared.last_processing_us.store(time_us);
  if (context.speech) record_speech_block(state, time_us, budget_micros(capture_block_seconds));
  record_first_output(state);
  // The count includes silent blocks, so a silent block 16 logs nothing and the next chance is
  // block 32.
  if (context.speech && blocks % kLatencyFiguresEveryBlocks == 0 && state.jitter_mode.load() != JitterMode::kOff &&
      state.latency_mode.lock()->is_conversion_block()) {
    // What the voice's latency is made of, as the jitter step last saw it (the figures a latency
    // measurement of the program reads from its log).
    const JitterStats& jitter = state.jitter_stats;
    state.log.log(spdlog::level::info,
                  "OUTPUT_LATENCY block_us={} target_us={} median_us={} max_us={} latency_us={} processing_us={} "
                  "queue_us={} caught_up_us={}",
                  budget_micros(capture_block_seconds), jitter.target_latency_us.load(), jitter.median_latency_us.load(),
                  jitter.max_latency_us.load(), jitter.block_latency_us.load(), time_us,
                  jitter.queue_at_write_us.load(), jitter.catch_up_total_us.load());
  }

  state.log.log(spdlog::level::trace, "Final output {} samples at {} Hz = {:.3f}s (capture block {:.3f}s)", n,
                output_rate, block_seconds, capture_block_seconds);
  // The level is checked first because log_metrics takes locks and copies histograms before it
  // logs anything.
  if (blocks % kMetricsEveryBlocks == 0 && state.log.is_enabled(spdlog::level::debug)) log_metrics(state, blocks);
  return {};
}

std::expected<BlockOutcome, AudioError> process_fast_voice_output_block(RealtimeState& state,
                                                                        std::span<const float> samples,
                                                                        const FastVoiceInput& input) {
  const std::uint32_t output_rate = state.output_rate;
  // Uses its own scratch vector because process_output_block overwrites `block` from the samples
  // it is handed. The resampler lock covers the clock adjustment and the conversion together, and
  // is released before delivery.
  std::vector<float>& resampled = state.output_block_scratch.fast_voice;
  {
    auto resampler = state.shared->fast_voice_output_resampler.lock();
    follow_output_clock_for_fast_voice(state, *resampler);
    if (auto converted = resample_variable_block(*resampler, samples, kFastVoiceRate, output_rate, resampled);
        !converted) {
      return std::unexpected(AudioError::Resample{kFastVoiceRate, output_rate, converted.error().text()});
    }
  }
  // With no latency origin, the jitter step counts from prepared_at. fade_remaining is not read
  // while fade_active is false.
  const OutputBlockContext context{
      .marker = input.capture_marker,
      .latency_origin = std::nullopt,
      .fade_remaining = kFastVoiceFadeRemaining,
      .fade_active = false,
      .speech = true,
  };
  // Passing output_rate as the input rate makes process_output_block skip its own conversion, as
  // the samples were resampled above.
  if (auto done = process_output_block(state, resampled, output_rate, input.block_seconds, input.prepared_at, context);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return BlockOutcome{.delivered = true};
}

}  // namespace kivo::audio
