#pragma once
// The layout of the chain a control thread put in a live slot, as it was installed: what the labs'
// typed live edits address without reading the running chain. A running lab preview keeps one
// (LabWorkspace::hold_preview), and so does an open graph lab session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp {
class Effect;
}

namespace kivo::app {

// One effect of a chain as the control side left it in a live slot, in `EffectChain::effects()`
// order at installation (a re-sort may move it since; typed edits find it by `effect`). `effect`
// is the running effect's identity for typed live edits, never dereferenced.
struct RunningEffect {
  std::optional<std::string> instance_id;
  std::string_view type_id;  // the effect's static type id
  const dsp::Effect* effect = nullptr;
  bool has_bindings = false;  // the chain's controls bind one of its parameters
  std::vector<std::string> bound_param_keys;  // those parameters
  // A writer outside the lab (`update_effect_param`) set parameters of the running effect in place
  // since it was laid out, so that they may differ from the ones the lab gave it: a rebuild does not
  // keep it, as it keeps only effects whose parameters are those of the rebuilt chain.
  bool has_outside_params = false;
};

// The chain a control thread put in a live slot, as it was installed: what typed live edits address
// without reading the running chain.
struct RunningChainLayout {
  std::uint64_t chain_id = 0;
  std::vector<RunningEffect> effects;
  // Of a graph chain's plan: its branch gains and blends, which typed edits address by position.
  std::vector<dsp::BranchBinding> branch_bindings;
  std::vector<dsp::BlendBinding> blend_bindings;
};

}  // namespace kivo::app
