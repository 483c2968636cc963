// Cost of the level, filter and distortion effects: each processes one second of generated
// voice-like audio at 48 kHz in 480-sample blocks per iteration, with parameters that make it work
// (compressor above threshold, pitch tracking on, and so on).

#include "effect_bench_support.h"

#include <vector>

#include "effects/biquad/biquad.h"
#include "effects/bitcrusher/bitcrusher.h"
#include "effects/clipper/clipper.h"
#include "effects/compressor/compressor.h"
#include "effects/deesser/deesser.h"
#include "effects/distortion/distortion.h"
#include "effects/equalizer/equalizer.h"
#include "effects/resonator/resonator.h"
#include "effects/telephone/telephone.h"
#include "effects/wah_wah/wah_wah.h"
#include "kivo-base/json.h"

namespace {

using kivo::base::json::Value;

// Builds a table that pairs a case name with a factory for one effect and the JSON settings for
// it, then hands the whole table to the shared bench support during static initialisation. Nothing
// here runs or times audio; the registration call takes over from there. The unnamed namespace
// lets sibling benches reuse the names `cases` and `kRegistered` without clashing at link time.
std::vector<kivo::bench::EffectBenchCase> cases() {
  // Cases of the same effect are meant to be read as pairs, so keep their common settings equal
  // when changing one. Both compressors share six values, so their gap is the joint cost of RMS
  // detection, the sidechain high-pass and auto release. The clippers differ in `mode`, the
  // wah-wahs in `lfo_rate` and the resonators in `pitch_track` alone.
  return {
      {"compressor_peak", kivo::bench::maker<kivo::dsp::Compressor>(),
       Value{{"threshold_db", -24}, {"ratio", 4}, {"attack_ms", 5}, {"release_ms", 80}, {"makeup_db", 3}, {"knee_db", 6}}},
      {"compressor_rms_auto_release", kivo::bench::maker<kivo::dsp::Compressor>(),
       Value{{"threshold_db", -24}, {"ratio", 4}, {"attack_ms", 5}, {"release_ms", 80}, {"makeup_db", 3}, {"knee_db", 6},
             {"detection_mode", "rms"}, {"sidechain_hpf_hz", 100}, {"auto_release", true}}},
      {"clipper_soft", kivo::bench::maker<kivo::dsp::Clipper>(), Value{{"threshold", 0.3}, {"mode", "Soft"}}},
      {"clipper_hard", kivo::bench::maker<kivo::dsp::Clipper>(), Value{{"threshold", 0.3}, {"mode", "Hard"}}},
      {"biquad", kivo::bench::maker<kivo::dsp::Biquad>(), Value{{"filter_type", "Bandpass"}, {"frequency", 1200}, {"q", 2}}},
      {"equalizer", kivo::bench::maker<kivo::dsp::Equalizer>(),
       Value{{"low_gain", 3}, {"low_freq", 200}, {"low_mid_gain", -2}, {"mid_gain", 4}, {"mid_freq", 1500},
             {"mid_q", 1}, {"high_mid_gain", 2}, {"high_gain", -3}, {"high_freq", 8000}}},
      {"telephone", kivo::bench::maker<kivo::dsp::Telephone>(), Value{{"mode", "telephone"}, {"mix", 1}}},
      {"deesser_split", kivo::bench::maker<kivo::dsp::DeEsser>(),
       Value{{"threshold_db", -40}, {"reduction_db", -6}, {"frequency_hz", 6500}, {"bandwidth", 1}}},
      {"wah_wah_envelope", kivo::bench::maker<kivo::dsp::WahWah>(),
       Value{{"freq_min", 300}, {"freq_max", 2000}, {"resonance", 3}, {"sensitivity", 0.7}, {"mix", 1}}},
      {"wah_wah_lfo", kivo::bench::maker<kivo::dsp::WahWah>(),
       Value{{"freq_min", 300}, {"freq_max", 2000}, {"resonance", 3}, {"sensitivity", 0.7}, {"lfo_rate", 2}, {"mix", 1}}},
      {"distortion_soft", kivo::bench::maker<kivo::dsp::Distortion>(), Value{{"drive", 5}, {"mode", "soft"}, {"tone", 0.6}, {"mix", 0.7}}},
      {"bitcrusher", kivo::bench::maker<kivo::dsp::Bitcrusher>(),
       Value{{"bit_depth", 8}, {"downsample", 4}, {"jitter", 0.3}, {"mix", 0.7}, {"noise_floor", 0.1}}},
      {"resonator", kivo::bench::maker<kivo::dsp::Resonator>(), Value{{"frequency", 150}, {"feedback", 0.7}, {"mix", 0.5}}},
      {"resonator_pitch_track", kivo::bench::maker<kivo::dsp::Resonator>(),
       Value{{"frequency", 150}, {"feedback", 0.7}, {"mix", 0.5}, {"pitch_track", true}}},
  };
}

// The call's side effect is what matters, and the bool only gives it a place to run at namespace
// scope. At 480 frames one second splits into exactly 100 blocks, so an iteration of 2 ms means 20
// microseconds per block.
const bool kRegistered = kivo::bench::register_effect_benches(cases(), 480);

}  // namespace
