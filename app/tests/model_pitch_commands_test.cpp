// The loaded-model, pitch and formant commands through the command table: the pitch range and its
// refusals, the formant's hundredths, the saved pitch range with the active voice's pitch and the
// settings reset's default range, the voice switch refusals, and unloading the model with its
// reset backend record.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/base/config/settings_file.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/model_commands.h"
#include "app/live/voice_controls/pitch_commands.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/tests/command_test_support.h"

namespace kivo::app::model_pitch_commands_test {
namespace {

using testing::Answer;

// Runs commands by name through the table and records the events they send, each as its name, a
// space and its JSON payload. Tests compare the answer, the live state and the recorded events
// together.
class VoiceCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto sink = std::make_shared<SessionEventSink>();
    sink->emit = [this](std::string name, base::json::Value payload) {
      // A command may run on a thread other than the test's, as the last test does, so the list of
      // events is locked.
      std::lock_guard lock(events_mutex_);
      events_.push_back(name + " " + payload.dump());
    };
    // Registers the sink by its type, so that the commands' events arrive in events_.
    states_.add(typeid(SessionEventSink), "SessionEventSink", sink);
    // While this flag is set, commands such as unload_models are refused, so tests start with it
    // cleared.
    live_->state().switching->voice_activation_busy.store(false);
  }

  // Sets the range both in the settings file and in the live state. The file keeps the raw number
  // while the live state gets the effective one, so 24 is saved as 24 but acts as 12.
  void save_range(std::int32_t range) {
    AppConfig config = read_app_config_locked(*paths_);
    config.voice.pitch_range_max = range;
    ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value());
    live_->state().pitch_range_semitones.store(effective_pitch_range(range));
  }
  // Hands over the recorded events and empties the list, so each check sees what happened since
  // the previous one.
  std::vector<std::string> take_events() {
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
  }
  // Answers arrive as JSON, so an expected message has to be quoted and escaped in the same way.
  static std::string text(std::string_view value) { return base::json::Value(std::string(value)).dump(); }

  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

const std::string kChanged = "control-state-changed null";

TEST_F(VoiceCommands, PitchShiftStaysWithinTheSavedRange) {
  struct Case {
    std::int32_t range;
    std::int32_t semitones;
    bool accepted;
    std::int32_t shown_range;
  };
  // Both ends of a range are accepted, and one semitone beyond is refused. A saved 24 is not one
  // of the supported ranges and counts as 12, so 13 is refused with a message that names 12.
  for (const Case c : {Case{25, 25, true, 25}, Case{25, -25, true, 25}, Case{25, 26, false, 25},
                       Case{24, 13, false, 12}, Case{50, -50, true, 50}}) {
    SCOPED_TRACE(fmt::format("{} in {}", c.semitones, c.range));
    save_range(c.range);
    // Starting from 1 with a combination set makes both outcomes visible: an accepted pitch
    // replaces the 1 and clears the combination, a refused one leaves both alone.
    live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 1);
    live_->state().library_voice->set_combination("combo");
    auto answer = call("set_pitch_shift", fmt::format(R"({{"semitones":{}}})", c.semitones));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.accepted) << answer->json;
    if (c.accepted) {
      EXPECT_EQ(answer->json, "null");
      EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, c.semitones);
      EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->pitch_shift, c.semitones);
      EXPECT_FALSE(live_->state().library_voice->combination());
    } else {
      EXPECT_EQ(answer->json,
                text(fmt::format("Pitch shift must be between -{0} and +{0} semitones", c.shown_range)));
      EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 1);
      EXPECT_EQ(live_->state().library_voice->combination(), "combo");
    }
    // The change event is sent after a refusal as well as after a success.
    EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});
  }
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 1);
  // Semitones are whole numbers, so 3.5 is refused rather than rounded, and the live pitch stays
  // at 1.
  auto fractional = call("set_pitch_shift", R"({"semitones":3.5})");
  ASSERT_TRUE(fractional);
  EXPECT_FALSE(fractional->ok);
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 1);
}

TEST_F(VoiceCommands, ASwitchInFlightRefusesTheTuningCommands) {
  // The lease occupies the switch slot until the end of the test, so each command below meets a
  // voice switch in progress.
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(lease);
  const std::string busy = text(kVoiceActivationBusyText);
  auto pitch = call("set_pitch_shift", R"({"semitones":3})");
  EXPECT_EQ(pitch->json, busy);
  EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});
  auto formant = call("set_formant_shift", R"({"semitones":1})");
  EXPECT_EQ(formant->json, busy);
  EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});
  auto range = call("set_pitch_range", R"({"maxSemitones":25})");
  EXPECT_EQ(range->json, busy);
  // Unlike the pitch and formant commands, a refused range change sends no event.
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 0);
  EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, 0);
}

TEST_F(VoiceCommands, FormantShiftIsKeptInHundredths) {
  struct Case {
    std::string_view value;
    bool accepted;
    std::int32_t stored;
  };
  // The value is multiplied by 100 and stored as an integer, so 1.234 becomes 123. The range ends
  // at 2 in either direction. The refused cases expect 200 because that is what the accepted 2
  // before them stored, so their order matters.
  for (const Case c : {Case{"1.234", true, 123}, Case{"-0.5", true, -50}, Case{"2", true, 200},
                       Case{"2.01", false, 200}, Case{"-3", false, 200}}) {
    SCOPED_TRACE(c.value);
    live_->state().library_voice->set_combination("combo");
    auto answer = call("set_formant_shift", fmt::format(R"({{"semitones":{}}})", c.value));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(answer->json, text(kFormantRangeText));
    }
    EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, c.stored);
    EXPECT_FALSE(live_->state().library_voice->combination());  // cleared before the value is tested
    EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});
  }
}

TEST_F(VoiceCommands, APitchRangeIsSavedAndTheActiveVoicesPitchKeptInside) {
  VoiceEntry entry;
  entry.id = "mine";
  entry.model_path = "mine/model.onnx";
  // The library holds a pitch of 20, which fits a range of 25 or 50 but not 12; the steps below
  // depend on that.
  entry.pitch_shift = 20;
  ASSERT_TRUE(save_voice_library({{entry}, "mine", 1}, voice_library_path(*paths_)));
  save_range(25);

  live_->state().library_voice->set_combination("combo");
  // 24 is not one of the offered ranges. The refusal leaves the saved 25 and sends no event, yet
  // the combination is already cleared.
  auto refused = call("set_pitch_range", R"({"maxSemitones":24})");
  EXPECT_EQ(refused->json, text(kPitchRangeChoiceText));
  EXPECT_FALSE(live_->state().library_voice->combination());
  EXPECT_EQ(read_app_config_locked(*paths_).voice.pitch_range_max, 25);
  EXPECT_TRUE(take_events().empty());

  auto narrowed = call("set_pitch_range", R"({"maxSemitones":12})");
  ASSERT_TRUE(narrowed->ok) << narrowed->json;
  // The answer is the pitch now in force, not the range: 20 is cut to 12.
  EXPECT_EQ(narrowed->json, "12");
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 12);
  EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->pitch_shift, 12);
  EXPECT_EQ(read_app_config_locked(*paths_).voice.pitch_range_max, 12);
  // The library keeps the voice's own 20, and just the live value is cut. That is why widening the
  // range to 50 below brings 20 back.
  EXPECT_EQ(load_voice_library_locked(*paths_).voices[0].pitch_shift, 20);
  EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});

  auto widened = call("set_pitch_range", R"({"maxSemitones":50})");
  EXPECT_EQ(widened->json, "20");
}

TEST_F(VoiceCommands, ASettingsResetNarrowsThePitchRangeAndKeepsTheLivePitch) {
  save_range(50);
  ASSERT_TRUE(call("set_pitch_shift", R"({"semitones":30})")->ok);
  // Discards the event of the pitch change, so the later check sees those of the reset alone.
  take_events();

  auto reset = call("reset_app_config");
  ASSERT_TRUE(reset->ok) << reset->json;
  EXPECT_EQ(reset->json, "null");
  // The reset changes the range but not the sounding pitch, so 30 stays in force although the
  // range is now 12. The new limit applies from the next pitch command, which refuses 13.
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 30);
  EXPECT_TRUE(take_events().empty());

  auto beyond = call("set_pitch_shift", R"({"semitones":13})");
  EXPECT_EQ(beyond->json, text("Pitch shift must be between -12 and +12 semitones"));
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 30);
  EXPECT_TRUE(call("set_pitch_shift", R"({"semitones":-12})")->ok);
}

TEST_F(VoiceCommands, UnloadingDropsTheModelAndResetsTheBackendRecord) {
  *hold(*live_->state().active_ai_model) = std::make_shared<const LoadedVoiceModel>();
  {
    // The record is locked inside its own block, so the lock is released before unload_models
    // needs the same record.
    auto record = backend_activation_store(*live_->state().switching).lock();
    record->active_backend = ActiveBackend{"cpu", "cpu"};
  }
  // Remembered so the test can tell that unloading moves the generation forward; it asks for an
  // increase, not for a particular step.
  const std::uint64_t generation = live_->state().ai_voice_generation->load();
  auto answer = call("unload_models");
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json, "null");
  // The shared cell stays in place and the model pointer inside it becomes null, so holders of the
  // cell see the unload too.
  EXPECT_EQ(*hold(*live_->state().active_ai_model), nullptr);
  EXPECT_GT(live_->state().ai_voice_generation->load(), generation);
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("backend-activation-changed ")) << events[0];
  // The payload begins after the first space, since the sink joins the event name and the JSON
  // with one.
  const auto payload = base::json::parse(events[0].substr(events[0].find(' ') + 1));
  ASSERT_TRUE(payload);
  EXPECT_TRUE((*payload)["active"].is_null()) << events[0];
  EXPECT_TRUE((*payload)["lastFailure"].is_null());

  // A voice that is still loading blocks the unload, which then sends no event.
  live_->state().switching->voice_activation_busy.store(true);
  auto busy = call("unload_models");
  EXPECT_EQ(busy->json, text(kUnloadWhileLoadingText));
  EXPECT_TRUE(take_events().empty());

  // Whole and fractional samples both read as numbers, so this call gets as far as the missing
  // model. The text element in the next call fails earlier, while the arguments are read.
  auto convert = call("convert_audio", R"({"audio":[0.5, 1, -0.25]})");
  EXPECT_EQ(convert->json, text(kModelsNotLoadedText));
  auto bad = call("convert_audio", R"({"audio":[0.5, "x"]})");
  EXPECT_FALSE(bad->ok);
}

TEST_F(VoiceCommands, UnloadingAskARunningAudioThreadToStopAndWaitsBriefly) {
  live_->state().audio_running->store(true);
  // The pause runs on the state's manual clock, which nothing else waits on: once the command
  // waits there, its pause passes in one step.
  ASSERT_EQ(testing::process_clock().waiter_count(), 0u);
  // The call pauses on the manual clock, so it needs its own thread while the test advances the
  // time.
  std::thread unloading([&] { EXPECT_TRUE(unload_models(*live_, *clock_, {})); });
  EXPECT_TRUE(testing::process_clock().wait_for_waiter_count(1, std::chrono::seconds(20))) << "the command never paused";
  testing::process_clock().advance(kUnloadStopPause);
  unloading.join();
  // Unloading only asks the audio thread to stop. It returns after the pause even though
  // audio_running is still set.
  EXPECT_TRUE(live_->state().audio_stop_requested->load());
  EXPECT_TRUE(live_->state().audio_running->load());  // the audio thread ends by itself
  live_->state().audio_running->store(false);
}

}  // namespace
}  // namespace kivo::app::model_pitch_commands_test
