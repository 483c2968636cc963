/*
 * Builds effects from their type ids and lists the ids it knows. Two constant tables, one per
 * generation, pair an id with a constructor function, and the lookups scan them from the front.
 * The id lists handed to callers are derived from the same tables at compile time, so ids and
 * constructors can't drift apart. There is no mutable state here, and a new effect is added by
 * extending its generation's table.
 */
#include "kivo-dsp/effect_factory.h"

#include <array>
#include <cstddef>
#include <span>

#include "effects/agc/agc.h"
#include "effects/autotune/autotune.h"
#include "effects/biquad/biquad.h"
#include "effects/bitcrusher/bitcrusher.h"
#include "effects/chorus/chorus.h"
#include "effects/clipper/clipper.h"
#include "effects/compressor/compressor.h"
#include "effects/deesser/deesser.h"
#include "effects/delay/delay.h"
#include "effects/distortion/distortion.h"
#include "effects/double_pitch/double_pitch.h"
#include "effects/ducking_echo/ducking_echo.h"
#include "effects/equalizer/equalizer.h"
#include "effects/flanger/flanger.h"
#include "effects/formant_pitch/formant_pitch.h"
#include "effects/formant_shift/formant_shift.h"
#include "effects/gain/gain.h"
#include "effects/granular/granular.h"
#include "effects/harmonizer/harmonizer.h"
#include "effects/limiter/limiter.h"
#include "effects/noise_gate/noise_gate.h"
#include "effects/phaser/phaser.h"
#include "effects/pitch_shift/pitch_shift.h"
#include "effects/pitch_shift_g/pitch_shift_g.h"
#include "effects/pitch_shift_psola/pitch_shift_psola.h"
#include "effects/pitch_shift_wsola/pitch_shift_wsola.h"
#include "effects/resonator/resonator.h"
#include "effects/reverb/reverb.h"
#include "effects/reverb_fdn/reverb_fdn.h"
#include "effects/reverb_ir/reverb_ir.h"
#include "effects/robotifier/robotifier.h"
#include "effects/signalsmith_pitch/signalsmith_pitch.h"
#include "effects/stereo_widener/stereo_widener.h"
#include "effects/telephone/telephone.h"
#include "effects/tremolo/tremolo.h"
#include "effects/vocoder/vocoder.h"
#include "effects/wah_wah/wah_wah.h"
#include "effects/whisper/whisper.h"
#include "effects_v2/autotune_v2/autotune_v2.h"
#include "effects_v2/cross_synth/cross_synth.h"
#include "effects_v2/deesser_v2/deesser_v2.h"
#include "effects_v2/gate_v2/gate_v2.h"
#include "effects_v2/granular_v2/granular_v2.h"
#include "effects_v2/leveler/leveler.h"
#include "effects_v2/loudness_normalizer/loudness_normalizer.h"
#include "effects_v2/opto_compressor/opto_compressor.h"
#include "effects_v2/parametric_eq/parametric_eq.h"
#include "effects_v2/pitch_v2/pitch_v2.h"
#include "effects_v2/reverb_ir_v2/reverb_ir_v2.h"
#include "effects_v2/robot_v2/robot_v2.h"
#include "effects_v2/saturator/saturator.h"
#include "effects_v2/true_peak_limiter/true_peak_limiter.h"
#include "effects_v2/vocoder_v2/vocoder_v2.h"
#include "effects_v2/whisper_v2/whisper_v2.h"
#include "kivo-dsp/source_factory.h"

namespace kivo::dsp {
namespace {

using EffectConstructor = std::unique_ptr<Effect> (*)();

// Gives every effect type a plain function of one signature, whose address can sit in a constexpr
// table. T must be default-constructible and convertible by pointer to `Effect`; the caller owns
// the fresh instance.
template <class T>
std::unique_ptr<Effect> construct() {
  return std::make_unique<T>();
}

// The second-generation types in chain-order rank; a type without a constructor is not built here.
struct V2Type {
  // Matched whole and case-sensitively, so "whisper" and "whisper_v2" are different types.
  std::string_view id;
  EffectConstructor construct;
};

// The size is written by hand. Too many entries fail to compile, but too few would leave trailing
// ones with an empty id and a null constructor, which the lookups would still scan. Change the
// number together with the rows.
constexpr std::array<V2Type, 16> kV2Types{{
    {"gate_v2", construct<GateV2>},
    {"leveler", construct<Leveler>},
    {"deesser_v2", construct<DeEsserV2>},
    {"whisper_v2", construct<WhisperV2>},
    {"robot_v2", construct<RobotV2>},
    {"autotune_v2", construct<AutotuneV2>},
    {"pitch_v2", construct<PitchV2>},
    {"cross_synth", construct<CrossSynth>},
    {"vocoder_v2", construct<VocoderV2>},
    {"saturator", construct<Saturator>},
    {"parametric_eq", construct<ParametricEq>},
    {"opto_compressor", construct<OptoCompressor>},
    {"granular_v2", construct<GranularV2>},
    {"reverb_ir_v2", construct<ReverbIrV2>},
    {"loudness_normalizer", construct<LoudnessNormalizer>},
    {"true_peak_limiter", construct<TruePeakLimiter>},
}};

// Keeps table order, so position i here names row i of `kV2Types`. The size must follow that
// table: if the table grew alone, the loop would write past the end of `ids`, which is an error
// during constant evaluation and stops the build.
constexpr std::array<std::string_view, 16> kV2TypeIds = [] {
  std::array<std::string_view, 16> ids{};
  for (std::size_t i = 0; i < kV2Types.size(); ++i) ids[i] = kV2Types[i].id;
  return ids;
}();

// Every first-generation effect, in the order `first_generation_effect_ids` lists them.
struct FirstGenerationEntry {
  std::string_view type_id;
  EffectConstructor make;
};

// Row order is visible to callers through the id list, so moving a row changes what they see;
// lookups by id don't depend on it as long as ids stay unique. With a duplicate, the earlier row
// would win.
constexpr std::array<FirstGenerationEntry, 38> kFirstGeneration{{
    {"gain", &construct<Gain>},
    {"limiter", &construct<Limiter>},
    {"agc", &construct<Agc>},
    {"noise_gate", &construct<NoiseGate>},
    {"formant_shift", &construct<FormantShift>},
    {"compressor", &construct<Compressor>},
    {"clipper", &construct<Clipper>},
    {"biquad", &construct<Biquad>},
    {"equalizer", &construct<Equalizer>},
    {"telephone", &construct<Telephone>},
    {"deesser", &construct<DeEsser>},
    {"wah_wah", &construct<WahWah>},
    {"distortion", &construct<Distortion>},
    {"bitcrusher", &construct<Bitcrusher>},
    {"resonator", &construct<Resonator>},
    {"chorus", &construct<Chorus>},
    {"flanger", &construct<Flanger>},
    {"phaser", &construct<Phaser>},
    {"tremolo", &construct<Tremolo>},
    {"stereo_widener", &construct<StereoWidener>},
    {"delay", &construct<Delay>},
    {"ducking_echo", &construct<DuckingEcho>},
    {"pitch_shift", &construct<PitchShift>},
    {"signalsmith_pitch", &construct<SignalsmithPitch>},
    {"pitch_shift_psola", &construct<PsolaPitch>},
    {"pitch_shift_wsola", &construct<WsolaPitch>},
    {"pitch_shift_g", &construct<GranularPitch>},
    {"double_pitch", &construct<DoublePitch>},
    {"formant_pitch", &construct<FormantPitch>},
    {"autotune", &construct<AutoTune>},
    {"harmonizer", &construct<Harmonizer>},
    {"robotifier", &construct<Robotifier>},
    {"vocoder", &construct<Vocoder>},
    {"whisper", &construct<Whisper>},
    {"reverb", &construct<Reverb>},
    {"reverb_fdn", &construct<ReverbFdn>},
    {"reverb_ir", &construct<ReverbIr>},
    {"granular", &construct<Granular>},
}};

// Takes its size from the table, so adding a row there needs no change here.
constexpr std::array<std::string_view, kFirstGeneration.size()> kFirstGenerationIds = [] {
  std::array<std::string_view, kFirstGeneration.size()> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kFirstGeneration[i].type_id;
  return ids;
}();

}  // namespace

// Knows the first generation alone: a second-generation id such as "gate_v2" gives null here, just
// as an unknown one does. Callers must check the result before using it.
std::unique_ptr<Effect> create_effect(std::string_view type_id) {
  for (const FirstGenerationEntry& entry : kFirstGeneration) {
    if (entry.type_id == type_id) return entry.make();
  }
  return nullptr;
}

// Tries the first generation, then the second, then the sources, and stops at the first that
// yields an object. An id present in two of them would therefore resolve to the earlier one.
// Whatever `create_source` returns is passed on unchanged, so it decides the outcome for ids found
// in neither table.
std::unique_ptr<Effect> create_any_effect(std::string_view type_id) {
  if (std::unique_ptr<Effect> effect = create_effect(type_id)) return effect;
  if (std::unique_ptr<Effect> effect = create_v2_effect(type_id)) return effect;
  return create_source(type_id);
}

std::unique_ptr<Effect> create_v2_effect(std::string_view type_id) {
  for (const V2Type& type : kV2Types) {
    // A known id with a null constructor ends the search with null instead of calling through the
    // pointer. The result alone can't tell that case from an unknown id; `is_v2_effect_type` can.
    if (type.id == type_id) return type.construct != nullptr ? type.construct() : nullptr;
  }
  return nullptr;
}

// Both spans view constants with static storage, so they stay valid for the whole program and
// callers may keep them without copying.
std::span<const std::string_view> v2_effect_type_ids() noexcept { return kV2TypeIds; }
std::span<const std::string_view> first_generation_effect_ids() noexcept { return kFirstGenerationIds; }

// Answers from the id alone and constructs nothing, which makes it usable where an allocation is
// unwanted. True means the id is listed, even if its row had no constructor.
bool is_v2_effect_type(std::string_view type_id) noexcept {
  for (const V2Type& type : kV2Types) {
    if (type.id == type_id) return true;
  }
  return false;
}

}  // namespace kivo::dsp
