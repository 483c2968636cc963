// Starting and stopping the live session: the start handshake with its 15 s wait, the stop
// routine, the three commands through the dispatcher with their gate, locks and 25 s wait, and the
// events the window receives, on the virtual host and the session's manual clock.
#include "app/live/voice_session/voice_session_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/shell/application/application_commands.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/tests/command_test_support.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/async_runtime.h"
#include "platform/virtual_audio_host.h"

namespace kivo::app::voice_session_commands_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::session_clock;
using testing::session_state_at_launch;

// Waits in real time (bounded) for `ready`.
template <class Ready>
bool eventually(Ready ready) {
  // Uses the real steady clock, not the session's manual one: the threads being waited for run in
  // real time, and the manual clock moves only when a test advances it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the deadline, so a condition that is met just as time runs out
  // still counts as success.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A host whose device listing blocks until released: a start that outlives its wait.
class HeldHost final : public pa::AudioHost {
 public:
  explicit HeldHost(std::shared_ptr<pa::AudioHost> inner) : inner_(std::move(inner)) {}
  pa::DeviceResult<std::vector<pa::AudioDevice>> devices() override {
    std::unique_lock lock(mutex_);
    // Set before blocking, so a test can tell that the start has got as far as listing devices.
    entered_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, which lets entered() and release() in from the test's thread.
    // Once released, later calls pass straight through.
    changed_.wait(lock, [&] { return released_; });
    return inner_->devices();
  }
  std::optional<pa::AudioDevice> default_input_device() override { return inner_->default_input_device(); }
  std::optional<pa::AudioDevice> default_output_device() override { return inner_->default_output_device(); }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void release() {
    {
      // The flag changes under the mutex, so the waiting thread can't miss it between checking the
      // flag and going to sleep. The notification comes after the unlock, so the woken thread
      // finds the mutex free.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::shared_ptr<pa::AudioHost> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Gives each test a session on a virtual host with one microphone and one output. Tests start and
// stop it through the command functions, and look at the results in the live state, the host's
// stream counts and the recorded events.
class VoiceSessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = &session_state_at_launch();
    live_ = testing::make_session_live_voice();
    host_ = std::make_shared<pa::VirtualAudioHost>();
    mic_ = host_->add_device({.name = "Mic", .direction = pa::Direction::kCapture, .channels = 1});
    host_->add_device({.name = "Cable", .direction = pa::Direction::kRender});
    host_->set_default_input(mic_);
    *hold(testing::session_routing()->audio_host) = host_;
    auto settings = hold(live_->state().pipeline->voice_pipeline_settings);
    // The same name as the render device added above, which is how the settings refer to it.
    settings->output_device = "Cable";
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  void TearDown() override {
    (void)stop_voice_conversion(*live_, {});
    auto handle = hold(live_->state().audio_thread_handle);
    // A start that ran out of time leaves its thread handle stored, so the thread is joined here,
    // before the handle is dropped and the host and live voice go away.
    if (*handle && (*handle)->joinable()) (*handle)->join();
    handle->reset();
    // Checked after the stop and the join, when no helper of the session should still be running.
    EXPECT_TRUE(testing::session_helpers_ended());
  }

  // Says whether a handle is stored, not whether its thread still runs.
  bool has_handle() { return hold(live_->state().audio_thread_handle)->has_value(); }

  const base::Clock* clock_ = nullptr;

  std::shared_ptr<LiveVoice> live_;
  std::shared_ptr<pa::VirtualAudioHost> host_;
  pa::VirtualAudioHost::DeviceId mic_{};
  testing::EventRecorder events_;
};

TEST_F(VoiceSessionCommandsTest, StartAndStopTellTheWindowInOrder) {
  const auto started = start_audio_engine_thread(*live_, *clock_, events_.sink());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, "Audio passthrough started");
  EXPECT_TRUE(live_->state().audio_running->load());
  EXPECT_TRUE(has_handle());
  std::vector<testing::RecordedEvent> events = events_.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "audio-started");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "control-state-changed");
  EXPECT_EQ(events[2].name, "status-changed");
  // No model is loaded, yet the session runs: starting audio alone gives passthrough.
  EXPECT_EQ(events[2].payload, base::json::parse(R"({"is_running":true,"is_model_loaded":false,"pitch_shift":0})").value());

  // A second start changes nothing.
  EXPECT_EQ(start_audio_engine_thread(*live_, *clock_, events_.sink()), "Audio already running");
  EXPECT_TRUE(events_.take().empty());

  // Changed while the session runs, so the -7 in the final status shows that the payload is read
  // at the stop and not kept from the start.
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, -7);
  EXPECT_EQ(stop_voice_conversion(*live_, events_.sink()), "Voice conversion stopped");
  EXPECT_FALSE(live_->state().audio_running->load());
  EXPECT_FALSE(has_handle());
  // No stream may stay open on the microphone after the stop.
  EXPECT_EQ(host_->live_streams(mic_), 0u);
  events = events_.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "control-state-changed");  // the session's own end
  EXPECT_EQ(events[1].name, "conversion-stopped");
  EXPECT_EQ(events[2].name, "control-state-changed");
  EXPECT_EQ(events[3].name, "status-changed");
  EXPECT_EQ(events[3].payload, base::json::parse(R"({"is_running":false,"is_model_loaded":false,"pitch_shift":-7})").value());

  // Stopping twice is harmless: the second call answers with a value and sends no events.
  EXPECT_EQ(stop_voice_conversion(*live_, events_.sink()), "Already stopped");
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(VoiceSessionCommandsTest, AFailedStartLeavesNothingRunning) {
  // Makes the next stream on the microphone fail to open, so the start gets as far as the device
  // and then has to undo what it set up.
  host_->fail_next_build(mic_, pa::DeviceError{pa::DeviceErrorKind::kDeviceNotAvailable, {}});
  const auto started = start_audio_engine_thread(*live_, *clock_, events_.sink());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("Failed to start audio: ")) << started.error();
  EXPECT_FALSE(live_->state().audio_running->load());
  EXPECT_FALSE(has_handle());
  // The window hears of a start only once it has succeeded; a failure is told through the returned
  // error alone.
  EXPECT_TRUE(events_.take().empty());
}

// A stored input naming one of the program's own cable sources (never offered, refused by the
// device command) is refused at the start with its reason, and nothing captures it.
TEST_F(VoiceSessionCommandsTest, AStoredOwnCableInputIsRefusedWithItsReason) {
  const std::optional<std::string> chosen = hold(live_->state().pipeline->voice_pipeline_settings)->input_device;
  for (const std::string own : {"Kivo Daze Virtual Microphone", "Monitor of Kivo Daze Virtual Cable"}) {
    SCOPED_TRACE(own);
    // The source really exists on the host, so the refusal is about what it is and not about a
    // device that can't be found.
    const auto source = host_->add_device({.name = own, .direction = pa::Direction::kCapture, .channels = 1});
    hold(live_->state().pipeline->voice_pipeline_settings)->input_device = own;
    const auto started = start_audio_engine_thread(*live_, *clock_, events_.sink());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "[AUDIO_DEVICE_OWN_CABLE] " + own +
                                   " carries Kivo Daze's own voice output, so it can't be your microphone: Kivo Daze "
                                   "would record itself. Choose your microphone instead.");
    EXPECT_FALSE(live_->state().audio_running->load());
    EXPECT_FALSE(has_handle());
    EXPECT_EQ(host_->live_streams(source), 0u);
    // The refusal leaves the user's stored choice as it was.
    EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->input_device, std::optional<std::string>(own));
    EXPECT_TRUE(events_.take().empty());
  }
  // The microphone chosen again starts as usual.
  hold(live_->state().pipeline->voice_pipeline_settings)->input_device = chosen;
  EXPECT_TRUE(start_audio_engine_thread(*live_, *clock_, events_.sink()).has_value());
}

TEST_F(VoiceSessionCommandsTest, AStartThatOutlivesItsWaitIsAskedToStopAndEndsByItself) {
  auto held = std::make_shared<HeldHost>(host_);
  *hold(testing::session_routing()->audio_host) = held;
  std::optional<std::expected<std::string, std::string>> started;
  // The start blocks until its wait ends, so it needs a thread of its own while the test moves the
  // clock. `started` is read only after the join, so the two threads never touch it at once.
  std::thread starter([&] { started = start_audio_engine_thread(*live_, *clock_, events_.sink()); });
  // Both conditions matter. The session thread must be stuck in the device listing, and the start
  // must already be waiting on the manual clock, or the advance below would come before its
  // deadline was set and it would wait on.
  ASSERT_TRUE(eventually([&] { return held->entered() && session_clock().waiter_count() == 1; }));
  session_clock().advance(15s);
  starter.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  EXPECT_EQ(started->error(), "Audio startup timed out while opening the selected devices.");
  // The caller has its timeout, but the session thread is still inside the device listing: it has
  // been asked to stop, counts as running and keeps its handle.
  EXPECT_TRUE(live_->state().audio_stop_requested->load());
  EXPECT_TRUE(live_->state().audio_running->load());
  EXPECT_TRUE(has_handle());
  held->release();
  EXPECT_TRUE(eventually([&] { return !live_->state().audio_running->load(); }));
  // Once released, the thread sees the request and ends. Its own end is the one event;
  // "audio-started" is never sent for a start that was given up.
  EXPECT_EQ(events_.take_names(), std::vector<std::string>{"control-state-changed"});
  EXPECT_EQ(host_->live_streams(mic_), 0u);
}

// A loaded voice and its pipeline as the conversion start checks them: present, never used here
// (the session's voice path mutes without a worker it can run).
void load_stand_in_voice(LiveVoice& live) {
  *hold(*live.state().active_ai_model) = std::make_shared<const LoadedVoiceModel>();
  *hold(*live.state().inference_worker) =
      std::make_shared<InferenceWorkerClient>(nullptr, WorkerLaunch{}, WorkerLauncher{}, testing::session_clock());
}

void unload_voice(LiveVoice& live) {
  hold(*live.state().active_ai_model)->reset();
  hold(*live.state().inference_worker)->reset();
}

// The events of the commands, without the telemetry the running voice sends meanwhile.
std::vector<std::string> command_event_names(testing::EventRecorder& recorder) {
  // Taking the names empties the recorder, so each call returns what came since the last one.
  // Removing the telemetry keeps the other names in order.
  std::vector<std::string> names = recorder.take_names();
  std::erase_if(names, [](const std::string& name) { return name.starts_with("hardware-voice-"); });
  return names;
}

TEST_F(VoiceSessionCommandsTest, ConversionStartSwitchesTheVoiceOnAndTellsTheWindowTwice) {
  load_stand_in_voice(*live_);
  const auto started = start_conversion(*live_, *clock_, events_.sink());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, "Audio passthrough started");
  EXPECT_TRUE(live_->state().ai_processing_enabled->load());
  EXPECT_FALSE(live_->state().passthrough_active->load());
  // The first three events belong to the audio start, the last three to the conversion that was
  // switched on after it.
  EXPECT_EQ(command_event_names(events_),
            (std::vector<std::string>{"audio-started", "control-state-changed", "status-changed", "conversion-started",
                                      "control-state-changed", "status-changed"}));
  // Running: the switches stay as they are.
  live_->state().passthrough_active->store(true);
  const auto again = start_conversion(*live_, *clock_, events_.sink());
  ASSERT_FALSE(again.has_value());
  // An error here, while start_audio_engine_thread answers a repeated start with a value.
  EXPECT_EQ(again.error(), "Already running");
  EXPECT_TRUE(live_->state().passthrough_active->load());
  EXPECT_TRUE(command_event_names(events_).empty());
  unload_voice(*live_);
}

TEST_F(VoiceSessionCommandsTest, ConversionStartNeedsTheVoiceAndItsPipelineAndRestoresTheSwitchesOnFailure) {
  *hold(*live_->state().active_ai_model) = std::make_shared<const LoadedVoiceModel>();
  // The model is there but its worker isn't, and that already counts as not loaded.
  const auto no_pipeline = start_conversion(*live_, *clock_, events_.sink());
  ASSERT_FALSE(no_pipeline.has_value());
  EXPECT_EQ(no_pipeline.error(), "Models not loaded");

  load_stand_in_voice(*live_);
  host_->fail_next_build(mic_, pa::DeviceError{pa::DeviceErrorKind::kDeviceNotAvailable, {}});
  const auto failed = start_conversion(*live_, *clock_, events_.sink());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to start audio: ")) << failed.error();
  // A successful start leaves the opposite of both switches, so these values show that the failed
  // one put them back.
  EXPECT_FALSE(live_->state().ai_processing_enabled->load());
  EXPECT_TRUE(live_->state().passthrough_active->load());
  EXPECT_TRUE(events_.take().empty());
  unload_voice(*live_);
}

// Runs the same session through the command registry and the async runtime. The registered states
// are the objects the base fixture uses, so tests can still look at and change the live voice
// directly.
class VoiceSessionDispatchTest : public VoiceSessionCommandsTest {
 protected:
  void SetUp() override {
    VoiceSessionCommandsTest::SetUp();
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 3});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    states_.add(typeid(base::Clock), "Clock", clock_state(*clock_));
    states_.add(typeid(LiveVoice), "LiveVoice", live_);
    states_.add(typeid(AudioRouting), "AudioRouting", testing::session_routing());
    states_.add(typeid(VoiceSwitching), "VoiceSwitching", testing::session_switching());
    states_.add(typeid(SessionEventSink), "SessionEventSink", std::make_shared<SessionEventSink>(events_.sink()));
    // The context keeps plain pointers to the runtime and the registry, so both have to outlive
    // the calls dispatched through it.
    context_.runtime = runtime_.get();
    context_.states = &states_;
  }
  void TearDown() override {
    // The runtime is shut down before the base class stops the session, joins its thread and
    // checks that the helpers have ended.
    runtime_.reset();
    VoiceSessionCommandsTest::TearDown();
  }

  // Dispatches one call; the answer is awaited by the caller.
  testing::AnswerSlot dispatch(std::string name) {
    testing::AnswerSlot slot;
    // This tells only that the call was accepted. The command's own result, success or error,
    // arrives later through the slot.
    EXPECT_TRUE(commands::invoke_handler(registry_, context_,
                                         testing::invocation(std::move(name), base::json::Value::object(), slot)));
    return slot;
  }
  std::optional<testing::Answer> call(std::string name) { return dispatch(std::move(name)).wait(); }

  // The application's own list of commands, so the tests also depend on each command being
  // registered under the name they use.
  commands::CommandRegistry registry_ = application_commands();
  std::unique_ptr<base::AsyncRuntime> runtime_;
  platform::shell::StateRegistry states_;
  commands::CommandContext context_;
};

TEST_F(VoiceSessionDispatchTest, TheCommandsAnswerAsTheWindowExpects) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string command;
    bool ok;
    // Compared as JSON text, which is why the expected strings include their quotes.
    std::string json;
  };
  const Case cases[] = {
      {"StopWhileStopped", [] {}, "stop_conversion", true, R"("Already stopped")"},
      {"ConversionWithoutAModel", [] {}, "start_conversion", false, R"("Models not loaded")"},
      {"LiveModeDuringAStudioConversion", [this] { live_->state().studio_conversion_active->store(true); },
       "start_audio_passthrough", false, R"("Wait for the Studio conversion to finish before starting live mode.")"},
      {"VoiceEffectsDuringAStudioConversion", [this] { live_->state().studio_conversion_active->store(true); },
       "start_conversion", false,
       R"("Wait for the Studio conversion to finish before starting voice effects.")"},
      {"LiveModeDuringAStudioRecording", [this] { *hold(*live_->state().studio_recording) = "take.wav"; },
       "start_audio_passthrough", false, R"("Stop the Studio recording before starting live mode.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto answer = call(c.command);
    // All cases share one live voice. Both blocks are lifted right after the call, or the next
    // case would be refused for the reason of the one before.
    live_->state().studio_conversion_active->store(false);
    *hold(*live_->state().studio_recording) = std::nullopt;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.json);
    // Neither a refusal nor a stop with nothing to stop may send the window an event.
    EXPECT_TRUE(events_.take().empty());
  }
}

TEST_F(VoiceSessionDispatchTest, TheStartAnswersWithTheGatesBusyTextWhileAnotherRouteChangeRuns) {
  // `held` keeps the gate taken until the test ends.
  auto held = testing::session_routing()->audio_route_gate->try_begin(AudioRouteOperation::kMonitorChange);
  ASSERT_TRUE(held.has_value());
  // The busy text carries the age of the running change as a range: two seconds on the manual
  // clock give "1to5s".
  session_clock().advance(2s);
  const auto answer = call("start_audio_passthrough");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json,
            R"("[AUDIO_ROUTE_BUSY][ERROR_DETAIL=monitor_change_1to5s] Wait for the current audio route change to finish")");
  EXPECT_FALSE(live_->state().audio_running->load());
}

TEST_F(VoiceSessionDispatchTest, StartAndStopFromTheDispatcher) {
  const auto started = call("start_audio_passthrough");
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->ok);
  EXPECT_EQ(started->json, R"("Audio passthrough started")");
  const auto stopped = call("stop_conversion");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->ok);
  EXPECT_EQ(stopped->json, R"("Voice conversion stopped")");
  // Three events come from the start and four from the stop, the first of those being the
  // session's own end.
  EXPECT_EQ(events_.take_names(),
            (std::vector<std::string>{"audio-started", "control-state-changed", "status-changed",
                                      "control-state-changed", "conversion-stopped", "control-state-changed",
                                      "status-changed"}));
}

TEST_F(VoiceSessionDispatchTest, AStopThatWaitsTooLongAnswersWithTheDeviceTimeoutAndFinishesLater) {
  ASSERT_TRUE(start_audio_engine_thread(*live_, *clock_, events_.sink()).has_value());
  // Discards the events of the start.
  events_.take();
  // The stop command needs this lock, so it can't get on while the test holds it. A unique_lock
  // allows the release halfway through the test.
  std::unique_lock command(testing::session_routing()->audio_command_lock);  // another route command runs
  // The session's loop, "rt-log", "rvc-pipeline-reaper", "input-meter", "hyperlite-inference" and
  // "rvc-bridge" idle on the clock; then the command's wait.
  ASSERT_TRUE(eventually([&] { return session_clock().waiter_count() == 6; }));
  testing::AnswerSlot slot = dispatch("stop_conversion");
  // The seventh waiter is the command's own timeout. Advancing the clock before it is registered
  // would leave the command waiting for 25 s that never pass.
  ASSERT_TRUE(eventually([&] { return session_clock().waiter_count() == 7; }));
  session_clock().advance(25s);
  const auto answer = slot.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json,
            R"("[AUDIO_DEVICE_TIMEOUT] Your audio devices took too long to respond. Refresh your devices and try again.")");
  // The timeout ends the wait for an answer, not the work: the stop is still queued behind the
  // lock and the session still runs.
  EXPECT_TRUE(live_->state().audio_running->load());
  command.unlock();
  // With the lock free, the stop that was already reported as timed out carries on and ends the
  // session.
  EXPECT_TRUE(eventually([&] { return !live_->state().audio_running->load(); }));
}

}  // namespace
}  // namespace kivo::app::voice_session_commands_test
