#pragma once
// What the command tests share: calls made as the bridge makes them, with their answers caught,
// and a registry of managed states on the process's one clock.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "app/account/sign_in/account_states.h"
#include "app/base/commands/command_table.h"
#include "app/base/config/marlquist_settings.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/inference/diagnostics/running_voice.h"
#include "app/library/voice_library/voice_library_state.h"
#include "app/live/live_voice/live_voice_handle.h"
#include "app/live/voice_session/live_audio_owner.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/speech/studio/studio_state.h"
#include "app/voice_setup/app_state/app_clock.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "app/tests/config_test_support.h"
#include "app/tests/device_test_support.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app::testing {

// A page script that puts `seeds` into the page's local storage before its own scripts run, once
// per web view profile, so a reload keeps what the page wrote since.
inline std::string local_storage_seed_script(const std::map<std::string, std::string>& seeds) {
  if (seeds.empty()) return {};
  base::json::Value values = base::json::Value::object();
  for (const auto& [key, value] : seeds) values[key] = value;
  return fmt::format(
      "(() => {{ try {{ if (!localStorage.getItem('__kivo_test_seeded')) {{"
      " for (const [k, v] of Object.entries({})) localStorage.setItem(k, v);"
      " localStorage.setItem('__kivo_test_seeded', '1'); }} }} catch (e) {{}} }})();\n",
      base::json::write_compact(values));
}

// The local storage of someone who has been through the first-run flow: screens and commands are
// tested from the window a returning user sees, without the flow over it or the voices it
// prepares in the background.
inline std::map<std::string, std::string> returning_user_storage() { return {{"kivo_onboarding_complete", "true"}}; }

// One call's answer as the page would get it: resolved or rejected, and the JSON text.
struct Answer {
  bool ok = false;
  std::string json;
};

// Where a call's answer lands; answers come through the GLib main context, as on the window.
class AnswerSlot {
 public:
  platform::shell::InvokeReply reply() {
    return platform::shell::InvokeReply([state = state_](bool ok, std::string json) {
      std::lock_guard lock(state->mutex);
      state->answer = Answer{ok, std::move(json)};
    });
  }
  // Pumps the main context until the answer is in or `patience` has passed.
  std::optional<Answer> wait(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (auto got = peek()) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return peek();
  }
  // Delivers what is queued, without waiting.
  std::optional<Answer> poll() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return peek();
  }

 private:
  std::optional<Answer> peek() {
    std::lock_guard lock(state_->mutex);
    return state_->answer;
  }
  struct State {
    std::mutex mutex;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline platform::shell::Invocation invocation(std::string name, base::json::Value payload, AnswerSlot& slot) {
  platform::shell::Invocation call;
  call.name = std::move(name);
  call.payload = std::move(payload);
  call.window.label = "main";
  call.reply = slot.reply();
  return call;
}

inline base::json::Value json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(base::json::Value());
}

// The clock of the process's managed states; it moves only when a test advances it.
inline base::ManualClock& process_clock() {
  static base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  return clock;
}

// The process's account session, as the application run makes one.
inline std::shared_ptr<AccountSession> process_account_session() {
  static const std::shared_ptr<AccountSession> session = std::make_shared<AccountSession>();
  return session;
}

// The process's audio routes' state, on `process_clock`.
inline std::shared_ptr<AudioRouting> process_audio_routing() {
  static const std::shared_ptr<AudioRouting> routing = AudioRouting::create(process_clock());
  return routing;
}

// The process's voice switching.
inline std::shared_ptr<VoiceSwitching> process_voice_switching() {
  static const std::shared_ptr<VoiceSwitching> switching = VoiceSwitching::create();
  return switching;
}

// The process's voice pipeline settings.
inline std::shared_ptr<PipelineSettings> process_pipeline_settings() {
  static const std::shared_ptr<PipelineSettings> pipeline = PipelineSettings::create();
  return pipeline;
}

// A live voice of its own for one test, on `process_clock`, over `process_audio_routing`,
// `process_voice_switching` and `process_pipeline_settings`, with the live parameters, the library
// voice, the Studio's state and the labs' workspace it is made over, as the application builder
// makes them.
struct TestLiveVoice {
  std::shared_ptr<LiveParameterSlot> live_parameters = LiveParameterSlot::create();
  std::shared_ptr<ActiveLibraryVoice> library_voice = std::make_shared<ActiveLibraryVoice>();
  std::shared_ptr<StudioState> studio = std::make_shared<StudioState>();
  std::shared_ptr<LabWorkspace> lab = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live =
      make_live_voice(process_clock(), process_audio_routing(), process_voice_switching(), process_pipeline_settings(),
                      live_parameters, library_voice, studio->conversion_active, studio->recording, lab);
};

// The voice library's state over `voice`, as the application builder makes it.
inline std::shared_ptr<VoiceLibraryState> library_state_over(const TestLiveVoice& voice) {
  return std::make_shared<VoiceLibraryState>(
      voice.library_voice, [live = voice.live] { release_live_ai_voice(*live); }, voice.studio->conversion_active);
}

// What the diagnostics read of `live`, as the application builder hands it to them.
inline std::shared_ptr<RunningVoiceProbe> running_voice_of(std::shared_ptr<LiveVoice> live) {
  return std::make_shared<RunningVoiceProbe>([live] { return live_running_voice(*live); });
}

// A temporary folder, the managed states the commands take and a dispatcher over them with every
// module's commands registered. Every test has a live voice of its own, made in its set-up; its live
// audio is stopped and its threads joined when the test ends.
class CommandTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    pipeline_ = process_pipeline_settings();
    *hold(pipeline_->voice_pipeline_settings) = default_voice_pipeline_config();
    paths_ = std::make_shared<platform::Paths>(paths_under(folder_));
    coordinator_ = std::make_shared<RuntimeMutationCoordinator>();
    live_ = voice_.live;
    routing_ = process_audio_routing();
    switching_ = process_voice_switching();
    devices_ = process_devices(*clock_);
    lab_ = voice_.lab;
    states_.add(typeid(AccountSession), "AccountSession", process_account_session());
    manage_live_voice(states_, live_);
    states_.add(typeid(AudioRouting), "AudioRouting", routing_);
    states_.add(typeid(VoiceSwitching), "VoiceSwitching", switching_);
    states_.add(typeid(PipelineSettings), "PipelineSettings", pipeline_);
    states_.add(typeid(LiveParameterSlot), "LiveParameterSlot", voice_.live_parameters);
    states_.add(typeid(base::Clock), "Clock", clock_state(*clock_));
    states_.add(typeid(VoiceLibraryState), "VoiceLibraryState", library_state_over(voice_));
    states_.add(typeid(RunningVoiceProbe), "RunningVoiceProbe", running_voice_of(live_));
    studio_ = voice_.studio;
    states_.add(typeid(StudioState), "StudioState", studio_);
    states_.add(typeid(DeviceCatalogue), "DeviceCatalogue", devices_);
    states_.add(typeid(LabWorkspace), "LabWorkspace", lab_);
    states_.add(typeid(platform::Paths), "Paths", paths_);
    states_.add(typeid(RuntimeMutationCoordinator), "RuntimeMutationCoordinator", coordinator_);
    context_.states = &states_;
  }
  void TearDown() override {
    stop_all_live_audio(*live_);
    TempFolderTest::TearDown();
  }

  // Manages `completion` for the startup commands.
  void manage(std::shared_ptr<StartupCompletion> completion) {
    states_.add(typeid(StartupCompletion), "StartupCompletion", std::move(completion));
  }

  // Dispatches one call and waits for its answer.
  std::optional<Answer> call_with(std::string name, base::json::Value payload) {
    AnswerSlot slot;
    EXPECT_TRUE(commands::invoke_handler(registry_, context_, invocation(std::move(name), std::move(payload), slot)));
    return slot.wait();
  }
  std::optional<Answer> call(std::string name, std::string_view payload = "{}") {
    return call_with(std::move(name), json(payload));
  }

  std::filesystem::path config_file() const { return folder_ / "data" / "daze.marlquist.app" / "config.json"; }

  const base::Clock* clock_ = &process_clock();
  TestLiveVoice voice_;
  std::shared_ptr<LiveVoice> live_;
  std::shared_ptr<AudioRouting> routing_;
  std::shared_ptr<VoiceSwitching> switching_;
  std::shared_ptr<PipelineSettings> pipeline_;
  std::shared_ptr<StudioState> studio_;
  std::shared_ptr<DeviceCatalogue> devices_;
  std::shared_ptr<LabWorkspace> lab_;
  std::shared_ptr<platform::Paths> paths_;
  std::shared_ptr<RuntimeMutationCoordinator> coordinator_;
  platform::shell::StateRegistry states_;
  commands::CommandRegistry registry_ = application_commands();
  commands::CommandContext context_;
};

// The same with a runtime of one worker and one blocking thread for the task commands.
class TaskCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    context_.runtime = runtime_.get();
  }
  void TearDown() override {
    runtime_.reset();
    CommandTest::TearDown();
  }
  std::unique_ptr<base::AsyncRuntime> runtime_;
};

}  // namespace kivo::app::testing
