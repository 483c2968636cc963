/*
 * Builds effect chains from scripted test effects and checks what comes out of them sample by
 * sample, together with the counters, ids and plans they expose. Chains come in two shapes: one
 * filled through `add_effect`, which has no plan, and one constructed from effects plus a serial
 * plan; several tests run both shapes through the same cases. The first half covers guarding of
 * bad input, ordering and the protective limiter. The second half covers replacing a running
 * chain: `swap_chain` returns the chains it retires, while an old chain that must still sound
 * stays behind as a fading tail or for a handoff. Sine blocks that continue in phase across calls
 * make a click, a gap or a wrong source show up as a number.
 */
#include "kivo-dsp/effect_chain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/identified_effect.h"
#include "support/alloc_counter.h"
#include "support/test_effects.h"

namespace kivo::dsp::effect_chain_test {
namespace {

using testing::AllocationCounter;
using testing::make_test_effect;
using testing::Probe;
using testing::TestEffect;
using testing::TestEffectSetup;

// NaN never compares equal, not even to itself, so a NaN left in a block also fails the
// comparisons with a block of zeros.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::string> type_ids(const EffectChain& chain) {
  std::vector<std::string> ids;
  for (const auto& effect : chain.effects()) ids.emplace_back(effect->type_id());
  return ids;
}

// The order of `setups` is not the order of the result: `add_effect` sorts by each effect's key.
// The chain has no plan. `setups` is taken by value so that each entry can be moved into its
// effect without touching the caller's list.
EffectChain classic_chain(std::vector<TestEffectSetup> setups) {
  EffectChain chain;
  for (TestEffectSetup& setup : setups) chain.add_effect(make_test_effect(std::move(setup)));
  return chain;
}

// A graph chain running `setups` in list order through a serial plan.
EffectChain graph_chain(std::vector<TestEffectSetup> setups) {
  std::vector<std::unique_ptr<Effect>> effects;
  for (TestEffectSetup& setup : setups) effects.push_back(make_test_effect(std::move(setup)));
  // The plan has to be built while `effects` still holds the effects; the next line moves them
  // into the chain and leaves the vector without them.
  GraphPlan plan = build_serial_plan(effects);
  return EffectChain(std::move(effects), std::move(plan));
}

TEST(EffectChain, StartsEmptyEnabledWithoutRateAndWithItsOwnId) {
  EffectChain a;
  EffectChain b;
  EXPECT_TRUE(a.effects().empty());
  EXPECT_EQ(a.plan(), nullptr);
  EXPECT_EQ(a.sample_rate(), 0u);
  EXPECT_TRUE(a.is_enabled());
  // Ids grow with construction. The swap tests depend on ids being distinct and travelling with a
  // chain when it is moved, since that is how they tell which chain was kept and which was
  // retired.
  EXPECT_GT(b.id(), a.id());
}

// Rates from 8000 to 192000 are accepted with both ends included, which the cases check one step
// to either side. A bad rate or a single non-finite sample silences the whole block and resets
// each effect once. An empty block is no error and resets nothing.
TEST(EffectChain, GuardsSilenceInvalidBlocksAndResetEveryEffect) {
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::vector<float> input;
    std::vector<float> want;
    // Expected number of resets in each of the two effects, not their sum.
    int want_resets;
  };
  const std::vector<Case> cases = {
      {"rate 7999", 7999, {0.5f, -0.5f}, {0, 0}, 1},
      {"rate 192001", 192001, {0.5f, -0.5f}, {0, 0}, 1},
      {"rate 0", 0, {0.5f}, {0}, 1},
      {"one NaN", 48000, {0.5f, kNaN, 0.25f}, {0, 0, 0}, 1},
      {"infinity", 48000, {-kInf, 0.25f}, {0, 0}, 1},
      {"rate 8000", 8000, {0.5f, -0.5f}, {1.0f, -1.0f}, 0},
      {"rate 192000", 192000, {0.5f, -0.5f}, {1.0f, -1.0f}, 0},
      {"empty block", 48000, {}, {}, 0},
  };
  for (const bool with_plan : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (with_plan ? " (graph chain)" : " (classic chain)"));
      // The effects keep pointers to these probes, so the probes are declared before the chain and
      // outlive it.
      Probe first;
      Probe second;
      // Gain 2 turns 0.5 into 1.0, which keeps three outcomes apart: processed (1.0), passed
      // through (0.5) and silenced (0).
      std::vector<TestEffectSetup> setups = {{.type_id = "gain", .gain = 2.0f, .probe = &first},
                                           {.type_id = "limiter", .probe = &second}};
      EffectChain chain = with_plan ? graph_chain(setups) : classic_chain(setups);
      std::vector<float> block = c.input;
      chain.process_in_place(block, c.rate);
      EXPECT_EQ(block, c.want);
      EXPECT_EQ(first.resets, c.want_resets);
      EXPECT_EQ(second.resets, c.want_resets);
    }
  }
}

// The keys put the effects in the order agc, gain, delay, so the NaN arises in the middle. The
// effect before it has already run once and the one after it is never called, yet both are reset,
// so no effect carries state from a block that was thrown away.
TEST(EffectChain, NonFiniteEffectOutputSilencesBlockAndStopsTheChain) {
  Probe first;
  Probe third;
  EffectChain chain = classic_chain({{.type_id = "agc", .probe = &first},
                                     {.type_id = "gain", .emit_nan = true},
                                     {.type_id = "delay", .probe = &third}});
  std::vector<float> block = {0.1f, 0.2f, 0.3f};
  chain.process_in_place(block, 48000);
  EXPECT_EQ(block, std::vector<float>(3, 0.0f));
  EXPECT_EQ(first.process_calls, 1);
  EXPECT_EQ(first.resets, 1);
  EXPECT_EQ(third.process_calls, 0);
  EXPECT_EQ(third.resets, 1);
}

TEST(EffectChain, DisabledChainPassesValidBlocksAndStillSilencesInvalidOnes) {
  for (const bool with_plan : {false, true}) {
    SCOPED_TRACE(with_plan ? "graph chain" : "classic chain");
    std::vector<TestEffectSetup> setups = {{.type_id = "gain", .gain = 2.0f}};
    EffectChain chain = with_plan ? graph_chain(setups) : classic_chain(setups);
    chain.set_enabled(false);
    std::vector<float> block = {0.25f, -0.5f};
    chain.process_in_place(block, 48000);
    EXPECT_EQ(block, (std::vector<float>{0.25f, -0.5f}));
    block = {0.25f, kNaN};
    chain.process_in_place(block, 48000);
    EXPECT_EQ(block, (std::vector<float>{0.0f, 0.0f}));

    std::vector<float> mid = {0.25f, -0.5f};
    std::vector<float> side = {0.7f, 0.7f};
    // The side channel is cleared even when the chain is disabled and the mid channel passes
    // unchanged.
    chain.process_into(mid, side, 48000);
    EXPECT_EQ(mid, (std::vector<float>{0.25f, -0.5f}));
    EXPECT_EQ(side, (std::vector<float>{0.0f, 0.0f}));
  }
}

TEST(EffectChain, OnlyGraphChainsRecordTheRate) {
  EffectChain classic = classic_chain({{.type_id = "gain"}});
  EffectChain graph = graph_chain({{.type_id = "gain"}});
  std::vector<float> block(8, 0.1f);
  // Both chains work on the same block, the second on the output of the first; the sample values
  // play no part here, only the rate does. A chain without a plan keeps reporting 0 after it has
  // processed.
  classic.process_in_place(block, 44100);
  graph.process_in_place(block, 44100);
  EXPECT_EQ(classic.sample_rate(), 0u);
  EXPECT_EQ(graph.sample_rate(), 44100u);
}

TEST(EffectChain, ProcessIntoUsesTheShorterLengthAndSilencesSide) {
  EffectChain chain = classic_chain({{.type_id = "gain", .gain = 2.0f}});
  std::vector<float> mid = {0.1f, 0.2f, 0.3f, 0.4f};
  std::vector<float> side = {0.5f, 0.5f};
  chain.process_into(mid, side, 48000);
  EXPECT_EQ(mid, (std::vector<float>{0.2f, 0.4f, 0.3f, 0.4f}));
  EXPECT_EQ(side, (std::vector<float>{0.0f, 0.0f}));
}

// Sorting is stable. The two effects with key 20 land after agc and before gain in the order they
// were added, so agc's key is at most 20 and gain's is above it.
TEST(EffectChain, AddEffectSortsByKeyKeepingInsertionOrderOfEqualKeys) {
  EffectChain chain = classic_chain({{.type_id = "delay"}, {.type_id = "gain"}, {.type_id = "agc"}});
  EXPECT_EQ(type_ids(chain), (std::vector<std::string>{"agc", "gain", "delay"}));

  chain.add_effect(make_test_effect({.type_id = "reverb"}));
  chain.add_effect(make_test_effect({.type_id = "first-at-20", .chain_order = 20}));
  chain.add_effect(make_test_effect({.type_id = "second-at-20", .chain_order = 20}));
  EXPECT_EQ(type_ids(chain),
            (std::vector<std::string>{"agc", "first-at-20", "second-at-20", "gain", "delay", "reverb"}));
}

TEST(EffectChain, ResortFollowsAChangedKey) {
  EffectChain chain;
  auto filter = make_test_effect({.type_id = "biquad"});
  // Taken before the effect is moved into the chain. The move hands over ownership but the object
  // stays where it is, so the pointer remains usable for as long as the chain holds the effect.
  TestEffect* filter_view = filter.get();
  chain.add_effect(make_test_effect({.type_id = "agc"}));
  chain.add_effect(std::move(filter));
  EXPECT_EQ(type_ids(chain), (std::vector<std::string>{"agc", "biquad"}));
  // A key of 10 puts the filter ahead of agc, which it followed before. The key is changed on the
  // effect itself, behind the chain's back, so `resort` is called to apply it.
  filter_view->set_chain_order(10);
  chain.resort();
  EXPECT_EQ(type_ids(chain), (std::vector<std::string>{"biquad", "agc"}));
}

TEST(EffectChain, ResortLeavesAuthoredGraphOrderAlone) {
  EffectChain auto_ordered = graph_chain({{.type_id = "delay"}, {.type_id = "agc"}});
  auto_ordered.resort();
  EXPECT_EQ(type_ids(auto_ordered), (std::vector<std::string>{"agc", "delay"}));

  EffectChain authored = graph_chain({{.type_id = "delay"}, {.type_id = "agc"}});
  // The flag on the plan decides whether `resort` may reorder. The serial plan from
  // `build_serial_plan` allows it, as the first half shows; once the flag is cleared, delay stays
  // ahead of agc although its key is larger.
  authored.plan()->auto_ordered = false;
  authored.resort();
  EXPECT_EQ(type_ids(authored), (std::vector<std::string>{"delay", "agc"}));
}

// The chain starts with one effect, so after two additions a plan that was not rebuilt would miss
// two of them. The rebuilt plan has one op for each effect, and the gains multiply through all
// three: 0.1 * 3 * 0.5 * 1 = 0.15.
TEST(EffectChain, AddEffectToGraphChainRebuildsASerialPlanInKeyOrder) {
  EffectChain chain = graph_chain({{.type_id = "delay", .gain = 0.5f}});
  chain.add_effect(make_test_effect({.type_id = "limiter"}));
  chain.add_effect(make_test_effect({.type_id = "agc", .gain = 3.0f}));
  EXPECT_EQ(type_ids(chain), (std::vector<std::string>{"agc", "delay", "limiter"}));
  ASSERT_NE(chain.plan(), nullptr);
  EXPECT_TRUE(chain.plan()->auto_ordered);
  EXPECT_EQ(chain.plan()->ops.size(), 3u);
  std::vector<float> block = {0.1f, 0.2f};
  chain.process_in_place(block, 48000);
  EXPECT_FLOAT_EQ(block[0], 0.15f);
  EXPECT_FLOAT_EQ(block[1], 0.3f);
}

// A real limiter with the given ceiling, optionally disabled.
std::unique_ptr<Effect> limiter_at(double ceiling_db, bool enabled = true) {
  std::unique_ptr<Effect> limiter = create_effect("limiter");
  // The params must be accepted even for ceilings above 0 dB; otherwise the cases with 24 dB would
  // quietly test a limiter with other settings.
  EXPECT_TRUE(limiter->set_params(base::json::Value{{"ceiling_db", ceiling_db}, {"release_ms", 150}}).has_value());
  limiter->set_enabled(enabled);
  return limiter;
}

// A limiter counts as protective when it is enabled and reports a ceiling of at most 0 dB: 0.0 is
// enough, 0.1 is not. A limiter that reports no ceiling, or one of type `true_peak_limiter`, does
// not count, so another is appended.
TEST(EffectChain, EnsureOutputProtectionAppendsOneLimiterUnlessAProtectiveOneIsPresent) {
  struct Case {
    std::string name;
    std::vector<TestEffectSetup> effects;
    std::optional<double> limiter_ceiling_db;  // a real limiter added first when set
    // Takes effect only in cases that set `limiter_ceiling_db`, because it is passed to that
    // limiter alone.
    bool disable_limiter;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty chain", {}, std::nullopt, false, {"limiter"}},
      {"enabled limiter", {{.type_id = "gain"}}, -0.5, false, {"gain", "limiter"}},
      {"enabled limiter at full scale", {{.type_id = "gain"}}, 0.0, false, {"gain", "limiter"}},
      {"disabled limiter", {{.type_id = "reverb"}}, -0.5, true, {"reverb", "limiter", "limiter"}},
      {"limiter above full scale", {{.type_id = "gain"}}, 24.0, false, {"gain", "limiter", "limiter"}},
      {"limiter just above full scale", {{.type_id = "gain"}}, 0.1, false, {"gain", "limiter", "limiter"}},
      {"limiter without a ceiling", {{.type_id = "limiter", .output_ceiling_db = std::nullopt}, {.type_id = "gain"}},
       std::nullopt, false,
       {"gain", "limiter", "limiter"}},
      {"true-peak limiter only",
       {{.type_id = "true_peak_limiter", .chain_order = 71}, {.type_id = "reverb"}},
       std::nullopt,
       false,
       {"reverb", "true_peak_limiter", "limiter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain chain = classic_chain(c.effects);
    if (c.limiter_ceiling_db) chain.add_effect(limiter_at(*c.limiter_ceiling_db, !c.disable_limiter));
    // Read after the case's own limiter has been added, so any growth beyond it comes from
    // `ensure_output_protection`.
    const std::size_t before = chain.effects().size();
    chain.ensure_output_protection();
    // The second call must recognise the limiter appended by the first. Otherwise each call would
    // add one more, and with it another 240 samples of latency.
    chain.ensure_output_protection();
    EXPECT_EQ(type_ids(chain), c.want);
    int protections = 0;
    for (const auto& effect : chain.effects()) {
      // The instance id separates the appended limiter from one that came with the preset, since
      // both have the type id "limiter".
      if (effect->instance_id() == "kivo-output-protection") {
        ++protections;
        EXPECT_TRUE(effect->is_enabled());
        EXPECT_EQ(effect->latency_samples(), 240u);
        EXPECT_EQ(effect->params().at("ceiling_db"), base::json::Value(-0.5f));
      }
    }
    // The expected count follows from the sizes. With gain and a limiter at 24 dB, `before` is 2
    // and `want` has 3 entries, so one protection is expected; with the limiter at -0.5 dB both
    // are 2, so none is.
    EXPECT_EQ(protections, c.want.size() > before ? 1 : 0);
    if (protections == 1) {
      EXPECT_EQ(chain.effects().back()->instance_id(), "kivo-output-protection");
    }
  }
}

// A gain of 24 dB is a factor of about 15.85, which lifts the 0.9 sine to about 14.3. A ceiling of
// 24 dB lets that through, so it falls to the appended limiter at -0.5 dB, about 0.944, to keep
// the peak at or below 1.
TEST(EffectChain, PresetLimiterAboveFullScaleCannotLetPeaksThrough) {
  EffectChain chain;
  std::unique_ptr<Effect> gain = create_effect("gain");
  ASSERT_TRUE(gain->set_params(base::json::Value{{"gain_db", 24}}).has_value());
  chain.add_effect(std::move(gain));
  chain.add_effect(limiter_at(24.0));
  chain.ensure_output_protection();
  EXPECT_EQ(chain.effects()[1]->params().at("ceiling_db"), base::json::Value(24.0f));  // stored as loaded

  float peak = 0.0f;
  for (int block = 0; block < 40; ++block) {
    std::vector<float> samples(480);
    for (std::size_t n = 0; n < samples.size(); ++n) {
      // The phase comes from the sample index counted over all blocks, so the sine runs on without
      // a jump. A jump at a block edge would feed the limiter a transient that is not part of the
      // test.
      samples[n] = 0.9f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 *
                                                      static_cast<double>(block * 480 + n) / 48000.0));
    }
    chain.process_in_place(samples, 48000);
    for (const float s : samples) peak = std::max(peak, std::fabs(s));
  }
  EXPECT_LE(peak, 1.0f);
  // The lower bound shows that the peak stays low because it was limited, not because the chain
  // fell silent.
  EXPECT_GT(peak, 0.9f);
}

// A rate outside 8000 to 192000 leaves the chain prepared for the last accepted rate.
TEST(EffectChain, PrepareTakesOnlyRatesTheChainRuns) {
  EffectChain chain;
  chain.add_effect(create_effect("reverb_ir"));
  EXPECT_EQ(chain.prepared_rate(), 0u);
  // 44100 comes last on purpose: the rejected rates below must leave it in place, and the block at
  // the end runs at that rate.
  for (const std::uint32_t rate : {8000u, 192000u, 44100u}) {
    chain.prepare(rate);
    EXPECT_EQ(chain.prepared_rate(), rate);
  }
  for (const std::uint32_t rate : {0u, 7999u, 192001u}) {
    chain.prepare(rate);
    EXPECT_EQ(chain.prepared_rate(), 44100u) << rate;
  }
  std::vector<float> block(480, 0.25f);
  // Created after the block, so that the block's own allocation is not counted. Having been
  // prepared for 44100, the chain must process its first block at that rate without allocating.
  AllocationCounter counter;
  chain.process_in_place(block, 44100);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(EffectChain, SwapPreparesTheReplacementAndItsFadingTailForTheRunningRate) {
  EffectChain chain = graph_chain({{.type_id = "gain"}});
  // No block is processed in this test, so the prepared rate is the only one a swap can go by. The
  // later `prepare(96000)` must reach the chain inside the fading tail as well, because that chain
  // is still going to be run.
  chain.prepare(22050);
  EffectChain::swap_chain(chain, graph_chain({{.type_id = "gain"}}), true);
  EXPECT_EQ(chain.prepared_rate(), 22050u);
  ASSERT_TRUE(chain.pending_tail());
  EXPECT_EQ(chain.pending_tail()->chain.prepared_rate(), 22050u);
  chain.prepare(96000);
  EXPECT_EQ(chain.pending_tail()->chain.prepared_rate(), 96000u);
}

TEST(EffectChain, SwapPreparesTheReplacementForTheRateTheChainRunsAtNotTheOneItWasPreparedFor) {
  EffectChain chain = graph_chain({{.type_id = "gain"}});
  chain.prepare(48000);
  std::vector<float> block(480, 0.25f);
  // Processing at 44100 after preparing for 48000 makes the two rates differ. The replacement must
  // take the one in use, since its next block arrives at 44100.
  chain.process_in_place(block, 44100);
  EffectChain::swap_chain(chain, graph_chain({{.type_id = "gain"}}), false);
  EXPECT_EQ(chain.prepared_rate(), 44100u);
}

TEST(EffectChain, ResetClearsEveryEffectAndSilencesThePendingTail) {
  EffectChain chain = graph_chain({{.type_id = "gain"}});
  EffectChain next = graph_chain({{.type_id = "gain"}});
  EffectChain::swap_chain(chain, std::move(next), true);
  // No block runs between the two swaps, so the chain swapped in first was never heard and is
  // retired at once. The tail still holds the original chain and is still active, which is what
  // `reset` has to stop.
  ASSERT_FALSE(EffectChain::swap_chain(chain, graph_chain({{.type_id = "gain"}}), true).empty());
  ASSERT_TRUE(chain.pending_tail() && chain.pending_tail()->active);
  chain.reset();
  // `reset` makes the tail inactive but does not detach it: the pointer is still valid here.
  EXPECT_FALSE(chain.pending_tail()->active);
  EXPECT_EQ(chain.plan()->sample_counter, 0u);
}

// State is taken from the first effect in chain order that is enabled, and each effect of the
// replacement receives it. Here agc holds 9 but is disabled, so gain's 4 is carried and delay's 5
// is ignored. A hard cut or a disabled old chain carries nothing.
TEST(EffectChain, SwapCarriesStateFromTheFirstEnabledExporter) {
  struct Case {
    std::string name;
    bool smooth;
    bool old_enabled;
    std::optional<float> want;
  };
  const std::vector<Case> cases = {
      {"smooth", true, true, 4.0f},
      {"old chain disabled", true, false, std::nullopt},
      {"not smooth", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain current = classic_chain({{.type_id = "agc", .carried_state = 9.0f},
                                         {.type_id = "gain", .carried_state = 4.0f},
                                         {.type_id = "delay", .carried_state = 5.0f}});
    // Index 0 is agc, because the chain has sorted its effects by key.
    current.effects()[0]->set_enabled(false);
    current.set_enabled(c.old_enabled);
    const std::uint64_t old_id = current.id();
    Probe a;
    Probe b;
    EffectChain replacement = graph_chain({{.type_id = "gain", .probe = &a}, {.type_id = "limiter", .probe = &b}});
    const std::uint64_t new_id = replacement.id();

    std::vector<EffectChain> retired = EffectChain::swap_chain(current, std::move(replacement), c.smooth);
    EXPECT_EQ(current.id(), new_id);
    EXPECT_EQ(a.imported, c.want);
    EXPECT_EQ(b.imported, c.want);
    const bool fades = c.smooth && c.old_enabled;
    const bool hands_over = c.smooth && !fades;  // kept for the first block, retired by the next swap
    // A smooth swap retires nothing yet, because the old chain is still needed, either as a fading
    // tail or for the handoff in the next block. A cut returns the old chain straight away.
    EXPECT_EQ(retired.size(), fades || hands_over ? 0u : 1u);
    if (!fades && !hands_over) {
      EXPECT_EQ(retired[0].id(), old_id);
    }
    ASSERT_EQ(current.pending_tail() != nullptr, fades);
    if (fades) {
      EXPECT_EQ(current.pending_tail()->chain.id(), old_id);
    }
    if (hands_over) {
      std::vector<float> block(480, 0.1f);
      current.process_in_place(block, 48000);
      // A cut after the handoff block retires two chains: first the old one whose handoff is over,
      // then the chain being replaced now.
      retired = EffectChain::swap_chain(current, EffectChain(), false);
      ASSERT_EQ(retired.size(), 2u);
      EXPECT_EQ(retired[0].id(), old_id);
    }
  }
}

// A smooth swap makes a fading tail only if the replacement has a plan and the old chain has
// effects. In the other cases the old chain is kept for a handoff, which one block completes when
// no latency has to be waited out.
TEST(EffectChain, SwapWithoutNewPlanOrOldEffectsHandsOverWithinOneBlockAndRetiresAtTheNextSwap) {
  struct Case {
    std::string name;
    std::vector<TestEffectSetup> old_effects;
    bool replacement_has_plan;
  };
  const std::vector<Case> cases = {
      {"classic replacement", {{.type_id = "gain"}}, false},
      {"old chain without effects", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain current = classic_chain(c.old_effects);
    const std::uint64_t old_id = current.id();
    EffectChain replacement =
        c.replacement_has_plan ? graph_chain({{.type_id = "gain"}}) : classic_chain({{.type_id = "gain"}});
    EXPECT_TRUE(EffectChain::swap_chain(current, std::move(replacement), true).empty());
    if (current.plan() != nullptr) {
      EXPECT_EQ(current.pending_tail(), nullptr);
    }
    std::vector<float> block(480, 0.1f);
    current.process_in_place(block, 48000);
    // This swap is smooth too, so the chain it replaces is itself kept for a handoff and only the
    // first old chain comes back. That is why one chain is expected here and not two.
    const std::vector<EffectChain> retired = EffectChain::swap_chain(current, EffectChain(), true);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].id(), old_id);
  }
}

// The largest step between neighbouring samples.
float largest_step(std::span<const float> samples) {
  float largest = 0.0f;
  // Starting at 1 gives every sample a neighbour before it; a span with one sample or none yields
  // 0.
  for (std::size_t i = 1; i < samples.size(); ++i) largest = std::max(largest, std::fabs(samples[i] - samples[i - 1]));
  return largest;
}

// `frames` samples of a 220 Hz sine at amplitude 0.5 and 48000 Hz, from sample `start` on.
std::vector<float> sine(std::size_t start, std::size_t frames) {
  std::vector<float> block(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase is computed from the absolute index, so a block that starts where the last one
    // ended continues the same wave.
    const double n = static_cast<double>(start + i);
    block[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * n / 48000.0));
  }
  return block;
}

// The handoff fade lasts as long as the first block, up to 8192 samples: a block of 480 fades over
// 480, a block of 10000 over 8192, with the remaining 1808 samples from the new chain alone.
TEST(EffectChain, SwapCrossfadesFromTheOldOutputToTheNewOneWithinTheFirstBlock) {
  struct Case {
    std::string name;
    float old_gain;
    bool old_enabled;
    float new_gain;
    bool new_has_plan;
    bool stereo;
    std::size_t frames_after;  // the blocks before the swap have 480
    bool swap_twice;           // a second swap before any block: the fade starts from the first chain
    std::size_t want_fade;     // samples
  };
  const std::vector<Case> cases = {
      {"louder to quieter", 1.0f, true, 0.25f, false, false, 480, false, 480},
      {"quieter to louder, stereo", 0.25f, true, 1.0f, false, true, 480, false, 480},
      {"dry old chain to a graph", 1.0f, false, 0.1f, true, false, 480, false, 480},
      {"dry old chain", 1.0f, false, 0.2f, false, false, 480, false, 480},
      {"block longer than the fade", 1.0f, true, 0.25f, false, false, 10000, false, 8192},
      {"two swaps before a block", 1.0f, true, 0.25f, false, false, 480, true, 480},
  };
  constexpr std::size_t kFramesBefore = 480;
  constexpr std::size_t kBlocksBefore = 4;
  constexpr std::size_t kBlocksAfter = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A graph chain ending with a limiter gets no protective one, so both chains have no latency.
    const auto make_new = [&] {
      // Called twice per case: one chain is swapped in and the other runs by itself as the
      // reference for how the new chain should sound.
      return c.new_has_plan ? graph_chain({{.type_id = "gain", .gain = c.new_gain}, {.type_id = "limiter"}})
                            : classic_chain({{.type_id = "gain", .gain = c.new_gain}});
    };
    EffectChain chain = classic_chain({{.type_id = "gain", .gain = c.old_gain}});
    chain.set_enabled(c.old_enabled);
    // Sized for the larger of the two block lengths, because `process_into` handles no more
    // samples than the shorter channel has and would leave the rest of the mid block untouched.
    std::vector<float> side(std::max(kFramesBefore, c.frames_after));
    const auto process = [&](EffectChain& target, std::vector<float>& block) {
      if (c.stereo) {
        target.process_into(block, side, 48000);
      } else {
        target.process_in_place(block, 48000);
      }
    };
    std::vector<float> heard;
    for (std::size_t b = 0; b < kBlocksBefore; ++b) {
      std::vector<float> block = sine(b * kFramesBefore, kFramesBefore);
      process(chain, block);
      heard.insert(heard.end(), block.begin(), block.end());
    }
    // The chain with gain 3 must never be heard. If it were, its steps would be three times those
    // of the input and break the bound at the end of the test.
    if (c.swap_twice) EffectChain::swap_chain(chain, classic_chain({{.type_id = "gain", .gain = 3.0f}}), true);
    EffectChain::swap_chain(chain, make_new(), true);
    EffectChain alone = make_new();
    for (std::size_t b = 0; b < kBlocksAfter; ++b) {
      const std::size_t start = kBlocksBefore * kFramesBefore + b * c.frames_after;
      std::vector<float> block = sine(start, c.frames_after);
      {
        // The counter lives in a scope of its own that holds just the call under test, so the
        // vectors built around it are not counted.
        AllocationCounter counter;
        process(chain, block);
        EXPECT_EQ(counter.count(), 0u);
      }
      // One period of 220 Hz at 48000 Hz is about 218 samples, so each block contains a positive
      // crest. Even at the smallest gain, 0.1, that crest is 0.05, well above the threshold.
      EXPECT_GT(*std::max_element(block.begin(), block.end()), 0.01f) << "a block of zeros";
      std::vector<float> want = sine(start, c.frames_after);
      process(alone, want);
      if (b > 0) {
        EXPECT_EQ(block, want) << "the new chain alone after the handoff block";
      } else {
        EXPECT_NEAR(block[c.want_fade - 1], want[c.want_fade - 1], 1e-6) << "the fade has ended";
        EXPECT_NE(block[c.want_fade / 2], want[c.want_fade / 2]) << "the old chain still sounds halfway";
        EXPECT_EQ(std::vector<float>(block.begin() + c.want_fade, block.end()),
                  std::vector<float>(want.begin() + c.want_fade, want.end()));
      }
      heard.insert(heard.end(), block.begin(), block.end());
    }
    // A disabled chain passes its input through, so its level is 1 whatever gain its effect has.
    const float old_level = c.old_enabled ? c.old_gain : 1.0f;
    // The allowed step is the louder chain's own steepest slope plus what the fade adds. For gains
    // 1 and 0.25 over 480 samples the fade adds 0.5 * 0.75 / 480, about 0.0008 per sample; the
    // last term of the bound covers float rounding. A click at any block edge would exceed this.
    const float own_step = largest_step(sine(0, 2000)) * std::max(old_level, c.new_gain);
    const float fade_step = 0.5f * std::fabs(old_level - c.new_gain) / static_cast<float>(c.want_fade);
    EXPECT_LE(largest_step(heard), own_step + fade_step + 1e-5f);
  }
}

// A swap laid out off the running chain's thread commits by moves alone and sounds exactly as
// `swap_chain` does: the same blocks after it, the same chains retired.
TEST(EffectChain, APreparedSwapCommitsWithoutAllocatingAndSoundsAsSwapChain) {
  constexpr std::size_t kBlock = 480;
  enum class Running { classic, graph, classic_mid_handoff, graph_mid_tail };
  struct Case {
    std::string name;
    Running running;
    bool new_has_plan;
    bool smooth;
  };
  const std::vector<Case> cases = {
      {"classic to classic", Running::classic, false, true},
      {"classic to graph", Running::classic, true, true},
      {"graph to graph", Running::graph, true, true},
      {"graph to classic", Running::graph, false, true},
      {"cut", Running::graph, true, false},
      {"during a handoff", Running::classic_mid_handoff, false, true},
      {"during a fading tail", Running::graph_mid_tail, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called twice to bring two separate chains into the same state: one goes through
    // `swap_chain`, the other through prepare and commit, and the two are then compared sample by
    // sample.
    const auto make_running = [&] {
      const bool graph = c.running == Running::graph || c.running == Running::graph_mid_tail;
      EffectChain chain = graph ? graph_chain({{.type_id = "gain", .gain = 0.8f}, {.type_id = "limiter"}})
                                : classic_chain({{.type_id = "gain", .gain = 0.8f}});
      for (std::size_t b = 0; b < 3; ++b) {
        std::vector<float> block = sine(b * kBlock, kBlock);
        chain.process_in_place(block, 48000);
      }
      if (c.running == Running::classic_mid_handoff) {
        // A delay of 2000 samples is longer than the single block of 480 that follows, so the
        // chain is still in the middle of this change when the swap under test arrives.
        EffectChain::swap_chain(chain, classic_chain({{.type_id = "gain", .gain = 0.5f, .delay_samples = 2000}}), true);
      } else if (c.running == Running::graph_mid_tail) {
        EffectChain::swap_chain(chain, graph_chain({{.type_id = "gain", .gain = 0.5f, .delay_samples = 2000}}), true);
      }
      std::vector<float> block = sine(3 * kBlock, kBlock);
      chain.process_in_place(block, 48000);
      return chain;
    };
    const auto make_new = [&] {
      return c.new_has_plan ? graph_chain({{.type_id = "gain", .gain = 0.25f}, {.type_id = "limiter"}})
                            : classic_chain({{.type_id = "gain", .gain = 0.25f}});
    };
    EffectChain swapped = make_running();
    const std::vector<EffectChain> want_retired = EffectChain::swap_chain(swapped, make_new(), c.smooth);
    EffectChain committed = make_running();
    // `prepare_swap` does not receive the running chain, only a reading of it, and may allocate.
    // No block runs between the reading and the commit, so what was laid out still fits the
    // chain's state.
    PreparedSwap swap = EffectChain::prepare_swap(make_new(), committed.swap_reading(), c.smooth);
    {
      AllocationCounter counter;
      // Retired chains are left in `swap.retired` instead of being destroyed here; they live until
      // `swap` itself goes out of scope.
      EffectChain::commit_swap(committed, swap);
      EXPECT_EQ(counter.count(), 0u);
    }
    ASSERT_EQ(swap.retired.size(), want_retired.size());
    // Both chains have already consumed blocks 0 to 3, so the sine goes on at block 4. Six blocks
    // make 2880 samples, enough to outlast the delay of 2000 in the cases that start in the middle
    // of a change.
    for (std::size_t b = 4; b < 10; ++b) {
      std::vector<float> want = sine(b * kBlock, kBlock);
      swapped.process_in_place(want, 48000);
      std::vector<float> block = sine(b * kBlock, kBlock);
      committed.process_in_place(block, 48000);
      EXPECT_EQ(block, want) << "block " << b;
    }
  }
}

// A replacement with a latency of its own starts with that much silence: the old chain plays on
// alone until the new one sounds, then the handover fades over one block.
TEST(EffectChain, SwapHoldsTheOldChainWhileTheNewOnesLatencyIsSilent) {
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kLatency = 1000;
  EffectChain chain = classic_chain({{.type_id = "gain", .gain = 1.0f}});
  std::vector<float> block = sine(0, kBlock);
  chain.process_in_place(block, 48000);
  const auto make_new = [] { return classic_chain({{.type_id = "gain", .gain = 0.25f, .delay_samples = kLatency}}); };
  EffectChain::swap_chain(chain, make_new(), true);
  // The reference gets the same input from the same block on as the swapped-in chain, so their
  // delays line up and the outputs can be compared sample by sample.
  EffectChain alone = make_new();
  std::vector<float> heard;
  std::vector<float> wanted;
  for (std::size_t b = 1; b <= 6; ++b) {
    block = sine(b * kBlock, kBlock);
    std::vector<float> want = sine(b * kBlock, kBlock);
    {
      AllocationCounter counter;
      chain.process_in_place(block, 48000);
      EXPECT_EQ(counter.count(), 0u);
    }
    alone.process_in_place(want, 48000);
    heard.insert(heard.end(), block.begin(), block.end());
    wanted.insert(wanted.end(), want.begin(), want.end());
  }
  // Starts at the second block, since the first was played before the swap and is not part of
  // `heard`. The old chain has gain 1, so its output equals this input exactly while it plays
  // alone.
  const std::vector<float> input = sine(kBlock, 6 * kBlock);
  // The old chain alone through the new one's latency, then the new one alone after the fade.
  EXPECT_EQ(std::vector<float>(heard.begin(), heard.begin() + kLatency),
            std::vector<float>(input.begin(), input.begin() + kLatency));
  float after_fade = 0.0f;
  // The new chain is silent for 1000 samples and the fade takes another 480, so from sample 1480
  // on the output must be the new chain alone.
  for (std::size_t i = kLatency + kBlock; i < heard.size(); ++i) after_fade = std::max(after_fade, std::fabs(heard[i] - wanted[i]));
  EXPECT_LT(after_fade, 1e-6f);
  // The quieter new chain's tone at 0.125 peaks over 0.08 in every 96 samples.
  for (std::size_t at = 0; at + 96 <= heard.size(); at += 96) {
    float peak = 0.0f;
    for (std::size_t i = at; i < at + 96; ++i) peak = std::max(peak, std::fabs(heard[i]));
    EXPECT_GT(peak, 0.05f) << "a hole at " << at;
  }
  EXPECT_LE(largest_step(heard), largest_step(input) + 0.5f * 0.75f / kBlock + 1e-5f);
}

// A chain that takes over the voice (a replacement swapped in smoothly, or a chain reset while
// the voice was paused and shown the paused voice) primes itself with the input it kept: from its
// first block it plays what a chain of its own that ran all along plays, faded over that block
// from the sound before (the old chain, or the input), with no hold through its latency, no hole
// and no allocation. Latencies of none, 1000 samples and as long as the input kept.
TEST(EffectChain, AChainTakingOverPrimesItselfWithTheInputItKept) {
  constexpr std::size_t kBlock = 480;
  // 24 blocks of 480 make 11520 samples, more than the largest latency tested, 9000, so there is
  // enough past input to fill the longest delay.
  constexpr std::size_t kBefore = 24;  // blocks the running chain heard before the change
  enum class Change { kSwapped, kResumed };
  const struct {
    const char* name;
    Change change;
    std::size_t latency;
  } cases[] = {
      {"swapped, no latency", Change::kSwapped, 0},
      {"swapped, latency 1000", Change::kSwapped, 1000},
      {"swapped, latency 9000", Change::kSwapped, 9000},
      {"resumed, no latency", Change::kResumed, 0},
      {"resumed, latency 1000", Change::kResumed, 1000},
      {"resumed, latency 9000", Change::kResumed, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      EffectChain chain = classic_chain({{.type_id = "gain", .gain = 0.25f, .delay_samples = c.latency}});
      chain.prepare(48000);
      return chain;
    };
    EffectChain chain = c.change == Change::kSwapped ? classic_chain({{.type_id = "gain", .gain = 1.0f}}) : make();
    // Needed for the swapped case, where the running chain does not come from `make` and has not
    // been prepared yet.
    chain.prepare(48000);
    EffectChain alone = make();
    for (std::size_t b = 0; b < kBefore; ++b) {
      std::vector<float> block = sine(b * kBlock, kBlock);
      std::vector<float> own = block;
      alone.process_in_place(own, 48000);
      // Resumed: paused for the last half, the chain only shown the voice.
      if (c.change == Change::kResumed && b >= kBefore / 2) {
        // While paused, the chain is given the block but leaves it unprocessed; `alone` does
        // process it, because it stands for a chain that never stopped.
        chain.hear(block, 48000);
      } else {
        chain.process_in_place(block, 48000);
      }
      // Runs after block 11, just before the pause. The reset must keep the input already heard:
      // the pause brings only 12 * 480 = 5760 samples, too few for a latency of 9000 without the
      // 5760 from before it.
      if (c.change == Change::kResumed && b + 1 == kBefore / 2) chain.reset_for_same_input();
    }
    if (c.change == Change::kSwapped) {
      EffectChain::swap_chain(chain, make(), true);
    } else {
      // Called once the last paused block has been shown, so the chain is primed with input right
      // up to the block it plays next.
      chain.prime_from_input();
    }
    std::vector<float> heard;
    std::vector<float> wanted;
    for (std::size_t b = kBefore; b < kBefore + 6; ++b) {
      std::vector<float> block = sine(b * kBlock, kBlock);
      std::vector<float> want = block;
      {
        AllocationCounter counter;
        chain.process_in_place(block, 48000);
        EXPECT_EQ(counter.count(), 0u);
      }
      alone.process_in_place(want, 48000);
      heard.insert(heard.end(), block.begin(), block.end());
      wanted.insert(wanted.end(), want.begin(), want.end());
    }
    float after_fade = 0.0f;
    // The comparison starts after a single block even for a latency of 9000. A chain that had to
    // wait out its latency would still be silent here and fail.
    for (std::size_t i = kBlock; i < heard.size(); ++i) after_fade = std::max(after_fade, std::fabs(heard[i] - wanted[i]));
    EXPECT_LT(after_fade, 1e-6f) << "the chain's own sound only after its first block";
    // The tone of 0.5 from the old chain or the input, 0.125 from the chain: no hole anywhere.
    for (std::size_t at = 0; at + 96 <= heard.size(); at += 96) {
      float peak = 0.0f;
      for (std::size_t i = at; i < at + 96; ++i) peak = std::max(peak, std::fabs(heard[i]));
      EXPECT_GT(peak, 0.05f) << "a hole at " << at;
    }
  }
}

// A chain that begins a new session forgets what it heard in the one before: a swap into it is
// held through the replacement's latency instead of replaying a voice no longer heard, and a
// chain resumed fades in from the input alone.
TEST(EffectChain, ForgottenInputPrimesNothing) {
  EffectChain chain = classic_chain({{.type_id = "gain", .gain = 1.0f}});
  chain.prepare(48000);
  std::vector<float> block = sine(0, 9600);
  chain.process_in_place(block, 48000);
  // The 9600 samples heard so far would be more than enough to prime a replacement with a latency
  // of 1000. Dropping them before the swap forces the hold instead.
  chain.forget_input();
  EffectChain::swap_chain(chain, classic_chain({{.type_id = "gain", .gain = 0.25f, .delay_samples = 1000}}), true);
  block = sine(9600, 480);
  // Copied before processing, which overwrites `block` in place.
  const std::vector<float> input = block;
  chain.process_in_place(block, 48000);
  // The old chain alone through the new one's latency: the replacement replayed nothing.
  EXPECT_EQ(std::vector<float>(block.begin(), block.begin() + 480), std::vector<float>(input.begin(), input.begin() + 480));
}

// The old chain has gain 0 and the new one passes the constant 1.0, so the output is the fade-in
// curve itself: 0 at sample 0, 0.5 at 240, almost 1 at 479 and exactly 1 from 480 on.
TEST(EffectChain, SwapCrossfadesFromTheOldChainWithAHannFade) {
  // The new chain ends with a limiter, so no protective limiter runs and its latency is 0: the
  // fade starts at once and lasts 10 ms, one block of the live voice.
  EffectChain current = classic_chain({{.type_id = "gain", .gain = 0.0f}});
  EffectChain::swap_chain(current, graph_chain({{.type_id = "limiter"}}), true);
  ASSERT_EQ(current.pending_tail()->hold_len, 0u);

  std::vector<float> block(1000, 1.0f);
  current.process_in_place(block, 48000);
  // A fading tail uses 480 samples even though the block has 1000, unlike the handoff between
  // chains without plans, which stretches over the block.
  EXPECT_EQ(current.pending_tail()->fade_len, 480u);
  for (const std::size_t i : {0, 1, 240, 479}) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(block[i], 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / 480.0), 1e-6);
  }
  EXPECT_EQ(block[480], 1.0f);
  EXPECT_EQ(block[999], 1.0f);
  EXPECT_FALSE(current.pending_tail()->active);
}

// The hold equals the new chain's whole latency, including the 240 samples of a protective limiter
// if the swap appends one: 100 + 240 = 340. It is capped at 9600 samples, which is 0.2 seconds at
// 48000 Hz.
TEST(EffectChain, SwapHoldsTheOldChainForTheNewLatencyUpTo9600Samples) {
  struct Case {
    std::string name;
    std::vector<TestEffectSetup> next;
    std::uint64_t want_hold;
  };
  const std::vector<Case> cases = {
      {"latency 100, ends with limiter", {{.type_id = "delay", .delay_samples = 100}, {.type_id = "limiter"}}, 100},
      {"latency 100 plus protective limiter", {{.type_id = "delay", .delay_samples = 100}}, 340},
      {"latency 20000", {{.type_id = "delay", .delay_samples = 20000}}, 9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain current = classic_chain({{.type_id = "gain"}});
    EffectChain::swap_chain(current, graph_chain(c.next), true);
    EXPECT_EQ(current.pending_tail()->hold_len, c.want_hold);
  }
}

// During the hold only the oldest chain is heard, so the intermediate one can be dropped without a
// click, and the next fade still starts from the chain that is sounding.
TEST(EffectChain, SwapDuringHoldFadesTheOlderChainAndRetiresTheIntermediate) {
  EffectChain current = classic_chain({{.type_id = "gain"}});
  const std::uint64_t first = current.id();
  EffectChain::swap_chain(current, graph_chain({{.type_id = "delay", .delay_samples = 100}, {.type_id = "limiter"}}), true);
  const std::uint64_t intermediate = current.id();

  std::vector<EffectChain> retired =
      EffectChain::swap_chain(current, graph_chain({{.type_id = "limiter"}}), true);
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].id(), intermediate);
  EXPECT_EQ(current.pending_tail()->chain.id(), first);
}

TEST(EffectChain, SwapAfterHoldKeepsTheIntermediateFadingAndDetachesFinishedTails) {
  EffectChain current = classic_chain({{.type_id = "gain"}});
  EffectChain::swap_chain(current, graph_chain({{.type_id = "limiter"}}), true);
  const std::uint64_t intermediate = current.id();
  // 2000 samples go well past the 480 of the fade. There is no hold before it, because a chain
  // ending with a limiter has no latency here.
  std::vector<float> block(2000, 0.1f);
  current.process_in_place(block, 48000);  // the first fade has ended
  ASSERT_FALSE(current.pending_tail()->active);

  std::vector<EffectChain> retired =
      EffectChain::swap_chain(current, graph_chain({{.type_id = "limiter"}}), true);
  ASSERT_EQ(retired.size(), 1u);
  // The chain returned is the one whose fade is over. The intermediate is the one now sounding, so
  // it becomes the new tail, and it must not drag the finished tail along inside it.
  EXPECT_NE(retired[0].id(), intermediate);
  const PendingTail& tail = *current.pending_tail();
  EXPECT_EQ(tail.chain.id(), intermediate);
  EXPECT_EQ(tail.chain.pending_tail(), nullptr);
  EXPECT_FALSE(tail.deep);
}

TEST(EffectChain, ManyNestedFadesRenderTheOldChainsAloneUntilTheyThinOut) {
  // Each swap comes one sample after the previous one, past its zero-length hold but inside its
  // fade, so the fading chains nest: A inside B inside C inside D.
  EffectChain current = classic_chain({{.type_id = "gain"}});
  std::vector<float> one = {0.1f};
  for (int i = 0; i < 3; ++i) {
    EffectChain::swap_chain(current, graph_chain({{.type_id = "limiter"}}), true);
    current.process_in_place(one, 48000);
  }
  Probe newest;
  // Only the newest chain has a probe, so its call count shows whether it has been run at all.
  EffectChain::swap_chain(current, graph_chain({{.type_id = "limiter", .probe = &newest}}), true);
  ASSERT_TRUE(current.pending_tail()->deep);

  std::vector<float> block(480, 0.1f);
  current.process_in_place(block, 48000);
  EXPECT_EQ(newest.process_calls, 0);
  // While the tail is marked deep, the newest chain is not run and its own fade does not advance,
  // which limits how many chains are rendered at once. Its fade therefore starts from the
  // beginning when its turn comes.
  EXPECT_EQ(current.pending_tail()->position, 0u);
  // Four more blocks of 480 give the inner fades, each 480 long, time to end. The mark is then
  // cleared and the newest chain starts to run.
  for (int i = 0; i < 4; ++i) current.process_in_place(block, 48000);
  EXPECT_FALSE(current.pending_tail()->deep);
  EXPECT_GT(newest.process_calls, 0);
}

TEST(EffectChain, ProcessingAllocatesNothing) {
  for (const bool with_plan : {false, true}) {
    SCOPED_TRACE(with_plan ? "graph chain" : "classic chain");
    std::vector<TestEffectSetup> setups = {{.type_id = "gain", .gain = 0.5f},
                                         {.type_id = "delay", .delay_samples = 64}};
    EffectChain chain = with_plan ? graph_chain(setups) : classic_chain(setups);
    std::vector<float> block(480, 0.25f);
    std::vector<float> side(480);
    std::vector<float> bad(480, kNaN);
    // Starts after all buffers exist, so the count covers the chain alone. The calls below include
    // the path for invalid input and `reset`, which must be as free of allocations as normal
    // processing.
    AllocationCounter counter;
    chain.process_in_place(block, 48000);
    chain.process_into(block, side, 48000);
    chain.process_in_place(bad, 48000);
    chain.reset();
    EXPECT_EQ(counter.count(), 0u);
  }
}

TEST(SnapshotEffects, WritesOneConfigPerEffectInOrder) {
  EffectChain chain = classic_chain({{.type_id = "agc", .gain = 2.0f}, {.type_id = "delay", .gain = 0.5f}});
  // The wrapper gives the effect an instance id, which the snapshot must record; the two effects
  // without a wrapper have none and are stored with an empty id.
  chain.add_effect(std::make_unique<IdentifiedEffect>("fx-1", make_test_effect({.type_id = "reverb"})));
  // Index 1 is delay: the keys order the three as agc, delay, reverb.
  chain.effects()[1]->set_enabled(false);

  const VoicePreset preset = snapshot_effects(chain.effects(), "daze");
  VoicePreset want;
  want.name = "daze";
  want.effects = {
      {std::nullopt, "agc", true, base::json::Value{{"gain", 2.0}}},
      {std::nullopt, "delay", false, base::json::Value{{"gain", 0.5}}},
      {"fx-1", "reverb", true, base::json::Value{{"gain", 1.0}}},
  };
  EXPECT_EQ(preset, want);
}

}  // namespace
}  // namespace kivo::dsp::effect_chain_test
