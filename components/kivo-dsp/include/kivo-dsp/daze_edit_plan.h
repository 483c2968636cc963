#pragma once
// Live changes planned from a graph document edit: the graph lab compares the document it applied
// last with the edited one; when they differ only in values the running graph can change in place
// (effect parameters, bypass switches, branch gains, blend mixes, the output gain, the clarity
// level) the comparison lists those changes and `plan_daze_graph_edit` applies them to the running
// chain; any other difference gives a short rebuild reason and the lab compiles a new chain.
//
//   DazeGraphDiff diff = diff_graph_presets_for_daze_edit(stored, edited);   // command thread
//   auto chain = lock_running_chain();  apply_pending_daze_edits(*chain);
//   if (diff.rebuild_reason || chain->id() != built_id || !plan_daze_graph_edit(*chain, diff)) rebuild();
//
// Floating-point fields compare by value: two values differ when unequal or when either is NaN.
// The comparison only reads the documents. The plan runs under the running chain's lock, allocates
// only copies of parameter objects, and retargets gains in place so they glide over 32 samples.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::dsp {

class EffectChain;

enum class ParamChangeClass : std::uint8_t {
  Plain = 0,  // apply the new parameter object
  Reset = 1,  // apply it, then reset the effect
};

namespace daze_change {
struct SetNodeParams {
  std::string node_id;
  base::json::Value params;  // the node's complete new parameter object
  ParamChangeClass change_class = ParamChangeClass::Plain;
  friend bool operator==(const SetNodeParams&, const SetNodeParams&) = default;
};
struct SetNodeBypass {
  std::string node_id;
  bool bypass = false;
  friend bool operator==(const SetNodeBypass&, const SetNodeBypass&) = default;
};
struct SetBranchGain {
  std::string parallel_id;
  std::string branch_node;
  double gain_db = 0.0;
  friend bool operator==(const SetBranchGain&, const SetBranchGain&) = default;
};
struct SetBlendMix {
  std::string blend_id;
  double mix = 0.0;
  friend bool operator==(const SetBlendMix&, const SetBlendMix&) = default;
};
struct SetOutputGain {
  double gain_db = 0.0;
  friend bool operator==(const SetOutputGain&, const SetOutputGain&) = default;
};
struct SetClarityLevel {
  double level_db = 0.0;
  friend bool operator==(const SetClarityLevel&, const SetClarityLevel&) = default;
};
}  // namespace daze_change

using DazeGraphChange = std::variant<daze_change::SetNodeParams, daze_change::SetNodeBypass,
                                     daze_change::SetBranchGain, daze_change::SetBlendMix,
                                     daze_change::SetOutputGain, daze_change::SetClarityLevel>;

struct DazeGraphDiff {
  std::vector<DazeGraphChange> changes;       // empty whenever there is a rebuild reason
  std::optional<std::string> rebuild_reason;  // "topology changed", "stereo section changed", ...
};

// The live changes from `old_document` (the one applied last) to `new_document`, or the first
// reason they need a rebuild: topology, control section, embedded songs, stereo section, output
// limiter, clarity path configuration, node order, kinds, types, inputs, structure, or a
// structural parameter.
DazeGraphDiff diff_graph_presets_for_daze_edit(const DspPresetDocumentV2& old_document,
                                               const DspPresetDocumentV2& new_document);

// Appends at most one `SetNodeParams` for a node of `type` whose parameters went from `old_params`
// to `new_params`; a reason when they are not objects or a structural key changed.
std::optional<std::string> diff_node_params(std::vector<DazeGraphChange>& changes, const std::string& node_id,
                                            std::string_view type, const base::json::Value& old_params,
                                            const base::json::Value& new_params);

// Applies the changes in order to the running graph chain, held under its lock; stops at the first
// error (earlier changes stay applied): "this edit needs a rebuild: {}", "not a graph voice",
// "node '{}' is not in this voice", "branch '{}/{}' is not live", "blend '{}' is not live", or the
// effect's own refusal of its parameters.
std::expected<void, std::string> plan_daze_graph_edit(EffectChain& chain, const DazeGraphDiff& diff);

}  // namespace kivo::dsp
