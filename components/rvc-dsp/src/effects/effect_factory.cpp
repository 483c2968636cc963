#include "rvc-dsp/effect_factory.h"

#include <array>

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

namespace kivo::dsp {
namespace {

constexpr std::array<std::string_view, 16> kV2EffectTypes{
    "leveler",     "gate_v2",      "pitch_v2",      "robot_v2",        "saturator",
    "deesser_v2",  "whisper_v2",   "vocoder_v2",    "autotune_v2",     "granular_v2",
    "cross_synth", "reverb_ir_v2", "parametric_eq", "opto_compressor", "true_peak_limiter",
    "loudness_normalizer"};

// Every first-generation effect, in the order `first_generation_effect_ids` lists them.
struct FirstGenerationEntry {
  std::string_view type_id;
  std::unique_ptr<Effect> (*make)();
};

template <class T>
std::unique_ptr<Effect> make_effect() {
  return std::make_unique<T>();
}

constexpr std::array<FirstGenerationEntry, 38> kFirstGeneration{{
    {"gain", &make_effect<Gain>},
    {"limiter", &make_effect<Limiter>},
    {"agc", &make_effect<Agc>},
    {"noise_gate", &make_effect<NoiseGate>},
    {"formant_shift", &make_effect<FormantShift>},
    {"compressor", &make_effect<Compressor>},
    {"clipper", &make_effect<Clipper>},
    {"biquad", &make_effect<Biquad>},
    {"equalizer", &make_effect<Equalizer>},
    {"telephone", &make_effect<Telephone>},
    {"deesser", &make_effect<DeEsser>},
    {"wah_wah", &make_effect<WahWah>},
    {"distortion", &make_effect<Distortion>},
    {"bitcrusher", &make_effect<Bitcrusher>},
    {"resonator", &make_effect<Resonator>},
    {"chorus", &make_effect<Chorus>},
    {"flanger", &make_effect<Flanger>},
    {"phaser", &make_effect<Phaser>},
    {"tremolo", &make_effect<Tremolo>},
    {"stereo_widener", &make_effect<StereoWidener>},
    {"delay", &make_effect<Delay>},
    {"ducking_echo", &make_effect<DuckingEcho>},
    {"pitch_shift", &make_effect<PitchShift>},
    {"signalsmith_pitch", &make_effect<SignalsmithPitch>},
    {"pitch_shift_psola", &make_effect<PsolaPitch>},
    {"pitch_shift_wsola", &make_effect<WsolaPitch>},
    {"pitch_shift_g", &make_effect<GranularPitch>},
    {"double_pitch", &make_effect<DoublePitch>},
    {"formant_pitch", &make_effect<FormantPitch>},
    {"autotune", &make_effect<AutoTune>},
    {"harmonizer", &make_effect<Harmonizer>},
    {"robotifier", &make_effect<Robotifier>},
    {"vocoder", &make_effect<Vocoder>},
    {"whisper", &make_effect<Whisper>},
    {"reverb", &make_effect<Reverb>},
    {"reverb_fdn", &make_effect<ReverbFdn>},
    {"reverb_ir", &make_effect<ReverbIr>},
    {"granular", &make_effect<Granular>},
}};

constexpr std::array<std::string_view, kFirstGeneration.size()> kFirstGenerationIds = [] {
  std::array<std::string_view, kFirstGeneration.size()> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kFirstGeneration[i].type_id;
  return ids;
}();

}  // namespace

std::unique_ptr<Effect> create_effect(std::string_view type_id) {
  for (const FirstGenerationEntry& entry : kFirstGeneration) {
    if (entry.type_id == type_id) return entry.make();
  }
  return nullptr;
}

std::span<const std::string_view> first_generation_effect_ids() noexcept { return kFirstGenerationIds; }

bool is_v2_effect_type(std::string_view type_id) noexcept {
  for (const std::string_view id : kV2EffectTypes) {
    if (id == type_id) return true;
  }
  return false;
}

}  // namespace kivo::dsp
