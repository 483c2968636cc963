#pragma once
// Presses of global shortcuts: the key-event handler on the GTK main thread, the one worker that
// executes presses one after another, and their set-up at start-up.
//
//   install_global_shortcut_handler(app);   // main thread: the facility, or none in this session
//   start_shortcut_worker(app);             // press channel and worker; its first act is a sync
//
// The handler takes only the routing lock and never waits: a held key fires once until released,
// and a press that meets 16 waiting presses is dropped. The worker discards presses whose routes
// changed since (their generation is old) and reports failures as "soundboard-shortcut-error".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "kivo-base/error.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/shortcuts.h"

namespace kivo::app {

// What the worker needs of the application.
struct ShortcutWorkerServices {
  platform::Paths paths;
  // Runs the play_sound action of a sound binding; its error is reported.
  std::function<base::Result<void>(std::string_view sound_id)> play_sound{};
  // Emits "soundboard-shortcut-error" with the text.
  std::function<void(const std::string& text)> report_error{};
};

// The facility's handler (main thread).
void handle_shortcut_event(SoundboardShortcuts& shortcuts, std::uint32_t id, platform::shortcuts::KeyState state);

// Executes one press (its binding key already looked up); the error text to report, if any.
base::Result<void> dispatch_shortcut_binding(SoundboardShortcuts& shortcuts, const ShortcutWorkerServices& services,
                                             std::string_view binding_key);

// The worker's body: a first synchronisation, then every press until the channel closes.
void run_shortcut_worker(SoundboardShortcuts& shortcuts, const ShortcutWorkerServices& services,
                         std::shared_ptr<ShortcutPressChannel> presses);

// A new press channel whose sending end replaces the routing's, and its receiving end.
std::shared_ptr<ShortcutPressChannel> open_shortcut_press_channel(SoundboardShortcuts& shortcuts);

// Start-up steps (main thread).
void install_global_shortcut_handler(platform::shell::App& app);
void start_shortcut_worker(platform::shell::App& app);

}  // namespace kivo::app
