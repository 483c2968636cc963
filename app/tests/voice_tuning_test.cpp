// Live tuning: pitch within the saved range, formant by value and step, and macros by id,
// position and step, with the gate, the event and the later saves.

#include "app/live/voice_controls/voice_tuning.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/tests/control_test_support.h"

namespace kivo::app::voice_tuning_test {
namespace {

using namespace control_testing;
using A = ControlAction;

// Runs pitch, formant and macro actions against a live voice and checks the value, the emitted
// event and what reaches the settings file. An action goes through `run`, which hands the
// fixture's clock, voice, temporary folder, event sink and persistence to the code under test.
// Saves wait on a manual clock of their own: a test first waits until a save is waiting, then
// advances the clock by the save delay and polls the file. One test poisons the voice switch slot,
// which teardown heals.
class VoiceTuningTest : public ::testing::Test {
 protected:
  // The persistence ends first, while the live voice, folder and clock it was given still exist.
  void TearDown() override {
    persistence_.reset();
    heal_slot(*live_->state().switching);
  }
  // Replaces the settings file with defaults plus this range, and stores the effective range in
  // the live state, which can differ: a saved 24 acts as 12. A failed ASSERT leaves only this
  // helper, so the range would then not be stored and the calling test would go on.
  void set_pitch_range(std::int32_t saved) {
    std::lock_guard lock(config_file_lock());
    AppConfig config;
    config.voice.pitch_range_max = saved;
    ASSERT_TRUE(config.save_to(config_path(folder_.paths())));
    live_->state().pitch_range_semitones.store(effective_pitch_range(saved));
  }
  // The context carries a bare pointer to the persistence, so it must not be used after teardown
  // has reset it.
  ControlContext context() {
    return ControlContext{clock_, live_, folder_.paths(), events_.sink(), persistence_.get()};
  }
  // Without a client flag nothing can supersede the action; a flag holding false makes it
  // cancelled.
  std::expected<void, std::string> run(A action, const SwitchValidity& client = {}) {
    return perform_tuning_action(context(), action, client);
  }
  // Puts a whole new chain in place under the lock, so values and flags of an earlier case do not
  // carry over.
  void use_macros(const std::vector<MacroSpec>& specs) { *live_->state().live_effect_chain->lock() = macro_chain(specs); }

  // Members are initialised in declaration order, so this call runs before the live voice is made.
  const base::Clock* clock_ = &control_state_at_launch();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice();
  TempDataFolder folder_;
  Events events_;
  // Separate from `clock_`, so advancing it moves only the delayed saves.
  base::ManualClock persist_clock_;
  // Declared last, because it is built from the voice, folder and clock above and has to go before
  // them.
  std::unique_ptr<ControllerPersistence> persistence_ =
      std::make_unique<ControllerPersistence>(live_->state().live_parameters, live_->state().switching, folder_.paths(), persist_clock_);
};

TEST_F(VoiceTuningTest, PitchStaysWithinTheSavedRange) {
  struct Case {
    const char* name;
    std::int32_t saved_range;
    std::int32_t start;
    A action;
    std::optional<std::int32_t> want;  // none: refused with the range text
  };
  // Setting a value outside the range is refused, while adjusting stops at the bound: 10 + 5 gives
  // 12, and 0 - 30 gives -12. The bounds themselves are allowed.
  const Case cases[] = {
      {"set 12 in 12", 12, 0, A{A::SetPitchShift{12}}, 12},
      {"set 13 in 12", 12, 0, A{A::SetPitchShift{13}}, std::nullopt},
      {"adjust +5 at 10", 12, 10, A{A::AdjustPitchShift{5}}, 12},
      {"adjust -30 at 0", 12, 0, A{A::AdjustPitchShift{-30}}, -12},
      {"24 counts as 12", 24, 0, A{A::SetPitchShift{13}}, std::nullopt},
      {"set -50 in 50", 50, 0, A{A::SetPitchShift{-50}}, -50},
      {"set 25 in 25", 25, 0, A{A::SetPitchShift{25}}, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_pitch_range(c.saved_range);
    live_->state().live_parameters->set(&LiveParameters::pitch_semitones, c.start);
    // A chosen combination is set beforehand, so that a successful change can be seen to clear it
    // and a refused one to keep it.
    live_->state().library_voice->set_combination("combo");
    auto done = run(c.action);
    if (c.want) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, *c.want);
      // The pitch is held in two places, the live parameters and the pipeline settings, and both
      // have to agree after a change.
      EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->pitch_shift, *c.want);
      EXPECT_FALSE(live_->state().library_voice->combination());
      EXPECT_EQ(events_.take(), std::vector<std::string>{"control-state-changed"});
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), kControlPitchRangeText);
      EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, c.start);
      EXPECT_EQ(live_->state().library_voice->combination(), "combo");
      EXPECT_TRUE(events_.take().empty());
    }
  }
}

TEST_F(VoiceTuningTest, SetDazePitchShiftNamesItsRange) {
  // The range is an argument here, and the refusal names it, unlike the fixed text of the control
  // action.
  auto refused = set_daze_pitch_shift(*live_, 26, 25);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Pitch shift must be between -25 and +25 semitones");
  ASSERT_TRUE(set_daze_pitch_shift(*live_, -25, 25));
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, -25);
}

TEST_F(VoiceTuningTest, FormantMovesWithinItsBoundsAndAsksForThePitchSave) {
  struct Case {
    std::int32_t start;
    A action;
    std::int32_t want;
  };
  // 180 + 50 would be 230 and stops at 200; the negative side mirrors it.
  const Case cases[] = {
      {180, A{A::AdjustFormantShift{50}}, 200},
      {-180, A{A::AdjustFormantShift{-50}}, -200},
      {0, A{A::SetFormantShift{-150}}, -150},
  };
  for (const Case& c : cases) {
    live_->state().live_parameters->set(&LiveParameters::formant_hundredths, c.start);
    live_->state().library_voice->set_combination("combo");
    ASSERT_TRUE(run(c.action));
    EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, c.want);
    EXPECT_FALSE(live_->state().library_voice->combination());
  }
  // The pitch bit was asked for: one pass waits to write the (unchanged) pitch.
  ASSERT_TRUE(eventually([&] { return persist_clock_.waiter_count() == 1; }));
  // Changed directly while the save is waiting: finding 4 in the file shows that the pass reads
  // the pitch when it runs, not when it was asked for.
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 4);
  // Advanced only once the waiter is there; a wait begun later would count its delay from the new
  // time.
  persist_clock_.advance(kControllerPersistDelay);
  ASSERT_TRUE(eventually([&] { return read_app_config_locked(folder_.paths()).audio.pitch_shift == 4; }));
}

TEST_F(VoiceTuningTest, TuningIsRefusedWhileAVoiceLoadsOrTheClientIsSuperseded) {
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(lease);
  auto refused = run(A{A::SetFormantShift{50}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kVoiceActivationBusyText);
  { VoiceSwitchLease dropped = std::move(*lease); }
  // The lease is gone by now, so this refusal comes from the client's cleared flag and not from a
  // busy slot.
  refused = run(A{A::SetFormantShift{50}}, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kVoiceActivationCancelledText);
  // Comes last, since a poisoned slot refuses whatever follows.
  poison_slot(*live_->state().switching);
  refused = run(A{A::SetPitchShift{1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kVoiceControlUnavailableText);
  EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, 0);
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(VoiceTuningTest, MacrosMoveByValueStepAndPosition) {
  struct Case {
    const char* name;
    MacroSpec macro;
    A action;
    float want;
  };
  // Four steps lie at 0, 1/3, 2/3 and 1. An adjustment of 10 moves one step and wraps at the ends;
  // 0.34 counts as the step at 1/3, so the next is 2/3. A continuous macro moves by a tenth and
  // stops at 0 or 1. Adjusting by 0 keeps 0.3 without snapping it to a step.
  const Case cases[] = {
      {"stepped wraps past the last", {"m", 4, 1.0f}, A{A::AdjustMacro{"m", 10}}, 0.0f},
      {"stepped wraps below the first", {"m", 4, 0.0f}, A{A::AdjustMacro{"m", -10}}, 1.0f},
      {"stepped from 0.34", {"m", 4, 0.34f}, A{A::AdjustMacro{"m", 10}}, static_cast<float>(2.0 / 3.0)},
      {"continuous up to 1", {"m", 0, 0.95f}, A{A::AdjustMacro{"m", 10}}, 1.0f},
      {"continuous down to 0", {"m", 0, 0.05f}, A{A::AdjustMacro{"m", -10}}, 0.0f},
      {"adjust by 0 keeps", {"m", 4, 0.3f}, A{A::AdjustMacro{"m", 0}}, 0.3f},
      {"set by percent", {"m", 0, 0.0f}, A{A::SetMacro{"m", 50}}, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_macros({c.macro});
    live_->state().library_voice->set_combination("combo");
    ASSERT_TRUE(run(c.action));
    EXPECT_FLOAT_EQ(macro_value(*live_, "m"), c.want);
    // A move has to set this flag along with the value.
    EXPECT_TRUE(live_->state().live_effect_chain->lock()->plan()->controls->dirty);
    EXPECT_FALSE(live_->state().library_voice->combination());
  }
}

TEST_F(VoiceTuningTest, MacrosAreNamedByIdOrByPosition) {
  use_macros({{"first"}, {"second"}});
  // No macro has the id "2", so it is read as a position, counted from 1.
  ASSERT_TRUE(run(A{A::SetMacro{"2", 50}}));
  EXPECT_FLOAT_EQ(macro_value(*live_, "second"), 0.5f);
  // With two macros, positions 0 and 3 are both out of range.
  for (const char* text : {"0", "3", "missing"}) {
    SCOPED_TRACE(text);
    auto refused = run(A{A::SetMacro{text, 10}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kControlMacroUnavailableText);
  }
  const auto macros = current_voice_macros(*live_->state().live_effect_chain);
  ASSERT_EQ(macros.size(), 2u);
  EXPECT_EQ(macros[0].label, "Label first");
  // A leading plus is accepted in a position, but a lone sign, a negative number or one too large
  // for an integer names nothing.
  EXPECT_EQ(resolve_voice_macro(macros, "+1"), "first");
  EXPECT_FALSE(resolve_voice_macro(macros, "+"));
  EXPECT_FALSE(resolve_voice_macro(macros, "-1"));
  EXPECT_FALSE(resolve_voice_macro(macros, "99999999999999999999999"));
  // A NaN becomes the middle, 0.5, and 7.0 is cut to 1.0. The -1 for a failure cannot be mistaken
  // for a position.
  EXPECT_EQ(set_voice_macro_position(*live_, "first", std::nan("")).value_or(-1), 0.5);
  EXPECT_EQ(set_voice_macro_position(*live_, "first", 7.0).value_or(-1), 1.0);

  // No graph: nothing to set.
  *live_->state().live_effect_chain->lock() = gain_chain();
  EXPECT_TRUE(current_voice_macros(*live_->state().live_effect_chain).empty());
  EXPECT_EQ(run(A{A::SetMacro{"first", 10}}).error(), kControlMacroUnavailableText);
}

// The control server builds its state, macros included, on a timer while the audio thread holds
// the chain's lock for every block, and a control action moves a macro while it does: neither may
// wait for that lock.
TEST_F(VoiceTuningTest, MacrosAreReadAndMovedWithoutWaitingForTheRunningChain) {
  using namespace std::chrono_literals;
  std::vector<MacroInfo> macros;
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"read", [&] { macros = current_voice_macros(*live_->state().live_effect_chain); }},
      {"moved", [&] { EXPECT_TRUE(run(A{A::SetMacro{"second", 80}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_macros({{"first"}, {"second"}});
    ASSERT_TRUE(run(A{A::SetMacro{"first", 30}}));
    std::promise<void> holding;
    std::promise<void> acted;
    std::future<void> acted_done = acted.get_future();
    // A plain bool is enough: the audio thread writes it and the test reads it only after the
    // join.
    bool waited = false;
    std::thread audio([&] {
      // Held until the thread's function returns, so the lock covers the whole wait below.
      auto running = live_->state().live_effect_chain->lock_to_run();
      holding.set_value();
      // If the action blocked on the lock, this wait would time out after 10 seconds and release
      // it, so the test fails instead of hanging.
      waited = acted_done.wait_for(10s) == std::future_status::timeout;
    });
    // The action starts only once the lock is really held; otherwise it could finish first and
    // prove nothing.
    holding.get_future().wait();
    c.act();
    acted.set_value();
    audio.join();
    EXPECT_FALSE(waited) << "the macros waited for the chain's lock";
  }
  // Still the list read in the first case, as the second one does not touch it.
  ASSERT_EQ(macros.size(), 2u);
  EXPECT_EQ(macros[0].id, "first");
  // The float 0.3f widened to double is not the double 0.3, so the expected value is written as a
  // float.
  EXPECT_DOUBLE_EQ(macros[0].value, 0.3f);
  // The move reaches the chain the engine runs.
  EXPECT_FLOAT_EQ(macro_value(*live_, "second"), 0.8f);
}

TEST_F(VoiceTuningTest, AMacroOfTheActivePresetIsSavedIntoItsGraphRecord) {
  use_macros({{"tone/level"}});
  // Without an active preset the change succeeds and nothing is queued.
  ASSERT_TRUE(run(A{A::SetMacro{"tone/level", 30}}));
  EXPECT_EQ(persist_clock_.waiter_count(), 0u);
  *hold(*live_->state().live_voice_id) = "warm-room";
  // With a preset active, the same action now queues a save, seen as one waiter on the clock.
  ASSERT_TRUE(run(A{A::SetMacro{"tone/level", 40}}));
  ASSERT_TRUE(eventually([&] { return persist_clock_.waiter_count() == 1; }));
  persist_clock_.advance(kControllerPersistDelay);
  ASSERT_TRUE(eventually([&] {
    const auto calibration = read_app_config_locked(folder_.paths()).voice.dsp_calibration;
    // The record's key is the preset's id followed by "#graph", and the macro's id, slash
    // included, follows "@macro." inside it. Early polls may find no record yet, hence the check
    // against the end.
    const auto found = calibration.find("warm-room#graph");
    return found != calibration.end() && found->second.contains("@macro.tone/level");
  }));
  const auto record = read_app_config_locked(folder_.paths()).voice.dsp_calibration.at("warm-room#graph");
  // Percent 40 is stored as the position 0.4, compared as a float because the macro's value is
  // one.
  EXPECT_FLOAT_EQ(static_cast<float>(record.at("@macro.tone/level")), 0.4f);
}

}  // namespace
}  // namespace kivo::app::voice_tuning_test
