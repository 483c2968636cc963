// The monitor opener and the monitor route: opening, starting and waiting on the opener thread,
// commands served in order, the route switched on and off, retired outputs and their counters.

#include "kivo-audio/monitor_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::monitor_opener_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::VirtualRigTest;
using DeviceId = pa::VirtualAudioHost::DeviceId;
using Open = MonitorOpenerCommand::Open;
using Retire = MonitorOpenerCommand::Retire;

// One step of the manual clock. advanced_ grows in whole steps, so the waits measured below are
// exact to 50 ms and no finer.
constexpr auto kClockStep = 50ms;
// Both ways an output can fail to run, silence and a device error, are expected to end in this one
// text.
constexpr std::string_view kStartTimeoutError = "Device error: [MONITOR_START_TIMEOUT] Headphone playback did not start.";

// Turns either alternative of the reply into text. A successful reply yields a fixed phrase
// instead of failing on the variant, so a comparison with an expected error prints something
// readable when an Open unexpectedly succeeds.
std::string error_text(const MonitorOpenerReply& reply) {
  const auto* error = std::get_if<AudioError>(&reply.result);
  return error ? error->text() : std::string("a running output");
}

// Reading the log empties it. The tests therefore call this once before the step under test, to
// throw away lines from the setup, and once after it to see exactly what that step wrote.
std::vector<std::string> log_lines(RealtimeState& state) {
  std::vector<std::string> lines;
  auto receiver = state.shared->realtime_log.lock();
  while (auto record = receiver->pop()) lines.emplace_back(record->message());
  return lines;
}

// Where a retired or disposed output can go.
enum class Opener { kNone, kRunning, kEnded };

// Fixture for the opener tests. The device side is the rig's virtual host, time is a manual clock
// that moves when a test moves it, and openers run on threads whose handles are kept here for
// joining.
class MonitorOpenerTest : public VirtualRigTest {
 protected:
  void TearDown() override {
    // The state may own the link to a running opener. It has to go first: the opener returns once
    // its command channel is closed, and joining before that would block for good. The rig is torn
    // down last because the threads still use its host and clock_.
    state_.reset();
    for (auto& thread : opener_threads_) thread.join();
    VirtualRigTest::TearDown();
  }

  // Builds a session state on the rig's shared host and the manual clock. The state gets a bare
  // pointer to clock_, so it must not outlive the fixture.
  std::unique_ptr<RealtimeState> make_state() {
    RealtimeStateHandles handles;
    handles.host = shared_host();
    handles.clock = &clock_;
    return build_realtime_state(std::move(handles));
  }

  // Collects what an Open hands to the opener. The latency mode and the jitter switch are taken as
  // they are at this moment, so a test has to set them before calling this; the remaining members
  // are the session's own shared cells, which the opened output is expected to use directly.
  static MonitorAdoption adoption(RealtimeState& state) {
    return {*state.latency_mode.lock(), state.jitter_mode.load() != JitterMode::kOff, state.widener_settings,
            state.monitor_latency, state.stereo_output, state.monitor_volume_percent};
  }

  // An opener on a thread of the test's own; TearDown joins it, so its link must be gone by then.
  MonitorOpenerLink start_opener() {
    auto [link, ends] = make_monitor_opener_channels();
    // The opener's ends of the channels move into the thread, so the caller is left with the link
    // alone. The lambda is mutable because it moves the ends on into run_monitor_opener.
    auto thread = base::NamedThread::start("monitor-opener-test", 0, [this, ends = std::move(ends)]() mutable {
      run_monitor_opener(std::move(ends), shared_host(), clock_);
    });
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a link.
    EXPECT_TRUE(thread);
    opener_threads_.push_back(std::move(*thread));
    // The explicit move is needed: link is a structured binding, which a return statement does not
    // move from by itself.
    return std::move(link);
  }
  // Blocks until the openers have ended, so their links must be closed or dropped first. The list
  // is cleared afterwards because TearDown walks it again and a thread can be joined once.
  void join_openers() {
    for (auto& thread : opener_threads_) thread.join();
    opener_threads_.clear();
  }

  // One Open served by an opener run on this thread: for the paths that never wait.
  MonitorOpenerReply open_here(const std::string& device_name, std::shared_ptr<pa::AudioHost> host) {
    auto [link, ends] = make_monitor_opener_channels();
    EXPECT_TRUE(send_monitor_command(link, {Open{device_name, adoption(*state_), 11}}));
    // The command is already queued when the sending end goes away. The opener finds one Open,
    // serves it, sees the closed channel and returns; with the channel still open, the call below
    // would wait for more commands on this very thread.
    link.commands.reset();
    run_monitor_opener(std::move(ends), std::move(host), clock_);
    auto reply = poll_monitor_reply(link);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      // A reply has to be returned by value and there is none to give, so the process ends after
      // the failure is recorded.
      std::abort();
    }
    EXPECT_FALSE(poll_monitor_reply(link)) << "one reply per Open";
    return std::move(*reply);
  }

  // Moves the clock one step while the opener sleeps on it, then gives the opener the chance to
  // wake before the next step, so that the clock does not run ahead of the opener's checks.
  void step_clock() {
    // Nobody sleeps on the clock, so the opener is busy or has not reached its wait yet. Moving
    // time now would use up its deadline before it starts waiting.
    if (clock_.waiter_count() == 0) {
      std::this_thread::yield();
      return;
    }
    clock_.advance(kClockStep);
    // Counts the virtual time that passes through this function. Direct calls to clock_.advance
    // are not included.
    advanced_ += kClockStep;
    // The pause is bounded in real time because the waiter count may not be seen at zero: a step
    // can fall short of the opener's deadline, or the opener can wake and sleep again between two
    // looks.
    const auto woken_by = std::chrono::steady_clock::now() + 5ms;
    while (clock_.waiter_count() > 0 && std::chrono::steady_clock::now() < woken_by) std::this_thread::yield();
  }

  // Polls for a reply while `drive` plays the device side and the clock moves on whenever the
  // opener sleeps on it. A real limit turns a lost reply into a failure instead of a hang.
  std::optional<MonitorOpenerReply> pump(MonitorOpenerLink& link, const std::function<void()>& drive = [] {}) {
    // The limit uses the real clock. The manual clock stands still while the opener does not sleep
    // on it, so a limit measured there might not be reached.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      // The reply is looked for before the device is driven and time is moved, so advanced_ stops
      // growing as soon as a reply is seen.
      if (auto reply = poll_monitor_reply(link)) return reply;
      drive();
      step_clock();
    }
    ADD_FAILURE() << "the opener did not reply";
    return std::nullopt;
  }

  std::function<void()> render(DeviceId id) {
    // Asks the device for 480 frames, which is what makes the output's callback run. pump calls
    // this from its first round on, possibly before the opener has built a stream. The closure
    // holds this and must not outlive the fixture.
    return [this, id] { host_.render<float>(id, 480, {}); };
  }

  // Gives the state an opener of the kind asked for.
  void install_opener(RealtimeState& state, Opener opener) {
    if (opener == Opener::kRunning) state.monitor_opener = start_opener();
    // Keeping just the link destroys the opener's ends at the end of this statement. The state
    // then holds a link whose commands nobody will receive, as after an opener that has ended.
    if (opener == Opener::kEnded) state.monitor_opener = make_monitor_opener_channels().first;
  }
  // Lets a running opener finish what it was sent.
  void finish_opener(RealtimeState& state) {
    close_monitor_opener(state.monitor_opener);
    join_openers();
  }

  // Declared before state_, whose initialiser passes the address of this clock on. Members are
  // destroyed in reverse order, so the clock also outlives the state.
  base::ManualClock clock_;
  // Virtual time moved by step_clock. A test that measures a wait sets it to zero before sending
  // the command.
  std::chrono::nanoseconds advanced_{0};
  std::unique_ptr<RealtimeState> state_ = make_state();
  std::vector<base::NamedThread> opener_threads_;
};

TEST_F(MonitorOpenerTest, OpenRepliesWithARunningOutputThatSharesTheSessionsCells) {
  // The device runs at 44100 Hz, unlike most outputs here, so the fill targets checked at the end
  // can come out right only if they are computed from the device's own rate.
  const DeviceId id = add_output("Headphones", 44100, 2, pa::SampleFormat::kF32);
  // Both settings come before adoption() reads them; changed after the Open is sent, they would
  // not be part of what the opener received.
  set_output_latency_mode(*state_, OutputLatencyMode::fixed_ms(40));
  set_jitter_mode(*state_, JitterMode::kAggressive);
  MonitorOpenerLink link = start_opener();

  ASSERT_TRUE(send_monitor_command(link, {Open{"Headphones", adoption(*state_), 7}}));
  // Rendering is what lets this Open succeed. Without callbacks the same command ends in the start
  // timeout, as the silent case further down shows.
  auto reply = pump(link, render(id));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->generation, 7u);
  auto* output = std::get_if<PlaybackStream>(&reply->result);
  ASSERT_NE(output, nullptr) << error_text(*reply);
  EXPECT_TRUE(output->started_at);
  EXPECT_TRUE(output->cells.output_started->load());
  EXPECT_GT(output->cells.callback_heartbeat->load(), 0u);
  EXPECT_TRUE(host_.has_playing_stream(id));

  // These compare the cells themselves, not the values in them. Sharing the same cells is what
  // lets a later change of the session's widener or stereo setting reach an output that is already
  // running.
  const PlaybackCells& cells = output->cells;
  EXPECT_EQ(cells.latency, state_->monitor_latency);
  EXPECT_EQ(cells.widener_enabled, state_->widener_settings.enabled);
  EXPECT_EQ(cells.widener_delay_tenths_ms, state_->widener_settings.delay_tenths_ms);
  EXPECT_EQ(cells.widener_width_percent, state_->widener_settings.width_percent);
  EXPECT_EQ(cells.stereo_output_enabled, state_->stereo_output);
  EXPECT_EQ(PlaybackFillTargets::unpack(cells.fill_targets->load()),
            compute_fill_targets(OutputLatencyMode::fixed_ms(40), JitterMode::kAggressive, 44100));
}

// Each case breaks the Open at a different step, from finding the device to starting the stream,
// and expects the text of that step. None of them reaches the wait for callbacks, so the opener
// can run on the test's own thread.
TEST_F(MonitorOpenerTest, OpenFailuresReplyWithTheDeviceLayersText) {
  const DeviceId no_config = add_output("No config", 48000, 2, pa::SampleFormat::kF32);
  const DeviceId no_build = add_output("No build", 48000, 2, pa::SampleFormat::kF32);
  const DeviceId no_play = add_output("No play", 48000, 2, pa::SampleFormat::kF32);
  add_output("Twin", 48000, 2, pa::SampleFormat::kF32);
  add_output("Twin", 48000, 2, pa::SampleFormat::kF32);
  const pa::DeviceError gone{pa::DeviceErrorKind::kDeviceNotAvailable, {}};

  struct Case {
    const char* name;
    std::string device;
    // Run just before the Open to arm the failure. The plain cases use an empty function so the
    // loop needs no branch.
    std::function<void()> inject;
    std::shared_ptr<pa::AudioHost> host;
    std::string want;
  };
  // Twin appears twice on purpose. With enumeration working, the two devices of that name make the
  // choice ambiguous; with enumeration failing, the discovery error is reported before names are
  // compared. A null host gives the same text as an unknown device.
  const Case cases[] = {
      {"unknown device", "Speakers", [] {}, shared_host(),
       "Device error: Monitor device: [AUDIO_DEVICE_NOT_FOUND] The selected device is not available."},
      {"ambiguous name", "Twin", [] {}, shared_host(),
       "Device error: Monitor device: [AUDIO_DEVICE_AMBIGUOUS] Choose an exact device from the refreshed list."},
      {"enumeration fails", "Twin", [&] { host_.fail_enumeration(pa::DeviceError{pa::DeviceErrorKind::kBackendSpecific, "bus"}); },
       shared_host(), "Device error: Monitor device: [AUDIO_DISCOVERY_FAILED] A backend-specific error has occurred: bus"},
      {"no host", "No config", [] {}, nullptr,
       "Device error: Monitor device: [AUDIO_DEVICE_NOT_FOUND] The selected device is not available."},
      {"no configuration", "No config", [&] { host_.fail_next_config(no_config, gone); }, shared_host(),
       "Device error: Monitor device: Failed to get default config: The requested device is no longer available. "
       "For example, it has been unplugged."},
      {"build refused", "No build",
       [&] { host_.fail_next_build(no_build, {pa::DeviceErrorKind::kStreamConfigNotSupported, {}}); }, shared_host(),
       "Failed to build audio stream: The requested stream configuration is not supported by the device."},
      {"play refused", "No play",
       [&] { host_.fail_next_play(no_play, {pa::DeviceErrorKind::kStreamDeviceNotAvailable, {}}); }, shared_host(),
       "Failed to start audio stream: the device associated with the stream is no longer available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    const MonitorOpenerReply reply = open_here(c.device, c.host);
    // The config, build and play failures are armed for the next call, but the enumeration failure
    // stays until it is cleared, and would otherwise spoil the cases after it.
    host_.fail_enumeration(std::nullopt);
    // 11 is the generation open_here puts in its Open; a failed Open has to carry it back too, so
    // that the reply can be matched to its request.
    EXPECT_EQ(reply.generation, 11u);
    EXPECT_EQ(error_text(reply), c.want);
  }
  // A failed Open leaves no stream behind. This matters most for the refused play, where the
  // stream had already been built.
  for (DeviceId id : {no_config, no_build, no_play}) EXPECT_EQ(host_.live_streams(id), 0u);
}

// Two reasons for an output not to run give the same error text, so the virtual time spent tells
// them apart: silence uses up the long wait, while a device error ends it early.
TEST_F(MonitorOpenerTest, AnOutputThatDoesNotRunIsStoppedAndReportedAsAStartTimeout) {
  const DeviceId id = add_output("Headphones", 48000, 2, pa::SampleFormat::kF32);
  struct Case {
    const char* name;
    bool device_error;  // the device reports an error instead of staying silent
    // Bounds on advanced_ for the case. Silence must last at least 5 s and at most
    // kMonitorStartWait; an error may take up to 1 s, which is 20 clock steps.
    std::chrono::nanoseconds min_wait;
    std::chrono::nanoseconds max_wait;
  };
  const Case cases[] = {
      {"callbacks never come", false, 5s, kMonitorStartWait},
      {"the device reports an error", true, 0s, 1s},
  };
  // One opener serves both cases, so the second also shows that the opener goes on taking commands
  // after an Open that timed out.
  MonitorOpenerLink link = start_opener();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advanced_ = {};
    ASSERT_TRUE(send_monitor_command(link, {Open{"Headphones", adoption(*state_), 2}}));
    bool raised = false;
    auto reply = pump(link, [&] {
      // pump calls this from its first round on, when there may be no stream yet. The error is
      // held back until the stream plays and is raised once.
      if (c.device_error && !raised && host_.has_playing_stream(id)) {
        host_.raise_stream_error(id, {pa::DeviceErrorKind::kBackendSpecific, "lost"});
        raised = true;
      }
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->generation, 2u);
    EXPECT_EQ(error_text(*reply), kStartTimeoutError);
    EXPECT_GE(advanced_, c.min_wait);
    EXPECT_LE(advanced_, c.max_wait);
    // Read as soon as the reply is in, with no join in between: the output that did not run has to
    // be gone by the time its failure is reported.
    EXPECT_EQ(host_.live_streams(id), 0u);
  }
}

TEST_F(MonitorOpenerTest, ARetireQueuedBehindAnOpenWaitsForIt) {
  add_output("Headphones", 48000, 2, pa::SampleFormat::kF32);
  const DeviceId old_id = add_output("Old headphones", 48000, 2, pa::SampleFormat::kF32);
  MonitorOpenerLink link = start_opener();

  ASSERT_TRUE(send_monitor_command(link, {Open{"Headphones", adoption(*state_), 4}}));
  // Queued directly behind the Open. The started output moves into the command, so from here on
  // the opener decides when it stops.
  ASSERT_TRUE(send_monitor_command(link, {Retire{started_output("Old headphones")}}));
  bool seen_waiting = false;
  auto reply = pump(link, [&] {
    // A sleeping opener means the Open is in its wait. Only then is the old output required to be
    // alive; at other moments the check says nothing.
    if (clock_.waiter_count() == 0) return;
    seen_waiting = true;
    ASSERT_EQ(host_.live_streams(old_id), 1u) << "the Retire was served during the Open";
  });
  ASSERT_TRUE(reply);
  // Without this the test could pass with the check above not having run once.
  EXPECT_TRUE(seen_waiting);
  // Nothing renders the new output here, so the Open runs into its timeout. That gives the longest
  // stretch in which a Retire served too early would show.
  EXPECT_EQ(error_text(*reply), kStartTimeoutError);

  // Dropping the link ends the opener after it has served the queue. The join comes before the
  // final check, since the Retire may still be in progress when the Open's reply arrives.
  link = {};
  join_openers();
  EXPECT_EQ(host_.live_streams(old_id), 0u);
}

TEST_F(MonitorOpenerTest, TheDetachedOpenerFinishesItsOpenAfterTheLinkIsDroppedThenEnds) {
  const DeviceId id = add_output("Headphones", 48000, 2, pa::SampleFormat::kF32);
  // The opener holds the only reference to the host: its release says the thread is done.
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> opener_done = released->get_future();
  // This pointer does not own the host: its deleter merely fulfils the promise, and guarded_ keeps
  // the object alive. The promise sits behind a shared_ptr because a promise cannot be copied
  // along with the deleter.
  state_->host = std::shared_ptr<pa::AudioHost>(guarded_.get(), [released](pa::AudioHost*) { released->set_value(); });

  ensure_monitor_opener(*state_);
  ASSERT_TRUE(state_->monitor_opener);
  // The address of the sending end identifies the opener. A second call that started another
  // opener would replace it.
  const auto* first_commands = state_->monitor_opener->commands.get();
  ensure_monitor_opener(*state_);
  EXPECT_EQ(state_->monitor_opener->commands.get(), first_commands) << "a second opener was started";
  // The state gives up its own reference. Otherwise the host's deleter would not run when the
  // opener ends, and the future below would stay unset.
  state_->host.reset();

  ASSERT_TRUE(send_monitor_command(*state_->monitor_opener, {Open{"Headphones", adoption(*state_), 9}}));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (clock_.waiter_count() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // The opener is now known to be inside the Open, so closing the link next hits it in the middle
  // of the work and not before it has begun.
  ASSERT_GT(clock_.waiter_count(), 0u) << "the opener never waited for the start";
  // Closed before the output is made to run, so the successful reply has nobody to go to and the
  // opener is left holding a playing output.
  close_monitor_opener(state_->monitor_opener);
  host_.render<float>(id, 480, {});  // the output runs: the opener's reply carries it

  while (opener_done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    step_clock();
  }
  ASSERT_EQ(opener_done.wait_for(0s), std::future_status::ready) << "the opener did not end";
  // One stream built and none alive: the Open was carried through although nobody was listening,
  // and the output was then released.
  EXPECT_EQ(host_.streams_built(id), 1u);
  EXPECT_EQ(host_.live_streams(id), 0u) << "the undelivered output still plays";
}

// The session's output rate follows the monitor only when no primary output sets it. With the
// Cable at 48000 Hz in place it stays 48000, without it the Headphones' 44100 is taken; the
// monitor rate is 44100 in both cases.
TEST_F(MonitorOpenerTest, ActivationSetsTheMonitorRateAndTheOutputRateOnlyWithoutAPrimary) {
  add_output("Cable", 48000, 2, pa::SampleFormat::kF32);
  add_output("Headphones", 44100, 2, pa::SampleFormat::kF32);
  const DeviceId pending_id = add_output("Pending", 48000, 2, pa::SampleFormat::kF32);
  struct Case {
    const char* name;
    bool with_primary;
    std::uint32_t want_output_rate;
  };
  const Case cases[] = {{"without a primary output", false, 44100}, {"with a primary output", true, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    if (c.with_primary) state->primary_output.lock()->emplace(started_output("Cable"));
    // An output still waiting to become the monitor. Activating another one has to drop it and
    // stop its stream, which is checked by its device below.
    state->pending_monitor = PendingMonitor{started_output("Pending"), "Pending"};
    // Values other than zero in the latency statistics, so that the reset during activation can be
    // seen.
    state->monitor_latency->to_mid_us.record(30000);
    state->monitor_latency->smoothed_last_us.store(1234);
    state->monitor_latency->measured_blocks.store(9);
    state->monitor_latency->invalidated_blocks.store(2);
    // Taken for comparison: activation must leave the resampler with another generation, so that
    // nothing kept from the previous route is carried into the new one.
    const std::uint64_t resampler_generation = state->monitor_resampler.lock()->generation();
    log_lines(*state);

    PlaybackStream output = started_output("Headphones");
    // Both are read before the output is moved away. The error cell is shared, so this copy still
    // refers to the one the output uses.
    const Cell<bool> stream_error = output.cells.stream_error;
    const std::uint64_t serial = output.stream_serial;
    activate_monitor_route(*state, std::move(output), "Headphones");

    EXPECT_EQ(state->output_rate, c.want_output_rate);
    EXPECT_EQ(*state->monitor_rate.lock(), 44100u);
    EXPECT_TRUE(state->monitor_enabled->load());
    // The state adopts the output's own error cell as its failure flag. An error on that stream is
    // therefore visible to the session without being copied.
    EXPECT_EQ(state->monitor_resample_failed, stream_error);
    EXPECT_NE(state->monitor_resampler.lock()->generation(), resampler_generation);
    EXPECT_EQ(state->monitor_latency->to_mid_us.snapshot().counts, std::vector<std::uint64_t>(14, 0));
    EXPECT_EQ(state->monitor_latency->smoothed_last_us.load(), 0u);
    EXPECT_EQ(state->monitor_latency->measured_blocks.load(), 0u);
    EXPECT_EQ(state->monitor_latency->invalidated_blocks.load(), 0u);
    EXPECT_FALSE(state->pending_monitor);
    EXPECT_EQ(host_.live_streams(pending_id), 0u);
    {
      auto monitor = state->monitor_output.lock();
      ASSERT_TRUE(monitor->has_value());
      EXPECT_EQ((*monitor)->stream_serial, serial);
    }
    EXPECT_EQ(log_lines(*state), std::vector<std::string>{"Monitor route activated: Headphones at 44100Hz"});
  }
}

// The old output has to end up stopped and its counters kept whether the state has no opener, a
// running one or one that has ended.
TEST_F(MonitorOpenerTest, ReplacingTheActiveOutputRetiresItsCountersAndStopsIt) {
  const Opener openers[] = {Opener::kNone, Opener::kRunning, Opener::kEnded};
  for (Opener opener : openers) {
    SCOPED_TRACE(static_cast<int>(opener));
    // The device names carry the opener's number because the rig's host lives through the whole
    // loop, and two devices with one name would be ambiguous. The new device differs in rate and
    // channels, so the retired 48000 Hz and 2 channels can have come from the old one alone.
    const std::string suffix = std::to_string(static_cast<int>(opener));
    const DeviceId old_id = add_output("Old " + suffix, 48000, 2, pa::SampleFormat::kF32);
    const DeviceId new_id = add_output("New " + suffix, 44100, 1, pa::SampleFormat::kF32);
    auto state = make_state();
    install_opener(*state, opener);

    PlaybackStream old = started_output("Old " + suffix);
    // Kept so that the counters can still be read after the output itself has been moved away and
    // stopped.
    const std::shared_ptr<PlaybackHealth> health = old.cells.health;
    old.cells.fill_targets->store(PlaybackFillTargets{960, 0, 1440}.pack());
    health->callback_tally.store(3);
    health->underrun_count.store(2);
    health->server_underflows.store(4);
    health->max_buffered_samples.store(700);
    // The longest finished gap is 10 frames while a gap of 25 is still running. The retired
    // snapshot must report 25, the larger of the two.
    health->longest_gap_frames.store(10);
    health->current_gap_frames.store(25);
    health->buffer_fill_duration_us.record(15000);
    activate_monitor_route(*state, std::move(old), "Old");

    PlaybackStream replacement = started_output("New " + suffix);
    const std::uint64_t serial = replacement.stream_serial;
    activate_monitor_route(*state, std::move(replacement), "New");
    {
      auto monitor = state->monitor_output.lock();
      ASSERT_TRUE(monitor->has_value());
      EXPECT_EQ((*monitor)->stream_serial, serial);
    }

    const std::optional<PlaybackHealthSnapshot> retired = *state->retired_monitor_health.lock();
    ASSERT_TRUE(retired);
    EXPECT_EQ(retired->callback_count, 3u);
    EXPECT_EQ(retired->underrun_count, 2u);
    EXPECT_EQ(retired->server_underflows, 4u);
    EXPECT_EQ(retired->max_buffered_samples, 700u);
    EXPECT_EQ(retired->longest_gap_frames, 25u);
    EXPECT_EQ(retired->buffer_fill_duration_us.counts[1], 1u);
    EXPECT_EQ(retired->target_buffer_fill, 960u);
    EXPECT_EQ(retired->max_buffer_fill, 1440u);
    EXPECT_EQ(retired->sample_rate, 48000u);
    EXPECT_EQ(retired->channels, 2u);
    // Retiring takes the counters, leaving zeros, so that they cannot be counted twice. The
    // running gap is the exception and keeps its 25.
    EXPECT_EQ(health->callback_tally.load(), 0u);
    EXPECT_EQ(health->server_underflows.load(), 0u);
    EXPECT_EQ(health->buffer_fill_duration_us.count(1), 0u);
    EXPECT_EQ(health->current_gap_frames.load(), 25u);

    // A running opener stops the old output on its own thread, so it is finished before the device
    // is looked at. In the other two cases the old output must be gone when the activation
    // returns.
    if (opener == Opener::kRunning) finish_opener(*state);
    EXPECT_EQ(host_.live_streams(old_id), 0u);
    EXPECT_EQ(host_.live_streams(new_id), 1u);
  }
}

TEST_F(MonitorOpenerTest, DisposedOutputsAreReleasedWithoutTheirCounters) {
  const Opener openers[] = {Opener::kNone, Opener::kRunning, Opener::kEnded};
  for (Opener opener : openers) {
    SCOPED_TRACE(static_cast<int>(opener));
    const std::string name = "Late " + std::to_string(static_cast<int>(opener));
    const DeviceId id = add_output(name, 48000, 2, pa::SampleFormat::kF32);
    auto state = make_state();
    install_opener(*state, opener);
    PlaybackStream late = started_output(name);
    // A count that would show up in the retired health if disposing treated the output like one
    // that had been the active monitor.
    late.cells.health->callback_tally.store(5);

    dispose_monitor_output(state->monitor_opener ? &*state->monitor_opener : nullptr, std::move(late));
    if (opener == Opener::kRunning) finish_opener(*state);
    EXPECT_EQ(host_.live_streams(id), 0u);
    EXPECT_FALSE(*state->retired_monitor_health.lock());
  }
}

// Deactivation runs twice here: first with nothing active, which must leave the retired counters
// alone, then with an active output, whose counters are added to them.
TEST_F(MonitorOpenerTest, DeactivationClearsTheRouteWithOrWithoutAnOutput) {
  const DeviceId id = add_output("Headphones", 48000, 2, pa::SampleFormat::kF32);
  PlaybackHealthSnapshot earlier;
  earlier.callback_count = 5;

  // Nothing active: everything but the retire step.
  state_->monitor_enabled->store(true);
  state_->monitor_resample_failed->store(true);
  state_->monitor_latency->smoothed_first_us.store(800);
  state_->monitor_latency->to_first_us.record(50000);
  *state_->retired_monitor_health.lock() = earlier;
  std::uint64_t resampler_generation = state_->monitor_resampler.lock()->generation();
  log_lines(*state_);
  deactivate_monitor_route(*state_);
  EXPECT_FALSE(state_->monitor_enabled->load());
  EXPECT_FALSE(state_->monitor_resample_failed->load());
  EXPECT_NE(state_->monitor_resampler.lock()->generation(), resampler_generation);
  EXPECT_EQ(state_->monitor_latency->smoothed_first_us.load(), 0u);
  EXPECT_EQ(state_->monitor_latency->to_first_us.snapshot().counts, std::vector<std::uint64_t>(14, 0));
  EXPECT_EQ(*state_->retired_monitor_health.lock(), earlier);
  EXPECT_EQ(log_lines(*state_), std::vector<std::string>{"Monitor route deactivated"});

  // An active output whose device failed: retired, and the failure flag cleared.
  PlaybackStream output = started_output("Headphones");
  output.cells.health->callback_tally.store(4);
  activate_monitor_route(*state_, std::move(output), "Headphones");
  // After activation this flag is the output's own error cell, so setting it stands for a device
  // failure. It must read false again once the route is off.
  state_->monitor_resample_failed->store(true);
  resampler_generation = state_->monitor_resampler.lock()->generation();
  deactivate_monitor_route(*state_);
  EXPECT_FALSE(state_->monitor_enabled->load());
  EXPECT_FALSE(state_->monitor_output.lock()->has_value());
  EXPECT_FALSE(state_->monitor_resample_failed->load());
  EXPECT_NE(state_->monitor_resampler.lock()->generation(), resampler_generation);
  // The 5 callbacks retired earlier plus the 4 of this output: retiring merges into what is there
  // instead of replacing it.
  EXPECT_EQ(state_->retired_monitor_health.lock()->value().callback_count, 9u);
  EXPECT_EQ(host_.live_streams(id), 0u);
}

// Adopting an output always swaps in the session's cells, but the queued audio is flushed only if
// the new fill targets differ from those in place.
TEST_F(MonitorOpenerTest, AdoptionTakesTheSessionsCellsAndFlushesOnlyWhenTheTargetsChange) {
  add_output("Headphones", 48000, 2, pa::SampleFormat::kF32);
  struct Case {
    const char* name;
    OutputLatencyMode mode;
    bool jitter_on;
    std::optional<PlaybackFillTargets> want;  // none: the targets stay as they were
  };
  // The last case can be checked by hand: at 48000 Hz, 20 ms are 960 frames, and the ceiling of
  // 1440 is 30 ms.
  const Case cases[] = {
      {"targets already in place", OutputLatencyMode::conversion_block(6144), false, std::nullopt},
      {"jitter raises the ceiling", OutputLatencyMode::conversion_block(6144), true, PlaybackFillTargets{18432, 0, 48864}},
      {"the effects path's 20 ms", OutputLatencyMode{}, false, PlaybackFillTargets{960, 0, 1440}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = open_output_device_stream(device("Headphones", false));
    ASSERT_TRUE(output);
    // Nothing renders in this test, so these 100 samples stay queued, and 100 is the position a
    // flush has to reach.
    push_playback_block(*output, std::vector<float>(100, 0.1f), std::nullopt, std::nullopt);
    // A pending shave request refers to audio already queued, so a flush has to clear it. Without
    // a flush the 5 must survive.
    output->cells.quiet_shave_request->store(5);
    const std::uint64_t before = output->cells.fill_targets->load();

    MonitorAdoption given = adoption(*state_);
    given.latency_mode = c.mode;
    given.jitter_on = c.jitter_on;
    adopt_monitor_output(std::move(given), *output);

    const PlaybackCells& cells = output->cells;
    EXPECT_EQ(cells.latency, state_->monitor_latency);
    EXPECT_EQ(cells.widener_enabled, state_->widener_settings.enabled);
    EXPECT_EQ(cells.stereo_output_enabled, state_->stereo_output);
    EXPECT_EQ(cells.scene_gain_percent, state_->monitor_volume_percent) << "the bed follows the monitor volume";
    if (c.want) {
      EXPECT_EQ(PlaybackFillTargets::unpack(cells.fill_targets->load()), *c.want);
      EXPECT_EQ(cells.flush_position->load(), 100u);
      EXPECT_EQ(cells.quiet_shave_request->load(), 0u);
      EXPECT_EQ(cells.playback_generation->load(), 1u);
    } else {
      EXPECT_EQ(cells.fill_targets->load(), before);
      EXPECT_EQ(cells.flush_position->load(), 0u);
      EXPECT_EQ(cells.quiet_shave_request->load(), 5u);
      EXPECT_EQ(cells.playback_generation->load(), 0u);
    }
  }
}

// The numbers are chosen so that each rule shows. The larger max_buffered_samples is in the older
// snapshot (900 against 500) but the larger gap in the newer one (70 against 50). Underruns add up
// to more than 64 bits hold, kU64Max - 1 + 5, and must stop at kU64Max instead of wrapping to a
// small number.
TEST(PlaybackHealthSnapshotTest, MergeKeepsNewerValuesMaximaAndSaturatingSums) {
  PlaybackHealthSnapshot older{.target_buffer_fill = 100, .max_buffer_fill = 200, .last_buffered_samples = 7,
                               .max_buffered_samples = 900, .underrun_count = kU64Max - 1, .starved_frames = 10,
                               .drop_count = 1, .last_callback_frames = 480, .last_silence_frames = 3,
                               .total_silence_frames = 30, .callback_count = 1000, .buffer_fill_duration_us = {},
                               .starvation_gaps = 2, .longest_gap_frames = 50, .quiet_shaved_frames = 4,
                               .server_underflows = 6, .sample_rate = 48000, .channels = 2};
  PlaybackHealthSnapshot newer{.target_buffer_fill = 300, .max_buffer_fill = 400, .last_buffered_samples = 8,
                               .max_buffered_samples = 500, .underrun_count = 5, .starved_frames = 20,
                               .drop_count = 2, .last_callback_frames = 960, .last_silence_frames = 0,
                               .total_silence_frames = 40, .callback_count = 10, .buffer_fill_duration_us = {},
                               .starvation_gaps = 1, .longest_gap_frames = 70, .quiet_shaved_frames = kU64Max,
                               .server_underflows = kU64Max - 2, .sample_rate = 44100, .channels = 1};
  PlaybackHealthSnapshot want{.target_buffer_fill = 300, .max_buffer_fill = 400, .last_buffered_samples = 8,
                              .max_buffered_samples = 900, .underrun_count = kU64Max, .starved_frames = 30,
                              .drop_count = 3, .last_callback_frames = 960, .last_silence_frames = 0,
                              .total_silence_frames = 70, .callback_count = 1010, .buffer_fill_duration_us = {},
                              .starvation_gaps = 3, .longest_gap_frames = 70, .quiet_shaved_frames = kU64Max,
                              .server_underflows = kU64Max, .sample_rate = 44100, .channels = 1};

  struct Case {
    const char* name;
    AtomicHistogramSnapshot older;
    AtomicHistogramSnapshot newer;
    AtomicHistogramSnapshot want;
  };
  // In the first case the counts {1, kU64Max - 1} and {2, 5} give {3, kU64Max}: the second bucket
  // saturates like the plain counters. Counts gathered under different bounds cannot be added, so
  // there the newer histogram wins. A list of three and one of two add up to two.
  const Case cases[] = {
      {"equal bounds add their counts", {{10, kU64Max}, {1, kU64Max - 1}}, {{10, kU64Max}, {2, 5}},
       {{10, kU64Max}, {3, kU64Max}}},
      {"different bounds keep the newer histogram", {{10, kU64Max}, {4, 4}}, {{20, kU64Max}, {1, 2}},
       {{20, kU64Max}, {1, 2}}},
      {"the shorter count list bounds the sum", {{10, 20, kU64Max}, {1, 1, 1}}, {{10, 20, kU64Max}, {2, 2}},
       {{10, 20, kU64Max}, {3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the histogram changes between the cases; the scalar rules are checked again along with
    // each of them.
    older.buffer_fill_duration_us = c.older;
    newer.buffer_fill_duration_us = c.newer;
    want.buffer_fill_duration_us = c.want;
    EXPECT_EQ(PlaybackHealthSnapshot::merge(older, newer), want);
  }
}

}  // namespace
}  // namespace kivo::audio::monitor_opener_test
