#pragma once
// The real embedded page in the context's "main" window on the test display, with the page bridge
// and the dispatcher answering over the command tests' managed states under a temporary folder.
//
//   auto page = kivo::app::testing::open_command_page(context_, root_, root_ / "webview");
//   ASSERT_TRUE(page) << page.error();
//   const std::string answer = kivo::app::testing::page_script(*page->window, "return 1;");

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/base/commands/command_table.h"
#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/context/window_schemes.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/live/live_voice/live_voice_handle.h"
#include "app/live/voice_session/live_audio_owner.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/voice_setup/app_state/app_clock.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "platform/shell.h"

namespace kivo::app::testing {

struct CommandPage {
  std::unique_ptr<platform::shell::App> app;
  platform::webview::Window* window = nullptr;
  std::shared_ptr<LiveVoice> live;  // the application's live voice
};

// Builds the application (states under `root`, on `clock` or else the process's clock, and `voice`,
// a live voice of its own unless the caller prepared one) and opens its "main" window with `user_data_dir` as the webview's profile and
// `local_storage` seeded (by default a returning user's); returns once the page has loaded, or the
// failure's text.
inline std::expected<CommandPage, std::string> open_command_page(const context::ApplicationContext& app_context,
                                                                 const std::filesystem::path& root,
                                                                 const std::filesystem::path& user_data_dir,
                                                                 const base::Clock* clock = nullptr,
                                                                 const std::function<void(platform::shell::AppBuilder&)>&
                                                                     manage_more = {},
                                                                 const std::map<std::string, std::string>& local_storage =
                                                                     returning_user_storage(),
                                                                 const TestLiveVoice& voice = TestLiveVoice()) {
  namespace shell = platform::shell;
  auto runtime = base::AsyncRuntime::start({});
  if (!runtime) return std::unexpected(runtime.error().text());
  shell::AppBuilder builder;
  install_page_bridge(builder, app_context);
  const base::Clock& managed_clock = clock ? *clock : process_clock();
  const std::shared_ptr<LiveVoice>& live = voice.live;
  // The live audio the page starts ends, and its threads are joined, with the application.
  auto live_audio = std::make_shared<LiveAudioOwner>(live);
  builder.manage(std::make_shared<WindowEvents>(WindowEvents{live_audio->gate()}));
  builder.manage(std::move(live_audio));
  builder.manage(library_state_over(voice));
  builder.manage(running_voice_of(live));
  builder.manage(voice.studio);
  manage_live_voice(builder, live);
  builder.manage(process_audio_routing());
  builder.manage(process_voice_switching());
  builder.manage(process_pipeline_settings());
  builder.manage(voice.live_parameters);
  builder.manage(clock_state(managed_clock));
  builder.manage(process_devices(managed_clock));
  builder.manage(voice.lab);
  builder.manage(process_account_session());
  builder.manage(std::make_shared<platform::Paths>(paths_under(root)));
  builder.manage(std::make_shared<RuntimeMutationCoordinator>());
  builder.manage(std::make_shared<StartupCompletion>());
  if (manage_more) manage_more(builder);
  // The page's own audio start-up (devices, route, Hear Yourself, live audio) ends with one of two
  // milestones; the page is handed over once it has, so a test's own route changes never race it.
  auto audio_settled = std::make_shared<std::atomic<bool>>(false);
  builder.invoke_handler(
      [handler = commands::make_invoke_handler(application_commands(),
                                               std::shared_ptr<base::AsyncRuntime>(std::move(*runtime))),
       audio_settled](shell::Invocation&& call) {
        if (call.name == "record_startup_milestone" && call.payload.is_object()) {
          const std::string milestone = call.payload.value("milestone", std::string());
          if (milestone == "audio_ready" || milestone == "audio_degraded") audio_settled->store(true);
        }
        return handler(std::move(call));
      });
  auto loaded = std::make_shared<bool>(false);
  builder.on_page_load([loaded](shell::App&, const shell::PageLoad& load) {
    if (load.phase == shell::PageLoadPhase::kFinished) *loaded = true;
  });
  auto app = std::move(builder).build();
  if (!app) return std::unexpected(app.error().text());
  CommandPage page{std::move(*app), nullptr, live};
  auto options = context::window_options(app_context, "main", root / "app-data", user_data_dir, false);
  if (!options) return std::unexpected(options.error().text());
  platform::webview::PageBridge bridge;
  bridge.script = context::front_end_settings_script(app_context.front_end) + local_storage_seed_script(local_storage);
  options->bridge = std::move(bridge);
  auto window = page.app->open_window(std::move(*options), {}, std::string(context::kAppOrigin));
  if (!window) return std::unexpected(window.error().text());
  page.window = *window;
  page.window->show();
  if (!context::testing::pump_until([&loaded] { return *loaded; })) return std::unexpected("the page did not load");
  (void)context::testing::pump_until([&audio_settled] { return audio_settled->load(); }, std::chrono::seconds(15));
  // Every test then starts from stopped audio, as a user who has not started the live voice yet;
  // the page's start and this stop have joined every audio thread by here.
  stop_all_live_audio(*live);
  return page;
}

// Runs `body` in the page and returns what it returned as JSON text; a failure fails the test.
inline std::string page_script(platform::webview::Window& window, std::string body) {
  auto result = context::testing::run_script(window, std::move(body));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
  return result.value_or("");
}


// Switches the noise suppression off, live and in the saved settings a session applies: it takes a
// steady tone out as noise within a second or two, and a test whose tone stands for a voice needs
// the tone to pass. False when the settings could not be saved.
inline bool switch_noise_suppression_off(LiveParameterSlot& live_parameters, const std::filesystem::path& root) {
  live_parameters.set(&LiveParameters::noise_suppression, false);
  const std::lock_guard lock(config_file_lock());
  const std::filesystem::path file = config_path(paths_under(root));
  AppConfig config = AppConfig::load_from(file);
  config.audio.neural_denoise_enabled = false;
  return config.save_to(file).has_value();
}

}  // namespace kivo::app::testing
