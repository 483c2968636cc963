#pragma once
// Live parameter edits of the running effect chain: a fixed-capacity queue of small edit records
// that command threads fill and that whoever holds the running chain drains into it.
//
//   DazeEdit edit{.param_key = descriptor.key, .activation_id = chain_id, .value = -6.0f,
//                 .match = DazeEditMatch::ByType, .effect_type = *InlineStr96::from("gain")};
//   if (!push_daze_edit(edit)) apply_directly_under_the_chain_lock();   // ring full
//   ...
//   apply_pending_daze_edits(chain);   // audio thread, before each block, holding the chain
//
// A record names its target by effect type and optionally instance id, carries the parameter key
// (a view of a descriptor key of the type's static table, never caller text), the value and the
// chain id it was made against. A record meant for another chain id, naming no effect of the chain,
// naming a key the effect does not declare, or refused by `set_param` is dropped silently.
//
// Threads: any number of producers, serialised by the producer lock (held for one record copy).
// Any number of draining threads; the consumer lock is only ever try-locked, so a drain that finds
// another one running returns at once and the audio thread never blocks here. The caller of a
// drain holds the lock of the chain it passes. A drain allocates nothing and returns after one
// atomic read when nothing is queued. `pending` is counted after a record is published, so a drain
// may pop a record before its push counted it; the counter wraps back.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::dsp {

class EffectChain;

// Up to 96 bytes of text stored inline, zero-filled beyond its length.
struct InlineStr96 {
  static constexpr std::size_t kCapacity = 96;

  std::array<char, kCapacity> bytes{};
  std::uint8_t length = 0;

  // None when `text` is longer than 96 bytes.
  static std::optional<InlineStr96> from(std::string_view text) noexcept;
  // The stored bytes; the empty text when they are not valid UTF-8.
  std::string_view view() const noexcept;
};

enum class DazeEditMatch : std::uint8_t {
  ByType = 0,             // the first effect of `effect_type`
  ByTypeAndInstance = 1,  // the first effect of `effect_type` whose instance id is `instance_id`
};

// One edit; fixed size, owns no heap memory, copied by value.
struct DazeEdit {
  std::string_view param_key;      // a `ParamDescriptor::key` of the type's static table
  std::uint64_t activation_id = 0;  // the chain id the edit was made against
  float value = 0.0f;
  DazeEditMatch match = DazeEditMatch::ByType;
  InlineStr96 instance_id{};  // ByTypeAndInstance only; all zero otherwise
  InlineStr96 effect_type{};
};

// The edit queue with its two locks and counters. The process has one (`daze_edit_channel`);
// tests build their own.
class DazeEditChannel {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Allocates the ring's storage once.
  DazeEditChannel();
  DazeEditChannel(const DazeEditChannel&) = delete;
  DazeEditChannel& operator=(const DazeEditChannel&) = delete;

  // Queues the record; false (nothing queued, nothing counted) when 256 are queued already.
  // Blocks on the producer lock; a poisoned producer lock is used as it is.
  bool push(const DazeEdit& edit);
  // Applies every queued record to `chain`, oldest first. Returns at once when nothing is pending,
  // when another thread is draining, or when the consumer lock is poisoned. Never blocks or
  // allocates.
  void apply_pending(EffectChain& chain) noexcept;

  bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }
  // Exchanges the flag; returns the previous state.
  bool set_accepting(bool accepting) noexcept { return accepting_.exchange(accepting, std::memory_order_acq_rel); }
  // Records pushed and not yet popped (may briefly read one high while a push is finishing).
  std::uint64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }

  // Test seam: the consumer lock, to hold it or poison it.
  base::PoisonMutex<SpscConsumer<DazeEdit>>& consumer_lock_for_testing() noexcept { return consumer_; }

 private:
  DazeEditChannel(SpscRing<DazeEdit>::Ends ends);

  base::PoisonMutex<SpscProducer<DazeEdit>> producer_;
  base::PoisonMutex<SpscConsumer<DazeEdit>> consumer_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<bool> accepting_{false};
};

// The process-wide channel, created on first use by any caller and never destroyed.
DazeEditChannel& daze_edit_channel();

// The process-wide channel's operations. `apply_pending_daze_edits` also drains `live_chain_edits()`
// into the same chain.
bool push_daze_edit(const DazeEdit& edit);
void apply_pending_daze_edits(EffectChain& chain) noexcept;
bool daze_edits_accepting() noexcept;
bool set_daze_edits_accepting(bool accepting) noexcept;
std::uint64_t pending_daze_edits() noexcept;

}  // namespace kivo::dsp
