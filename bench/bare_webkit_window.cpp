// The baseline of the start-up benchmark's first-frame figure: a bare WebKitGTK program that opens
// one window with its own web context, loads the built front end from disk through a plain URI
// scheme, and once the page has painted its first animation frame after loading writes
// "first frame" to standard output and ends. With --stay it is also the idle-window benchmark's
// baseline: the page's local storage holds a returning user's first-run mark before its scripts
// run (so it shows the frame, as the program's window does), and after "first frame" the window
// stays open until the process is ended.
//
//   bare_webkit_window DIST_FOLDER [--stay]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "disk_scheme.h"

namespace {

constexpr char kFirstFrame[] = "await new Promise(requestAnimationFrame); return 1;";

const char* dist_folder = nullptr;
bool stay = false;

void serve_from_disk(WebKitURISchemeRequest* request, gpointer) { kivo::bench::serve_from_folder(request, dist_folder); }

void first_frame_painted(GObject* source, GAsyncResult* result, gpointer) {
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
    g_object_unref(value);
    std::fputs("first frame\n", stdout);
    std::fflush(stdout);
  }
  if (!stay) gtk_main_quit();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kFirstFrame, sizeof kFirstFrame - 1, nullptr, nullptr, nullptr,
                                                 nullptr, first_frame_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (gtk_init_check(&argc, &argv) == FALSE || argc < 2 || argc > 3) return 1;
  dist_folder = argv[1];
  stay = argc == 3 && std::string(argv[2]) == "--stay";
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, "disk", serve_from_disk, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "disk");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "disk");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 740);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (stay) {
    WebKitUserScript* returning = webkit_user_script_new(
        "localStorage.setItem('kivo_onboarding_complete', 'true');", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, returning);
    webkit_user_script_unref(returning);
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  webkit_web_view_load_uri(view, "disk://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
