// The start-up failure dialog as GTK shows it on the test display: driven from the main thread
// while the dialog's caller waits on another thread, as the watchdog and the window opener do.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/base/context/tests/window_harness.h"
#include "app/shell/startup_recovery/recovery_dialog.h"
#include "kivo-base/named_thread.h"
#include "platform/command_dialog.h"

namespace kivo::app::recovery_dialog_window_test {
namespace {

using context::testing::pump_until;
using namespace std::chrono_literals;

// Returns the last visible dialog in GTK's list of top-level windows, or null. The list is freed
// here, but the widgets in it stay GTK's, so the pointer is good only while the dialog lives.
GtkWidget* open_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    if (GTK_IS_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

// Walks depth first and puts a parent before its children, so buttons come out in the order their
// containers hold them. The button order checks rely on that.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* at = children; at != nullptr; at = at->next) collect(GTK_WIDGET(at->data), out);
    g_list_free(children);
  }
}

std::vector<GtkWidget*> widgets(GtkWidget* dialog) {
  std::vector<GtkWidget*> all;
  collect(dialog, all);
  return all;
}

// Finds a button by its widget name rather than its caption, so a change of wording doesn't
// matter. Gives null when no button carries the id.
GtkWidget* button(GtkWidget* dialog, std::uint32_t id) {
  for (auto* w : widgets(dialog)) {
    if (GTK_IS_BUTTON(w) && platform::dialogs::command_button_name(id) == gtk_widget_get_name(w)) return w;
  }
  return nullptr;
}

std::vector<std::uint32_t> button_ids(GtkWidget* dialog) {
  std::vector<std::uint32_t> ids;
  for (auto* w : widgets(dialog)) {
    const std::string name = gtk_widget_get_name(w);
    // 13 is the length of "kivo-command-", so "kivo-command-103" yields 103. Buttons with other
    // names are passed over before stoul could throw on them.
    if (GTK_IS_BUTTON(w) && name.starts_with("kivo-command-")) ids.push_back(std::stoul(name.substr(13)));
  }
  return ids;
}

// The whole text must match, not a part of it; this is what lets the copy case notice a message
// added twice.
bool has_label(GtkWidget* dialog, const std::string& text) {
  for (auto* w : widgets(dialog)) {
    if (GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w))) return true;
  }
  return false;
}

// Takes the first image in tree order and stops there. An image without an icon name gives an
// empty string, the same as no image.
std::string icon_name(GtkWidget* dialog) {
  for (auto* w : widgets(dialog)) {
    if (GTK_IS_IMAGE(w)) {
      const gchar* name = nullptr;
      gtk_image_get_icon_name(GTK_IMAGE(w), &name, nullptr);
      return name ? name : "";
    }
  }
  return "";
}

// Presses Esc in `window` as the keyboard would, through GTK's key bindings.
void press_escape(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_Escape;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // GTK's key bindings are looked up by hardware keycode, so the keyval alone would not trigger
  // the Esc binding. The code is asked from the display's keymap because it depends on the
  // keyboard layout.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(window)), GDK_KEY_Escape,
                                        &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  // GDK expects an input event to name its device, so the seat's keyboard is filled in.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(window))));
  gtk_widget_event(window, event);
  gdk_event_free(event);
}

// Shows `dialog` from another thread; `result` holds the answer once it closed.
class DialogRun {
 public:
  // The thread captures `this` and starts in the constructor body, when the members it uses,
  // dialog_ and result_, are already built. The main thread must keep pumping GTK afterwards, or
  // the dialog can't be shown or answered.
  explicit DialogRun(RecoveryDialog dialog) : dialog_(std::move(dialog)) {
    auto thread =
        base::NamedThread::start("dialog-caller", 0, [this] { result_.store(show_recovery_task_dialog(dialog_)); });
    EXPECT_TRUE(thread);
    thread_ = std::move(*thread);
  }
  ~DialogRun() {
    // A case that failed before its dialog closed closes it here, so the caller's thread ends.
    while (!result().has_value()) {
      if (GtkWidget* dialog = open_dialog()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
      pump_until([this] { return result().has_value(); }, std::chrono::milliseconds(200));
    }
    // The result is stored shortly before the thread function returns, so the join is still needed
    // before the members go away.
    if (thread_.joinable()) thread_.join();
  }
  // May be called from the main thread at any time while the caller's thread is waiting, since the
  // value is atomic. Empty means that the dialog has not returned.
  std::optional<std::uint32_t> result() const {
    const auto value = result_.load();
    return value == kNone ? std::nullopt : std::optional<std::uint32_t>(value);
  }

 private:
  // Stands for "no answer yet". It can't be 0, which boot_failure_action accepts as a result of
  // its own.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  RecoveryDialog dialog_;
  std::atomic<std::uint32_t> result_{kNone};
  base::NamedThread thread_;
};

class RecoveryDialogWindowTest : public ::testing::Test {
 protected:
  // Runs once for the suite; the flag is static so that each case can read the outcome and skip
  // itself.
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }
  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }
  GtkWidget* wait_for_dialog() {
    GtkWidget* dialog = nullptr;
    // The predicate stores the widget as it tests it, so the pointer found in the last round is
    // the one returned. After 10 seconds it is null, which callers must check.
    EXPECT_TRUE(pump_until([&] { return (dialog = open_dialog()) != nullptr; }, 10s)) << "no dialog appeared";
    return dialog;
  }
  // Uses the diagnostics of the running test process, so the cases compare against the dialog's
  // own text instead of fixed lines. The error code is fixed and can be searched for.
  static RecoveryDialog dialog_of(BootFailureKind kind) {
    return boot_failure_dialog(kind, std::string("hresult_0x80004005"), gather_startup_diagnostics());
  }
  static inline bool has_display_ = false;
};

TEST_F(RecoveryDialogWindowTest, EscClosesEachKindWithItsCancelChoice) {
  const struct Case {
    BootFailureKind kind;
    std::vector<std::uint32_t> buttons;
    std::string_view icon;
    BootFailureAction on_escape;
  } cases[] = {
      {BootFailureKind::kSlowStart, {101, 102, 103, 104}, "dialog-warning", BootFailureAction::kKeepWaiting},
      {BootFailureKind::kWebviewCreateFailed, {103, 102, 104, 105}, "dialog-error", BootFailureAction::kClose},
      {BootFailureKind::kWebviewRuntimeMissing, {103, 104, 105}, "dialog-error", BootFailureAction::kClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(problem_name(c.kind));
    auto dialog = dialog_of(c.kind);
    // Without the callback nothing but the key press can end the slow-start dialog, so the result
    // is known to come from Esc.
    dialog.completion = nullptr;
    DialogRun run(dialog);
    GtkWidget* shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(button_ids(shown), c.buttons);
    EXPECT_EQ(icon_name(shown), c.icon);
    EXPECT_TRUE(has_label(shown, dialog.body));
    // The focus must be on the first listed command, 101 or 103 depending on the kind, although
    // Esc may choose a different one.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(shown)), button(shown, c.buttons.front()))
        << "the first command has the focus";
    press_escape(shown);
    ASSERT_TRUE(pump_until([&] { return run.result().has_value(); }, 10s));
    // For a slow start Esc returns 101 and so keeps waiting; for the other two it returns 105 and
    // so closes.
    EXPECT_EQ(boot_failure_action(*run.result()), c.on_escape);
  }
}

TEST_F(RecoveryDialogWindowTest, CopyPutsTheDiagnosticsOnTheClipboardAndKeepsTheDialog) {
  const auto dialog = dialog_of(BootFailureKind::kWebviewCreateFailed);
  DialogRun run(dialog);
  GtkWidget* shown = wait_for_dialog();
  ASSERT_NE(shown, nullptr);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The second press shows that copying works again and that the confirmation is not appended a
  // second time.
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(press);
    // Overwrites the clipboard before each press, so text left by the first one can't pass for the
    // second.
    gtk_clipboard_set_text(clipboard, "before", -1);
    gtk_button_clicked(GTK_BUTTON(button(shown, kCopyDiagnosticsId)));
    // The predicate is never true, so this pumps for the full 100 ms and gives a wrongly closing
    // dialog time to report a result.
    pump_until([] { return false; }, 100ms);
    EXPECT_FALSE(run.result().has_value()) << "copying keeps the dialog open";
    // The returned text belongs to the caller and is released with g_free; null means the
    // clipboard held no text.
    std::unique_ptr<char, decltype(&g_free)> copied(gtk_clipboard_wait_for_text(clipboard), g_free);
    ASSERT_NE(copied, nullptr);
    // GTK hands text to X11 clients with the desktop's line feeds.
    std::string with_line_feeds = dialog.diagnostics;
    // Erasing one character at the match removes the "\r" and leaves `at` on the "\n", from where
    // the search goes on: "a\r\nb" becomes "a\nb".
    for (auto at = with_line_feeds.find("\r\n"); at != std::string::npos; at = with_line_feeds.find("\r\n", at)) {
      with_line_feeds.erase(at, 1);
    }
    EXPECT_EQ(std::string(copied.get()), with_line_feeds);
    EXPECT_NE(dialog.diagnostics.find("error code: hresult_0x80004005"), std::string::npos);
    EXPECT_TRUE(has_label(shown, dialog.body + "\n\n" + dialog.copied_message));
  }
  gtk_button_clicked(GTK_BUTTON(button(shown, kSafeModeId)));
  ASSERT_TRUE(pump_until([&] { return run.result().has_value(); }, 10s));
  EXPECT_EQ(boot_failure_action(*run.result()), BootFailureAction::kSafeMode);
}

TEST_F(RecoveryDialogWindowTest, ACompletedStartClosesTheSlowStartDialogAsKeepWaiting) {
  auto dialog = dialog_of(BootFailureKind::kSlowStart);
  // Declared before `run`, so it is destroyed after it; the callback keeps a reference to this
  // flag until the dialog's thread has been joined.
  std::atomic<bool> ready{false};
  dialog.completion = [&ready] { return ready.load(); };
  DialogRun run(dialog);
  ASSERT_NE(wait_for_dialog(), nullptr);
  // Longer than the polling step of about 200 ms, so the callback has had time to answer false
  // without closing the dialog.
  pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(run.result().has_value());
  ready.store(true);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return run.result().has_value(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "polled about every 200 ms";
  EXPECT_EQ(*run.result(), kKeepWaitingId);
  // The answer can reach this thread before the window has disappeared, so its removal gets a wait
  // of its own.
  EXPECT_TRUE(pump_until([] { return open_dialog() == nullptr; }, 5s)) << "the dialog is gone";
}

}  // namespace
}  // namespace kivo::app::recovery_dialog_window_test
