#pragma once
// Turning a preset plus the user's current settings into the concrete preset a chain is built
// from: control values and macro positions for graph presets, control values for version-1
// presets, and instance ids carried over from the chain a new one replaces.
//
//   PresetValues values{{"eq.bell1_db", 4.0}, {"@macro.tone", 0.75}};
//   auto concrete = apply_graph_preset_values(document, values);   // the input stays as it is
//   if (!concrete) return fail(*concrete.error());                  // "Parameter must be finite"
//
// Keys: an effect instance id, a dot and a parameter name; in version-1 presets also the type id
// of the first effect of that type, a dot and a parameter name; "@macro." and a macro id for a
// graph preset's macro position (0..1). A control's value is clamped to the control's range and
// written in the parameter's own number kind.
//
// Pure functions over plain values; any thread but the audio thread (they allocate and build
// effects).

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::dsp {

using PresetValues = std::map<std::string, double, std::less<>>;

// A validated copy with the values applied and no content hash; without values, an exact copy.
std::expected<DspPresetDocumentV2, std::string> apply_graph_preset_values(const DspPresetDocumentV2& document,
                                                                          const std::optional<PresetValues>& values);

// Moves every macro with a position (clamped to 0..1) there by writing the values its targets
// would reach into the document, making the position the macro's default and widening target
// ranges to hold the new values. A target that does not resolve fails the bake before anything is
// written.
std::expected<void, PresetValidationError> bake_macro_values(DspPresetDocumentV2& document,
                                                             const std::map<std::string, double, std::less<>>& positions);

// The runtime preset with every effect's parameters normalised through its effect and the control
// values applied.
std::expected<VoicePreset, std::string> apply_v1_preset_values(const DspPresetDocumentV1& document,
                                                               const std::optional<PresetValues>& values);

// Gives each effect without an instance id the id of the first effect of the same type in
// `previous` whose id is not taken yet.
void carry_over_instance_ids(std::vector<EffectConfig>& effects, std::span<const EffectConfig> previous);

}  // namespace kivo::dsp
