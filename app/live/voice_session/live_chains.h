#pragma once
// Building the effect chains the live voice runs: an effect preset id becomes a checked library
// entry plus its runtime preset, that pair becomes a ready-to-run `EffectChain` (a compiled voice
// graph, or a classic flat chain), and the chain is brought in line with the stereo-output switch
// before it goes into a live slot.
//
//   auto loaded = load_daze_dsp_preset(paths, "warm-room");            // command thread
//   if (!loaded) return fail(loaded.error());                          // "DSP preset not found: warm-room"
//   auto chain = prepare_daze_dsp_chain(paths, loaded->entry, loaded->preset);
//   if (!chain) return fail(chain.error());
//   swap_into_slot(*live.live_effect_chain, apply_stereo_output_settings(*live.live_parameters, std::move(*chain)),
//                  live.dsp_effects_enabled->load(), std::nullopt);
//
// Everything here runs off the audio thread and allocates. The only lock taken is the settings
// file lock (inside read_app_config_locked); `swap_into_slot` hands the slot its change through
// the slot's queue and never takes the chain's lock, and the chain a swap replaces is dropped on a
// control thread, never on the audio thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/live/live_voice/stereo_settings.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-base/json.h"
#include "platform/paths.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_values.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::app {

// The live DSP rate in Hz: 48000 until the rate watch stores the rate the live chain runs at.
std::atomic<std::uint32_t>& daze_dsp_rate() noexcept;
// 8000 ... 192000 Hz inclusive.
bool is_usable_dsp_rate(std::uint32_t rate) noexcept;

// A library entry and the runtime preset made from its flat document.
struct LoadedDazePreset {
  DspPresetEntry entry;
  dsp::VoicePreset preset;
};

// Looks `preset_id` up directly, then through the former voice-file names; checks it against this
// build's version and converts its flat document. Texts: the folder error, "DSP preset not found:
// {id}", "DSP preset '{id}' cannot be applied: {reason}" (the id as passed).
std::expected<LoadedDazePreset, std::string> load_daze_dsp_preset(const platform::Paths& paths,
                                                                  std::string_view preset_id);

// A graph entry: its graph document with the saved graph state applied, compiled for the live DSP
// rate (no classic fallback). A flat entry: `instantiate_dsp_preset(preset)`.
std::expected<dsp::EffectChain, std::string> prepare_daze_dsp_chain(const platform::Paths& paths,
                                                                    const DspPresetEntry& entry,
                                                                    const dsp::VoicePreset& preset);

// The saved values of `dsp_calibration["{id}#graph"]`, or none.
std::optional<dsp::PresetValues> find_saved_graph_state(const platform::Paths& paths, std::string_view preset_id);

// The classic builder. While the graph engine is on, a flat preset runs as a graph when it can
// (a warning names why it cannot, and the classic chain is built instead).
std::expected<dsp::EffectChain, std::string> instantiate_dsp_preset(const dsp::VoicePreset& preset);

// Applies `params` to `effect`; a refusal logs "Failed to apply params for effect '{type}' in
// {context}: {reason}. Using defaults." and keeps the effect as it was.
void log_effect_params_failure(dsp::Effect& effect, base::json::Value params, std::string_view context);

// The graph document of schema version 2 that runs `classic`'s effects exactly as the classic
// chain of `preset` would (node ids from instance ids, "kivo-input-level" or "{type}-{position}").
dsp::DspPresetDocumentV2 runtime_preset_graph_document(const dsp::VoicePreset& preset, const dsp::EffectChain& classic);
// The flat preset as a compiled graph chain, not prepared for a rate.
std::expected<dsp::EffectChain, std::string> build_runtime_preset_graph(const dsp::VoicePreset& preset);
// Compiles a graph document and prepares it for the live DSP rate when that rate is usable.
// Failure: "Voice graph '{name}' cannot run: {reason}".
std::expected<dsp::EffectChain, std::string> compile_daze_voice_graph(const dsp::DspPresetDocumentV2& document);

// What a chain is, told by its processing plan.
enum class ChainKind : std::uint8_t {
  classic,       // no plan
  flat_graph,    // a flat preset compiled as a graph (chain-order plan)
  graph_preset,  // a graph preset (authored order)
};
ChainKind chain_kind(const dsp::EffectChain& chain) noexcept;
// The kind of the chain a slot holds once what is queued is taken, from its outline.
ChainKind chain_kind(const audio::ChainSlot::Outline& outline) noexcept;

// Adds, keeps or removes the chain's stereo stage to match the live parameters' `stereo_output`
// (read once). A chain without effects is returned as it is; a space the reverb refuses logs
// "Stereo output: voice stays mono ({reason})" and leaves the chain without a stage.
dsp::EffectChain apply_stereo_output_settings(const LiveParameterSlot& parameters, dsp::EffectChain chain);

// Publishes `settings` to the output stage's cells (delay 5 ... 30 ms in tenths, width 0 ... 1 in
// hundredths, fractions dropped) and logs them at debug level.
void log_dsp_effects_state(const StereoOutputCells& cells, const StereoSettings& settings);

// A fresh chain for the library preset `preset_id` (exact id), with its calibration applied, or
// none: no such preset, a flat preset while `rebuild_flat_presets` is false, an incompatible
// preset, or a build failure (logged "Voice effects engine: could not rebuild '{id}' ({reason})").
std::optional<dsp::EffectChain> rebuild_daze_dsp(const platform::Paths& paths, std::string_view preset_id,
                                                 bool rebuild_flat_presets);

// The chain a studio conversion runs for `preset_id` (exact id, no former names), as
// `prepare_daze_dsp_chain` gives it; reads the library and the saved graph state and changes
// nothing. Texts: the folder error, "DSP preset not found: {id}", "DSP preset '{name}' cannot be
// applied: {reason}", or the preparation's error.
std::expected<dsp::EffectChain, std::string> prepare_offline_dsp_chain(const platform::Paths& paths,
                                                                       std::string_view preset_id);

// Queues `replacement` to `slot` as a swap laid out here (`ChainSlot::queue_replacement`), carrying
// effect state when `smooth`, unless `expected_id` is given and the slot is not going to hold that
// chain once what is queued is taken (then `replacement` is dropped here). Whoever next takes the
// slot's lock installs it, the runner at its next block; it is dropped there too when the chain
// changed meanwhile (`ChainSlot::stale_count`). What the swap retires comes back to a control
// thread and is dropped there. `runs_at` (0: the rate the slot's chain runs at) lays the swap out
// for a slot nobody plays, left at another rate than the one it will run at. True when queued.
bool swap_into_slot(audio::ChainSlot& slot, dsp::EffectChain replacement, bool smooth,
                    std::optional<std::uint64_t> expected_id, std::uint32_t runs_at = 0);

}  // namespace kivo::app
