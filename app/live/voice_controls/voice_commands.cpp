/*
 * Turns a chosen preset into a live change and exposes that to the window as commands. The apply
 * and load paths first resolve the preset, build its effect chain and pick its stereo settings, so
 * a bad name or file fails while the running voice is still untouched. The change itself then runs
 * under the voice switch slot: by-name, A/B load and toggle hold a direct change, while apply by
 * id takes a lease and commits a publication. The engine's effect chain selector decides which
 * slot is heard, 0 for A and anything else for B. Events and deferred audio come after the change,
 * and the bind functions adapt each operation to a command reply.
 */
#include "app/live/voice_controls/voice_commands.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/control_action.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-dsp/preset_values.h"

namespace kivo::app {
namespace {

auto voices_log() { return base::logger("app.presets.voices"); }

// Stereo settings for presets that carry a graph, used in place of values derived from an effect
// list. They equal the ones refresh_stereo_output uses when the effect layer is off.
constexpr StereoSettings kGraphStereo{15.0f, 1.0f, false};

// An empty sink is skipped, so callers may pass one without testing it first.
void emit_control_state_changed(const EventSink& events) {
  if (events) events("control-state-changed", base::json::Value());
}

// A loaded and prepared preset, ready to be swapped in.
struct PreparedVoice {
  LoadedDazePreset loaded;
  dsp::EffectChain chain;
  // Chosen together with the chain, so that the switch can publish settings that belong to the
  // chain it installs.
  StereoSettings stereo;
};

// Does the slow and fallible work: loading the preset, then building its chain. No live state is
// passed in, so an error here leaves the running voice as it was.
std::expected<PreparedVoice, std::string> prepare_voice(const platform::Paths& paths, std::string_view name) {
  auto loaded = load_daze_dsp_preset(paths, name);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto chain = prepare_daze_dsp_chain(paths, loaded->entry, loaded->preset);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // Must be computed before the next line moves `loaded` away. A preset with a graph gets the
  // fixed settings; any other derives them from its effects.
  const StereoSettings stereo = loaded->entry.graph ? kGraphStereo : stereo_widener_settings(loaded->preset.effects);
  return PreparedVoice{std::move(*loaded), std::move(*chain), stereo};
}

std::string unavailable_text() { return std::string(kVoiceControlUnavailableText); }

// Distinguishes a missing entry from an empty one: no entry gives nullopt, while an entry without
// values gives an engaged but empty set. The caller's fallback from id to name depends on that
// difference.
std::optional<dsp::PresetValues> stored_calibration(const AppConfig& config, std::string_view key) {
  const auto found = config.voice.dsp_calibration.find(std::string(key));
  if (found == config.voice.dsp_calibration.end()) return std::nullopt;
  return dsp::PresetValues(found->second.begin(), found->second.end());
}

}  // namespace

// Prepares first, then switches under a direct change, then starts deferred audio once the guard
// is gone. Both the build and the Studio test come before any state is written, so each refusal
// leaves the current voice playing.
std::expected<std::string, std::string> apply_voice_by_name(LiveVoice& live, const base::Clock& clock,
                                                           const platform::Paths& paths, const EventSink& events,
                                                           std::string_view name) {
  auto prepared = prepare_voice(paths, name);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (live.state().studio_conversion_active->load()) return std::unexpected(std::string(kStudioBusyEffectsText));
  // Name and effect count are copied out now because the chain is moved into the engine below, and
  // the log line and the result still need them.
  const std::string chain_name = prepared->loaded.entry.name;
  const std::size_t effect_count = prepared->chain.effects().size();
  {
    // The guard lives to the end of this block, so the selector, chain, stereo settings and name
    // change as one step with respect to other holders of the slot.
    auto change = VoiceSwitchSlot::begin_direct_change(*live.state().switching->voice_switch_slot);
    if (!change) return std::unexpected(unavailable_text());
    live.state().library_voice->clear_combination();
    *hold(*live.state().live_voice_id) = std::nullopt;
    // Selects slot A, the chain this function fills. If B was playing, the preset would otherwise
    // be loaded without being the selected one.
    live.state().engine.effect_chain_selector->store(0);
    apply_preset_to_daze_graph(live, std::move(prepared->chain), false);
    *hold(live.state().live_stereo_settings) = prepared->stereo;
    log_dsp_effects_state(live.state().stereo_output, prepared->stereo);
    *hold(live.state().active_effect_preset_key) = chain_name;
    // Enabling the layer is not enough when passthrough was on, for instance after both layers
    // were switched off, so passthrough is cleared as well.
    live.state().dsp_effects_enabled->store(true);
    live.state().passthrough_active->store(false);
    voices_log()->info("Applied voice preset: {} ({} effects)", chain_name, effect_count);
  }
  std::string result = fmt::format("Applied: {}", chain_name);
  start_deferred_audio(live, clock, events);
  return result;
}

// Acquires the lease before anything else, so it covers the lookup and chain build too, and every
// early return gives it up again. The lease is moved into the commit at the end, which may still
// refuse, for example when a layer change has overtaken this switch in the meantime.
std::expected<void, std::string> apply_dsp_preset_target(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                         const EventSink& events, std::string_view id) {
  auto lease = VoiceSwitchLease::acquire(live.state().switching->voice_switch_slot);
  if (!lease) return std::unexpected(std::string(voice_switch_refusal_text(lease.error())));
  if (live.state().studio_conversion_active->load() || live.is_lab_preview_running()) {
    return std::unexpected(std::string(kControlVoiceSwitchBusyText));
  }
  // The id is checked for its form before it is used in a lookup, which lets a malformed id and a
  // well-formed but unknown one be reported with different texts.
  if (!is_valid_saved_name(id)) return std::unexpected(std::string(kControlTargetInvalidText));
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> entry = find_dsp_preset(*dirs, id);
  if (!entry) return std::unexpected(std::string(kControlVoiceMissingText));
  // A graph carries its own compatibility data, and that takes precedence over the document's.
  const dsp::DspPresetCompatibility& compatibility = entry->graph ? entry->graph->compatibility
                                                                  : entry->document.compatibility;
  if (auto compatible = check_preset_app_compatibility(compatibility, dsp_preset_app_version()); !compatible) {
    return std::unexpected(std::move(compatible.error()));
  }
  const AppConfig config = read_app_config_locked(paths);
  // Calibration stored under the id wins, and the name is tried only if the id has no entry. With
  // entries under both, the one under the name is ignored; with neither, the preset values are
  // applied with no calibration.
  std::optional<dsp::PresetValues> calibration = stored_calibration(config, entry->id);
  if (!calibration) calibration = stored_calibration(config, entry->name);
  auto preset = dsp::apply_v1_preset_values(entry->document, calibration);
  if (!preset) return std::unexpected(std::move(preset.error()));
  auto chain = prepare_daze_dsp_chain(paths, *entry, *preset);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // Uses the calibrated preset rather than the raw document, so stored calibration can also affect
  // the stereo settings.
  const StereoSettings stereo = entry->graph ? kGraphStereo : stereo_widener_settings(preset->effects);

  // Only the effect layer and its DSP part are filled in; the other publication fields keep their
  // defaults.
  VoicePublication publication;
  publication.effect_layer = LayerMode::kSelect;
  publication.dsp = PublishedDsp{entry->id, std::move(*chain), stereo, entry->name};
  // Nothing live has been changed by this function up to here. On refusal it returns before
  // starting audio or emitting the event.
  if (auto committed = commit_pending_voice_activation(live, std::move(*lease), std::move(publication));
      !committed) {
    return std::unexpected(std::string(voice_switch_refusal_text(committed.error())));
  }
  start_deferred_audio(live, clock, events);
  emit_control_state_changed(events);
  return {};
}

// Adds the name to the result of apply_dsp_preset_target. The name is read back from live state
// after the commit, not taken from the request, and is empty if no preset is recorded as active.
std::expected<std::string, std::string> apply_dsp_preset_by_id(LiveVoice& live, const base::Clock& clock,
                                                              const platform::Paths& paths, const EventSink& events,
                                                              std::string_view id) {
  if (auto applied = apply_dsp_preset_target(live, clock, paths, events, id); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  std::string name = hold(live.state().active_effect_preset_key)->value_or(std::string());
  start_deferred_audio(live, clock, events);
  return name;
}

// Loads a slot without touching the selector, so filling the silent slot does not change what is
// heard. The effect layer switch and passthrough are left alone too, unlike when a voice is
// applied by name.
std::expected<std::string, std::string> set_ab_voice(LiveVoice& live, const platform::Paths& paths,
                                                    const EventSink& events, std::string_view slot,
                                                    std::string_view name) {
  // Folding case first lets "b" match "B". An empty slot, "AB" or a letter with blanks around it
  // is refused, and the error quotes the slot as the caller wrote it.
  const std::string letter = base::unicode::to_upper_full(slot);
  if (letter != "A" && letter != "B") return std::unexpected(fmt::format("Invalid slot '{}'. Use 'A' or 'B'.", slot));
  auto prepared = prepare_voice(paths, name);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The name is resolved once more because the slot records the resolved preset as its id,
  // alongside the chain built above. This too happens before the guard is taken, so a failure
  // leaves both slots unchanged.
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  auto resolved = resolve_dsp_preset(*dirs, name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const bool slot_b = letter == "B";
  std::string result;
  {
    auto change = VoiceSwitchSlot::begin_direct_change(*live.state().switching->voice_switch_slot);
    if (!change) return std::unexpected(unavailable_text());
    live.state().library_voice->clear_combination();
    // True when the slot being loaded is the one playing. With the selector at 1, loading B
    // compares true with true and gives true; loading A compares true with false and gives false.
    const bool active = (live.state().engine.effect_chain_selector->load() != 0) == slot_b;
    // Slot A uses the main chain with its own id and stereo settings, slot B the alternate set.
    // Each branch writes all three parts, so that a later toggle finds settings matching the
    // chain.
    if (!slot_b) {
      *hold(*live.state().live_voice_id) = *resolved;
      replace_daze_graph(live, std::move(prepared->chain));
      *hold(live.state().live_stereo_settings) = prepared->stereo;
    } else {
      swap_into_slot(*live.state().alternate_effect_chain,
                     apply_stereo_output_settings(*live.state().live_parameters, std::move(prepared->chain)), false,
                     std::nullopt);
      *hold(*live.state().alternate_effect_preset_id) = *resolved;
      *hold(live.state().alternate_stereo_settings) = prepared->stereo;
    }
    // Stereo settings for the silent slot are just stored; toggle_ab passes them on when that slot
    // is selected.
    if (active) log_dsp_effects_state(live.state().stereo_output, prepared->stereo);
    *hold(slot_b ? live.state().ab_slot_b_name : live.state().ab_slot_a_name) = std::string(name);
    voices_log()->info("A/B: Slot {} loaded with '{}'", letter, name);
    result = fmt::format("Slot {}: {}", letter, name);
  }
  emit_control_state_changed(events);
  return result;
}

// Flips the selector between the two slots and brings the output's stereo settings in line with
// the slot that becomes active. Chains are neither loaded nor built here, so a slot is switched to
// with whatever it holds.
std::expected<std::string, std::string> toggle_ab(LiveVoice& live, const EventSink& events) {
  // Refers to string literals, so it stays valid for the reply after the block below has ended.
  std::string_view letter;
  {
    auto change = VoiceSwitchSlot::begin_direct_change(*live.state().switching->voice_switch_slot);
    if (!change) return std::unexpected(unavailable_text());
    // Tested with the guard already held and before the first write, so a refusal changes nothing.
    if (live.state().studio_conversion_active->load()) return std::unexpected(std::string(kStudioBusyEffectsText));
    live.state().library_voice->clear_combination();
    StereoSettings settings;
    if (live.state().engine.effect_chain_selector->load() != 0) {
      // Queued before the switch, so that the chain's first block after it starts from silence.
      live.state().live_effect_chain->queue_reset();
      live.state().engine.effect_chain_selector->store(0);
      settings = *hold(live.state().live_stereo_settings);
      letter = "A";
    } else {
      // Same order as in the other branch: the reset of the incoming chain is queued before the
      // selector makes it current.
      live.state().alternate_effect_chain->queue_reset();
      live.state().engine.effect_chain_selector->store(1);
      settings = *hold(live.state().alternate_stereo_settings);
      letter = "B";
    }
    log_dsp_effects_state(live.state().stereo_output, settings);
    voices_log()->info("A/B: Switched to slot {}", letter);
  }
  emit_control_state_changed(events);
  return fmt::format("Active: {}", letter);
}

// Takes each value on its own without the voice switch slot, so a call during a change can return
// a mix of old and new values.
base::json::Value ab_status(LiveVoice& live) {
  base::json::Value status = base::json::Value::object();
  status["active_slot"] = live.state().engine.effect_chain_selector->load() == 0 ? "A" : "B";
  status["slot_a"] = *hold(live.state().ab_slot_a_name);
  status["slot_b"] = *hold(live.state().ab_slot_b_name);
  return status;
}

namespace {

using commands::Arg;
using commands::Handle;
using commands::Outcome;
using commands::Reply;
using commands::State;

// Maps the operations' shared result type to a command outcome: the error text becomes a failure,
// the string a JSON reply.
Outcome text_reply(std::expected<std::string, std::string> outcome) {
  if (!outcome) return commands::fail(outcome.error());
  return Reply(base::json::Value(std::move(*outcome)));
}

// The descriptors after the lambda supply its parameters in the same order, so the two lists must
// be changed together. The binders below follow the same pattern.
void bind_apply_voice(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "apply_voice", context, std::move(call),
      [](LiveVoice& live, const base::Clock& clock, const commands::AppHandle& handle, platform::Paths& paths,
         std::string name) {
        return text_reply(apply_voice_by_name(live, clock, paths, session_events(handle), name));
      },
      State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, Handle{}, State<platform::Paths>{"app"},
      Arg<std::string>{"name"});
}

void bind_apply_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "apply_dsp_preset", context, std::move(call),
      [](LiveVoice& live, const base::Clock& clock, const commands::AppHandle& handle, platform::Paths& paths,
         std::string id) { return text_reply(apply_dsp_preset_by_id(live, clock, paths, session_events(handle), id)); },
      State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, Handle{}, State<platform::Paths>{"app"},
      Arg<std::string>{"id"});
}

void bind_set_ab_voice(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_ab_voice", context, std::move(call),
      [](LiveVoice& live, const commands::AppHandle& handle, platform::Paths& paths,
         std::string slot, std::string name) {
        return text_reply(set_ab_voice(live, paths, session_events(handle), slot, name));
      },
      State<LiveVoice>{"live"}, Handle{}, State<platform::Paths>{"app"},
      Arg<std::string>{"slot"}, Arg<std::string>{"name"});
}

void bind_toggle_ab(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "toggle_ab", context, std::move(call),
      [](LiveVoice& live, const commands::AppHandle& handle) {
        return text_reply(toggle_ab(live, session_events(handle)));
      },
      State<LiveVoice>{"live"}, Handle{});
}

// Needs no error path, since ab_status cannot refuse; the explicit return type turns the reply
// into an Outcome.
void bind_get_ab_status(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_ab_status", context, std::move(call),
      [](LiveVoice& live) -> Outcome { return Reply(ab_status(live)); }, State<LiveVoice>{"live"});
}

}  // namespace

// These strings are the names under which callers reach the commands. Each binder passes the same
// name to run_immediate, so a rename has to be made in both places.
void register_voice_commands(commands::CommandRegistry& registry) {
  registry.bind("apply_voice", &bind_apply_voice);
  registry.bind("apply_dsp_preset", &bind_apply_dsp_preset);
  registry.bind("set_ab_voice", &bind_set_ab_voice);
  registry.bind("toggle_ab", &bind_toggle_ab);
  registry.bind("get_ab_status", &bind_get_ab_status);
}

}  // namespace kivo::app
