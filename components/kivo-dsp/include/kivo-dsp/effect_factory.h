#pragma once
// Builds first-generation effects by type id.
//
//   std::unique_ptr<kivo::dsp::Effect> gain = kivo::dsp::create_effect("gain");
//   if (!gain) return fail("Unknown DSP effect: gain");
//
// Each effect comes enabled, with its creation defaults and its buffers laid out for 48000 Hz.
// The id is compared byte for byte ("Gain", "gain " and "pitch_v2" are no type ids).
//
// Threads: any; construction allocates, so effects are built off the audio thread and handed to
// it ready to run. Allocation failure throws std::bad_alloc.

#include <memory>
#include <span>
#include <string_view>

#include "kivo-dsp/effect.h"

namespace kivo::dsp {

// A new effect of that type, or nullptr when no first-generation effect has that id. Creation
// allocates and never reads files: parameters that name assets (an impulse response preset, a
// scale) select entries of fixed tables.
std::unique_ptr<Effect> create_effect(std::string_view type_id);

// A new second-generation effect of that type (enabled, default parameters, prepared for 48000 Hz),
// or nullptr for any other id and for a second-generation type that this build does not contain.
// Callers ask `create_effect` first and this factory only when that gives none.
std::unique_ptr<Effect> create_v2_effect(std::string_view type_id);

// The sixteen second-generation type ids in chain-order rank, the ones `create_v2_effect` builds
// and the ones it does not yet build alike.
std::span<const std::string_view> v2_effect_type_ids() noexcept;
// Every id `create_effect` builds an effect for (today 38), each once; static data.
std::span<const std::string_view> first_generation_effect_ids() noexcept;

// A new effect or voice-graph source from the first factory that knows the id: `create_effect`,
// then `create_v2_effect`, then `create_source` (kivo-dsp/source_factory.h); nullptr when none does.
std::unique_ptr<Effect> create_any_effect(std::string_view type_id);

// True exactly for the 16 second-generation effect ids (leveler, gate_v2, pitch_v2, robot_v2,
// saturator, deesser_v2, whisper_v2, vocoder_v2, autotune_v2, granular_v2, cross_synth,
// reverb_ir_v2, parametric_eq, opto_compressor, true_peak_limiter, loudness_normalizer); byte
// for byte, like `create_effect`.
bool is_v2_effect_type(std::string_view type_id) noexcept;

}  // namespace kivo::dsp
