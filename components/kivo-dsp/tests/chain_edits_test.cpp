/*
 * Checks the ways of changing a chain that is already running: parameters set by instance id, a
 * new chain that takes over effects of the old one, typed edits of the plan, and prepared
 * replacements that are installed or refused. Most chains are compiled from small preset
 * documents. Effect pointers are recorded before each change and compared afterwards, which shows
 * which objects survived, while chain ids and parameters show what was taken over. Several tests
 * also play a block afterwards, so that the plan runs over the resulting mix of old and new
 * effects.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/daze_edit_plan.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/identified_effect.h"
#include "support/control_graph.h"
#include "support/graph_builders.h"
#include "support/test_effects.h"

namespace kivo::dsp::chain_edits_test {
namespace {

using base::json::Value;
using testing::effect_node;

// Gives a factory effect an instance id, by which a chain can find it.
std::unique_ptr<Effect> identified(std::string id, std::string_view type) {
  return std::make_unique<IdentifiedEffect>(std::move(id), create_effect(type));
}

// main: serial [a gain, d delay, b gain]; a macro "m" on d's mix.
DspPresetDocumentV2 three_node_document(double b_gain_db = 0.0) {
  // In the compiled chain a, d and b stand at positions 0, 1 and 2, which the tests below rely on.
  // Two documents made with different `b_gain_db` values differ in the last effect alone.
  DspPresetDocumentV2 document = testing::document_of(testing::graph_of(
      "main", {testing::serial_node("main", {"a", "d", "b"}), effect_node("a", "gain", Value{{"gain_db", -3.0}}),
               effect_node("d", "delay"), effect_node("b", "gain", Value{{"gain_db", b_gain_db}})}));
  document.control = control::ControlSection{};
  document.control->macros.push_back(testing::macro("m", {testing::macro_target("d", "mix", 0.0, 1.0)}));
  return document;
}

EffectChain compile(const DspPresetDocumentV2& document) {
  auto chain = compile_preset_graph(document);
  // The message is streamed only when the expectation fails, so `error()` is not called on a
  // result that holds a chain.
  EXPECT_TRUE(chain.has_value()) << chain.error().message;
  return std::move(*chain);
}

// The returned reference points into the chain's plan, so it must not be used after that plan is
// replaced.
const ControlBinding& mix_binding(const EffectChain& chain) {
  const auto& bindings = chain.plan()->controls->bindings;
  for (const ControlBinding& binding : bindings) {
    if (binding.param_key == "mix") return binding;
  }
  ADD_FAILURE() << "no mix binding";
  return bindings.front();
}

// Both gains carry the id "x", so the second one staying at 0 dB shows that the search ends at the
// first match.
TEST(ApplyParamsByInstanceId, OnlyTheFirstEffectWithTheIdChanges) {
  EffectChain chain;
  chain.add_effect(identified("x", "gain"));
  chain.add_effect(identified("x", "gain"));
  const auto applied = chain.apply_params_by_instance_id("x", Value{{"gain_db", -5.0}});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(chain.effects()[0]->params()["gain_db"].get<double>(), -5.0);
  EXPECT_EQ(chain.effects()[1]->params()["gain_db"].get<double>(), 0.0);
}

// Two outcomes must stay distinct: an id nobody has is a success holding false, while a value the
// effect rejects is an error with a text.
TEST(ApplyParamsByInstanceId, UnknownIdsAndRefusalsAreReported) {
  EffectChain chain;
  chain.add_effect(identified("x", "gain"));
  // An effect without an instance id in the chain must not disturb the search.
  chain.add_effect(create_effect("gain"));
  const auto missing = chain.apply_params_by_instance_id("y", Value{{"gain_db", -5.0}});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  const auto refused = chain.apply_params_by_instance_id("x", Value{{"gain_db", "loud"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  // The refused text left the earlier gain in place.
  EXPECT_EQ(chain.effects()[0]->params()["gain_db"].get<double>(), 0.0);
}

// The delay's mix is driven by a macro, so setting it by id must also move the binding's base, but
// only when the effect accepted a number.
TEST(ApplyParamsByInstanceId, ANumberRebasesTheMacroBindingAndTextDoesNot) {
  EffectChain chain = compile(three_node_document());
  // Cleared by hand so that a set flag further down can only come from the calls under test.
  chain.plan()->controls->dirty = false;
  const float authored = mix_binding(chain).base;

  // Starts from the delay's full current parameters, so that only `mix` differs in either call.
  Value params = chain.effects()[1]->params();
  params["mix"] = "high";
  const auto text = chain.apply_params_by_instance_id("d", params);
  EXPECT_FALSE(text.has_value());
  // The refused call must leave the binding alone as well as the effect: same base, and no request
  // to run the controls again.
  EXPECT_EQ(mix_binding(chain).base, authored);
  EXPECT_FALSE(chain.plan()->controls->dirty);

  params["mix"] = 0.3;
  const auto number = chain.apply_params_by_instance_id("d", params);
  ASSERT_TRUE(number.has_value()) << number.error();
  EXPECT_TRUE(*number);
  const ControlBinding& binding = mix_binding(chain);
  // Base, current and applied all become the new number at once, so none of them still holds the
  // authored mix. The flag below marks the controls for another pass.
  EXPECT_EQ(binding.base, 0.3f);
  EXPECT_EQ(binding.current, 0.3f);
  EXPECT_EQ(binding.applied, 0.3f);
  EXPECT_TRUE(chain.plan()->controls->dirty);
  // The parameter is read back as a double, and 0.3 stored as a float is off by about 1e-8, hence
  // the tolerance.
  EXPECT_NEAR(chain.effects()[1]->params()["mix"].get<double>(), 0.3, 1e-6);
}

// The pointers serve as identities to compare; they own nothing and do not keep the effects alive.
std::vector<const Effect*> objects(const EffectChain& chain) {
  std::vector<const Effect*> out;
  for (const auto& effect : chain.effects()) out.push_back(effect.get());
  return out;
}

// In both cases a and d must survive as the same objects while b is the new one: once because its
// gain differs, once because the caller asked for a fresh b although nothing about it changed.
TEST(ReplaceReusingEffects, UnchangedEffectsKeepRunningAsTheSameObjects) {
  struct Case {
    std::string name;
    double new_b_gain_db;
    std::optional<std::string_view> fresh;
  };
  const std::vector<Case> cases = {
      {"one effect's parameters changed", -6.0, std::nullopt},
      {"unchanged but named fresh", 0.0, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain chain = compile(three_node_document());
    const std::vector<const Effect*> before = objects(chain);
    EffectChain replacement = compile(three_node_document(c.new_b_gain_db));
    // The id and the pointers are taken now because the replacement is moved from below.
    const std::uint64_t new_id = replacement.id();
    const std::vector<const Effect*> incoming = objects(replacement);

    chain.replace_reusing_effects(std::move(replacement), c.fresh);
    const std::vector<const Effect*> after = objects(chain);
    ASSERT_EQ(after.size(), 3u);
    // The first two effects are the old objects, the third came with the replacement.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], incoming[2]);
    // The chain takes the replacement's id even though most of its effects stayed, so edits made
    // against the old id no longer match it.
    EXPECT_EQ(chain.id(), new_id);
    EXPECT_EQ(chain.effects()[2]->params()["gain_db"].get<double>(), c.new_b_gain_db);

    // Runs the new plan over old and new effects together; a constant input is enough to show that
    // each sample stays finite.
    std::vector<float> block(480, 0.25f);
    chain.process_in_place(block, 48000);
    for (float s : block) ASSERT_TRUE(std::isfinite(s));
  }
}

// Reuse must carry over the enabled flag of the incoming effect, not that of the old one, and
// reset the old effect once.
TEST(ReplaceReusingEffects, AnEffectSwitchedOffIsReusedSwitchedOffAndReset) {
  testing::Probe probe;
  EffectChain chain;
  chain.add_effect(std::make_unique<IdentifiedEffect>("t", testing::make_test_effect({.probe = &probe})));
  const Effect* old = chain.effects()[0].get();

  EffectChain replacement;
  // This effect gets no probe, so the resets counted below belong to the old one.
  auto incoming = testing::make_test_effect({});
  incoming->set_enabled(false);
  replacement.add_effect(std::make_unique<IdentifiedEffect>("t", std::move(incoming)));
  // Taken just before the replacement, so earlier resets do not count.
  const int resets_before = probe.resets;

  chain.replace_reusing_effects(std::move(replacement), std::nullopt);
  ASSERT_EQ(chain.effects().size(), 1u);
  EXPECT_EQ(chain.effects()[0].get(), old);
  EXPECT_FALSE(chain.effects()[0]->is_enabled());
  EXPECT_EQ(probe.resets, resets_before + 1);
}

// The replacement holds two like gains and the old chain only one. The first takes the old object
// and the second keeps its own; handing out the old one twice would put one object at two
// positions.
TEST(ReplaceReusingEffects, EachOldEffectIsReusedOnce) {
  EffectChain chain;
  chain.add_effect(create_effect("gain"));
  const Effect* old = chain.effects()[0].get();
  EffectChain replacement;
  replacement.add_effect(create_effect("gain"));
  replacement.add_effect(create_effect("gain"));
  const Effect* second = replacement.effects()[1].get();

  chain.replace_reusing_effects(std::move(replacement), std::nullopt);
  ASSERT_EQ(chain.effects().size(), 2u);
  EXPECT_EQ(chain.effects()[0].get(), old);
  EXPECT_EQ(chain.effects()[1].get(), second);
}

// A trim, a parallel of two branches (an LFO sways the clean one's gain), a blend and a pitch shift.
constexpr std::string_view kSwayingGraph =
    R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"swaying","revision":1,)"
    R"("metadata":{"name":"Swaying"},"compatibility":{"minimum_app_version":"1.0.0",)"
    R"("required_effects":["gain","pitch_shift"]},)"
    R"("graph":{"root":"main","nodes":[{"kind":"serial","id":"main","children":["trim","split","mixer","shift"]},)"
    R"({"kind":"effect","id":"trim","type":"gain","params":{"gain_db":-2}},)"
    R"({"kind":"parallel","id":"split","branches":[{"node":"warm","gain_db":-6,"pan":0},)"
    R"({"node":"clean","gain_db":-6,"pan":0}]},)"
    R"({"kind":"effect","id":"warm","type":"gain","params":{"gain_db":-1}},)"
    R"({"kind":"effect","id":"clean","type":"gain","params":{"gain_db":0}},)"
    R"({"kind":"blend","id":"mixer","wet":"shade","mix":0.5,"curve":"linear"},)"
    R"({"kind":"effect","id":"shade","type":"gain","params":{"gain_db":-4}},)"
    R"({"kind":"effect","id":"shift","type":"pitch_shift",)"
    R"("params":{"semitones":2,"grain_size_ms":50,"transient_preserve":0.5}}]},)"
    R"("output":{"gain_db":0},)"
    R"("control":{"modulators":[{"type":"lfo","id":"sway","shape":"sine","rate_hz":2,"phase":0,)"
    R"("polarity":"bipolar","targets":[{"node":"split","branch":"clean","param":"gain_db","depth":1.5,)"
    R"("min":-9,"max":-3}]}]}})";

const Effect* effect_with_id(const EffectChain& chain, std::string_view id) {
  for (const auto& effect : chain.effects()) {
    if (effect->instance_id() == id) return effect.get();
  }
  // Reports the missing id and returns null, so a caller gets a failure with the name in it.
  ADD_FAILURE() << "no effect " << id;
  return nullptr;
}

// Each typed record sounds as the document's live edit applied under exclusive access
// (`plan_daze_graph_edit`): a twin edited that way plays the same samples from the edit on. A gain
// or mix glides there over 32 samples and the LFO swaying a branch goes on with its phase; a pitch
// shift takes its new setting with its buffers kept.
TEST(TypedPlanEdits, SoundAsTheDocumentsLiveEditOfTheRunningGraph) {
  using Target = ChainEdit::Target;
  // `edit` changes the document for the twin and `apply` makes the same change to the running
  // chain by a record. The two must describe the same change, as the test compares their sound.
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    // Applies the record of the edit to `running`, as whoever runs the chain takes it.
    std::function<bool(EffectChain& running)> apply;
  };
  // Returns a function rather than a record because the record needs the id of a chain that is
  // compiled only later, inside the loop. The captures are by value since they outlive this call.
  const auto value_edit = [](Target target, std::uint16_t position, float value) {
    return [=](EffectChain& running) {
      ChainEdit edit{.chain_id = running.id(), .target = target};
      edit.add(position, value);
      const ChainEditOutcome outcome = apply_chain_edit(running, edit);
      // Both conditions are needed: a record can match the chain and still have a value refused.
      return !outcome.is_stale && outcome.refused_values == 0;
    };
  };
  // The document edits address nodes by their place in the preset's list: 1 is the trim, 2 the
  // split, 5 the blend and 7 the pitch shift.
  const std::vector<Case> cases = {
      {"a branch gain the LFO sways", [](Value& d) { d["graph"]["nodes"][2]["branches"][1]["gain_db"] = -12.0; },
       [](EffectChain& running) {
         const GraphPlan& plan = *running.plan();
         // A branch gain is addressed by its slot in the plan, so the slot is looked up by the
         // branch's name instead of being assumed.
         const auto clean =
             std::ranges::find_if(plan.branch_bindings, [](const BranchBinding& b) { return b.branch == "clean"; });
         ChainEdit edit{.chain_id = running.id(), .target = Target::kBranchGainsDb};
         edit.add(clean->gain, -12.0f);
         return !apply_chain_edit(running, edit).is_stale;
       }},
      {"a blend mix", [](Value& d) { d["graph"]["nodes"][5]["mix"] = 0.75; },
       value_edit(Target::kBlendMixes, 0, 0.75f)},
      {"the output gain", [](Value& d) { d["output"]["gain_db"] = -6.0; }, value_edit(Target::kOutputGainDb, 0, -6.0f)},
      {"a bypass", [](Value& d) { d["graph"]["nodes"][1]["bypass"] = true; },
       [](EffectChain& running) {
         ChainEdit edit{
             .chain_id = running.id(), .effect = effect_with_id(running, "trim"), .target = Target::kEffectBypass};
         edit.add(0, 1.0f);
         return !apply_chain_edit(running, edit).is_stale;
       }},
      {"a pitch shift's setting", [](Value& d) { d["graph"]["nodes"][7]["params"]["semitones"] = 5.0; },
       [](EffectChain& running) {
         // `takes_place` is not set here: the donor brings a setting to the running pitch shift
         // and does not replace it.
         ChainReplacement change;
         change.expected_chain_id = running.id();
         change.donor = create_effect("pitch_shift");
         // Grain size and transient share repeat the authored values, so that only the semitones
         // change from 2 to 5.
         const Value setting{{"semitones", 5.0}, {"grain_size_ms", 50.0}, {"transient_preserve", 0.5}};
         EXPECT_TRUE(change.donor->set_params(setting));
         change.target = effect_with_id(running, "shift");
         return EffectChain::install(running, change);
       }},
  };
  const Value authored = Value::parse(kSwayingGraph);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = DspPresetDocumentV2::deserialize(authored);
    ASSERT_TRUE(before.has_value()) << before.error();
    // Both chains come from the same document and get the same rate, so a difference in sound can
    // only stem from how the edit was made.
    EffectChain running = compile(*before);
    EffectChain twin = compile(*before);
    running.prepare(48000);
    twin.prepare(48000);
    // Shared by all calls of `play`, so the sine goes on without a jump: after 20 blocks the
    // second call starts at sample 9600.
    std::size_t position = 0;
    // Plays the same input through both chains and returns the largest difference between any two
    // samples.
    const auto play = [&](int blocks) {
      float largest = 0.0f;
      for (int b = 0; b < blocks; ++b, position += 480) {
        std::vector<float> heard(480);
        for (std::size_t i = 0; i < heard.size(); ++i) {
          heard[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(position + i) / 48000.0f);
        }
        // Copied before processing, because both chains overwrite their block.
        std::vector<float> want = heard;
        running.process_in_place(heard, 48000);
        twin.process_in_place(want, 48000);
        for (std::size_t i = 0; i < heard.size(); ++i) largest = std::max(largest, std::fabs(heard[i] - want[i]));
      }
      return largest;
    };
    // The chains must match exactly before the edit, or the comparison after it would prove
    // nothing. The 20 blocks also move the 2 Hz LFO 0.4 of a cycle on, so a restarted phase would
    // be heard.
    ASSERT_LE(play(20), 0.0f);
    // A fresh copy for each case, so the edits do not pile up.
    Value edited = authored;
    c.edit(edited);
    auto after = DspPresetDocumentV2::deserialize(edited);
    ASSERT_TRUE(after.has_value()) << after.error();
    // Both edits fall between the same two blocks, which makes them start at the same sample.
    ASSERT_TRUE(c.apply(running));
    ASSERT_TRUE(plan_daze_graph_edit(twin, diff_graph_presets_for_daze_edit(*before, *after)));
    // 40 blocks are 0.4 seconds, long enough for the 32-sample glides to end and for the LFO to
    // run another 0.8 of a cycle.
    EXPECT_LE(play(40), 1e-6f);
  }
}

// Installing a change laid out against the running chain moves pointers alone; a change that no
// longer fits the running chain (another id, a kept effect gone, another rate) is refused and
// leaves both sides as they were, but for one prepared for another rate that a control thread,
// which may allocate, installs: it is prepared for the running chain's rate first.
TEST(InstallChainReplacement, KeepsTheNamedEffectsOrRefusesAChangeThatNoLongerFits) {
  // `spoil` receives a change that fits and breaks one thing in it, so a refusal has a single
  // cause.
  struct Case {
    std::string name;
    std::function<void(ChainReplacement&, const EffectChain& running)> spoil;
    bool may_allocate;
    bool want_installed;
  };
  // Used by two cases that differ only in `may_allocate`, which shows that this flag alone decides
  // whether the wrong rate is refused or corrected.
  const auto other_rate = [](ChainReplacement& change, const EffectChain&) { change.chain.prepare(44100); };
  // The wrong id and the missing effect are tried with `may_allocate` set, so it is clear that
  // permission to allocate does not rescue them.
  const std::vector<Case> cases = {
      {"laid out against the running chain", [](ChainReplacement&, const EffectChain&) {}, false, true},
      {"made against another chain id",
       [](ChainReplacement& change, const EffectChain& running) { change.expected_chain_id = running.id() + 1000; },
       true, false},
      {"keeping an effect the chain no longer holds",
       [](ChainReplacement& change, const EffectChain&) { change.kept[0] = change.chain.effects()[2].get(); }, true,
       false},
      {"prepared for another rate", other_rate, false, false},
      {"prepared for another rate, on a control thread", other_rate, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain running = compile(three_node_document());
    running.prepare(48000);
    const std::vector<const Effect*> before = objects(running);
    const std::uint64_t running_id = running.id();
    ChainReplacement change;
    change.expected_chain_id = running.id();
    change.chain = compile(three_node_document(-6.0));
    change.chain.prepare(48000);
    // One entry for each effect of the new chain, in its order: a pointer names the running effect
    // to keep at that position, and null lets the incoming effect stand.
    change.kept = {before[0], before[1], nullptr};
    // Recorded before the install, which exchanges effects between the two sides.
    const std::vector<const Effect*> incoming = objects(change.chain);
    const std::uint64_t new_id = change.chain.id();
    c.spoil(change, running);

    ASSERT_EQ(EffectChain::install(running, change, c.may_allocate), c.want_installed);
    if (!c.want_installed) {
      // A refusal must leave the running chain with its effects and its id, ready to play on.
      EXPECT_EQ(objects(running), before);
      EXPECT_EQ(running.id(), running_id);
      continue;
    }
    EXPECT_EQ(objects(running), (std::vector<const Effect*>{before[0], before[1], incoming[2]}));
    EXPECT_EQ(running.id(), new_id);
    EXPECT_NEAR(running.effects()[2]->params()["gain_db"].get<double>(), -6.0, 1e-6);
    // What the running chain let go of goes back with the change: the replaced gain and the two
    // effects the kept ones stood in for.
    EXPECT_EQ(objects(change.chain), (std::vector<const Effect*>{incoming[0], incoming[1], before[2]}));
  }
}

// A swap for a chain nobody plays (A/B slot B while slot A plays) is laid out for the rate it will
// run at, which is not the rate the chain it replaces last ran at: whoever installs it, the runner
// included, takes it as it is. Without that rate it misfits the chain it replaces, as any other.
TEST(InstallChainReplacement, ASwapLaidOutForTheRateAnUnplayedChainRunsAtNextComesInAsItIs) {
  // `runs_at` is the rate the swapped-in chain will play at; 0 means that none was given.
  struct Case {
    const char* name;
    std::uint32_t runs_at;
    bool may_allocate;
    bool want_installed;
    std::uint32_t want_rate;
  };
  // The first two cases differ only in the thread and expect the same result, so even a control
  // thread must not prepare the chain again for the old rate. The third leaves the rate out and is
  // refused for the mismatch.
  for (const Case c : {Case{"by the runner", 44100, false, true, 44100},
                       Case{"by a control thread", 44100, true, true, 44100},
                       Case{"without the rate, by the runner", 0, false, false, 48000}}) {
    SCOPED_TRACE(c.name);
    EffectChain running = compile(three_node_document());
    // Prepared and played at 48000, so the chain to be replaced really has another rate than the
    // swap.
    running.prepare(48000);
    std::vector<float> block(480, 0.1f);
    running.process_in_place(block, 48000);
    const std::uint64_t running_id = running.id();
    EffectChain next = compile(three_node_document(-6.0));
    const std::uint64_t new_id = next.id();
    ChainReplacement change;
    change.expected_chain_id = running.id();
    // The reading asks for 44100, the rate the swap is to be laid out for.
    const SwapReading reading{.rate = 44100, .largest_block = 0, .is_sounding = true};
    change.swap = EffectChain::prepare_swap(std::move(next), reading, false);
    change.runs_at = c.runs_at;

    ASSERT_EQ(EffectChain::install(running, change, c.may_allocate), c.want_installed);
    EXPECT_EQ(running.id(), c.want_installed ? new_id : running_id);
    // 44100 shows that the swap came in as it was laid out; 48000 shows that the refused one
    // changed nothing.
    EXPECT_EQ(running.prepared_rate(), c.want_rate);
  }
}

// A setting the running effect cannot take live comes as a whole effect of its type that takes its
// place: the chain keeps its id, plan and the running effect's enabled flag, and the effect it let
// go of goes back with the change. One of another type, or laid out for another rate on the
// runner, is refused and changes nothing; a control thread lays the rate out itself.
TEST(InstallChainReplacement, AWholeEffectTakesTheRunningOnesPlace) {
  // `laid_out_for` is the donor's rate, while the running chain is at 48000 throughout.
  struct Case {
    const char* name;
    const char* running_type;
    const char* donor_type;
    const char* param;
    double value;
    std::uint32_t laid_out_for;
    bool may_allocate;
    bool want_installed;
  };
  // The donor of another type has the right rate and may allocate, so only its type can cause the
  // refusal. The two reverb cases differ in `may_allocate` alone.
  for (const Case c : {Case{"of the delay's type", "delay", "delay", "delay_ms", 400.0, 48000, false, true},
                       Case{"of another type", "delay", "gain", "gain_db", -6.0, 48000, true, false},
                       Case{"for another rate, by the runner", "reverb_ir_v2", "reverb_ir_v2", "predelay_ms", 40.0,
                            44100, false, false},
                       Case{"for another rate, by a control thread", "reverb_ir_v2", "reverb_ir_v2", "predelay_ms",
                            40.0, 44100, true, true}}) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the type of the middle effect varies.
    DspPresetDocumentV2 document = testing::document_of(testing::graph_of(
        "main", {testing::serial_node("main", {"a", "d", "b"}), effect_node("a", "gain", Value{{"gain_db", -3.0}}),
                 effect_node("d", c.running_type), effect_node("b", "gain", Value{{"gain_db", 0.0}})}));
    EffectChain running = compile(document);
    running.prepare(48000);
    std::vector<float> block(480, 0.1f);
    running.process_in_place(block, 48000);
    const std::vector<const Effect*> before = objects(running);
    const std::uint64_t running_id = running.id();
    // Changed after the chain was set up while the donor is left as created, so the check below
    // shows that the flag comes from the running effect.
    running.effects()[1]->set_enabled(false);  // a bypass queued since the control side looked

    std::unique_ptr<Effect> inner = create_any_effect(c.donor_type);
    ASSERT_TRUE(inner);
    // Starts from the donor's own parameters and changes one, so the setting is complete for
    // whichever type the case names.
    Value params = inner->params();
    params[c.param] = c.value;
    ASSERT_TRUE(inner->set_params(params));
    inner->set_sample_rate(c.laid_out_for);
    ChainReplacement change;
    change.expected_chain_id = running.id();
    change.donor = std::make_unique<IdentifiedEffect>("d", std::move(inner));
    // Kept because `change.donor` holds the replaced effect after a successful install.
    const Effect* incoming = change.donor.get();
    change.target = before[1];
    change.target_index = 1;
    // With this set the donor object itself moves into the chain, where otherwise only its setting
    // would be taken over.
    change.takes_place = true;

    ASSERT_EQ(EffectChain::install(running, change, c.may_allocate), c.want_installed);
    // Checked for both outcomes: unlike a whole new chain, a single exchanged effect does not give
    // the chain a new id.
    EXPECT_EQ(running.id(), running_id);
    if (!c.want_installed) {
      EXPECT_EQ(objects(running), before);
      continue;
    }
    EXPECT_EQ(objects(running), (std::vector<const Effect*>{before[0], incoming, before[2]}));
    // The two objects have traded places, so the old effect leaves with the change and can be
    // freed by whoever holds it, not by the thread that installed it.
    EXPECT_EQ(change.donor.get(), before[1]);
    EXPECT_FALSE(running.effects()[1]->is_enabled());
    EXPECT_EQ(running.effects()[1]->params()[c.param], c.value);
    // For the donor laid out for 44100 this shows that the control thread's install brought it to
    // the chain's rate.
    EXPECT_FALSE(running.effects()[1]->needs_rate_rebuild(48000));
    running.process_in_place(block, 48000);  // the plan runs over it
  }
}

}  // namespace
}  // namespace kivo::dsp::chain_edits_test
