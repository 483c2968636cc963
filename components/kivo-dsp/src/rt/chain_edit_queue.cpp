/*
 * Carries small parameter edits from the threads that make them to the one that runs the effect
 * chain. typed_param_edit turns a JSON difference into a ChainEdit, push queues it, and
 * apply_pending drains the queue through apply_chain_edit into effects or the graph plan. An edit
 * names its chain and effect by identity, so one whose target is gone is counted as stale instead
 * of being applied. live_chain_edits gives access to one queue shared by the process.
 */
#include "kivo-dsp/chain_edit_queue.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/graph_plan.h"
#include "rt/plan_value_edits.h"

namespace kivo::dsp {

// Gives an edit only when the difference is purely new numbers under unchanged keys; anything else
// yields nullopt. The probe must start in the state that `before` describes, since only changed
// keys are set on it, and it may be left partly changed when nullopt is returned.
std::optional<ChainEdit> typed_param_edit(Effect& probe, const base::json::Value& before, const base::json::Value& after,
                                          const base::json::Value& written) {
  // Equal sizes, together with finding each key of `after` in `before`, prove that both hold the
  // same keys.
  if (!before.is_object() || !after.is_object() || before.size() != after.size()) return std::nullopt;
  const std::span<const ParamDescriptor> descriptors = probe.param_descriptors();
  ChainEdit edit;
  for (const auto& [key, value] : after.items()) {
    const auto old = before.find(key);
    if (old == before.end()) return std::nullopt;
    if (*old == value) continue;
    if (!value.is_number()) return std::nullopt;
    const auto descriptor =
        std::find_if(descriptors.begin(), descriptors.end(), [&key](const ParamDescriptor& d) { return d.key == key; });
    if (descriptor == descriptors.end()) return std::nullopt;
    // The index stands in for the key, and apply_chain_edit looks it up in the live effect's own
    // descriptors. Both effects must therefore list their parameters in the same order.
    const auto index = static_cast<std::uint16_t>(descriptor - descriptors.begin());
    const float number = value.get<float>();
    if (!probe.set_param(descriptor->key, number) || !edit.add(index, number)) return std::nullopt;
  }
  // Compares the whole state and not just the changed keys, so the edit is dropped if, for
  // instance, setting one parameter moved another in a way that `written` does not show.
  if (probe.params() != written) return std::nullopt;
  return edit;
}
namespace {

// The effect's position in `effects`: the recorded one when it still holds the effect, else a
// scan by identity; `effects.size()` when the effect is gone.
std::size_t find_effect(EffectList effects, const ChainEdit& edit) noexcept {
  // The stored pointer is only compared, not followed, so the search also works for an effect that
  // no longer exists.
  if (edit.effect_index < effects.size() && effects[edit.effect_index].get() == edit.effect) return edit.effect_index;
  for (std::size_t position = 0; position < effects.size(); ++position) {
    if (effects[position].get() == edit.effect) return position;
  }
  return effects.size();
}

}  // namespace

bool ChainEdit::add(std::uint16_t param_index, float value) noexcept {
  // When the edit is full, typed_param_edit gives up the whole edit, so a change is not sent in
  // part.
  if (value_count >= kMaxValues) return false;
  values[value_count++] = Value{param_index, value};
  return true;
}

ChainEditQueue::ChainEditQueue() : ChainEditQueue(SpscRing<ChainEdit>::create(kCapacity)) {}

ChainEditQueue::ChainEditQueue(SpscRing<ChainEdit>::Ends ends)
    : producer_(std::move(ends.producer)), consumer_(std::move(ends.consumer)) {}

std::expected<void, ChainEdit> ChainEditQueue::push(const ChainEdit& edit) {
  // The ring allows one producer at a time, and this lock lets several threads share that role. A
  // full ring hands the edit back to the caller as the error value.
  std::lock_guard<std::mutex> held(producer_lock_);
  if (auto full = producer_.push(edit); !full) return std::unexpected(full.error());
  // Counted only after a successful push, so a refused edit does not leave pending_ raised with
  // nothing to pop.
  pending_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

ChainEditOutcome apply_chain_edit(EffectChain& chain, const ChainEdit& edit) noexcept {
  using Target = ChainEdit::Target;
  if (edit.chain_id != chain.id()) return ChainEditOutcome{.is_stale = true};
  // Keeps the span inside the fixed array even if value_count is larger than kMaxValues.
  const std::size_t count = std::min<std::size_t>(edit.value_count, ChainEdit::kMaxValues);
  const std::span<const ChainEdit::Value> values(edit.values.data(), count);
  ChainEditOutcome outcome;
  if (edit.target != Target::kEffect && edit.target != Target::kEffectBypass) {
    GraphPlan* plan = chain.plan();
    if (plan == nullptr || (edit.target == Target::kMacros && !plan->controls)) {
      return ChainEditOutcome{.is_stale = true};
    }
    for (const ChainEdit::Value& value : values) {
      const std::size_t at = value.param_index;
      // Inside this switch, continue means the value was taken, while break leads to the
      // refused_values count below. A new case must keep to that.
      switch (edit.target) {
        case Target::kMacros: {
          std::vector<MacroRuntime>& macros = plan->controls->macros;
          // The range test is negated so that NaN, which fails both comparisons, is refused as
          // well.
          if (at >= macros.size() || !(value.value >= 0.0f && value.value <= 1.0f)) break;
          macros[at].value = value.value;
          plan->controls->dirty = true;
          continue;
        }
        case Target::kBranchGainsDb:
          if (at >= plan->branch_gains.size() || !std::isfinite(value.value)) break;
          runtime::set_plan_branch_gain_db(*plan, value.param_index, value.value);
          continue;
        case Target::kBlendMixes:
          if (at >= plan->blends.size() || !std::isfinite(value.value)) break;
          runtime::set_plan_blend_mix(*plan, value.param_index, value.value);
          continue;
        case Target::kOutputGainDb:
          // There is a single output gain, so 0 is the only valid index; the clarity level follows
          // the same rule.
          if (at != 0 || !std::isfinite(value.value)) break;
          runtime::set_plan_output_gain_db(*plan, value.value);
          continue;
        case Target::kClarityLevelDb:
          if (at != 0 || !std::isfinite(value.value)) break;
          runtime::set_plan_clarity_level_db(*plan, value.value);
          continue;
        case Target::kEffect:
        case Target::kEffectBypass:
          break;
      }
      ++outcome.refused_values;
    }
    return outcome;
  }
  const EffectList effects = chain.effects();
  const std::size_t position = find_effect(effects, edit);
  if (position == effects.size()) return ChainEditOutcome{.is_stale = true};
  Effect& effect = *effects[position];
  if (edit.target == Target::kEffectBypass) {
    for (const ChainEdit::Value& value : values) {
      const bool bypass = value.value != 0.0f;
      // True when the effect is already in the requested state: a bypass of true against an
      // enabled flag of false is skipped, so repeated edits do not reset the effect.
      if (effect.is_enabled() != bypass) continue;
      effect.set_enabled(!bypass);
      // Clears what the effect held from before the bypass, so that old state is not heard when it
      // comes back.
      if (!bypass) effect.reset();
    }
    return outcome;
  }
  const std::span<const ParamDescriptor> descriptors = effect.param_descriptors();
  GraphPlan* plan = chain.plan();
  for (const ChainEdit::Value& value : values) {
    // Values are judged one by one, and a refused one does not stop or undo the others.
    if (value.param_index >= descriptors.size() || !effect.set_param(descriptors[value.param_index].key, value.value)) {
      ++outcome.refused_values;
      continue;
    }
    // Bindings are addressed by the position just found, not by the recorded index, which may be
    // out of date.
    if (edit.rebases_bindings && plan != nullptr && plan->controls) {
      runtime::rebase_bindings(*plan->controls, ControlRoute::EffectParam, static_cast<std::uint16_t>(position),
                               descriptors[value.param_index].key, value.value);
    }
  }
  return outcome;
}

void ChainEditQueue::apply_pending(EffectChain& chain) noexcept {
  // With nothing queued, a call costs one atomic load.
  if (pending_.load(std::memory_order_acquire) == 0) return;
  // The ring also allows only one consumer. A second caller returns at once instead of waiting,
  // and leaves the edits to the drain in progress or a later call.
  if (draining_.exchange(true, std::memory_order_acquire)) return;
  while (std::optional<ChainEdit> edit = consumer_.pop()) {
    // Unsigned wrap-around: the pop may precede its push's count.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    const ChainEditOutcome outcome = apply_chain_edit(chain, *edit);
    // Relaxed order is enough for these tallies, since no other data is published through them.
    if (outcome.is_stale) stale_.fetch_add(1, std::memory_order_relaxed);
    if (outcome.refused_values != 0) refused_.fetch_add(outcome.refused_values, std::memory_order_relaxed);
  }
  // Pairs with the acquiring exchange above, so the next thread to drain sees the ring as this one
  // left it.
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
