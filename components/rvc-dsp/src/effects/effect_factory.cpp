#include "rvc-dsp/effect_factory.h"

#include "effects/agc/agc.h"
#include "effects/biquad/biquad.h"
#include "effects/bitcrusher/bitcrusher.h"
#include "effects/chorus/chorus.h"
#include "effects/clipper/clipper.h"
#include "effects/compressor/compressor.h"
#include "effects/deesser/deesser.h"
#include "effects/delay/delay.h"
#include "effects/distortion/distortion.h"
#include "effects/ducking_echo/ducking_echo.h"
#include "effects/equalizer/equalizer.h"
#include "effects/flanger/flanger.h"
#include "effects/formant_shift/formant_shift.h"
#include "effects/gain/gain.h"
#include "effects/limiter/limiter.h"
#include "effects/noise_gate/noise_gate.h"
#include "effects/phaser/phaser.h"
#include "effects/resonator/resonator.h"
#include "effects/stereo_widener/stereo_widener.h"
#include "effects/telephone/telephone.h"
#include "effects/tremolo/tremolo.h"
#include "effects/wah_wah/wah_wah.h"

namespace kivo::dsp {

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
  return nullptr;
}

}  // namespace kivo::dsp
