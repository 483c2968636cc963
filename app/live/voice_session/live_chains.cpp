/*
 * Turns effect presets into chains that a live slot or an offline conversion can run. A preset id
 * is resolved to a library entry, checked against the app version and converted to a runtime
 * preset. A graph entry then gets its saved values and is compiled, while a flat one goes through
 * the graph engine when that is switched on, or else through the classic builder. Graph entries
 * are prepared for the shared rate in daze_dsp_rate, so it has to be current before a build. The
 * stereo stage is matched to the live setting on the finished chain, and swap_into_slot queues the
 * result.
 */
#include "app/live/voice_session/live_chains.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/config/app_config.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/input_level_agc.h"
#include "kivo-dsp/preset_runtime.h"
#include "kivo-dsp/stereo_stage.h"

namespace kivo::app {
namespace {

auto chains_log() { return base::logger("app.voice_session.effects"); }

constexpr std::uint32_t kMinDspRate = 8000;
constexpr std::uint32_t kMaxDspRate = 192000;
constexpr std::uint32_t kDefaultDspRate = 48000;
constexpr std::size_t kNodeIdLimit = 56;
constexpr std::size_t kGraphNameLimit = 80;
constexpr std::size_t kGraphDescriptionLimit = 500;
constexpr std::size_t kGraphIconLimit = 16;

// DEL (0x7F) counts as a control too, which makes one unbroken range from 0x7F to 0x9F.
bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text's scalars without C0 and C1 controls, at most `limit` of them.
std::string strip_controls(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < limit) {
    const std::string_view one = base::unicode::first_scalars(text.substr(i), 1);
    // When first_scalars gives nothing, one byte is still consumed, so the loop moves forward on
    // any input and ends.
    const std::size_t length = one.empty() ? 1 : one.size();
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    char32_t code = lead;
    // The controls to strip all lie below U+00A0 and take one or two bytes in UTF-8, so longer
    // sequences need no decoding. The bytes C2 85, for example, give (0x02 << 6) | 0x05 = 0x85, a
    // C1 control, and are dropped.
    if (length == 2) {
      code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    }
    if (!(length <= 2 && is_control_character(code))) {
      out.append(text.substr(i, length));
      // Dropped controls do not use up the limit: with a limit of 2, a tab followed by "abc" gives
      // "ab".
      ++kept;
    }
    i += length;
  }
  return out;
}

std::string graph_metadata_name(std::string_view name) {
  std::string cleaned = strip_controls(name, kGraphNameLimit);
  // The trim is just a test for a blank name; a name with outer spaces keeps them.
  if (base::unicode::trim_white_space(cleaned).empty()) return "Voice";
  return cleaned;
}

// Keeps ASCII letters, digits and the five marks below, so "Warm Room" becomes "WarmRoom", and
// text with none of these becomes "node". Different texts can give the same id, so the caller has
// to make the result unique.
std::string node_id_candidate(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == ':' || c == '_';
    if (!keep) continue;
    out.push_back(c);
    if (out.size() == kNodeIdLimit) break;
  }
  return out.empty() ? std::string("node") : out;
}

std::string cannot_apply(std::string_view who, std::string_view reason) {
  return fmt::format("DSP preset '{}' cannot be applied: {}", who, reason);
}

// A graph document's requirements take precedence over those of the flat document. The result
// refers into `entry`, which must outlive it.
const dsp::DspPresetCompatibility& compatibility_of(const DspPresetEntry& entry) {
  return entry.graph ? entry.graph->compatibility : entry.document.compatibility;
}

// Returns a copy, so the values outlive `config`. A key stored with no values gives an empty set
// and not nullopt, which keeps rebuild_daze_dsp from going on to look under the preset's name.
std::optional<dsp::PresetValues> calibration_for(const AppConfig& config, std::string_view key) {
  const auto found = config.voice.dsp_calibration.find(std::string(key));
  if (found == config.voice.dsp_calibration.end()) return std::nullopt;
  return dsp::PresetValues(found->second.begin(), found->second.end());
}

// Saved values of key parameters whose range is empty (minimum above maximum) are not applied.
void drop_values_of_empty_ranges(const dsp::DspPresetDocumentV2& document, dsp::PresetValues& values) {
  for (const dsp::DspPresetControl& control : document.metadata.controls) {
    // Value keys have the form "instance.param": parameter "mix" of instance "room" is stored as
    // "room.mix".
    if (control.min > control.max) values.erase(control.effect_instance_id + "." + control.param);
  }
}

}  // namespace

std::atomic<std::uint32_t>& daze_dsp_rate() noexcept {
  static std::atomic<std::uint32_t> rate{kDefaultDspRate};
  return rate;
}

bool is_usable_dsp_rate(std::uint32_t rate) noexcept { return rate >= kMinDspRate && rate <= kMaxDspRate; }

std::expected<LoadedDazePreset, std::string> load_daze_dsp_preset(const platform::Paths& paths,
                                                                  std::string_view preset_id) {
  base::Result<DspPresetDirs> dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> entry = find_preset_with_legacy_alias(*dirs, preset_id);
  if (!entry) return std::unexpected(fmt::format("DSP preset not found: {}", preset_id));
  // The version check precedes the conversion, so an incompatible preset is reported as such even
  // when its flat document would not convert either.
  if (auto compatible = check_preset_app_compatibility(compatibility_of(*entry), dsp_preset_app_version());
      !compatible) {
    return std::unexpected(cannot_apply(preset_id, compatible.error()));
  }
  auto preset = dsp::v1_document_to_runtime_preset(entry->document);
  if (!preset) return std::unexpected(cannot_apply(preset_id, preset.error().message));
  return LoadedDazePreset{std::move(*entry), std::move(*preset)};
}

std::optional<dsp::PresetValues> find_saved_graph_state(const platform::Paths& paths, std::string_view preset_id) {
  const AppConfig config = read_app_config_locked(paths);
  // Graph values are kept apart from flat calibration: for "warm-room" this reads
  // "warm-room#graph", while rebuild_daze_dsp reads "warm-room" for the flat values.
  return calibration_for(config, fmt::format("{}#graph", preset_id));
}

std::expected<dsp::EffectChain, std::string> prepare_daze_dsp_chain(const platform::Paths& paths,
                                                                    const DspPresetEntry& entry,
                                                                    const dsp::VoicePreset& preset) {
  // `preset` counts for flat entries alone. A graph entry takes its values from its own document
  // and the saved graph state, so calibration already applied to `preset` does not reach it.
  if (!entry.graph) return instantiate_dsp_preset(preset);
  std::optional<dsp::PresetValues> saved = find_saved_graph_state(paths, entry.id);
  if (saved) drop_values_of_empty_ranges(*entry.graph, *saved);
  auto prepared = dsp::apply_graph_preset_values(*entry.graph, saved);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return compile_daze_voice_graph(*prepared);
}

void log_effect_params_failure(dsp::Effect& effect, base::json::Value params, std::string_view context) {
  if (auto applied = effect.set_params(std::move(params)); !applied) {
    chains_log()->warn("Failed to apply params for effect '{}' in {}: {}. Using defaults.", effect.type_id(), context,
                       applied.error().text());
  }
}

std::expected<dsp::EffectChain, std::string> instantiate_dsp_preset(const dsp::VoicePreset& preset) {
  // The switch is read at each build, so flipping it leaves chains that are already built as they
  // are. A graph failure is not returned to the caller; it falls through to the classic builder,
  // whose error is the one that counts.
  if (dsp_graph_engine_switch().load()) {
    auto graph = build_runtime_preset_graph(preset);
    if (graph) return std::move(*graph);
    chains_log()->warn("Voice effects engine: '{}' cannot run as a graph ({}); using Classic", preset.name,
                       graph.error());
  }
  base::Result<dsp::EffectChain> chain = dsp::build_input_level_agc(preset.effects);
  if (!chain) return std::unexpected(chain.error().text());
  return std::move(*chain);
}

// Describes an already built chain as a graph with one serial root whose children are the effects
// in chain order. Without instance ids, the effects agc, eq, eq, agc become "kivo-input-level",
// "eq-2", "eq-3" and "agc-4".
dsp::DspPresetDocumentV2 runtime_preset_graph_document(const dsp::VoicePreset& preset, const dsp::EffectChain& classic) {
  dsp::DspPresetDocumentV2 document;
  document.schema = "kivo-live:dsp-preset";
  document.schema_version = 2;
  document.document_id = "v1-runtime-preset";
  document.revision = 1;
  document.metadata.name = graph_metadata_name(preset.name);
  document.metadata.description = std::string(base::unicode::first_scalars(preset.description, kGraphDescriptionLimit));
  document.metadata.icon = std::string(base::unicode::first_scalars(preset.icon, kGraphIconLimit));
  document.graph.root = "root";
  document.graph.ordering = dsp::GraphOrdering::V1Stages;

  // The root's own id is taken from the start, so an effect instance called "root" becomes
  // "root-2" and cannot collide with it.
  std::set<std::string, std::less<>> used{"root"};
  std::set<std::string, std::less<>> types;
  dsp::GraphNodeSerial root{.id = "root", .bypass = false, .children = {}};
  std::vector<dsp::GraphNode> effect_nodes;
  bool input_level_named = false;
  std::size_t position = 0;
  for (const std::unique_ptr<dsp::Effect>& effect : classic.effects()) {
    // Counts every effect, also those named in another way, so the number in a generated id is the
    // effect's place in the chain, starting at 1.
    ++position;
    std::string candidate;
    if (const std::optional<std::string_view> instance = effect->instance_id()) {
      candidate = std::string(*instance);
    } else if (effect->type_id() == "agc" && !input_level_named) {
      candidate = "kivo-input-level";
      input_level_named = true;
    } else {
      candidate = fmt::format("{}-{}", effect->type_id(), position);
    }
    std::string id = node_id_candidate(candidate);
    if (used.contains(id)) {
      // Numbering starts at 2 and skips ids in use: a third "eq" after "eq" and "eq-2" becomes
      // "eq-3". The suffix is added after the length cut, so such an id can be longer than
      // kNodeIdLimit.
      for (std::uint64_t n = 2;; ++n) {
        std::string next = fmt::format("{}-{}", id, n);
        if (!used.contains(next)) {
          id = std::move(next);
          break;
        }
      }
    }
    used.insert(id);
    types.emplace(effect->type_id());
    root.children.push_back(id);
    // A disabled effect stays in the graph as a bypassed node with its parameters, so it keeps its
    // place in the order.
    effect_nodes.push_back(dsp::GraphNode{dsp::GraphNodeEffect{
        .id = id, .bypass = !effect->is_enabled(), .type = std::string(effect->type_id()), .params = effect->params(),
        .inputs = {}}});
  }
  document.graph.nodes.push_back(dsp::GraphNode{std::move(root)});
  for (dsp::GraphNode& node : effect_nodes) document.graph.nodes.push_back(std::move(node));
  // The set has removed repeats and sorted the types, so two eq effects list "eq" once.
  document.compatibility.required_effects.assign(types.begin(), types.end());
  return document;
}

std::expected<dsp::EffectChain, std::string> build_runtime_preset_graph(const dsp::VoicePreset& preset) {
  // This chain serves as the description of the effects and is dropped on return; the chain handed
  // back is compiled anew from the document.
  base::Result<dsp::EffectChain> classic = dsp::build_input_level_agc(preset.effects);
  if (!classic) return std::unexpected(classic.error().text());
  const dsp::DspPresetDocumentV2 document = runtime_preset_graph_document(preset, *classic);
  if (auto valid = dsp::validate_dsp_preset_v2(document); !valid) return std::unexpected(valid.error().message);
  auto compiled = dsp::compile_preset_graph(document);
  if (!compiled) return std::unexpected(compiled.error().message);
  return std::move(*compiled);
}

std::expected<dsp::EffectChain, std::string> compile_daze_voice_graph(const dsp::DspPresetDocumentV2& document) {
  const std::uint32_t rate = daze_dsp_rate().load();
  auto compiled = dsp::compile_preset_graph(document);
  if (!compiled) {
    return std::unexpected(fmt::format("Voice graph '{}' cannot run: {}", document.metadata.name, compiled.error().message));
  }
  // An unusable rate is no failure: the chain is returned unprepared, and whoever runs it has to
  // prepare it.
  if (is_usable_dsp_rate(rate)) compiled->prepare(rate);
  return std::move(*compiled);
}

ChainKind chain_kind(const dsp::EffectChain& chain) noexcept {
  const dsp::GraphPlan* plan = chain.plan();
  if (plan == nullptr) return ChainKind::classic;
  // This rule and the one for outlines below must stay the same, or a chain would change its kind
  // on entering a slot.
  return plan->auto_ordered ? ChainKind::flat_graph : ChainKind::graph_preset;
}

ChainKind chain_kind(const audio::ChainSlot::Outline& outline) noexcept {
  if (!outline.has_plan) return ChainKind::classic;
  return outline.is_auto_ordered ? ChainKind::flat_graph : ChainKind::graph_preset;
}

dsp::EffectChain apply_stereo_output_settings(const LiveParameterSlot& parameters, dsp::EffectChain chain) {
  const bool stereo = parameters.current().stereo_output;
  const bool has_stage = chain.stereo_stage() != nullptr;
  // Nothing is rebuilt when the stage already matches the switch, so applying the setting twice is
  // harmless.
  if (has_stage == stereo || chain.effects().empty()) return chain;

  dsp::GraphPlan* plan = chain.plan();
  if (!stereo) {
    // The plan is laid out again for mono as well as losing the stage; doing one without the other
    // would leave plan and chain in disagreement.
    if (plan != nullptr) dsp::instantiate_graph_plan(*plan, chain.effects(), false);
    chain.set_stereo_stage(std::nullopt);
    return chain;
  }

  dsp::StereoSection section;
  if (plan != nullptr && plan->stereo_section) section = *plan->stereo_section;
  // The finite test comes first because std::clamp lets NaN through. A width of 1.8 becomes 1.5,
  // while NaN or infinity becomes the default 1.0.
  section.width = std::clamp(std::isfinite(section.width) ? section.width : 1.0, 0.0, 1.5);
  section.max_side_ratio = std::clamp(std::isfinite(section.max_side_ratio) ? section.max_side_ratio : 0.5, 0.0, 1.0);
  section.pan = std::clamp(std::isfinite(section.pan) ? section.pan : 0.0, -1.0, 1.0);
  // The rate the chain was prepared for comes first, then its own sample rate, then 48000 when
  // neither is usable.
  std::uint32_t rate = chain.prepared_rate() != 0 ? chain.prepared_rate() : chain.sample_rate();
  if (!is_usable_dsp_rate(rate)) rate = kDefaultDspRate;
  base::Result<dsp::StereoStage> stage = dsp::make_stereo_stage(section, rate);
  // The stage is made before the plan is touched, so a refusal returns the chain still consistent
  // and mono.
  if (!stage) {
    chains_log()->warn("Stereo output: voice stays mono ({})", stage.error().text());
    return chain;
  }
  if (plan != nullptr) dsp::instantiate_graph_plan(*plan, chain.effects(), true);
  chain.set_stereo_stage(std::move(*stage));
  return chain;
}

void log_dsp_effects_state(const StereoOutputCells& cells, const StereoSettings& settings) {
  // NaN is replaced before the clamp, since it would pass through and converting it to an integer
  // is undefined. A delay of 12.37 ms is stored as 123 and one of 40 ms as 300, while the log line
  // shows the settings as given.
  const float delay_ms = std::isnan(settings.delay_ms) ? 5.0f : std::clamp(settings.delay_ms, 5.0f, 30.0f);
  const float width = std::isnan(settings.width) ? 0.0f : std::clamp(settings.width, 0.0f, 1.0f);
  cells.delay_tenths_ms->store(static_cast<std::uint64_t>(delay_ms * 10.0f));
  cells.width_percent->store(static_cast<std::uint64_t>(width * 100.0f));
  cells.enabled->store(settings.enabled);
  chains_log()->debug("Stereo widener output stage: {} (delay={:.1f}ms, width={:.2f})", settings.enabled ? "ON" : "OFF",
                      settings.delay_ms, settings.width);
}

std::optional<dsp::EffectChain> rebuild_daze_dsp(const platform::Paths& paths, std::string_view preset_id,
                                                 bool rebuild_flat_presets) {
  base::Result<DspPresetDirs> dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::nullopt;
  std::optional<DspPresetEntry> entry = find_dsp_preset(*dirs, preset_id);
  if (!entry) return std::nullopt;
  // A graph entry is rebuilt whatever the flag says; the flag lets the caller leave flat presets
  // alone.
  if (!entry->graph && !rebuild_flat_presets) return std::nullopt;
  if (!check_preset_app_compatibility(compatibility_of(*entry), dsp_preset_app_version())) return std::nullopt;
  const AppConfig config = read_app_config_locked(paths);
  std::optional<dsp::PresetValues> calibration = calibration_for(config, preset_id);
  // Calibration under the id takes precedence, and values saved under the preset's display name
  // are the fallback.
  if (!calibration) calibration = calibration_for(config, entry->name);
  // This has to succeed for a graph entry too, although its chain is then built from the graph
  // document.
  auto preset = dsp::apply_v1_preset_values(entry->document, calibration);
  if (!preset) return std::nullopt;
  auto chain = prepare_daze_dsp_chain(paths, *entry, *preset);
  if (!chain) {
    chains_log()->warn("Voice effects engine: could not rebuild '{}' ({})", preset_id, chain.error());
    return std::nullopt;
  }
  return std::move(*chain);
}

std::expected<dsp::EffectChain, std::string> prepare_offline_dsp_chain(const platform::Paths& paths,
                                                                       std::string_view preset_id) {
  base::Result<DspPresetDirs> dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> entry = find_dsp_preset(*dirs, preset_id);
  if (!entry) return std::unexpected(fmt::format("DSP preset not found: {}", preset_id));
  if (auto compatible = check_preset_app_compatibility(compatibility_of(*entry), dsp_preset_app_version());
      !compatible) {
    return std::unexpected(cannot_apply(entry->name, compatible.error()));
  }
  // No flat calibration is applied here, unlike in rebuild_daze_dsp, so a flat preset runs with
  // the values in its document.
  auto preset = dsp::v1_document_to_runtime_preset(entry->document);
  if (!preset) return std::unexpected(cannot_apply(entry->name, preset.error().message));
  return prepare_daze_dsp_chain(paths, *entry, *preset);
}

bool swap_into_slot(audio::ChainSlot& slot, dsp::EffectChain replacement, bool smooth,
                    std::optional<std::uint64_t> expected_id, std::uint32_t runs_at) {
  // Spares the layout work when the slot has already moved on to another chain.
  if (expected_id && slot.expected_id() != *expected_id) return false;
  // Laid out here for the rate the running chain runs at (or the one given), with the handoff's
  // least scratch (a longer block's rest is the new chain's alone), so that whoever runs the chain
  // only moves it in.
  const std::uint32_t rate = runs_at != 0 ? runs_at : slot.reading().rebuild_checked_rate;
  const dsp::SwapReading reading{.rate = rate, .largest_block = 0, .is_sounding = true};
  auto change = std::make_unique<dsp::ChainReplacement>();
  // The id travels with the change because the slot can still move on between the check above and
  // the moment the swap is taken.
  change->expected_chain_id = expected_id;
  change->runs_at = runs_at;
  change->swap = dsp::EffectChain::prepare_swap(std::move(replacement), reading, smooth);
  slot.queue_replacement(std::move(change));
  return true;
}

}  // namespace kivo::app
