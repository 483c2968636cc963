#include "shell/dialog_operations.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/picked_files.h"
#include "platform/shell.h"

namespace kivo::platform::shell {
namespace {

namespace json = base::json;

std::string text_of(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool flag_of(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The caller's options object: {title, defaultPath, filters: [{name, extensions}], multiple,
// directory}.
void add_filters(GtkFileChooser* chooser, const json::Value& options) {
  const auto filters = options.is_object() ? options.find("filters") : options.end();
  if (!options.is_object() || filters == options.end() || !filters->is_array()) return;
  for (const auto& filter : *filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, text_of(filter, "name").c_str());
    if (const auto extensions = filter.find("extensions"); extensions != filter.end() && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) continue;
        const std::string pattern = "*." + extension.get<std::string>();
        gtk_file_filter_add_pattern(gtk_filter, extension.get<std::string>() == "*" ? "*" : pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

struct FileDialog {
  InvokeReply reply;
  bool multiple = false;
  bool save = false;
};

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialog> state(static_cast<FileDialog*>(data));
  json::Value answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
      remember_picked_file(paths.back(), state->save ? PickedFor::kWriting : PickedFor::kReading);
    }
    g_slist_free(files);
    if (state->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->reply.resolve(answer);
}

void file_dialog(Invocation& call, bool save) {
  const json::Value options = call.payload.is_object() && call.payload.contains("options") ? call.payload["options"]
                                                                                          : json::Value::object();
  const bool directory = !save && flag_of(options, "directory");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const bool multiple = !save && flag_of(options, "multiple");
  // Without a title of the caller's the dialog says what it is for; GTK would show the program's
  // name.
  std::string title = text_of(options, "title");
  if (title.empty()) {
    title = save ? "Save File" : directory ? "Select Folder" : multiple ? "Open Files" : "Open File";
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const std::string path = text_of(options, "defaultPath"); !path.empty()) {
    if (save && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
      if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        std::unique_ptr<char, decltype(&g_free)> base(g_path_get_basename(path.c_str()), g_free);
        gtk_file_chooser_set_current_name(chooser, base.get());
      }
    } else {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    }
  }
  add_filters(chooser, options);
  auto* state = new FileDialog{call.reply, multiple, save};  // freed by the response handler
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), state);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
}

struct MessageDialog {
  InvokeReply reply;
  std::string ok_label;
  std::string cancel_label;
  std::string no_label;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageDialog> state(static_cast<MessageDialog*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  switch (response) {
    case GTK_RESPONSE_OK:
    case GTK_RESPONSE_YES: state->reply.resolve(state->ok_label); break;
    case GTK_RESPONSE_NO: state->reply.resolve(state->no_label); break;
    default: state->reply.resolve(state->cancel_label); break;
  }
}

// `buttons` is "Ok", "OkCancel", "YesNo", "YesNoCancel", or an object naming custom labels
// ({ok, cancel} or {yes, no, cancel}); the answer is the label of the pressed button.
void message_dialog(Invocation& call) {
  const json::Value& args = call.payload;
  const std::string kind = text_of(args, "kind");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  auto state = std::make_unique<MessageDialog>();
  state->reply = call.reply;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             text_of(args, "message").c_str());
  if (const std::string title = text_of(args, "title"); !title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const json::Value buttons = args.is_object() && args.contains("buttons") ? args["buttons"] : json::Value("Ok");
  const std::string preset = buttons.is_string() ? buttons.get<std::string>() : std::string();
  const auto label = [&](std::string_view key, std::string fallback) {
    const std::string custom = text_of(buttons, key);
    return custom.empty() ? fallback : custom;
  };
  if (preset == "YesNo" || preset == "YesNoCancel" || (buttons.is_object() && buttons.contains("yes"))) {
    state->ok_label = label("yes", "Yes");
    state->no_label = label("no", "No");
    state->cancel_label = label("cancel", preset == "YesNo" ? "No" : "Cancel");
    if (preset == "YesNoCancel" || (buttons.is_object() && buttons.contains("cancel"))) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), state->cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), state->no_label.c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), state->ok_label.c_str(), GTK_RESPONSE_YES);
  } else {
    state->ok_label = label("ok", "Ok");
    state->cancel_label = label("cancel", "Cancel");
    if (preset == "OkCancel" || (buttons.is_object() && buttons.contains("cancel"))) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), state->cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    } else {
      // Closing a one-button dialog counts as its button.
      state->cancel_label = state->ok_label;
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), state->ok_label.c_str(), GTK_RESPONSE_OK);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state.release());
  gtk_widget_show(dialog);
}

}  // namespace

void add_dialog_operations(std::map<std::string, ShellOperation, std::less<>>& ops) {
  ops["plugin:dialog|open"] = [](Invocation& call) { file_dialog(call, false); };
  ops["plugin:dialog|save"] = [](Invocation& call) { file_dialog(call, true); };
  ops["plugin:dialog|message"] = message_dialog;
}

}  // namespace kivo::platform::shell
