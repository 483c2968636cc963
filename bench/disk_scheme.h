#pragma once
// A plain URI scheme handler that answers each request with the file of that path under a folder
// on disk (the built front end), for benchmarks that load the page without the application's
// embedded table. "/" is the folder's index.html.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace kivo::bench {

inline void serve_from_folder(WebKitURISchemeRequest* request, const std::string& folder) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  const std::string full = folder + path;
  GFile* file = g_file_new_for_path(full.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (stream == nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), -1, path.ends_with(".js") ? "text/javascript" : mime);
  g_free(mime);
  g_free(type);
  g_object_unref(stream);
}

}  // namespace kivo::bench
