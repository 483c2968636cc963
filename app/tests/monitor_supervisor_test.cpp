// The audio thread's side of Hear Yourself, on the virtual host and the session's manual clock:
// staged transitions opened, committed or failed by the loop (the same headphones asked for again
// keep their stream), a stalled monitor recovered once and a second stall marked inactive, the
// sound check, and the teardown that releases a waiter.
#include "app/live/voice_session/monitor_supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_thread.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-audio/monitor_opener.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::app::monitor_supervisor_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::session_clock;
using testing::session_state_at_launch;

constexpr std::size_t kChunk = 480;

float peak_of(std::span<const float> samples) {
  float most = 0.0f;
  for (float s : samples) most = std::max(most, std::fabs(s));
  return most;
}

class MonitorSupervisorTest : public audio::testing::VirtualRigTest {
 protected:
  void SetUp() override {
    VirtualRigTest::SetUp();
    clock_ = &session_state_at_launch();
    live_ = testing::make_session_live_voice();
    mic_ = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
    cable_ = add_output("Cable", 48000, 2, pa::SampleFormat::kF32);
    phones_ = add_output("Phones", 48000, 2, pa::SampleFormat::kF32);
    host_.set_default_input(mic_);
    *hold(testing::session_routing()->audio_host) = shared_host();
    live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, 100);
  }
  void TearDown() override {
    if (session_) end_session();
    EXPECT_TRUE(testing::session_helpers_ended());
    VirtualRigTest::TearDown();
  }

  // A session on the virtual host whose monitors are opened by the loop itself.
  void begin_session() {
    SessionHandles handles = session_handles(*live_);
    handles.host = shared_host();
    live_->state().audio_running->store(true);
    session_ = std::make_unique<AudioSession>(
        std::move(handles),
        SessionSettings{.input_device = "Mic", .output_device = "Cable", .virtual_cable_provider = "linux_kivo_daze_sink",
                        .block_size = 6144, .extra_samples = 4096, .crossfade_size = 4096},
        events_.sink(), session_clock(), stop_.get_token());
    ASSERT_TRUE(session_->open().has_value());
    audio::close_monitor_opener(session_->state()->monitor_opener);
  }
  void end_session() {
    live_->state().audio_stop_requested->store(true);
    session_->teardown(*session_->iterate());
    session_.reset();
    live_->state().audio_stop_requested->store(false);
  }

  // One chunk through the loop; the monitor is rendered when it plays (its heartbeat moves).
  std::vector<float> pass(bool render_phones = true) {
    const std::vector<float> chunk(kChunk, 0.1f);
    EXPECT_TRUE(host_.capture<float>(mic_, chunk, pa::StreamInstant{}));
    EXPECT_FALSE(session_->iterate().has_value());
    (void)host_.render<float>(cable_, kChunk, pa::StreamInstant{});
    if (!render_phones) return {};
    auto heard = host_.render<float>(phones_, kChunk, pa::StreamInstant{});
    return {heard.begin(), heard.end()};
  }

  MonitorRouteTicket stage(std::optional<std::string> device, bool enabled) {
    std::unique_lock lock(route().mutex());
    return route().begin_transition(lock, MonitorRouteRequest{std::move(device), std::nullopt, enabled});
  }
  MonitorRouteState& route() { return *live_->state().monitor_route; }

  // Brings "Phones" up as the active monitor.
  void activate_phones() {
    stage("Phones", true);
    for (int i = 0; i < 4 && route().status().phase != MonitorRoutePhase::kActive; ++i) pass();
    ASSERT_EQ(route().status().phase, MonitorRoutePhase::kActive);
  }

  const base::Clock* clock_ = nullptr;

  std::shared_ptr<LiveVoice> live_;
  pa::VirtualAudioHost::DeviceId mic_{}, cable_{}, phones_{};
  std::unique_ptr<AudioSession> session_;
  testing::EventRecorder events_;
  std::stop_source stop_;
};

TEST_F(MonitorSupervisorTest, StagedTransitionsAreOpenedCommittedOrFailedByTheLoop) {
  begin_session();
  EXPECT_EQ(route().status().phase, MonitorRoutePhase::kDisabled);  // the configured route (off) at start
  activate_phones();
  const MonitorRouteStatus active = route().status();
  EXPECT_EQ(active.verified_device, "Phones");
  EXPECT_TRUE(active.active_enabled);
  {
    auto monitor = session_->state()->monitor_output.lock();
    ASSERT_TRUE(monitor->has_value());
    // The effects path's targets at 48000 Hz: 20 ms, with at most 30 ms queued.
    const auto targets = audio::PlaybackFillTargets::unpack((*monitor)->cells.fill_targets->load());
    EXPECT_EQ(targets.target_buffer_fill, 960u);
    EXPECT_EQ(targets.max_buffer_fill, 1440u);
  }
  std::vector<float> heard;
  for (int i = 0; i < 6; ++i) heard = pass();
  EXPECT_GT(peak_of(heard), 0.01f) << "the voice reaches the headphones";
  {
    // Asked for again onto the same headphones, the stream that plays there goes on: a new one
    // would cut what the old one holds queued.
    const auto serial = [&] { return (*session_->state()->monitor_output.lock())->stream_serial; };
    const std::uint64_t playing = serial();
    stage("Phones", true);
    for (int i = 0; i < 4; ++i) pass();
    EXPECT_EQ(route().status().phase, MonitorRoutePhase::kActive);
    EXPECT_EQ(serial(), playing);
  }

  struct Case {
    const char* name;
    std::optional<std::string> device;
    bool enabled;
    MonitorRoutePhase phase;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"Missing", "Nowhere", true, MonitorRoutePhase::kFailed, "MONITOR_DEVICE_NOT_FOUND"},
      {"NoName", std::nullopt, true, MonitorRoutePhase::kFailed, "MONITOR_DEVICE_REQUIRED"},
      {"Disabled", "Phones", false, MonitorRoutePhase::kDisabled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.device, c.enabled);
    pass();
    const MonitorRouteStatus status = route().status();
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.failure_code, c.code);
  }
  EXPECT_FALSE(session_->state()->monitor_enabled->load());
  EXPECT_EQ(session_->state()->capture.lock()->has_value(), true) << "the voice keeps running";
}

TEST_F(MonitorSupervisorTest, AStallIsRecoveredOnceAndASecondWithinThirtySecondsMarksTheRouteInactive) {
  begin_session();
  activate_phones();
  pass();
  pass(false);  // the last sign of life the loop sees
  // The headphones stop asking for audio: stalled 2 s later, taken down, a reopen due 500 ms on.
  session_clock().advance(2100ms);
  pass(false);
  EXPECT_FALSE(session_->state()->monitor_enabled->load());
  EXPECT_EQ(route().status().phase, MonitorRoutePhase::kOpening);
  const std::uint64_t generation = route().status().generation;
  session_clock().advance(400ms);
  pass(false);
  EXPECT_EQ(route().status().generation, generation) << "not due yet";
  session_clock().advance(100ms);
  for (int i = 0; i < 4 && route().status().phase != MonitorRoutePhase::kActive; ++i) pass();
  EXPECT_EQ(route().status().phase, MonitorRoutePhase::kActive);
  EXPECT_GT(route().status().generation, generation);

  // Ten seconds on, the headphones stall again: no second reopen within 30 s of the last one.
  pass();
  session_clock().advance(10s);
  pass(false);
  session_clock().advance(2100ms);
  pass(false);
  session_clock().advance(600ms);
  pass(false);
  const MonitorRouteStatus status = route().status();
  EXPECT_EQ(status.phase, MonitorRoutePhase::kFailed);
  EXPECT_EQ(status.failure_code, "MONITOR_STREAM_STALLED");
  EXPECT_FALSE(status.active_enabled);
}

TEST_F(MonitorSupervisorTest, TheSoundCheckPlaysOnlyForTheCurrentRevisionAndAnAudibleMonitor) {
  std::vector<float> tone;
  const auto rendered = render_monitor_test_tone(tone, 48000, 100);
  ASSERT_EQ(rendered.size(), 5760u);
  EXPECT_EQ(rendered[0], 0.0f);
  EXPECT_LT(std::fabs(rendered[240]), 0.026f);  // half way up the 480-sample fade
  EXPECT_NEAR(peak_of(rendered.subspan(480, 4800)), 0.05f, 0.001f);
  EXPECT_LT(peak_of(rendered.subspan(5760 - 48, 48)), 0.0051f);
  EXPECT_NEAR(peak_of(render_monitor_test_tone(tone, 48000, 50)), 0.025f, 0.001f);
  EXPECT_EQ(render_monitor_test_tone(tone, 4000, 100).size(), 960u);  // at least 8000 Hz

  begin_session();
  activate_phones();
  struct Case {
    const char* name;
    std::uint32_t volume;
    bool older_revision;
    std::uint64_t played;
  };
  const Case cases[] = {
      {"Muted", 0, false, 0},
      {"OlderRevision", 100, true, 0},
      {"Served", 100, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, c.volume);
    const std::uint64_t revision = route().status().revision;
    route().test_tone_revision.store(c.older_revision ? revision - 1 : revision);
    pass();
    EXPECT_EQ(route().test_tone_revision.load(), 0u);
    EXPECT_EQ(session_->monitor()->tones_played(), c.played);
  }
  live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, 100);
}

TEST_F(MonitorSupervisorTest, TheTeardownReleasesAChangeWaitingForTheLoop) {
  begin_session();
  const MonitorRouteTicket ticket = stage("Phones", true);
  std::optional<MonitorRouteStatus> outcome;
  std::thread waiter([&] { outcome = route().wait_for_outcome(ticket.generation, 15s); });
  // The loop runs on this thread, so the change is the clock's only waiter.
  EXPECT_TRUE(session_clock().wait_for_waiter_count(1, 20s)) << "the change never waited";
  end_session();
  waiter.join();
  ASSERT_TRUE(outcome.has_value()) << "woken before the deadline";
  EXPECT_EQ(outcome->failure_code, "MONITOR_AUDIO_STOPPED");
  EXPECT_EQ(outcome->phase, MonitorRoutePhase::kFailed);
}

}  // namespace
}  // namespace kivo::app::monitor_supervisor_test
