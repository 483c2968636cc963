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

bool is_v2_effect_type(std::string_view type_id) noexcept {
  for (const std::string_view id : kV2EffectTypes) {
    if (id == type_id) return true;
  }
  return false;
}

}  // namespace kivo::dsp
