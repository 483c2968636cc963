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
#include <string_view>

#include "rvc-dsp/effect.h"

namespace kivo::dsp {

// A new effect of that type, or nullptr when no first-generation effect has that id.
std::unique_ptr<Effect> create_effect(std::string_view type_id);

}  // namespace kivo::dsp
