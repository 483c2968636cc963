// The chain slot's published reading and macro mirror: what each release leaves, and that a
// reader on another thread never mixes two releases nor waits on the holder.

#include "kivo-audio/chain_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo-dsp/effect.h"

namespace kivo::audio::chain_slot_test {
namespace {

// An effect whose tables were built for one rate and are rebuilt only by a new effect, as an
// impulse-response reverb's are.
class BuiltForRate final : public dsp::Effect {
 public:
  explicit BuiltForRate(std::uint32_t built_rate) : built_rate_(built_rate) {}
  void process(std::span<float>, std::uint32_t) noexcept override {}
  std::string_view type_id() const noexcept override { return "built-for-rate"; }
  std::string_view display_name() const noexcept override { return "Built for rate"; }
  bool is_enabled() const noexcept override { return true; }
  void set_enabled(bool) noexcept override {}
  base::json::Value params() const override { return base::json::Value(); }
  base::Result<void> set_params(base::json::Value) override { return {}; }
  void reset() noexcept override {}
  bool needs_rate_rebuild(std::uint32_t rate) const noexcept override { return rate != built_rate_; }

 private:
  std::uint32_t built_rate_;
};

dsp::EffectChain classic_chain(std::uint32_t built_rate, std::uint32_t prepared_rate) {
  dsp::EffectChain chain;
  chain.add_effect(std::make_unique<BuiltForRate>(built_rate));
  if (prepared_rate != 0) chain.prepare(prepared_rate);
  return chain;
}

dsp::EffectChain planned_chain(bool auto_ordered) {
  dsp::GraphPlan plan;
  plan.auto_ordered = auto_ordered;
  return dsp::EffectChain({}, std::move(plan));
}

struct ReadingCase {
  std::string name;
  std::function<dsp::EffectChain()> make;
  ChainSlot::Reading want;  // `id` is filled in from the chain
};

TEST(ChainSlotTest, ReleaseLeavesReadingOfTheChain) {
  const std::vector<ReadingCase> cases = {
      {"an empty chain", [] { return dsp::EffectChain(); }, {}},
      {"never prepared: no rate to ask about", [] { return classic_chain(48000, 0); }, {}},
      {"prepared for the rate its effect was built for", [] { return classic_chain(48000, 48000); },
       {.rebuild_checked_rate = 48000}},
      {"prepared for another rate", [] { return classic_chain(48000, 44100); },
       {.rebuild_checked_rate = 44100, .needs_rate_rebuild = true}},
      {"a flat preset's plan", [] { return planned_chain(true); }, {.has_plan = true, .is_auto_ordered = true}},
      {"an authored plan", [] { return planned_chain(false); }, {.has_plan = true}},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSlot slot;
    std::uint64_t id = 0;
    {
      auto held = slot.lock();
      *held = c.make();
      id = held->id();
    }
    ChainSlot::Reading want = c.want;
    want.id = id;
    EXPECT_EQ(slot.reading(), want);
    EXPECT_EQ(slot.held_id(), id);
    // A slot made around the chain reads the same before any release.
    dsp::EffectChain again = c.make();
    want.id = again.id();
    EXPECT_EQ(ChainSlot(std::move(again)).reading(), want);
  }
}

TEST(ChainSlotTest, ReadingKeepsTheLastReleaseWhileTheLockIsHeld) {
  ChainSlot slot(classic_chain(48000, 48000));
  const ChainSlot::Reading before = slot.reading();
  auto held = slot.lock();
  held->prepare(44100);
  // Taken on the holder's own thread: a reading that took the lock would never return.
  EXPECT_EQ(slot.reading(), before);
}

dsp::EffectChain chain_with_macro(std::string id, float value) {
  dsp::GraphPlan plan;
  plan.controls.emplace();
  plan.controls->macros.push_back(
      dsp::MacroRuntime{.id = id, .label = "Label " + id, .default_value = 0.5f, .value = value});
  return dsp::EffectChain({}, std::move(plan));
}

TEST(ChainSlotTest, MacrosFollowEveryControlRelease) {
  ChainSlot slot(chain_with_macro("tone", 0.25f));
  const auto values = [&slot] {
    std::vector<std::pair<std::string, float>> seen;
    for (const dsp::ControlTraceEntry& macro : slot.macros()) seen.emplace_back(macro.id, macro.value);
    return seen;
  };
  using Values = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(values(), (Values{{"tone", 0.25f}}));
  slot.lock()->plan()->controls->macros[0].value = 0.75f;
  EXPECT_EQ(values(), (Values{{"tone", 0.75f}}));
  *slot.lock() = chain_with_macro("space", 0.5f);
  EXPECT_EQ(values(), (Values{{"space", 0.5f}}));
  {
    // Read on the runner's own thread while it holds the chain: a mirror behind the chain's lock
    // would never answer.
    auto running = slot.lock_to_run();
    EXPECT_EQ(values(), (Values{{"space", 0.5f}}));
  }
  *slot.lock() = dsp::EffectChain();
  EXPECT_TRUE(slot.macros().empty());
}

// An "audio" thread runs whatever the slot holds block after block, a control thread swaps in
// prepared chains as fast as it can, and a watcher reads: every reading must be one that a
// release published as a whole.
TEST(ChainSlotTest, ReadingUnderSwapsIsNeverTorn) {
  constexpr int kChains = 2000;
  constexpr std::uint32_t kRates[] = {22050, 44100, 48000, 96000};
  std::vector<dsp::EffectChain> chains;
  std::unordered_map<std::uint64_t, ChainSlot::Reading> published;
  for (int i = 0; i < kChains; ++i) {
    const std::uint32_t rate = kRates[i % 4];
    chains.push_back(classic_chain(48000, rate));
    published[chains.back().id()] = {.id = chains.back().id(), .rebuild_checked_rate = rate,
                                     .needs_rate_rebuild = rate != 48000};
  }
  ChainSlot slot;
  published[slot.held_id()] = slot.reading();

  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> block(480, 0.25f);
    while (!done.load()) {
      auto held = slot.lock_to_run();
      held->process_in_place(block, 48000);
    }
  });
  std::thread control([&] {
    for (dsp::EffectChain& chain : chains) {
      auto held = slot.lock();
      std::swap(*held, chain);
    }
    done.store(true);
  });
  std::uint64_t readings = 0;
  std::uint64_t torn = 0;
  while (!done.load()) {
    const ChainSlot::Reading seen = slot.reading();
    const auto found = published.find(seen.id);
    if (found == published.end() || found->second != seen) ++torn;
    ++readings;
  }
  audio.join();
  control.join();
  EXPECT_GT(readings, 0u);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(slot.reading(), published.at(slot.held_id()));
}

}  // namespace
}  // namespace kivo::audio::chain_slot_test
