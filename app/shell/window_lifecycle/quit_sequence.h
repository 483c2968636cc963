#pragma once
// The orderly end of the program from the tray's Quit: the clean-up (live audio, soundboard
// sounds, global shortcuts) runs on "kivo-quit-cleanup" while "kivo-quit" waits for it at most
// 3 seconds; then the application exits with 0, so a hanging audio device never keeps the program
// from quitting.
//
//   kivo::app::start_quit(app);          // the tray handler, once (quit_requested decides)
//
// The coordinator's clock, clean-up and exit are injectable; run_quit_sequence is the body
// of "kivo-quit".

#include <chrono>
#include <functional>

#include "kivo-base/clock.h"
#include "platform/shell.h"

namespace kivo::app {

inline constexpr auto kQuitCleanupLimit = std::chrono::seconds(3);
inline constexpr int kQuitExitCode = 0;

struct QuitSequence {
  const base::Clock* clock = nullptr;  // none: the real clock
  // The clean-up; runs on "kivo-quit-cleanup" and may never return.
  std::function<void()> cleanup;
  // Asks the application to exit with the code.
  std::function<void(int)> request_exit;
};

// The coordinator: starts the clean-up thread, waits until it returns or the limit passes, then
// requests the exit with 0.
void run_quit_sequence(const QuitSequence& sequence);

// The clean-up of a quit: stops voice conversion and live audio, every soundboard playback and
// the global shortcut registrations of the running program; writes no files.
void run_quit_audio_cleanup(platform::shell::App& app);

// Starts the "kivo-quit" thread (one of the process's job threads) with the application's own clean-up and exit; false
// when the thread cannot start.
bool start_quit(platform::shell::App& app);

}  // namespace kivo::app
