// The effect lab's draft: the lab section of config.json, instance ids, the
// catalogue list, the opening rules, snapshots and renames, previews and
// applies on the live slot, and effect edits; on a temporary data folder, a
// manual clock and the live session's state without devices.

#include "app/labs/lab/lab_draft.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/labs/lab/key_params.h"
#include "app/labs/lab/lab_edits.h"
#include "app/labs/lab/lab_preview.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "config_test_support.h"
#include "control_test_support.h"
#include "lab_test_support.h"
#include "preset_test_support.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::app::lab_draft_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using control_testing::control_state_at_launch;
using control_testing::state_clock;
using testing::tone_block;

Value parsed(const std::string& text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// ---- the lab section of config.json
// -------------------------------------------------------------

std::string draft_with(std::string_view members) {
  return fmt::format(R"({{"lab":{{"effects":[],"draft":{{"schema_version":1{}}}}}}})", members);
}

TEST(LabSettings, SectionReadingRules) {
  struct Case {
    std::string name;
    std::string config;
    std::string want;  // "ok" or the start of the reader's message
  };
  const std::string source =
      R"(,"source_document":{"schema":"s","schema_version":1,"document_id":"d","revision":1,)"
      R"("metadata":{"name":"n"},"compatibility":{},"chain":[{"effect_instance_id":"g","type":"gain","enabled":true,)"
      R"("params":{},"colour":1}]})";
  const std::vector<Case> cases = {
      {"no lab member", "{}", "ok"},
      {"empty lab", R"({"lab":{}})", "ok"},
      {"lab null", R"({"lab":null})", "invalid type: null, expected struct LabState"},
      {"array form", R"({"lab":[[],null]})", "ok"},
      {"draft null", R"({"lab":{"draft":null}})", "ok"},
      {"draft without schema_version", R"({"lab":{"draft":{"draft_name":"x"}}})", "missing field `schema_version`"},
      {"schema_version 2", draft_with(""), "ok"},
      {"updated_at -5", draft_with(R"(,"updated_at_unix":-5)"), "ok"},
      {"updated_at 1.5", draft_with(R"(,"updated_at_unix":1.5)"), "invalid type: floating point `1.5`"},
      {"schema_version -1", R"({"lab":{"draft":{"schema_version":-1}}})", "invalid value: integer `-1`"},
      {"schema_version 1.0", R"({"lab":{"draft":{"schema_version":1.0}}})", "invalid type: floating point `1.0`"},
      {"schema_version 2^32", R"({"lab":{"draft":{"schema_version":4294967296}}})",
       "invalid value: integer `4294967296`"},
      {"unknown keys",
       R"({"lab":{"x":1,"draft":{"schema_version":1,"y":2,"effects":[{"id":"gain","enabled":true,)"
       R"("params":null,"z":3}]}}})",
       "ok"},
      {"draft twice", R"({"lab":{"draft":null,"draft":null}})", "duplicate field `draft`"},
      {"unknown member in a source chain entry", draft_with(source), "unknown field `colour`"},
      {"effect of five elements", R"({"lab":{"effects":[["i","gain",true,null,5]]}})", "invalid length 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = AppConfig::parse(c.config);
    if (c.want == "ok") {
      EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_NE(config.error().find(c.want), std::string::npos) << config.error();
    }
  }
  // Unknown keys are dropped; params null and a missing instance id come back
  // as they were read.
  auto config = AppConfig::parse(cases[12].config);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(testing::written(config->lab),
            R"({"effects":[],"draft":{"schema_version":1,"draft_name":"","source_document":null,)"
            R"("source_is_factory":false,"effects":[{"instance_id":"","id":"gain","enabled":true,"params":null}],)"
            R"("has_unsaved_changes":false,"updated_at_unix":0}})");
}

TEST(LabSettings, UnreadableSectionFallsBackToDefaultsAndKeepsTheFileAside) {
  control_testing::TempDataFolder folder;
  const platform::Paths paths = folder.paths();
  const fs::path file = config_path(paths);
  testing::write_file(file, R"({"version":7,"lab":null})");
  const AppConfig loaded = read_app_config_locked(paths);
  EXPECT_EQ(loaded.lab, LabState{});
  std::size_t kept = 0;
  for (const auto& item : fs::directory_iterator(file.parent_path())) {
    kept += item.path() != file && item.path().filename().string().starts_with("config") ? 1 : 0;
  }
  EXPECT_EQ(kept, 1u);
}

// ---- instance ids and the catalogue list
// --------------------------------------------------------

TEST(LabInstanceIds, NumberedThenSuffixedThenRandom) {
  std::set<std::string> taken_to_64{"delay-3"};
  for (int n = 2; n <= 64; ++n) taken_to_64.insert(fmt::format("delay-3-{}", n));
  struct Case {
    std::string name;
    std::set<std::string> used;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"free", {}, "delay-3"},
      {"candidate taken", {"delay-3"}, "delay-3-2"},
      {"two taken", {"delay-3", "delay-3-2"}, "delay-3-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unique_lab_instance_id("delay", 2, c.used), c.want);
  }
  const std::string random = unique_lab_instance_id("delay", 2, taken_to_64);
  ASSERT_EQ(random.size(), 4u + 32u);
  EXPECT_TRUE(random.starts_with("lab-"));
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef", 4), std::string::npos) << random;
}

std::vector<std::string> ids_of(const LabDraft& draft) {
  std::vector<std::string> ids;
  for (const LabDraftEntry& entry : draft.effects) ids.push_back(entry.instance_id);
  return ids;
}

TEST(LabDraftList, EmptyDraftListsTheCatalogueOff) {
  const LabDraft draft = empty_lab_draft();
  ASSERT_EQ(draft.effects.size(), 38u);
  for (std::size_t i = 0; i < 38; ++i) {
    EXPECT_EQ(draft.effects[i].effect->type_id(), lab_effect_catalogue()[i]);
    EXPECT_EQ(draft.effects[i].instance_id, fmt::format("{}-{}", lab_effect_catalogue()[i], i + 1));
    EXPECT_FALSE(draft.effects[i].effect->is_enabled());
  }
  EXPECT_EQ(ids_of(draft).front(), "gain-1");
  EXPECT_EQ(ids_of(draft).back(), "granular-38");
  EXPECT_FALSE(draft.source_document.has_value());
  EXPECT_TRUE(lab_runtime_effects(draft).empty());
}

TEST(LabDraftList, PresetEntriesComeFirstInStoredOrder) {
  dsp::DspPresetDocumentV1 document;
  document.document_id = "dsp-1";
  document.metadata.name = "Room";
  document.chain = {{"verb", "reverb", false, Value::object()}, {"g", "gain", true, Value{{"gain_db", -6.0}}}};
  const LabDraft draft = lab_draft_from_document(document, true);
  ASSERT_EQ(draft.effects.size(), 38u);
  EXPECT_EQ(draft.effects[0].instance_id, "verb");
  EXPECT_FALSE(draft.effects[0].effect->is_enabled());
  EXPECT_EQ(draft.effects[1].instance_id, "g");
  EXPECT_EQ(draft.effects[1].effect->params()["gain_db"], -6.0);
  EXPECT_EQ(draft.effects[2].instance_id,
            "compressor-3");  // numbered by its place in the list
  EXPECT_EQ(draft.effects[37].instance_id, "granular-38");
  EXPECT_EQ(draft.draft_name, "Room");
  EXPECT_TRUE(draft.source_is_factory);
  // The switched-off reverb stays in a chain built from the draft: the preset
  // carries it.
  const auto runtime = lab_runtime_effects(draft);
  ASSERT_EQ(runtime.size(), 2u);
  EXPECT_EQ(runtime[0]->instance_id, "verb");
}

TEST(LabDraftList, AFullListGetsNoCatalogueKinds) {
  std::vector<LabDraftEntry> entries;
  for (int i = 0; i < 64; ++i) {
    entries.push_back(*lab_entry_from_stored("gain", fmt::format("g{}", i), Value::object(), true, "test"));
  }
  list_lab_effects(entries);
  EXPECT_EQ(entries.size(), 64u);
  entries.pop_back();
  list_lab_effects(entries);
  ASSERT_EQ(entries.size(), 64u);
  EXPECT_EQ(entries.back().effect->type_id(), "compressor");
}

// ---- opening, snapshots and renames
// --------------------------------------------------------------

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = &control_state_at_launch();
    *hold(lab_->draft) = LabDraft{};
    const char* previous = std::getenv("KIVORVC_PRESETS_DIR");
    if (previous != nullptr) saved_factory_ = previous;
    factory_ = folder_.data() / "factory";
    testing::write_file(factory_ / "banana.json", testing::legacy_voice_text("Banana"));
    ::setenv("KIVORVC_PRESETS_DIR", factory_.c_str(), 1);
    auto dirs = resolve_dsp_preset_dirs(paths_);
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
  }
  void TearDown() override {
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    *hold(lab_->draft) = LabDraft{};
  }

  // A user preset with a gain (-3 dB) under `id`.
  void store_user_preset(const std::string& id, const std::string& name, std::string_view minimum = "1.0.0") {
    testing::write_file(dirs_.user_dir / (id + ".json"), testing::v1_text(id, 1, name, -3.0, minimum));
  }

  void store_lab(const LabState& lab) {
    std::lock_guard lock(config_file_lock());
    AppConfig config = AppConfig::load_from(config_path(paths_));
    config.lab = lab;
    ASSERT_TRUE(config.save_to(config_path(paths_)).has_value());
  }

  LabState stored_lab() { return read_app_config_locked(paths_).lab; }

  Value open(std::optional<std::string> id) {
    auto opened = open_lab_draft(*lab_, *live_, *clock_, paths_, id, LabReplyKind::kInfo);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
    return parsed(opened.value_or("null"));
  }
  // The draft of `id` opened and put to the engine as the running preview.
  [[nodiscard]] bool preview(std::optional<std::string> id) {
    open(std::move(id));
    return apply_lab_draft_to_engine(*lab_, *live_, true).has_value();
  }

  const base::Clock* clock_ = nullptr;
  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice(lab_);
  control_testing::TempDataFolder folder_;
  platform::Paths paths_ = folder_.paths();
  fs::path factory_;
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
};

// A stored snapshot of an unsaved draft with one enabled gain at `gain_db`.
LabState unsaved_snapshot(std::optional<dsp::DspPresetDocumentV1> source, double gain_db = -9.0,
                          std::uint32_t schema = 1, bool unsaved = true) {
  LabDraftSnapshot snapshot;
  snapshot.schema_version = schema;
  snapshot.draft_name = "Mine";
  snapshot.source_document = std::move(source);
  snapshot.effects = {{"g", "gain", true, Value{{"gain_db", gain_db}}}};
  snapshot.has_unsaved_changes = unsaved;
  snapshot.updated_at_unix = 1234;
  LabState lab;
  lab.effects = snapshot.effects;
  lab.draft = std::move(snapshot);
  return lab;
}

TEST_F(LabTest, OpeningRules) {
  store_user_preset("dsp-a", "Alpha");
  store_user_preset("dsp-b", "Beta");
  const auto source = testing::v1_document("dsp-a", 1, "Alpha");
  const auto too_new = testing::v1_document("dsp-a", 1, "Alpha", -3.0, "9.0.0");
  struct Case {
    std::string name;
    std::optional<LabState> stored;
    std::optional<std::string> id;
    std::string want;  // "empty", "preset <id>", "recovered", "legacy", or a
                       // failure text
  };
  LabState legacy;
  legacy.effects = {{"", "gain", true, Value{{"gain_db", -2.0}}}, {"x", "nope", true, Value()}};
  const std::vector<Case> cases = {
      {"nothing stored, no id", std::nullopt, std::nullopt, "empty"},
      {"nothing stored, an id", std::nullopt, "dsp-b", "preset dsp-b"},
      {"legacy list", legacy, std::nullopt, "legacy"},
      {"schema 2 is never recovered", unsaved_snapshot(std::nullopt, -9.0, 2), std::nullopt, "empty"},
      {"saved snapshot is never recovered", unsaved_snapshot(std::nullopt, -9.0, 1, false), std::nullopt, "empty"},
      {"unsaved without source", unsaved_snapshot(std::nullopt), std::nullopt, "recovered"},
      {"unsaved without source, an id", unsaved_snapshot(std::nullopt), "dsp-b", "preset dsp-b"},
      {"unsaved with source, no id", unsaved_snapshot(source), std::nullopt, "empty"},
      {"unsaved with source, another id", unsaved_snapshot(source), "dsp-b", "preset dsp-b"},
      {"unsaved with source, its id", unsaved_snapshot(source), "dsp-a", "recovered"},
      {"unsaved with a source too new", unsaved_snapshot(too_new), "dsp-a", "Recovered Lab draft cannot be opened: "},
      {"unknown preset", std::nullopt, "dsp-zz", "DSP preset not found: dsp-zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_lab(c.stored.value_or(LabState{}));
    const LabState before = stored_lab();
    auto opened = open_lab_draft(*lab_, *live_, *clock_, paths_, c.id, LabReplyKind::kInfo);
    if (c.want != "empty" && c.want != "recovered" && c.want != "legacy" && !c.want.starts_with("preset ")) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(opened.error().starts_with(c.want)) << opened.error();
      EXPECT_EQ(stored_lab(), before);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const Value info = parsed(*opened);
    const bool recovered = c.want == "recovered";
    EXPECT_EQ(info["recoveredDraft"], recovered || c.want == "legacy");
    EXPECT_EQ(info["hasUnsavedChanges"], recovered || c.want == "legacy");
    EXPECT_EQ(info["previewing"], false);
    if (c.want.starts_with("preset ")) {
      EXPECT_EQ(info["sourceId"], c.want.substr(7));
      EXPECT_EQ(info["canUpdateSource"], true);
      EXPECT_EQ(info["effects"][0]["id"], "gain");
      EXPECT_EQ(info["effects"][0]["enabled"], true);
    } else if (recovered) {
      EXPECT_EQ(info["draftName"], "Mine");
      EXPECT_EQ(info["lastSavedAtUnix"], 1234);
      EXPECT_EQ(info["effects"][0]["params"]["gain_db"], -9.0);
      EXPECT_EQ(stored_lab(), before);  // a recovered draft is not written back
    } else if (c.want == "legacy") {
      EXPECT_EQ(info["effects"][0]["instanceId"], "gain-1");
      EXPECT_EQ(info["effects"][1]["id"],
                "compressor");  // the unknown kind is dropped
    } else {
      EXPECT_EQ(info["sourceId"], nullptr);
      EXPECT_EQ(info["effects"].size(), 38u);
    }
    if (!recovered) {
      // Every other opened draft is snapshotted at once, with the time of the
      // snapshot.
      const LabState now = stored_lab();
      ASSERT_TRUE(now.draft.has_value());
      EXPECT_EQ(now.draft->updated_at_unix, 1'700'000'000);
      EXPECT_EQ(info["lastSavedAtUnix"], 1'700'000'000);
      EXPECT_EQ(now.effects, now.draft->effects);
      EXPECT_EQ(now.draft->effects.size(), info["effects"].size());
    }
  }
}

TEST_F(LabTest, RecoveredEntriesGetFreshIdsForEmptyAndRepeatedOnes) {
  LabState stored = unsaved_snapshot(std::nullopt);
  stored.draft->updated_at_unix = -5;
  stored.draft->effects = {{"delay-3", "gain", true, Value{{"gain_db", -1.0}}},
                           {"", "reverb", false, Value::object()},
                           {"delay-3", "delay", true, Value{{"bogus", 1}}},  // refused params: defaults
                           {"x", "nope", true, Value()}};
  store_lab(stored);
  const Value info = open(std::nullopt);
  EXPECT_EQ(info["recoveredDraft"], true);
  EXPECT_EQ(info["lastSavedAtUnix"], nullptr);  // a time before the epoch is none
  EXPECT_EQ(info["effects"][0]["instanceId"], "delay-3");
  EXPECT_EQ(info["effects"][1]["instanceId"], "reverb-2");
  EXPECT_EQ(info["effects"][2]["instanceId"], "delay-3-2");  // its candidate delay-3 is taken
  EXPECT_EQ(info["effects"][2]["enabled"], true);
  EXPECT_EQ(info["effects"][2]["params"], dsp::create_effect("delay")->params());
  EXPECT_EQ(info["effects"][3]["id"], "compressor");  // the unknown kind is dropped
  EXPECT_EQ(info["effects"].size(), 3u + 35u);
}

TEST_F(LabTest, OpeningRefusals) {
  testing::write_file(dirs_.user_dir / "dsp-g.json", testing::graph_text("dsp-g", "Graphy"));
  store_user_preset("dsp-new", "Newer", "9.0.0");
  EXPECT_EQ(open_lab_draft(*lab_, *live_, *clock_, paths_, "dsp-g", LabReplyKind::kInfo).error(),
            "This voice is edited in the graph Voice Lab.");
  const auto refused = open_lab_draft(*lab_, *live_, *clock_, paths_, "dsp-new", LabReplyKind::kInfo);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("DSP preset 'Newer' cannot be opened in the Lab: ")) << refused.error();

  live_->state().studio_conversion_active->store(true);
  EXPECT_EQ(open_lab_draft(*lab_, *live_, *clock_, paths_, std::nullopt, LabReplyKind::kInfo).error(),
            "Wait for the Studio conversion to finish before opening another draft.");
  live_->state().studio_conversion_active->store(false);
  {
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(open_lab_draft(*lab_, *live_, *clock_, paths_, std::nullopt, LabReplyKind::kInfo).error(),
              kVoiceActivationBusyText);
    // init_lab's form: the effects of the opened draft.
  }
  auto effects = open_lab_draft(*lab_, *live_, *clock_, paths_, std::nullopt, LabReplyKind::kEffects);
  ASSERT_TRUE(effects.has_value());
  const Value list = parsed(*effects);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 38u);
  EXPECT_EQ(*effects.value().begin(), '[');
  EXPECT_TRUE(effects->starts_with(R"([{"instanceId":"gain-1","id":"gain","name":)")) << *effects;
}

TEST_F(LabTest, InitWithAnUnsavedPresetDraftOpensEmptyThenItsIdRecoversIt) {
  store_user_preset("dsp-a", "Alpha");
  open(std::string("dsp-a"));
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}));
  ASSERT_TRUE(save_lab_state(*lab_, *clock_, paths_, std::nullopt).has_value());
  EXPECT_EQ(open(std::nullopt)["sourceId"], nullptr);
  // The empty draft replaced the stored snapshot: the preset's id now opens the
  // preset itself.
  EXPECT_EQ(open(std::string("dsp-a"))["effects"][0]["params"]["gain_db"], -3.0);
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}));
  ASSERT_TRUE(save_lab_state(*lab_, *clock_, paths_, std::nullopt).has_value());
  *hold(lab_->draft) = LabDraft{};  // as after a restart
  const Value recovered = open(std::string("dsp-a"));
  EXPECT_EQ(recovered["recoveredDraft"], true);
  EXPECT_EQ(recovered["effects"][0]["params"]["gain_db"], -12.0);
}

TEST_F(LabTest, SaveLabStateNamesAndSnapshots) {
  open(std::nullopt);
  const std::string long_name(121, 'a');
  struct Case {
    std::string name;
    std::string draft_name;
    std::string failure;
  };
  const std::vector<Case> refusals = {
      {"121 characters", long_name, "Draft name must be 120 characters or fewer."},
      {"a line feed", "a\nb", "Draft name cannot contain control characters."},
      {"U+0085", "a\xC2\x85", "Draft name cannot contain control characters."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save_lab_state(*lab_, *clock_, paths_, c.draft_name).error(), c.failure);
    EXPECT_EQ(hold(lab_->draft)->draft_name, "");
  }
  // 120 characters of two bytes each pass: characters are counted, not bytes.
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(save_lab_state(*lab_, *clock_, paths_, accented).has_value());
  auto same = save_lab_state(*lab_, *clock_, paths_, accented);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->has_unsaved_changes);  // set by the first rename, not
                                           // cleared by saving
  EXPECT_EQ(same->saved_at_unix, 1'700'000'000u);
  EXPECT_EQ(stored_lab().draft->draft_name, accented);

  // The same draft written twice gives the same file.
  const std::string first = control_testing::read_text(config_path(paths_));
  ASSERT_TRUE(save_lab_state(*lab_, *clock_, paths_, std::nullopt).has_value());
  EXPECT_EQ(control_testing::read_text(config_path(paths_)), first);
}

// ---- preview, apply and edits
// -----------------------------------------------------------------------

std::vector<std::string> running_types(LiveVoice& live) {
  std::vector<std::string> types;
  auto running = live.state().live_effect_chain->lock();
  for (const auto& effect : running->effects()) {
    if (effect->is_enabled()) types.emplace_back(effect->type_id());
  }
  return types;
}

float running_gain_db(LiveVoice& live) {
  auto running = live.state().live_effect_chain->lock();
  dsp::apply_pending_daze_edits(*running);
  for (const auto& effect : running->effects()) {
    if (effect->type_id() == "gain") return effect->params()["gain_db"].get<float>();
  }
  return 1000.0f;
}

std::size_t index_of(LabWorkspace& lab, std::string_view type) {
  auto draft = hold(lab.draft);
  for (std::size_t i = 0; i < draft->effects.size(); ++i) {
    if (draft->effects[i].effect->type_id() == type) return i;
  }
  return draft->effects.size();
}

TEST_F(LabTest, PreviewKeepsTheVoiceFromBeforeAndStopBringsItBack) {
  *live_->state().live_effect_chain->lock() = control_testing::gain_chain();
  *hold(live_->state().active_effect_preset_key) = std::string("Warm Room");
  *hold(*live_->state().live_voice_id) = std::string("warm-room");
  live_->state().library_voice->set_combination(std::string("combo"));
  live_->state().dsp_effects_enabled->store(true);
  live_->state().passthrough_active->store(false);
  const std::uint64_t before = live_->state().live_effect_chain->lock()->id();
  open(std::nullopt);

  // A draft with nothing on and no source previews as "Lab Draft".
  EXPECT_EQ(apply_lab_draft_to_engine(*lab_, *live_, true).value(), "Lab Draft");
  const std::vector<std::string> kinds = running_types(*live_);
  EXPECT_EQ(std::ranges::count(kinds, "gain"), 0);
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Lab Draft");
  EXPECT_EQ(live_->state().library_voice->combination(), std::nullopt);
  EXPECT_EQ(*hold(*live_->state().live_voice_id),
            "warm-room");  // a preview leaves the preset id alone

  ASSERT_EQ(set_lab_effect_enabled(*lab_, *live_, index_of(*lab_, "stereo_widener"), true).value(),
            "Stereo Widener ON");
  EXPECT_TRUE(live_->state().stereo_output.enabled->load());  // the widener's width 1 turns the stage on
  EXPECT_EQ(parsed(snapshot_lab_draft(*lab_))["previewing"], true);

  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
  EXPECT_FALSE(stop_lab_preview(*lab_, *live_));
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Warm Room");
  EXPECT_EQ(live_->state().live_effect_chain->lock()->id(), before);
  EXPECT_FALSE(live_->state().stereo_output.enabled->load());
  EXPECT_TRUE(live_->state().dsp_effects_enabled->load());
  EXPECT_FALSE(live_->state().passthrough_active->load());
}

// A preview stopped before the engine's next block took its chain (both within one block, the
// engine holding the slot for it) is withdrawn: the stop waits for no block, the voice from before
// runs on as it was, and the preview's chain never plays.
TEST_F(LabTest, APreviewStoppedBeforeTheEngineTookItNeverPlaysAndWaitsForNoBlock) {
  *live_->state().live_effect_chain->lock() = control_testing::gain_chain();
  const std::uint64_t before = live_->state().live_effect_chain->lock()->id();
  *hold(live_->state().active_effect_preset_key) = std::string("Before");
  open(std::nullopt);
  std::promise<void> holding;
  std::promise<void> stopped;
  std::future<void> stop_done = stopped.get_future();
  bool stop_waited = false;
  std::thread engine([&] {
    auto running = live_->state().live_effect_chain->lock_to_run();
    holding.set_value();
    stop_waited = stop_done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout;
  });
  holding.get_future().wait();
  ASSERT_TRUE(apply_lab_draft_to_engine(*lab_, *live_, true).has_value());
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Lab Draft");
  const bool ended = stop_lab_preview(*lab_, *live_);
  stopped.set_value();
  engine.join();
  EXPECT_FALSE(stop_waited) << "the stop waited for the engine's block";
  EXPECT_TRUE(ended);
  EXPECT_EQ(live_->state().live_effect_chain->expected_id(), before);
  EXPECT_EQ(live_->state().live_effect_chain->lock()->id(), before);
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Before");
  EXPECT_FALSE(stop_lab_preview(*lab_, *live_));
}

TEST_F(LabTest, SecondPreviewKeepsTheFirstSavedVoiceAndApplyForgetsIt) {
  *live_->state().live_effect_chain->lock() = control_testing::gain_chain();
  const std::uint64_t before = live_->state().live_effect_chain->lock()->id();
  *hold(*live_->state().live_voice_id) = std::string("warm-room");
  ASSERT_TRUE(preview(std::nullopt));
  ASSERT_TRUE(apply_lab_draft_to_engine(*lab_, *live_, true).has_value());
  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
  EXPECT_EQ(live_->state().live_effect_chain->lock()->id(), before);

  ASSERT_TRUE(apply_lab_draft_to_engine(*lab_, *live_, true).has_value());
  ASSERT_TRUE(apply_lab_draft_to_engine(*lab_, *live_, false).has_value());
  EXPECT_FALSE(stop_lab_preview(*lab_, *live_));
  EXPECT_NE(live_->state().live_effect_chain->lock()->id(), before);
  EXPECT_EQ(*hold(*live_->state().live_voice_id),
            std::nullopt);  // applying clears the preset id

  live_->state().studio_conversion_active->store(true);
  EXPECT_EQ(apply_lab_draft_to_engine(*lab_, *live_, true).error(), kLabStudioBusyText);
  live_->state().studio_conversion_active->store(false);
}

TEST_F(LabTest, EditsReplaceTheEffectAndReachARunningPreview) {
  store_user_preset("dsp-a", "Alpha");
  open(std::string("dsp-a"));
  const std::size_t gain = 0;
  const std::size_t entries = hold(lab_->draft)->effects.size();

  // Without a preview only the draft changes.
  EXPECT_EQ(set_lab_effect_enabled(*lab_, *live_, index_of(*lab_, "reverb"), true).value(), "Reverb ON");
  EXPECT_TRUE(running_types(*live_).empty());
  EXPECT_EQ(parsed(snapshot_lab_draft(*lab_))["hasUnsavedChanges"], true);
  ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, index_of(*lab_, "reverb"), false).has_value());

  // A refused value leaves the entry as it was.
  const auto refused =
      edit_lab_effect(*lab_, *live_, gain, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", "x"}}}});
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(parsed(get_lab_effects(*lab_))[gain]["params"]["gain_db"], -3.0);
  EXPECT_EQ(edit_lab_effect(*lab_, *live_, entries, LabEffectEdit{LabEffectEdit::Reset{}}).error(),
            fmt::format("Effect not found at index {}", entries));

  ASSERT_EQ(apply_lab_draft_to_engine(*lab_, *live_, true).value(), "Alpha");
  EXPECT_FLOAT_EQ(running_gain_db(*live_), -3.0f);
  const Value changed = parsed(
      edit_lab_effect(*lab_, *live_, gain, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}})
          .value());
  EXPECT_EQ(changed["params"]["gain_db"], -12.0);
  EXPECT_FLOAT_EQ(running_gain_db(*live_), -12.0f);

  // A disabled effect the source does not carry changes nothing that runs.
  const std::uint64_t chain_id = live_->state().live_effect_chain->lock()->id();
  Value delay_params = parsed(get_lab_effects(*lab_))[index_of(*lab_, "delay")]["params"];
  delay_params["delay_ms"] = 200.0;
  const auto delay = edit_lab_effect(*lab_, *live_, index_of(*lab_, "delay"),
                                     LabEffectEdit{LabEffectEdit::Params{delay_params}});
  ASSERT_TRUE(delay.has_value()) << delay.error();
  EXPECT_EQ(live_->state().live_effect_chain->lock()->id(), chain_id);

  // Switching an effect on rebuilds the running chain, keeping the gain at its
  // value.
  ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, index_of(*lab_, "reverb"), true).has_value());
  EXPECT_NE(std::find(running_types(*live_).begin(), running_types(*live_).end(), "reverb"),
            running_types(*live_).end());
  EXPECT_FLOAT_EQ(running_gain_db(*live_), -12.0f);

  // Reset keeps the instance id and the enabled flag and returns the defaults.
  const Value reset =
      parsed(edit_lab_effect(*lab_, *live_, gain, LabEffectEdit{LabEffectEdit::Reset{}}).value());
  EXPECT_EQ(reset["instanceId"], "gain-1");
  EXPECT_EQ(reset["enabled"], true);
  EXPECT_EQ(reset["params"]["gain_db"], 0.0);
  EXPECT_FLOAT_EQ(running_gain_db(*live_), 0.0f);

  // The preview's chain lost the effect: the edit is refused and rolled back.
  *live_->state().live_effect_chain->lock() = dsp::EffectChain();
  EXPECT_EQ(
      edit_lab_effect(*lab_, *live_, gain, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -1.0}}}})
          .error(),
      kLabPreviewChangedText);
  EXPECT_EQ(parsed(get_lab_effects(*lab_))[gain]["params"]["gain_db"], 0.0);
  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
}

// 100 ms of silence through the running chain, as a microphone gives before a voice: its input
// stage then knows the floor a steady tone stands out from, and treats the tone as a voice.
void run_silence(LiveVoice& live) {
  std::vector<float> block(480, 0.0f);
  for (int b = 0; b < 10; ++b) live.state().live_effect_chain->lock_to_run()->process_in_place(block, 48000);
}

// The peak of the running chain's output for a 0.1 sine after `blocks` blocks of 10 ms at 48000 Hz,
// each handed to the chain as the audio thread hands it.
float running_peak(LiveVoice& live, int blocks) {
  std::vector<float> block(480);
  for (int b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 48000.0f);
    }
    auto running = live.state().live_effect_chain->lock_to_run();
    dsp::apply_pending_daze_edits(*running);
    running->process_in_place(block, 48000);
  }
  float peak = 0.0f;
  for (const float x : block) peak = std::max(peak, std::fabs(x));
  return peak;
}

TEST_F(LabTest, AParamsEditIsHeardFromTheRunningPreview) {
  store_user_preset("dsp-a", "Alpha");
  ASSERT_TRUE(preview("dsp-a"));
  const std::uint64_t chain_id = live_->state().live_effect_chain->lock()->id();
  run_silence(*live_);
  const float before = running_peak(*live_, 50);
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}));
  const float after = running_peak(*live_, 50);
  EXPECT_EQ(live_->state().live_effect_chain->lock()->id(), chain_id);  // the same chain, edited in place
  EXPECT_NEAR(20.0f * std::log10(after / before), -9.0f, 0.1f);
  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
}

// Each kind of edit arrives while the engine is in the middle of a block, holding the running chain
// as it does to run it: the edit goes to the engine without waiting for that block (it takes no
// lock the engine takes), and the blocks after it play it.
TEST_F(LabTest, AnEditDoesNotWaitForTheBlockTheEngineIsRunning) {
  const struct {
    const char* name;
    LabEffectEdit edit;
    float want_change_db;  // of the running peak; the stored gain is -3 dB
  } cases[] = {
      {"typed parameters", LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}, -9.0f},
      {"switched off", LabEffectEdit{LabEffectEdit::Enabled{false}}, 3.0f},
      {"reset to its defaults", LabEffectEdit{LabEffectEdit::Reset{}}, 3.0f},
  };
  store_user_preset("dsp-a", "Alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(preview("dsp-a"));
    run_silence(*live_);
    const float before = running_peak(*live_, 50);
    std::future<bool> edited;
    {
      auto engine_block = live_->state().live_effect_chain->lock_to_run();
      edited = std::async(std::launch::async, [this, &c] {
        return edit_lab_effect(*lab_, *live_, 0, c.edit).has_value();
      });
      // Bounded, so that an edit that waits for the block fails here instead of hanging.
      ASSERT_EQ(edited.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "the edit waited for the engine's block";
    }
    EXPECT_TRUE(edited.get());
    const float after = running_peak(*live_, 50);
    EXPECT_NEAR(20.0f * std::log10(after / before), c.want_change_db, 0.1f);
    EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
  }
}

// A parameter change in the middle of a running tone reaches the output at once, and the running
// effect keeps its state, so no sample steps further from its neighbour than the tone itself does.
TEST_F(LabTest, AParamsEditReachesTheNextBlockWithoutAStep) {
  store_user_preset("dsp-a", "Alpha");
  ASSERT_TRUE(preview("dsp-a"));
  constexpr std::size_t kFrames = 480;
  constexpr float kAmplitude = 0.1f;
  constexpr float kToneHz = 440.0f;
  std::vector<float> heard;
  std::vector<float> block(kFrames);
  const auto run_block = [&] {
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto n = static_cast<float>(heard.size() + i);
      block[i] = kAmplitude * std::sin(2.0f * std::numbers::pi_v<float> * kToneHz * n / 48000.0f);
    }
    {
      auto running = live_->state().live_effect_chain->lock();
      dsp::apply_pending_daze_edits(*running);
      running->process_in_place(block, 48000);
    }
    heard.insert(heard.end(), block.begin(), block.end());
  };
  const auto tail_peak = [&] {
    float peak = 0.0f;
    for (std::size_t i = heard.size() - kFrames / 2; i < heard.size(); ++i) peak = std::max(peak, std::fabs(heard[i]));
    return peak;
  };
  run_silence(*live_);
  for (int b = 0; b < 50; ++b) run_block();
  const float before = tail_peak();
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}));
  // The chain's output limiter looks ahead, so the change begins in the next block and stands
  // in the one after.
  run_block();
  EXPECT_LT(20.0f * std::log10(tail_peak() / before), -0.5f);
  run_block();
  EXPECT_NEAR(20.0f * std::log10(tail_peak() / before), -9.0f, 0.2f);
  for (int b = 0; b < 10; ++b) run_block();

  // From block 40 on, once the input stage settled on the tone.
  float loudest = 0.0f;
  float largest_step = 0.0f;
  for (std::size_t i = 40 * kFrames; i < heard.size(); ++i) {
    loudest = std::max(loudest, std::fabs(heard[i]));
    largest_step = std::max(largest_step, std::fabs(heard[i] - heard[i - 1]));
  }
  EXPECT_LE(largest_step, 1.05f * loudest * 2.0f * std::numbers::pi_v<float> * kToneHz / 48000.0f);
  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
}

// An edit of a setting `set_param` does not take (a pitch shifter's, a dynamics stage's, a room's)
// sounds as the running effect taking the setting in place under the chain's lock
// (`apply_params_by_instance_id`): a twin of the running preview edited that way plays the same
// samples from the edit on. The running effect keeps its buffers (a shifter glides to the new
// shift, a room keeps its tail); it is not swapped for a copy that refills them behind a crossfade.
TEST_F(LabTest, ASettingIsTakenByTheRunningEffectAsUnderTheChainsLock) {
  const struct {
    const char* type;
    const char* key;
    double first;
    double second;
  } cases[] = {
      {"pitch_shift", "semitones", 3.0, 5.0},       {"pitch_shift_g", "semitones", 3.0, 5.0},
      {"pitch_shift_psola", "semitones", 3.0, 5.0}, {"pitch_shift_wsola", "semitones", 3.0, 5.0},
      {"signalsmith_pitch", "semitones", 3.0, 5.0}, {"double_pitch", "shift_semitones", 12.0, 7.0},
      {"harmonizer", "interval_1", 4.0, 3.0},        {"compressor", "threshold_db", -18.0, -30.0},
      {"limiter", "ceiling_db", -0.5, -6.0},         {"noise_gate", "threshold_db", -40.0, -50.0},
      {"deesser", "threshold_db", -20.0, -30.0},     {"distortion", "drive", 5.0, 8.0},
      {"whisper", "intensity", 0.8, 0.5},            {"biquad", "frequency", 1000.0, 2000.0},
      {"equalizer", "low_gain", 0.0, 6.0},           {"telephone", "mix", 1.0, 0.5},
      {"wah_wah", "resonance", 3.0, 5.0},            {"resonator", "feedback", 0.7, 0.5},
      {"reverb", "room_size", 0.5, 0.8},             {"reverb_fdn", "room_size", 0.5, 0.8},
      {"ducking_echo", "feedback", 0.4, 0.6},        {"stereo_widener", "width", 1.0, 1.5},
      {"granular", "crossfade", 0.1, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    open(std::nullopt);
    const std::size_t index = index_of(*lab_, c.type);
    ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, index, true));
    const auto set = [&](double value) {
      Value params = parsed(get_lab_effects(*lab_))[index]["params"];
      params[c.key] = value;
      return edit_lab_effect(*lab_, *live_, index, LabEffectEdit{LabEffectEdit::Params{params}}).has_value();
    };
    ASSERT_TRUE(set(c.first));
    ASSERT_TRUE(apply_lab_draft_to_engine(*lab_, *live_, true).has_value());
    std::string instance_id;
    dsp::EffectChain twin;
    {
      auto draft = hold(lab_->draft);
      instance_id = draft->effects[index].instance_id;
      auto built = instantiate_dsp_preset(lab_draft_to_runtime_preset(*draft));
      ASSERT_TRUE(built.has_value()) << built.error();
      twin = ready_for_live_slot(*live_, std::move(*built));
    }
    std::size_t position = 0;
    const auto play = [&](int blocks) {
      float largest = 0.0f;
      for (int b = 0; b < blocks; ++b, position += 480) {
        std::vector<float> heard = tone_block(position, 0.2f);
        std::vector<float> want = heard;
        live_->state().live_effect_chain->lock_to_run()->process_in_place(heard, 48000);
        twin.process_in_place(want, 48000);
        for (std::size_t i = 0; i < heard.size(); ++i) largest = std::max(largest, std::fabs(heard[i] - want[i]));
      }
      return largest;
    };
    ASSERT_LE(play(20), 1e-6f) << "the twin plays as the running preview before the edit";
    ASSERT_TRUE(set(c.second));
    auto applied = twin.apply_params_by_instance_id(instance_id, parsed(get_lab_effects(*lab_))[index]["params"]);
    ASSERT_TRUE(applied && *applied);
    EXPECT_LE(play(30), 1e-6f) << "the running preview departs from the one edited in place";
    EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
  }
}

// A writer outside the lab (a key parameter set from the window or a control surface) gave a
// running effect parameters the draft does not hold. A rebuild of the preview then does not keep
// that effect with them but builds it anew from the draft, as it keeps only effects whose
// parameters are the rebuilt chain's: the input-level control the chain adds without an instance
// id as well as the draft's own gain. Measured at the output, each time after a silence and the
// tone for the input stage to settle on.
TEST_F(LabTest, ARebuildDoesNotKeepAnEffectAWriterOutsideTheLabChanged) {
  const struct {
    const char* name;
    EffectParamUpdate outside;
    float want_outside_db;  // the change of the output level the outside write makes
  } cases[] = {
      {"the draft's gain, by its instance id", {"gain", "gain_db", -15.0, std::string("gain-1"), std::nullopt}, -12.0f},
      {"the input-level control, without one", {"agc", "target_db", -30.0, std::nullopt, std::nullopt}, -12.0f},
  };
  store_user_preset("dsp-a", "Alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(preview("dsp-a"));
    run_silence(*live_);
    const float before = running_peak(*live_, 300);
    ASSERT_TRUE(update_effect_param(*lab_, *live_, c.outside).has_value());
    EXPECT_NEAR(20.0f * std::log10(running_peak(*live_, 300) / before), c.want_outside_db, 0.5f);
    // A reset of a switched-off effect rebuilds the chain and changes nothing else.
    ASSERT_TRUE(edit_lab_effect(*lab_, *live_, index_of(*lab_, "tremolo"), LabEffectEdit{LabEffectEdit::Reset{}}));
    // As before the outside write: a silence, then the tone.
    run_silence(*live_);
    EXPECT_NEAR(20.0f * std::log10(running_peak(*live_, 300) / before), 0.0f, 0.5f)
        << "the rebuilt preview kept the effect with the outside parameters";
    EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
  }
}

// A key parameter whose change needs memory laid out anew puts a whole effect in the running one's
// place during a preview. The lab's next edit of that effect still reaches the voice: the running
// effect holds a setting the lab did not give it, which it may not take the lab's from live (here a
// decay that needs another impulse response), so the preview is rebuilt from the draft, as any
// rebuild after an outside write is.
TEST_F(LabTest, ALabEditReachesTheEffectAKeyParameterPutInPlace) {
  store_user_preset("dsp-a", "Alpha");
  open(std::string("dsp-a"));
  const std::size_t reverb = index_of(*lab_, "reverb_ir");
  ASSERT_TRUE(set_lab_effect_enabled(*lab_, *live_, reverb, true).has_value());
  ASSERT_TRUE(apply_lab_draft_to_engine(*lab_, *live_, true).has_value());
  const Value entry = parsed(get_lab_effects(*lab_))[reverb];
  const std::string instance_id = entry["instanceId"].get<std::string>();
  const auto running_reverb = [&]() -> std::pair<const dsp::Effect*, Value> {
    auto running = live_->state().live_effect_chain->lock();
    dsp::apply_pending_daze_edits(*running);
    for (const auto& effect : running->effects()) {
      if (effect->type_id() == "reverb_ir") return {effect.get(), effect->params()};
    }
    return {nullptr, Value()};
  };
  const dsp::Effect* before = running_reverb().first;
  // A longer decay needs a new impulse response: a whole effect takes the running one's place.
  ASSERT_NE(entry["params"]["decay_scale"], 1.5);
  ASSERT_TRUE(update_effect_param(*lab_, *live_, {"reverb_ir", "decay_scale", 1.5, instance_id, std::nullopt}).has_value());
  const auto [replaced, outside] = running_reverb();
  EXPECT_NE(replaced, before);
  EXPECT_EQ(outside["decay_scale"], 1.5);

  Value params = entry["params"];
  params["mix"] = 0.6;
  ASSERT_TRUE(edit_lab_effect(*lab_, *live_, reverb, LabEffectEdit{LabEffectEdit::Params{params}}).has_value());
  const Value now = running_reverb().second;
  EXPECT_NEAR(now["mix"].get<double>(), 0.6, 1e-6);
  EXPECT_EQ(now["decay_scale"], entry["params"]["decay_scale"]);
  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
}

// A full change queue (nothing took from it) neither loses the edit nor lets it overtake the queued
// ones: the edit waits behind them on the control side, and the next holder of the chain takes them
// all, in order.
TEST_F(LabTest, AParamsEditBehindAFullEditQueueStillReachesThePreview) {
  store_user_preset("dsp-a", "Alpha");
  ASSERT_TRUE(preview("dsp-a"));
  audio::ChainSlot& slot = *live_->state().live_effect_chain;
  // The preview's chain is installed first, as the engine's next block would.
  slot.lock();
  const std::uint64_t stale = slot.stale_count();
  for (std::size_t i = 0; i < audio::ChainSlot::kQueueCapacity; ++i) {
    slot.queue_edit(dsp::ChainEdit{.chain_id = ~std::uint64_t{0}});
  }
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}));
  EXPECT_EQ(slot.queued_count(), audio::ChainSlot::kQueueCapacity + 1);
  EXPECT_FLOAT_EQ(running_gain_db(*live_), -12.0f);
  EXPECT_EQ(slot.queued_count(), 0u);
  EXPECT_EQ(slot.stale_count() - stale, audio::ChainSlot::kQueueCapacity);
  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
}

TEST_F(LabTest, ResetDraftRebuildsFromTheSourceAndTheRunningPreview) {
  store_user_preset("dsp-a", "Alpha");
  ASSERT_TRUE(preview("dsp-a"));
  ASSERT_TRUE(
      edit_lab_effect(*lab_, *live_, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -12.0}}}}));
  const Value info = parsed(reset_lab_draft(*lab_, *live_, *clock_, paths_).value());
  EXPECT_EQ(info["effects"][0]["params"]["gain_db"], -3.0);
  EXPECT_EQ(info["hasUnsavedChanges"], false);
  EXPECT_EQ(info["previewing"], true);
  EXPECT_FLOAT_EQ(running_gain_db(*live_), -3.0f);
  EXPECT_EQ(stored_lab().draft->effects.front().params["gain_db"], -3.0);
  EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
}

// The holes of `samples` from `from` on: runs of at least 8 samples below 1e-4, as "<length> at
// <frame>" texts with frames counted from `from`.
std::vector<std::string> holes_in(const std::vector<float>& samples, std::size_t from) {
  std::vector<std::string> holes;
  std::size_t quiet = 0;
  const auto note = [&](std::size_t at) {
    if (quiet >= 8) holes.push_back(fmt::format("{} at {}", quiet, at - quiet - from));
  };
  for (std::size_t i = from; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 1e-4f) {
      ++quiet;
      continue;
    }
    note(i);
    quiet = 0;
  }
  note(samples.size());
  return holes;
}

// A pitch voice from the factory folder previewed while a 1 kHz tone plays, its shift turned from
// -4 to +4 semitones by the lab's own parameter edits (the whole parameter object each time, as
// the Voice Lab page sends it), three blocks apart, the blocks handed to the chain as the audio
// thread hands them, on a mono and on a stereo output: both channels play the tone on without a
// hole (8 samples or more below 1e-4; the tone at the chain's input level never rests that long)
// at any shift, in steps of half and of a quarter semitone.
TEST_F(LabTest, ATurnedPitchShiftLeavesNoHoleInThePreview) {
  testing::write_file(factory_ / "deep.json",
                      R"({"name":"Deep","icon":"x","effects":[{"type":"pitch_shift","enabled":true,)"
                      R"("params":{"semitones":-4.0}}]})");
  std::string id;
  for (const DspPresetEntry& entry : collect_dsp_presets(dirs_).presets) {
    if (entry.name == "Deep") id = entry.id;
  }
  ASSERT_FALSE(id.empty());
  constexpr std::size_t kFrames = 480;
  constexpr double kToneHz = 1000.0;
  const struct {
    const char* name;
    bool stereo;
    int steps;
  } cases[] = {{"mono, 16 steps", false, 16}, {"mono, 32 steps", false, 32},
               {"stereo, 16 steps", true, 16}, {"stereo, 32 steps", true, 32}};
  struct MonoAgain {
    LiveParameterSlot& live_parameters;
    ~MonoAgain() { live_parameters.set(&LiveParameters::stereo_output, false); }
  } mono_again{*live_->state().live_parameters};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().live_parameters->set(&LiveParameters::stereo_output, c.stereo);
    ASSERT_TRUE(preview(id));
    ASSERT_EQ(live_->state().live_effect_chain->lock()->stereo_stage() != nullptr, c.stereo);
    const std::size_t pitch = index_of(*lab_, "pitch_shift");
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> mid(kFrames);
    std::vector<float> side(kFrames);
    const auto run_blocks = [&](int count) {
      for (int b = 0; b < count; ++b) {
        for (std::size_t i = 0; i < kFrames; ++i) {
          const auto n = static_cast<double>(left.size() + i);
          mid[i] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * kToneHz * n / 48000.0));
        }
        std::fill(side.begin(), side.end(), 0.0f);
        {
          auto running = live_->state().live_effect_chain->lock();
          dsp::apply_pending_daze_edits(*running);
          if (c.stereo) {
            running->process_into(mid, side, 48000);
          } else {
            running->process_in_place(mid, 48000);
          }
        }
        for (std::size_t i = 0; i < kFrames; ++i) {
          left.push_back(mid[i] + side[i]);
          right.push_back(mid[i] - side[i]);
        }
      }
    };
    // A second for the input stage to settle on the tone and the shifter to fill.
    run_blocks(100);
    const std::size_t from = left.size();
    for (int step = 0; step <= c.steps; ++step) {
      Value params = parsed(get_lab_effects(*lab_))[pitch]["params"];
      params["semitones"] = -4.0 + 8.0 * step / c.steps;
      ASSERT_TRUE(edit_lab_effect(*lab_, *live_, pitch, LabEffectEdit{LabEffectEdit::Params{params}}));
      run_blocks(3);
    }
    // The shifter's latency and then some, for an edit whose effect is heard late.
    run_blocks(20);
    EXPECT_EQ(holes_in(left, from), std::vector<std::string>{});
    EXPECT_EQ(holes_in(right, from), std::vector<std::string>{});
    EXPECT_TRUE(stop_lab_preview(*lab_, *live_));
  }
}

}  // namespace
}  // namespace kivo::app::lab_draft_test
