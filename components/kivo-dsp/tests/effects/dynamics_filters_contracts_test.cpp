// Contracts that the compressor, clipper, filter, equalizer, telephone, de-esser, wah-wah,
// distortion, bitcrusher and resonator keep alike: what they answer the runtime, every rate from
// 8000 to 192000 Hz, written parameters reading back, live-edit ranges, and processing that
// allocates nothing at a steady rate. Bypass, reset and block-size independence are checked for
// every effect by the conformance suite.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/biquad/biquad.h"
#include "effects/bitcrusher/bitcrusher.h"
#include "effects/clipper/clipper.h"
#include "effects/compressor/compressor.h"
#include "effects/deesser/deesser.h"
#include "effects/distortion/distortion.h"
#include "effects/equalizer/equalizer.h"
#include "effects/resonator/resonator.h"
#include "effects/signals.h"
#include "effects/telephone/telephone.h"
#include "effects/wah_wah/wah_wah.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::dynamics_filters_contracts_test {
namespace {

using testing::run_in_blocks;
using base::json::Value;

constexpr std::uint32_t kRate = 48000;

// One row per effect; the tests below loop over the rows, so a new row puts an effect under all of
// them. The string views point at literals and stay valid for the whole run.
struct ContractCase {
  std::string_view type_id;
  // Gives a new instance with default settings. The free function make() further down applies
  // params on top.
  std::function<std::unique_ptr<Effect>()> make;
  Value params;  // settings that make the effect act on the test signal
  std::string_view display_name;
  std::uint8_t sort_key;
  StereoClass stereo_class;
};

// Turns a concrete effect type into a factory with one common signature, so that unlike types can
// share a table. The lambda's unique_ptr<T> converts to unique_ptr<Effect> when std::function
// returns it.
template <class T>
std::function<std::unique_ptr<Effect>()> maker() {
  return [] { return std::make_unique<T>(); };
}

const std::vector<ContractCase>& cases() {
  // Built on the first call and kept until the program ends, so the references handed to the tests
  // stay valid and nothing depends on the order in which globals are initialised.
  static const std::vector<ContractCase> all{
      {"compressor", maker<Compressor>(),
       Value{{"threshold_db", -30}, {"ratio", 6}, {"attack_ms", 2}, {"release_ms", 60}, {"makeup_db", 6},
             {"knee_db", 4}, {"detection_mode", "rms"}, {"sidechain_hpf_hz", 120}, {"auto_release", true}},
       "Compressor", 42, StereoClass::LinkedGain},
      {"clipper", maker<Clipper>(), Value{{"threshold", 0.3}, {"mode", "Soft"}}, "Clipper", 30,
       StereoClass::MonoOnly},
      {"biquad", maker<Biquad>(), Value{{"filter_type", "Bandpass"}, {"frequency", 1200}, {"q", 4}}, "Filter",
       30, StereoClass::MonoOnly},
      {"equalizer", maker<Equalizer>(),
       Value{{"low_gain", 6}, {"low_freq", 150}, {"low_mid_gain", -4}, {"mid_gain", 9}, {"mid_freq", 1800},
             {"mid_q", 2}, {"high_mid_gain", 3}, {"high_gain", -8}, {"high_freq", 7000}},
       "5-Band EQ", 40, StereoClass::MonoOnly},
      {"telephone", maker<Telephone>(), Value{{"mode", "walkietalkie"}, {"mix", 0.9}}, "Telephone", 30,
       StereoClass::MonoOnly},
      {"deesser", maker<DeEsser>(),
       Value{{"threshold_db", -40}, {"reduction_db", -12}, {"frequency_hz", 5000}, {"bandwidth", 1.5}},
       "De-Esser", 13, StereoClass::LinkedGain},
      {"wah_wah", maker<WahWah>(),
       Value{{"freq_min", 400}, {"freq_max", 2500}, {"resonance", 4}, {"sensitivity", 2}, {"mix", 0.8}},
       "Wah Wah", 50, StereoClass::MonoOnly},
      {"distortion", maker<Distortion>(), Value{{"drive", 8}, {"mode", "foldback"}, {"tone", 0.3}, {"mix", 0.9}},
       "Distortion", 30, StereoClass::MonoOnly},
      {"bitcrusher", maker<Bitcrusher>(),
       Value{{"bit_depth", 6}, {"downsample", 3.5}, {"jitter", 0.4}, {"mix", 0.8}, {"noise_floor", 0.2}},
       "Bitcrusher", 30, StereoClass::MonoOnly},
      {"resonator", maker<Resonator>(),
       Value{{"frequency", 180}, {"feedback", 0.8}, {"mix", 0.6}, {"damping", 0.2}, {"detune", 0.1},
             {"pitch_track", true}},
       "Resonator", 30, StereoClass::MonoOnly},
  };
  return all;
}

std::unique_ptr<Effect> make(const ContractCase& c) {
  std::unique_ptr<Effect> effect = c.make();
  const auto result = effect->set_params(c.params);
  // A refused row is reported but not fatal: the effect is still returned, and the test goes on
  // with the settings it had.
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return effect;
}

// Noise whose level swings by 30 dB every 2400 samples, plus a 220 Hz tone the pitch tracker
// can follow.
std::vector<float> test_signal(std::size_t length, std::uint32_t seed = 11) {
  std::vector<float> samples = testing::seeded_noise(length, 1.0f, seed);
  const std::vector<float> tone = testing::sine(length, 0.3f, 220.0f, static_cast<float>(kRate));
  // Integer division picks the stretch: samples 0 to 2399 use 0.6, 2400 to 4799 use 0.02, and so
  // on. 0.6 / 0.02 = 30 is about 29.5 dB. The tone is added after the scaling, so it keeps its
  // level through the quiet stretches, and the peak stays within 0.6 + 0.3 = 0.9.
  for (std::size_t n = 0; n < length; ++n) samples[n] = samples[n] * ((n / 2400) % 2 == 0 ? 0.6f : 0.02f) + tone[n];
  return samples;
}

TEST(DynamicsFiltersContractsTest, AnswerWhatTheRuntimeOrdersAndAlignsBy) {
  for (const ContractCase& c : cases()) {
    SCOPED_TRACE(c.type_id);
    // is_enabled is asked of an instance with default settings; the other answers come from a
    // configured one, so they must hold with the row's params in place.
    const auto fresh = c.make();
    EXPECT_TRUE(fresh->is_enabled());
    const auto effect = make(c);
    EXPECT_EQ(effect->type_id(), c.type_id);
    EXPECT_EQ(effect->display_name(), c.display_name);
    EXPECT_EQ(chain_sort_key(*effect), c.sort_key);
    EXPECT_EQ(effect->stereo_class(), c.stereo_class);
    EXPECT_EQ(effect->latency_samples(), 0u);
    EXPECT_TRUE(effect->side_input_names().empty());
    EXPECT_FALSE(effect->is_source());
    EXPECT_FALSE(effect->instance_id().has_value());
  }
}

// Every rate the runtime passes, in turn on one instance and each on a fresh one: the output is
// finite and never denormal, and only the first block of a rate may allocate.
TEST(DynamicsFiltersContractsTest, EveryRateGivesFiniteOutputAndAllocatesOnlyOnChange) {
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
  // Noise at 8 times full scale pushes the effects hard. The second half is silence, in which
  // filter and envelope tails decay towards the denormal range.
  std::vector<float> loud = testing::seeded_noise(4800, 8.0f);
  std::fill(loud.begin() + 2400, loud.end(), 0.0f);
  for (const ContractCase& c : cases()) {
    SCOPED_TRACE(c.type_id);
    // Lives across all the rates, so it meets each one with state left over from the rate before,
    // while the fresh instance starts clean.
    auto shared = make(c);
    for (const std::uint32_t rate : rates) {
      SCOPED_TRACE(rate);
      auto fresh = make(c);
      for (Effect* effect : {shared.get(), fresh.get()}) {
        // Created outside the counted part; later blocks are copied into the same memory.
        std::vector<float> block(480);
        std::copy_n(loud.begin(), block.size(), block.begin());
        effect->process(block, rate);  // may rebuild for the rate
        // Starts after the first block at this rate, which is allowed to allocate. Moving it above
        // that call would count the rebuild.
        testing::AllocationCounter counter;
        // 4800 / 480 makes ten blocks. The nine counted here are four more of noise and five of
        // silence.
        for (std::size_t start = block.size(); start < loud.size(); start += block.size()) {
          std::copy_n(loud.begin() + static_cast<std::ptrdiff_t>(start), block.size(), block.begin());
          effect->process(block, rate);
          for (const float sample : block) {
            ASSERT_TRUE(std::isfinite(sample));
            // FP_NORMAL excludes denormals, and also zero, which is why zero is let through
            // separately.
            ASSERT_TRUE(sample == 0.0f || std::fpclassify(sample) == FP_NORMAL) << sample;
          }
        }
        effect->reset();
        // The block still holds the last output. This call only shows that reset, and the first
        // block after it, allocate nothing.
        effect->process(block, rate);
        EXPECT_EQ(counter.count(), 0u);
      }
    }
  }
}

TEST(DynamicsFiltersContractsTest, WrittenParamsReadBackUnchanged) {
  for (const ContractCase& c : cases()) {
    SCOPED_TRACE(c.type_id);
    auto effect = c.make();
    // The defaults have to be a record that the effect itself accepts and repeats unchanged.
    const Value defaults = effect->params();
    ASSERT_TRUE(defaults.is_object());
    ASSERT_TRUE(effect->set_params(defaults).has_value());
    EXPECT_EQ(effect->params(), defaults);
    ASSERT_TRUE(effect->set_params(c.params).has_value());
    // The second round trip starts from what the effect reports, not from the row's literals, so
    // it checks that reading and writing agree with each other.
    const Value written = effect->params();
    ASSERT_TRUE(effect->set_params(written).has_value());
    EXPECT_EQ(effect->params(), written);
  }
}

TEST(DynamicsFiltersContractsTest, RefusedParamsChangeNothing) {
  const std::vector<float> input = test_signal(4800);
  for (const ContractCase& c : cases()) {
    SCOPED_TRACE(c.type_id);
    auto refused = make(c);
    // Set up exactly like the other instance but never given a bad record, so it shows what the
    // output should be.
    auto reference = make(c);
    const Value before = refused->params();
    // Covers a record of the wrong kind, one without elements, and one holding text for a number.
    // The last must also be refused by effects whose rows set no mix, such as the compressor.
    for (const Value& bad : {Value(nullptr), Value::array(), Value{{"mix", "wet"}}}) {
      EXPECT_FALSE(refused->set_params(bad).has_value()) << bad.dump();
    }
    EXPECT_EQ(refused->params(), before);
    // Equal params could hide a half-applied change to inner state; equal output on the same
    // signal would reveal it.
    EXPECT_EQ(run_in_blocks(*refused, input, 480), run_in_blocks(*reference, input, 480));
  }
}

TEST(DynamicsFiltersContractsTest, LiveEditsFollowTheDescriptors) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  for (const ContractCase& c : cases()) {
    SCOPED_TRACE(c.type_id);
    auto effect = make(c);
    // Copied before any edit, for the comparison at the end with effects that have no live
    // parameters.
    const Value settings = effect->params();
    for (const ParamDescriptor& descriptor : effect->param_descriptors()) {
      SCOPED_TRACE(descriptor.key);
      const Value before = effect->params();
      ASSERT_TRUE(before.contains(std::string(descriptor.key)));
      // One step outside either end must be refused, not pulled back into the range.
      EXPECT_FALSE(effect->set_param(descriptor.key, descriptor.max + descriptor.step));
      EXPECT_FALSE(effect->set_param(descriptor.key, descriptor.min - descriptor.step));
      // NaN compares false with both limits, so a check of the form "below min or above max" would
      // let it through.
      EXPECT_FALSE(effect->set_param(descriptor.key, kNaN));
      EXPECT_FALSE(effect->set_param(descriptor.key, kInfinity));
      // Compared once after the four refused edits, so a change made by any of them shows.
      EXPECT_EQ(effect->params(), before);
      // Both ends belong to the range. The second edit to max finds the value already set and must
      // still report success.
      EXPECT_TRUE(effect->set_param(descriptor.key, descriptor.min));
      EXPECT_TRUE(effect->set_param(descriptor.key, descriptor.max));
      EXPECT_TRUE(effect->set_param(descriptor.key, descriptor.max));
      EXPECT_EQ(effect->params().at(std::string(descriptor.key)), Value(descriptor.max));
    }
    EXPECT_FALSE(effect->set_param("no_such_key", 0.0f));
    // Without descriptors no key may be edited live, not even one that exists in the record.
    if (effect->param_descriptors().empty()) {
      for (const auto& [key, value] : settings.items()) {
        // Offers the number the effect already holds, so a refusal cannot be put down to a value
        // out of range. Keys that hold no number, such as a mode, are tried with 0.
        const float number = value.is_number() ? value.get<float>() : 0.0f;
        EXPECT_FALSE(effect->set_param(key, number)) << key;
      }
      EXPECT_EQ(effect->params(), settings);
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::dynamics_filters_contracts_test
