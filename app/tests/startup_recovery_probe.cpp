// The program the start-up recovery window tests run: the shell with the real context, page
// bridge and main window, whose start-up records and watchdog run on a manual clock that it moves
// on quickly once the page has loaded. Relaunches start this same program, which then only waits
// to be looked at and ended.
//
//   startup_recovery_probe hang        the page never reports a stage
//   startup_recovery_probe ready       the start reaches "ui_ready" when the page has loaded; each
//                                      later load asks the native side "ping" and the start-up
//                                      status through the bridge and writes the answers to
//                                      <KIVO_PROBE_DIR>/answered
//   startup_recovery_probe freeze      as ready, and the first page then hangs in an endless loop
//   startup_recovery_probe page-ready  the page itself reports "ui_ready" through the bridge and
//                                      writes the reply to "ready"; the watchdog's clock then moves
//                                      130 s on, and "clock-moved" tells it has
//   startup_recovery_probe safe-mode-menu  the page asks restart_in_safe_mode {"entry":"menu"}
//                                      while the start is still in progress (the page's own
//                                      start reports are dropped); the reply the command sends
//                                      is written to "restart-reply", and whether the exit was
//                                      asked for before it to "exit-requested-before-reply"
//
// The bridge reaches the application's command dispatcher: everything but "ping" is its.
//
// KIVO_PROBE_DIR holds the records ("state/logs") and the profiles ("local"); a relaunched instance
// writes its pid to "relaunched.pid" there.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/base/commands/command_table.h"
#include "app/base/context/application_context.h"
#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "app/shell/window_lifecycle/ui_startup_watchdog.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "platform/shell.h"

namespace kivo::app::startup_recovery_probe {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

void write_file(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.string() + ".tmp";
  std::ofstream(temporary) << text;
  fs::rename(temporary, file);
}

[[noreturn]] void wait_as_relaunched(const fs::path& dir) {
  write_file(dir / "relaunched.pid", std::to_string(::getpid()));
  for (;;) ::pause();
}

// Moves the watchdog's time on: a minute of it in about a second.
void start_clock(base::ManualClock& clock) {
  auto thread = base::NamedThread::start("probe-clock", 0, [&clock](std::stop_token) {
    for (;;) {
      clock.advance(250ms);
      std::this_thread::sleep_for(4ms);
    }
  });
  if (thread) thread->detach();
}

// Moves the watchdog's time 130 s on in its poll steps, then tells so in `dir`/clock-moved.
void move_clock_past_the_limit(base::ManualClock& clock, const fs::path& dir) {
  auto thread = base::NamedThread::start("probe-clock", 0, [&clock, dir](std::stop_token) {
    for (auto moved = 0ms; moved < 130s; moved += 250ms) {
      clock.advance(250ms);
      std::this_thread::sleep_for(4ms);
    }
    write_file(dir / "clock-moved", "130");
  });
  if (thread) thread->detach();
}

int run(const std::vector<std::string>& arguments) {
  const char* probe_dir = std::getenv("KIVO_PROBE_DIR");
  if (probe_dir == nullptr) return 2;
  const fs::path dir = probe_dir;
  for (const auto& argument : arguments) {
    if (argument.starts_with(kWaitForPidPrefix)) wait_as_relaunched(dir);
  }
  const std::string mode = arguments.empty() ? "hang" : arguments.front();
  base::set_current_thread_name("main");
  decide_ui_rendering(std::nullopt, arguments);
  static base::ManualClock clock(std::chrono::system_clock::now());
  configure_startup_records({&clock, dir / "state" / "logs"});

  auto context = std::make_shared<context::ApplicationContext>(context::build_application_context());
  shell::AppBuilder builder;
  install_page_bridge(builder, *context);
  builder.manage(context);
  builder.plugin({"startup-state", [](shell::App&) -> base::Result<void> {
                    begin_startup_state();
                    return {};
                  }});
  builder.manage(std::make_shared<WindowLifecycle>(WindowBehaviorConfig{}, LaunchTrigger::kManual));
  MainWindowSetup setup = process_main_window_setup();
  setup.local_data_dir = dir / "local";
  setup.roaming_data_dir = dir / "roaming";
  builder.manage(std::make_shared<MainWindowSetup>(std::move(setup)));
  builder.manage(std::make_shared<RuntimeMutationCoordinator>());
  builder.manage(std::make_shared<StartupCompletion>());
  std::shared_ptr<base::AsyncRuntime> runtime;
  if (auto started = base::AsyncRuntime::start({}); started) runtime = std::move(*started);
  if (!runtime) return 4;
  auto dispatch = commands::make_invoke_handler(application_commands(), std::move(runtime));
  builder.invoke_handler([mode, dir, dispatch = std::move(dispatch)](shell::Invocation&& call) {
    // A hanging page never reports a stage: the probe drops what the front end reports.
    if ((mode == "hang" || mode == "safe-mode-menu") && call.name == "record_startup_milestone") {
      call.reply.resolve(base::json::Value());
      return true;
    }
    // The process ends right after this reply: it is written down on its way to the page, with
    // whether the exit was asked for before it.
    if (call.name == "restart_in_safe_mode") {
      call.reply = shell::InvokeReply([dir, app = call.window.app, page = call.reply](bool ok, std::string json) {
        write_file(dir / "exit-requested-before-reply", app->exit_requested() ? "yes" : "no");
        write_file(dir / "restart-reply", (ok ? "" : "refused ") + json);
        if (ok) {
          page.resolve_text(std::move(json));
        } else {
          page.reject(base::json::parse(json).value_or(base::json::Value(json)));
        }
      });
    }
    if (call.name != "ping") return dispatch(std::move(call));
    call.reply.resolve("pong");
    return true;
  });
  auto loads = std::make_shared<int>(0);
  builder.on_page_load([mode, dir, loads](shell::App& app, const shell::PageLoad& load) {
    if (load.phase != shell::PageLoadPhase::kFinished || !load.url.starts_with("kivo://")) return;
    const int count = ++*loads;
    write_file(dir / ("loaded-" + std::to_string(count)), load.url);
    if (mode == "hang") {
      if (count == 1) start_clock(clock);
      return;
    }
    auto* window = get_main_window(app);
    if (window == nullptr) return;
    if (mode == "safe-mode-menu") {
      if (count == 1) window->evaluate("window.__KIVO_BRIDGE__.invoke('restart_in_safe_mode', {entry: 'menu'});");
      return;
    }
    if (mode == "page-ready") {
      if (count != 1) return;
      window->run_script("return await window.__KIVO_BRIDGE__.invoke('record_startup_milestone',"
                         "                                      {milestone: 'ui_ready'});",
                         [dir](base::Result<std::string> answer) {
                           write_file(dir / "ready", answer ? *answer : "error: " + answer.error().text());
                           move_clock_past_the_limit(clock, dir);
                         });
      return;
    }
    if (count == 1) {
      record_startup_stage("ui_ready");
      if (mode == "freeze") window->evaluate("setTimeout(() => { for (;;) {} }, 300);");
      return;
    }
    window->run_script("const bridge = window.__KIVO_BRIDGE__;"
                       "return [await bridge.invoke('ping', {}),"
                       "        (await bridge.invoke('get_startup_status')).rendererReloads];",
                       [dir](base::Result<std::string> answer) {
                         write_file(dir / "answered", answer ? *answer : "error: " + answer.error().text());
                       });
  });
  builder.setup([](shell::App& app) -> base::Result<void> {
    show_or_create_main_window(app);
    return {};
  });
  auto app = std::move(builder).build();
  if (!app) return 3;
  return (*app)->run();
}

}  // namespace kivo::app::startup_recovery_probe

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return kivo::app::startup_recovery_probe::run(arguments);
}
