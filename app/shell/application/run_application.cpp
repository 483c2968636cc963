/*
 * Drives one launch from process start to process end. It starts crash reporting, builds the
 * context on another thread, and probes the instance role before the single-instance plugin is
 * configured, because the role decides whether the previous launch is recorded. It then fills a
 * builder with plugins, states and hooks, builds the app and runs its loop. Orderly ends go
 * through end_launch(), while a context panic and a failed build bypass it. The services struct
 * supplies replaceable steps, and must stay alive as long as the callbacks that refer to it.
 */
#include "app/shell/application/run_application.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/account/sign_in/account_states.h"
#include "app/base/commands/command_table.h"
#include "app/base/crash_reports/crash_reports.h"
#include "app/base/logging/file_logging.h"
#include "app/base/logging/launch_history.h"
#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/presets/community_presets/community_install_state.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/entry/context_thread.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/native_telemetry/launch_report.h"
#include "app/shell/native_telemetry/native_telemetry.h"
#include "app/shell/application/application_builder.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/application/setup_sequence.h"
#include "app/shell/application/single_instance.h"
#include "app/shell/startup_recovery/run_failure.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/shell/window_lifecycle/main_window_events.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace kivo::app {
namespace {

// These numbers go through append_startup_diagnostic(), as do 6, 7, 8 and 12 in
// setup_sequence.cpp, so a new stage needs a number that neither file uses.
constexpr int kDiagnosticCrashReporterInitialized = 1;
constexpr int kDiagnosticFileLoggingDeferred = 2;
constexpr int kDiagnosticAppBuilderCreated = 3;
constexpr int kDiagnosticSingleInstanceConfigured = 4;
constexpr int kDiagnosticSafeModeActive = 39;

std::string_view signal_name(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

void report_run_failure(const base::Error& error) {
  std::fprintf(stderr, "Kivo Daze could not start its application shell: %s\n", error.text().c_str());
}

}  // namespace

void answer_quit_signal(platform::shell::App& app, int number) {
  base::logger(kShellLogTarget)->info("[quit] {} received; exiting", signal_name(number));
  // exchange() makes the first request win. On a first SIGTERM it returns false and the quit goes
  // on; a second signal gets true and returns, so the clean-up is not started twice. Without a
  // lifecycle state there is no flag to test, and the quit is attempted directly.
  if (auto* lifecycle = find_window_lifecycle(app); lifecycle != nullptr && lifecycle->quit_requested.exchange(true)) {
    return;
  }
  // When start_quit() reports that it did not start, the loop is asked to exit with code 0, so the
  // signal still has an effect.
  if (!start_quit(app)) app.request_exit(0);
}

void end_launch(int code, const std::function<void(int)>& end) {
  // This has to come before the end: ending the process normally does not return, so anything
  // placed after it would not run.
  record_quick_exit();
  if (end) {
    end(code);
  } else {
    end_process(code);
  }
}

ApplicationRunServices default_application_run_services() {
  ApplicationRunServices services;
  // shared_ptr<void> remembers how to destroy the CrashReportGuard it was made from, so the caller
  // can drop the guard without knowing its type.
  services.start_crash_reporting = [] { return std::make_shared<CrashReportGuard>(init_crash_reports_from_build()); };
  services.handle_run_failure = [](const base::Error& error) {
    report_run_failure(error);
    handle_run_failure(error);
  };
  // Computed and stored once, so every later reader sees this launch's trigger.
  services.fix_launch_trigger = [] { (void)launch_trigger(); };
  services.start_launch_report = [](InstanceRole role, const std::vector<LaunchSummary>& history) {
    start_launch_report(build_launch_context(history, std::string(serialized(role))), launch_telemetry_allowed(),
                        [](const LaunchContext& context) {
                          send_launch_started_telemetry(context, platform::Paths::from_process(),
                                                        AnalyticsEndpoints::from_build());
                        });
  };
  // end_process is left empty on purpose of the fallback: run_application() and end_launch() then
  // call the free function of the same name.
  return services;
}

int run_application() { return run_application(default_application_run_services()); }

int run_application(ApplicationRunServices services) {
  // Ends the process without recording a quick exit; used when the context could not be built.
  const auto finish = [&](int code) {
    if (services.end_process) {
      services.end_process(code);
    } else {
      end_process(code);
    }
  };
  // The orderly ends: the loop's end and a second launch's hand-over.
  const auto end_orderly = [&](int code) { end_launch(code, services.end_process); };
  base::set_current_thread_name("main");
  append_startup_diagnostic(StartupDiagnosticStage::kProcessStarted);
  std::shared_ptr<void> crash_reports = services.start_crash_reporting ? services.start_crash_reporting() : nullptr;
  append_startup_diagnostic(kDiagnosticCrashReporterInitialized);
  append_startup_diagnostic(kDiagnosticFileLoggingDeferred);
  if (services.fix_launch_trigger) services.fix_launch_trigger();

  auto built = build_context_on_thread<context::ApplicationContext>(services.generate_context);
  if (!built) {
    std::fputs("Kivo Daze: the generated application context panicked during creation\n", stderr);
    finish(kExitContextPanicked);
    // Reached only when a supplied end_process returns; the caller then still gets the code.
    return kExitContextPanicked;
  }
  auto context = std::make_shared<context::ApplicationContext>(std::move(*built));

  const InstanceRole role = probe_instance_role(instance_lock_path(services.paths, context->identity.bundle_identifier));
  std::vector<LaunchSummary> history;
  // A secondary launch does not touch the previous launch's record, which belongs to the running
  // instance. Its report goes out with the role "secondary" and an empty history.
  if (role == InstanceRole::kPrimary) {
    history = record_previous_launch();
    if (launch_mode().safe_mode_reason) append_startup_diagnostic(kDiagnosticSafeModeActive);
  }
  if (services.start_launch_report) services.start_launch_report(role, history);

  platform::shell::AppBuilder builder;
  append_startup_diagnostic(kDiagnosticAppBuilderCreated);
  builder.manage(std::make_shared<SoundboardShortcuts>());
  builder.plugin(single_instance_plugin(
      instance_lock_path(services.paths, context->identity.bundle_identifier),
      {.second_instance =
           [](platform::shell::App& app, const SecondLaunch& launch) {
             handle_second_instance(app, launch.arguments, launch.working_directory);
           },
       .timeout = [](bool delivery_failed, pid_t pid) { handle_second_instance_timeout(delivery_failed, pid); },
       .end_process = end_orderly,
       .this_launch =
           [] {
             // The error_code overload does not throw. If the working directory has been removed,
             // it yields an empty path, and the command line is still handed over with "" as the
             // directory.
             std::error_code ignored;
             return SecondLaunch{process_command_line(), std::filesystem::current_path(ignored).string()};
           },
       .delivery_limit = kSecondInstanceDeliveryLimit}));
  append_startup_diagnostic(kDiagnosticSingleInstanceConfigured);
  // The start-up record begins in this callback, not directly here, because a second launch must
  // not begin a record of its own.
  builder.plugin({"startup-state", [](platform::shell::App&) -> base::Result<void> {
                    begin_startup_state();
                    return {};
                  }});
  // The front end's commands run on the application's asynchronous runtime.
  std::shared_ptr<base::AsyncRuntime> async_runtime;
  // A failed start is logged and the launch goes on with a null runtime pointer, which
  // manage_application() receives as it is.
  if (auto started = base::AsyncRuntime::start({}); started) {
    async_runtime = std::move(*started);
  } else {
    base::logger("app_lib")->error("The asynchronous runtime could not start: {}", started.error().text());
  }
  // The setup hook looks up platform::Paths, LiveVoice and AccountSession on the app, so the
  // managed states must be in the builder before build() consumes it.
  manage_application(builder, context, services.paths, startup_clock(), std::make_shared<AccountSession>(),
                     std::move(async_runtime));
  builder.on_window_event([](platform::shell::App& app, const platform::shell::WindowEvent& event) {
    handle_main_window_event(app, event);
  });
  builder.on_page_load(handle_page_load);
  builder.setup(run_setup_sequence);
  builder.on_signal(answer_quit_signal);

  auto app = std::move(builder).build();
  if (app) {
    const int code = (*app)->run();
    // Must happen before end_orderly(): the default end calls _exit, so no destructor would get to
    // send what the tray still has queued. The tray state may be absent, hence the null test.
    if (const auto* tray = (*app)->try_state<platform::tray::Tray>(); tray != nullptr) tray->flush_bus();
    // The default end does not return. With a supplied end_process that does, control falls
    // through to the last lines and this function returns 0 whatever the code was; a loop code of
    // 3 reaches end_process only.
    end_orderly(code);
  }
  // A failed build is not an orderly end, so it records no quick exit here.
  if (!app) {
    if (services.handle_run_failure) {
      services.handle_run_failure(app.error());
    } else {
      report_run_failure(app.error());
    }
  }
  // The guard is dropped after the failure handling, so crash reporting stays in place while that
  // runs.
  crash_reports.reset();
  return 0;
}

}  // namespace kivo::app
