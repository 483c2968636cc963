// Presets on the running voice, called as the page calls them: applying a preset by name or by id
// to slot A, and the A/B slots, over a data folder, a small factory folder and the live session's
// state without devices.
#include "app/live/voice_controls/voice_commands.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/tests/voice_presets_test_support.h"
#include "kivo-base/json.h"
#include "preset_test_support.h"

namespace kivo::app::voice_commands_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::graph_text;
using testing::legacy_voice_text;
using testing::write_file;

using VoiceCommands = testing::VoicePresetsTest;

// ---- apply_voice

TEST_F(VoiceCommands, ApplyVoiceFindsTheNameWithoutCaseOrBlanksAndMakesSlotAActive) {
  // Starts with slot B active, a combination set and an earlier voice id, so that each value the
  // command should reset has something to lose.
  live_->state().engine.effect_chain_selector->store(1);
  live_->state().library_voice->set_combination("combo");
  *hold(*live_->state().live_voice_id) = "earlier";
  const std::uint64_t before = live_chain_id();
  // Blanks around the name and its case are ignored in the search, and the answer uses the
  // preset's own spelling: "  bANANA " gives "Banana".
  EXPECT_EQ(ok("apply_voice", {{"name", "  bANANA "}}), "Applied: Banana");
  EXPECT_NE(live_chain_id(), before);
  EXPECT_EQ(live_->state().engine.effect_chain_selector->load(), 0u);
  EXPECT_TRUE(live_->state().dsp_effects_enabled->load());
  EXPECT_FALSE(live_->state().passthrough_active->load());
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Banana");
  // Applying by name records the name but no id, so the earlier id has to go; kept, it would point
  // at a voice that no longer runs.
  EXPECT_FALSE(hold(*live_->state().live_voice_id)->has_value());
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());
}

TEST_F(VoiceCommands, ApplyVoiceRefusalsChangeNothing) {
  struct Case {
    std::string what;
    std::string name;
    bool studio;
    std::string text;
  };
  // The message repeats the name untrimmed, so " Nope " keeps its blanks and two spaces follow the
  // colon. The studio case uses a name that exists, which leaves the conversion as the reason for
  // its refusal.
  const std::vector<Case> cases = {
      {"unknown name, quoted as received", " Nope ", false, "DSP preset not found:  Nope "},
      {"studio converting", "Banana", true, std::string(kStudioBusyEffectsText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    live_->state().studio_conversion_active->store(c.studio);
    // Set again on each pass, so that every case shows for itself that a refusal keeps the
    // combination.
    live_->state().library_voice->set_combination("combo");
    const std::uint64_t before = live_chain_id();
    EXPECT_EQ(failure("apply_voice", {{"name", c.name}}), c.text);
    EXPECT_EQ(live_chain_id(), before);
    EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
    EXPECT_EQ(live_->state().library_voice->combination(), "combo");
    live_->state().studio_conversion_active->store(false);
  }
}

TEST_F(VoiceCommands, ApplyVoiceOfAGraphPresetTurnsTheStereoOutputOff) {
  *hold(live_->state().live_stereo_settings) = StereoSettings{25.0f, 0.5f, true};
  // Stereo is held twice: as settings in milliseconds and a fraction, and as cells in whole
  // numbers. 25.0 ms is 250 and a width of 0.5 is 50. Both start switched on, so that a copy left
  // unchanged would be seen.
  set_stereo_cells(true, 250, 50);
  EXPECT_EQ(ok("apply_voice", {{"name", "graph voice"}}), "Applied: Graph Voice");
  const StereoSettings stereo = *hold(live_->state().live_stereo_settings);
  EXPECT_FALSE(stereo.enabled);
  EXPECT_EQ(stereo.delay_ms, 15.0f);
  EXPECT_EQ(stereo.width, 1.0f);
  // The same scale as above: 15.0 ms becomes 150 and width 1.0 becomes 100.
  EXPECT_EQ(stereo_cells(), std::make_tuple(false, 150u, 100u));
}

// ---- apply_dsp_preset

TEST_F(VoiceCommands, ApplyDspPresetRecordsTheIdAndNameAndTellsTheWindow) {
  live_->state().library_voice->set_combination("combo");
  // Answers with the bare display name, whereas apply_voice puts "Applied: " before it. The id is
  // recorded as well, which apply_voice does not do.
  EXPECT_EQ(ok("apply_dsp_preset", {{"id", "graph-voice"}}), "Graph Voice");
  EXPECT_EQ(*hold(*live_->state().live_voice_id), "graph-voice");
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Graph Voice");
  EXPECT_TRUE(live_->state().dsp_effects_enabled->load());
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());
  EXPECT_EQ(events(), std::vector<std::string>{"control-state-changed"});
  // No owner means that the command took the switch slot for the change at most briefly and has
  // given it back.
  EXPECT_FALSE((*live_->state().switching->voice_switch_slot->lock())->owner.has_value());
}

TEST_F(VoiceCommands, ApplyDspPresetRefusalsKeepTheRunningVoice) {
  struct Case {
    std::string what;
    std::string id;
    bool lab_preview;
    std::string text;
  };
  // The second id is a preset's name with a blank after it. It is refused as malformed, not
  // trimmed and matched as apply_voice would do. The last case uses an id that exists, so the open
  // preview is what refuses it.
  const std::vector<Case> cases = {
      {"no such id", "missing-voice", false, std::string(kControlVoiceMissingText)},
      {"a name is no id", "Graph Voice ", false, std::string(kControlTargetInvalidText)},
      {"lab preview open", "graph-voice", true, std::string(kControlVoiceSwitchBusyText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.lab_preview) *lab_->hold_preview() = LabPreview{};
    const std::uint64_t before = live_chain_id();
    EXPECT_EQ(failure("apply_dsp_preset", {{"id", c.id}}), c.text);
    EXPECT_EQ(live_chain_id(), before);
    EXPECT_FALSE(hold(*live_->state().live_voice_id)->has_value());
    live_->forget_lab_preview();
  }
  // Events add up over the loop, so an empty list covers all three refusals.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE((*live_->state().switching->voice_switch_slot->lock())->owner.has_value());
}

TEST_F(VoiceCommands, ApplyDspPresetIsRefusedWhileAVoiceLoads) {
  // The lease has to stay in scope until the command has run, because it is what keeps the slot
  // taken.
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(lease);
  EXPECT_EQ(failure("apply_dsp_preset", {{"id", "graph-voice"}}), kVoiceActivationBusyText);
}

// ---- A/B slots

TEST_F(VoiceCommands, SetAbVoiceAcceptsOnlyOneSlotLetter) {
  struct Case {
    std::string slot;
    std::optional<std::string> text;  // none: accepted
  };
  // A slot is exactly one letter in either case. "AB" is not read as A, and " A" is not trimmed.
  const std::vector<Case> cases = {
      {"b", std::nullopt},
      {"A", std::nullopt},
      {"AB", "Invalid slot 'AB'. Use 'A' or 'B'."},
      {" A", "Invalid slot ' A'. Use 'A' or 'B'."},
      {"", "Invalid slot ''. Use 'A' or 'B'."},
  };
  // The argument is called name, but what is passed here is the preset's id.
  const std::string banana = id_of("Banana");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    if (c.text) {
      EXPECT_EQ(failure("set_ab_voice", {{"slot", c.slot}, {"name", banana}}), *c.text);
    } else {
      // The answer shows the slot in upper case, so "b" comes back as "Slot B".
      EXPECT_EQ(ok("set_ab_voice", {{"slot", c.slot}, {"name", banana}}),
                fmt::format("Slot {}: {}", c.slot == "b" ? "B" : "A", banana));
    }
  }
  // Two of the five cases are accepted and each sends one event. The count is still 2 after the
  // unknown preset below, so refusals send none.
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(failure("set_ab_voice", {{"slot", "A"}, {"name", "nope"}}), "DSP preset not found: nope");
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(VoiceCommands, LoadingASlotAppliesItsStereoOnlyWhenItIsActive) {
  live_->state().library_voice->set_combination("combo");
  // Differs from the graph preset's stereo (off, 150, 100) in each value, so the checks can tell
  // whether that was applied.
  set_stereo_cells(true, 250, 50);
  const std::uint64_t slot_a = live_chain_id();
  EXPECT_EQ(ok("set_ab_voice", {{"slot", "B"}, {"name", "graph-voice"}}), "Slot B: graph-voice");
  // Slot A is the one being heard, so loading B must leave the cells and A's chain alone. B's
  // stereo waits in alternate_stereo_settings until the slot is switched to.
  EXPECT_EQ(stereo_cells(), std::make_tuple(true, 250u, 50u));
  EXPECT_EQ(live_chain_id(), slot_a);
  EXPECT_EQ(*hold(*live_->state().alternate_effect_preset_id), "graph-voice");
  EXPECT_FALSE(hold(live_->state().alternate_stereo_settings)->enabled);
  // The combination is dropped even though the sound has not changed, while the live voice id
  // stays empty because B is not live.
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());
  EXPECT_FALSE(hold(*live_->state().live_voice_id)->has_value());

  // The same preset in the active slot does reach the cells, replaces the chain and sets the live
  // voice id.
  EXPECT_EQ(ok("set_ab_voice", {{"slot", "a"}, {"name", "graph-voice"}}), "Slot A: graph-voice");
  EXPECT_EQ(stereo_cells(), std::make_tuple(false, 150u, 100u));
  EXPECT_NE(live_chain_id(), slot_a);
  EXPECT_EQ(*hold(*live_->state().live_voice_id), "graph-voice");
  // Compared as parsed JSON, so key order and spacing in the answer do not matter.
  EXPECT_EQ(Value::parse(ok("get_ab_status", Value::object())),
            Value::parse(R"({"active_slot":"A","slot_a":"graph-voice","slot_b":"graph-voice"})"));
}

TEST_F(VoiceCommands, ToggleAbSwitchesBackAndForthWithEachSlotsStereo) {
  // Loads both slots first, so that each side of the toggle has a voice and stereo settings of its
  // own.
  ok("set_ab_voice", {{"slot", "A"}, {"name", id_of("Banana")}});
  ok("set_ab_voice", {{"slot", "B"}, {"name", "graph-voice"}});
  *hold(live_->state().live_stereo_settings) = StereoSettings{20.0f, 0.5f, true};
  live_->state().library_voice->set_combination("combo");
  EXPECT_EQ(ok("toggle_ab", Value::object()), "Active: B");
  EXPECT_EQ(live_->state().engine.effect_chain_selector->load(), 1u);
  // These are the graph preset's values, stored when slot B was loaded.
  EXPECT_EQ(stereo_cells(), std::make_tuple(false, 150u, 100u));
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());
  EXPECT_EQ(Value::parse(ok("get_ab_status", Value::object())).at("active_slot"), "B");
  EXPECT_EQ(ok("toggle_ab", Value::object()), "Active: A");
  EXPECT_EQ(live_->state().engine.effect_chain_selector->load(), 0u);
  // Slot A's settings from before the first toggle come back: 20.0 ms as 200, width 0.5 as 50, and
  // on. A toggle must therefore keep the stereo of the slot it leaves.
  EXPECT_EQ(stereo_cells(), std::make_tuple(true, 200u, 50u));
  // One event for each of the two loads and the two toggles.
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(VoiceCommands, ToggleAbWaitsForTheStudioConversion) {
  live_->state().studio_conversion_active->store(true);
  EXPECT_EQ(failure("toggle_ab", Value::object()), kStudioBusyEffectsText);
  // The selector still points at slot A, so the refusal comes before anything is switched.
  EXPECT_EQ(live_->state().engine.effect_chain_selector->load(), 0u);
  EXPECT_TRUE(events().empty());
}

// The toggle leaves slot B active. apply_voice loads into slot A, so it must also move the
// selector there, or the new voice would sit in the slot that is not heard.
TEST_F(VoiceCommands, ApplyVoiceMakesSlotAActiveAgain) {
  ok("set_ab_voice", {{"slot", "B"}, {"name", "graph-voice"}});
  ok("toggle_ab", Value::object());
  ok("apply_voice", {{"name", "Disco Robot"}});
  EXPECT_EQ(Value::parse(ok("get_ab_status", Value::object())).at("active_slot"), "A");
}

// ---- list_voices

TEST_F(VoiceCommands, ListVoicesLeavesOutAnUnreadableFileAndListsTheRest) {
  // An opening brace alone is not valid JSON, so reading this file fails.
  write_file(dirs_.user_dir / "broken.json", "{");
  const Value voices = Value::parse(ok("list_voices", Value::object()));
  std::vector<std::string> names;
  for (const Value& voice : voices) names.push_back(voice.at("name").get<std::string>());
  // The count shows that the broken file adds no entry and does not end the listing early.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_NE(std::find(names.begin(), names.end(), "Graph Voice"), names.end());
}

}  // namespace
}  // namespace kivo::app::voice_commands_test
