/*
 * Brings the application up in a fixed order once the shell calls its setup hook.
 * run_setup_sequence() takes the managed states from the app and wraps the shell-dependent work in
 * callbacks; run_setup_steps() alone decides when each one runs. Logging comes first, then
 * folders, settings, audio and account state, then links, shortcuts and the control server, and
 * the window last. Progress goes to two separate records, the start-up stage and the numbered
 * diagnostics. The settings are read once, and that one snapshot feeds the steps that restore from
 * them.
 */
#include "app/shell/application/setup_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/account/sign_in/account_token.h"
#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/base/logging/file_logging.h"
#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/control/control_server/action_executor.h"
#include "app/control/control_server/shortcut_worker.h"
#include "app/control/control_server/transport/control_commands.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/remote_audio_flags.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/live/voice_session/saved_audio_settings.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/application/deep_link_handler.h"
#include "app/shell/application/start_steps.h"
#include "app/shell/window_lifecycle/first_window.h"
#include "app/shell/window_lifecycle/ui_startup_watchdog.h"
#include "app/voice_setup/session_events/session_events.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/unique_fd.h"
#include "platform/native_events.h"

namespace kivo::app {
namespace {

constexpr int kStageSetupEntered = 6;
constexpr int kStageLogFolderUnavailable = 7;
constexpr int kStageLogFolderReady = 8;
constexpr int kStageSetupCompleted = 12;
constexpr std::string_view kUnknownLogFolder = "<unknown>";

void record_setup_entered() {
  record_startup_stage(kStageAppSetupEntered);
  append_startup_diagnostic(kStageSetupEntered);
}

void log_start(const std::optional<std::filesystem::path>& log_dir) {
  const auto log = base::logger(kShellLogTarget);
  log->info("RVC Sorvel starting...");
  log->info("Log directory: {}", log_dir ? log_dir->string() : std::string(kUnknownLogFolder));
}

AppConfig load_settings(const platform::Paths& paths) { return read_app_config_locked(paths); }

void log_loaded_settings(const platform::Paths& paths) {
  base::logger(kShellLogTarget)->info("Loaded persisted config from {}", config_path(paths).string());
}

void record_setup_completed() { record_startup_stage(kStageAppSetupCompleted); }

void append_setup_completed() { append_startup_diagnostic(kStageSetupCompleted); }

// Steps whose modules are not part of the program yet; each keeps its place in the order and
// does nothing until its module fills it.

}  // namespace

void wire_deep_links() {
  // Links from the command line are handled first, then the listener takes those that arrive while
  // the program runs. Both rely on the handler having been installed beforehand.
  handle_launch_deep_links(process_command_line());
  platform::shell::listen_native("deep-link://new-url",
                                 [](const base::json::Value& payload) { on_deep_link_urls(payload); });
}

void listen_for_model_load_phase(platform::shell::App& app) {
  // The listener and its inner callback refer to the app, so it must outlive the listener.
  // track_model_load_phase() decides what to emit; this function only supplies the way out.
  platform::shell::listen_native("model-load-stage", [&app](const base::json::Value& payload) {
    track_model_load_phase(payload, [&app](std::string event, base::json::Value body) {
      app.emit(std::move(event), std::move(body));
    });
  });
}

std::optional<std::filesystem::path> open_log_folder(const platform::Paths& paths) {
  const auto logs = log_folder(paths);
  // An unknown folder returns without a diagnostic, whereas a folder that cannot be created
  // appends stage 7. Both leave the caller without a log folder, and setup continues.
  if (!logs) return std::nullopt;
  const std::filesystem::path& folder = *logs;
  std::error_code error;
  base::create_own_folders(folder, error);
  // Checks the result as well as the error, so a path that exists but is not a directory is also
  // refused.
  if (error || !std::filesystem::is_directory(folder, error)) {
    append_startup_diagnostic(kStageLogFolderUnavailable);
    return std::nullopt;
  }
  append_startup_diagnostic(kStageLogFolderReady);
  // File logging starts only after the folder is known to exist.
  init_file_logging(folder);
  return folder;
}

void write_start_banner(const std::filesystem::path& log_dir, base::Clock::WallTime now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return;
  char stamp[32];
  // strftime returns 0 when the text does not fit. With a four-digit year the stamp is 19
  // characters plus the terminator, well within 32 bytes.
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) return;
  const std::string banner = fmt::format("\n=== RVC Sorvel started at {} ===\n", stamp);
  // The banner bypasses the logger and goes straight into the current log file. O_APPEND places it
  // at the end of whatever is already there, and O_CREAT covers a file that does not exist yet.
  base::UniqueFd file(::open((log_dir / kCurrentLogName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file.is_open()) return;
  // The result is ignored deliberately: a short or failed write costs only the banner, not the
  // start.
  [[maybe_unused]] const ssize_t written = ::write(file.get(), banner.data(), banner.size());
}

void run_setup_steps(const platform::Paths& paths, LiveVoice& live, AccountSession& account,
                     const SetupShellSteps& shell_steps) {
  record_setup_entered();
  if (shell_steps.start_ui_startup_watchdog) shell_steps.start_ui_startup_watchdog();
  // Comes before log_start() because file logging is initialised in here, and the first log lines
  // should follow that.
  const auto log_dir = open_log_folder(paths);
  log_start(log_dir);
  prepare_own_folders_and_stores(paths);
  prepare_fast_voice_artwork(paths);
  if (log_dir) write_start_banner(*log_dir, startup_clock().now_wall());
  const AppConfig config = load_settings(paths);
  publish_runtime_switches(live, load_runtime_experiment_env(RemoteAudioFlags{}, config));
  log_loaded_settings(paths);
  restore_audio_settings(config, live);
  restore_voice_pitch(paths, live.live_parameter_slot(), live.pipeline_settings(), config);
  restore_account_state(paths, account);
  if (shell_steps.wire_deep_links) shell_steps.wire_deep_links();
  // Marks the start-up stage complete before the shortcuts, the model listener and the control
  // server, while diagnostic 12 is appended after them. A launch that shows this stage but no 12
  // therefore stopped somewhere in between.
  record_setup_completed();
  if (shell_steps.register_global_shortcuts) shell_steps.register_global_shortcuts();
  if (shell_steps.listen_for_model_load_phase) shell_steps.listen_for_model_load_phase();
  if (shell_steps.start_control_server) shell_steps.start_control_server();
  append_setup_completed();
  if (shell_steps.open_window_lifecycle_and_tray) shell_steps.open_window_lifecycle_and_tray();
  // Kept last, after the window step. Until this call a link accepted since wire_deep_links does
  // not open a window, so it cannot get ahead of the one that setup opens itself.
  allow_deep_links_to_open_window();
}

base::Result<void> run_setup_sequence(platform::shell::App& app) {
  // The initialisers follow the order in which the struct declares its members, as C++ requires,
  // not the order of execution. An empty callback is skipped, so run_setup_steps() can also run
  // with only some of them bound.
  run_setup_steps(app.state<platform::Paths>(), app.state<LiveVoice>(), app.state<AccountSession>(),
                  {.start_ui_startup_watchdog = spawn_ui_startup_watchdog,
                   .open_window_lifecycle_and_tray = [&app] { open_window_lifecycle_and_tray(app); },
                   .register_global_shortcuts =
                       [&app] {
                         // The handler and the executor are installed before the worker starts, so
                         // both are in place once it is running.
                         install_global_shortcut_handler(app);
                         install_control_shortcut_executor(app);
                         start_shortcut_worker(app);
                       },
                   .wire_deep_links =
                       [&app] {
                         // The handler has to be installed before wire_deep_links() goes through
                         // the command line, or a link given at launch would find no handler.
                         install_application_deep_link_handler(app);
                         wire_deep_links();
                       },
                   .listen_for_model_load_phase = [&app] { listen_for_model_load_phase(app); },
                   .start_control_server =
                       [&app] {
                         const commands::AppHandle handle(&app, nullptr);
                         // The context holds raw pointers to states the app manages, so they are
                         // valid only as long as the app is.
                         ControlServerContext context{&app.state<platform::Paths>(), &app.state<VoiceSwitching>(),
                                                      session_events(handle)};
                         context.session = control_session_services(handle);
                         start_control_at_launch(app.state<ControlTransport>(), context);
                       }});
  // Setup reports success whenever it gets this far; a missing log folder, for one, does not fail
  // it.
  return {};
}

}  // namespace kivo::app
