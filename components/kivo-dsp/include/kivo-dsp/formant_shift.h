#pragma once
// The "formant_shift" effect with its default parameters (no shift, mix 1), for the audio engine
// that applies the speaker's formant setting to each converted voice block.
//
//   auto formant = kivo::dsp::make_formant_shift();               // control thread: allocates
//   formant->set_params(Value{{"shift_semitones", s}, {"mix", 1.0}});
//   formant->process(block, voice_rate);                           // in place, same length
//
// Output is the input delayed by 1024 samples (latency_samples()) with its formants moved by
// shift_semitones; the instance keeps its analysis state from block to block, so feed one stream
// through one instance. `process` allocates only on the first block at another rate.

#include <memory>

#include "kivo-dsp/effect.h"

namespace kivo::dsp {

std::unique_ptr<Effect> make_formant_shift();

}  // namespace kivo::dsp
