/*
 * Takes the process from its first diagnostic record to its exit code. It builds the application
 * context on a thread of its own, probes the instance role, starts the launch report, then
 * registers shared states, setup and signal handling with the shell builder and runs the loop. The
 * order carries dependencies: the lock path needs the context's bundle identifier, and the report
 * needs the role and history. The services passed in can replace single steps, including the one
 * that ends the process.
 */
#include "app/shell/run_application.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/account/account_states.h"
#include "app/control/control_transport.h"
#include "app/gpu_runtime/runtime_coordinators.h"
#include "app/logging/file_logging.h"
#include "app/presets/community_install_state.h"
#include "app/shell/setup_sequence.h"
#include "app/soundboard/soundboard_state.h"
#include "app/soundboard_shortcuts/soundboard_shortcut_states.h"
#include "app/startup_recovery/launch_history.h"
#include "app/startup_recovery/launch_mode.h"
#include "app/startup_recovery/startup_diagnostic.h"
#include "app/startup_recovery/startup_records.h"
#include "app/startup_recovery/startup_state.h"
#include "app/state/app_state.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

constexpr int kDiagnosticCrashReporterInitialized = 1;
constexpr int kDiagnosticFileLoggingDeferred = 2;
constexpr int kDiagnosticAppBuilderCreated = 3;
constexpr int kDiagnosticSafeModeActive = 39;
constexpr int kContextPanicExitCode = 101;
constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
constexpr auto kExitDrainTime = std::chrono::seconds(1);

std::string_view signal_name(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

// A signal ends the start as the program's own quick exit (a logout sends SIGTERM and must not
// count as a failed start), then leaves through the loop.
void answer_signal(platform::shell::App& app, int number) {
  base::logger(kShellLogTarget)->info("[quit] {} received; exiting", signal_name(number));
  // Recorded before the exit is requested, so the record is already made when the loop begins to
  // end.
  record_quick_exit();
  app.request_exit(0);
}

// The context built on a thread with 8 MiB of stack; none when its body panicked.
std::optional<context::ApplicationContext> build_context(const ApplicationRunServices& services) {
  std::optional<context::ApplicationContext> built;
  bool panicked = false;
  auto thread = base::NamedThread::start("app-context", kContextThreadStackBytes, [&] {
    // The panic is caught inside the thread's own body and turned into a flag, which lets the
    // caller choose message and exit code.
    auto outcome = base::catch_panic([&] { return services.generate_context(); });
    if (outcome) {
      built = std::move(*outcome);
    } else {
      panicked = true;
    }
  });
  if (!thread) base::panic("unable to create thread with 8MiB stack");
  // The body writes to locals of this function by reference, so the join must come before they are
  // read and before the function returns.
  thread->join();
  if (panicked) return std::nullopt;
  return built;
}

void report_run_failure(const base::Error& error) {
  std::fprintf(stderr, "Kivo Daze could not start its application shell: %s\n", error.text().c_str());
}

}  // namespace

// _exit runs no static destructors or atexit handlers and flushes no stdio buffers. Log lines and
// buffered output must therefore be pushed out here first; draining the log is limited to one
// second so that it cannot hold up the exit for long.
void end_process(int code) {
  (void)drain_file_logging(kExitDrainTime);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

ApplicationRunServices default_application_run_services() { return ApplicationRunServices{}; }

int run_application() { return run_application(default_application_run_services()); }

int run_application(ApplicationRunServices services) {
  // With the default, this call does not return. A replacement may return, so the code after each
  // call must still be correct: the panic path returns its exit code explicitly.
  const auto finish = [&](int code) {
    if (services.end_process) {
      services.end_process(code);
    } else {
      end_process(code);
    }
  };
  base::set_current_thread_name("main");
  append_startup_diagnostic(StartupDiagnosticStage::kProcessStarted);
  // The handle is held in a local until the end of the function, so crash reporting covers the
  // context build and the loop. Without such a service it is null, and the later reset does
  // nothing.
  std::shared_ptr<void> crash_reports = services.start_crash_reporting ? services.start_crash_reporting() : nullptr;
  append_startup_diagnostic(kDiagnosticCrashReporterInitialized);
  append_startup_diagnostic(kDiagnosticFileLoggingDeferred);
  // Runs ahead of the launch report because the report's context reads the launch trigger.
  if (services.fix_launch_trigger) services.fix_launch_trigger();

  auto built = build_context(services);
  if (!built) {
    std::fputs("Kivo Daze: the generated application context panicked during creation\n", stderr);
    finish(kContextPanicExitCode);
    return kContextPanicExitCode;
  }
  auto context = std::make_shared<context::ApplicationContext>(std::move(*built));

  const InstanceRole role = probe_instance_role(instance_lock_path(services.paths, context->identity.bundle_identifier));
  std::vector<LaunchSummary> history;
  // Only the primary instance records the previous launch. A secondary one passes on an empty
  // history, so it neither touches the record nor reports failed launches a second time.
  if (role == InstanceRole::kPrimary) {
    history = record_previous_launch();
    if (launch_mode().safe_mode_reason) append_startup_diagnostic(kDiagnosticSafeModeActive);
  }
  // Started before the shell is built, so a failure to build the shell does not prevent the report
  // from being started.
  if (services.start_launch_report) services.start_launch_report(role, history);

  platform::shell::AppBuilder builder;
  append_startup_diagnostic(kDiagnosticAppBuilderCreated);
  builder.manage(std::make_shared<SoundboardShortcuts>());
  // Only registered here: begin_startup_state runs when the shell initialises the plugin, not at
  // this line.
  builder.plugin({"startup-state", [](platform::shell::App&) -> base::Result<void> {
                    begin_startup_state();
                    return {};
                  }});
  builder.manage(std::make_shared<RuntimeDistributionCoordinator>());
  builder.manage(std::make_shared<RuntimeMutationCoordinator>());
  auto state = AppState::create(startup_clock());
  builder.manage(std::move(state));
  builder.manage(std::make_shared<PendingAuthToken>());
  builder.manage(std::make_shared<SignInHandoffState>());
  builder.manage(std::make_shared<PendingCommunityEffectOpen>());
  builder.manage(std::make_shared<CommunityInstallCoordinatorState>());
  builder.manage(std::make_shared<SoundboardState>());
  builder.manage(std::make_shared<SituationState>());
  builder.manage(std::make_shared<ControlTransport>());
  builder.manage(std::make_shared<platform::Paths>(services.paths));
  // Shares ownership of the context with the builder; the local pointer stays valid as well.
  builder.manage(context);
  builder.setup(run_setup_sequence);
  builder.on_signal(answer_signal);

  auto app = std::move(builder).build();
  // The loop's result becomes the exit code. If a replaced end_process returns, control goes past
  // the failure branch to the release of the crash reporting handle.
  if (app) finish((*app)->run());
  if (!app) {
    if (services.handle_run_failure) {
      services.handle_run_failure(app.error());
    } else {
      report_run_failure(app.error());
    }
  }
  crash_reports.reset();
  return 0;
}

}  // namespace kivo::app
