// The chain slot's published reading and macro mirror: what each release leaves, and that a
// reader on another thread never mixes two releases nor waits on the holder.

#include "kivo-audio/chain_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_factory.h"
#include "support/callback_alloc_guard.h"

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

// Runs `queue` on this thread while another holds `slot` as its runner, which lets go only once
// `queue` has returned: a queue that took the chain's lock would never return.
void queue_while_the_runner_holds(ChainSlot& slot, const std::function<void()>& queue) {
  std::atomic<bool> held{false};
  std::atomic<bool> queued{false};
  std::thread runner([&] {
    auto chain = slot.lock_to_run();
    held.store(true);
    held.notify_one();
    queued.wait(false);
  });
  held.wait(false);
  queue();
  queued.store(true);
  queued.notify_one();
  runner.join();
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


// Writes how many samples it has written before each one, times its scale: its output tells a
// running instance that was kept from a new one. The scale is a setting a running counter takes
// from another (`take_params_from`).
class Counter final : public dsp::Effect {
 public:
  explicit Counter(float scale = 1.0f) : scale_(scale) {}
  void process(std::span<float> samples, std::uint32_t) noexcept override {
    for (float& sample : samples) sample = scale_ * static_cast<float>(written_++);
  }
  bool take_params_from(const dsp::Effect& donor) noexcept override {
    const auto* other = dynamic_cast<const Counter*>(&donor.innermost());
    if (other == nullptr) return false;
    scale_ = other->scale_;
    return true;
  }
  std::string_view type_id() const noexcept override { return "counter"; }
  std::string_view display_name() const noexcept override { return "Counter"; }
  bool is_enabled() const noexcept override { return true; }
  void set_enabled(bool) noexcept override {}
  base::json::Value params() const override { return base::json::Value::object(); }
  base::Result<void> set_params(base::json::Value) override { return {}; }
  void reset() noexcept override { written_ = 0; }

 private:
  float scale_;
  std::uint64_t written_ = 0;
};

constexpr std::size_t kFrames = 480;
constexpr double kHalfGainDb = -6.020599913279624;

// A counter and then a gain, prepared for 48 kHz.
dsp::EffectChain counted_chain(double gain_db) {
  dsp::EffectChain chain;
  chain.add_effect(std::make_unique<Counter>());
  std::unique_ptr<dsp::Effect> gain = dsp::create_effect("gain");
  EXPECT_TRUE(gain->set_params(base::json::Value{{"gain_db", gain_db}}));
  chain.add_effect(std::move(gain));
  chain.prepare(48000);
  return chain;
}

std::uint16_t descriptor_index(const dsp::Effect& effect, std::string_view key) {
  const auto descriptors = effect.param_descriptors();
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (descriptors[i].key == key) return static_cast<std::uint16_t>(i);
  }
  ADD_FAILURE() << "no descriptor " << key;
  return 0;
}

struct QueuedChangeCase {
  std::string name;
  // Queues the change for the chain the slot holds (its effects as `running`).
  std::function<void(ChainSlot&, std::uint64_t id, const std::vector<const dsp::Effect*>& running)> queue;
  // What the counter of the chain heard after the change had counted before it: one block where
  // the running counter was kept, none where the chain came in whole.
  std::size_t counted_before;
};

// A control thread queues each kind of change while the runner holds the chain's lock: queueing
// completes (it takes no lock the runner holds), and the change is heard in the next block the
// runner processes, which allocates and frees nothing.
TEST(ChainSlotTest, AQueuedChangeTakesNoLockOfTheRunnerAndIsHeardInTheNextBlock) {
  const std::vector<QueuedChangeCase> cases = {
      {"typed values",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>& running) {
         dsp::ChainEdit edit{.chain_id = id, .effect_index = 1, .effect = running[1]};
         edit.add(descriptor_index(*dsp::create_effect("gain"), "gain_db"), static_cast<float>(kHalfGainDb));
         slot.queue_edit(edit);
       },
       kFrames},
      {"a chain that keeps the running counter",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>& running) {
         auto change = std::make_unique<dsp::ChainReplacement>();
         change->expected_chain_id = id;
         change->chain = counted_chain(kHalfGainDb);
         change->kept = {running[0], nullptr};
         slot.queue_replacement(std::move(change));
       },
       kFrames},
      {"a whole setting the running counter takes, in the same chain",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>& running) {
         auto change = std::make_unique<dsp::ChainReplacement>();
         change->expected_chain_id = id;
         change->donor = std::make_unique<Counter>(0.5f);
         change->target = running[0];
         slot.queue_replacement(std::move(change));
         EXPECT_EQ(slot.expected_id(), id);
       },
       kFrames},
      {"a chain swapped in whole",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>&) {
         auto change = std::make_unique<dsp::ChainReplacement>();
         change->expected_chain_id = id;
         change->swap = dsp::EffectChain::prepare_swap(counted_chain(kHalfGainDb), {.rate = 48000}, false);
         slot.queue_replacement(std::move(change));
       },
       0},
  };
  for (const QueuedChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSlot slot(counted_chain(0.0));
    std::vector<float> block(kFrames, 0.0f);
    slot.lock_to_run()->process_in_place(block, 48000);
    ASSERT_FLOAT_EQ(block[0], 0.0f);

    // What the control side knows of the running chain: its id and its effects' identities, as the
    // chain was installed.
    std::uint64_t id = 0;
    std::vector<const dsp::Effect*> running;
    {
      auto installed = slot.lock();
      id = installed->id();
      for (const auto& effect : installed->effects()) running.push_back(effect.get());
    }

    queue_while_the_runner_holds(slot, [&] { c.queue(slot, id, running); });
    EXPECT_EQ(slot.queued_count(), 1u);

    const std::uint64_t allocations = testing::callback_allocations();
    const std::uint64_t frees = testing::callback_frees();
    {
      testing::DeviceThreadScope device_thread;
      auto chain = slot.lock_to_run();
      chain->process_in_place(block, 48000);
    }
    EXPECT_EQ(testing::callback_allocations() - allocations, 0u);
    EXPECT_EQ(testing::callback_frees() - frees, 0u);
    EXPECT_EQ(slot.queued_count(), 0u);
    EXPECT_EQ(slot.stale_count(), 0u);
    // The gain glides to its new value within the block; the counter's count tells a kept one.
    EXPECT_LT(block.back(), 0.75f * static_cast<float>(c.counted_before + kFrames - 1));
    slot.lock_to_run()->process_in_place(block, 48000);
    EXPECT_NEAR(block.back(), 0.5f * static_cast<float>(c.counted_before + 2 * kFrames - 1), 1e-2f);
  }
}

struct QueuedResetCase {
  std::string name;
  std::function<void(ChainSlot&)> queue;
  // The first and the last sample of the next block of sound.
  std::function<void(const std::vector<float>&)> check;
};

// A reset queued while the runner holds the chain: queueing completes, and the runner's next block
// starts from silence, or joins the voice the chain ran on, allocating and freeing nothing.
TEST(ChainSlotTest, AQueuedResetTakesNoLockOfTheRunnerAndClearsTheNextBlock) {
  const std::vector<QueuedResetCase> cases = {
      {"from silence", [](ChainSlot& slot) { slot.queue_reset(); },
       [](const std::vector<float>& block) {
         // A reset chain begins at its first sound.
         EXPECT_FLOAT_EQ(block[0], 0.0f);
         EXPECT_FLOAT_EQ(block.back(), static_cast<float>(kFrames - 1));
       }},
      {"for the voice it ran on", [](ChainSlot& slot) { slot.queue_resume(); },
       [](const std::vector<float>& block) {
         // The block fades from the input into the chain, which first ran over the input it kept:
         // its first sample is nearly the input, its last the count the prime went on from.
         EXPECT_NEAR(block[0], 1.0f, 1.0f);
         EXPECT_GT(block.back(), static_cast<float>(kFrames));
       }},
  };
  for (const QueuedResetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSlot slot(counted_chain(0.0));
    std::vector<float> block(kFrames, 0.0f);
    slot.lock_to_run()->process_in_place(block, 48000);
    ASSERT_FLOAT_EQ(block.back(), static_cast<float>(kFrames - 1));

    queue_while_the_runner_holds(slot, [&] { c.queue(slot); });

    // A block of sound from its first sample.
    std::fill(block.begin(), block.end(), 1.0f);
    const std::uint64_t allocations = testing::callback_allocations();
    const std::uint64_t frees = testing::callback_frees();
    {
      testing::DeviceThreadScope device_thread;
      slot.lock_to_run()->process_in_place(block, 48000);
    }
    EXPECT_EQ(testing::callback_allocations() - allocations, 0u);
    EXPECT_EQ(testing::callback_frees() - frees, 0u);
    EXPECT_EQ(slot.queued_count(), 0u);
    c.check(block);
  }
}

struct SettingsChangeCase {
  std::string name;
  // Changes the chain the slot holds (its effects as `running`), without its lock.
  std::function<void(ChainSlot&, std::uint64_t id, const std::vector<const dsp::Effect*>& running)> change;
};

// A gain and a compressor (in the order the chain sorts them), prepared for 48 kHz.
constexpr std::uint32_t kGainAt = 0;
constexpr std::uint32_t kCompressorAt = 1;
dsp::EffectChain compressed_chain() {
  dsp::EffectChain chain;
  chain.add_effect(dsp::create_effect("compressor"));
  chain.add_effect(dsp::create_effect("gain"));
  chain.prepare(48000);
  return chain;
}

// What a control thread reads of the running effects' settings, without the chain's lock, is what
// the running chain gives once it took the change, from the moment the change is made on.
TEST(ChainSlotTest, EffectSettingsFollowEveryChangeWithoutTheChainsLock) {
  const std::vector<SettingsChangeCase> cases = {
      {"nothing", [](ChainSlot&, std::uint64_t, const std::vector<const dsp::Effect*>&) {}},
      {"typed values",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>& running) {
         dsp::ChainEdit edit{.chain_id = id, .effect_index = kGainAt, .effect = running[kGainAt]};
         edit.add(descriptor_index(*dsp::create_effect("gain"), "gain_db"), -6.0f);
         slot.queue_edit(edit);
       }},
      {"a bypass",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>& running) {
         dsp::ChainEdit edit{.chain_id = id, .effect_index = kGainAt, .effect = running[kGainAt],
                             .target = dsp::ChainEdit::Target::kEffectBypass};
         edit.add(0, 1.0f);
         slot.queue_edit(edit);
       }},
      {"a whole setting the running effect takes",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>& running) {
         std::unique_ptr<dsp::Effect> donor = dsp::create_effect("compressor");
         base::json::Value params = donor->params();
         params["detection_mode"] = "rms";
         ASSERT_TRUE(donor->set_params(params));
         auto change = std::make_unique<dsp::ChainReplacement>();
         change->expected_chain_id = id;
         change->donor = std::move(donor);
         change->target = running[kCompressorAt];
         change->target_index = kCompressorAt;
         slot.queue_replacement(std::move(change));
       }},
      {"a value handed over outside the queue",
       [](ChainSlot& slot, std::uint64_t, const std::vector<const dsp::Effect*>& running) {
         {
           auto held = slot.lock_to_run();
           ASSERT_TRUE(held->effects()[kGainAt]->set_param("gain_db", -12.0f));
         }
         slot.mirror_effect_param(running[kGainAt], "gain_db", -12.0f);
       }},
      {"a whole setting the running effect cannot take",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>& running) {
         auto change = std::make_unique<dsp::ChainReplacement>();
         change->expected_chain_id = id;
         change->donor = dsp::create_effect("compressor");
         change->target = running[kGainAt];
         slot.queue_replacement(std::move(change));
       }},
      {"a chain swapped in whole",
       [](ChainSlot& slot, std::uint64_t id, const std::vector<const dsp::Effect*>&) {
         dsp::EffectChain next = counted_chain(kHalfGainDb);
         auto change = std::make_unique<dsp::ChainReplacement>();
         change->expected_chain_id = id;
         change->swap = dsp::EffectChain::prepare_swap(std::move(next), {.rate = 48000}, false);
         slot.queue_replacement(std::move(change));
       }},
  };
  for (const SettingsChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSlot slot(compressed_chain());
    std::vector<float> block(kFrames, 0.5f);
    slot.lock_to_run()->process_in_place(block, 48000);
    std::uint64_t id = 0;
    std::vector<const dsp::Effect*> running;
    {
      auto installed = slot.lock();
      id = installed->id();
      for (const auto& effect : installed->effects()) running.push_back(effect.get());
    }

    c.change(slot, id, running);
    const dsp::VoicePreset read = slot.effect_settings("voice");
    dsp::VoicePreset taken;
    {
      auto chain = slot.lock_to_run();
      chain->process_in_place(block, 48000);
      taken = dsp::snapshot_effects(chain->effects(), "voice");
    }
    ASSERT_EQ(read.effects.size(), taken.effects.size());
    for (std::size_t i = 0; i < taken.effects.size(); ++i) {
      SCOPED_TRACE(taken.effects[i].type);
      EXPECT_EQ(read.effects[i].type, taken.effects[i].type);
      EXPECT_EQ(read.effects[i].effect_instance_id, taken.effects[i].effect_instance_id);
      EXPECT_EQ(read.effects[i].enabled, taken.effects[i].enabled);
      EXPECT_EQ(read.effects[i].params, taken.effects[i].params);
    }
    EXPECT_EQ(slot.effect_settings("voice").effects.size(), taken.effects.size());
  }
}

// A chain exchanged in takes the running one's place at the next hold, allocating and freeing
// nothing on the runner; the chain it replaced comes back whole when it was asked for, and only
// then.
TEST(ChainSlotTest, AnExchangeHandsBackTheChainItReplaced) {
  struct Case {
    std::string name;
    bool runner_takes;
    bool keeps_replaced;
  };
  const std::vector<Case> cases = {{"taken by the runner, kept", true, true},
                                   {"taken by a control thread, kept", false, true},
                                   {"taken by the runner, dropped", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSlot slot(counted_chain(0.0));
    std::vector<float> block(kFrames, 0.0f);
    slot.lock_to_run()->process_in_place(block, 48000);
    const std::uint64_t running_id = slot.held_id();
    dsp::EffectChain next = counted_chain(kHalfGainDb);
    const std::uint64_t next_id = next.id();
    slot.queue_exchange(std::move(next), c.keeps_replaced);
    EXPECT_EQ(slot.expected_id(), next_id);
    EXPECT_EQ(slot.outline().chain_id, next_id);
    EXPECT_FALSE(slot.take_replaced().has_value());

    const std::uint64_t allocations = testing::callback_allocations();
    const std::uint64_t frees = testing::callback_frees();
    if (c.runner_takes) {
      testing::DeviceThreadScope device_thread;
      slot.lock_to_run()->process_in_place(block, 48000);
    } else {
      slot.lock();
    }
    if (c.runner_takes) {
      EXPECT_EQ(testing::callback_allocations() - allocations, 0u);
      EXPECT_EQ(testing::callback_frees() - frees, 0u);
    }
    EXPECT_EQ(slot.held_id(), next_id);
    std::optional<dsp::EffectChain> replaced = slot.take_replaced();
    ASSERT_EQ(replaced.has_value(), c.keeps_replaced);
    if (replaced) {
      EXPECT_EQ(replaced->id(), running_id);
      // Whole: the counter it ran goes on from where it was.
      replaced->process_in_place(block, 48000);
      EXPECT_FLOAT_EQ(block[0], static_cast<float>(kFrames));
    }
    EXPECT_FALSE(slot.take_replaced().has_value());
    EXPECT_EQ(slot.stale_count(), 0u);
  }
}

// An exchange that keeps what it replaces, withdrawn before anyone took it, is never installed: the
// running chain runs on, whole, and the slot's outline and expected id are the running chain's
// again; the taker frees nothing. Once taken, or with an exchange queued behind it (laid out over
// it), it is not withdrawn, and what it replaced comes back once taken.
TEST(ChainSlotTest, AKeptExchangeWithdrawnBeforeItWasTakenNeverRuns) {
  struct Case {
    std::string name;
    bool taken_first;
    bool queued_behind;
    bool want_withdrawn;
  };
  const std::vector<Case> cases = {{"withdrawn before a block", false, false, true},
                                   {"taken by a block first", true, false, false},
                                   {"an exchange queued behind it", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSlot slot(counted_chain(0.0));
    std::vector<float> block(kFrames, 0.0f);
    slot.lock_to_run()->process_in_place(block, 48000);
    const std::uint64_t running_id = slot.held_id();
    dsp::EffectChain next = counted_chain(kHalfGainDb);
    const std::uint64_t next_id = next.id();
    slot.queue_exchange(std::move(next), true);
    if (c.taken_first) slot.lock_to_run()->process_in_place(block, 48000);
    std::uint64_t behind_id = 0;
    if (c.queued_behind) {
      dsp::EffectChain behind = counted_chain(0.0);
      behind_id = behind.id();
      slot.queue_exchange(std::move(behind), false);
    }

    ASSERT_EQ(slot.withdraw_kept_exchange(), c.want_withdrawn);
    EXPECT_FALSE(slot.withdraw_kept_exchange());
    const std::uint64_t want_id = c.queued_behind ? behind_id : c.want_withdrawn ? running_id : next_id;
    EXPECT_EQ(slot.expected_id(), want_id);
    EXPECT_EQ(slot.outline().chain_id, want_id);

    const std::uint64_t frees = testing::callback_frees();
    {
      testing::DeviceThreadScope device_thread;
      slot.lock_to_run()->process_in_place(block, 48000);
    }
    EXPECT_EQ(testing::callback_frees() - frees, 0u);
    EXPECT_EQ(slot.held_id(), want_id);
    if (c.want_withdrawn && !c.queued_behind) {
      // Whole: its counter goes on from where the first block left it.
      EXPECT_FLOAT_EQ(block[0], static_cast<float>(kFrames));
    }
    EXPECT_EQ(slot.take_replaced().has_value(), !c.want_withdrawn);
    EXPECT_EQ(slot.stale_count(), 0u);
  }
}

// Changes queued beyond the queue's room wait on the control side in order, however many come
// after the first that waited, and the next holder of the lock takes every one of them.
TEST(ChainSlotTest, ChangesBeyondTheQueuesRoomAreAllTaken) {
  for (const std::size_t beyond : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE(beyond);
    ChainSlot slot(counted_chain(0.0));
    for (std::size_t i = 0; i < ChainSlot::kQueueCapacity + beyond; ++i) {
      slot.queue_edit(dsp::ChainEdit{.chain_id = ~std::uint64_t{0}});
    }
    EXPECT_EQ(slot.queued_count(), ChainSlot::kQueueCapacity + beyond);
    slot.lock();
    EXPECT_EQ(slot.queued_count(), 0u);
    EXPECT_EQ(slot.stale_count(), ChainSlot::kQueueCapacity + beyond);
  }
}

std::vector<const dsp::Effect*> outlined_effects(const ChainSlot& slot) {
  std::vector<const dsp::Effect*> effects;
  for (const ChainSlot::OutlineEffect& effect : slot.outline().effects) effects.push_back(effect.effect);
  return effects;
}

// The outline a control thread addresses typed edits by: the chain a release left, and a queued
// replacement's chain at once, naming the running effects it keeps in their places.
TEST(ChainSlotTest, OutlineFollowsReleasesAndQueuedReplacements) {
  ChainSlot slot(counted_chain(0.0));
  std::vector<const dsp::Effect*> running;
  std::uint64_t id = 0;
  {
    auto held = slot.lock();
    id = held->id();
    for (const auto& effect : held->effects()) running.push_back(effect.get());
  }
  ChainSlot::Outline outline = slot.outline();
  EXPECT_EQ(outline.chain_id, id);
  ASSERT_EQ(outline.effects.size(), 2u);
  EXPECT_EQ(outline.effects[0].type_id, "counter");
  EXPECT_EQ(outline.effects[1].type_id, "gain");
  EXPECT_EQ(outlined_effects(slot), running);

  auto change = std::make_unique<dsp::ChainReplacement>();
  change->expected_chain_id = id;
  change->chain = counted_chain(kHalfGainDb);
  const std::uint64_t next_id = change->chain.id();
  const dsp::Effect* fresh_gain = change->chain.effects()[1].get();
  change->kept = {running[0], nullptr};
  slot.queue_replacement(std::move(change));
  EXPECT_EQ(slot.outline().chain_id, next_id);
  EXPECT_EQ(outlined_effects(slot), (std::vector<const dsp::Effect*>{running[0], fresh_gain}));
  // Taking the replacement installs what the outline already named.
  {
    auto held = slot.lock_to_run();
    std::vector<const dsp::Effect*> installed;
    for (const auto& effect : held->effects()) installed.push_back(effect.get());
    EXPECT_EQ(installed, (std::vector<const dsp::Effect*>{running[0], fresh_gain}));
  }

  *slot.lock() = planned_chain(true);
  outline = slot.outline();
  EXPECT_TRUE(outline.has_plan);
  EXPECT_TRUE(outline.is_auto_ordered);
  EXPECT_TRUE(outline.effects.empty());
}

// Two replacements queued before either is taken, as a switch of the effects engine queues one
// behind a preset chosen while no session runs: the later one was laid out for the chain held
// before the first, at its rate, and the control side that takes both installs the later one at
// the rate the first brings, with the outline naming it, instead of dropping it as stale.
TEST(ChainSlotTest, AReplacementQueuedBehindAnotherIsInstalledAtTheRateTheFirstBrings) {
  const struct {
    const char* name;
    bool prepared_swap;
  } cases[] = {{"a chain", false}, {"a prepared swap", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainSlot slot(dsp::EffectChain{});  // never prepared, never run
    auto first = std::make_unique<dsp::ChainReplacement>();
    first->swap = dsp::EffectChain::prepare_swap(classic_chain(48000, 48000), dsp::SwapReading{}, false);
    slot.queue_replacement(std::move(first));

    dsp::EffectChain later;
    later.add_effect(dsp::create_effect("gain"));
    const std::uint64_t later_id = later.id();
    auto second = std::make_unique<dsp::ChainReplacement>();
    if (c.prepared_swap) {
      second->swap = dsp::EffectChain::prepare_swap(std::move(later), dsp::SwapReading{}, false);
    } else {
      second->chain = std::move(later);
    }
    slot.queue_replacement(std::move(second));
    {
      auto held = slot.lock();
      EXPECT_EQ(held->id(), later_id);
      EXPECT_EQ(held->prepared_rate(), 48000u);
      ASSERT_EQ(held->effects().size(), 1u);
      EXPECT_EQ(held->effects()[0]->type_id(), "gain");
    }
    EXPECT_EQ(slot.stale_count(), 0u);
    EXPECT_EQ(slot.outline().chain_id, later_id);
  }
}

// The plan's control values each release publishes: the runner's release among them, which
// allocates nothing, and a read on the holder's own thread answers without the chain's lock.
TEST(ChainSlotTest, ControlValuesFollowEveryReleaseWithoutTheChainsLock) {
  ChainSlot slot(chain_with_macro("tone", 0.25f));
  ChainSlot::ControlValues seen = slot.control_values();
  EXPECT_EQ(seen.chain_id, slot.held_id());
  EXPECT_TRUE(seen.has_controls);
  EXPECT_FALSE(seen.has_analysis);
  ASSERT_EQ(seen.macro_count, 1u);
  EXPECT_FLOAT_EQ(seen.macro_values[0], 0.25f);
  EXPECT_EQ(slot.outline().laid_out_values.macro_values[0], 0.25f);

  const std::uint64_t allocations = testing::callback_allocations();
  const std::uint64_t frees = testing::callback_frees();
  {
    testing::DeviceThreadScope device_thread;
    auto running = slot.lock_to_run();
    running->plan()->controls->macros[0].value = 0.75f;
    // Read on the runner's own thread while it holds the chain: the last release's values.
    EXPECT_FLOAT_EQ(slot.control_values().macro_values[0], 0.25f);
  }
  EXPECT_EQ(testing::callback_allocations() - allocations, 0u);
  EXPECT_EQ(testing::callback_frees() - frees, 0u);
  EXPECT_FLOAT_EQ(slot.control_values().macro_values[0], 0.75f);

  *slot.lock() = dsp::EffectChain();
  seen = slot.control_values();
  EXPECT_EQ(seen.chain_id, slot.held_id());
  EXPECT_FALSE(seen.has_controls);
  EXPECT_EQ(seen.macro_count, 0u);
}

}  // namespace
}  // namespace kivo::audio::chain_slot_test
