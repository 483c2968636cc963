/*
 * Converts a version-1 document into a VoicePreset, validating it again first because the caller
 * may have built or edited the struct without parsing it.
 */
#include "kivo-dsp/preset_runtime.h"

#include "kivo-dsp/preset_validation.h"

namespace kivo::dsp {

std::expected<VoicePreset, PresetValidationError> v1_document_to_runtime_preset(
    const DspPresetDocumentV1& document) {
  if (auto valid = validate_dsp_preset_v1(document); !valid) return std::unexpected(std::move(valid.error()));
  // Nothing below copies the output section, so a wet_mix of 0.5 would be lost without notice; it
  // is refused instead. The comparison is exact, and a NaN is refused as well.
  if (document.output.gain_db != 0.0 || document.output.wet_mix != 1.0) {
    return std::unexpected(
        preset_validation_error("this app build cannot apply non-default preset output controls"));
  }
  VoicePreset preset;
  preset.name = document.metadata.name;
  preset.icon = document.metadata.icon;
  preset.description = document.metadata.description;
  preset.category = document.metadata.category;
  preset.tags = document.metadata.tags;
  preset.cpu_tier = document.metadata.cpu_tier;
  preset.effects.reserve(document.chain.size());
  for (const DspEffectDocument& effect : document.chain) {
    // Disabled effects are copied too, with their flag, and the chain order is kept.
    preset.effects.push_back(EffectConfig{effect.effect_instance_id, effect.type, effect.enabled, effect.params});
  }
  return preset;
}

}  // namespace kivo::dsp
