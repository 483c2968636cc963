// Saving the running voice's pitch into voices.json: the outcomes that write nothing, the retried
// and the final failures with their waits on a manual clock (write failures are injected: the tests
// run as root, so no permission failure is real), the failure event and a poisoned voice switch slot.
#include "app/library/voice_library/saved_pitch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/base/config/settings_file.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/tests/command_test_support.h"

namespace kivo::app::saved_pitch_test {
namespace {

using namespace std::chrono_literals;

// A clock whose waits end at once at their deadline: time moves only by what the code waits.
class SteppingClock final : public base::Clock {
 public:
  MonotonicTime now_monotonic() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime now_wall() const override { return WallTime{}; }
  // Ignores the caller's lock, condition variable and stop token and returns at once, so a wait
  // cannot be interrupted or woken early here. The clock jumps to the deadline, and a deadline
  // already past leaves it where it is, so time does not run backwards.
  void block_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, MonotonicTime deadline,
                   std::stop_token) const override {
    std::lock_guard lock(mutex_);
    if (deadline > now_) now_ = deadline;
  }

 private:
  // Mutable, as is now_, because block_until is const in the interface and still has to move the
  // time.
  mutable std::mutex mutex_;
  mutable MonotonicTime now_{};
};

// Starts each test with a live pitch of 5, "robin" active at a stored 0 and "kit" inactive at a
// stored 2. A successful save of 5 therefore shows as robin going from 0 to 5, and kit's 2 reveals
// a write into the wrong entry.
class SavedPitchTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 5);
    VoiceLibrary library;
    library.voices.push_back(VoiceEntry{.id = "robin", .name = "Robin", .model_path = "robin/model.onnx", .pitch_shift = 0});
    library.voices.push_back(VoiceEntry{.id = "kit", .name = "Kit", .model_path = "kit/model.onnx", .pitch_shift = 2});
    library.active_voice_id = "robin";
    write(library);
    services_.clock = &clock_;
    // Events are gathered under mutex_ together with their payloads, so a test can check both that
    // one was sent and what it said, or that none was.
    services_.events = [this](std::string event, base::json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::move(event), std::move(payload));
    };
  }
  void TearDown() override {
    live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 0);
    CommandTest::TearDown();
  }
  // A failed ASSERT_TRUE returns from this helper alone: the test that called it is marked failed
  // but carries on.
  void write(const VoiceLibrary& library) {
    ASSERT_TRUE(save_voice_library(library, voice_library_path(*paths_)).has_value());
  }
  // Reads the file afresh on each call, so it shows what is on disk and not what a save claims. A
  // missing id gives -100, which no test here stores.
  std::int32_t saved_pitch(std::string_view id) {
    for (const VoiceEntry& voice : load_voice_library(voice_library_path(*paths_)).voices) {
      if (voice.id == id) return voice.pitch_shift;
    }
    return -100;
  }
  // A writer that fails with `errors` in turn, then writes for real; records when it was called.
  VoiceLibraryWriter failing_writer(std::vector<int> errors) {
    // The number of entries in calls_ picks the result. With {EPERM, EACCES}, call 1 fails with
    // errors[0], call 2 with errors[1], and call 3 finds calls_.size() at 3, above 2, and writes.
    // A test that installs a second writer after calls were recorded must clear calls_ first. The
    // lambda holds `this`, so it must not outlive the fixture.
    return [this, errors = std::move(errors)](const std::filesystem::path& path,
                                              std::string_view bytes) -> std::expected<void, VoiceLibraryWriteError> {
      // Recorded before the outcome is decided, so failed attempts count too and the time is that
      // of the attempt's start.
      calls_.push_back(clock_.now_monotonic());
      if (calls_.size() <= errors.size()) {
        return std::unexpected(VoiceLibraryWriteError{"Failed to replace config atomically", errors[calls_.size() - 1]});
      }
      if (auto written = write_config_atomically(path, bytes); !written) {
        // A genuine write failure carries no errno, unlike the injected ones.
        return std::unexpected(VoiceLibraryWriteError{written.error().text(), std::nullopt});
      }
      return {};
    };
  }

  // services_ keeps a pointer to this clock, so it is declared first and destroyed after
  // services_.
  SteppingClock clock_;
  PitchSaveServices services_;
  std::vector<base::Clock::MonotonicTime> calls_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, base::json::Value>> events_;
};

TEST_F(SavedPitchTest, OutcomesThatWriteNothingLeaveTheFileAlone) {
  // With no errors listed this writer would succeed, so an empty calls_ at the end proves that no
  // case got as far as writing.
  services_.write = failing_writer({});
  using Kind = PitchSaveOutcome::Kind;

  // Robin's entry already holds 0, so the requested pitch brings nothing new.
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 0);
  EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 0, true, services_).kind, Kind::kUnchanged);

  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 5);
  // The request says 3 while the live pitch is 5: the value is out of date and is skipped.
  EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 3, true, services_).kind, Kind::kSkipped);
  {
    // While the lease holds the voice switch slot, the save gives up as skipped instead of
    // waiting. The block's end releases the slot for the cases below.
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 5, true, services_).kind, Kind::kSkipped);
  }

  VoiceLibrary library = load_voice_library(voice_library_path(*paths_));
  // An active id that matches no entry, and further down no active id at all, leave nothing to
  // store the pitch in. Both count as unchanged, not as failures.
  library.active_voice_id = "gone";
  write(library);
  EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 5, true, services_).kind, Kind::kUnchanged);
  library.active_voice_id.reset();
  write(library);
  EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 5, true, services_).kind, Kind::kUnchanged);

  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(saved_pitch("robin"), 0);
  EXPECT_EQ(saved_pitch("kit"), 2);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SavedPitchTest, TwoQuickChangesWriteOnlyTheSecondValueIntoTheActiveEntry) {
  // The first save runs after the second change was applied: its value is stale.
  EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 4, true, services_).kind, PitchSaveOutcome::Kind::kSkipped);
  // 5 equals the live pitch, so this request is current and is written.
  EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 5, true, services_).kind, PitchSaveOutcome::Kind::kSaved);
  EXPECT_EQ(saved_pitch("robin"), 5);
  EXPECT_EQ(saved_pitch("kit"), 2);
  const VoiceLibrary library = load_voice_library(voice_library_path(*paths_));
  EXPECT_EQ(library.active_voice_id, "robin");
}

TEST_F(SavedPitchTest, DeniedAccessIsRetriedAfterItsWaitsAndOtherFailuresStopAtOnce) {
  struct Case {
    const char* name;
    std::vector<int> errors;
    PitchSaveOutcome outcome;
    std::vector<std::chrono::milliseconds> waits;  // before attempts 2, 3, ...
  };
  using Kind = PitchSaveOutcome::Kind;
  // Only EACCES and EPERM are tried again, after 25, 75 and 200 ms, which makes at most four
  // attempts spread over 300 ms. The other codes end the save at attempt 1 with an empty list of
  // waits.
  const Case cases[] = {
      {"cleared at attempt 2", {EACCES}, PitchSaveOutcome::of(Kind::kSaved), {25ms}},
      {"cleared at attempt 3", {EPERM, EACCES}, PitchSaveOutcome::of(Kind::kSaved), {25ms, 75ms}},
      {"denied throughout",
       {EACCES, EACCES, EACCES, EACCES},
       PitchSaveOutcome::failure(PitchSaveErrorKind::kAccessDenied, EACCES, 4),
       {25ms, 75ms, 200ms}},
      {"disk full", {ENOSPC}, PitchSaveOutcome::failure(PitchSaveErrorKind::kDiskFull, ENOSPC, 1), {}},
      {"quota", {EDQUOT}, PitchSaveOutcome::failure(PitchSaveErrorKind::kDiskFull, EDQUOT, 1), {}},
      {"read-only", {EROFS}, PitchSaveOutcome::failure(PitchSaveErrorKind::kReadOnly, EROFS, 1), {}},
      {"not found", {ENOENT}, PitchSaveOutcome::failure(PitchSaveErrorKind::kNotFound, ENOENT, 1), {}},
      {"other", {EIO}, PitchSaveOutcome::failure(PitchSaveErrorKind::kOther, EIO, 1), {}},
  };
  std::int32_t pitch = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a pitch that differs from the stored one, or the save would end as unchanged
    // without calling the writer. The first case saves 6, the second 7; from the third on, the
    // failures leave 7 in the file.
    ++pitch;
    live_->state().live_parameters->set(&LiveParameters::pitch_semitones, pitch);
    // The writer picks its error by the size of calls_, so entries left from the previous case
    // would make it skip errors.
    calls_.clear();
    services_.write = failing_writer(c.errors);
    const std::int32_t before = saved_pitch("robin");
    // With false as the fifth argument, even the failing cases leave events_ empty, as checked
    // after the loop.
    EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, pitch, false, services_), c.outcome);
    EXPECT_EQ(saved_pitch("robin"), c.outcome.kind == Kind::kSaved ? pitch : before);
    // An ASSERT, because the loop below reads calls_[i + 1] and would run past the end if an
    // attempt were missing.
    ASSERT_EQ(calls_.size(), c.waits.size() + 1);
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      const auto waited = calls_[i + 1] - calls_[i];
      // An exact comparison works because the clock moves by nothing but the waits themselves.
      EXPECT_EQ(waited, c.waits[i]);
    }
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(SavedPitchTest, TheControllerIsToldOfAFailedSave) {
  services_.write = failing_writer({EACCES, EACCES, EACCES, EACCES});
  // The saver is called directly with the live pitch 5 and has finished its four attempts when it
  // returns, so the event can be checked without waiting.
  controller_pitch_saver(live_->state().live_parameters, live_->state().switching, *paths_, services_)(5);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "pitch-save-failed");
  EXPECT_EQ(events_[0].second, testing::json(R"({"errorKind": "access_denied", "attempts": 4, "source": "controller"})"));
  EXPECT_EQ(saved_pitch("robin"), 0);
}

TEST_F(SavedPitchTest, APoisonedVoiceSwitchSlotFailsAtOnce) {
  services_.write = failing_writer({});
  try {
    // The exception destroys `held` during unwinding, and that is what poisons the slot.
    auto held = live_->state().switching->voice_switch_slot->lock();
    throw std::runtime_error("a switch failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(live_->state().switching->voice_switch_slot->is_poisoned());
  const PitchSaveOutcome outcome = save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 5, true, services_);
  // Cleared before the checks, so that a failing ASSERT below cannot leave the slot poisoned for
  // the teardown.
  live_->state().switching->voice_switch_slot->clear_poison();
  // The failure comes from the slot and not from a write: there is no errno, one attempt is
  // counted and the writer is not called.
  EXPECT_EQ(outcome, PitchSaveOutcome::failure(PitchSaveErrorKind::kOther, std::nullopt, 1));
  EXPECT_TRUE(calls_.empty());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second["errorKind"], "other");
}

TEST_F(SavedPitchTest, TheRealWriteReplacesTheLibrary) {
  EXPECT_EQ(save_active_voice_pitch(*live_->state().live_parameters, *live_->state().switching, *paths_, 5, true, services_).kind, PitchSaveOutcome::Kind::kSaved);
  EXPECT_EQ(saved_pitch("robin"), 5);
  EXPECT_EQ(saved_pitch("kit"), 2);
  // No temporary file may stay behind next to the library once it has been replaced.
  for (const auto& entry : std::filesystem::directory_iterator(voice_library_path(*paths_).parent_path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

TEST_F(SavedPitchTest, TheControllerPersistenceSavesThePitchIntoTheActiveEntry) {
  {
    ControllerPersistence persistence(live_->state().live_parameters, live_->state().switching, *paths_, clock_);
    persistence.spawn_control_action_thread(kPersistPitchShift);
    // The save runs on another thread, so the test polls the file in real time. If 5 has not
    // arrived after 20 s the loop gives up and the check below fails.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (saved_pitch("robin") != 5 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(saved_pitch("robin"), 5);
  // The same action also stores the pitch in the settings file. The loop above waits for the voice
  // library alone, so this is read after `persistence` has been destroyed.
  EXPECT_EQ(AppConfig::load_from(config_file()).audio.pitch_shift, 5);
}

// The window's save: a saved value answers nothing, a failure answers its kind and no event.
TEST_F(SavedPitchTest, TheWindowsSaveAnswersTheKindOfAFailureWithoutAnEvent) {
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, -12);
  ASSERT_TRUE(save_pitch_shift(*live_->state().live_parameters, *live_->state().switching, *paths_, -12, services_).has_value());
  EXPECT_EQ(saved_pitch("robin"), -12);
  // The first save used no recording writer, so calls_ is still empty and the next attempt gets
  // errors[0], EROFS.
  services_.write = failing_writer({EROFS});
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 4);
  auto refused = save_pitch_shift(*live_->state().live_parameters, *live_->state().switching, *paths_, 4, services_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "[PITCH_NOT_SAVED:read_only] Pitch applied, but couldn't be saved. It may reset after restart.");
  // The refused 4 leaves the earlier saved -12 in place.
  EXPECT_EQ(saved_pitch("robin"), -12);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace kivo::app::saved_pitch_test
