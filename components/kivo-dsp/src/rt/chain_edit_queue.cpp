#include "kivo-dsp/chain_edit_queue.h"

#include <memory>
#include <optional>
#include <utility>

#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp {
namespace {

// The effect's position in `effects`: the recorded one when it still holds the effect, else a
// scan by identity; `effects.size()` when the effect is gone.
std::size_t find_effect(EffectList effects, const ChainEdit& edit) noexcept {
  if (edit.effect_index < effects.size() && effects[edit.effect_index].get() == edit.effect) return edit.effect_index;
  for (std::size_t position = 0; position < effects.size(); ++position) {
    if (effects[position].get() == edit.effect) return position;
  }
  return effects.size();
}

}  // namespace

bool ChainEdit::add(std::uint16_t param_index, float value) noexcept {
  if (value_count >= kMaxValues) return false;
  values[value_count++] = Value{param_index, value};
  return true;
}

ChainEditQueue::ChainEditQueue() : ChainEditQueue(SpscRing<ChainEdit>::create(kCapacity)) {}

ChainEditQueue::ChainEditQueue(SpscRing<ChainEdit>::Ends ends)
    : producer_(std::move(ends.producer)), consumer_(std::move(ends.consumer)) {}

std::expected<void, ChainEdit> ChainEditQueue::push(const ChainEdit& edit) {
  std::lock_guard<std::mutex> held(producer_lock_);
  if (auto full = producer_.push(edit); !full) return std::unexpected(full.error());
  pending_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

ChainEditOutcome apply_chain_edit(EffectChain& chain, const ChainEdit& edit) noexcept {
  if (edit.targets_macros) {
    GraphPlan* plan = chain.plan();
    if (edit.chain_id != chain.id() || plan == nullptr || !plan->controls) return ChainEditOutcome{.is_stale = true};
    ChainEditOutcome outcome;
    std::vector<MacroRuntime>& macros = plan->controls->macros;
    for (std::size_t i = 0; i < edit.value_count && i < ChainEdit::kMaxValues; ++i) {
      const ChainEdit::Value& value = edit.values[i];
      if (value.param_index >= macros.size() || !(value.value >= 0.0f && value.value <= 1.0f)) {
        ++outcome.refused_values;
        continue;
      }
      macros[value.param_index].value = value.value;
      plan->controls->dirty = true;
    }
    return outcome;
  }
  const EffectList effects = chain.effects();
  const std::size_t position = edit.chain_id == chain.id() ? find_effect(effects, edit) : effects.size();
  if (position == effects.size()) return ChainEditOutcome{.is_stale = true};
  ChainEditOutcome outcome;
  Effect& effect = *effects[position];
  const std::span<const ParamDescriptor> descriptors = effect.param_descriptors();
  for (std::size_t i = 0; i < edit.value_count && i < ChainEdit::kMaxValues; ++i) {
    const ChainEdit::Value& value = edit.values[i];
    if (value.param_index >= descriptors.size() || !effect.set_param(descriptors[value.param_index].key, value.value)) {
      ++outcome.refused_values;
    }
  }
  return outcome;
}

void ChainEditQueue::apply_pending(EffectChain& chain) noexcept {
  if (pending_.load(std::memory_order_acquire) == 0) return;
  if (draining_.exchange(true, std::memory_order_acquire)) return;
  while (std::optional<ChainEdit> edit = consumer_.pop()) {
    // Unsigned wrap-around: the pop may precede its push's count.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    const ChainEditOutcome outcome = apply_chain_edit(chain, *edit);
    if (outcome.is_stale) stale_.fetch_add(1, std::memory_order_relaxed);
    if (outcome.refused_values != 0) refused_.fetch_add(outcome.refused_values, std::memory_order_relaxed);
  }
  draining_.store(false, std::memory_order_release);
}

ChainEditQueue& live_chain_edits() {
  // Never destroyed: producers and drains on other threads may outlive static destruction.
  static ChainEditQueue* const queue = std::make_unique<ChainEditQueue>().release();
  return *queue;
}

namespace {
// Made while the program loads: a first use allocates the ring and takes the guard's lock, and the
// first caller may be the audio thread's first block.
[[maybe_unused]] const ChainEditQueue& g_live_chain_edits_made_at_load = live_chain_edits();
}  // namespace

}  // namespace kivo::dsp
