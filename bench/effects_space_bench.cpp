// Cost of the reverbs, the vocoder, the robotifier, the whisper and the granular freeze: each
// processes one second of generated voice-like audio at 48 kHz per iteration, in blocks of 128,
// 480 and 960 frames, with settings that make it work (a long convolution, a melody on a supersaw
// with 32 bands, a looping freeze with scatter). Baseline and counters: effect_bench_support.h.

#include "effect_bench_support.h"

#include "effects/granular/granular.h"
#include "effects/reverb/reverb.h"
#include "effects/reverb_fdn/reverb_fdn.h"
#include "effects/reverb_ir/reverb_ir.h"
#include "effects/robotifier/robotifier.h"
#include "effects/vocoder/vocoder.h"
#include "effects/whisper/whisper.h"

namespace {

using kivo::base::json::Value;
using kivo::bench::EffectBenchCase;
using kivo::bench::maker;

std::vector<EffectBenchCase> cases() {
  const Value melody = Value::array({Value{{"note", 60}, {"beats", 0.5}}, Value{{"note", 64}, {"beats", 0.5}},
                                     Value{{"note", 67}, {"beats", 0.5}}, Value{{"note", 0}, {"beats", 0.5}}});
  return {
      {"reverb_ir_hall", maker<kivo::dsp::ReverbIr>(), Value{{"mix", 0.3}, {"ir_preset", "hall"}}},
      {"reverb_ir_room", maker<kivo::dsp::ReverbIr>(), Value{{"mix", 0.3}, {"ir_preset", "room"}}},
      {"reverb_fdn", maker<kivo::dsp::ReverbFdn>(), Value{{"room_size", 0.7}, {"damping", 0.4}, {"mix", 0.3}}},
      {"reverb", maker<kivo::dsp::Reverb>(), Value{{"room_size", 0.7}, {"damping", 0.5}, {"mix", 0.3}}},
      {"vocoder_16_saw", maker<kivo::dsp::Vocoder>(),
       Value{{"carrier_freq", 110}, {"num_bands", 16}, {"attack_ms", 5}, {"release_ms", 50}, {"mix", 1.0}}},
      {"vocoder_32_supersaw_melody", maker<kivo::dsp::Vocoder>(),
       Value{{"carrier_freq", 110}, {"num_bands", 32}, {"attack_ms", 5}, {"release_ms", 50}, {"mix", 1.0},
             {"waveform", "supersaw"}, {"melody", melody}}},
      {"robotifier_sine", maker<kivo::dsp::Robotifier>(), Value{{"frequency", 150}, {"depth", 0.8}, {"mix", 0.7}}},
      {"whisper", maker<kivo::dsp::Whisper>(), Value{{"intensity", 0.8}, {"breathiness", 0.6}, {"mix", 1.0}}},
      {"granular_freeze_scatter", maker<kivo::dsp::Granular>(),
       Value{{"grain_ms", 100}, {"freeze", true}, {"crossfade", 0.1}, {"stutter_rate", 4}, {"scatter", 0.5},
             {"pitch_ratio", 1.5}, {"mix", 1.0}}},
  };
}

const bool kRegistered = kivo::bench::register_effect_benches(cases(), {128, 480, 960});

}  // namespace
