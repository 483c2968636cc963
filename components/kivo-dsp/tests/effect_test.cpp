/*
 * Checks how effects are ranked for their place in a chain and that wrapping an effect with an
 * instance id leaves its behaviour alone. The ranking comes in two stages: a lookup by type id,
 * then a sort key that combines that lookup with the rank the effect reports itself. The wrapper
 * is compared with a bare effect of the same gain and delay, and a shared probe records what
 * reaches the effect inside.
 */
#include "kivo-dsp/effect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/identified_effect.h"
#include "support/test_effects.h"

namespace kivo::dsp::effect_test {
namespace {

using testing::make_test_effect;
using testing::Probe;
using testing::TestEffectSetup;

TEST(EffectChainOrder, RanksTypeIdsByTable) {
  struct Case {
    std::string type_id;
    std::uint8_t rank;
  };
  // Ids outside the table fall back to 40, and the match is case-sensitive: "gain" ranks 41, but
  // "Gain" and the empty id get 40.
  const std::vector<Case> cases = {
      {"noise_gate", 10}, {"agc", 11},       {"deesser", 13},        {"formant_shift", 20},
      {"signalsmith_pitch", 20}, {"distortion", 30}, {"equalizer", 40}, {"gain", 41},
      {"compressor", 42}, {"tremolo", 50},   {"glitch_freeze", 60},  {"stereo_widener", 60},
      {"limiter", 71},    {"true_peak_limiter", 40}, {"biquad", 40}, {"Gain", 40}, {"", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_id);
    EXPECT_EQ(effect_chain_order(c.type_id), c.rank);
  }
}

// An own rank of 40 counts as "not set" and hands over to the table, so a limiter reporting 40
// sorts at 71. A biquad reporting 40 stays at 40 because its id has no table entry.
TEST(EffectChainOrder, OwnRankWinsUnlessItIsTheDefault) {
  struct Case {
    std::string name;
    std::string type_id;
    std::uint8_t own;
    std::uint8_t key;
  };
  const std::vector<Case> cases = {
      {"limiter with default own rank", "limiter", 40, 71},
      {"high-pass biquad", "biquad", 12, 12},
      {"low-pass biquad", "biquad", 40, 40},
      {"true-peak limiter", "true_peak_limiter", 71, 71},
      {"own rank overrides table", "gain", 11, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chain_sort_key(*make_test_effect({.type_id = c.type_id, .chain_order = c.own})), c.key);
  }
}

TEST(IdentifiedEffect, ChangesNothingButInstanceId) {
  // Both effects report to this probe, but the bare one is not reset, so a count of one reset
  // below comes from the call through the wrapper.
  Probe probe;
  auto bare = make_test_effect({.type_id = "delay", .gain = 0.5f, .delay_samples = 3, .probe = &probe});
  EXPECT_FALSE(bare->instance_id().has_value());

  IdentifiedEffect wrapped("echo-1", make_test_effect({.type_id = "delay", .gain = 0.5f, .delay_samples = 3,
                                                       .carried_state = 2.5f, .probe = &probe}));
  EXPECT_EQ(wrapped.instance_id(), "echo-1");
  EXPECT_EQ(wrapped.type_id(), "delay");
  EXPECT_EQ(wrapped.latency_samples(), 3u);
  EXPECT_EQ(chain_sort_key(wrapped), 60);
  EXPECT_EQ(wrapped.export_carried_state(), 2.5f);

  std::vector<float> a = {1, 2, 3, 4, 5};
  std::vector<float> b = a;
  bare->process(a, 48000);
  wrapped.process(b, 48000);
  EXPECT_EQ(a, b);

  wrapped.set_enabled(false);
  EXPECT_FALSE(wrapped.is_enabled());
  ASSERT_TRUE(wrapped.set_params(base::json::Value{{"gain", 2.0}}).has_value());
  EXPECT_EQ(wrapped.params(), (base::json::Value{{"gain", 2.0}}));
  wrapped.reset();
  EXPECT_EQ(probe.resets, 1);
  wrapped.import_carried_state(1.5f);
  EXPECT_EQ(probe.imported, 1.5f);
}

}  // namespace
}  // namespace kivo::dsp::effect_test
