// The control state snapshot on the live session's state without devices: revisions, the voices
// it names, loading and its stage, playing sounds and situations, rounding, the fault flag and the
// model load stage listener.

#include "app/control/control_server/control_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/shell/application/start_steps.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/tests/control_test_support.h"
#include "kivo-base/json.h"

namespace kivo::app::control_state_test {
namespace {

using namespace control_testing;

// Holds one live session, one soundboard and one revision counter, from which each test builds
// snapshots after changing single fields of the shared state. TearDown covers only part of that
// state, so tests that switch the AI layer, the DSP layer, the A/B side or the bypass put those
// back themselves at their end.
class ControlStateTest : public ::testing::Test {
 protected:
  // The load phase is reached through a free function and not through the fixture, so a stage left
  // by another test would show up here. It is zeroed before and after each test.
  void SetUp() override {
    model_load_phase().store(0);
  }
  void TearDown() override {
    model_load_phase().store(0);
    live_->state().audio_running->store(false);
    live_->state().rvc_fault_marker->store(0);
    *hold(live_->state().pending_voice->record) = std::nullopt;
    live_->state().library_voice->set_id(std::nullopt);
    live_->state().library_voice->set_name(std::nullopt);
    *hold(live_->state().ab_slot_b_name) = std::string();
  }

  // Each call advances revisions_, so two calls never give equal revisions. A refusal is recorded
  // as a test failure, and an empty snapshot is returned so that the caller can go on without
  // reading a missing value.
  ControlStateSnapshot build() {
    auto built = build_control_state(*live_, soundboard_, revisions_);
    EXPECT_TRUE(built.has_value());
    return built.value_or(ControlStateSnapshot{});
  }
  // The stop flag is set before the session enters the shared map, so a stopping session is never
  // visible there as a playing one. Ids need to be distinct, as emplace does not replace an
  // existing entry.
  void add_session(std::string id, std::string sound, std::optional<std::string> situation, bool stopping = false) {
    PlaybackSession session{std::move(sound)};
    session.situation_id = std::move(situation);
    session.stop_requested->store(stopping);
    hold(*soundboard_.sessions)->emplace(std::move(id), std::move(session));
  }

  // Members are initialised in declaration order, so the launch call runs before the live voice is
  // built, and lab_ exists by the time live_ takes it. Keep this order.
  const base::Clock* clock_ = &control_state_at_launch();
  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice(lab_);
  SoundboardState soundboard_;
  // Starts at zero and is raised before use, which makes the first snapshot revision 1.
  std::atomic<std::uint64_t> revisions_{0};
};

TEST_F(ControlStateTest, RevisionsCountFromOneAndTheJsonKeepsItsKeyOrder) {
  const ControlStateSnapshot first = build();
  const ControlStateSnapshot second = build();
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(second.revision, 2u);
  const std::string json = first.to_json();
  auto parsed = base::json::parse(json);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["revision"], "1");
  EXPECT_EQ((*parsed)["catalogRevision"], std::to_string(catalog_revision()));
  EXPECT_EQ((*parsed)["capabilities"].size(), 19u);
  const char* keys[] = {"aiName", "instanceId", "revision", "ai", "dspId", "dspName", "dspEnabled", "aiEnabled",
                        "audioRunning", "combinationId", "activeSoundIds", "activeSituationIds", "bypass",
                        "voiceVolume", "monitorRoute", "pitchShift", "formantShift", "loading", "aiFault",
                        "pendingVoice", "loadStage", "monitorVolume", "noiseSuppression", "catalogRevision",
                        "capabilities", "macros"};
  // Each search begins where the previous key was found, so a key that moved ahead of its
  // predecessor is no longer found. The quotes and colon in the pattern keep "ai" from matching
  // inside "aiName" or "aiFault".
  std::size_t at = 0;
  for (const char* key : keys) {
    const std::size_t found = json.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_TRUE(json.starts_with(R"({"aiName":null,"instanceId":")"));
}

// The library voice id and name stay set throughout. Only the layer flag changes, which shows that
// the snapshot hides a chosen voice while the AI layer is off.
TEST_F(ControlStateTest, TheAiVoiceFollowsTheAiLayer) {
  live_->state().library_voice->set_id(std::string("alto"));
  live_->state().library_voice->set_name(std::string("Alto"));
  live_->state().ai_processing_enabled->store(false);
  ControlStateSnapshot off = build();
  EXPECT_FALSE(off.ai.has_value());
  EXPECT_FALSE(off.ai_name.has_value());
  live_->state().ai_processing_enabled->store(true);
  ControlStateSnapshot on = build();
  ASSERT_TRUE(on.ai.has_value());
  EXPECT_EQ(on.ai->engine, AiVoice::Engine::kRvc);
  EXPECT_EQ(on.ai->id, "alto");
  EXPECT_EQ(on.ai_name, "Alto");
  live_->state().ai_processing_enabled->store(false);
}

// The id and the name are decided separately. Side 1 takes its name from the B slot and has no id,
// while a lab preview on side 0 drops the id but keeps the preset name. With the layer off both
// are empty, whatever is stored.
TEST_F(ControlStateTest, TheDspIdentityFollowsTheLayerTheAbSideAndTheLabPreview) {
  *hold(*live_->state().live_voice_id) = std::string("warm-room");
  *hold(live_->state().active_effect_preset_key) = std::string("Warm Room");
  *hold(live_->state().ab_slot_b_name) = std::string("Cold Hall");
  struct Case {
    const char* name;
    bool enabled;
    std::uint64_t side;
    bool preview;
    std::optional<std::string> id;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"layer off", false, 0, false, std::nullopt, std::nullopt},
      {"side a", true, 0, false, "warm-room", "Warm Room"},
      {"side b", true, 1, false, std::nullopt, "Cold Hall"},
      {"side a previewing", true, 0, true, std::nullopt, "Warm Room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().dsp_effects_enabled->store(c.enabled);
    live_->state().engine.effect_chain_selector->store(c.side);
    *lab_->hold_preview() = c.preview ? std::optional<LabPreview>(LabPreview{}) : std::nullopt;
    const ControlStateSnapshot snapshot = build();
    EXPECT_EQ(snapshot.dsp_id, c.id);
    EXPECT_EQ(snapshot.dsp_name, c.shown);
  }
  live_->state().dsp_effects_enabled->store(false);
  live_->state().engine.effect_chain_selector->store(0);
  live_->forget_lab_preview();
  *hold(*live_->state().live_voice_id) = std::nullopt;
  *hold(live_->state().active_effect_preset_key) = std::nullopt;
}

// Audio runs, the AI layer is on and bypass is off, the same flags that give a fault in the first
// case of the next test. Here the pending voice turns that into loading. Phase 0 then reads as
// "preparing", and phase 2 as "warming".
TEST_F(ControlStateTest, APendingVoiceWithoutAStageIsPreparingAndNeverAFault) {
  live_->state().audio_running->store(true);
  live_->state().ai_processing_enabled->store(true);
  live_->state().passthrough_active->store(false);
  const VoiceTarget target{VoiceTarget::Kind::kRvc, "alto"};
  PendingVoiceTicket ticket = mark_voice_selection_pending(live_->state().pending_voice, {}, target);
  ControlStateSnapshot snapshot = build();
  EXPECT_TRUE(snapshot.loading);
  EXPECT_EQ(snapshot.load_stage, "preparing");
  EXPECT_EQ(snapshot.pending_voice, target);
  EXPECT_FALSE(snapshot.ai_fault);
  model_load_phase().store(2);
  EXPECT_EQ(build().load_stage, "warming");
  live_->state().ai_processing_enabled->store(false);
  live_->state().passthrough_active->store(true);
}

TEST_F(ControlStateTest, TheFaultFlagNeedsRunningAudioTheAiLayerAndNoBypass) {
  struct Case {
    const char* name;
    bool running;
    bool ai;
    bool bypass;
    bool marked;
    bool fault;
  };
  const Case cases[] = {
      {"no pipeline and no fast voice", true, true, false, false, true},
      {"audio stopped", false, true, false, false, false},
      {"ai layer off", true, false, false, false, false},
      {"bypass on", true, true, true, false, false},
      {"fault marker of the current voice", true, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().audio_running->store(c.running);
    live_->state().ai_processing_enabled->store(c.ai);
    live_->state().passthrough_active->store(c.bypass);
    const std::uint64_t generation = live_->state().ai_voice_generation->load();
    const std::uint64_t revision = (*live_->state().voice_change_counter)[0].load();
    // The marker packs the top bit as its set flag, the voice generation from bit 32 and the low
    // 32 bits of the change counter. Generation 3 with counter 5 gives 0x8000000300000005. Both
    // numbers are read just before, so the marker belongs to the current voice; 0 means no marker.
    live_->state().rvc_fault_marker->store(c.marked ? (std::uint64_t{1} << 63) | (generation << 32) | (revision & 0xffffffffu)
                                             : 0);
    EXPECT_EQ(build().ai_fault, c.fault);
  }
  live_->state().ai_processing_enabled->store(false);
  live_->state().passthrough_active->store(true);
}

// 43 sessions are playing and two are stopping. The two sit_rain sessions give one entry,
// sit_stopped is left out, and sit_alpha comes first although it was added later.
TEST_F(ControlStateTest, PlayingSoundsAreCappedAndSituationsListedOnce) {
  for (int i = 0; i < 40; ++i) add_session("s" + std::to_string(100 + i), "user-" + std::to_string(i), std::nullopt);
  add_session("t1", "user-rain", std::string("sit_rain"));
  add_session("t2", "user-wind", std::string("sit_rain"));
  add_session("t3", "user-x", std::string("sit_alpha"));
  add_session("t4", "user-y", std::string("sit_stopped"), true);
  // As text, "a0" sorts before all the other session ids, so in id order the cap alone would not
  // be what leaves this sound out.
  add_session("a0", "user-stopping", std::nullopt, true);
  const ControlStateSnapshot snapshot = build();
  EXPECT_EQ(snapshot.active_sound_ids.size(), kMaxActiveSoundIds);
  EXPECT_EQ(std::count(snapshot.active_sound_ids.begin(), snapshot.active_sound_ids.end(), "user-stopping"), 0);
  EXPECT_EQ(snapshot.active_situation_ids, (std::vector<std::string>{"sit_alpha", "sit_rain"}));
}

TEST_F(ControlStateTest, MacroPercentsAndTheFormantAreRounded) {
  struct Case {
    double value;
    std::uint32_t percent;
  };
  // 0.996 rounds up to 100, while 1.7 and -0.2 are clamped to the ends. 0.125 is exact in binary,
  // so 12.5 is a true tie and must go up to 13. NaN gives 0.
  for (const Case& c : {Case{0.996, 100}, Case{1.7, 100}, Case{-0.2, 0}, Case{0.125, 13}, Case{0.5, 50},
                        Case{std::nan(""), 0}}) {
    EXPECT_EQ(macro_percent(c.value), c.percent) << c.value;
  }
  live_->state().live_parameters->set(&LiveParameters::formant_hundredths, -35);
  const ControlStateSnapshot snapshot = build();
  EXPECT_FLOAT_EQ(snapshot.formant_shift, -0.35f);
  // The text must be the short decimal. Widening the float to double first would print digits such
  // as -0.34999999, and the trailing comma in the pattern rules out extra digits.
  EXPECT_NE(snapshot.to_json().find(R"("formantShift":-0.35,)"), std::string::npos);
  live_->state().live_parameters->set(&LiveParameters::formant_hundredths, 0);
}

TEST_F(ControlStateTest, AnUnusableVoiceSwitchSlotRefusesTheSnapshot) {
  auto other = std::make_shared<VoiceSwitchSlot>();
  auto kept = live_->state().switching->voice_switch_slot;
  live_->state().switching->voice_switch_slot = other;
  // The slot becomes poisoned when its guard is destroyed while an exception unwinds, so the throw
  // has to happen with the lock still held.
  try {
    auto held = other->lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(other->is_poisoned());
  auto refused = build_control_state(*live_, soundboard_, revisions_);
  // The working slot goes back before the result is checked, because a failing ASSERT leaves the
  // test at once.
  live_->state().switching->voice_switch_slot = kept;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kVoiceControlUnavailableText);
}

// The steps form one sequence, starting from the phase 0 set by SetUp, and each expectation
// depends on the stage before it. Trailing whitespace still reads as "warming", so nothing is
// announced. Null, a number or text after the string all give stage 0, which is announced only
// when the stage was not 0 already.
TEST_F(ControlStateTest, TheLoadStageListenerAnnouncesOnlyChanges) {
  Events events;
  struct Step {
    const char* payload;
    std::uint8_t stage;
    bool announced;
  };
  const Step steps[] = {
      {R"("loading")", 1, true},  {R"("warming")", 2, true}, {"\"warming\" \n", 2, false},
      {R"("idle")", 0, true},     {"null", 0, false},        {R"("loading")", 1, true},
      {R"("loading" x)", 0, true}, {"7", 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.payload);
    on_model_load_stage(step.payload, events.sink());
    EXPECT_EQ(model_load_phase().load(), step.stage);
    // Counts per step, so it relies on take() handing over only the events since the previous
    // call.
    EXPECT_EQ(events.take().size(), step.announced ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kivo::app::control_state_test
