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
// effect's `param_descriptors()` (or, by its `target`, values of the chain's plan or the effect's
// bypass). Applying one is a `set_param` call per value, which allocates nothing; an effect a
// resort moved is found by its token. A record whose chain id differs from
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
#include <optional>

#include "kivo-base/json.h"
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

  // What the values set. For the plan's values each `param_index` is a position in the list the
  // kind names, and they are set as the graph's live edits set them: clamped to the document's
  // range, a gain or mix glided there over 32 samples, and the control bindings of that value
  // rebased to it. Only `kEffect` and `kEffectBypass` read `effect` and `effect_index`.
  enum class Target : std::uint8_t {
    kEffect,          // positions in the effect's `param_descriptors()`
    kMacros,          // positions in the plan's macros (`control_trace` order), each a new 0..1
    kBranchGainsDb,   // positions in the plan's `branch_gains`, dB
    kBlendMixes,      // positions in the plan's `blends`, 0..1
    kOutputGainDb,    // the plan's output gain (position 0), dB
    kClarityLevelDb,  // the plan's clarity level (position 0), dB
    // The effect bypassed (value 1) or switched on and reset (value 0); position 0.
    kEffectBypass,
  };

  std::uint64_t chain_id = 0;       // the chain the record was made against
  std::uint32_t effect_index = 0;   // the effect's position when the record was made
  const Effect* effect = nullptr;   // identity only
  std::array<Value, kMaxValues> values{};
  std::uint8_t value_count = 0;
  Target target = Target::kEffect;
  // `kEffect`: each value also rebases the control bindings of that parameter of the effect, as an
  // edit of a graph document's bound parameter does.
  bool rebases_bindings = false;

  // Appends one value; false (nothing added) when 16 are held.
  bool add(std::uint16_t param_index, float value) noexcept;
};

// The record that takes an effect from `before`'s parameters to `after`'s as typed live values,
// when every changed key is a descriptor's number that `set_param` takes as the effect's reader
// does: `probe`, an effect holding `before`, is brought there through `set_param` alone and must
// then write `written` (what an effect that read `after` writes). None otherwise; `probe` is then
// unusable. Allocates; for the control thread.
std::optional<ChainEdit> typed_param_edit(Effect& probe, const base::json::Value& before, const base::json::Value& after,
                                          const base::json::Value& written);

// What applying one record to a chain did: dropped (another chain id, its effect gone, or no plan
// for a plan value), or applied with `refused_values` values refused (by the effect, or a position
// the plan does not have).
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
