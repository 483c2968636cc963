#pragma once
// The live session's real-time counters and the two runners of the live effect chain.
//
//   EffectChainRunner runner{live.dsp_effects_enabled, live.engine.effect_chain_selector,
//                            live.live_effect_chain, live.alternate_effect_chain, &clock};
//   run_daze_effects_mono(runner, block, 48000);        // audio thread, once per block
//   RealtimeCountersSnapshot taken = take_realtime_counters();   // any thread: read and reset
//
// The counters are process-wide atomics: the audio thread raises them with increments and atomic
// maxima and minima, a reader takes them with exchanges, so nothing raised between two takes is
// lost or counted twice.
//
// The chain's lock is the one lock the audio thread shares with command threads: a runner takes
// it without waiting when it is free; only when a command holds it does the runner read the clock,
// wait, and count the wait. The runners allocate nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "kivo-base/clock.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::app {

struct RealtimeCounters {
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> deadline_misses{0};
  std::atomic<std::uint64_t> budget_overruns{0};
  std::atomic<std::uint64_t> worst_block_time_us{0};
  std::atomic<std::uint64_t> worst_load_permille{0};
  std::atomic<std::uint64_t> processing_time_sum_us{0};
  std::atomic<std::uint64_t> audio_duration_sum_us{0};
  std::atomic<std::uint64_t> lock_waits{0};
  std::atomic<std::uint64_t> long_lock_waits{0};
  std::atomic<std::uint64_t> longest_lock_wait_us{0};
  std::atomic<std::uint64_t> stalls{0};
  std::atomic<std::uint64_t> longest_loop_gap_us{0};
  std::atomic<std::uint64_t> stereo_blocks{0};
  std::atomic<std::uint64_t> stereo_guard_blocks{0};
  std::atomic<std::uint64_t> stereo_peak_guard_blocks{0};
  std::atomic<std::uint64_t> stereo_min_guard_gain_milli{1000};
};

// The process's counters.
RealtimeCounters& realtime_counters() noexcept;

struct RealtimeCountersSnapshot {
  bool has_stereo_min_gain = false;  // stereo blocks were counted
  std::uint64_t stereo_min_guard_gain_milli = 1000;
  std::uint64_t blocks = 0;
  std::uint64_t deadline_misses = 0;
  std::uint64_t budget_overruns = 0;
  std::uint64_t worst_block_time_us = 0;
  std::uint64_t worst_load_permille = 0;
  std::uint64_t mean_load_permille = 0;  // processing sum x 1000 / duration sum; 0 without duration
  std::uint64_t lock_waits = 0;
  std::uint64_t long_lock_waits = 0;
  std::uint64_t longest_lock_wait_us = 0;
  std::uint64_t stalls = 0;
  std::uint64_t longest_loop_gap_us = 0;
  std::uint64_t stereo_blocks = 0;
  std::uint64_t stereo_guard_blocks = 0;
  std::uint64_t stereo_peak_guard_blocks = 0;
};

// Reads and resets every counter to its reset value.
RealtimeCountersSnapshot take_realtime_counters() noexcept;

// Sets the block, deadline, load, timing, lock-wait and loop-gap counters to 0 (the stereo
// counters keep theirs); at every session start.
void reset_session_realtime_counters() noexcept;

// Raises the per-block counters for one chunk: `processing_us` of work on `audio_us` of audio
// (at least 1). Load = processing x 1000 / audio per mille; above 500 is a budget overrun, a
// processing time above the audio's duration a deadline miss.
void count_processed_block(std::uint64_t processing_us, std::uint64_t audio_us) noexcept;

// Raises the loop-gap counters for the gap between two iterations (20 ms or more is a stall).
void count_loop_gap(std::uint64_t gap_us) noexcept;

// Raises the lock-wait counters for one wait (1000 us or more is a long wait).
void count_lock_wait(std::uint64_t wait_us) noexcept;

using ChainSlot = audio::ChainSlot;

// What a runner reads: the effects switch, the chain choice and the two slots.
struct EffectChainRunner {
  std::shared_ptr<std::atomic<bool>> dsp_enabled;
  std::shared_ptr<std::atomic<std::uint64_t>> chain_selector;  // 0: the live chain, else the alternate
  std::shared_ptr<ChainSlot> live_chain;
  std::shared_ptr<ChainSlot> alternate_chain;
  const base::Clock* clock = nullptr;
};

// The chain on one mono block in place; while effects are off the chain only keeps the block as
// input it may prime itself with (`EffectChain::hear`). Pending live edits are applied first, to
// the live chain only.
void run_daze_effects_mono(const EffectChainRunner& runner, std::span<float> block, std::uint32_t sample_rate) noexcept;

// The chain on one block producing mid (in place) and side, with the stereo counters of the
// chain's protection gains; while effects are off, as the mono runner.
void run_daze_effects_stereo(const EffectChainRunner& runner, std::span<float> mid, std::span<float> side,
                             std::uint32_t sample_rate) noexcept;

// The chain that would run keeps `block`, a block of its input it does not shape (the voice
// paused), so that the chain resumed primes itself with the voice it missed.
void hear_daze_effects(const EffectChainRunner& runner, std::span<const float> block, std::uint32_t sample_rate) noexcept;

// Publishes whether the audio thread drains live edits into the running live chain (commands that
// edit a running graph read it to choose a live edit or a rebuild). Turning it off while edits are
// queued (on the live edit channel or the live slot's edit queue) applies them at once under the
// chain's lock, so that none sent meanwhile is lost.
void set_daze_edit_drain(bool active, ChainSlot& live_chain) noexcept;

}  // namespace kivo::app
