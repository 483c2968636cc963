#pragma once
// The slot an effect chain runs from: the chain behind its own lock, and what the last holder left
// it as, published so that a watcher reads it without taking the lock.
//
//   ChainSlot slot;
//   { auto held = slot.lock(); held->prepare(48000); }   // one short step, then released
//   ChainSlot::Reading seen = slot.reading();             // any thread, never takes the lock
//
// Every release of the lock publishes a `Reading` of the chain as the holder leaves it. The
// publication is a sequence count over atomics: the releasing holder writes it without waiting
// (holders are serialised by the lock); a reader retries while a release is being published, so
// it never mixes two releases. What a holder does now is not in the reading until it releases.
// The lock inherits priority (kivo-base/inheriting_mutex.h). Allocates nothing after construction.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kivo-base/inheriting_mutex.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::audio {

class ChainSlot {
 public:
  // The chain as a release of the lock left it.
  struct Reading {
    std::uint64_t id = 0;
    // The rate of the chain's last accepted block, Hz; 0 before any.
    std::uint32_t sample_rate = 0;
    // The rate `needs_rate_rebuild` was asked about: `sample_rate`, else the rate the chain was
    // last prepared for; 0 when neither (then nothing needs a rebuild).
    std::uint32_t rebuild_checked_rate = 0;
    // Some effect must be rebuilt to run at `rebuild_checked_rate` (`Effect::needs_rate_rebuild`).
    bool needs_rate_rebuild = false;
    bool has_plan = false;
    bool is_auto_ordered = false;  // the plan orders itself (a flat preset compiled as a graph)

    friend bool operator==(const Reading&, const Reading&) = default;
  };

  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)), slot_(other.slot_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock()) slot_->publish();
    }

    dsp::EffectChain& operator*() const noexcept { return slot_->chain_; }
    dsp::EffectChain* operator->() const noexcept { return &slot_->chain_; }

   private:
    friend class ChainSlot;
    Guard(std::unique_lock<base::InheritingMutex> held, ChainSlot& slot) : lock_(std::move(held)), slot_(&slot) {}
    std::unique_lock<base::InheritingMutex> lock_;
    ChainSlot* slot_;
  };

  explicit ChainSlot(dsp::EffectChain chain = dsp::EffectChain());
  ChainSlot(const ChainSlot&) = delete;
  ChainSlot& operator=(const ChainSlot&) = delete;

  // Waits while another thread holds the lock.
  Guard lock();
  // The guard when nobody holds the lock, else none; never waits.
  std::optional<Guard> try_lock();

  // The chain as the last release left it (or as it was made); any thread, without the lock.
  Reading reading() const noexcept;
  // `reading().id`, in one atomic read.
  std::uint64_t held_id() const noexcept { return id_.load(std::memory_order_acquire); }

 private:
  // Under the lock, by the releasing holder.
  void publish() noexcept;

  base::InheritingMutex mutex_;
  dsp::EffectChain chain_;
  // Odd while a release is being published.
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> id_{0};
  std::atomic<std::uint32_t> sample_rate_{0};
  std::atomic<std::uint32_t> rebuild_checked_rate_{0};
  std::atomic<std::uint8_t> flags_{0};
};

}  // namespace kivo::audio
