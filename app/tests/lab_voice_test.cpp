// Saving the lab's voice as a preset, live parameter edits of the running voice
// (the ring and the way beside it) and the key parameters of presets, plus the
// dispatcher's small commands; on a temporary data folder, a manual clock and
// the live session's state without devices.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/inference/diagnostics/install_receipt.h"
#include "app/labs/lab/key_params.h"
#include "app/labs/lab/lab_draft.h"
#include "app/labs/lab/lab_edits.h"
#include "app/labs/lab/lab_save.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/shell/dispatcher/dispatcher_commands.h"
#include "config_test_support.h"
#include "control_test_support.h"
#include "lab_test_support.h"
#include "platform/registry_store.h"
#include "preset_test_support.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app::lab_voice_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using control_testing::control_state_at_launch;

// Calls the lab's functions directly on a LiveVoice without devices, so a test plays the audio
// engine's part where one is needed. The tests of live edits install a chain in live_effect_chain,
// take its id as the activation id, call update_effect_param and read the parameters back from the
// chain. The fixture switches edits through the ring off, so they go beside it unless a test
// switches them on. The saving tests work through the draft in lab_ and the preset files of a
// temporary folder.
Value parsed(const std::string& text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// What `act` returns, called while another thread holds the live slot as the engine does for a
// block; the hold is released only once `act` returned, so an act that took the chain's lock would
// never return.
template <typename Act>
auto while_the_engine_holds(LiveVoice& live, Act act) {
  // Two flags make the order certain: `held` says that the engine thread has the chain, `done`
  // that it may let go of it.
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread engine([&] {
    // The hold lives until the lambda ends, which is after `done` was set and so after `act`
    // returned.
    auto running = live.state().live_effect_chain->lock_to_run();
    held.store(true);
    held.notify_one();
    done.wait(false);
  });
  // Without this wait `act` could finish before the engine thread had the chain, and the test
  // would pass without proving anything.
  held.wait(false);
  auto result = act();
  done.store(true);
  done.notify_one();
  // Joined before returning, since the thread refers to locals of this function; it also means
  // that the chain is free again when the caller reads it.
  engine.join();
  return result;
}

// Gives each test its own draft, live voice and data folder. Two things belong to the whole
// process instead, the presets variable and the flag that lets edits into the ring; SetUp
// remembers both and TearDown puts them back, so that no test depends on which ran before it.
class LabVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = &control_state_at_launch();
    *hold(lab_->draft) = LabDraft{};
    const char* previous = std::getenv("KIVORVC_PRESETS_DIR");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (previous != nullptr) saved_factory_ = previous;
    const fs::path factory = folder_.data() / "factory";
    // One factory voice, written before the folders are resolved, so that factory_id() has
    // something to find.
    testing::write_file(factory / "banana.json", testing::legacy_voice_text("Banana"));
    ::setenv("KIVORVC_PRESETS_DIR", factory.c_str(), 1);
    auto dirs = resolve_dsp_preset_dirs(paths_);
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
    // Returns the earlier state, which TearDown restores. With the flag off an edit takes the way
    // beside the ring; the ring test switches it on for itself.
    edits_were_accepting_ = dsp::set_daze_edits_accepting(false);
  }
  void TearDown() override {
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    *hold(lab_->draft) = LabDraft{};
    dsp::set_daze_edits_accepting(edits_were_accepting_);
  }

  // Stores `document` with its content hash made again.
  void store(dsp::DspPresetDocumentV1 document) {
    // Finalizing changes the document in place. The parameter is a copy, so the caller's document
    // keeps its old hash.
    auto finalized = finalize_user_preset_document(document);
    ASSERT_TRUE(finalized.has_value()) << finalized.error();
    testing::write_file(dirs_.user_dir / (document.document_id + ".json"),
                        document.serialize(base::json::Layout::kPretty));
  }

  std::string factory_id() {
    // The id is looked up in the library instead of being written out here, as the voice's file is
    // in the legacy form.
    for (const DspPresetEntry& entry : collect_dsp_presets(dirs_).presets) {
      if (entry.isFactory) return entry.id;
    }
    return "";
  }

  // The draft is held only during the search, so the hold is gone before the index reaches the
  // edit it is an argument of.
  std::size_t index_of(std::string_view type) {
    auto draft = hold(lab_->draft);
    for (std::size_t i = 0; i < draft->effects.size(); ++i) {
      if (draft->effects[i].effect->type_id() == type) return i;
    }
    // An absent type gives the size, one past the last index, so an edit made with it names no
    // effect.
    return draft->effects.size();
  }

  // No id opens a draft without a stored source, which is what the new voice test starts from.
  void open(std::optional<std::string> id) {
    auto opened = open_lab_draft(*lab_, *live_, *clock_, paths_, id, LabReplyKind::kInfo);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }

  const base::Clock* clock_ = nullptr;
  // lab_ stays above live_ and folder_ above paths_: members are initialized in the order of
  // declaration, and each second one is built from the first.
  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice(lab_);
  control_testing::TempDataFolder folder_;
  platform::Paths paths_ = folder_.paths();
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
  bool edits_were_accepting_ = false;
};

// ---- saving the lab voice
// -------------------------------------------------------------------------

TEST_F(LabVoiceTest, NewVoiceFromAnEmptyDraft) {
  open(std::nullopt);
  // The draft of a blank lab lists effects, but none is enabled, and a voice without a single one
  // is refused.
  EXPECT_EQ(save_lab_voice(*lab_, *clock_, paths_, "Echo", "", false).error(),
            "Enable at least one effect before saving this voice.");
  ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, index_of("reverb"), true).has_value());
  // An effect is on by now, so this refusal is about the name alone, of which no usable character
  // is left.
  EXPECT_TRUE(save_lab_voice(*lab_, *clock_, paths_, "!!!", "", false).error().starts_with("Invalid preset name: "));

  // The outer blanks and the "!" go, which leaves "Big Room". The line break in the icon goes
  // before the cut: cutting to four characters first would have left three moons.
  auto saved = save_lab_voice(*lab_, *clock_, paths_, "  Big Room! ",
                              "\U0001F319\U0001F319\n\U0001F319\U0001F319\U0001F319\U0001F319", false);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->name, "Big Room");
  EXPECT_EQ(saved->revision, 1u);
  // Read back from the library, so the checks below see what was stored and not the reply.
  const auto record = find_dsp_preset(dirs_, saved->id);
  ASSERT_TRUE(record.has_value());
  const dsp::DspPresetDocumentV1& document = record->document;
  EXPECT_EQ(document.metadata.description, "Custom voice");
  EXPECT_EQ(document.metadata.category, "custom");
  EXPECT_EQ(document.metadata.tags, std::vector<std::string>{"custom"});
  EXPECT_EQ(document.metadata.cpu_tier, "medium");
  EXPECT_EQ(document.metadata.icon,
            "\U0001F319\U0001F319\U0001F319\U0001F319");  // six, the first four kept
  // Only the effect that was switched on is stored; the draft's other entries are off and have no
  // source that would carry them.
  ASSERT_EQ(document.chain.size(), 1u);
  EXPECT_EQ(document.chain[0].type, "reverb");
  ASSERT_TRUE(document.public_provenance.has_value());
  // The origin is recorded even though no preset was opened: it is an id that the library does not
  // know and that differs from the new voice's own.
  ASSERT_TRUE(document.public_provenance->forked_from.has_value());
  EXPECT_NE(*document.public_provenance->forked_from, saved->id);
  EXPECT_FALSE(find_dsp_preset(dirs_, *document.public_provenance->forked_from).has_value());

  // The lab continues with a clean draft of what was stored.
  const Value info = parsed(snapshot_lab_draft(*lab_));
  EXPECT_EQ(info["sourceId"], saved->id);
  EXPECT_EQ(info["canUpdateSource"], true);
  EXPECT_EQ(info["hasUnsavedChanges"], false);
  // The clean draft is in the configuration on disk too, not just in the workspace in memory.
  EXPECT_EQ(read_app_config_locked(paths_).lab.draft->source_document->document_id, saved->id);
}

TEST_F(LabVoiceTest, RevisionsOfUserAndFactorySources) {
  // Saved without "as new", a user voice keeps its id and counts on, from revision 3 to 4.
  store(testing::v1_document("dsp-a", 3, "Alpha"));
  open(std::string("dsp-a"));
  auto revised = save_lab_voice(*lab_, *clock_, paths_, "Alpha", "A", false);
  ASSERT_TRUE(revised.has_value()) << revised.error();
  EXPECT_EQ(revised->id, "dsp-a");
  EXPECT_EQ(revised->revision, 4u);

  const std::string factory = factory_id();
  ASSERT_FALSE(factory.empty());
  open(factory);
  // The refusal leaves the draft as it was, so the next call can save the same draft as a new
  // voice without opening it again.
  EXPECT_EQ(save_lab_voice(*lab_, *clock_, paths_, "Mine", "", false).error(),
            "factory voices are read-only; save this draft as a new voice");
  auto copy = save_lab_voice(*lab_, *clock_, paths_, "Mine", "", true);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  // A copy gets an id of its own and starts at revision 1, whatever the revision of its source;
  // the source remains named as its origin.
  EXPECT_EQ(copy->revision, 1u);
  EXPECT_EQ(find_dsp_preset(dirs_, copy->id)->document.public_provenance->forked_from, factory);
}

TEST_F(LabVoiceTest, SourceCarriedEffectsAndControlsThatNoLongerFit) {
  dsp::DspPresetDocumentV1 source = testing::v1_document("dsp-s", 1, "Source");
  // Off already in the source, so this effect tests that a save carries entries nobody touched in
  // the lab.
  source.chain.push_back(dsp::DspEffectDocument{"echo", "delay", false, Value::object()});
  // One control fits, one names a parameter that the gain lacks and one an instance that is not in
  // the chain; only the first may reach the saved voice.
  source.metadata.controls = {{source.chain[0].effect_instance_id, "gain_db", "Level", -12.0, 12.0, 0.5},
                              {source.chain[0].effect_instance_id, "missing", "Gone", 0.0, 1.0, 0.1},
                              {"nowhere", "gain_db", "Elsewhere", 0.0, 1.0, 0.1}};
  *hold(lab_->draft) = lab_draft_from_document(source, false);
  ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, 0, false).has_value());  // every entry off now
  // Unlike the blank draft, this one saves with every effect off, because its entries come from
  // the source document.
  auto saved = save_lab_voice(*lab_, *clock_, paths_, "Carried", "", true);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const dsp::DspPresetDocumentV1 document = find_dsp_preset(dirs_, saved->id)->document;
  ASSERT_EQ(document.chain.size(), 2u);
  EXPECT_FALSE(document.chain[0].enabled);
  EXPECT_EQ(document.chain[1].type, "delay");
  EXPECT_FALSE(document.chain[1].enabled);
  ASSERT_EQ(document.metadata.controls.size(), 1u);
  EXPECT_EQ(document.metadata.controls[0].label, "Level");
  // Sorted by type, not in chain order, which is gain and then delay; effects that are switched
  // off count as required too.
  EXPECT_EQ(document.compatibility.required_effects, (std::vector<std::string>{"delay", "gain"}));
  EXPECT_EQ(document.public_provenance->forked_from, "dsp-s");
}

// ---- live parameter edits
// ----------------------------------------------------------------------------

// A classic chain of the given (instance id, type, params) effects.
dsp::EffectChain running_chain(const std::vector<dsp::EffectConfig>& effects) {
  dsp::VoicePreset preset;
  preset.name = "Test";
  preset.effects = effects;
  // Goes through the preset path, so the effects get their instance ids and parameters as those of
  // a loaded voice do. A failure is recorded and gives an empty chain, since this function cannot
  // use ASSERT.
  auto chain = instantiate_dsp_preset(preset);
  EXPECT_TRUE(chain.has_value()) << (chain ? "" : chain.error());
  return chain ? std::move(*chain) : dsp::EffectChain();
}

Value running_params(LiveVoice& live, std::string_view instance) {
  // Takes the chain's lock itself, so a caller must have let go of the chain first.
  auto running = live.state().live_effect_chain->lock();
  for (const auto& effect : running->effects()) {
    if (effect->instance_id() == instance) return effect->params();
  }
  // A null value for an unknown instance equals no expected number, so the check in the test
  // fails.
  return Value();
}

// The id as decimal text, the form in which the page sends it back. Tests take it after installing
// their chain, as it names that chain and no other.
std::string running_id(LiveVoice& live) { return std::to_string(live.state().live_effect_chain->lock()->id()); }

// The first catalogue effect with an integer parameter: its type and key.
std::pair<std::string, std::string> integer_parameter() {
  // Searched for, so that the test follows the catalogue as it changes; an empty pair means that
  // no effect has such a parameter, and the caller asserts against it.
  for (std::string_view type : lab_effect_catalogue()) {
    // Kept in a local because items() only refers to the value it walks over; a temporary would be
    // gone while the loop runs.
    const Value params = dsp::create_effect(type)->params();
    for (const auto& [key, value] : params.items()) {
      if (value.is_number_integer()) return {std::string(type), key};
    }
  }
  return {};
}

TEST(ActivationIds, OnlyUnsignedDecimalsRead) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // One leading plus is read, while a blank is not skipped and a minus is not taken.
  // 18446744073709551615 is the largest 64-bit number; one more gives nothing instead of wrapping
  // round to 0.
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"-42", std::nullopt},
      {"4x2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 42", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_activation_id(c.text), c.want);
  }
}

// A parameter that only the effect's reader takes (the compressor declares no typed ones), a typed
// one of a second-generation effect, and one whose change needs memory laid out anew (a whole
// effect then takes the running one's place) reach the running effect while the engine holds the
// chain's lock for a block: the edit waits for no lock of the engine's, is in force once the engine
// took it, and the chain keeps the id the page's controls name.
TEST_F(LabVoiceTest, AParameterReachesTheRunningEffectWithoutTheChainsLock) {
  struct Case {
    std::string name;
    std::string type;
    std::string param;
    double value;
  };
  // Each value is exact in binary, as a float and as a double, so the test can compare with ==
  // whichever of the two an effect keeps.
  const std::vector<Case> cases = {{"ratio", "compressor", "ratio", 6.0},
                                   {"threshold", "compressor", "threshold_db", -30.0},
                                   {"robot mix", "robot_v2", "mix", 0.5},
                                   {"pitch", "pitch_v2", "semitones", 3.0},
                                   {"delay time", "delay", "delay_ms", 400.0},
                                   {"vocoder bands", "vocoder", "num_bands", 24.0},
                                   {"reverb decay", "reverb_ir", "decay_scale", 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind of effect decides how the chain is built: a one-effect graph compiled from a
    // document, or a classic chain with the effect's own defaults. Both name the effect "c1", so
    // the edit below is the same for both.
    if (dsp::is_v2_effect_type(c.type)) {
      // Second-generation effects run in voice graphs only.
      const std::string text = R"({"schema": "kivo-live:dsp-preset", "schema_version": 3, "document_id": "one",
        "revision": 1, "metadata": {"name": "One"},
        "compatibility": {"minimum_app_version": "1.4.0", "required_effects": [")" +
                               c.type + R"("]},
        "graph": {"root": "chain", "nodes": [{"kind": "serial", "id": "chain", "children": ["c1"]},
          {"kind": "effect", "id": "c1", "type": ")" +
                               c.type + R"(", "params": {}}]}})";
      auto document = dsp::DspPresetDocumentV2::deserialize(parsed(text));
      ASSERT_TRUE(document.has_value()) << document.error();
      auto chain = compile_daze_voice_graph(*document);
      ASSERT_TRUE(chain.has_value()) << chain.error();
      *live_->state().live_effect_chain->lock() = std::move(*chain);
    } else {
      *live_->state().live_effect_chain->lock() =
          running_chain({{"c1", c.type, true, dsp::create_any_effect(c.type)->params()}});
    }
    // Taken only now that either branch has installed its chain; the edit must leave this id as it
    // is.
    const std::string id = running_id(*live_);
    const auto result = while_the_engine_holds(
        *live_, [&] { return update_effect_param(*lab_, *live_, {c.type, c.param, c.value, "c1", id}); });
    ASSERT_TRUE(result.has_value()) << result.error();
    // No block was processed since the edit: the value is there as soon as the engine has let go
    // of the chain and it is locked again. Reading a double also covers a parameter kept as an
    // integer, such as the 24 bands.
    EXPECT_EQ(running_params(*live_, "c1")[c.param].get<double>(), c.value);
    // Even where a whole effect was exchanged the id stays, otherwise the controls on the page
    // would be refused at their next move.
    EXPECT_EQ(running_id(*live_), id);
  }
}

TEST_F(LabVoiceTest, PathBesideTheRingComparesTheActivationTextAndConvertsNumbers) {
  const auto [integer_type, integer_key] = integer_parameter();
  ASSERT_FALSE(integer_type.empty());
  // The cases below rely on this: another gain would blur which one is first in the chain, and a
  // tremolo would make the absent effect present.
  ASSERT_NE(integer_type, "gain");
  ASSERT_NE(integer_type, "tremolo");
  *live_->state().live_effect_chain->lock() =
      running_chain({{"g1", "gain", true, Value{{"gain_db", -3.0}}},
                     {"g2", "gain", true, Value{{"gain_db", -3.0}}},
                     {"i1", integer_type, true, dsp::create_effect(integer_type)->params()}});
  const std::string id = running_id(*live_);
  struct Case {
    std::string name;
    EffectParamUpdate update;
    std::string want;
  };
  // Beside the ring the id is compared as text, so a plus before the right number is refused here,
  // although read_activation_id reads it and the ring path accepts it.
  const std::vector<Case> cases = {
      {"'+' and the id", {"gain", "gain_db", -6.0, "g1", "+" + id}, std::string(kSelectedVoiceChangedText)},
      {"negative id", {"gain", "gain_db", -6.0, "g1", "-42"}, std::string(kSelectedVoiceChangedText)},
      {"not a number", {"gain", "gain_db", -6.0, "g1", "4x2"}, std::string(kSelectedVoiceChangedText)},
      {"empty id", {"gain", "gain_db", -6.0, "g1", ""}, std::string(kSelectedVoiceChangedText)},
      {"lone plus", {"gain", "gain_db", -6.0, "g1", "+"}, std::string(kSelectedVoiceChangedText)},
      {"older id", {"gain", "gain_db", -6.0, "g1", "0"}, std::string(kSelectedVoiceChangedText)},
      {"absent effect", {"tremolo", "depth", 0.5, std::nullopt, id}, "Effect 'tremolo' not found in pipeline"},
      {"absent instance", {"gain", "gain_db", -6.0, "g9", id}, "Effect 'gain' not found in pipeline"},
      {"unknown parameter", {"gain", "volume", -6.0, std::nullopt, id}, "Unknown effect parameter"},
      {"2.5 for an integer", {integer_type, integer_key, 2.5, std::nullopt, id}, "Parameter requires"},
      {"not finite", {"gain", "gain_db", std::nan(""), std::nullopt, id}, "Parameter must be finite"},
      {"unknown macro", {"macro", "nope", 0.5, std::nullopt, std::nullopt}, "[CONTROL_MACRO_UNAVAILABLE]"},
  };
  // A marker for the loop: a successful edit clears the combination, a refused one must leave it.
  live_->state().library_voice->set_combination(std::string("combo"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = update_effect_param(*lab_, *live_, c.update);
    ASSERT_FALSE(updated.has_value());
    // Only the start is compared, as some messages may go on with details of the parameter.
    EXPECT_TRUE(updated.error().starts_with(c.want)) << updated.error();
  }
  EXPECT_EQ(live_->state().library_voice->combination(),
            "combo");  // kept by every failure
  EXPECT_EQ(running_params(*live_, "g1")["gain_db"], -3.0);

  // Without an instance id the first gain in chain order changes; no activation
  // id skips the check.
  EXPECT_EQ(update_effect_param(*lab_, *live_, {"gain", "gain_db", -6.0, std::nullopt, std::nullopt}).value(),
            "Updated gain.gain_db");
  EXPECT_EQ(running_params(*live_, "g1")["gain_db"], -6.0);
  EXPECT_EQ(running_params(*live_, "g2")["gain_db"], -3.0);
  // The first edit that succeeds clears the marker, as the voice no longer is the combination that
  // was chosen.
  EXPECT_EQ(live_->state().library_voice->combination(), std::nullopt);
  EXPECT_TRUE(update_effect_param(*lab_, *live_, {"gain", "gain_db", -9.0, "g2", id}).has_value());
  EXPECT_EQ(running_params(*live_, "g2")["gain_db"], -9.0);

  // A busy voice switch refuses every move.
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  // The lease lasts to the end of the test, so this check has to stay last; the same move with g2
  // and this id succeeded just above.
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(update_effect_param(*lab_, *live_, {"gain", "gain_db", -1.0, "g2", id}).error(),
            kVoiceActivationBusyText);
}

// The engine holds the running chain for every block: a move beside the ring is answered while it
// does (a way that took the chain's lock would never return here) and reaches the effect at the
// engine's next block.
TEST_F(LabVoiceTest, AMoveBesideTheRingWaitsForNoBlockOfTheEngine) {
  *live_->state().live_effect_chain->lock() = running_chain({{"g1", "gain", true, Value{{"gain_db", -3.0}}}});
  const std::string id = running_id(*live_);
  auto updated =
      while_the_engine_holds(*live_, [&] { return update_effect_param(*lab_, *live_, {"gain", "gain_db", -12.0, "g1", id}); });
  ASSERT_TRUE(updated.has_value()) << updated.error();
  // 480 silent frames are one 10 ms block at 48 kHz; the content does not matter, only that the
  // engine's turn comes.
  std::vector<float> block(480, 0.0f);
  // The hold is a temporary that ends with this statement, so running_params can lock the chain on
  // the next line.
  live_->state().live_effect_chain->lock_to_run()->process_in_place(block, 48000);
  EXPECT_FLOAT_EQ(running_params(*live_, "g1")["gain_db"].get<float>(), -12.0f);
}

TEST_F(LabVoiceTest, RingPathQueuesForTheAudioThreadAndDropsEditsOfAnOlderChain) {
  // Undoes what SetUp switched off. The ring is used with this flag and the switch on the next
  // line both on.
  dsp::set_daze_edits_accepting(true);
  // The old value is put back in the last line, so use only EXPECT in between: an ASSERT would
  // return early and leave the switch on for later tests.
  const bool live_edits = dsp_daze_edits_switch().exchange(true);
  *live_->state().live_effect_chain->lock() = running_chain({{"g1", "gain", true, Value{{"gain_db", -3.0}}}});
  const std::string id = running_id(*live_);

  // The ring path reads the id as a number, so the plus is accepted here, while the path beside
  // the ring refuses it.
  EXPECT_EQ(update_effect_param(*lab_, *live_, {"gain", "gain_db", -12.0, "g1", "+" + id}).value(),
            "Updated gain.gain_db");
  EXPECT_EQ(running_params(*live_, "g1")["gain_db"],
            -3.0);  // queued, not yet drained
  {
    // Plays the audio thread, which drains the ring. The scope ends the lock before running_params
    // takes it again.
    auto running = live_->state().live_effect_chain->lock();
    dsp::apply_pending_daze_edits(*running);
  }
  EXPECT_FLOAT_EQ(running_params(*live_, "g1")["gain_db"].get<float>(), -12.0f);

  // An edit made for an older chain is queued and then dropped by the drain.
  EXPECT_TRUE(update_effect_param(*lab_, *live_, {"gain", "gain_db", -20.0, "g1", "0"}).has_value());
  {
    auto running = live_->state().live_effect_chain->lock();
    dsp::apply_pending_daze_edits(*running);
  }
  EXPECT_FLOAT_EQ(running_params(*live_, "g1")["gain_db"].get<float>(), -12.0f);

  // A value below the live range takes the way beside the ring, where the effect may accept it.
  EXPECT_TRUE(update_effect_param(*lab_, *live_, {"gain", "gain_db", -50.0, "g1", id}).has_value());
  // In force without a drain, which shows that the edit did not go through the ring.
  EXPECT_FLOAT_EQ(running_params(*live_, "g1")["gain_db"].get<float>(), -50.0f);

  dsp_daze_edits_switch().store(live_edits);
}

// ---- key parameters
// -----------------------------------------------------------------------------------

TEST_F(LabVoiceTest, KeyParametersBindToTheRunningChain) {
  dsp::DspPresetDocumentV1 document = testing::v1_document("dsp-k", 1, "Keys");
  const std::string gain = document.chain[0].effect_instance_id;
  // A second gain that is switched off, to show that a control binds to its instance and not to
  // the type, and also to an effect that is off.
  document.chain.push_back(dsp::DspEffectDocument{"quiet", "gain", false, Value{{"gain_db", -20.0}}});
  // Two controls share one parameter and both must be listed. The first starts at 0.1 although the
  // gain runs at -3 dB, so the listed value must not be forced into the control's range.
  document.metadata.controls = {{gain, "gain_db", "Level", 0.1, 12.0, 0.05},
                                {gain, "gain_db", "Level again", -12.0, 12.0, 0.5},
                                {"quiet", "gain_db", "Quiet", -40.0, 0.0, 1.0}};
  // store() asserts inside a function of its own, so the failure has to be passed on for the test
  // to stop.
  ASSERT_NO_FATAL_FAILURE(store(document));
  ASSERT_NO_FATAL_FAILURE(store(testing::v1_document("dsp-p", 1, "Plain")));

  // Nothing runs: every control is left out.
  const auto nothing = get_preset_key_params(*live_, paths_, "Keys");
  // The message is built only when the check fails, the one case in which error() may be read; it
  // adds the library's issues, which name a preset file that was not accepted.
  ASSERT_TRUE(nothing.has_value()) << nothing.error() << " " << [&] {
    std::string issues;
    for (const auto& issue : collect_dsp_presets(dirs_).issues) issues += issue.fileName + ": " + issue.message + "; ";
    return issues;
  }();
  // The two lookups differ while nothing runs: by name the list is empty, by id it is an error, as
  // that voice is not the live one.
  EXPECT_EQ(*nothing, "[]");
  EXPECT_EQ(get_dsp_preset_key_params(*live_, paths_, "dsp-k").error(), kSelectedVoiceChangedText);

  *live_->state().live_effect_chain->lock() = running_chain(
      {{gain, "gain", true, Value{{"gain_db", -3.0}}}, {"quiet", "gain", false, Value{{"gain_db", -20.0}}}});
  *hold(*live_->state().live_voice_id) = std::string("dsp-k");
  const std::string id = running_id(*live_);
  const auto listed = get_dsp_preset_key_params(*live_, paths_, "dsp-k");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const Value params = parsed(*listed);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0]["label"], "Level");
  EXPECT_EQ(params[0]["activationId"], id);
  EXPECT_EQ(params[0]["effect"], "gain");
  EXPECT_EQ(params[0]["currentValue"], -3.0);
  EXPECT_EQ(params[1]["label"], "Level again");
  EXPECT_EQ(params[2]["label"], "Quiet");  // switched off but running
  EXPECT_EQ(params[2]["currentValue"], -20.0);
  const std::string text = get_dsp_preset_key_params(*live_, paths_, "dsp-k").value();
  // Checked in the text, because a limit that went through a float would print as
  // 0.10000000149011612 in place of 0.1.
  EXPECT_NE(text.find(R"("min":0.1,"max":12.0,"step":0.05)"), std::string::npos) << text;
  // The order of the keys is part of the reply, and parsed values would not show it.
  EXPECT_TRUE(text.starts_with(R"([{"effectInstanceId":")" + gain + R"(","activationId":")" + id +
                               R"(","effect":"gain","param":"gain_db","label":"Level",)"))
      << text;

  // With "dsp-k" live, asking by the id of another stored voice is an error, asking by its name
  // gives an empty list, and only an unknown name is reported as not found.
  EXPECT_EQ(get_dsp_preset_key_params(*live_, paths_, "dsp-p").error(), kSelectedVoiceChangedText);
  EXPECT_EQ(get_preset_key_params(*live_, paths_, "Plain").value(), "[]");
  EXPECT_EQ(get_preset_key_params(*live_, paths_, "Nothing").error(), "DSP preset not found: Nothing");

  // The listed activation id moves the running effect.
  EXPECT_TRUE(update_effect_param(*lab_, *live_, {"gain", "gain_db", -6.0, gain, id}).has_value());
  // Read through the list again, so the edit and the listing are shown to mean the same running
  // effect.
  EXPECT_EQ(parsed(get_preset_key_params(*live_, paths_, "Keys").value())[0]["currentValue"], -6.0);
}

// A graph preset whose gain follows the macro "level".
constexpr std::string_view kLevelGraph = R"({
  "schema": "kivo-live:dsp-preset", "schema_version": 3, "document_id": "level-graph", "revision": 1,
  "metadata": {"name": "Level"},
  "compatibility": {"minimum_app_version": "1.4.0", "required_effects": ["gain"]},
  "graph": {"root": "chain", "nodes": [
    {"kind": "serial", "id": "chain", "children": ["level"]},
    {"kind": "effect", "id": "level", "type": "gain", "params": {"gain_db": 0.0}}]},
  "control": {"macros": [{"id": "level", "label": "Level", "default": 1.0,
    "targets": [{"node": "level", "param": "gain_db", "min": -24.0, "max": 0.0}]}]}})";

TEST_F(LabVoiceTest, RunningGraphMacrosComeFirstAndMoveByActivationId) {
  // Needed besides the running chain, because the key parameters are looked up by the name of a
  // stored preset.
  testing::write_file(dirs_.user_dir / "level-graph.json", kLevelGraph);
  auto document = dsp::DspPresetDocumentV2::deserialize(parsed(std::string(kLevelGraph)));
  ASSERT_TRUE(document.has_value()) << document.error();
  auto chain = compile_daze_voice_graph(*document);
  ASSERT_TRUE(chain.has_value()) << chain.error();
  *live_->state().live_effect_chain->lock() = std::move(*chain);
  const std::string id = running_id(*live_);

  const auto listed = get_preset_key_params(*live_, paths_, "Level");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // A macro is listed like an effect of type "macro" with the instance "@macro". Its range is 0 to
  // 1 in steps of 0.01, not the -24 to 0 dB of the gain it moves.
  EXPECT_EQ(*listed, R"([{"effectInstanceId":"@macro","activationId":")" + id +
                         R"(","effect":"macro","param":"level","label":"Level","min":0.0,"max":1.0,"step":0.01,)"
                         R"("currentValue":1.0}])");

  live_->state().library_voice->set_combination(std::string("combo"));
  // An outdated id is refused for a macro as for a parameter, and the combination stays; the same
  // move with the running id then clears it.
  EXPECT_EQ(update_effect_param(*lab_, *live_, {"macro", "level", 0.5, std::nullopt, "0"}).error(),
            kSelectedVoiceChangedText);
  EXPECT_EQ(live_->state().library_voice->combination(), "combo");
  EXPECT_EQ(update_effect_param(*lab_, *live_, {"macro", "level", 0.5, std::nullopt, id}).value(),
            "Updated macro level");
  EXPECT_EQ(live_->state().library_voice->combination(), std::nullopt);
  // The list gives the macro's own position, not the decibels that the gain has reached.
  EXPECT_EQ(parsed(get_preset_key_params(*live_, paths_, "Level").value())[0]["currentValue"], 0.5);
}

// ---- the dispatcher's small commands
// ----------------------------------------------------------------

TEST(InstallSessionIds, ThirtyTwoHexDigitsOnly) {
  // Exactly 32 digits, with upper and lower case mixed.
  EXPECT_TRUE(is_install_session_id("0123456789abcdefABCDEF0123456789"));
  // In turn 31 digits, 33 digits, a "g" among 32 characters, the form with hyphens, a leading
  // blank and nothing at all.
  for (std::string_view id :
       {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0", "0123456789abcdeg0123456789abcdef",
        "01234567-89ab-cdef-0123-456789abcdef", " 0123456789abcdef0123456789abcdef", ""}) {
    EXPECT_FALSE(is_install_session_id(id)) << id;
  }
}

TEST(InstallReceipt, FirstOpenMarkerIsWrittenOnlyForTheStoredReceipt) {
  control_testing::TempDataFolder folder;
  const platform::Paths paths = testing::paths_under(folder.data());
  const auto file = platform::app_registry_path(paths);
  ASSERT_TRUE(file.has_value());
  const std::string receipt = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // The form is checked before the registry is opened: the file does not exist yet, but the error
  // is about the identifier.
  EXPECT_EQ(mark_install_first_open_observed(paths, "not a uuid").error(), "invalid install receipt identifier");
  const auto missing = mark_install_first_open_observed(paths, receipt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to open install registry state: ")) << missing.error();
  EXPECT_FALSE(fs::exists(*file));  // the key is not created

  // Creates the file with an unrelated value, so the next error is about the missing receipt and
  // no longer about opening the registry.
  ASSERT_TRUE(platform::update_registry(
      *file, [](platform::RegistryValues& values) { values["Other"] = platform::RegistryValue{std::uint32_t{1}}; }));
  EXPECT_EQ(mark_install_first_open_observed(paths, receipt).error(), "install receipt is unavailable");
  ASSERT_TRUE(platform::update_registry(*file, [&](platform::RegistryValues& values) {
    values[std::string(kInstallReceiptIdValue)] = platform::RegistryValue{receipt};
  }));
  // A well-formed receipt that is not the stored one is answered with false and is no error.
  EXPECT_EQ(mark_install_first_open_observed(paths, "1f8fad5b-d9cb-469f-a165-70867728950e").value(), false);
  // The blanks pass the check of the form but are not trimmed for the comparison, so this receipt
  // does not match either.
  EXPECT_EQ(mark_install_first_open_observed(paths, " " + receipt + " ").value(),
            false);  // compared as sent
  // Neither of the two mismatches may have left a marker.
  EXPECT_FALSE(platform::read_registry(*file).contains(std::string(kFirstOpenObservedValue)));
  EXPECT_EQ(mark_install_first_open_observed(paths, receipt).value(), true);
  // Marking again gives true as before, so a caller may repeat it without checking first.
  EXPECT_EQ(mark_install_first_open_observed(paths, receipt).value(), true);
  // The marker holds the receipt itself, so it says which installation was opened and not only
  // that one was.
  EXPECT_EQ(platform::read_registry(*file).at(std::string(kFirstOpenObservedValue)), platform::RegistryValue{receipt});
}

}  // namespace
}  // namespace kivo::app::lab_voice_test
