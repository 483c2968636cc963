#include "kivo-audio/chain_slot.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace kivo::audio {
namespace {

constexpr std::uint8_t kNeedsRateRebuild = 1;
constexpr std::uint8_t kHasPlan = 2;
constexpr std::uint8_t kAutoOrdered = 4;

}  // namespace

ChainSlot::ChainSlot(dsp::EffectChain chain) : chain_(std::move(chain)) {
  publish();
  mirror_macros();
}

ChainSlot::Guard ChainSlot::lock() { return Guard(std::unique_lock<base::InheritingMutex>(mutex_), *this, true); }

ChainSlot::Guard ChainSlot::lock_to_run() {
  return Guard(std::unique_lock<base::InheritingMutex>(mutex_), *this, false);
}

std::optional<ChainSlot::Guard> ChainSlot::try_lock_to_run() {
  std::unique_lock<base::InheritingMutex> held(mutex_, std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  return Guard(std::move(held), *this, false);
}

std::vector<dsp::ControlTraceEntry> ChainSlot::macros() const {
  const std::lock_guard held(macros_mutex_);
  return macros_;
}

void ChainSlot::mirror_macros() {
  const dsp::GraphPlan* plan = chain_.plan();
  std::vector<dsp::ControlTraceEntry> macros = plan != nullptr ? dsp::control_trace(*plan) : std::vector<dsp::ControlTraceEntry>();
  const std::lock_guard held(macros_mutex_);
  macros_.swap(macros);
}

void ChainSlot::publish() noexcept {
  const std::uint32_t rate = chain_.sample_rate();
  const std::uint32_t checked = rate != 0 ? rate : chain_.prepared_rate();
  const bool needs = checked != 0 && std::ranges::any_of(chain_.effects(), [checked](const auto& effect) {
                       return effect->needs_rate_rebuild(checked);
                     });
  const dsp::GraphPlan* plan = chain_.plan();
  const std::uint8_t flags = (needs ? kNeedsRateRebuild : 0) | (plan != nullptr ? kHasPlan : 0) |
                             (plan != nullptr && plan->auto_ordered ? kAutoOrdered : 0);

  const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  id_.store(chain_.id(), std::memory_order_release);
  sample_rate_.store(rate, std::memory_order_relaxed);
  rebuild_checked_rate_.store(checked, std::memory_order_relaxed);
  flags_.store(flags, std::memory_order_relaxed);
  sequence_.store(sequence + 2, std::memory_order_release);
}

ChainSlot::Reading ChainSlot::reading() const noexcept {
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    Reading seen;
    seen.id = id_.load(std::memory_order_relaxed);
    seen.sample_rate = sample_rate_.load(std::memory_order_relaxed);
    seen.rebuild_checked_rate = rebuild_checked_rate_.load(std::memory_order_relaxed);
    const std::uint8_t flags = flags_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != before) continue;
    seen.needs_rate_rebuild = (flags & kNeedsRateRebuild) != 0;
    seen.has_plan = (flags & kHasPlan) != 0;
    seen.is_auto_ordered = (flags & kAutoOrdered) != 0;
    return seen;
  }
}

}  // namespace kivo::audio
