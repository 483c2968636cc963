#pragma once
// Builds the running first-generation chain of a voice preset, with its input-level stage and its
// output protection in place.
//
//   auto chain = kivo::dsp::build_input_level_agc(preset.effects);
//   if (!chain) return log_and_keep_old(chain.error().text());   // "Unknown DSP effect: echo"
//
// For each entry in order: the effect of its type (else "Unknown DSP effect: <type>"), given a
// copy of its params (else "Invalid <type> settings: <the effect's error text>"), its enabled
// flag, and, when the entry has one, its instance id; the chain keeps them sorted by chain-order
// key. Unless an entry has type "agc" (enabled or not), an automatic gain control at target
// -18 dB, at most 18 dB of gain, 10 ms attack and 100 ms release (gate -50 dB) joins at the
// front. Finally the chain's output protection is ensured. On error nothing is kept.
//
// Threads: a control thread; allocates.

#include <span>

#include "kivo-base/error.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::dsp {

base::Result<EffectChain> build_input_level_agc(std::span<const EffectConfig> entries);

}  // namespace kivo::dsp
