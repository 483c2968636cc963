// Edits of an existing chain that address effects by instance id: in-place parameter changes and
// the replacement that keeps unchanged effects (and their delay lines and envelopes) running.

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "graph/binding_rebase.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::dsp {

// Yields false when no effect carries the id, true once the parameters are applied, and the
// effect's error text when it rejects them.
std::expected<bool, std::string> EffectChain::apply_params_by_instance_id(std::string_view instance_id,
                                                                           const base::json::Value& params) {
  const auto found = std::find_if(effects_.begin(), effects_.end(), [instance_id](const auto& effect) {
    const auto id = effect->instance_id();
    return id && *id == instance_id;
  });
  if (found == effects_.end()) return false;
  // Bindings address effects by place in `effects_`, so this index holds only until `resort` below
  // may reorder them.
  const auto position = static_cast<std::uint16_t>(std::distance(effects_.begin(), found));

  if (plan_ && plan_->controls && params.is_object()) {
    for (ControlBinding& binding : plan_->controls->bindings) {
      // Only numeric entries present in `params` move a binding; parameters left out keep theirs.
      if (binding.route != ControlRoute::EffectParam || binding.index != position) continue;
      const auto entry = params.find(binding.param_key);
      if (entry == params.end() || !entry->is_number()) continue;
      runtime::rebase_bindings(*plan_->controls, ControlRoute::EffectParam, position, binding.param_key,
                                        entry->get<float>());
    }
  }

  if (auto applied = (*found)->set_params(params); !applied) return std::unexpected(applied.error().text());
  resort();
  return true;
}

// Takes over the replacement's effects, id, plan and tail; this chain's enabled flag, handoff,
// stereo stage and input history stay.
void EffectChain::replace_reusing_effects(EffectChain replacement, std::optional<std::string_view> fresh_instance_id) {
  std::vector<std::unique_ptr<Effect>> old = std::move(effects_);
  effects_ = std::move(replacement.effects_);
  for (auto& slot : effects_) {
    const auto id = slot->instance_id();
    if (fresh_instance_id && id && *id == *fresh_instance_id) continue;
    const base::json::Value params = slot->params();
    // Effects without an id can match each other too. A taken entry is left null, hence the
    // `candidate` check: of two identical effects, the first gets old[0] and the second old[1].
    const auto reusable = std::find_if(old.begin(), old.end(), [&](const auto& candidate) {
      return candidate && candidate->instance_id() == id && candidate->type_id() == slot->type_id() &&
             candidate->params() == params;
    });
    if (reusable == old.end()) continue;
    std::unique_ptr<Effect> kept = std::move(*reusable);
    // The enabled flag is not part of the match, so a toggled effect is still kept, but cleared of
    // its earlier sound.
    if (kept->is_enabled() != slot->is_enabled()) {
      kept->set_enabled(slot->is_enabled());
      kept->reset();
    }
    slot = std::move(kept);
  }
  id_ = replacement.id_;
  // Kept effects sit in the replacement's slots, so the plan's effect indices still fit.
  plan_ = std::move(replacement.plan_);
  tail_ = std::move(replacement.tail_);
  // The new effects get ready for the rate this chain was prepared for; reused ones already are.
  if (prepared_rate_ != 0) prepare(prepared_rate_);
}

}  // namespace kivo::dsp
