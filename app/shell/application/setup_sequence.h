#pragma once
// The setup sequence: the shell's setup hook, run once on the main thread after the plugins and
// managed states exist and before GTK's loop starts. It records the start-up progress, opens the
// file log, writes the start banner and reads the saved settings; the window, tray, restore and
// listener steps of later modules keep their places in the order. No step's failure stops the
// sequence; it always reports success.
//
//   builder.setup(kivo::app::run_setup_sequence);
//
// Needs the managed states platform::Paths, LiveVoice and AccountSession (a missing one is a programming error).

#include <filesystem>
#include <functional>
#include <optional>

#include "kivo-base/clock.h"
#include "kivo-base/error.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::app {

// The target of the shell's own log records.
inline constexpr std::string_view kShellLogTarget = "app_lib";

base::Result<void> run_setup_sequence(platform::shell::App& app);

struct AccountSession;
struct LiveVoice;

// The steps that need the running shell: the start-up watchdog (step 2) and the window
// lifecycle with the tray and the first window (the last step). Empty ones are skipped.
struct SetupShellSteps {
  std::function<void()> start_ui_startup_watchdog;
  std::function<void()> open_window_lifecycle_and_tray;
  // The global-shortcut facility with its handler, then the shortcut worker.
  std::function<void()> register_global_shortcuts;
  // The launch's deep links, then the listener of links that arrive later.
  std::function<void()> wire_deep_links;
  // The listener of "model-load-stage" that keeps the model-load phase.
  std::function<void()> listen_for_model_load_phase;
  // Turns the local control connection on when the saved voice controls say so.
  std::function<void()> start_control_server;
};

// The deep links of this process's command line go to the deep-link handler, and so do the URLs of
// every later "deep-link://new-url" notification.
void wire_deep_links();
// Keeps the model-load phase from the application's "model-load-stage" events.
void listen_for_model_load_phase(platform::shell::App& app);

// The sequence on its states, without the shell.
void run_setup_steps(const platform::Paths& paths, LiveVoice& live, AccountSession& account,
                     const SetupShellSteps& shell_steps = {});

// The log folder step: "<local state folder>/logs", created with its parents. None when the
// local state folder is unknown (nothing recorded) or the folder cannot be created (diagnostic
// stage 7); otherwise diagnostic stage 8 and the file log's set-up.
std::optional<std::filesystem::path> open_log_folder(const platform::Paths& paths);

// Appends "\n=== RVC Sorvel started at <local %Y-%m-%d %H:%M:%S> ===\n" to the current log
// through a handle of its own; every error is ignored.
void write_start_banner(const std::filesystem::path& log_dir, base::Clock::WallTime now);

}  // namespace kivo::app
