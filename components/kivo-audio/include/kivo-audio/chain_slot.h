#pragma once
// The slot an effect chain runs from: the chain behind its own lock, and what the last holder left
// it as, published so that a watcher or a control thread reads it without taking the lock.
//
//   ChainSlot slot;
//   { auto held = slot.lock(); held->prepare(48000); }   // control: one short step, then released
//   { auto held = slot.lock_to_run(); held->process_in_place(block, 48000); }   // the runner
//   ChainSlot::Reading seen = slot.reading();             // any thread, never takes the lock
//   std::vector<dsp::ControlTraceEntry> knobs = slot.macros();   // control, never the chain's lock
//
// Every release of the lock publishes a `Reading` of the chain as the holder leaves it. The
// publication is a sequence count over atomics: the releasing holder writes it without waiting
// (holders are serialised by the lock); a reader retries while a release is being published, so
// it never mixes two releases. What a holder does now is not in the reading until it releases.
//
// A release of `lock` also copies the macros of the chain's plan into a mirror behind a lock of
// its own, which the runner's `lock_to_run` never takes: a control thread that only reads the
// reading or the macros takes no lock the runner takes. Control and runner still share the
// chain's lock whenever control changes the chain. Whoever changes a macro does so under `lock`;
// running a chain reads its macros and never changes them. The chain's lock inherits priority
// (kivo-base/inheriting_mutex.h). The reading allocates nothing; the mirror allocates on control
// threads only.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo-base/inheriting_mutex.h"
#include "kivo-dsp/control_runtime.h"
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
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), slot_(other.slot_), mirrors_macros_(other.mirrors_macros_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_.owns_lock()) return;
      slot_->publish();
      if (mirrors_macros_) slot_->mirror_macros();
    }

    dsp::EffectChain& operator*() const noexcept { return slot_->chain_; }
    dsp::EffectChain* operator->() const noexcept { return &slot_->chain_; }

   private:
    friend class ChainSlot;
    Guard(std::unique_lock<base::InheritingMutex> held, ChainSlot& slot, bool mirrors_macros)
        : lock_(std::move(held)), slot_(&slot), mirrors_macros_(mirrors_macros) {}
    std::unique_lock<base::InheritingMutex> lock_;
    ChainSlot* slot_;
    bool mirrors_macros_;
  };

  explicit ChainSlot(dsp::EffectChain chain = dsp::EffectChain());
  ChainSlot(const ChainSlot&) = delete;
  ChainSlot& operator=(const ChainSlot&) = delete;

  // Control threads. Waits while another thread holds the lock; the release refreshes `macros`.
  Guard lock();
  // The thread that runs the chain. Waits while another thread holds the lock; the release
  // publishes the reading alone and allocates nothing.
  Guard lock_to_run();
  // As `lock_to_run` when nobody holds the lock, else none; never waits.
  std::optional<Guard> try_lock_to_run();

  // The chain as the last release left it (or as it was made); any thread, without the lock.
  Reading reading() const noexcept;
  // `reading().id`, in one atomic read.
  std::uint64_t held_id() const noexcept { return id_.load(std::memory_order_acquire); }
  // The macros of the chain's plan (`dsp::control_trace`) as the last release of `lock` (or the
  // construction) left them; empty without controls. Control threads; allocates.
  std::vector<dsp::ControlTraceEntry> macros() const;

 private:
  // Under the lock, by the releasing holder.
  void publish() noexcept;
  void mirror_macros();

  base::InheritingMutex mutex_;
  dsp::EffectChain chain_;
  // Odd while a release is being published.
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> id_{0};
  std::atomic<std::uint32_t> sample_rate_{0};
  std::atomic<std::uint32_t> rebuild_checked_rate_{0};
  std::atomic<std::uint8_t> flags_{0};
  // Taken under the chain's lock by a releasing control thread, and alone by `macros`; never by
  // the runner.
  mutable std::mutex macros_mutex_;
  std::vector<dsp::ControlTraceEntry> macros_;
};

}  // namespace kivo::audio
