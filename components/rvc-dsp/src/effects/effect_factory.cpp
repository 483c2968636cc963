#include "rvc-dsp/effect_factory.h"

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
#include "effects_v2/deesser_v2/deesser_v2.h"
#include "effects_v2/gate_v2/gate_v2.h"
#include "effects_v2/granular_v2/granular_v2.h"
#include "effects_v2/leveler/leveler.h"
#include "effects_v2/loudness_normalizer/loudness_normalizer.h"
#include "effects_v2/opto_compressor/opto_compressor.h"
#include "effects_v2/parametric_eq/parametric_eq.h"
#include "effects_v2/reverb_ir_v2/reverb_ir_v2.h"
#include "effects_v2/saturator/saturator.h"
#include "effects_v2/true_peak_limiter/true_peak_limiter.h"
#include "effects_v2/whisper_v2/whisper_v2.h"

namespace kivo::dsp {
namespace {

using EffectConstructor = std::unique_ptr<Effect> (*)();

template <class T>
std::unique_ptr<Effect> construct() {
  return std::make_unique<T>();
}

// The second-generation types in chain-order rank; a type without a constructor is not built here.
struct V2Type {
  std::string_view id;
  EffectConstructor construct;
};

constexpr std::array<V2Type, 16> kV2Types{{
    {"gate_v2", construct<GateV2>},
    {"leveler", construct<Leveler>},
    {"deesser_v2", construct<DeEsserV2>},
    {"whisper_v2", construct<WhisperV2>},
    {"robot_v2", nullptr},
    {"autotune_v2", nullptr},
    {"pitch_v2", nullptr},
    {"cross_synth", nullptr},
    {"vocoder_v2", nullptr},
    {"saturator", construct<Saturator>},
    {"parametric_eq", construct<ParametricEq>},
    {"opto_compressor", construct<OptoCompressor>},
    {"granular_v2", construct<GranularV2>},
    {"reverb_ir_v2", construct<ReverbIrV2>},
    {"loudness_normalizer", construct<LoudnessNormalizer>},
    {"true_peak_limiter", construct<TruePeakLimiter>},
}};

constexpr std::array<std::string_view, 16> kV2TypeIds = [] {
  std::array<std::string_view, 16> ids{};
  for (std::size_t i = 0; i < kV2Types.size(); ++i) ids[i] = kV2Types[i].id;
  return ids;
}();

}  // namespace

std::unique_ptr<Effect> create_effect(std::string_view type_id) {
  if (type_id == "gain") return std::make_unique<Gain>();
  if (type_id == "limiter") return std::make_unique<Limiter>();
  if (type_id == "agc") return std::make_unique<Agc>();
  if (type_id == "noise_gate") return std::make_unique<NoiseGate>();
  if (type_id == "formant_shift") return std::make_unique<FormantShift>();
  if (type_id == "compressor") return std::make_unique<Compressor>();
  if (type_id == "clipper") return std::make_unique<Clipper>();
  if (type_id == "biquad") return std::make_unique<Biquad>();
  if (type_id == "equalizer") return std::make_unique<Equalizer>();
  if (type_id == "telephone") return std::make_unique<Telephone>();
  if (type_id == "deesser") return std::make_unique<DeEsser>();
  if (type_id == "wah_wah") return std::make_unique<WahWah>();
  if (type_id == "distortion") return std::make_unique<Distortion>();
  if (type_id == "bitcrusher") return std::make_unique<Bitcrusher>();
  if (type_id == "resonator") return std::make_unique<Resonator>();
  if (type_id == "chorus") return std::make_unique<Chorus>();
  if (type_id == "flanger") return std::make_unique<Flanger>();
  if (type_id == "phaser") return std::make_unique<Phaser>();
  if (type_id == "tremolo") return std::make_unique<Tremolo>();
  if (type_id == "stereo_widener") return std::make_unique<StereoWidener>();
  if (type_id == "delay") return std::make_unique<Delay>();
  if (type_id == "ducking_echo") return std::make_unique<DuckingEcho>();
  if (type_id == "pitch_shift") return std::make_unique<PitchShift>();
  if (type_id == "signalsmith_pitch") return std::make_unique<SignalsmithPitch>();
  if (type_id == "pitch_shift_psola") return std::make_unique<PsolaPitch>();
  if (type_id == "pitch_shift_wsola") return std::make_unique<WsolaPitch>();
  if (type_id == "pitch_shift_g") return std::make_unique<GranularPitch>();
  if (type_id == "double_pitch") return std::make_unique<DoublePitch>();
  if (type_id == "formant_pitch") return std::make_unique<FormantPitch>();
  if (type_id == "autotune") return std::make_unique<AutoTune>();
  if (type_id == "harmonizer") return std::make_unique<Harmonizer>();
  if (type_id == "robotifier") return std::make_unique<Robotifier>();
  if (type_id == "vocoder") return std::make_unique<Vocoder>();
  if (type_id == "whisper") return std::make_unique<Whisper>();
  if (type_id == "reverb") return std::make_unique<Reverb>();
  if (type_id == "reverb_fdn") return std::make_unique<ReverbFdn>();
  if (type_id == "reverb_ir") return std::make_unique<ReverbIr>();
  if (type_id == "granular") return std::make_unique<Granular>();
  return nullptr;
}

std::unique_ptr<Effect> create_v2_effect(std::string_view type_id) {
  for (const V2Type& type : kV2Types) {
    if (type.id == type_id) return type.construct != nullptr ? type.construct() : nullptr;
  }
  return nullptr;
}

std::span<const std::string_view> v2_effect_type_ids() noexcept { return kV2TypeIds; }

bool is_v2_effect_type(std::string_view type_id) noexcept {
  for (const V2Type& type : kV2Types) {
    if (type.id == type_id) return true;
  }
  return false;
}

}  // namespace kivo::dsp
