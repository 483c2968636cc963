// The window's control commands as the bridge calls them: control_execute's voice selection gate
// and events, saving and deleting combinations, and binding control actions to shortcuts with a
// recording shortcut facility.

#include "app/control/control_server/control_commands.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/control_server/action_executor.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/uuid.h"

namespace kivo::app::control_commands_test {
namespace {

using testing::json;

// Takes the place of the desktop's shortcut service and accepts whatever it is given. A refusal
// seen in these tests therefore comes from the command's own checks and not from the registration.
class RecordingFacility final : public platform::shortcuts::ShortcutFacility {
 public:
  bool register_hotkey(const platform::shortcuts::Hotkey& hotkey) override {
    registered.push_back(hotkey.id);
    return true;
  }
  bool unregister_hotkey(const platform::shortcuts::Hotkey&) override { return true; }
  std::vector<std::uint32_t> registered;
};

// Commands are called by name with a JSON payload, as the bridge does, and find their state by
// type in states_. The tests keep shared pointers to the same objects, so they can prepare live
// state before a call and inspect it afterwards.
class ControlCommandsTest : public testing::TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    // Keeps the event's name and drops its payload. The lock pairs with the one in take_events(),
    // so an event sent from another thread cannot collide with a test that is collecting them.
    sink_->emit = [this](std::string name, base::json::Value) {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(name));
    };
    states_.add(typeid(SessionEventSink), "SessionEventSink", sink_);
    states_.add(typeid(SoundboardState), "SoundboardState", soundboard_);
    states_.add(typeid(SituationState), "SituationState", situations_);
    states_.add(typeid(SoundboardShortcuts), "SoundboardShortcuts", shortcuts_);
    // A set flag makes voice selection and saving answer with a busy error, so the tests start
    // with it cleared.
    live_->state().switching->voice_activation_busy.store(false);
  }
  void TearDown() override {
    live_->state().passthrough_active->store(true);
    TaskCommandTest::TearDown();
  }

  // Hands over the events so far and leaves the list empty, in one step under the lock. Calling it
  // and ignoring the result is how tests discard events from their preparation.
  std::vector<std::string> take_events() {
    const std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::size_t count(const std::vector<std::string>& events, std::string_view name) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
  }
  // Reads what is on disk at the moment of the call, so checks made through it prove that a change
  // was saved and not just held in memory. A file that does not exist gives an empty text.
  std::string controls_text() const {
    std::ifstream in(folder_ / "data" / "daze.marlquist.app" / "voice-controls-v1.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  base::json::Value controls() const { return json(controls_text()); }
  // Until this is called there is no shortcut facility and control_set_binding refuses with a
  // message about global shortcuts. The bindings callback captures its own copy of the paths and
  // reads the bindings through it.
  void use_facility() {
    *hold(shortcuts_->facility) = facility_;
    hold(shortcuts_->controls)->bindings = [paths = *paths_] { return control_binding_shortcuts(paths); };
  }

  std::shared_ptr<SessionEventSink> sink_ = std::make_shared<SessionEventSink>();
  std::shared_ptr<SoundboardState> soundboard_ = std::make_shared<SoundboardState>();
  std::shared_ptr<SituationState> situations_ = std::make_shared<SituationState>();
  std::shared_ptr<SoundboardShortcuts> shortcuts_ = std::make_shared<SoundboardShortcuts>();
  std::shared_ptr<RecordingFacility> facility_ = std::make_shared<RecordingFacility>();
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Announcing depends on how far the call gets. An action that can be read is announced even when
// it is then refused, like a volume of 401, while arguments that cannot be read end the call
// before anything is announced.
TEST_F(ControlCommandsTest, ExecuteRunsTheActionAndAlwaysAnnounces) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    const char* reply;
    bool announced;
  };
  // A null reply marks the row whose message goes on with the long list of variant names; only its
  // beginning is compared.
  const Case cases[] = {
      {"toggle_bypass succeeds with null", R"({"action":{"action":"toggle_bypass"}})", true, "null", true},
      {"a volume out of range", R"({"action":{"action":"set_voice_volume","percent":401}})", false,
       R"("[CONTROL_ACTION_INVALID] Check this control action.")", true},
      {"an unknown action", R"({"action":{"action":"dance"}})", false, nullptr, false},
      {"a missing action", R"({})", false,
       R"("invalid args `action` for command `control_execute`: command control_execute missing required key action")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    take_events();
    auto answer = call("control_execute", c.payload);
    // Two levels of success: the outer value says that the command was found and answered, and ok
    // says whether it did its work. A refused action is still an answer.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok) << answer->json;
    if (c.reply != nullptr) {
      EXPECT_EQ(answer->json, c.reply);
    } else {
      EXPECT_TRUE(answer->json.starts_with(R"("invalid args `action` for command `control_execute`: unknown variant)"))
          << answer->json;
    }
    // Asks whether there was an announcement, not how many, since running one action may send
    // several.
    EXPECT_EQ(count(take_events(), "control-state-changed") > 0, c.announced);
  }
}

TEST_F(ControlCommandsTest, ASelectionIsRefusedWhileAnotherHoldsTheGateAndReleasesItsOwnGate) {
  // No preset has this id, so the selection fails once it is past the gate. That lets the same
  // payload test both a refusal at the gate and a failure behind it.
  const char* select = R"({"action":{"action":"select_voice","target":{"kind":"dsp","id":"nowhere"}}})";
  {
    // The lease lives until the end of this block and occupies the slot meanwhile, so the
    // selection below cannot get it.
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    ASSERT_TRUE(lease.has_value());
    auto refused = call("control_execute", select);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->json, R"("[VOICE_ACTIVATION_BUSY] Another voice is already loading.")");
  }
  // The second half of the gate. The slot is free now, but the busy flag alone must lead to the
  // same refusal.
  live_->state().switching->voice_activation_busy.store(true);
  auto flagged = call("control_execute", select);
  EXPECT_EQ(flagged->json, R"("[VOICE_ACTIVATION_BUSY] Another voice is already loading.")");
  live_->state().switching->voice_activation_busy.store(false);
  // The call refused because of the flag must not keep the slot. The lease taken here is a
  // temporary and is given back at the end of the statement.
  EXPECT_TRUE(VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot).has_value());
  // Selections turned away at the gate leave no trace: nothing has changed, so nothing is
  // announced, unlike the failed selection below.
  EXPECT_TRUE(take_events().empty());

  // A selection that runs and fails: pending recorded, cleared, then the final announcement.
  auto failed = call("control_execute", select);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->ok);
  EXPECT_GE(count(take_events(), "control-state-changed"), 3u);
  // After a failure the flag, the pending record and the slot must all be back in their idle
  // state. Any one left behind would make later selections report busy or show a voice as still
  // loading.
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());
  EXPECT_FALSE(hold(live_->state().pending_voice->record)->has_value());
  EXPECT_TRUE(VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot).has_value());
}

TEST_F(ControlCommandsTest, SavingTakesTheLiveVoiceOrRefusesBeforeWriting) {
  // AI processing is on, but no saved AI voice is selected, so there is nothing that the
  // combination could refer to. The refusal has to come before the document is written, which the
  // missing file proves.
  live_->state().ai_processing_enabled->store(true);
  auto refused = call("control_save_combination", R"({"name":"Night"})");
  EXPECT_EQ(refused->json, R"("[CONTROL_UNSAVED_VOICE] Select a saved AI voice first.")");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "data" / "daze.marlquist.app" / "voice-controls-v1.json"));

  // With AI and DSP both off, the selection is saved with both layers off, and the combination
  // consists of the live tuning alone: -3 semitones and 40 hundredths.
  live_->state().ai_processing_enabled->store(false);
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, -3);
  live_->state().live_parameters->set(&LiveParameters::formant_hundredths, 40);
  // The blanks around the name are trimmed before it is stored, so the reply holds Night.
  auto saved = call("control_save_combination", R"({"name":"  Night  "})");
  ASSERT_TRUE(saved->ok) << saved->json;
  const base::json::Value combination = json(saved->json);
  EXPECT_EQ(combination["name"], "Night");
  EXPECT_EQ(combination["selection"], json(R"({"ai":{"mode":"off"},"dsp":{"mode":"off"}})"));
  EXPECT_EQ(combination["tuning"], json(R"({"pitchShift":-3,"formantShiftHundredths":40})"));
  EXPECT_TRUE(combination["dspSnapshot"].is_null());
  const std::string id = combination["id"].get<std::string>();
  EXPECT_TRUE(base::is_uuid_text(id));
  EXPECT_EQ(count(take_events(), "control-catalog-dirty"), 1u);
  // Saving does not select: the new combination is not marked as the active one.
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());

  // Passing an existing id replaces that combination, so Night becomes Day under the same id.
  // Leaving the id out creates a new one, which is why two are stored after three saves.
  auto replaced = call("control_save_combination", R"({"name":"Day","id":")" + id + R"("})");
  ASSERT_TRUE(replaced->ok) << replaced->json;
  auto another = call("control_save_combination", R"({"name":"Dusk"})");
  ASSERT_TRUE(another->ok);
  EXPECT_NE(json(another->json)["id"], id);
  EXPECT_EQ(controls()["combinations"].size(), 2u);
  EXPECT_EQ(controls()["combinations"][id]["name"], "Day");

  // Trimming leaves nothing of this name, and an empty name is refused.
  auto blank = call("control_save_combination", R"({"name":"   "})");
  EXPECT_EQ(blank->json, R"("[CONTROL_COMBINATION_INVALID] Check the saved voice combination.")");

  live_->state().switching->voice_activation_busy.store(true);
  auto loading = call("control_save_combination", R"({"name":"Busy"})");
  EXPECT_EQ(loading->json, R"("[VOICE_ACTIVATION_BUSY] Wait for the voice to finish loading.")");
  live_->state().switching->voice_activation_busy.store(false);

  // DSP is on without a selected preset. With the selector at 0 the answer asks for a DSP voice to
  // be saved and selected; with the selector at 1 and all else unchanged the message is a
  // different one, so the selector is looked at before the preset.
  live_->state().dsp_effects_enabled->store(true);
  auto no_preset = call("control_save_combination", R"({"name":"Fx"})");
  EXPECT_EQ(no_preset->json, R"("[CONTROL_UNSAVED_VOICE] Save and select your DSP voice first.")");
  live_->state().engine.effect_chain_selector->store(1);
  auto side_b = call("control_save_combination", R"({"name":"Fx"})");
  EXPECT_EQ(side_b->json, R"("[CONTROL_UNSAVED_VOICE] Select a saved DSP voice before saving a combination.")");
  live_->state().engine.effect_chain_selector->store(0);
  live_->state().dsp_effects_enabled->store(false);
}

// A binding that selects a deleted combination would point at nothing, so deleting has to clear
// the combination, its bindings and the active mark together.
TEST_F(ControlCommandsTest, DeletingRemovesTheCombinationItsBindingsAndTheActiveMark) {
  auto saved = call("control_save_combination", R"({"name":"Night"})");
  const std::string id = json(saved->json)["id"].get<std::string>();
  use_facility();
  const std::string binding_id = base::uuid_v4();
  auto bound = call("control_set_binding", R"({"id":")" + binding_id +
                                               R"(","binding":{"shortcut":"Ctrl+Alt+N","action":{"action":"select_voice","target":{"kind":"combination","id":")" +
                                               id + R"("}}}})");
  ASSERT_TRUE(bound->ok) << bound->json;
  EXPECT_EQ(controls()["bindings"].size(), 1u);
  // Marks the combination as active by hand, since saving does not do so; otherwise the check
  // after the deletion would pass without proving anything.
  live_->state().library_voice->set_combination(id);
  take_events();

  auto deleted = call("control_delete_combination", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(deleted->ok) << deleted->json;
  EXPECT_EQ(deleted->json, "null");
  EXPECT_TRUE(controls()["combinations"].empty());
  EXPECT_TRUE(controls()["bindings"].empty());
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());
  // Compares the whole list, so both events must come once, in this order, with nothing else
  // between them.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"control-state-changed", "control-catalog-dirty"}));

  // Deleting an id that is not stored succeeds and sends the same two events, so a repeated delete
  // does no harm.
  auto unknown = call("control_delete_combination", R"({"id":")" + base::uuid_v4() + R"("})");
  ASSERT_TRUE(unknown->ok);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"control-state-changed", "control-catalog-dirty"}));
}

TEST_F(ControlCommandsTest, BindingsAreCheckedAndStoredUnderTheirId) {
  const std::string id = base::uuid_v4();
  const auto bind = [&](const std::string& binding_id, const std::string& binding) {
    return call("control_set_binding", R"({"id":")" + binding_id + R"(","binding":)" + binding + "}");
  };
  const std::string toggle = R"({"shortcut":"Ctrl+Alt+B","action":{"action":"toggle_bypass"}})";
  struct Case {
    const char* name;
    std::string binding_id;
    std::string binding;
    const char* reply;
  };
  // These rows must run before use_facility(), because the last one relies on there being no
  // facility. The first two get their own messages in the same state, so the id and the action are
  // checked ahead of the facility.
  const Case refusals[] = {
      {"not a uuid", "binding-1", toggle, R"("Invalid shortcut ID")"},
      {"an invalid action", id, R"({"shortcut":"Ctrl+Alt+B","action":{"action":"set_voice_volume","percent":900}})",
       R"("Invalid shortcut action")"},
      {"no global shortcuts", id, toggle, R"("Global shortcuts are unavailable in this desktop session.")"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = bind(c.binding_id, c.binding);
    EXPECT_EQ(refused->json, c.reply);
  }
  use_facility();
  // The facility is present now, so the refusal is about the key name, which cannot be turned into
  // a shortcut.
  auto unsupported = bind(id, R"({"shortcut":"Ctrl+Alt+Nothing","action":{"action":"toggle_bypass"}})");
  EXPECT_EQ(unsupported->json, R"("That shortcut is not supported. Try another combination.")");

  ASSERT_TRUE(bind(id, toggle)->ok);
  // Saving a binding again under its own id is not a conflict with itself. The conflict check in
  // the next step is for a different id that wants the same keys.
  ASSERT_TRUE(bind(id, R"(["Ctrl+Alt+B",{"action":"toggle_bypass"}])")->ok);  // the same again, array form
  auto taken = bind(base::uuid_v4(), R"({"shortcut":"Ctrl+Alt+B","action":{"action":"stop_sounds"}})");
  EXPECT_EQ(taken->json, R"("That shortcut is already assigned to another control")");
  // The refused attempt must leave the first binding as it was, stored in object form even though
  // it was last sent as an array.
  EXPECT_EQ(controls()["bindings"][id], json(R"({"shortcut":"Ctrl+Alt+B","action":{"action":"toggle_bypass"}})"));

  auto shape = bind(id, R"({"shortcut":"Ctrl+Alt+B"})");
  EXPECT_EQ(shape->json, R"("invalid args `binding` for command `control_set_binding`: missing field `action`")");

  // A null binding means removal. An id that is not stored is accepted and leaves the existing
  // binding alone, so the count stays at 1.
  auto unknown = call("control_set_binding", R"({"id":")" + base::uuid_v4() + R"(","binding":null})");
  ASSERT_TRUE(unknown->ok);
  EXPECT_EQ(controls()["bindings"].size(), 1u);
  // Leaving the binding key out works like null and removes the stored entry.
  auto removed = call("control_set_binding", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(removed->ok);
  EXPECT_TRUE(controls()["bindings"].empty());
}

TEST_F(ControlCommandsTest, StateAndCatalogAnswerAsObjects) {
  auto state = call("control_get_state");
  ASSERT_TRUE(state->ok) << state->json;
  EXPECT_TRUE(json(state->json).contains("revision"));
  auto catalog = call("control_get_catalog");
  ASSERT_TRUE(catalog->ok) << catalog->json;
  const base::json::Value read = json(catalog->json);
  EXPECT_TRUE(read["voices"].is_array());
  EXPECT_TRUE(read["sounds"].is_array());
  // The fixture sets up no situations of its own, so the ones listed here come with the app.
  EXPECT_FALSE(read["situations"].empty());
}

}  // namespace
}  // namespace kivo::app::control_commands_test
