/*
 * Measures the audio thread's timing in one process-wide set of atomic counters and passes audio
 * blocks through whichever effect chain slot is selected. Both runners test the effects switch
 * first: when it is off the block goes to hear_daze_effects unshaped, otherwise they lock the
 * chosen slot, drain queued edits if it is the live one, and process. A contended slot feeds its
 * wait back into the counters through count_lock_wait. Accesses are relaxed, so each cell is exact
 * by itself, but a snapshot taken while a block is being counted may hold only part of that block.
 */
#include "app/live/voice_session/realtime_counters.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/daze_edits.h"

namespace kivo::app {
namespace {

constexpr std::uint64_t kBudgetPermille = 500;
constexpr std::uint64_t kStallGapUs = 20000;
constexpr std::uint64_t kLongLockWaitUs = 1000;
// Compared strictly, so a gain of exactly 0.9 does not count as a guarded block.
constexpr float kGuardGainLimit = 0.9f;

RealtimeCounters g_counters;

// A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a value
// at least as large; a spurious failure only retries.
void raise_max(std::atomic<std::uint64_t>& cell, std::uint64_t value) noexcept {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Needs a cell that rests at its highest value (1000 for the stereo gain); one resting at 0 could
// never record a minimum.
void lower_min(std::atomic<std::uint64_t>& cell, std::uint64_t value) noexcept {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (seen > value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Compares with max - b because a + b would already have wrapped before a test could see it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Multiplies before dividing to keep precision, hence the overflow test first. The result is
// rounded down: 5006 us of 10000 us gives 500, which is not yet above the budget.
std::uint64_t saturating_permille(std::uint64_t part, std::uint64_t whole) noexcept {
  if (whole == 0) return 0;
  if (part > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return part * 1000 / whole;
}

// One exchange, not a load and a store: an increment landing between those two would be erased.
std::uint64_t take(std::atomic<std::uint64_t>& cell, std::uint64_t reset = 0) noexcept {
  return cell.exchange(reset, std::memory_order_relaxed);
}

// The chain's slot, locked: at once when free, else after a counted wait.
ChainSlot::Guard lock_chain(ChainSlot& slot, const base::Clock* clock) noexcept {
  // The free path never touches the clock, which keeps the usual block cheap; `clock` must be set
  // wherever another thread can hold the slot.
  if (std::optional<ChainSlot::Guard> free = slot.try_lock_to_run()) return std::move(*free);
  const auto started = clock->now_monotonic();
  ChainSlot::Guard held = slot.lock_to_run();
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(clock->now_monotonic() - started);
  // A negative count cast to unsigned would become a huge wait and stick as the longest one.
  count_lock_wait(waited.count() > 0 ? static_cast<std::uint64_t>(waited.count()) : 0);
  return held;
}

// A nonzero selector without an alternate chain falls back to the live chain.
bool uses_alternate(const EffectChainRunner& runner) noexcept {
  return runner.chain_selector && runner.chain_selector->load(std::memory_order_relaxed) != 0 &&
         runner.alternate_chain != nullptr;
}

}  // namespace

RealtimeCounters& realtime_counters() noexcept { return g_counters; }

RealtimeCountersSnapshot take_realtime_counters() noexcept {
  RealtimeCounters& c = g_counters;
  RealtimeCountersSnapshot out;
  out.blocks = take(c.blocks);
  out.deadline_misses = take(c.deadline_misses);
  out.budget_overruns = take(c.budget_overruns);
  out.worst_block_time_us = take(c.worst_block_time_us);
  out.worst_load_permille = take(c.worst_load_permille);
  // Both sums are taken here although only their quotient is reported, so the mean covers just the
  // time since the last take: 3000 us of work on 10000 us of audio gives 300.
  const std::uint64_t processing = take(c.processing_time_sum_us);
  const std::uint64_t duration = take(c.audio_duration_sum_us);
  out.mean_load_permille = saturating_permille(processing, duration);
  out.lock_waits = take(c.lock_waits);
  out.long_lock_waits = take(c.long_lock_waits);
  out.longest_lock_wait_us = take(c.longest_lock_wait_us);
  out.stalls = take(c.stalls);
  out.longest_loop_gap_us = take(c.longest_loop_gap_us);
  out.stereo_blocks = take(c.stereo_blocks);
  out.stereo_guard_blocks = take(c.stereo_guard_blocks);
  out.stereo_peak_guard_blocks = take(c.stereo_peak_guard_blocks);
  out.stereo_min_guard_gain_milli = take(c.stereo_min_guard_gain_milli, 1000);
  // Tells a minimum of 1000 that was measured from one that merely means no stereo block ran.
  out.has_stereo_min_gain = out.stereo_blocks > 0;
  return out;
}

void reset_session_realtime_counters() noexcept {
  RealtimeCounters& c = g_counters;
  for (auto* cell : {&c.blocks, &c.deadline_misses, &c.budget_overruns, &c.worst_block_time_us,
                     &c.worst_load_permille, &c.processing_time_sum_us, &c.audio_duration_sum_us, &c.lock_waits,
                     &c.long_lock_waits, &c.longest_lock_wait_us, &c.stalls, &c.longest_loop_gap_us}) {
    cell->store(0, std::memory_order_relaxed);
  }
}

void count_processed_block(std::uint64_t processing_us, std::uint64_t audio_us) noexcept {
  RealtimeCounters& c = g_counters;
  // With a duration of 0 the load would come out as 0 and hide the work. Raised to 1, a block with
  // 5 us of work counts as load 5000 and as a deadline miss.
  audio_us = std::max<std::uint64_t>(audio_us, 1);
  const std::uint64_t load = saturating_permille(processing_us, audio_us);
  c.blocks.fetch_add(1, std::memory_order_relaxed);
  // Sums saturate rather than wrap: a wrapped sum would report a tiny mean load.
  const auto add = [](std::atomic<std::uint64_t>& cell, std::uint64_t value) {
    // fetch_add would wrap, so the saturated sum is computed from `seen` and retried until no
    // other thread has changed the cell in between.
    std::uint64_t seen = cell.load(std::memory_order_relaxed);
    while (!cell.compare_exchange_weak(seen, saturating_add(seen, value), std::memory_order_relaxed)) {
    }
  };
  add(c.processing_time_sum_us, processing_us);
  add(c.audio_duration_sum_us, audio_us);
  raise_max(c.worst_block_time_us, processing_us);
  raise_max(c.worst_load_permille, load);
  if (load > kBudgetPermille) c.budget_overruns.fetch_add(1, std::memory_order_relaxed);
  if (processing_us > audio_us) c.deadline_misses.fetch_add(1, std::memory_order_relaxed);
}

void count_loop_gap(std::uint64_t gap_us) noexcept {
  // The longest gap is kept even below the stall limit: 19999 us can raise it without counting a
  // stall, 20000 us does both.
  raise_max(g_counters.longest_loop_gap_us, gap_us);
  if (gap_us >= kStallGapUs) g_counters.stalls.fetch_add(1, std::memory_order_relaxed);
}

void count_lock_wait(std::uint64_t wait_us) noexcept {
  g_counters.lock_waits.fetch_add(1, std::memory_order_relaxed);
  raise_max(g_counters.longest_lock_wait_us, wait_us);
  if (wait_us >= kLongLockWaitUs) g_counters.long_lock_waits.fetch_add(1, std::memory_order_relaxed);
}

void hear_daze_effects(const EffectChainRunner& runner, std::span<const float> block, std::uint32_t sample_rate) noexcept {
  if (!runner.live_chain) return;
  const bool alternate = uses_alternate(runner);
  ChainSlot::Guard chain = lock_chain(alternate ? *runner.alternate_chain : *runner.live_chain, runner.clock);
  chain->hear(block, sample_rate);
}

void run_daze_effects_mono(const EffectChainRunner& runner, std::span<float> block, std::uint32_t sample_rate) noexcept {
  if (!runner.dsp_enabled || !runner.dsp_enabled->load(std::memory_order_relaxed)) {
    hear_daze_effects(runner, block, sample_rate);
    return;
  }
  // The selector is read once, so the slot that gets locked and the decision to drain edits agree
  // even if the selector changes meanwhile.
  const bool alternate = uses_alternate(runner);
  ChainSlot::Guard chain = lock_chain(alternate ? *runner.alternate_chain : *runner.live_chain, runner.clock);
  // Drained under the chain's lock and before processing, so this block already sounds with the
  // edits. While the alternate runs they stay queued, since they belong to the live chain.
  if (!alternate) dsp::apply_pending_daze_edits(*chain);
  chain->process_in_place(block, sample_rate);
}

void run_daze_effects_stereo(const EffectChainRunner& runner, std::span<float> mid, std::span<float> side,
                             std::uint32_t sample_rate) noexcept {
  // With effects off only `mid` is heard; `side` keeps what the caller put there and no stereo
  // counter moves.
  if (!runner.dsp_enabled || !runner.dsp_enabled->load(std::memory_order_relaxed)) {
    hear_daze_effects(runner, mid, sample_rate);
    return;
  }
  const bool alternate = uses_alternate(runner);
  ChainSlot::Guard chain = lock_chain(alternate ? *runner.alternate_chain : *runner.live_chain, runner.clock);
  if (!alternate) dsp::apply_pending_daze_edits(*chain);
  chain->process_into(mid, side, sample_rate);
  // No reported gains count as 1.0: the block still raises stereo_blocks but neither guard
  // counter.
  const std::optional<dsp::SideGains> gains = chain->take_protection_gains();
  const float guard = gains ? gains->min_side_gain : 1.0f;
  const float peak = gains ? gains->min_peak_gain : 1.0f;
  RealtimeCounters& c = g_counters;
  c.stereo_blocks.fetch_add(1, std::memory_order_relaxed);
  if (guard < kGuardGainLimit) c.stereo_guard_blocks.fetch_add(1, std::memory_order_relaxed);
  if (peak < kGuardGainLimit) c.stereo_peak_guard_blocks.fetch_add(1, std::memory_order_relaxed);
  // Clamped first because a negative gain would turn into a huge unsigned number; 0.873 is stored
  // as 873.
  lower_min(c.stereo_min_guard_gain_milli,
            static_cast<std::uint64_t>(std::lround(std::clamp(guard, 0.0f, 1.0f) * 1000.0f)));
}

void set_daze_edit_drain(bool active, ChainSlot& live_chain) noexcept {
  // The switch is flipped before the queues are inspected, so edits queued up to that point are
  // seen by the check below.
  const bool was_active = dsp::set_daze_edits_accepting(active);
  // Goes on only when draining changes from on to off with something queued; turning it on, or off
  // twice, never takes the chain's lock.
  if (!was_active || active || (dsp::pending_daze_edits() == 0 && dsp::live_chain_edits().pending() == 0)) return;
  ChainSlot::Guard chain = live_chain.lock_to_run();
  dsp::apply_pending_daze_edits(*chain);
}

}  // namespace kivo::app
