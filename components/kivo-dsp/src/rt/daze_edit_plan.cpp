/*
 * Turns the difference between two preset documents into a list of small changes for a running
 * voice, or into a reason why the voice must be rebuilt. The diff half checks graph shape,
 * control, songs, stereo and limiter first, then collects clarity, output gain and node changes;
 * one reason to rebuild discards what was collected. The apply half refuses a diff that carries
 * such a reason and a chain that has no graph plan, then runs the changes in list order. Both
 * halves identify nodes by id, so the chain must have been built from the old document.
 */
#include "kivo-dsp/daze_edit_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "rt/plan_value_edits.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/param_descriptors.h"

namespace kivo::dsp {
namespace {

// One row of a key table: an effect type and up to four of its parameter keys. Unused slots hold
// empty views, so a fifth key needs a larger array.
struct TypeKeys {
  std::string_view type;
  std::array<std::string_view, 4> keys;
};

// Keys whose change needs a new effect object (an impulse response, a song, a band layout).
constexpr std::array<TypeKeys, 4> kStructuralKeys{{
    {"reverb_ir_v2", {"damping", "decay_scale", "predelay_ms", "ir_preset"}},
    {"song", {"timbre", "songs", "layer", {}}},
    {"loop_player", {"section", "asset", {}, {}}},
    {"vocoder_v2", {"high_hz", "low_hz", "bands", {}}},
}};

// Keys the effect applies in place but whose running state no longer fits (delay lines, grains,
// envelopes); only for keys the type's live descriptors do not declare.
constexpr std::array<TypeKeys, 8> kResetKeys{{
    {"delay", {"delay_ms", {}, {}, {}}},
    {"ducking_echo", {"delay_ms", {}, {}, {}}},
    {"granular", {"grain_ms", "grain_size_ms", {}, {}}},
    {"granular_v2", {"freeze", "grain_ms", {}, {}}},
    {"loop_player", {"advance", {}, {}, {}}},
    {"synth", {"notes", "waveform", {}, {}}},
    {"vocoder_v2", {"release_ms", "attack_ms", {}, {}}},
    {"gate_v2", {"lookahead_ms", {}, {}, {}}},
}};

// The first row with a matching type decides, so a type may have one row per table; a second row
// for it would not be reached.
template <std::size_t N>
bool listed(const std::array<TypeKeys, N>& table, std::string_view type, std::string_view key) {
  for (const TypeKeys& entry : table) {
    if (entry.type != type) continue;
    // The unused slots of a row are empty views, and an empty key would match them without the
    // last test.
    return std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end() && !key.empty();
  }
  return false;
}

// Asks the type's descriptors rather than an instance, since the diff runs on documents and has no
// chain at hand.
bool is_descriptor_key(std::string_view type, std::string_view key) {
  const auto descriptors = effect_param_descriptors(type);
  return std::any_of(descriptors.begin(), descriptors.end(), [key](const ParamDescriptor& d) { return d.key == key; });
}

// Carries an empty change list, so a caller can't apply half of an edit that needs a rebuild.
DazeGraphDiff rebuild(std::string reason) { return DazeGraphDiff{{}, std::move(reason)}; }

// NaN counts as different even from NaN, while 0.0 and -0.0 count as equal.
bool differs(double a, double b) { return !(a == b); }

bool limiters_differ(const OutputLimiter& a, const OutputLimiter& b) {
  return differs(a.ceiling_db, b.ceiling_db) || differs(a.release_ms, b.release_ms) || a.mode != b.mode ||
         a.kind != b.kind;
}

// Every field but `level_db`.
bool clarity_configuration_equal(ClarityPath old_path, const ClarityPath& new_path) {
  // The old path is taken by value, so its level can be overwritten with the new one; the full
  // comparison then sees equal levels and reports only the other fields.
  old_path.level_db = new_path.level_db;
  return old_path == new_path;
}

// Needs both lists to be of equal size, which diff_node tests first in the same condition. Gains
// are left out because they can be changed live, while another node, order or pan asks for a
// rebuild.
bool branches_moved(const std::vector<ParallelBranch>& a, const std::vector<ParallelBranch>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].node != b[i].node || differs(a[i].pan, b[i].pan)) return true;
  }
  return false;
}

// Compares one node pair; a reason ends the comparison.
std::optional<std::string> diff_node(std::vector<DazeGraphChange>& changes, const GraphNode& old_node,
                                     const GraphNode& new_node) {
  const std::string& id = new_node.id();
  if (old_node.id() != id) return "node order or ids changed";
  // The same alternative must be held on both sides, as std::get on the old node below would
  // otherwise throw.
  if (old_node.node.index() != new_node.node.index()) return fmt::format("node '{}' changed kind", id);
  return std::visit(
      [&](const auto& next) -> std::optional<std::string> {
        using Node = std::decay_t<decltype(next)>;
        const Node& prev = std::get<Node>(old_node.node);
        if constexpr (std::is_same_v<Node, GraphNode::Effect> || std::is_same_v<Node, GraphNode::Source>) {
          if constexpr (std::is_same_v<Node, GraphNode::Effect>) {
            if (prev.type != next.type || prev.inputs != next.inputs) {
              return fmt::format("node '{}' changed type or inputs", id);
            }
          } else {
            if (prev.type != next.type) return fmt::format("node '{}' changed type", id);
          }
          // Parameters come before bypass, so a node that is edited and switched on in one step
          // gets its new values first and is reset after them.
          if (auto reason = diff_node_params(changes, id, next.type, prev.params, next.params)) return reason;
          if (prev.bypass != next.bypass) changes.emplace_back(daze_change::SetNodeBypass{id, next.bypass});
        } else if constexpr (std::is_same_v<Node, GraphNode::Serial>) {
          if (prev.children != next.children || prev.bypass != next.bypass) return fmt::format("serial '{}' changed", id);
        } else if constexpr (std::is_same_v<Node, GraphNode::Parallel>) {
          if (prev.bypass != next.bypass || prev.branches.size() != next.branches.size() ||
              branches_moved(prev.branches, next.branches)) {
            return fmt::format("parallel '{}' changed", id);
          }
          // Gain edits under a bypassed parallel produce no change. Nothing is lost: switching the
          // bypass off is itself a rebuild, which starts from the new document.
          if (!next.bypass) {
            for (std::size_t i = 0; i < next.branches.size(); ++i) {
              if (differs(prev.branches[i].gain_db, next.branches[i].gain_db)) {
                changes.emplace_back(daze_change::SetBranchGain{id, next.branches[i].node, next.branches[i].gain_db});
              }
            }
          }
        } else {
          if (prev.dry != next.dry || prev.wet != next.wet || prev.curve != next.curve || prev.bypass != next.bypass) {
            return fmt::format("blend '{}' changed", id);
          }
          // As with parallel gains, a mix edited under bypass waits for the rebuild that ends the
          // bypass.
          if (differs(prev.mix, next.mix) && !next.bypass) changes.emplace_back(daze_change::SetBlendMix{id, next.mix});
        }
        return std::nullopt;
      },
      new_node.node);
}

// Effects without an instance id are passed over. The pointer still belongs to the chain, so look
// it up again after anything that may alter the effect list.
Effect* find_instance(EffectChain& chain, std::string_view node_id) {
  for (const auto& effect : chain.effects()) {
    const auto id = effect->instance_id();
    if (id && *id == node_id) return effect.get();
  }
  return nullptr;
}

std::string not_in_voice(std::string_view node_id) { return fmt::format("node '{}' is not in this voice", node_id); }

// Reads the plan afresh for every change: a parameter change may re-sort an auto-ordered chain,
// which replaces its plan.
struct Applier {
  EffectChain& chain;

  std::expected<void, std::string> operator()(const daze_change::SetNodeParams& change) const {
    auto applied = chain.apply_params_by_instance_id(change.node_id, change.params);
    if (!applied) return std::unexpected(std::move(applied.error()));
    // Success has two levels here: an error means the parameters could not be applied, while a
    // false value is reported as the node being absent.
    if (!*applied) return std::unexpected(not_in_voice(change.node_id));
    if (change.change_class == ParamChangeClass::Reset) {
      // The lookup follows the parameter change because that change may have re-sorted the chain.
      // The reset also has to come second, so the effect restarts with the new values.
      if (Effect* effect = find_instance(chain, change.node_id)) effect->reset();
    }
    return {};
  }

  std::expected<void, std::string> operator()(const daze_change::SetNodeBypass& change) const {
    Effect* effect = find_instance(chain, change.node_id);
    if (effect == nullptr) return std::unexpected(not_in_voice(change.node_id));
    // Enabled and bypass are opposites, so equal values mean the effect is in the wrong state:
    // enabled true with bypass true has to be switched off. A repeated change does nothing and
    // causes no extra reset.
    if (effect->is_enabled() == change.bypass) {
      effect->set_enabled(!change.bypass);
      // Clears the state left from before the bypass; switching off needs no reset.
      if (!change.bypass) effect->reset();
    }
    return {};
  }

  std::expected<void, std::string> operator()(const daze_change::SetBranchGain& change) const {
    // The dereference relies on plan_daze_graph_edit having refused a chain without a plan; the
    // three operators below rely on it too.
    GraphPlan& plan = *chain.plan();
    const auto binding = std::find_if(plan.branch_bindings.begin(), plan.branch_bindings.end(), [&](const BranchBinding& b) {
      return b.parallel == change.parallel_id && b.branch == change.branch_node;
    });
    if (binding == plan.branch_bindings.end()) {
      return std::unexpected(fmt::format("branch '{}/{}' is not live", change.parallel_id, change.branch_node));
    }
    // The binding translates the two ids into a position in the plan's gain list. The setter
    // clamps, so a document value of 20 dB ends at 12 dB, a factor of about 3.98.
    runtime::set_plan_branch_gain_db(plan, binding->gain, change.gain_db);
    return {};
  }

  std::expected<void, std::string> operator()(const daze_change::SetBlendMix& change) const {
    GraphPlan& plan = *chain.plan();
    const auto binding = std::find_if(plan.blend_bindings.begin(), plan.blend_bindings.end(),
                                      [&](const BlendBinding& b) { return b.blend == change.blend_id; });
    if (binding == plan.blend_bindings.end()) {
      return std::unexpected(fmt::format("blend '{}' is not live", change.blend_id));
    }
    // At a mix of 0.5 an equal-power blend heads for about 0.707 on both sides, any other curve
    // for 0.5 on both.
    runtime::set_plan_blend_mix(plan, binding->gains, change.mix);
    return {};
  }

  std::expected<void, std::string> operator()(const daze_change::SetOutputGain& change) const {
    // Even a change to 0 dB sets limiter_forced_by_control, so this differs from leaving the gain
    // alone.
    runtime::set_plan_output_gain_db(*chain.plan(), change.gain_db);
    return {};
  }

  std::expected<void, std::string> operator()(const daze_change::SetClarityLevel& change) const {
    runtime::set_plan_clarity_level_db(*chain.plan(), change.level_db);
    return {};
  }
};

}  // namespace

// Appends at most one change for the node, and none when it returns a reason. Keys that were
// altered, removed or added all count as changed. For a "delay" whose delay_ms goes from 250 to
// 300, the key is not structural; the change is Reset if the type's descriptors lack delay_ms,
// otherwise Plain.
std::optional<std::string> diff_node_params(std::vector<DazeGraphChange>& changes, const std::string& node_id,
                                            std::string_view type, const base::json::Value& old_params,
                                            const base::json::Value& new_params) {
  if (old_params == new_params) return std::nullopt;
  if (!old_params.is_object() || !new_params.is_object()) {
    return fmt::format("node '{}' parameters are not objects", node_id);
  }
  bool reset = false;
  // Returns true for a structural key and otherwise may raise the reset flag, which stays raised
  // for the rest of the node. Structural keys are tested first because a rebuild makes a reset
  // pointless.
  const auto classify = [&](const std::string& key) {
    if (listed(kStructuralKeys, type, key)) return true;
    if (!is_descriptor_key(type, key) && listed(kResetKeys, type, key)) reset = true;
    return false;
  };
  for (const auto& [key, value] : old_params.items()) {
    const auto other = new_params.find(key);
    // The value test must come first in this condition: classify has a side effect, and an
    // unchanged key must not raise the reset flag.
    if ((other == new_params.end() || !(*other == value)) && classify(key)) {
      return fmt::format("node '{}' changed a structural parameter", node_id);
    }
  }
  for (const auto& [key, value] : new_params.items()) {
    if (old_params.contains(key)) continue;
    if (classify(key)) return fmt::format("node '{}' changed a structural parameter", node_id);
  }
  // Sends the whole new object, not just the changed keys, so one change covers them together.
  changes.emplace_back(
      daze_change::SetNodeParams{node_id, new_params, reset ? ParamChangeClass::Reset : ParamChangeClass::Plain});
  return std::nullopt;
}

DazeGraphDiff diff_graph_presets_for_daze_edit(const DspPresetDocumentV2& old_document,
                                               const DspPresetDocumentV2& new_document) {
  const VoiceGraph& old_graph = old_document.graph;
  const VoiceGraph& new_graph = new_document.graph;
  // Equal node counts are required here because the loop at the end indexes both lists with one
  // counter.
  if (old_graph.root != new_graph.root || old_graph.ordering != new_graph.ordering ||
      old_graph.nodes.size() != new_graph.nodes.size()) {
    return rebuild("topology changed");
  }
  if (old_document.control != new_document.control) return rebuild("control section changed");
  if (old_document.songs != new_document.songs) return rebuild("embedded songs changed");
  // The running stereo stage was built from the old section; only a rebuild follows a new one.
  if (old_document.stereo != new_document.stereo) return rebuild("stereo section changed");
  if (limiters_differ(old_document.output.limiter, new_document.output.limiter)) return rebuild("output limiter changed");

  DazeGraphDiff diff;
  const auto& old_clarity = old_document.output.clarity;
  const auto& new_clarity = new_document.output.clarity;
  if (old_clarity.has_value() != new_clarity.has_value()) return rebuild("clarity path added or removed");
  if (old_clarity) {
    if (!clarity_configuration_equal(*old_clarity, *new_clarity)) return rebuild("clarity configuration changed");
    // Both sides agree on enabled by now, since a difference there has already led to a rebuild. A
    // level edited on a disabled path is left for the rebuild that enables it.
    if (old_clarity->enabled && differs(old_clarity->level_db, new_clarity->level_db)) {
      diff.changes.emplace_back(daze_change::SetClarityLevel{new_clarity->level_db});
    }
  }
  if (differs(old_document.output.gain_db, new_document.output.gain_db)) {
    diff.changes.emplace_back(daze_change::SetOutputGain{new_document.output.gain_db});
  }
  for (std::size_t i = 0; i < new_graph.nodes.size(); ++i) {
    if (auto reason = diff_node(diff.changes, old_graph.nodes[i], new_graph.nodes[i])) return rebuild(std::move(*reason));
  }
  return diff;
}

// Stops at the first change that fails and returns its error; the changes before it stay applied.
std::expected<void, std::string> plan_daze_graph_edit(EffectChain& chain, const DazeGraphDiff& diff) {
  if (diff.rebuild_reason) return std::unexpected(fmt::format("this edit needs a rebuild: {}", *diff.rebuild_reason));
  if (chain.plan() == nullptr) return std::unexpected(std::string("not a graph voice"));
  const Applier apply{chain};
  for (const DazeGraphChange& change : diff.changes) {
    // The visit needs an Applier overload for each alternative of the variant, so a new kind of
    // change won't compile until it has one.
    if (auto applied = std::visit(apply, change); !applied) return applied;
  }
  return {};
}

}  // namespace kivo::dsp
