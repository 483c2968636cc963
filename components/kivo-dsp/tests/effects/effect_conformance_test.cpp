// Contracts every effect the factories build keeps, run over every id they list: the interface
// answers the runtime relies on, bypass, reset, finite output on hostile input and at every
// descriptor bound, exact latency where an effect is a pure delay, and processing that allocates
// nothing, also on the first block at each rate once the chain was prepared for it. An effect joins
// by being in a factory; settings that make it act on the test signals are listed where the
// defaults leave it idle.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effect_contracts.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_plan.h"
#include "kivo-dsp/source_factory.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::effect_conformance_test {
namespace {

using base::json::Value;
using testing::run_in_blocks;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kRates[] = {8000, 44100, 48000, 96000, 192000};

// Each factory: the ids it lists and how it builds them.
struct Factory {
  std::span<const std::string_view> (*ids)() noexcept;
  std::unique_ptr<Effect> (*create)(std::string_view);
};
constexpr Factory kFactories[] = {
    {&first_generation_effect_ids, &create_effect},
    {&v2_effect_type_ids, &create_v2_effect},
};

// Every id a factory builds; a listed type this build does not contain yet gives none and is left out.
std::vector<std::string_view> effect_ids() {
  std::vector<std::string_view> ids;
  for (const Factory& factory : kFactories) {
    for (const std::string_view id : factory.ids()) {
      if (factory.create(id)) ids.push_back(id);
    }
  }
  return ids;
}

std::unique_ptr<Effect> create(std::string_view id) {
  for (const Factory& factory : kFactories) {
    if (auto effect = factory.create(id)) return effect;
  }
  return nullptr;
}

// Settings that make an effect act on the test signals where its defaults would not (or barely).
const std::map<std::string_view, Value>& acting_settings() {
  static const std::map<std::string_view, Value> settings{
      {"gain", Value{{"gain_db", -9.5}}},
      {"limiter", Value{{"ceiling_db", -6}, {"release_ms", 40}}},
      {"agc", Value{{"attack_ms", 5}, {"release_ms", 20}}},
      {"noise_gate", Value::array({-20, 1, 20, 10, 6, -30, 200, 4000})},
      {"formant_shift", Value{{"shift_semitones", 3.5}, {"mix", 0.8}}},
      {"compressor",
       Value{{"threshold_db", -30}, {"ratio", 6}, {"attack_ms", 2}, {"release_ms", 60}, {"makeup_db", 6},
             {"knee_db", 4}, {"detection_mode", "rms"}, {"sidechain_hpf_hz", 120}, {"auto_release", true}}},
      {"clipper", Value{{"threshold", 0.3}, {"mode", "Soft"}}},
      {"biquad", Value{{"filter_type", "Bandpass"}, {"frequency", 1200}, {"q", 4}}},
      {"equalizer",
       Value{{"low_gain", 6}, {"low_freq", 150}, {"low_mid_gain", -4}, {"mid_gain", 9}, {"mid_freq", 1800},
             {"mid_q", 2}, {"high_mid_gain", 3}, {"high_gain", -8}, {"high_freq", 7000}}},
      {"telephone", Value{{"mode", "walkietalkie"}, {"mix", 0.9}}},
      {"deesser", Value{{"threshold_db", -40}, {"reduction_db", -12}, {"frequency_hz", 5000}, {"bandwidth", 1.5}}},
      {"wah_wah", Value{{"freq_min", 400}, {"freq_max", 2500}, {"resonance", 4}, {"sensitivity", 2}, {"mix", 0.8}}},
      {"distortion", Value{{"drive", 8}, {"mode", "foldback"}, {"tone", 0.3}, {"mix", 0.9}}},
      {"bitcrusher",
       Value{{"bit_depth", 6}, {"downsample", 3.5}, {"jitter", 0.4}, {"mix", 0.8}, {"noise_floor", 0.2}}},
      {"resonator",
       Value{{"frequency", 180}, {"feedback", 0.8}, {"mix", 0.6}, {"damping", 0.2}, {"detune", 0.1},
             {"pitch_track", true}}},
      {"chorus", Value{{"rate", 2.0}, {"depth", 4.0}, {"mix", 0.6}, {"feedback", 0.5}, {"voices", 4}}},
      {"flanger", Value{{"rate", 3.0}, {"depth", 0.9}, {"feedback", -0.7}, {"mix", 0.5}, {"delay_ms", 5}}},
      {"phaser",
       Value{{"rate", 40.0}, {"depth", 1.0}, {"feedback", 0.7}, {"mix", 0.5}, {"stages", 6},
             {"lfo_shape", "samplehold"}}},
      {"tremolo", Value{{"rate", 7.0}, {"depth", 0.8}, {"shape", "triangle"}}},
      {"stereo_widener", Value{{"delay_ms", 20}, {"width", 0.5}}},
      {"delay", Value{{"delay_ms", 30}, {"feedback", 0.6}, {"mix", 0.5}, {"filter_hz", 2000}}},
      {"ducking_echo",
       Value{{"delay_ms", 40}, {"feedback", 0.6}, {"echo_level", 0.7}, {"duck_amount", 0.8},
             {"duck_threshold_db", -20}, {"duck_attack_ms", 2}, {"duck_release_ms", 40}}},
      {"pitch_shift", Value{{"semitones", -3}, {"transient_preserve", 0.0}}},
      {"pitch_shift_psola", Value{{"semitones", -3}, {"mix", 1.0}}},
      {"pitch_shift_wsola", Value{{"semitones", -3}, {"mix", 1.0}}},
      {"pitch_shift_g", Value{{"semitones", -3}}},
      {"double_pitch", Value{{"shift_semitones", -3}, {"harmony_level", 1.0}, {"dry_level", 0.0}}},
      {"formant_pitch", Value{{"semitones", -3}, {"preserve", 0.0}, {"mix", 1.0}}},
      {"granular", Value{{"grain_ms", 60}, {"freeze", true}, {"crossfade", 0.1}, {"stutter_rate", 0}, {"mix", 1.0}}},
      {"gate_v2", Value{{"threshold_db", -10}, {"ratio", 100}, {"range_db", 40}, {"hold_ms", 0}, {"hysteresis_db", 0}, {"attack_ms", 1}, {"release_ms", 5}}},
      {"pitch_v2", Value{{"semitones", -3}}},
      {"autotune_v2", Value{{"key", 1}, {"scale", 1}, {"retune_ms", 5}}},
      {"robot_v2", Value{{"note_hz", 180}}},
      {"parametric_eq", Value{{"bell1_hz", 1000}, {"bell1_db", 9}, {"low_shelf_db", -6}}},
      {"loudness_normalizer", Value{{"target_lufs", -8}, {"window_s", 0.4}, {"settle_s", 0}, {"smoothing_ms", 10}}},
  };
  return settings;
}

// Effects that leave the signal as it is even with the settings above: the loudness normaliser
// measures a whole window (at least 0.4 s) before it moves its gain, longer than the test signals.
bool is_identity(std::string_view id) { return id == "stereo_widener" || id == "loudness_normalizer"; }

// Effects whose reset snaps their smoothed parameters to the targets while a new instance glides
// there from its start values, as their design says: a run after a reset repeats a run after the
// first reset, not a fresh one.
bool reset_snaps_glides(std::string_view id) { return id == "parametric_eq" || id == "opto_compressor"; }


// Effects whose noise or grain generators run on through `reset` by design (their random streams are
// seeded once, at creation), so a run after a reset cannot repeat a fresh one sample for sample.
// Their reset still keeps parameters and the enabled flag and clears the signal state.
bool keeps_random_state_through_reset(std::string_view id) {
  return id == "granular_v2" || id == "whisper_v2" || id == "vocoder_v2";
}

std::unique_ptr<Effect> make(std::string_view id) {
  std::unique_ptr<Effect> effect = create(id);
  if (!effect) {
    ADD_FAILURE() << "no effect " << id;
    return effect;
  }
  if (const auto found = acting_settings().find(id); found != acting_settings().end()) {
    const auto applied = effect->set_params(found->second);
    EXPECT_TRUE(applied.has_value()) << applied.error().message;
  }
  return effect;
}

std::unique_ptr<Effect> make_reset(std::string_view id) {
  std::unique_ptr<Effect> effect = make(id);
  if (effect && reset_snaps_glides(id)) effect->reset();
  return effect;
}

// Noise whose level swings by 30 dB every 2400 samples, so that gates open and close and followers
// move, over a 220 Hz tone that pitch trackers follow.
std::vector<float> test_signal(std::size_t length, std::uint32_t seed = 11) {
  std::vector<float> samples = testing::swinging_noise(length, seed);
  const std::vector<float> tone = testing::sine(length, 0.3f, 220.0f, static_cast<float>(kRate));
  for (std::size_t n = 0; n < length; ++n) samples[n] += tone[n];
  return samples;
}

// A square wave at full scale: every sample is +1 or -1.
std::vector<float> full_scale_square(std::size_t length) {
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) samples[n] = (n / 55) % 2 == 0 ? 1.0f : -1.0f;
  return samples;
}

bool all_finite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); });
}

TEST(EffectConformanceTest, FactoryBuildsExactlyItsIds) {
  const std::vector<std::string_view> ids = effect_ids();
  EXPECT_EQ(first_generation_effect_ids().size(), 38u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[i]), 1);
    const auto effect = create(ids[i]);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->type_id(), ids[i]);
    EXPECT_TRUE(effect->is_enabled());
    EXPECT_FALSE(effect->instance_id().has_value());
    const auto round_trip = effect->set_params(effect->params());
    EXPECT_TRUE(round_trip.has_value()) << round_trip.error().message;
  }
  for (const auto& [id, settings] : acting_settings()) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " has settings but no factory";
  }
  for (const std::string_view unknown : {"Gain", "gain ", " gain", "GAIN", "", "pitch_v2", "limiter2"}) {
    EXPECT_EQ(create_effect(unknown), nullptr) << "\"" << unknown << "\"";
  }
}

TEST(EffectConformanceTest, AnswersWhatTheRuntimeOrdersAndAlignsBy) {
  const struct {
    std::string_view type_id;
    std::string_view display_name;
    std::uint8_t sort_key;
    StereoClass stereo_class;
    std::uint64_t latency_samples;
  } cases[] = {
      {"noise_gate", "Noise Gate", 10, StereoClass::LinkedGain, 0},
      {"agc", "Auto Gain Control", 11, StereoClass::LinkedGain, 0},
      {"formant_shift", "Formant Shift", 20, StereoClass::MonoOnly, 1024},
      {"gain", "Gain", 41, StereoClass::LinkedGain, 0},
      {"limiter", "Limiter", 71, StereoClass::LinkedGain, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_id);
    const auto effect = create_effect(c.type_id);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->display_name(), c.display_name);
    EXPECT_EQ(chain_sort_key(*effect), c.sort_key);
    EXPECT_EQ(effect->stereo_class(), c.stereo_class);
    EXPECT_EQ(effect->latency_samples(), c.latency_samples);
  }
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    const auto effect = create(id);
    EXPECT_FALSE(effect->display_name().empty());
    EXPECT_FALSE(effect->is_source());
  }
}

TEST(EffectConformanceTest, DisabledEffectLeavesBlocksAndHistoryUntouched) {
  const std::vector<float> first = test_signal(4800, 1);
  const std::vector<float> second = test_signal(9600, 2);
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    testing::expect_disabled_passes_through([&] { return make(id); }, first, second);
    auto toggled = make(id);
    toggled->set_enabled(false);
    for (const std::uint32_t rate : {8000u, 16000u, 192000u}) {
      EXPECT_EQ(run_in_blocks(*toggled, first, 480, rate), first) << rate;  // nor does it look at the rate
    }
  }
}

TEST(EffectConformanceTest, ResetMakesRunsRepeatAsIfFresh) {
  const std::vector<float> input = test_signal(9600);
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    const bool repeats = !keeps_random_state_through_reset(id);
    if (repeats && !reset_snaps_glides(id)) testing::expect_reset_repeats([&] { return make(id); }, input);
    auto effect = make_reset(id);
    const std::vector<float> first = run_in_blocks(*effect, input, 480);
    if (!is_identity(id)) {
      EXPECT_NE(first, input);
    }
    const Value params = effect->params();
    run_in_blocks(*effect, test_signal(2400, 3), 480);  // other audio
    effect->reset();
    EXPECT_EQ(effect->params(), params);
    EXPECT_TRUE(effect->is_enabled());
    const std::vector<float> again = run_in_blocks(*effect, input, 480);
    if (repeats) {
      EXPECT_EQ(again, first);
    } else {
      EXPECT_TRUE(all_finite(again));
    }
  }
}

TEST(EffectConformanceTest, OutputDoesNotDependOnBlockSize) {
  const std::vector<float> input = test_signal(4800);
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    testing::expect_block_size_independent([&] { return make(id); }, input);
  }
}

// Finite hostile input (denormals, a full-scale square, noise at +18 dBFS) gives finite output, and
// a tail decaying into silence ends without denormals. Non-finite input (NaN, infinities) must keep the effect defined: what
// the block gives is the runtime's to discard, but a reset then makes the effect play as if fresh.
TEST(EffectConformanceTest, HostileInputKeepsTheEffectDefined) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<float> clean = test_signal(4800);
  std::vector<float> loud = testing::seeded_noise(19200, 8.0f);
  std::fill(loud.begin() + 9600, loud.end(), 0.0f);
  const struct {
    const char* name;
    std::vector<float> input;
    bool ends_in_silence;
  } finite_cases[] = {
      {"denormals", testing::constant(4800, std::numeric_limits<float>::denorm_min() * 3.0f), false},
      {"full-scale square", full_scale_square(4800), false},
      {"loud noise then silence", loud, true},
  };
  const float non_finite[] = {kNaN, kInf, -kInf};
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    for (const auto& c : finite_cases) {
      SCOPED_TRACE(c.name);
      auto effect = make(id);
      const std::vector<float> output = run_in_blocks(*effect, c.input, 480);
      ASSERT_TRUE(all_finite(output));
      if (!c.ends_in_silence) continue;
      for (std::size_t n = output.size() - 480; n < output.size(); ++n) {
        ASSERT_TRUE(output[n] == 0.0f || std::fpclassify(output[n]) == FP_NORMAL) << output[n];
      }
    }
    const std::vector<float> want = run_in_blocks(*make_reset(id), clean, 480);
    for (const float value : non_finite) {
      SCOPED_TRACE(value);
      auto effect = make(id);
      std::vector<float> poisoned = clean;
      for (std::size_t n = 1000; n < poisoned.size(); n += 997) poisoned[n] = value;
      run_in_blocks(*effect, poisoned, 480);
      effect->reset();
      const std::vector<float> after = run_in_blocks(*effect, clean, 480);
      if (keeps_random_state_through_reset(id)) {
        EXPECT_TRUE(all_finite(after));
      } else {
        EXPECT_EQ(after, want);
      }
    }
  }
}

TEST(EffectConformanceTest, EveryDescriptorBoundGivesFiniteOutput) {
  const std::vector<float> square = full_scale_square(4800);
  const std::vector<float> voice = test_signal(4800);
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    for (const ParamDescriptor& descriptor : make(id)->param_descriptors()) {
      for (const float bound : {descriptor.min, descriptor.max}) {
        SCOPED_TRACE(::testing::Message() << descriptor.key << " = " << bound);
        auto effect = make(id);
        ASSERT_TRUE(effect->set_param(descriptor.key, bound));
        ASSERT_TRUE(all_finite(run_in_blocks(*effect, square, 480)));
        ASSERT_TRUE(all_finite(run_in_blocks(*effect, voice, 480)));
      }
    }
  }
}

// Where an effect at its defaults passes an impulse through unchanged but late, that lateness is
// what it reports as its latency.
TEST(EffectConformanceTest, LatencyIsTheDelayOfAPureDelay) {
  constexpr std::size_t kLength = 16384;
  const std::vector<float> impulse = testing::impulse(kLength, 0.5f);
  std::size_t pure_delays = 0;
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    auto effect = create(id);
    const std::vector<float> output = run_in_blocks(*effect, impulse, 480);
    const auto first = std::find_if(output.begin(), output.end(), [](float s) { return s != 0.0f; });
    if (first == output.end()) continue;
    const auto delay = static_cast<std::size_t>(first - output.begin());
    bool is_pure_delay = true;
    for (std::size_t n = 0; n < kLength && is_pure_delay; ++n) {
      const float want = n >= delay ? impulse[n - delay] : 0.0f;
      is_pure_delay = std::fabs(output[n] - want) <= 1e-6f;
    }
    if (!is_pure_delay) continue;
    ++pure_delays;
    EXPECT_EQ(effect->latency_samples(), delay);
  }
  EXPECT_GT(pure_delays, 5u);  // the check must see the delaying effects, not only skip them
}

TEST(EffectConformanceTest, LiveEditsFollowTheDescriptors) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    const auto descriptors = make(id)->param_descriptors();
    for (const ParamDescriptor& descriptor : descriptors) {
      SCOPED_TRACE(descriptor.key);
      auto effect = make(id);
      const Value settings = effect->params();
      ASSERT_TRUE(settings.contains(std::string(descriptor.key)));
      EXPECT_FALSE(effect->set_param(descriptor.key, descriptor.max + descriptor.step));
      EXPECT_FALSE(effect->set_param(descriptor.key, descriptor.min - descriptor.step));
      EXPECT_FALSE(effect->set_param(descriptor.key, kNaN));
      EXPECT_EQ(effect->params(), settings);
      EXPECT_TRUE(effect->set_param(descriptor.key, descriptor.min));
      EXPECT_TRUE(effect->set_param(descriptor.key, descriptor.max));
      EXPECT_EQ(effect->params().at(std::string(descriptor.key)), Value(descriptor.max));
    }
    auto effect = make(id);
    EXPECT_FALSE(effect->set_param("no_such_key", 0.0f));
    if (descriptors.empty()) {
      const Value settings = effect->params();
      for (const auto& [key, value] : settings.items()) {
        EXPECT_FALSE(effect->set_param(key, value.is_number() ? value.get<float>() : 0.0f)) << key;
      }
      EXPECT_EQ(effect->params(), settings);
    }
  }
}

// The runtime prepares a chain for each rate before its first block (`EffectChain::prepare`);
// from then on neither the effects nor the plan allocate, on the first block at the rate or later,
// with live edits between blocks and after a reset. Both chain forms, the rates in turn.
TEST(EffectConformanceTest, PreparedChainsAllocateNothingAtAnyRate) {
  const std::vector<float> input = test_signal(2400);
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    for (const bool graph : {false, true}) {
      SCOPED_TRACE(graph ? "graph chain" : "classic chain");
      EffectChain chain;
      if (graph) {
        std::vector<std::unique_ptr<Effect>> effects;
        effects.push_back(make(id));
        GraphPlan plan = build_serial_plan(effects);
        chain = EffectChain(std::move(effects), std::move(plan));
      } else {
        chain.add_effect(make(id));
      }
      Effect& effect = *chain.effects()[0];
      const std::vector<ParamDescriptor> descriptors(effect.param_descriptors().begin(),
                                                     effect.param_descriptors().end());
      std::vector<float> block(480);
      for (const std::uint32_t rate : kRates) {
        SCOPED_TRACE(rate);
        chain.prepare(rate);
        EXPECT_EQ(chain.prepared_rate(), rate);
        testing::AllocationCounter counter;
        for (std::size_t start = 0; start < input.size(); start += block.size()) {
          std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), block.size(), block.begin());
          chain.process_in_place(block, rate);
          for (const ParamDescriptor& descriptor : descriptors) effect.set_param(descriptor.key, descriptor.min);
        }
        chain.reset();
        chain.process_in_place(block, rate);
        EXPECT_EQ(counter.count(), 0u);
      }
    }
  }
}

TEST(EffectConformanceTest, SwappedInChainIsPreparedForTheRunningRate) {
  for (const std::string_view id : effect_ids()) {
    SCOPED_TRACE(id);
    EffectChain running;
    running.add_effect(make(id));
    running.prepare(96000);
    EffectChain replacement;
    replacement.add_effect(make(id));
    const std::vector<EffectChain> retired = EffectChain::swap_chain(running, std::move(replacement), false);
    EXPECT_EQ(running.prepared_rate(), 96000u);
    std::vector<float> block = test_signal(480);
    testing::AllocationCounter counter;
    running.process_in_place(block, 96000);
    EXPECT_EQ(counter.count(), 0u);
  }
}

// The sources keep the contracts that fit a node that replaces its block: bypass, finite output
// without denormals on hostile input and at every descriptor bound, and live edits by the
// descriptors. Their reset keeps oscillator phases and noise by design, so runs after a reset are
// not compared with fresh ones. The song source is set to run freely so that it sounds at once.
TEST(EffectConformanceTest, SourcesKeepTheContractsThatFitASource) {
  const std::vector<float> first = test_signal(4800, 1);
  const std::vector<float> second = test_signal(9600, 2);
  std::vector<float> loud = testing::seeded_noise(9600, 8.0f);
  std::fill(loud.begin() + 4800, loud.end(), 0.0f);
  const auto make_source = [](std::string_view id) {
    auto source = create_source(id);
    if (id == "song") {
      EXPECT_TRUE(source->set_params(Value{{"advance", 0}, {"layer", "chords"}}).has_value());
    }
    return source;
  };
  for (const std::string_view id : source_type_ids()) {
    SCOPED_TRACE(id);
    testing::expect_disabled_passes_through([&] { return make_source(id); }, first, second);
    for (const auto& input : {full_scale_square(4800), loud, testing::constant(4800, 1e-40f)}) {
      auto source = make_source(id);
      const std::vector<float> output = run_in_blocks(*source, input, 480);
      ASSERT_TRUE(all_finite(output));
      EXPECT_TRUE(std::none_of(output.begin(), output.end(), [](float s) { return std::fpclassify(s) == FP_SUBNORMAL; }));
    }
    auto poisoned = make_source(id);
    std::vector<float> hostile = first;
    for (std::size_t n = 100; n < hostile.size(); n += 97) hostile[n] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(all_finite(run_in_blocks(*poisoned, hostile, 480)));
    for (const ParamDescriptor& descriptor : make_source(id)->param_descriptors()) {
      for (const float bound : {descriptor.min, descriptor.max}) {
        SCOPED_TRACE(::testing::Message() << descriptor.key << " = " << bound);
        auto source = make_source(id);
        ASSERT_TRUE(source->set_param(descriptor.key, bound));
        ASSERT_FALSE(source->set_param(descriptor.key, descriptor.max + descriptor.step));
        ASSERT_FALSE(source->set_param(descriptor.key, descriptor.min - descriptor.step));
        ASSERT_TRUE(all_finite(run_in_blocks(*source, first, 480)));
        EXPECT_EQ(source->params().at(std::string(descriptor.key)), Value(bound));
      }
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::effect_conformance_test
