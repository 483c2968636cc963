#pragma once
// The "noise_gate" effect with its creation defaults (threshold -40 dBFS, attack 1 ms, release
// 50 ms, hold 50 ms, hysteresis 6 dB, full mute, detector band 200..4000 Hz), for callers that
// run a gate directly on captured audio instead of in a chain.
//
//   auto gate = kivo::dsp::make_noise_gate();   // control thread: allocates
//   gate->process(block, capture_rate);           // capture thread: in place, any rate
//   gate->reset();                                // closed, gain 0, envelope and filters cleared
//
// The gate derives every coefficient from the rate given with each block and keeps no rate, so a
// stream may change rate between blocks. A disabled gate leaves blocks bit-identical.

#include <memory>

#include "kivo-dsp/effect.h"

namespace kivo::dsp {

std::unique_ptr<Effect> make_noise_gate();

}  // namespace kivo::dsp
