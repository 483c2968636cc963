/*
 * Runs the editing session of a voice graph against the live voice, and exposes it as named
 * commands. Opening a preset makes it the live chain if needed and records its document, the
 * chain's layout and the macro positions; an update is then diffed against that working document
 * and sent to the running chain as small edits or, failing that, as a smooth swap to a newly
 * compiled chain. The session sits in one mutex-guarded slot that the commands and the macro
 * listener share. Whether edits may still address the running chain is settled by comparing the
 * session's chain id with the id the live slot expects. An update takes the voice switch's
 * exclusive change before the session lock, and that order has to stay the same wherever both are
 * held. Saving writes the macro positions into the document and stores it in the preset library,
 * and closing can put the stored preset back.
 */
#include "app/labs/graph_lab/graph_lab_session.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/labs/graph_lab/dsp_calibration_commands.h"
#include "app/labs/lab/lab_preview.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/voice_commands.h"
#include "app/live/voice_controls/voice_tuning.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/json_write.h"
#include "kivo-base/unicode.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/daze_edit_plan.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_plan.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/preset_values.h"

namespace kivo::app {
namespace {

using base::json::Layout;
using base::json::TextWriter;
using base::json::Value;

// An empty sink is skipped, so callers need no check of their own. The event carries a default
// Value in place of the new state, so a listener has to ask for what it wants to show.
void emit_control_state_changed(const EventSink& events) {
  if (events) events("control-state-changed", Value());
}

// The finite test comes first because std::clamp hands NaN back unchanged. So 1.7 gives 1.0 and
// -0.2 gives 0.0, while NaN and both infinities give the midpoint 0.5, not an end of the range.
double clamp_position(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.5; }

// The running graph's macros by id, positions widened.
MacroPositions running_macro_positions(LiveVoice& live) {
  MacroPositions positions;
  for (const MacroInfo& macro : current_voice_macros(live.live_slot())) positions[macro.id] = macro.value;
  return positions;
}

// The id of the chain the live slot holds once what is queued is taken.
std::uint64_t live_chain_identity(LiveVoice& live) { return live.live_slot().expected_id(); }

// The running chain's layout, for the session's live edits to address, from the slot's outline.
RunningChainLayout live_chain_layout(LiveVoice& live) { return running_layout_of(live.live_slot().outline()); }

// The typed values that take an effect of `type` from `old_params` to `new_params`, when every
// changed key is a descriptor's number and `set_param` takes it exactly as the effect's reader does
// (an effect brought there by `set_param` writes what one read from `new_params` writes); none
// otherwise.
std::optional<dsp::ChainEdit> typed_node_edit(std::string_view type, const Value& old_params, const Value& new_params) {
  // Two throwaway effects are needed: `probe` starts from the old parameters and `wanted` has read
  // the new ones whole, so its written parameters are the result the edit has to reach. An unknown
  // type or parameters the effect refuses give no edit, and the caller moves on to a donor or a
  // swap.
  std::unique_ptr<dsp::Effect> probe = dsp::create_effect(type);
  std::unique_ptr<dsp::Effect> wanted = dsp::create_effect(type);
  if (!probe || !wanted || !probe->set_params(old_params) || !wanted->set_params(new_params)) return std::nullopt;
  return dsp::typed_param_edit(*probe, old_params, new_params, wanted->params());
}

// Looks at effect and source nodes; other node kinds are passed over, so their ids give null. The
// pointer leads into `document` and dies when that document is assigned or moved, which
// graph_lab_update does to the working one after its edits are queued.
const dsp::GraphNode* find_graph_lab_node(const dsp::DspPresetDocumentV2& document, std::string_view id) {
  for (const dsp::GraphNode& node : document.graph.nodes) {
    if (const auto* effect = std::get_if<dsp::GraphNode::Effect>(&node.node); effect != nullptr && effect->id == id) {
      return &node;
    }
    if (const auto* source = std::get_if<dsp::GraphNode::Source>(&node.node); source != nullptr && source->id == id) {
      return &node;
    }
  }
  return nullptr;
}

// Gives the view as a bare member, without the braces around it, so that callers can splice it
// into a reply they format themselves after members of their own.
std::string view_members(const dsp::DspPresetDocumentV2& document, const MacroPositions& positions) {
  TextWriter out(Layout::kCompact);
  out.begin_object();
  write_graph_lab_view(compose_graph_lab_view(document, positions), out);
  out.end_object();
  std::string text = out.take();
  // Dropping the first and last character is right because the compact layout puts the object's
  // own braces there: {"view":{}} becomes "view":{}. A layout with other text around the braces
  // would break the replies.
  return text.substr(1, text.size() - 2);  // "view":{…}
}

// JSON values of one kind with equal content; integers (signed or not) compare by value.
bool json_identical(const Value& a, const Value& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  // Two numbers are settled here, before the type test, because a signed and an unsigned integer
  // may differ in type and still be equal. So 1 and 1u match, but 1 and 1.0 do not, since one of
  // them is a float.
  if (a.is_number() && b.is_number()) return a_float == b_float && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_identical(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves the key sets are the same, so `b`
    // needs no pass of its own. The order of the members does not matter.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_identical(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Null means a node kind that has no parameters here. The pointer leads into the node and lives no
// longer than it does.
const Value* params_of(const dsp::GraphNode& node) {
  if (const auto* effect = std::get_if<dsp::GraphNode::Effect>(&node.node)) return &effect->params;
  if (const auto* source = std::get_if<dsp::GraphNode::Source>(&node.node)) return &source->params;
  return nullptr;
}

// Prepares the document as well as checking it, so it must run on the copy that will become the
// working document.
std::expected<void, std::string> check_document(dsp::DspPresetDocumentV2& document) {
  // The hash that came with the document is dropped, as graph_lab_open and graph_lab_save drop it
  // from the copies the session keeps.
  document.content_hash.reset();
  // A document with a control section is raised to schema 3 before validation sees it: 2 becomes
  // 3, a higher number stays. Without a control section the number is left as it came.
  if (document.control && document.schema_version < 3) document.schema_version = 3;
  if (auto valid = dsp::validate_dsp_preset_v2(document); !valid) return std::unexpected(valid.error().text());
  if (auto compatible = check_preset_app_compatibility(document.compatibility, dsp_preset_app_version());
      !compatible) {
    return std::unexpected(std::move(compatible.error()));
  }
  return {};
}

// Removes the saved graph state of `preset_id` from the settings, under the settings lock.
base::Result<void> forget_saved_graph_state(const platform::Paths& paths, std::string_view preset_id) {
  const std::filesystem::path path = config_path(paths);
  // Held across the load, the erase and the save. If it were released in between, another holder
  // of this lock could write the file and have its change overwritten by the older copy saved
  // here.
  std::lock_guard lock(config_file_lock());
  AppConfig config = AppConfig::load_from(path);
  // The same "#graph" key under which a graph's values are kept. The settings are written back
  // even when there was no such entry.
  config.voice.dsp_calibration.erase(fmt::format("{}#graph", preset_id));
  return config.save_to(path);
}

// The edited document compiled for the live slot, with the session's macro positions, its stereo
// stage set and prepared for the rate the running chain runs at.
std::expected<dsp::EffectChain, std::string> compile_for_live_slot(LiveVoice& live,
                                                                   const GraphLabSession& session,
                                                                   const dsp::DspPresetDocumentV2& document) {
  // Compilation works on the document alone, so a failure here leaves the running chain and the
  // session untouched.
  auto compiled = compile_daze_voice_graph(document);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  if (dsp::GraphPlan* plan = compiled->plan(); plan != nullptr && plan->controls) {
    for (dsp::MacroRuntime& macro : plan->controls->macros) {
      // A macro without a recorded position, such as one the edit has just added, keeps the value
      // the document compiled to.
      const auto recorded = session.macro_positions.find(macro.id);
      if (recorded == session.macro_positions.end()) continue;
      // Positions recorded by the macro listener arrive unclamped, so the range is enforced here:
      // 1.4 becomes 1.0. A non-finite record leaves the compiled value in place.
      if (std::isfinite(recorded->second)) macro.value = static_cast<float>(std::clamp(recorded->second, 0.0, 1.0));
      plan->controls->dirty = true;
    }
  }
  dsp::EffectChain ready = apply_stereo_output_settings(live.live_parameter_slot(), std::move(*compiled));
  // A rate of 0 prepares nothing, and a chain already prepared for the running rate is not
  // prepared again. The work is done here, on the calling thread, before the chain is queued.
  if (const std::uint32_t rate = live.live_slot().reading().rebuild_checked_rate;
      rate != 0 && ready.prepared_rate() != rate) {
    ready.prepare(rate);
  }
  return ready;
}

// Queues `ready` to the live slot as a smooth swap (the running chain plays on for its latency and
// fades into it, as a preset change does) over the chain `expected_id`, or over whatever runs, and
// makes it the session's chain.
void queue_swap(LiveVoice& live, GraphLabSession& session, dsp::EffectChain ready,
                std::optional<std::uint64_t> expected_id) {
  // The layout has to be read before `ready` is moved into the swap, as the session needs it
  // afterwards to address the new chain's effects.
  RunningChainLayout layout = running_layout_of(ready);
  const dsp::SwapReading reading{.rate = ready.prepared_rate(), .largest_block = 0, .is_sounding = true};
  auto change = std::make_unique<dsp::ChainReplacement>();
  // An empty id swaps over whatever runs, which a rebuild wants; a given id ties the swap to the
  // chain the changes were worked out for.
  change->expected_chain_id = expected_id;
  change->swap = dsp::EffectChain::prepare_swap(std::move(ready), reading, live.is_effect_layer_on());
  // The id is copied out before the layout is moved away on the next line. Both must describe the
  // same chain, because graph_lab_update compares them before it sends live edits.
  session.chain_identity = layout.chain_id;
  session.running = std::move(layout);
  // Once this is queued the slot expects the new chain's id, so a further update can address that
  // chain before the engine has taken it.
  live.live_slot().queue_replacement(std::move(change));
}

// The typed values of a bound parameter's edit: `edit` and every other bound parameter the new
// parameters give a number, each rebasing its bindings, as an edit of the document's parameters
// does. None when a bound parameter is no descriptor of the type or 16 values do not hold them.
std::optional<dsp::ChainEdit> with_bound_params(dsp::ChainEdit edit, const RunningEffect& target,
                                                const Value& new_params) {
  // The descriptors' order gives the parameter numbers: a key found at the third descriptor is
  // index 2 in the edit.
  const std::span<const dsp::ParamDescriptor> descriptors = dsp::effect_param_descriptors(target.type_id);
  for (const std::string& key : target.bound_param_keys) {
    const auto value = new_params.find(key);
    // A bound key that the new parameters leave out, or give as something other than a number,
    // adds no value and does not spoil the edit.
    if (value == new_params.end() || !value->is_number()) continue;
    const auto descriptor = std::find_if(descriptors.begin(), descriptors.end(),
                                         [&key](const dsp::ParamDescriptor& d) { return d.key == key; });
    if (descriptor == descriptors.end()) return std::nullopt;
    const auto index = static_cast<std::uint16_t>(descriptor - descriptors.begin());
    // The search stops at `value_count`, since the entries past it are unused and could match
    // index 0 by chance. A parameter already in the edit is not added twice, which would waste one
    // of its places.
    const auto held = std::find_if(edit.values.begin(), edit.values.begin() + edit.value_count,
                                   [index](const dsp::ChainEdit::Value& v) { return v.param_index == index; });
    // A full edit gives up as a whole. `edit` is this function's own copy, so a half-filled one is
    // dropped and never queued.
    if (held == edit.values.begin() + edit.value_count && !edit.add(index, value->get<float>())) return std::nullopt;
  }
  // Set even when the loop added nothing, because the values already in the edit may belong to
  // bound parameters themselves.
  edit.rebases_bindings = true;
  return edit;
}

// An effect of `type` holding `new_params`, for the running one to take them from
// (`Effect::take_params_from`), when the type takes them so from one holding `old_params`; none
// otherwise.
std::unique_ptr<dsp::Effect> node_params_donor(std::string_view type, const Value& old_params,
                                               const Value& new_params) {
  std::unique_ptr<dsp::Effect> probe = dsp::create_effect(type);
  std::unique_ptr<dsp::Effect> donor = dsp::create_effect(type);
  if (!probe || !donor || !probe->set_params(old_params) || !donor->set_params(new_params)) return nullptr;
  // A rehearsal on a throwaway effect that holds the old parameters. A type that cannot take its
  // settings this way is found out here, while the caller can still choose a swap, and not on the
  // running effect.
  if (!probe->take_params_from(*donor)) return nullptr;
  return donor;
}

// A record of one value of the running chain's plan.
dsp::ChainEdit plan_value_edit(dsp::ChainEdit::Target target, std::uint16_t position, double value) {
  // The chain id is left unset; queue_live_edit fills it in just before queueing. The result of
  // `add` needs no test, as a fresh edit holds far fewer than its 16 values.
  dsp::ChainEdit edit{.target = target};
  edit.add(position, static_cast<float>(value));
  return edit;
}

// Queues the diff's changes to the session's running chain, which `layout` describes, as the
// running chain takes them live, keeping every effect, its state and the plan's (its ramps, its
// modulators): typed values for parameter numbers the effect takes live (rebasing the bindings of
// bound ones), a whole new setting for an effect that takes one (`Effect::take_params_from`),
// bypass switches, and the plan's branch gains, blend mixes, output gain and clarity level, which
// glide there. A change none of these carries (an effect that must read its parameters anew) makes
// it a smooth swap of the chain compiled from `document`. False (nothing queued) when a change
// names a node or a plan value the running chain does not have; an error when the chain does not
// compile.
std::expected<bool, std::string> queue_live_edit(LiveVoice& live, GraphLabSession& session,
                                                 const dsp::DazeGraphDiff& diff,
                                                 const dsp::DspPresetDocumentV2& document) {
  using Target = dsp::ChainEdit::Target;
  // The caller must have checked that `running` is set. The reference leads into the session, so
  // it must not be used after queue_swap, which replaces the layout behind it.
  const RunningChainLayout& layout = *session.running;
  // An effect without an instance id never matches. The pointer returned is an element of
  // `layout.effects` itself, and the index arithmetic below depends on that; a copy of the element
  // would give a meaningless index.
  const auto running_effect = [&layout](std::string_view node_id) -> const RunningEffect* {
    for (const RunningEffect& effect : layout.effects) {
      if (effect.instance_id && *effect.instance_id == node_id) return &effect;
    }
    return nullptr;
  };
  const auto aimed = [&layout](dsp::ChainEdit edit, const RunningEffect& target) {
    edit.effect = target.effect;
    // The distance from the start of the vector is the effect's place in the chain's outline: the
    // third entry gives 2.
    edit.effect_index = static_cast<std::uint32_t>(&target - layout.effects.data());
    return edit;
  };
  // Changes are collected first and queued after the loop. When a later change turns out to name
  // something the running chain lacks, the function can return false with nothing half applied.
  std::vector<dsp::ChainEdit> edits;
  std::vector<std::unique_ptr<dsp::ChainReplacement>> settings;
  // Remembered instead of acted on at once: the loop goes on, so that a later change naming a
  // missing node still returns false and leaves the rebuild to the caller.
  bool renews_effects = false;
  for (const dsp::DazeGraphChange& change : diff.changes) {
    if (const auto* params = std::get_if<dsp::daze_change::SetNodeParams>(&change)) {
      const RunningEffect* target = running_effect(params->node_id);
      // The session's working document is still the one before this update, so this finds the old
      // parameters. It is replaced after the changes have been queued.
      const dsp::GraphNode* before = find_graph_lab_node(session.working, params->node_id);
      const Value* old_params = before != nullptr ? params_of(*before) : nullptr;
      if (target == nullptr || old_params == nullptr) return false;
      const bool plain = params->change_class == dsp::ParamChangeClass::Plain;
      std::optional<dsp::ChainEdit> edit;
      // A change of any other class skips both live ways, the typed edit here and the donor below,
      // and ends in a swap.
      if (plain) edit = typed_node_edit(target->type_id, *old_params, params->params);
      // This can turn the edit back into none, when a bound parameter has no descriptor or the
      // values do not fit. The donor is not tried for an effect with bindings, so such a change
      // goes to the swap.
      if (edit && target->has_bindings) edit = with_bound_params(*edit, *target, params->params);
      if (edit) {
        edits.push_back(aimed(*edit, *target));
        continue;
      }
      // Second choice, when typed values cannot carry the change: a whole effect with the new
      // setting. An effect with bindings is left out, since this way has no step that rebases
      // them.
      std::unique_ptr<dsp::Effect> donor =
          plain && !target->has_bindings ? node_params_donor(target->type_id, *old_params, params->params) : nullptr;
      if (!donor) {
        renews_effects = true;
        continue;
      }
      // A replacement that carries a donor for one effect and no swap. It names both the chain and
      // the effect's place, as the edits do.
      auto setting = std::make_unique<dsp::ChainReplacement>();
      setting->expected_chain_id = layout.chain_id;
      setting->donor = std::move(donor);
      setting->target = target->effect;
      setting->target_index = static_cast<std::uint32_t>(target - layout.effects.data());
      settings.push_back(std::move(setting));
    } else if (const auto* bypass = std::get_if<dsp::daze_change::SetNodeBypass>(&change)) {
      const RunningEffect* target = running_effect(bypass->node_id);
      if (target == nullptr) return false;
      // Edits carry numbers, so the switch travels as 1.0 for bypassed and 0.0 for active, at
      // position 0 of the effect it is aimed at.
      edits.push_back(aimed(plan_value_edit(Target::kEffectBypass, 0, bypass->bypass ? 1.0 : 0.0), *target));
    } else if (const auto* branch = std::get_if<dsp::daze_change::SetBranchGain>(&change)) {
      // Both ids have to match, because a branch is known by its parallel and its node together.
      // The binding then gives the position of its gain in the plan.
      const auto binding = std::find_if(layout.branch_bindings.begin(), layout.branch_bindings.end(),
                                        [branch](const dsp::BranchBinding& b) {
                                          return b.parallel == branch->parallel_id && b.branch == branch->branch_node;
                                        });
      if (binding == layout.branch_bindings.end()) return false;
      edits.push_back(plan_value_edit(Target::kBranchGainsDb, binding->gain, branch->gain_db));
    } else if (const auto* blend = std::get_if<dsp::daze_change::SetBlendMix>(&change)) {
      const auto binding = std::find_if(layout.blend_bindings.begin(), layout.blend_bindings.end(),
                                        [blend](const dsp::BlendBinding& b) { return b.blend == blend->blend_id; });
      if (binding == layout.blend_bindings.end()) return false;
      edits.push_back(plan_value_edit(Target::kBlendMixes, binding->gains, blend->mix));
    } else if (const auto* output = std::get_if<dsp::daze_change::SetOutputGain>(&change)) {
      // The output gain, like the clarity level below, is a single value of the plan, so position
      // 0 is enough and there is no binding to miss.
      edits.push_back(plan_value_edit(Target::kOutputGainDb, 0, output->gain_db));
    } else if (const auto* clarity = std::get_if<dsp::daze_change::SetClarityLevel>(&change)) {
      edits.push_back(plan_value_edit(Target::kClarityLevelDb, 0, clarity->level_db));
    }
  }

  // One change that needs a fresh effect settles it for the whole update. The chain is compiled
  // from the complete new document, so the edits and settings collected above are already in it
  // and are dropped.
  if (renews_effects) {
    auto ready = compile_for_live_slot(live, session, document);
    if (!ready) return std::unexpected(std::move(ready.error()));
    // Tied to the chain the diff was made for. The id is copied into the argument before
    // queue_swap replaces the layout.
    queue_swap(live, session, std::move(*ready), layout.chain_id);
    return true;
  }
  audio::ChainSlot& slot = live.live_slot();
  for (dsp::ChainEdit& edit : edits) {
    // Stamped here for all edits at once, so that none is queued without the id of the chain whose
    // positions it uses.
    edit.chain_id = layout.chain_id;
    slot.queue_edit(edit);
  }
  for (std::unique_ptr<dsp::ChainReplacement>& setting : settings) slot.queue_replacement(std::move(setting));
  return true;
}

}  // namespace

// The static is built on the first call, which the language makes safe between threads, and lasts
// as long as the process. Everything that touches the session goes through this one slot.
base::PoisonMutex<std::optional<GraphLabSession>>& graph_lab_session_slot() {
  static base::PoisonMutex<std::optional<GraphLabSession>> slot;
  return slot;
}

// Stricter than the documents' own equality: a parameter changed from 1 to 1.0 counts as an edit.
// graph_lab_close relies on this to decide whether the stored preset has to be put back.
bool graph_lab_documents_equal(const dsp::DspPresetDocumentV2& a, const dsp::DspPresetDocumentV2& b) {
  if (!(a == b)) return false;
  // Equal structure: the node lists match one for one; their JSON parameters must also match in kind.
  for (std::size_t i = 0; i < a.graph.nodes.size(); ++i) {
    const Value* left = params_of(a.graph.nodes[i]);
    const Value* right = params_of(b.graph.nodes[i]);
    if (left != nullptr && right != nullptr && !json_identical(*left, *right)) return false;
  }
  return true;
}

// Everything that can fail on the preset itself is done before the live voice is touched: a
// missing preset, one without a graph or saved values that do not fit leave the voice and any
// earlier session as they were.
std::expected<std::string, std::string> graph_lab_open(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                       const EventSink& events, std::string_view id) {
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> entry = find_dsp_preset(*dirs, id);
  if (!entry) return std::unexpected(fmt::format("DSP preset not found: {}", id));
  if (!entry->graph) {
    return std::unexpected(std::string("This voice has no graph version; open it in the Classic Voice Lab."));
  }
  // The session starts from the preset with the user's saved values laid over it, so the document
  // shown agrees with what the live voice plays once that preset is applied.
  auto lab_document = dsp::apply_graph_preset_values(*entry->graph, find_saved_graph_state(paths, id));
  if (!lab_document) return std::unexpected(std::move(lab_document.error()));
  lab_document->content_hash.reset();

  bool running = live.live_preset_id() == std::optional<std::string>(std::string(id));
  // The same preset id is not enough, as the preset may be running as another kind of chain.
  // Session edits address a graph's nodes, so in that case it is applied again.
  if (running) running = chain_kind(live.live_slot().outline()) == ChainKind::graph_preset;
  if (!running) {
    if (auto applied = apply_dsp_preset_target(live, clock, paths, events, id); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // Read after the preset was applied, since applying may replace the chain. The layout, the id
  // and the macro positions taken here then belong to the chain that the edits will address.
  RunningChainLayout layout = live_chain_layout(live);
  const std::uint64_t identity = layout.chain_id;
  MacroPositions positions = running_macro_positions(live);
  // Composed before the positions are moved into the session further down.
  std::string view = view_members(*lab_document, positions);
  std::string document_text;
  if (auto written = dsp::preset_document_to_json(*lab_document, document_text); !written) {
    return std::unexpected(written.error().text());
  }
  // A factory preset cannot be overwritten, so graph_lab_save stores the edits of one as a new
  // preset.
  const bool can_update = !entry->isFactory;
  // A control action's macro position reaches the session from the moment it opens.
  set_macro_position_listener(&record_graph_lab_macro_position);
  {
    // This replaces an earlier session without closing it. Baseline and working document start out
    // equal, and the session counts as untouched, so closing it right away restores nothing.
    auto session = hold(graph_lab_session_slot());
    *session = GraphLabSession{std::string(id), *lab_document, *lab_document, std::move(positions), identity,
                               can_update, false, std::move(layout)};
  }
  // The id and the name are quoted here, while the document and the view are already JSON and go
  // in as they are. Doubled braces are fmt's escape for a single one.
  return fmt::format(R"({{"sourceId":{},"sourceName":{},"canUpdateSource":{},"previewing":{},"document":{},{}}})",
                     base::json::quote(id), base::json::quote(entry->name), can_update,
                     live.is_effect_layer_on(), document_text, view);
}

std::expected<std::string, std::string> graph_lab_update(LiveVoice& live, const EventSink& events,
                                                         const Value& value) {
  // Parsing and checking need neither the voice nor the session, so a bad document is refused
  // before any lock is taken.
  auto document = dsp::DspPresetDocumentV2::deserialize(value);
  if (!document) return std::unexpected(fmt::format("invalid voice graph: {}", document.error()));
  if (auto checked = check_document(*document); !checked) return std::unexpected(std::move(checked.error()));

  // Kept until the function returns, so that no voice switch can come between the chain id test
  // and the queueing. A refusal returns its text with nothing changed.
  auto change = VoiceSwitchSlot::begin_exclusive_change(*live.voice_switching().voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  std::string reply;
  {
    auto held = hold(graph_lab_session_slot());
    if (!held->has_value()) return std::unexpected(std::string(kGraphLabNotOpenText));
    GraphLabSession& session = **held;
    // Compared with the last accepted document, not with the baseline, so the diff holds what this
    // update adds to the ones before it.
    const dsp::DazeGraphDiff diff = dsp::diff_graph_presets_for_daze_edit(session.working, *document);
    bool live_edit = false;
    // The id the slot holds once what is queued is taken tells, without the slot's lock, whether
    // the session's chain still runs.
    if (!diff.rebuild_reason && session.running && session.running->chain_id == session.chain_identity &&
        live.live_slot().expected_id() == session.chain_identity) {
      // An error leaves the working document as it was. False means nothing was queued, and the
      // rebuild below takes over.
      auto queued = queue_live_edit(live, session, diff, *document);
      if (!queued) return std::unexpected(std::move(queued.error()));
      live_edit = *queued;
    }
    std::optional<std::string> reason;
    // Reached when the diff asks for a rebuild, when another chain has replaced the session's, or
    // when the running chain lacks something the diff names. The new chain goes over whatever
    // runs, and the session follows it from then on.
    if (!live_edit) {
      auto ready = compile_for_live_slot(live, session, *document);
      if (!ready) return std::unexpected(std::move(ready.error()));
      queue_swap(live, session, std::move(*ready), std::nullopt);
      // The diff's own reason goes first; without one the reply says that the live voice changed.
      // After a live edit the reason stays null.
      reason = diff.rebuild_reason.value_or(std::string(kGraphLabLiveVoiceChangedText));
    }
    live.active_library_voice().clear_combination();
    // Moved forward once the change is queued. Had it moved earlier, a failed compile would leave
    // the next diff starting from a document the voice never received.
    session.working = std::move(*document);
    // Lets graph_lab_close consider putting the stored preset back.
    session.engine_touched = true;
    reply = fmt::format(R"({{"mode":{},"reason":{},{}}})", live_edit ? R"("daze")" : R"("rebuilt")",
                        reason ? base::json::quote(*reason) : std::string("null"),
                        view_members(session.working, session.macro_positions));
  }
  // Sent after the session lock is released, so a listener that comes back to the session on this
  // thread does not wait for a lock its own thread holds.
  emit_control_state_changed(events);
  return reply;
}

// Moves a macro without a compile or a swap: the position goes to the running chain as one edit
// and into the session for later compiles.
std::expected<void, std::string> graph_lab_set_macro(LiveVoice& live, std::string_view id, double value) {
  auto held = hold(graph_lab_session_slot());
  if (!held->has_value()) return std::unexpected(std::string(kGraphLabNotOpenText));
  GraphLabSession& session = **held;
  const double position = clamp_position(value);
  audio::ChainSlot& slot = live.live_slot();
  // When another chain has taken over, nothing is queued, but the position is still recorded
  // below; the next rebuild puts it into the chain it compiles.
  if (slot.expected_id() == session.chain_identity) {
    const std::vector<dsp::ControlTraceEntry> macros = slot.macros();
    const auto found = std::find_if(macros.begin(), macros.end(), [&](const dsp::ControlTraceEntry& m) { return m.id == id; });
    if (found == macros.end()) return std::unexpected(fmt::format("This voice has no macro '{}'", id));
    dsp::ChainEdit edit{.chain_id = session.chain_identity, .target = dsp::ChainEdit::Target::kMacros};
    // A macro is addressed by its place in the slot's list, so the second one is position 1. The
    // chain id in the edit ties that place to the chain the list came from.
    edit.add(static_cast<std::uint16_t>(found - macros.begin()), static_cast<float>(position));
    slot.queue_edit(edit);
  }
  session.macro_positions[std::string(id)] = position;
  session.engine_touched = true;
  return {};
}

std::expected<DspPresetFileEntry, std::string> graph_lab_save(const platform::Paths& paths, std::string_view name,
                                                              bool save_as_new) {
  // Surrounding white space is not part of the name: "  Warm " is stored as "Warm", and a name of
  // blanks alone is refused.
  const std::string trimmed(base::unicode::trim_white_space(name));
  if (trimmed.empty()) return std::unexpected(std::string("Give the voice a name"));
  // The session is copied under the lock and the lock released, so that file work does not hold up
  // macro moves. The baseline, chain id and layout are left empty in the copy, as saving does not
  // read them.
  std::optional<GraphLabSession> copy;
  {
    auto held = hold(graph_lab_session_slot());
    if (!held->has_value()) return std::unexpected(std::string(kGraphLabNotOpenText));
    copy = GraphLabSession{(*held)->source_id, {}, (*held)->working, (*held)->macro_positions, 0,
                           (*held)->can_update_source, false, std::nullopt};
  }
  dsp::DspPresetDocumentV2 document = std::move(copy->working);
  // Writes the positions into the copy, so a failure here leaves the session's working document as
  // it was.
  if (auto baked = dsp::bake_macro_values(document, copy->macro_positions); !baked) {
    return std::unexpected(baked.error().text());
  }
  document.metadata.name = trimmed;
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::expected<DspPresetFileEntry, std::string> stored;
  // Both conditions are needed. A session on a factory preset takes the other branch even when the
  // caller did not ask for a new preset.
  if (!save_as_new && copy->can_update_source) {
    stored = save_user_preset_revision(*dirs, copy->source_id, std::move(document));
    if (!stored) return stored;
    // The saved values were laid over the preset at opening and are part of the document by now.
    // Left in the settings, they would cover the new revision's values the next time it is opened.
    // They are removed after the store, so a failed store keeps them.
    if (auto forgotten = forget_saved_graph_state(paths, copy->source_id); !forgotten) {
      return std::unexpected(forgotten.error().text());
    }
  } else {
    // A new preset gets its own id, starts at revision 1 and names the preset it came from. The
    // provenance is created first when the document has none, since the next step writes into it.
    document.document_id = new_dsp_preset_id();
    if (!document.public_provenance) document.public_provenance.emplace();
    document.public_provenance->forked_from = copy->source_id;
    document.revision = 1;
    stored = save_preset_as_new_document(*dirs, std::move(document));
    if (!stored) return stored;
  }
  // Read back from the library, so that the session goes on from what was really stored.
  std::optional<DspPresetEntry> entry = find_dsp_preset(*dirs, stored->id);
  {
    auto held = hold(graph_lab_session_slot());
    // The lock was free during the file work, so the session may have been closed in the meantime;
    // the save still counts.
    if (held->has_value()) {
      GraphLabSession& session = **held;
      if (entry && entry->graph) {
        // Baseline and working document become the stored one again, and the touched mark is
        // cleared below. Closing after a save therefore reloads nothing.
        session.baseline = *entry->graph;
        session.baseline.content_hash.reset();
        session.working = session.baseline;
      }
      session.source_id = stored->id;
      // The session now belongs to a user preset, so the next save can revise it in place, even if
      // it began on a factory one.
      session.can_update_source = true;
      session.engine_touched = false;
    }
  }
  return stored;
}

std::expected<void, std::string> graph_lab_close(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                 const EventSink& events, std::string_view id, bool restore) {
  std::optional<GraphLabSession> session;
  {
    auto held = hold(graph_lab_session_slot());
    // No session, or one on another preset, counts as success: a late close from a window must not
    // end the session that followed it.
    if (!held->has_value() || (*held)->source_id != id) return {};
    session = std::move(*held);
    // Moving out of an optional leaves it engaged, so the slot has to be reset as well or the
    // session would still look open. The lock ends with this block, because applying a preset
    // below must not run under the lock that the macro listener takes.
    held->reset();
  }
  const std::uint64_t identity = live_chain_identity(live);
  // The preset is put back when the caller asks, the session changed something, its chain is still
  // the live one and the documents differ. So edits that were undone by hand cause no reload, and
  // a voice chosen since then is not replaced.
  if (restore && session->engine_touched && identity == session->chain_identity &&
      !graph_lab_documents_equal(session->baseline, session->working)) {
    return apply_dsp_preset_target(live, clock, paths, events, session->source_id);
  }
  return {};
}

// The macro listener set at opening. It records the position for later compiles and queues nothing
// itself; without an open session the call does nothing. The value is stored as given, since
// compile_for_live_slot clamps it.
void record_graph_lab_macro_position(std::string_view id, double position) {
  auto held = hold(graph_lab_session_slot());
  if (held->has_value()) (*held)->macro_positions[std::string(id)] = position;
}

// Writes one object for each macro in the order the voice gives them, such as
// [{"id":"drive","label":"Drive","value":0.5,"default":0.5,"steps":0}], and [] when there are
// none.
std::string voice_macros_text(LiveVoice& live) {
  TextWriter out(Layout::kCompact);
  out.begin_array();
  for (const MacroInfo& macro : current_voice_macros(live.live_slot())) {
    out.begin_object();
    out.key("id");
    out.string(macro.id);
    out.key("label");
    out.string(macro.label);
    out.key("value");
    out.f64(macro.value);
    out.key("default");
    out.f64(macro.default_value);
    out.key("steps");
    out.unsigned_integer(macro.steps);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

// Works on the live voice with or without an open session. The exclusive change is held to the
// end, and the event goes out only after the position was stored, so a refused move announces
// nothing.
std::expected<void, std::string> set_voice_macro(LiveVoice& live, const EventSink& events,
                                                 std::string_view id, double value) {
  auto change = VoiceSwitchSlot::begin_exclusive_change(*live.voice_switching().voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  if (auto stored = set_voice_macro_position(live, id, value); !stored) return std::unexpected(stored.error());
  live.active_library_voice().clear_combination();
  emit_control_state_changed(events);
  return {};
}

std::string control_trace_text(LiveVoice& live) {
  // The rows own their text and numbers, so the JSON below is written without going back to the
  // slot.
  struct Destination {
    std::string target;
    float requested, mapped, modulated, applied;
  };
  struct Modulator {
    std::string id;
    float value;
  };
  std::vector<dsp::ControlTraceEntry> macros;
  std::vector<Modulator> modulators;
  std::vector<Destination> destinations;
  std::optional<dsp::AnalysisSnapshot> analysis;
  bool has_controls = false;
  {
    // Read from what the live slot publishes, never under the chain's lock: the names from the
    // outline of the chain the slot holds once what is queued is taken, the macro positions from
    // its mirror (a queued move included), and the values the engine's last block left, or the
    // chain's own as it was laid out while it has not run.
    audio::ChainSlot& slot = live.live_slot();
    const audio::ChainSlot::Outline outline = slot.outline();
    if (!outline.has_plan) return "null";
    audio::ChainSlot::ControlValues values = slot.control_values();
    // While a swap is queued, the outline already names the new chain but the last published
    // values belong to the old one. Pairing them would show one chain's numbers under another's
    // names, so the new chain's laid-out values stand in.
    if (values.chain_id != outline.chain_id) values = outline.laid_out_values;
    if (values.has_controls) {
      has_controls = true;
      macros = slot.macros();
      // Three limits apply: the names known, the count reported and the size of the value array.
      // Three names with a count of 2 give two rows.
      for (std::size_t i = 0; i < outline.modulator_ids.size() && i < values.modulator_count &&
                              i < audio::ChainSlot::ControlValues::kMaxModulators;
           ++i) {
        modulators.push_back(Modulator{outline.modulator_ids[i], values.modulator_outputs[i]});
      }
      for (std::size_t i = 0; i < outline.binding_targets.size() && i < values.binding_count &&
                              i < audio::ChainSlot::ControlValues::kMaxBindings;
           ++i) {
        const audio::ChainSlot::ControlValues::Binding& binding = values.bindings[i];
        // The four numbers follow a binding's stages in order: `requested` from its base, `mapped`
        // from the macro value, `modulated` from the target value and `applied` from the applied
        // one. The order here must match the struct's members.
        destinations.push_back(Destination{outline.binding_targets[i], binding.base, binding.macro_value,
                                           binding.target_value, binding.applied});
      }
    }
    // Kept apart from the controls, as a chain may publish an analysis and have no controls.
    if (values.has_analysis) analysis = values.analysis;
  }
  // With an analysis alone the object is still written, with its three arrays empty.
  if (!has_controls && !analysis) return "null";
  TextWriter out(Layout::kCompact);
  out.begin_object();
  out.key("macros");
  out.begin_array();
  for (const dsp::ControlTraceEntry& macro : macros) {
    out.begin_object();
    out.key("id");
    out.string(macro.id);
    out.key("label");
    out.string(macro.label);
    out.key("value");
    out.f64(macro.value);
    out.key("default");
    out.f64(macro.default_value);
    out.key("steps");
    out.unsigned_integer(macro.step_count);
    out.end_object();
  }
  out.end_array();
  out.key("modulators");
  out.begin_array();
  for (const Modulator& modulator : modulators) {
    out.begin_object();
    out.key("id");
    out.string(modulator.id);
    out.key("value");
    out.f64(modulator.value);
    out.end_object();
  }
  out.end_array();
  out.key("destinations");
  out.begin_array();
  for (const Destination& destination : destinations) {
    out.begin_object();
    out.key("target");
    out.string(destination.target);
    out.key("requested");
    out.f64(destination.requested);
    out.key("mapped");
    out.f64(destination.mapped);
    out.key("modulated");
    out.f64(destination.modulated);
    out.key("applied");
    out.f64(destination.applied);
    out.end_object();
  }
  out.end_array();
  out.key("analysis");
  if (analysis) {
    out.begin_object();
    // The keys are the reply's own names and differ from the fields: "vad" comes from `voiced` and
    // "f0_hz" from `pitch_hz`. Renaming a field must not change them.
    out.key("level_db");
    out.f64(analysis->level_db);
    out.key("vad");
    out.boolean(analysis->voiced);
    out.key("f0_hz");
    out.f64(analysis->pitch_hz);
    out.key("confidence");
    out.f64(analysis->pitch_confidence);
    out.end_object();
  } else {
    // The key is written either way, so a reader finds "analysis" as null when there is none.
    out.null();
  }
  out.end_object();
  return out.take();
}

namespace {

using commands::Arg;
using commands::Handle;
using commands::Outcome;
using commands::Reply;
using commands::State;

// For results that are JSON already; the text goes out as it is. A plain string belongs in
// string_outcome, which makes a JSON value of it.
Outcome text_outcome(std::expected<std::string, std::string> outcome) {
  if (!outcome) return commands::fail(outcome.error());
  return Reply::text(std::move(*outcome));
}

Outcome null_outcome(std::expected<void, std::string> outcome) {
  if (!outcome) return commands::fail(outcome.error());
  return Reply();
}

// The State, Handle and Arg entries stand in the order of the lambda's parameters, and the quoted
// names say which state or call argument fills each. The lambda takes its strings by value, so the
// views passed on stay valid for the whole call.
void bind_graph_lab_open(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "graph_lab_open", context, std::move(call),
      [](LiveVoice& live, const base::Clock& clock, const commands::AppHandle& handle, platform::Paths& paths, std::string id) {
        return text_outcome(graph_lab_open(live, clock, paths, session_events(handle), id));
      },
      State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, Handle{}, State<platform::Paths>{"app"},
      Arg<std::string>{"id"});
}

// The document comes in as a raw JSON value, so graph_lab_update parses it and words the error for
// a bad one.
void bind_graph_lab_update(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "graph_lab_update", context, std::move(call),
      [](LiveVoice& live, const commands::AppHandle& handle, Value document) {
        return text_outcome(graph_lab_update(live, session_events(handle), document));
      },
      State<LiveVoice>{"live"}, Handle{}, Arg<Value>{"document"});
}

// Takes no app handle, as moving a macro of the session sends no event.
void bind_graph_lab_set_macro(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "graph_lab_set_macro", context, std::move(call),
      [](LiveVoice& live, std::string id, double value) { return null_outcome(graph_lab_set_macro(live, id, value)); },
      State<LiveVoice>{"live"}, Arg<std::string>{"id"}, Arg<double>{"value"});
}

// The reply is the stored entry's JSON, which carries the id that a new preset was given.
void bind_graph_lab_save(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "graph_lab_save", context, std::move(call),
      [](platform::Paths& paths, std::string name, bool save_as_new) -> Outcome {
        auto stored = graph_lab_save(paths, name, save_as_new);
        if (!stored) return commands::fail(stored.error());
        return Reply::text(stored->to_json());
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"name"}, Arg<bool>{"saveAsNew"});
}

void bind_graph_lab_close(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "graph_lab_close", context, std::move(call),
      [](LiveVoice& live, const base::Clock& clock, const commands::AppHandle& handle, platform::Paths& paths, std::string id,
         bool restore) {
        return null_outcome(graph_lab_close(live, clock, paths, session_events(handle), id, restore));
      },
      State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, Handle{}, State<platform::Paths>{"app"},
      Arg<std::string>{"id"}, Arg<bool>{"restore"});
}

void bind_get_voice_macros(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_voice_macros", context, std::move(call),
      [](LiveVoice& live) -> Outcome { return Reply::text(voice_macros_text(live)); }, State<LiveVoice>{"live"});
}

void bind_set_voice_macro(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_voice_macro", context, std::move(call),
      [](LiveVoice& live, const commands::AppHandle& handle, std::string id, double value) {
        return null_outcome(set_voice_macro(live, session_events(handle), id, value));
      },
      State<LiveVoice>{"live"}, Handle{}, Arg<std::string>{"id"}, Arg<double>{"value"});
}

// Cannot fail: a voice with nothing to trace replies with the JSON text null.
void bind_get_control_trace(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_control_trace", context, std::move(call),
      [](LiveVoice& live) -> Outcome { return Reply::text(control_trace_text(live)); }, State<LiveVoice>{"live"});
}

Outcome value_outcome(std::expected<Value, std::string> outcome) {
  if (!outcome) return commands::fail(outcome.error());
  return Reply(std::move(*outcome));
}

// Wraps the string in a Value, so it reaches the caller as a quoted JSON string and not as raw
// JSON text, as text_outcome would send it.
Outcome string_outcome(std::expected<std::string, std::string> outcome) {
  if (!outcome) return commands::fail(outcome.error());
  return Reply(Value(std::move(*outcome)));
}

// The activation id may be left out here, while a reset requires one.
void bind_save_dsp_calibration_by_id(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "save_dsp_calibration_by_id", context, std::move(call),
      [](LiveVoice& live, platform::Paths& paths, std::string preset_id, CalibrationParams params,
         std::optional<std::string> activation_id) {
        return string_outcome(save_dsp_calibration_by_id(live, paths, preset_id, params, activation_id));
      },
      State<LiveVoice>{"live"}, State<platform::Paths>{"app"}, Arg<std::string>{"presetId"},
      Arg<CalibrationParams>{"params"}, commands::OptionalArg<std::string>{"activationId"});
}

void bind_reset_dsp_calibration(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "reset_dsp_calibration", context, std::move(call),
      [](LiveVoice& live, const commands::AppHandle& handle, platform::Paths& paths,
         std::string preset_id, std::string activation_id) {
        return null_outcome(
            reset_dsp_calibration(live, paths, session_events(handle), preset_id, activation_id));
      },
      State<LiveVoice>{"live"}, Handle{}, State<platform::Paths>{"app"},
      Arg<std::string>{"presetId"}, Arg<std::string>{"activationId"});
}

// Needs the settings paths and no live voice, so a calibration can be read for a preset that is
// not running.
void bind_load_dsp_calibration_by_id(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "load_dsp_calibration_by_id", context, std::move(call),
      [](platform::Paths& paths, std::string preset_id) {
        return value_outcome(load_dsp_calibration_by_id(paths, preset_id));
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"presetId"});
}

// Stores under the preset's name and, unlike the save by id, takes neither the live voice nor an
// activation id.
void bind_save_dsp_calibration(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "save_dsp_calibration", context, std::move(call),
      [](platform::Paths& paths, std::string preset_name, CalibrationParams params) {
        return string_outcome(save_dsp_calibration(paths, preset_name, params));
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"presetName"}, Arg<CalibrationParams>{"params"});
}

// The load returns a plain value with no error case, so it is wrapped in a reply directly.
void bind_load_dsp_calibration(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "load_dsp_calibration", context, std::move(call),
      [](platform::Paths& paths, std::string preset_name) -> Outcome {
        return Reply(load_dsp_calibration(paths, preset_name));
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"presetName"});
}

}  // namespace

// Each name here is the same as the one its handler passes to run_immediate, so a rename has to
// change both places, and a new handler cannot be called until it is bound here.
void register_graph_lab_commands(commands::CommandRegistry& registry) {
  registry.bind("graph_lab_open", &bind_graph_lab_open);
  registry.bind("graph_lab_update", &bind_graph_lab_update);
  registry.bind("graph_lab_set_macro", &bind_graph_lab_set_macro);
  registry.bind("graph_lab_save", &bind_graph_lab_save);
  registry.bind("graph_lab_close", &bind_graph_lab_close);
  registry.bind("get_voice_macros", &bind_get_voice_macros);
  registry.bind("set_voice_macro", &bind_set_voice_macro);
  registry.bind("get_control_trace", &bind_get_control_trace);
  registry.bind("save_dsp_calibration_by_id", &bind_save_dsp_calibration_by_id);
  registry.bind("reset_dsp_calibration", &bind_reset_dsp_calibration);
  registry.bind("load_dsp_calibration_by_id", &bind_load_dsp_calibration_by_id);
  registry.bind("save_dsp_calibration", &bind_save_dsp_calibration);
  registry.bind("load_dsp_calibration", &bind_load_dsp_calibration);
}

}  // namespace kivo::app
