// Cost of the modulation, delay and stereo-settings effects: each processes one second of
// generated voice-like audio at 48 kHz in 480-sample blocks per iteration, with settings that make
// it work hard (eight chorus voices, eight phaser stages, low-passed delay feedback, ducking).

#include "effect_bench_support.h"

#include <vector>

#include "effects/chorus/chorus.h"
#include "effects/delay/delay.h"
#include "effects/ducking_echo/ducking_echo.h"
#include "effects/flanger/flanger.h"
#include "effects/phaser/phaser.h"
#include "effects/stereo_widener/stereo_widener.h"
#include "effects/tremolo/tremolo.h"
#include "kivo-base/json.h"

namespace {

using kivo::base::json::Value;

// Describes each benchmark as a name, an effect factory and a settings object, and registers the
// list through the shared bench support while static objects are initialised. The measuring itself
// is left to that support code. Adding a case takes only a new row in the table, since
// registration passes on whatever the table holds.
std::vector<kivo::bench::EffectBenchCase> cases() {
  // Not each pair isolates one setting: the eight-voice chorus also adds feedback, and the
  // eight-stage phaser also switches to a triangle LFO. The tremolos differ in `shape` alone and
  // the delays in `filter_hz` alone. The three-voice and four-stage cases leave those counts to
  // the effects' defaults, so a changed default would make their names stale.
  return {
      {"chorus_3_voices", kivo::bench::maker<kivo::dsp::Chorus>(), Value{{"rate", 1.5}, {"depth", 3}, {"mix", 0.5}}},
      {"chorus_8_voices", kivo::bench::maker<kivo::dsp::Chorus>(),
       Value{{"rate", 1.5}, {"depth", 3}, {"mix", 0.5}, {"voices", 8}, {"feedback", 0.4}}},
      {"flanger", kivo::bench::maker<kivo::dsp::Flanger>(),
       Value{{"rate", 0.5}, {"depth", 0.7}, {"feedback", 0.5}, {"delay_ms", 10}, {"mix", 0.5}}},
      {"phaser_sine_4_stages", kivo::bench::maker<kivo::dsp::Phaser>(),
       Value{{"rate", 0.5}, {"depth", 0.7}, {"feedback", 0.5}, {"mix", 0.5}}},
      {"phaser_triangle_8_stages", kivo::bench::maker<kivo::dsp::Phaser>(),
       Value{{"rate", 0.5}, {"depth", 0.7}, {"feedback", 0.5}, {"mix", 0.5}, {"stages", 8}, {"lfo_shape", "triangle"}}},
      {"tremolo_sine", kivo::bench::maker<kivo::dsp::Tremolo>(), Value{{"rate", 5}, {"depth", 0.5}}},
      {"tremolo_square", kivo::bench::maker<kivo::dsp::Tremolo>(), Value{{"rate", 5}, {"depth", 0.5}, {"shape", "square"}}},
      {"stereo_widener", kivo::bench::maker<kivo::dsp::StereoWidener>(), Value{{"delay_ms", 15}, {"width", 1}}},
      {"delay", kivo::bench::maker<kivo::dsp::Delay>(), Value{{"delay_ms", 250}, {"feedback", 0.3}, {"mix", 0.5}}},
      {"delay_low_passed", kivo::bench::maker<kivo::dsp::Delay>(),
       Value{{"delay_ms", 250}, {"feedback", 0.3}, {"mix", 0.5}, {"filter_hz", 3000}}},
      {"ducking_echo", kivo::bench::maker<kivo::dsp::DuckingEcho>(),
       Value{{"delay_ms", 350}, {"feedback", 0.4}, {"echo_level", 0.6}, {"duck_amount", 0.8},
             {"duck_threshold_db", -30}, {"duck_attack_ms", 5}, {"duck_release_ms", 150}}},
  };
}

// Runs `cases()` once, at initialisation. A 250 ms delay spans 12000 frames, or 25 of these
// blocks.
const bool kRegistered = kivo::bench::register_effect_benches(cases(), 480);

}  // namespace
