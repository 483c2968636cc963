// Contracts every effect built here keeps, run over all of them: the factory's ids, the interface
// answers the runtime relies on, bypass, reset, block-size independence, finite output, live-edit
// ranges and allocation-free processing.

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effect_contracts.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "rvc-dsp/effect_factory.h"
#include "support/alloc_counter.h"

namespace kivo::dsp {
namespace {

using testing::run_in_blocks;
using base::json::Value;

constexpr std::uint32_t kRate = 48000;

// One effect under test: the id passed to the factory and the settings passed to set_params.
struct EffectCase {
  std::string_view type_id;
  Value params;  // settings that make the effect act on the test noise
};

// Built on the first call and shared by reference afterwards, so tests must not depend on changing
// it. The gate's settings are given as a positional array, the others as named fields, so both
// forms of input to set_params are exercised.
const std::vector<EffectCase>& effect_cases() {
  static const std::vector<EffectCase> cases{
      {"gain", Value{{"gain_db", -9.5}}},
      {"limiter", Value{{"ceiling_db", -6}, {"release_ms", 40}}},
      {"agc", Value{{"attack_ms", 5}, {"release_ms", 20}}},
      {"noise_gate", Value::array({-20, 1, 20, 10, 6, -30, 200, 4000})},
      {"formant_shift", Value{{"shift_semitones", 3.5}, {"mix", 0.8}}},
  };
  return cases;
}

// Creates a configured effect for one case. An unknown id records a failure and returns null,
// because ADD_FAILURE does not stop the test; refused settings also only record a failure, and the
// effect is returned as created.
std::unique_ptr<Effect> make(const EffectCase& c) {
  std::unique_ptr<Effect> effect = create_effect(c.type_id);
  if (!effect) {
    ADD_FAILURE() << "no effect " << c.type_id;
    return effect;
  }
  EXPECT_TRUE(effect->set_params(c.params).has_value());
  return effect;
}

TEST(EffectConformanceTest, FactoryKnowsExactlyItsIds) {
  for (const EffectCase& c : effect_cases()) {
    SCOPED_TRACE(c.type_id);
    const auto effect = create_effect(c.type_id);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->type_id(), c.type_id);
    EXPECT_TRUE(effect->is_enabled());
    EXPECT_FALSE(effect->instance_id().has_value());
  }
  // Ids must match exactly: a change of case, a space on either side or an added suffix gives null
  // instead of the nearest effect.
  for (const std::string_view unknown : {"Gain", "gain ", " gain", "GAIN", "", "pitch_v2", "limiter2"}) {
    EXPECT_EQ(create_effect(unknown), nullptr) << "\"" << unknown << "\"";
  }
}

TEST(EffectConformanceTest, FactoryBuildsEveryOtherFirstGenerationEffect) {
  for (const std::string_view id :
       {"compressor", "clipper", "biquad", "equalizer", "telephone", "deesser", "wah_wah", "distortion",
        "bitcrusher", "resonator", "chorus", "flanger", "phaser", "tremolo", "stereo_widener", "delay",
        "ducking_echo", "pitch_shift", "signalsmith_pitch", "pitch_shift_psola", "pitch_shift_wsola",
        "pitch_shift_g", "double_pitch", "formant_pitch", "autotune", "harmonizer", "robotifier", "vocoder",
        "whisper", "reverb", "reverb_fdn", "reverb_ir", "granular"}) {
    SCOPED_TRACE(id);
    const auto effect = create_effect(id);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->type_id(), id);
    EXPECT_TRUE(effect->is_enabled());
    // Settings read from a new effect must be accepted back unchanged in form, which ties the
    // output of params() to the input of set_params without listing any values here.
    const auto round_trip = effect->set_params(effect->params());
    EXPECT_TRUE(round_trip.has_value()) << round_trip.error().message;
  }
}

// The answers are read from newly created effects, before any settings or audio. The rows stand in
// ascending sort key, so the gate at 10 comes ahead of the gain control at 11, and the limiter at
// 71 comes last.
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
    EXPECT_TRUE(effect->side_input_names().empty());
    EXPECT_FALSE(effect->is_source());
  }
}

// The two inputs use different seeds, so output or state carried over from the first signal cannot
// pass for a correct result on the second.
TEST(EffectConformanceTest, DisabledEffectLeavesBlocksAndHistoryUntouched) {
  const std::vector<float> first = testing::swinging_noise(4800, 1);
  const std::vector<float> second = testing::swinging_noise(9600, 2);
  for (const EffectCase& c : effect_cases()) {
    SCOPED_TRACE(c.type_id);
    // The helper receives a way to make effects instead of one instance, so it can start from
    // fresh state whenever it needs to.
    testing::expect_disabled_passes_through([&] { return make(c); }, first, second);
  }
}

TEST(EffectConformanceTest, ResetMakesRunsRepeat) {
  const std::vector<float> input = testing::swinging_noise(14400);
  for (const EffectCase& c : effect_cases()) {
    SCOPED_TRACE(c.type_id);
    testing::expect_reset_repeats([&] { return make(c); }, input);
  }
}

TEST(EffectConformanceTest, OutputDoesNotDependOnBlockSize) {
  const std::vector<float> input = testing::swinging_noise(9600);
  for (const EffectCase& c : effect_cases()) {
    SCOPED_TRACE(c.type_id);
    testing::expect_block_size_independent([&] { return make(c); }, input);
  }
}

TEST(EffectConformanceTest, LoudInputGivesFiniteOutput) {
  std::vector<float> input = testing::seeded_noise(19200, 8.0f);
  // The second half is silence after loud noise, so internal levels and filter states decay
  // towards zero, where subnormal values would show up. With blocks of 480, the first 20 are loud
  // and the last 20 silent.
  for (std::size_t n = 9600; n < input.size(); ++n) input[n] = 0.0f;
  for (const EffectCase& c : effect_cases()) {
    SCOPED_TRACE(c.type_id);
    auto effect = make(c);
    for (const float sample : run_in_blocks(*effect, input, 480)) {
      ASSERT_TRUE(std::isfinite(sample));
      // Subnormal output fails here although it is finite: each sample must be exactly zero or a
      // normal float. Arithmetic on subnormals can be far slower on common processors, which
      // matters for audio deadlines.
      ASSERT_TRUE(sample == 0.0f || std::fpclassify(sample) == FP_NORMAL) << sample;
    }
  }
}

TEST(EffectConformanceTest, LiveEditsFollowTheDescriptors) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (const EffectCase& c : effect_cases()) {
    SCOPED_TRACE(c.type_id);
    const auto descriptors = make(c)->param_descriptors();
    for (const ParamDescriptor& descriptor : descriptors) {
      SCOPED_TRACE(descriptor.key);
      // A fresh effect for each descriptor keeps the edits made for one parameter from affecting
      // the checks of the next.
      auto effect = make(c);
      const Value settings = effect->params();
      ASSERT_TRUE(settings.contains(std::string(descriptor.key)));
      // One step beyond either end must be refused, not clamped, and so must NaN, which an
      // ordinary pair of less-than and greater-than checks would let through.
      EXPECT_FALSE(effect->set_param(descriptor.key, descriptor.max + descriptor.step));
      EXPECT_FALSE(effect->set_param(descriptor.key, descriptor.min - descriptor.step));
      EXPECT_FALSE(effect->set_param(descriptor.key, kNaN));
      // Compares the whole settings object, so a refused edit that changed some other field would
      // also be caught.
      EXPECT_EQ(effect->params(), settings);
      // Both ends of the range are inclusive. The maximum is written last, so it is the value
      // params() must show afterwards.
      EXPECT_TRUE(effect->set_param(descriptor.key, descriptor.min));
      EXPECT_TRUE(effect->set_param(descriptor.key, descriptor.max));
      EXPECT_EQ(effect->params().at(std::string(descriptor.key)), Value(descriptor.max));
    }
    // An effect without descriptors offers no live edits: even writing back a value it already
    // holds must be refused and leave its settings alone.
    if (descriptors.empty()) {
      auto effect = make(c);
      const Value settings = effect->params();
      for (const auto& [key, value] : settings.items()) {
        EXPECT_FALSE(effect->set_param(key, value.get<float>())) << key;
      }
      EXPECT_EQ(effect->params(), settings);
    }
  }
}

TEST(EffectConformanceTest, ProcessingAndLiveEditsAllocateNothing) {
  const std::vector<float> input = testing::swinging_noise(4800);
  for (const EffectCase& c : effect_cases()) {
    SCOPED_TRACE(c.type_id);
    auto effect = make(c);
    std::vector<float> block(480);
    // Copied before the counter exists, as building this vector allocates; the same goes for the
    // block above.
    const std::vector<ParamDescriptor> descriptors(effect->param_descriptors().begin(),
                                                   effect->param_descriptors().end());
    // Counting starts here, so creating and configuring the effect may allocate, while everything
    // down to the final check may not.
    testing::AllocationCounter counter;
    // 4800 samples make exactly 10 blocks of 480, so the copy never reads past the input. Another
    // length would need to stay a multiple of the block size.
    for (std::size_t start = 0; start < input.size(); start += block.size()) {
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), block.size(), block.begin());
      effect->process(block, kRate);
      // Edits follow each block, so from the second block on process runs with every listed
      // parameter at its minimum and must absorb the change without allocating.
      for (const ParamDescriptor& descriptor : descriptors) effect->set_param(descriptor.key, descriptor.min);
    }
    // The reset and the first block after it are counted too, since rebuilding state there could
    // allocate.
    effect->reset();
    effect->process(block, kRate);
    EXPECT_EQ(counter.count(), 0u);
  }
}

}  // namespace
}  // namespace kivo::dsp
