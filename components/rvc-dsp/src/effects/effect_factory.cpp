#include "rvc-dsp/effect_factory.h"

#include "effects/agc/agc.h"
#include "effects/formant_shift/formant_shift.h"
#include "effects/gain/gain.h"
#include "effects/limiter/limiter.h"
#include "effects/noise_gate/noise_gate.h"

namespace kivo::dsp {

std::unique_ptr<Effect> create_effect(std::string_view type_id) {
  if (type_id == "gain") return std::make_unique<Gain>();
  if (type_id == "limiter") return std::make_unique<Limiter>();
  if (type_id == "agc") return std::make_unique<Agc>();
  if (type_id == "noise_gate") return std::make_unique<NoiseGate>();
  if (type_id == "formant_shift") return std::make_unique<FormantShift>();
  return nullptr;
}

}  // namespace kivo::dsp
