/*
 * Checks the queue that carries single parameter edits to a running chain. A test builds a record
 * with edit_of, pushes it into a DazeEditChannel and calls apply_pending, which takes the records
 * out and applies those whose chain id, type and optional instance id fit the given chain. Further
 * tests cover the limit of 256 records, two drains at once, a poisoned consumer lock, the control
 * bindings that must follow an edit, and draining without allocation. Most use a channel of their
 * own; two go through the process-wide one, which keeps its state between tests. The last test
 * covers InlineStr96, the fixed-size text inside a record.
 */
#include "kivo-dsp/daze_edits.h"

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/identified_effect.h"
#include "kivo-dsp/param_descriptors.h"
#include "support/alloc_counter.h"
#include "support/control_graph.h"
#include "support/graph_builders.h"
#include "support/test_effects.h"

namespace kivo::dsp::daze_edits_test {
namespace {

using base::json::Value;

// The static descriptor key of `type` named `key`; the edit records never hold caller text.
std::string_view static_key(std::string_view type, std::string_view key) {
  for (const ParamDescriptor& d : effect_param_descriptors(type)) {
    // Returns the table's own view and not the equal `key`, which may point into a string owned by
    // a test case. The record keeps this view, so it must stay valid for as long as the record is
    // queued.
    if (d.key == key) return d.key;
  }
  ADD_FAILURE() << "no descriptor " << key << " for " << type;
  return {};
}

DazeEdit edit_of(std::uint64_t chain_id, std::string_view type, std::string_view key, float value,
                 std::optional<std::string_view> instance = std::nullopt) {
  DazeEdit edit;
  edit.param_key = static_key(type, key);
  edit.activation_id = chain_id;
  edit.value = value;
  // from() yields nothing for text over 96 bytes, so the type and instance names passed in must
  // fit. Without an instance the default match mode stays, which the tests rely on to mean "by
  // type".
  edit.effect_type = *InlineStr96::from(type);
  if (instance) {
    edit.match = DazeEditMatch::ByTypeAndInstance;
    edit.instance_id = *InlineStr96::from(*instance);
  }
  return edit;
}

// Wraps a factory effect so that it carries an instance id. An effect taken straight from
// create_effect has none, and the by-instance and rebasing tests depend on that difference.
std::unique_ptr<Effect> identified(std::string id, std::string_view type) {
  return std::make_unique<IdentifiedEffect>(std::move(id), create_effect(type));
}

double param(const EffectChain& chain, std::size_t index, const std::string& key) {
  return chain.effects()[index]->params()[key].get<double>();
}

// A test effect of type "gain" that declares no live parameters: a record reaching it is dropped.
std::unique_ptr<Effect> keyless_gain() { return testing::make_test_effect({.type_id = "gain"}); }

// A full channel refuses the new record and keeps the old ones; it does not overwrite the oldest.
// The -3 dB edit pushed after the drain shows that the space is usable again once 256 records have
// passed through.
TEST(DazeEditChannel, The257thPushIsRefusedAndNotCounted) {
  DazeEditChannel channel;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(channel.push(edit_of(1, "gain", "gain_db", 1.0f))) << i;
  EXPECT_FALSE(channel.push(edit_of(1, "gain", "gain_db", 2.0f)));
  EXPECT_EQ(channel.pending(), 256u);

  EffectChain chain;
  chain.add_effect(create_effect("gain"));
  DazeEdit last = edit_of(chain.id(), "gain", "gain_db", -3.0f);
  channel.apply_pending(chain);
  EXPECT_EQ(channel.pending(), 0u);
  EXPECT_TRUE(channel.push(last));
  channel.apply_pending(chain);
  EXPECT_DOUBLE_EQ(param(chain, 0, "gain_db"), -3.0);
}

// One record against a chain of two effects. The effects are given as plain function pointers, so
// a row can be stored as data and still get newly built effects when it runs.
struct DrainCase {
  std::string name;
  // Builds the chain; the chain's effects are [first, second] in this order.
  std::unique_ptr<Effect> (*first)();
  std::unique_ptr<Effect> (*second)();
  std::uint64_t id_offset;  // added to the chain id: non-zero makes the record stale
  std::string type;
  std::string key;
  float value;
  std::optional<std::string> instance;
  std::optional<double> want_first;   // none: the effect has no "gain_db" to read
  std::optional<double> want_second;
};

std::unique_ptr<Effect> gain_a() { return identified("a", "gain"); }
std::unique_ptr<Effect> gain_b() { return identified("b", "gain"); }
std::unique_ptr<Effect> tremolo_b() { return identified("b", "tremolo"); }
std::unique_ptr<Effect> plain_gain() { return create_effect("gain"); }

// A record reaches at most one effect. By type, -6 dB goes to "a" and leaves "b" at 0. If the
// first effect of the type lacks the key, the search stops there and the second gain is left
// alone. A value of 99 dB is dropped, not limited, so the gain stays at 0.
TEST(DazeEditChannel, DrainAppliesEachRecordToItsOneEffect) {
  const std::vector<DrainCase> cases = {
      {"by type reaches the first of its type", gain_a, gain_b, 0, "gain", "gain_db", -6.0f, std::nullopt, -6.0, 0.0},
      {"a stale chain id is dropped", gain_a, gain_b, 1, "gain", "gain_db", -6.0f, std::nullopt, 0.0, 0.0},
      {"by instance reaches the named one", gain_a, gain_b, 0, "gain", "gain_db", 4.0f, "b", 0.0, 4.0},
      {"by instance of another type changes nothing", gain_a, tremolo_b, 0, "gain", "gain_db", 4.0f, "b", 0.0,
       std::nullopt},
      {"by instance never matches an effect without id", plain_gain, gain_b, 0, "gain", "gain_db", 4.0f, "a", 0.0, 0.0},
      {"the first of its type lacking the key ends the walk", keyless_gain, plain_gain, 0, "gain", "gain_db", -6.0f,
       std::nullopt, std::nullopt, 0.0},
      {"a value the effect refuses is dropped", gain_a, gain_b, 0, "gain", "gain_db", 99.0f, std::nullopt, 0.0, 0.0},
      {"a key of another type is dropped", gain_a, gain_b, 0, "tremolo", "depth", 0.5f, std::nullopt, 0.0, 0.0},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain chain;  // gains rank before tremolo; equal ranks keep the order of adding
    chain.add_effect(c.first());
    chain.add_effect(c.second());
    DazeEditChannel channel;
    const DazeEdit edit = edit_of(chain.id() + c.id_offset, c.type, c.key, c.value, c.instance);
    ASSERT_TRUE(channel.push(edit));
    channel.apply_pending(chain);
    // Records that match nothing are taken out too. If they stayed queued, stale edits would fill
    // the channel and block new ones.
    EXPECT_EQ(channel.pending(), 0u);
    // Tells "no such parameter" apart from a gain of 0 dB: the tremolo and the keyless effect give
    // an empty result, while an untouched gain reads 0.0.
    const auto read = [&](std::size_t i) -> std::optional<double> {
      const Value params = chain.effects()[i]->params();
      if (!params.is_object() || !params.contains("gain_db")) return std::nullopt;
      return params["gain_db"].get<double>();
    };
    EXPECT_EQ(read(0), c.want_first);
    EXPECT_EQ(read(1), c.want_second);
  }
}

// Records are applied in the order they were pushed, so -1, -2 and -9 leave the gain at -9.
TEST(DazeEditChannel, LaterEditsOfOneParameterWin) {
  EffectChain chain;
  chain.add_effect(create_effect("gain"));
  DazeEditChannel channel;
  for (float v : {-1.0f, -2.0f, -9.0f}) ASSERT_TRUE(channel.push(edit_of(chain.id(), "gain", "gain_db", v)));
  channel.apply_pending(chain);
  EXPECT_DOUBLE_EQ(param(chain, 0, "gain_db"), -9.0);
}

// Holds the consumer lock from inside a drain: its set_param waits until released.
class BlockingEffect final : public Effect {
 public:
  // Only references are kept, so both latches have to outlive the effect and the chain that owns
  // it.
  BlockingEffect(std::latch& entered, std::latch& release) : entered_(entered), release_(release) {}
  void process(std::span<float>, std::uint32_t) noexcept override {}
  std::string_view type_id() const noexcept override { return "gain"; }
  std::string_view display_name() const noexcept override { return "Blocking"; }
  bool is_enabled() const noexcept override { return true; }
  void set_enabled(bool) noexcept override {}
  Value params() const override { return Value::object(); }
  base::Result<void> set_params(Value) override { return {}; }
  void reset() noexcept override {}
  // Together with the "gain" type id, these descriptors let a gain_db record pass the type and key
  // lookup. Without them the record would be dropped before set_param and the test would wait
  // forever.
  std::span<const ParamDescriptor> param_descriptors() const noexcept override {
    return effect_param_descriptors("gain");
  }
  bool set_param(std::string_view, float) noexcept override {
    // Signals that the drain is inside the effect, then blocks it there. The test's latch starts
    // at 1 and must not be counted below zero, so only one record may reach this effect.
    entered_.count_down();
    release_.wait();
    return true;
  }

 private:
  std::latch& entered_;
  std::latch& release_;
};

TEST(DazeEditChannel, ADrainWhileAnotherRunsReturnsAtOnceKeepingTheRecords) {
  DazeEditChannel channel;
  std::latch entered(1);
  std::latch release(1);
  EffectChain blocked;
  blocked.add_effect(std::make_unique<BlockingEffect>(entered, release));
  EffectChain other;
  other.add_effect(create_effect("gain"));

  ASSERT_TRUE(channel.push(edit_of(blocked.id(), "gain", "gain_db", 1.0f)));
  std::thread drainer([&] { channel.apply_pending(blocked); });
  // Once this returns, the other thread is known to be in the middle of its drain. Without the
  // wait, the second drain could come first and apply the edit.
  entered.wait();
  // Pushing has to work while a drain is running, so it must not wait for the consumer lock; if it
  // did, this line would never return.
  ASSERT_TRUE(channel.push(edit_of(other.id(), "gain", "gain_db", -5.0f)));
  channel.apply_pending(other);
  EXPECT_DOUBLE_EQ(param(other, 0, "gain_db"), 0.0);
  // The first record had already left the queue when set_param was called, so the one pending
  // record is the -5 dB edit that the second drain left in place.
  EXPECT_EQ(channel.pending(), 1u);
  // The release must come before the join, because the drainer cannot finish until the latch
  // opens.
  release.count_down();
  drainer.join();
}

TEST(DazeEditChannel, APoisonedConsumerLockStopsDrainingForGood) {
  DazeEditChannel channel;
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock as
    // poisoned. Leaving the block normally would not.
    auto guard = channel.consumer_lock_for_testing().lock();
    throw std::runtime_error("a drain failed");
  } catch (const std::runtime_error&) {
  }
  EffectChain chain;
  chain.add_effect(create_effect("gain"));
  ASSERT_TRUE(channel.push(edit_of(chain.id(), "gain", "gain_db", -5.0f)));
  // Drained twice on purpose: the first refused drain must not clear the poisoned state and let
  // the second one through. The record stays queued and the gain stays at 0.
  channel.apply_pending(chain);
  channel.apply_pending(chain);
  EXPECT_DOUBLE_EQ(param(chain, 0, "gain_db"), 0.0);
  EXPECT_EQ(channel.pending(), 1u);
  // The lock was released again: a second failure would otherwise hang here.
  EXPECT_TRUE(channel.consumer_lock_for_testing().try_lock().has_value());
}

// A graph chain with one macro on gain "g"'s gain_db, compiled from a document.
EffectChain macro_chain() {
  DspPresetDocumentV2 document = testing::document_of(testing::graph_of(
      "main", {testing::serial_node("main", {"g"}), testing::effect_node("g", "gain", Value{{"gain_db", -3.0}})}));
  document.control = control::ControlSection{};
  document.control->macros.push_back(testing::macro("m", {testing::macro_target("g", "gain_db", -12.0, 6.0)}));
  auto chain = compile_preset_graph(document);
  EXPECT_TRUE(chain.has_value()) << chain.error().message;
  return std::move(*chain);
}

// A flat list with a hand-made binding on effect 0's gain_db.
EffectChain hand_bound_chain(bool with_id, bool auto_ordered) {
  std::vector<std::unique_ptr<Effect>> effects;
  effects.push_back(with_id ? identified("g", "gain") : create_effect("gain"));
  // The plan is built from the effect list while the list is still filled; only the return
  // statement moves both into the chain.
  GraphPlan plan = build_serial_plan(effects);
  plan.auto_ordered = auto_ordered;
  plan.controls = ControlRuntime{};
  ControlBinding binding;
  binding.route = ControlRoute::EffectParam;
  binding.index = 0;
  binding.param_key = "gain_db";
  // Starts at -3 although the new effect itself is at 0 dB, and the edit in the test sends -6.
  // With three distinct values, a binding that still reads -3 was plainly left alone.
  binding.base = binding.current = binding.applied = -3.0f;
  plan.controls->bindings.push_back(binding);
  plan.controls->dirty = false;
  return EffectChain(std::move(effects), std::move(plan));
}

// Two conditions must both hold before a binding follows an edit: the plan is not auto-ordered,
// and the edited effect has an instance id. The effect takes the new value in all four rows; only
// the binding differs.
TEST(DazeEditChannel, AnAppliedEditRebasesOnlyAuthoredBindingsOfIdentifiedEffects) {
  struct Case {
    std::string name;
    EffectChain (*make)();
    bool rebased;
  };
  const std::vector<Case> cases = {
      {"compiled graph", macro_chain, true},
      {"authored plan, identified effect", [] { return hand_bound_chain(true, false); }, true},
      {"auto-ordered plan", [] { return hand_bound_chain(true, true); }, false},
      {"effect without instance id", [] { return hand_bound_chain(false, false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain chain = c.make();
    ASSERT_NE(chain.plan(), nullptr);
    ASSERT_TRUE(chain.plan()->controls.has_value());
    // Cleared first, so that a set flag after the drain can only come from the edit. A freshly
    // compiled chain may bring its own value.
    chain.plan()->controls->dirty = false;
    DazeEditChannel channel;
    ASSERT_TRUE(channel.push(edit_of(chain.id(), "gain", "gain_db", -6.0f)));
    channel.apply_pending(chain);
    EXPECT_DOUBLE_EQ(param(chain, 0, "gain_db"), -6.0);
    const ControlRuntime& controls = *chain.plan()->controls;
    ASSERT_FALSE(controls.bindings.empty());
    const ControlBinding& binding = controls.bindings.front();
    const float want = c.rebased ? -6.0f : -3.0f;
    EXPECT_EQ(binding.base, want);
    // Base, current and applied must move together to -6, or all stay at -3; the row fails if just
    // some of them follow the edit.
    EXPECT_EQ(binding.current, want);
    EXPECT_EQ(binding.applied, want);
    EXPECT_EQ(controls.dirty, c.rebased);
  }
}

// A chain filled through add_effect has no plan here, so there are no bindings to rebase. The
// drain has to cope with the null plan and still set the value.
TEST(DazeEditChannel, AChainWithoutPlanTakesTheValueAlone) {
  EffectChain chain;
  chain.add_effect(identified("g", "gain"));
  ASSERT_EQ(chain.plan(), nullptr);
  DazeEditChannel channel;
  ASSERT_TRUE(channel.push(edit_of(chain.id(), "gain", "gain_db", 2.5f, "g")));
  channel.apply_pending(chain);
  EXPECT_DOUBLE_EQ(param(chain, 0, "gain_db"), 2.5);
}

TEST(DazeEditChannel, DrainingAllocatesNothing) {
  EffectChain chain = macro_chain();
  DazeEditChannel channel;
  {
    testing::AllocationCounter counter;
    channel.apply_pending(chain);
    EXPECT_EQ(counter.count(), 0u) << "empty channel";
  }
  // The records are built and pushed before the second counter exists, so only the drain is
  // measured. The values run from 0 down to -7, and the final check shows that the edits were
  // really applied.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(channel.push(edit_of(chain.id(), "gain", "gain_db", -1.0f * i, "g")));
  testing::AllocationCounter counter;
  channel.apply_pending(chain);
  EXPECT_EQ(counter.count(), 0u) << "eight queued edits";
  EXPECT_DOUBLE_EQ(param(chain, 0, "gain_db"), -7.0);
}

TEST(DazeEditChannel, TheFirstDrainOfTheProcessAllocatesNothing) {
  // A process of its own, started afresh: in the program the audio thread's first block with
  // effects is the process's first drain of both process-wide queues.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style runs the test binary again for the child instead of continuing from a
  // fork, so drains done by earlier tests cannot hide a first-use allocation. The child can report
  // only through its exit code: 0 for no allocations, 1 otherwise. The chain is built before
  // counting starts.
  EXPECT_EXIT(
      {
        EffectChain chain = macro_chain();
        std::size_t allocations = 0;
        {
          testing::AllocationCounter counter;
          apply_pending_daze_edits(chain);
          allocations = counter.count();
        }
        std::_Exit(allocations == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DazeEditChannel, TheProcessWideChannelIsOneObject) {
  EXPECT_EQ(&daze_edit_channel(), &daze_edit_channel());
  // The setter returns the previous state. The test expects the flag to be off at the start and
  // turns it off again, so another test in this process that leaves it on would break this one.
  const bool before = set_daze_edits_accepting(true);
  EXPECT_FALSE(before);
  EXPECT_TRUE(daze_edits_accepting());
  EXPECT_TRUE(set_daze_edits_accepting(false));
  EXPECT_FALSE(daze_edits_accepting());

  EffectChain chain;
  chain.add_effect(create_effect("gain"));
  // Pushed while accepting is off, and still taken: the flag does not gate the push itself, so
  // callers have to ask for it. The count of 1 also needs the shared queue to be empty beforehand.
  ASSERT_TRUE(push_daze_edit(edit_of(chain.id(), "gain", "gain_db", -4.0f)));
  EXPECT_EQ(pending_daze_edits(), 1u);
  apply_pending_daze_edits(chain);
  EXPECT_EQ(pending_daze_edits(), 0u);
  EXPECT_DOUBLE_EQ(param(chain, 0, "gain_db"), -4.0);
}

TEST(InlineStr96, HoldsUpTo96BytesOfUtf8) {
  struct Case {
    std::string name;
    std::string text;
    bool stored;
    std::string read;
  };
  // The limit counts bytes, not characters: 96 fit and 97 are refused outright, without
  // truncation. Malformed UTF-8 is stored but reads back as empty, which covers both a sequence
  // cut short and an encoded surrogate.
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"ascii", "reverb_ir_v2", true, "reverb_ir_v2"},
      {"exactly 96 bytes", std::string(96, 'x'), true, std::string(96, 'x')},
      {"97 bytes", std::string(97, 'x'), false, ""},
      {"multi-byte", "h\xC3\xA4ll", true, "h\xC3\xA4ll"},
      {"broken sequence reads empty", "ab\xC3", true, ""},
      {"surrogate reads empty", "\xED\xA0\x80", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = InlineStr96::from(c.text);
    ASSERT_EQ(stored.has_value(), c.stored);
    // The 97-byte row has no stored value to view, so its `read` text is not used.
    if (stored) {
      EXPECT_EQ(stored->view(), c.read);
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::daze_edits_test
