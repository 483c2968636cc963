// Controller settings persistence: deferred, coalesced writes of volumes, pitch and macro
// positions on the injected clock, and the effect selection written at once.

#include "app/live/voice_controls/controller_persistence.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/tests/control_test_support.h"

namespace kivo::app::controller_persistence_test {
namespace {

using namespace control_testing;

// Each test gets its own data folder, live voice and manual clock. A test changes live parameters
// or queues macro positions, waits until the pass sleeps on clock_, advances the clock and reads
// the config back from disk. persistence_ is declared last, so it is destroyed first and joins a
// waiting pass while the clock, the folder and saved_pitches_ still exist.
class ControllerPersistenceTest : public ::testing::Test {
 protected:
  AppConfig config() const { return read_app_config_locked(folder_.paths()); }
  bool has_config() const { return fs::exists(config_path(folder_.paths())); }
  // Lets every waiting pass reach its 400 ms.
  void pass_time(std::size_t waiting) {
    // Advancing before the pass sleeps would start its delay from the later time, and nothing
    // would then wake it. A failed ASSERT here leaves this helper, not the calling test.
    ASSERT_TRUE(eventually([&] { return clock_.waiter_count() == waiting; }));
    clock_.advance(kControllerPersistDelay);
  }

  // Initializers run in declaration order, so control_state_at_launch() is called before live_ is
  // built.
  const base::Clock* state_clock_ = &control_state_at_launch();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice();
  TempDataFolder folder_;
  base::ManualClock clock_;
  std::vector<std::int32_t> saved_pitches_;
  // The callback may run on the pass's thread, so the tests read saved_pitches_ after
  // persistence_.reset() has joined it.
  std::unique_ptr<ControllerPersistence> persistence_ = [this] {
    auto persistence = std::make_unique<ControllerPersistence>(live_->state().live_parameters, control_testing::control_switching(), folder_.paths(), clock_);
    persistence->save_active_voice_pitch = [this](std::int32_t pitch) { saved_pitches_.push_back(pitch); };
    return persistence;
  }();
};

TEST_F(ControllerPersistenceTest, ABurstOfChangesGivesOneWriteWithTheFinalValues) {
  // A request carries a bit and no value, so the ten steps from 110 to 200 leave just the last
  // volume to write.
  for (std::uint32_t volume = 110; volume <= 200; volume += 10) {
    live_->state().live_parameters->set(&LiveParameters::output_volume_percent, volume);
    persistence_->spawn_control_action_thread(kPersistVoiceVolume);
  }
  live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, 999);
  persistence_->spawn_control_action_thread(kPersistMonitorVolume);
  // One pass waits for all of them, and nothing is written before the clock passed 400 ms.
  ASSERT_TRUE(eventually([&] { return clock_.waiter_count() == 1; }));
  // 399 ms must not write and the next millisecond must, which pins the delay to exactly 400 ms.
  clock_.advance(kControllerPersistDelay - std::chrono::milliseconds(1));
  EXPECT_FALSE(has_config());
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return has_config() && clock_.waiter_count() == 0; }));
  persistence_.reset();  // joins the pass
  const AppConfig saved = config();
  EXPECT_EQ(saved.audio.output_volume_percent, 200u);
  EXPECT_EQ(saved.audio.monitor_volume_percent, 200u);  // limited to 200
  EXPECT_TRUE(saved_pitches_.empty());
}

TEST_F(ControllerPersistenceTest, ARequestAfterThePassTookItsBitsStartsAnotherPass) {
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 150);
  persistence_->spawn_control_action_thread(kPersistVoiceVolume);
  pass_time(1);
  // Seeing 150 on disk proves that the first pass has taken its bits, so the next request cannot
  // join it.
  ASSERT_TRUE(eventually([&] { return config().audio.output_volume_percent == 150u; }));
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 999);
  persistence_->spawn_control_action_thread(kPersistVoiceVolume);
  pass_time(1);
  ASSERT_TRUE(eventually([&] { return config().audio.output_volume_percent == 400u; }));
}

TEST_F(ControllerPersistenceTest, ThePitchBitWritesThePitchAndHandsItToTheVoiceLibrary) {
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, -7);
  live_->state().live_parameters->set(&LiveParameters::formant_hundredths, 150);
  persistence_->spawn_control_action_thread(kPersistPitchShift);
  pass_time(1);
  ASSERT_TRUE(eventually([&] { return has_config() && clock_.waiter_count() == 0; }));
  persistence_.reset();
  EXPECT_EQ(config().audio.pitch_shift, -7);
  EXPECT_EQ(saved_pitches_, std::vector<std::int32_t>{-7});
  // The formant value set above stays out of the file: the pitch bit covers the semitones alone.
  EXPECT_EQ(read_text(config_path(folder_.paths())).find("formant"), std::string::npos);
}

TEST_F(ControllerPersistenceTest, APassStillWaitingWhenStoppedWritesNothing) {
  persistence_->spawn_control_action_thread(kPersistVoiceVolume);
  ASSERT_TRUE(eventually([&] { return clock_.waiter_count() == 1; }));
  // The clock never moves here, so reset() itself has to end the wait; otherwise joining would
  // hang.
  persistence_.reset();
  EXPECT_FALSE(has_config());
}

TEST_F(ControllerPersistenceTest, TheEffectSelectionIsWrittenAtOnce) {
  save_controller_effect_selection(folder_.paths(), EffectSelection::set("warm-room", "Warm Room"));
  AppConfig saved = config();
  EXPECT_TRUE(saved.voice.dsp_enabled);
  EXPECT_EQ(saved.voice.active_voice_preset, "Warm Room");
  EXPECT_EQ(saved.voice.active_voice_preset_id, "warm-room");
  save_controller_effect_selection(folder_.paths(), EffectSelection::clear());
  saved = config();
  EXPECT_FALSE(saved.voice.dsp_enabled);
  EXPECT_FALSE(saved.voice.active_voice_preset);
  EXPECT_FALSE(saved.voice.active_voice_preset_id);
}

TEST_F(ControllerPersistenceTest, MacroPositionsGoIntoEachPresetsGraphRecord) {
  // Queuing starts the pass by itself. Positions are kept per preset and macro, so the later 0.75
  // replaces 0.25 for warm-room while robot keeps its own record.
  persistence_->queue_macro_position({"warm-room", "tone/level", 0.25});
  persistence_->queue_macro_position({"robot", "drive", 0.5});
  persistence_->queue_macro_position({"warm-room", "tone/level", 0.75});
  pass_time(1);
  ASSERT_TRUE(eventually([&] { return has_config() && clock_.waiter_count() == 0; }));
  persistence_.reset();
  const AppConfig saved = config();
  ASSERT_TRUE(saved.voice.dsp_calibration.contains("warm-room#graph"));
  // The record key is the preset id plus #graph, the entry key is @macro. plus the macro path.
  // Comparing the whole map also rules out stray entries.
  EXPECT_EQ(saved.voice.dsp_calibration.at("warm-room#graph"), (DspCalibrations::mapped_type{{"@macro.tone/level", 0.75}}));
  EXPECT_EQ(saved.voice.dsp_calibration.at("robot#graph"), (DspCalibrations::mapped_type{{"@macro.drive", 0.5}}));
}

TEST_F(ControllerPersistenceTest, PatchLimitsVolumesAndKeepsOtherKeys) {
  AppConfig config;
  config.voice.active_voice_preset = "Keep me";
  // 401 and 201 lie one above the limits and become 400 and 200; keep() leaves the stored preset
  // name alone.
  const ControllerSettingsPatch patch{EffectSelection::keep(), 401, 201, 3};
  patch.apply(config);
  EXPECT_EQ(config.audio.output_volume_percent, 400u);
  EXPECT_EQ(config.audio.monitor_volume_percent, 200u);
  EXPECT_EQ(config.audio.pitch_shift, 3);
  EXPECT_EQ(config.voice.active_voice_preset, "Keep me");
}

}  // namespace
}  // namespace kivo::app::controller_persistence_test
