#pragma once
// A version-1 preset as the runtime preset the live voice, the studio and the graph runtime build
// their effect chains from.
//
//   auto preset = v1_document_to_runtime_preset(document);
//   if (!preset) return fail(preset.error().message);
//   for (const EffectConfig& effect : preset->effects) chain.add_effect(build(effect));
//
// Pure; any thread. The result shares nothing with the document.

#include <expected>

#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::dsp {

// Validates the document (its error returned unchanged), then refuses an output other than gain
// 0 dB (-0.0 included) and wet mix 1 with "this app build cannot apply non-default preset output
// controls" (kind `Invalid`): the runtime preset has no output stage. Copies name, icon,
// description, category, tags and cpu_tier, and one `EffectConfig` per chain entry in order, with
// `effect_instance_id` always set, disabled effects kept and `params` copied unchanged.
std::expected<VoicePreset, PresetValidationError> v1_document_to_runtime_preset(
    const DspPresetDocumentV1& document);

}  // namespace kivo::dsp
