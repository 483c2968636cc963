#pragma once
// A native dialog of command links for the moments the web front end cannot be shown: a title,
// a body, a column of buttons that each carry a label and an optional note, a warning or error
// icon, an optional button that copies a text to the clipboard and keeps the dialog open, and an
// optional completion test that closes the dialog by itself.
//
//   kivo::platform::dialogs::CommandDialog dialog{.title = "...", .body = "...",
//                                                .buttons = {{"Keep waiting", "...", 101}},
//                                                .cancel_id = 101, .warning = true};
//   const std::uint32_t chosen = kivo::platform::dialogs::show_command_dialog(dialog);
//
// GTK runs on the main thread (webview.h). Called there, the dialog runs a nested main loop until
// it closes; called from another thread, it is built on the main thread and the caller blocks
// until it closes, so the main loop must be running and the main thread must not wait for the
// caller. Without a display (GTK never started) the answer is `cancel_id` at once.
//
// Esc, the close box and a completion that turns true all answer `cancel_id`. The copy button
// puts `clipboard_text` on the CLIPBOARD selection (kept for the desktop's clipboard manager, so
// it outlives the process), shows `copied_body` in place of the body and keeps the dialog open.
// The completion test runs on the main thread about five times a second (every 200 ms) and must
// not block for long.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform::dialogs {

struct CommandLink {
  std::string label;
  std::optional<std::string> note;
  std::uint32_t id = 0;
};

struct CommandDialog {
  std::string window_title;
  std::string title;  // the main instruction, above the body
  std::string body;
  std::vector<CommandLink> buttons;  // top to bottom; the first has the focus
  std::string clipboard_text;
  std::string copied_body;
  std::optional<std::uint32_t> copy_button_id;
  std::function<bool()> completion;
  std::uint32_t cancel_id = 0;
  bool warning = false;  // warning icon, else error icon
};

// Blocks until the dialog closes; the id of the pressed button, or `cancel_id`.
std::uint32_t show_command_dialog(const CommandDialog& dialog);

// The GTK widget name of the button of `id` ("kivo-command-<id>"), for tools that drive the dialog.
std::string command_button_name(std::uint32_t id);

// Opens `uri` with the desktop's default handler; the outcome is not reported. Any thread.
void open_uri_in_browser(const std::string& uri);

// Opens `uri` with the desktop's default handler for its scheme (GIO), which gets the URI as one
// argument, never through a shell. Returns once the handler has been started; the failure is
// GIO's message. Any thread.
std::expected<void, std::string> open_uri_with_default_handler(const std::string& uri);

}  // namespace kivo::platform::dialogs
