// The soundboard's control actions for a paired client: a revoked connection, a play admitted
// before a stop of every sound, and the situation runner of the executor.

#include "app/control/control_server/soundboard_actions.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/live/live_voice/live_voice_state.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/control_test_support.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::soundboard_actions_test {
namespace {

// Hands play actions to the executor as already admitted tasks and checks what the client and the
// shared state see when the play cannot go ahead. SetUp stores one user sound, then fills
// services_ with pointers to the fixture's own members. task() builds the admitted task, and
// perform_soundboard_control_action must answer it through the callback, send the change event and
// give the slot back. The situation runner is also called directly, without a task around it.
class SoundboardActionsTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[],"boards":["default"]})");
    // The file exists but cannot be decoded, so a play that got as far as decoding would fail with
    // another text than the ones expected below.
    soundboard_testing::write_file(user_dir() / "imports/a.wav", "not audio at all");
    SoundboardOverlayV2 document = soundboard_testing::empty_document();
    document.user_sounds.push_back(soundboard_testing::user_sound("user-a", "imports/a.wav"));
    ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());
    services_.control.clock = clock_;
    services_.control.live = live_;
    services_.control.paths = paths();
    services_.control.events = events_.sink();
    services_.soundboard = &soundboard_;
    services_.routing = control_testing::control_routing().get();
    services_.situations = &situations_;
  }

  // Does the work of admission by hand: one slot taken, default stop generations, and a callback
  // that collects each outcome in reported_. A text that is not a control action fails the
  // expectation and leaves a default action in the task.
  SoundboardControlTask task(std::string_view action, bool live) {
    auto read = ControlAction::from_text(action);
    EXPECT_TRUE(read.has_value());
    // Set to 1 rather than increased, so every case starts with exactly one slot taken and a
    // correct release brings it to 0.
    in_flight_->store(1);
    return SoundboardControlTask{read.value_or(ControlAction{}), std::make_shared<std::atomic<bool>>(live),
                                 StopGenerations{}, [this](const ControlOutcome& o) { reported_.push_back(o); },
                                 in_flight_};
  }

  const base::Clock* clock_ = &control_testing::control_state_at_launch();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice();
  control_testing::Events events_;
  SoundboardState soundboard_;
  SituationState situations_;
  ControlActionServices services_;
  std::shared_ptr<std::atomic<std::uint32_t>> in_flight_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<ControlOutcome> reported_;
};

TEST_F(SoundboardActionsTest, ARevokedOrCancelledPlayReportsAnnouncesAndFreesItsSlot) {
  struct Case {
    const char* name;
    const char* action;
    bool live;
    bool stop_all_first;
    std::string_view error;
  };
  const Case cases[] = {
      {"revoked sound", R"({"action":"play_sound","id":"user-a"})", false, false, kControlRevokedActionText},
      {"revoked situation", R"({"action":"play_situation","id":"sit_x"})", false, false, kControlRevokedActionText},
      {"stopped after admission", R"({"action":"play_sound","id":"user-a"})", true, true, kSoundCancelled},
      {"unknown sound", R"({"action":"play_sound","id":"user-none"})", true, false, "Sound 'user-none' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so outcomes and events of the previous case are dropped before
    // the next one is counted.
    reported_.clear();
    events_.take();
    SoundboardControlTask admitted = task(c.action, c.live);  // generations read at admission: 0
    // The stop comes after the task was built, so the task still carries the generations from
    // before it and must be refused as cancelled.
    if (c.stop_all_first) (void)stop_all_sound_sessions(soundboard_);
    perform_soundboard_control_action(services_, std::move(admitted));
    ASSERT_EQ(reported_.size(), 1u);
    ASSERT_FALSE(reported_.front().has_value());
    EXPECT_EQ(reported_.front().error(), c.error);
    // Exactly one event is expected even though nothing played.
    EXPECT_EQ(events_.take(), std::vector<std::string>{"control-state-changed"});
    EXPECT_EQ(in_flight_->load(), 0u);
    // A refused play must not leave a session registered.
    EXPECT_TRUE(hold(*soundboard_.sessions)->empty());
  }
}

TEST_F(SoundboardActionsTest, TheSituationRunnerNamesAnUnknownSituation) {
  auto played = run_play_situation_action(paths(), events_.sink(), "sit_nowhere", *live_->state().pipeline,
                                          *control_testing::control_routing(), situations_, soundboard_);
  ASSERT_FALSE(played.has_value());
  EXPECT_EQ(played.error().text(), "Situation not found.");
}

}  // namespace
}  // namespace kivo::app::soundboard_actions_test
