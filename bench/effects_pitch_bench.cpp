// Cost of the pitch shifters and the formant shift: each processes one second of generated
// voice-like audio at 48 kHz in 480-sample blocks per iteration, shifting by +7 semitones (the
// formant-preserving shifter with full preservation, the double pitch with its copy and dry voice
// both sounding, the formant shift moving the formants).

#include "effect_bench_support.h"

#include <vector>

#include "effects/double_pitch/double_pitch.h"
#include "effects/formant_pitch/formant_pitch.h"
#include "effects/formant_shift/formant_shift.h"
#include "effects/pitch_shift/pitch_shift.h"
#include "effects/pitch_shift_g/pitch_shift_g.h"
#include "effects/pitch_shift_psola/pitch_shift_psola.h"
#include "effects/pitch_shift_wsola/pitch_shift_wsola.h"
#include "kivo-base/json.h"

namespace {

using kivo::base::json::Value;

std::vector<kivo::bench::EffectBenchCase> cases() {
  return {
      {"pitch_shift_wsola", kivo::bench::maker<kivo::dsp::WsolaPitch>(), Value{{"semitones", 7}, {"mix", 1}}},
      {"formant_pitch", kivo::bench::maker<kivo::dsp::FormantPitch>(), Value{{"semitones", 7}, {"preserve", 1}, {"mix", 1}}},
      {"pitch_shift_psola", kivo::bench::maker<kivo::dsp::PsolaPitch>(), Value{{"semitones", 7}, {"mix", 1}}},
      {"pitch_shift", kivo::bench::maker<kivo::dsp::PitchShift>(), Value{{"semitones", 7}}},
      {"pitch_shift_g", kivo::bench::maker<kivo::dsp::GranularPitch>(), Value{{"semitones", 7}}},
      {"double_pitch", kivo::bench::maker<kivo::dsp::DoublePitch>(),
       Value{{"shift_semitones", 7}, {"harmony_level", 0.5}, {"dry_level", 1}}},
      {"formant_shift", kivo::bench::maker<kivo::dsp::FormantShift>(), Value{{"shift_semitones", 7}, {"mix", 1}}},
  };
}

const bool kRegistered = kivo::bench::register_effect_benches(cases(), 480);

}  // namespace
