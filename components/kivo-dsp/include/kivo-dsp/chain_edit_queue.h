#pragma once
// Typed parameter edits of the effects of a running chain: the control side computes and checks
// the values, queues one record per effect, and whoever runs the chain applies the queue before
// its next block.
//
//   ChainEdit edit{.chain_id = running_id, .effect_index = 2, .effect = effect_token};
//   edit.add(gain_db_index, -6.0f);                          // control thread
//   if (auto refused = queue.push(edit); !refused) apply_under_the_chain(refused.error());
//   ...
//   queue.apply_pending(chain);                              // audio thread, at block start
//
// A record names the chain id it was made against, the effect's position in
// `EffectChain::effects()` and the effect itself as an identity token (its address, compared and
// never dereferenced), and carries up to 16 values, each addressed by its position in that
// effect's `param_descriptors()`. Applying one is a `set_param` call per value, which allocates
// nothing; an effect a resort moved is found by its token. A record whose chain id differs from
// the chain's or whose effect is no longer in the chain is dropped and counted in `stale_count`;
// a value the effect refuses is counted in `refused_count` and the rest of the record applies.
//
// Threads: producers are serialised by the producer lock, which no drain takes; drains by an
// atomic claim, so a drain that finds another one running returns at once and never waits. A push
// copies one record; a drain pops and applies without allocating and returns after one atomic
// read when nothing is queued. The ring's storage is allocated once, at construction. The caller
// of a drain has the chain to itself for the drain.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>

#include "kivo-dsp/spsc_ring.h"

namespace kivo::dsp {

class Effect;
class EffectChain;

// The values to set on one effect; fixed size, owns no heap memory.
struct ChainEdit {
  static constexpr std::size_t kMaxValues = 16;

  struct Value {
    std::uint16_t param_index = 0;  // position in the effect's `param_descriptors()`
    float value = 0.0f;
  };

  std::uint64_t chain_id = 0;       // the chain the record was made against
  std::uint32_t effect_index = 0;   // the effect's position when the record was made
  const Effect* effect = nullptr;   // identity only
  std::array<Value, kMaxValues> values{};
  std::uint8_t value_count = 0;
  // The record moves macros of the chain's plan instead: each value's `param_index` is a position
  // in the plan's macros (`control_trace` order), its value the macro's new position 0..1, which the
  // plan's controls apply from the next block on. `effect` and `effect_index` are not read.
  bool targets_macros = false;

  // Appends one value; false (nothing added) when 16 are held.
  bool add(std::uint16_t param_index, float value) noexcept;
};

// What applying one record to a chain did: dropped (another chain id, or its effect is gone), or
// applied with `refused_values` values the effect refused.
struct ChainEditOutcome {
  bool is_stale = false;
  std::uint32_t refused_values = 0;
};

// Applies one record as a drain does; the caller has the chain to itself. Never blocks or
// allocates.
ChainEditOutcome apply_chain_edit(EffectChain& chain, const ChainEdit& edit) noexcept;

class ChainEditQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  ChainEditQueue();
  ChainEditQueue(const ChainEditQueue&) = delete;
  ChainEditQueue& operator=(const ChainEditQueue&) = delete;

  // Queues the record, or hands it back when 256 are queued already, so that the caller applies
  // it another way or reports it; nothing is dropped here. Blocks only on other producers.
  std::expected<void, ChainEdit> push(const ChainEdit& edit);
  // Applies every queued record to `chain`, oldest first. Returns at once when nothing is queued
  // or another drain is running. Never blocks or allocates.
  void apply_pending(EffectChain& chain) noexcept;

  // Records pushed and not yet drained (may briefly read one high while a push is finishing).
  std::uint64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // Records dropped because their chain or effect is gone, since construction.
  std::uint64_t stale_count() const noexcept { return stale_.load(std::memory_order_relaxed); }
  // Values the effect refused, since construction.
  std::uint64_t refused_count() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  explicit ChainEditQueue(SpscRing<ChainEdit>::Ends ends);

  std::mutex producer_lock_;
  SpscProducer<ChainEdit> producer_;
  SpscConsumer<ChainEdit> consumer_;
  std::atomic<bool> draining_{false};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> stale_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// The queue of the live chain slot, created on first use and never destroyed; drained with the
// live edit channel by `apply_pending_daze_edits`.
ChainEditQueue& live_chain_edits();

}  // namespace kivo::dsp
