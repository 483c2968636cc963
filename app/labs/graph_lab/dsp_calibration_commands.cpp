/*
 * Stores, loads and resets the numbers a user has set over a DSP preset, kept in the settings
 * under the preset's id, its name, or its id with "#graph" added. Saving by id and resetting first
 * resolve the preset and try out the values or build the chain, then take the voice-switch slot,
 * confirm that the live voice is still the requested one, and only then write. The two functions
 * keyed by name use the settings file alone, without looking at the preset library or the live
 * voice.
 */
#include "app/labs/graph_lab/dsp_calibration_commands.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/base/config/app_config.h"
#include "app/base/config/dsp_calibration_store.h"
#include "app/base/config/settings_file.h"
#include "app/labs/graph_lab/graph_lab_session.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "kivo-base/log.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/preset_runtime.h"
#include "kivo-dsp/preset_values.h"

namespace kivo::app {
namespace {

auto calibration_log() { return base::logger("app.graph_lab.calibration"); }

std::expected<DspPresetEntry, std::string> find_entry(const platform::Paths& paths, std::string_view id,
                                                      std::string_view missing_text) {
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> entry = find_dsp_preset(*dirs, id);
  if (!entry) return std::unexpected(std::string(missing_text));
  return std::move(*entry);
}

// The live voice is still the one the window read its controls of.
std::expected<void, std::string> check_live_voice(LiveVoice& voice, std::string_view preset_id,
                                                  const std::optional<std::string>& activation_id) {
  // Both callers hold the voice-switch slot when they ask. Without an activation id only the
  // preset id is compared; with one, the decimal text of the slot's expected id must match too.
  const std::string changed(kSelectedVoiceChangedText);
  // The id the slot holds once what is queued is taken, read without the slot's lock.
  if (activation_id && std::to_string(voice.live_slot().expected_id()) != *activation_id) {
    return std::unexpected(changed);
  }
  const std::optional<std::string> live = voice.live_preset_id();
  if (!live || *live != preset_id) return std::unexpected(changed);
  return {};
}

// As the slot's last release left it, read without the slot's lock.
bool live_chain_is_graph_preset(LiveVoice& live) {
  // Both flags come from one reading, so they describe the same moment. A plan that was ordered
  // automatically does not count as a graph.
  const audio::ChainSlot::Reading running = live.live_slot().reading();
  return running.has_plan && !running.is_auto_ordered;
}

dsp::PresetValues preset_values(const CalibrationParams& params) {
  return dsp::PresetValues(params.values.begin(), params.values.end());
}

// A null pointer gives an empty object, so a preset without stored numbers loads as {} and not as
// null.
base::json::Value calibration_value(const std::map<std::string, double>* calibration) {
  base::json::Value out = base::json::Value::object();
  if (calibration != nullptr) {
    for (const auto& [key, value] : *calibration) out[key] = value;
  }
  return out;
}

// The pointer refers into `config` and is valid only while that object lives unchanged; the
// loaders copy the numbers out before their local config ends.
const std::map<std::string, double>* stored(const AppConfig& config, const std::string& key) {
  const auto found = config.voice.dsp_calibration.find(key);
  return found == config.voice.dsp_calibration.end() ? nullptr : &found->second;
}

}  // namespace

// One entry that is not a number refuses the whole map: {"gain": 2} is read as 2.0, while {"gain":
// "2"} fails naming `gain`. Whether the keys fit a preset is not checked here.
std::expected<CalibrationParams, std::string> CalibrationParams::deserialize(const base::json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a map of numbers"));
  CalibrationParams params;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_number()) return std::unexpected(fmt::format("invalid type: `{}` is not a number", it.key()));
    params.values[it.key()] = it->get<double>();
  }
  return params;
}

std::expected<std::string, std::string> save_dsp_calibration_by_id(LiveVoice& voice, const platform::Paths& paths,
                                                                   std::string_view preset_id,
                                                                   const CalibrationParams& params,
                                                                   const std::optional<std::string>& activation_id) {
  auto entry = find_entry(paths, preset_id, fmt::format("DSP preset not found: {}", preset_id));
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The graph form needs both a graph in the preset and a graph running live; otherwise the values
  // are checked against the plain document and stored by id and name.
  const bool graph = entry->graph && live_chain_is_graph_preset(voice);
  const dsp::PresetValues values = preset_values(params);
  if (graph) {
    // A trial run whose result is discarded: it only shows whether the values apply, so refused
    // values never reach the settings.
    if (auto applies = dsp::apply_graph_preset_values(*entry->graph, values); !applies) {
      return std::unexpected(std::move(applies.error()));
    }
  } else if (auto applies = dsp::apply_v1_preset_values(entry->document, values); !applies) {
    return std::unexpected(std::move(applies.error()));
  }
  // Held until the function returns, so the live-voice check and the write happen under the same
  // hold of the slot.
  auto slot = voice.voice_switching().voice_switch_slot->lock();
  if (!slot) return std::unexpected(std::string(kVoiceControlUnavailableText));
  if (auto live = check_live_voice(voice, preset_id, activation_id); !live) return std::unexpected(live.error());
  base::Result<void> written = graph ? store_dsp_calibration_by_id(paths, entry->id, params.values)
                                     : store_dsp_calibration_by_preset_name(paths, entry->id, entry->name,
                                                                            params.values);
  if (!written) return std::unexpected(written.error().text());
  return fmt::format("Saved calibration for {}", entry->name);
}

std::expected<void, std::string> reset_dsp_calibration(LiveVoice& live, const platform::Paths& paths,
                                                       const EventSink& events, std::string_view preset_id,
                                                       std::string_view activation_id) {
  auto entry = find_entry(paths, preset_id, "DSP preset no longer exists");
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Done for graph presets as well, so a document that does not convert stops the reset before
  // anything is changed.
  auto preset = dsp::v1_document_to_runtime_preset(entry->document);
  if (!preset) return std::unexpected(preset.error().message);
  std::expected<dsp::EffectChain, std::string> chain;
  StereoSettings stereo{15.0f, 1.0f, false};
  if (entry->graph) {
    // A clone is handed over because the entry's own graph is tested again below to choose the
    // settings key.
    chain = compile_daze_voice_graph(entry->graph->clone());
  } else {
    chain = instantiate_dsp_preset(*preset);
    stereo = stereo_widener_settings(preset->effects);
  }
  if (!chain) return std::unexpected(std::move(chain.error()));
  {
    // Everything that can fail while building the chain is already done, so the exclusive change
    // covers only the check, the settings and the swap. The block ends before the event is sent,
    // so listeners run after the change is released.
    auto change = VoiceSwitchSlot::begin_exclusive_change(*live.voice_switching().voice_switch_slot);
    if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
    if (auto checked = check_live_voice(live, preset_id, std::string(activation_id)); !checked) {
      return std::unexpected(checked.error());
    }
    // An id of "warm" gives "warm#graph" for a preset with a graph and "warm" for one without.
    const std::string key = entry->graph ? fmt::format("{}#graph", entry->id) : entry->id;
    // The settings go first: if removing the numbers fails, the running voice has not been
    // touched.
    if (auto removed = reset_dsp_calibration_in_settings(paths, key); !removed) {
      return std::unexpected(removed.error().text());
    }
    apply_preset_to_daze_graph(live, std::move(*chain), false);
    live.set_live_slot_stereo_settings(stereo);
    live.active_library_voice().clear_combination();
    refresh_stereo_output(live);
  }
  if (events) events("control-state-changed", base::json::Value());
  return {};
}

std::expected<base::json::Value, std::string> load_dsp_calibration_by_id(const platform::Paths& paths,
                                                                         std::string_view preset_id) {
  auto entry = find_entry(paths, preset_id, fmt::format("DSP preset not found: {}", preset_id));
  if (!entry) return std::unexpected(std::move(entry.error()));
  const AppConfig config = read_app_config_locked(paths);
  if (entry->graph) return calibration_value(stored(config, fmt::format("{}#graph", entry->id)));
  // The id is tried first and the name only when nothing is stored under the id. An empty map
  // stored under the id still wins over numbers stored under the name.
  const auto* by_id = stored(config, entry->id);
  return calibration_value(by_id != nullptr ? by_id : stored(config, entry->name));
}

std::expected<std::string, std::string> save_dsp_calibration(const platform::Paths& paths,
                                                             std::string_view preset_name,
                                                             const CalibrationParams& params) {
  {
    const std::filesystem::path path = config_path(paths);
    // Held across load, change and save, so another writer using this lock cannot have its changes
    // overwritten by an older copy.
    std::lock_guard lock(config_file_lock());
    AppConfig config = AppConfig::load_from(path);
    // Replaces the stored map and does not merge: saving {a: 3} over {a: 1, b: 2} leaves only a.
    config.voice.dsp_calibration[std::string(preset_name)] = params.values;
    if (auto saved = config.save_to(path); !saved) return std::unexpected(saved.error().text());
  }
  calibration_log()->info("Saved DSP calibration for preset: {}", preset_name);
  return fmt::format("Saved calibration for {}", preset_name);
}

// The name is used as the key exactly as given, with no fallback; an unknown one yields an empty
// object.
base::json::Value load_dsp_calibration(const platform::Paths& paths, std::string_view preset_name) {
  const AppConfig config = read_app_config_locked(paths);
  return calibration_value(stored(config, std::string(preset_name)));
}

}  // namespace kivo::app
