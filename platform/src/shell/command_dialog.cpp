#include "platform/command_dialog.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <utility>

#include "platform/webview.h"

namespace kivo::platform::dialogs {
namespace {

constexpr guint kCompletionPollMs = 200;

// One open dialog; lives on the main thread from its build to its answer.
struct OpenDialog {
  const CommandDialog* request = nullptr;
  GtkWidget* dialog = nullptr;
  GtkWidget* body = nullptr;
  guint poll = 0;
  bool answered = false;
  std::function<void(std::uint32_t)> answer;
};

void finish(OpenDialog* open, std::uint32_t id) {
  if (open->answered) return;
  open->answered = true;
  if (open->poll != 0) g_source_remove(open->poll);
  open->poll = 0;
  GtkWidget* dialog = std::exchange(open->dialog, nullptr);
  auto answer = std::move(open->answer);
  // The widgets own `open` through their data; destroying them frees it, so answer first.
  answer(id);
  gtk_widget_destroy(dialog);
}

void copy_to_clipboard(OpenDialog* open) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return;
  gtk_clipboard_set_text(clipboard, open->request->clipboard_text.c_str(),
                         static_cast<gint>(open->request->clipboard_text.size()));
  // Hands the text to the desktop's clipboard manager, so it stays after the process ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
  gtk_label_set_text(GTK_LABEL(open->body), open->request->copied_body.c_str());
}

void on_clicked(GtkButton* button, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  const auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(button), "kivo-id")));
  if (open->request->copy_button_id && *open->request->copy_button_id == id) {
    copy_to_clipboard(open);
    return;
  }
  finish(open, id);
}

// Esc and the close box end here with a negative response.
void on_response(GtkDialog*, gint, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  finish(open, open->request->cancel_id);
}

gboolean on_poll(gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  if (open->request->completion && open->request->completion()) {
    open->poll = 0;
    finish(open, open->request->cancel_id);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

GtkWidget* command_button(const CommandLink& link, OpenDialog* open) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_set_name(button, command_button_name(link.id).c_str());
  g_object_set_data(G_OBJECT(button), "kivo-id", GUINT_TO_POINTER(link.id));
  GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* label = gtk_label_new(nullptr);
  std::unique_ptr<char, decltype(&g_free)> bold(g_markup_printf_escaped("<b>%s</b>", link.label.c_str()), g_free);
  gtk_label_set_markup(GTK_LABEL(label), bold.get());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_box_pack_start(GTK_BOX(lines), label, FALSE, FALSE, 0);
  if (link.note) {
    GtkWidget* note = gtk_label_new(link.note->c_str());
    gtk_label_set_xalign(GTK_LABEL(note), 0.0F);
    gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(note), "dim-label");
    gtk_box_pack_start(GTK_BOX(lines), note, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(button), lines);
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), open);
  return button;
}

// Builds and shows the dialog on the main thread; `answer` runs once with the result.
void open_dialog(const CommandDialog& request, std::function<void(std::uint32_t)> answer) {
  auto* open = new OpenDialog{.request = &request, .answer = std::move(answer)};
  GtkWidget* dialog = gtk_dialog_new();
  open->dialog = dialog;
  g_object_set_data_full(G_OBJECT(dialog), "kivo-open-dialog", open,
                         [](gpointer data) { delete static_cast<OpenDialog*>(data); });
  gtk_window_set_title(GTK_WINDOW(dialog), request.window_title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Wrapped labels would otherwise ask for the height of their narrowest layout.
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 16);
  gtk_box_set_spacing(GTK_BOX(area), 12);
  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon =
      gtk_image_new_from_icon_name(request.warning ? "dialog-warning" : "dialog-error", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(head), icon, FALSE, FALSE, 0);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* title = gtk_label_new(nullptr);
  std::unique_ptr<char, decltype(&g_free)> big(
      g_markup_printf_escaped("<span size=\"large\" weight=\"bold\">%s</span>", request.title.c_str()), g_free);
  gtk_label_set_markup(GTK_LABEL(title), big.get());
  gtk_label_set_xalign(GTK_LABEL(title), 0.0F);
  gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
  gtk_box_pack_start(GTK_BOX(texts), title, FALSE, FALSE, 0);
  open->body = gtk_label_new(request.body.c_str());
  gtk_label_set_xalign(GTK_LABEL(open->body), 0.0F);
  gtk_label_set_line_wrap(GTK_LABEL(open->body), TRUE);
  gtk_label_set_width_chars(GTK_LABEL(open->body), 50);
  gtk_label_set_max_width_chars(GTK_LABEL(open->body), 60);
  gtk_box_pack_start(GTK_BOX(texts), open->body, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(head), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(area), head, FALSE, FALSE, 0);

  GtkWidget* first = nullptr;
  for (const auto& link : request.buttons) {
    GtkWidget* button = command_button(link, open);
    if (first == nullptr) first = button;
    gtk_box_pack_start(GTK_BOX(area), button, FALSE, FALSE, 0);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  gtk_widget_show_all(dialog);
  if (first != nullptr) gtk_widget_grab_focus(first);
  gtk_window_present(GTK_WINDOW(dialog));
  if (request.completion) open->poll = g_timeout_add(kCompletionPollMs, on_poll, open);
}

}  // namespace

std::string command_button_name(std::uint32_t id) { return fmt::format("kivo-command-{}", id); }

std::uint32_t show_command_dialog(const CommandDialog& dialog) {
  if (gdk_display_get_default() == nullptr) return dialog.cancel_id;
  if (webview::is_main_thread()) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::uint32_t chosen = dialog.cancel_id;
    open_dialog(dialog, [&chosen, loop](std::uint32_t id) {
      chosen = id;
      g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return chosen;
  }
  auto chosen = std::make_shared<std::promise<std::uint32_t>>();
  auto result = chosen->get_future();
  webview::run_on_main(
      [&dialog, chosen] { open_dialog(dialog, [chosen](std::uint32_t id) { chosen->set_value(id); }); },
      webview::MainWait::kReturnAtOnce);
  return result.get();
}

void open_uri_in_browser(const std::string& uri) { (void)open_uri_with_default_handler(uri); }

std::expected<void, std::string> open_uri_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) != FALSE) return {};
  std::string message = error != nullptr ? error->message : "no handler could be started";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(message));
}

}  // namespace kivo::platform::dialogs
