// The operations of the shell's own plugins that the front end calls: app facts, events,
// resource handles, window and webview queries, the link opener, process exit and restart.
// Dialogs are in dialog_operations.cpp.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kivo-base/log.h"
#include "platform/shell.h"
#include "platform/webview.h"
#include "shell/dialog_operations.h"
#include "shell/shell_impl.h"

// Answers plugin calls about the application, events, windows, resources, links and the process,
// through handlers keyed by command name. built_in_operations gathers them into one map. A handler
// reads its arguments from the call's JSON payload with the small helpers, which mostly treat a
// wrong type like a missing value, and answers through call.reply. The handlers written here
// answer before they return, except the link opener, which answers from a GIO callback.
// execute_again stands apart: it replaces the running process with a fresh start of the same
// program.
extern char** environ;

namespace kivo::platform::shell {
namespace {

namespace json = base::json;
using Operations = std::map<std::string, ShellOperation, std::less<>>;

// The link schemes the opener's scope allows.
constexpr std::array<std::string_view, 4> kOpenerSchemes = {"mailto", "tel", "http", "https"};

const std::shared_ptr<spdlog::logger>& log() {
  // A function-local static: created on first use, with initialisation that the language makes
  // thread-safe.
  static const auto logger = base::logger("platform.shell");
  return logger;
}

// The call must carry an application, as the pointer is followed unchecked; the bridge sets it for
// page calls.
App& app_of(const Invocation& call) { return *call.window.app; }

// Null means that the payload is not an object or lacks the key. A key that holds JSON null gives
// a pointer to a null value instead. The pointer borrows from the call and must not outlive it.
const json::Value* argument(const Invocation& call, std::string_view key) {
  if (!call.payload.is_object()) return nullptr;
  const auto found = call.payload.find(key);
  return found == call.payload.end() ? nullptr : &*found;
}

std::optional<std::string> text_argument(const Invocation& call, std::string_view key) {
  const json::Value* value = argument(call, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Accepts whole numbers from 0 to 4294967295. The values -1, 7.0 and 4294967296 give nullopt; the
// range test comes before the cast, which would otherwise turn the last one into 0.
std::optional<std::uint32_t> number_argument(const Invocation& call, std::string_view key) {
  const json::Value* value = argument(call, key);
  if (value == nullptr || !value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

// Used for absent and for wrongly typed arguments alike, for example: invalid args `handler` for
// command `plugin:event|listen`.
void reject_missing(const Invocation& call, std::string_view key) {
  call.reply.reject(fmt::format("invalid args `{}` for command `{}`", key, call.name));
}

// The window the call names with `label`, else the caller's own.
webview::Window* target_window(const Invocation& call) {
  // A label that is not text counts as absent and falls back to the caller's window. A text label
  // that names no open window gives null, with no fallback.
  const auto label = text_argument(call, "label");
  return app_of(call).window(label ? *label : call.window.label);
}

// Registers a read-only query whose facts are fetched afresh on each call. `answer` is a plain
// function pointer, so the lambdas passed in cannot capture anything.
void window_query(Operations& ops, const std::string& key, json::Value (*answer)(const webview::WindowFacts&)) {
  ops[key] = [answer](Invocation& call) {
    webview::Window* window = target_window(call);
    if (window == nullptr) {
      call.reply.reject("window not found");
      return;
    }
    call.reply.resolve(answer(window->facts()));
  };
}

// Sizes and positions as the page's window facts give them: physical pixels.
json::Value physical_size(const webview::InnerSize& size, double scale) {
  // Scales to physical pixels and drops the fraction: a width of 801 at scale 1.25 is 1001.25 and
  // is reported as 1001.
  return {{"width", static_cast<std::int64_t>(size.width * scale)},
          {"height", static_cast<std::int64_t>(size.height * scale)}};
}
json::Value physical_position(int x, int y, double scale) {
  // The casts cut toward zero, also for windows left of or above the origin: -3 at scale 1.5 is
  // -4.5 and becomes -4.
  return {{"x", static_cast<std::int64_t>(x * scale)}, {"y", static_cast<std::int64_t>(y * scale)}};
}

// Compares the scheme in lower case, as schemes ignore case: "HTTPS" passes, "file" does not. Text
// without a valid scheme parses to null and is refused.
bool opener_allows(std::string_view url) {
  const std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(std::string(url).c_str()), g_free);
  if (!scheme) return false;
  // The std::string copies the lowered text before the temporary pointer frees it at the end of
  // the statement.
  const std::string lower = std::unique_ptr<char, decltype(&g_free)>(g_ascii_strdown(scheme.get(), -1), g_free).get();
  return std::ranges::find(kOpenerSchemes, lower) != kOpenerSchemes.end();
}

// Each check rejects and returns, so nothing is launched until all have passed. The answer then
// waits for GIO to report how the launch went.
void open_url(Invocation& call) {
  const auto url = text_argument(call, "url");
  if (!url) {
    reject_missing(call, "url");
    return;
  }
  // An absent, null or empty "with" means the default program. Any other value is refused, even
  // one that is not text.
  if (const json::Value* with = argument(call, "with"); with != nullptr && !with->is_null() &&
                                                        !(with->is_string() && with->get<std::string>().empty())) {
    call.reply.reject("Not allowed to open with a named program");
    return;
  }
  if (!opener_allows(*url)) {
    // The link itself is kept out of the log; only the page gets it back, in the error.
    log()->warn("refused to open a link outside the opener's scope");
    call.reply.reject(fmt::format("Not allowed to open url {}", *url));
    return;
  }
  // A heap copy of the reply that keeps its shared state alive until the callback runs. Without it
  // the last copy could go with the call, and the page would hear that the call ended without an
  // answer.
  struct Pending {
    InvokeReply reply;
  };
  g_app_info_launch_default_for_uri_async(
      url->c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the raw pointer first, so that both the failing and the
        // successful path free it.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error) == FALSE) {
          pending->reply.reject(fmt::format("Failed to open url: {}", error ? error->message : "unknown error"));
          if (error) g_error_free(error);
          return;
        }
        pending->reply.resolve(nullptr);
      },
      new Pending{call.reply});
}

void add_app_operations(Operations& ops) {
  ops["plugin:app|version"] = [](Invocation& call) { call.reply.resolve(app_of(call).settings().app_version); };
  ops["plugin:app|name"] = [](Invocation& call) { call.reply.resolve(app_of(call).settings().app_name); };
  ops["plugin:app|identifier"] = [](Invocation& call) { call.reply.resolve(app_of(call).settings().identifier); };
  ops["plugin:app|shell_version"] = [](Invocation& call) { call.reply.resolve(webview::runtime_version()); };
  ops["plugin:app|supports_multiple_windows"] = [](Invocation& call) { call.reply.resolve(true); };
}

void add_event_operations(Operations& ops) {
  ops["plugin:event|listen"] = [](Invocation& call) {
    const auto event = text_argument(call, "event");
    const auto handler = number_argument(call, "handler");
    if (!event) return reject_missing(call, "event");
    if (!handler) return reject_missing(call, "handler");
    // Registers under the caller's own label, so a page subscribes for its own window only. The
    // number returned is the one it must pass as `eventId` to unlisten.
    call.reply.resolve(app_of(call).listen(call.window.label, *event, *handler));
  };
  ops["plugin:event|unlisten"] = [](Invocation& call) {
    const auto event = text_argument(call, "event");
    const auto event_id = number_argument(call, "eventId");
    if (!event) return reject_missing(call, "event");
    if (!event_id) return reject_missing(call, "eventId");
    // The answer is null whether or not a listener matched, so unlistening twice is not an error.
    app_of(call).unlisten(call.window.label, *event, *event_id);
    call.reply.resolve(nullptr);
  };
  ops["plugin:event|emit"] = [](Invocation& call) {
    const auto event = text_argument(call, "event");
    if (!event) return reject_missing(call, "event");
    const json::Value* payload = argument(call, "payload");
    // A missing payload is sent as JSON null. emit only queues the event, so the answer that
    // follows says nothing about delivery.
    app_of(call).emit(*event, payload ? *payload : json::Value());
    call.reply.resolve(nullptr);
  };
  ops["plugin:event|emit_to"] = [](Invocation& call) {
    const auto event = text_argument(call, "event");
    if (!event) return reject_missing(call, "event");
    const json::Value* target = argument(call, "target");
    std::string label;
    // The target may be a plain label, "main", or an object, {"label":"main"}. Other forms leave
    // the label empty, and the event then goes to the listeners of all windows.
    if (target != nullptr && target->is_string()) label = target->get<std::string>();
    if (target != nullptr && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    }
    const json::Value* payload = argument(call, "payload");
    if (label.empty()) {
      app_of(call).emit(*event, payload ? *payload : json::Value());
    } else {
      app_of(call).emit_to(label, *event, payload ? *payload : json::Value());
    }
    call.reply.resolve(nullptr);
  };
}

void add_window_operations(Operations& ops) {
  window_query(ops, "plugin:window|inner_size", [](const webview::WindowFacts& f) { return physical_size(f.inner_size, f.scale_factor); });
  window_query(ops, "plugin:window|outer_size", [](const webview::WindowFacts& f) { return physical_size(f.outer_size, f.scale_factor); });
  window_query(ops, "plugin:window|inner_position",
               [](const webview::WindowFacts& f) { return physical_position(f.inner_x, f.inner_y, f.scale_factor); });
  window_query(ops, "plugin:window|outer_position",
               [](const webview::WindowFacts& f) { return physical_position(f.outer_x, f.outer_y, f.scale_factor); });
  window_query(ops, "plugin:window|scale_factor", [](const webview::WindowFacts& f) { return json::Value(f.scale_factor); });
  window_query(ops, "plugin:window|title", [](const webview::WindowFacts& f) { return json::Value(f.title); });
  window_query(ops, "plugin:window|is_visible", [](const webview::WindowFacts& f) { return json::Value(f.visible); });
  window_query(ops, "plugin:window|is_focused", [](const webview::WindowFacts& f) { return json::Value(f.focused); });
  window_query(ops, "plugin:window|is_minimized", [](const webview::WindowFacts& f) { return json::Value(f.minimized); });
  window_query(ops, "plugin:window|is_maximized", [](const webview::WindowFacts& f) { return json::Value(f.maximized); });
  window_query(ops, "plugin:window|is_fullscreen", [](const webview::WindowFacts& f) { return json::Value(f.fullscreen); });
  window_query(ops, "plugin:window|is_resizable", [](const webview::WindowFacts& f) { return json::Value(f.resizable); });
  window_query(ops, "plugin:window|is_decorated", [](const webview::WindowFacts& f) { return json::Value(f.decorated); });
  ops["plugin:window|get_all_windows"] = [](Invocation& call) { call.reply.resolve(app_of(call).window_labels()); };
  // A window and its webview go by the same label, so this list equals that of get_all_windows.
  ops["plugin:webview|get_all_webviews"] = [](Invocation& call) { call.reply.resolve(app_of(call).window_labels()); };
  window_query(ops, "plugin:webview|webview_size", [](const webview::WindowFacts& f) { return physical_size(f.inner_size, f.scale_factor); });
  ops["plugin:webview|internal_toggle_devtools"] = [](Invocation& call) {
    // Acts on the caller's own window and ignores a `label` argument, unlike the queries above.
    webview::Window* window = app_of(call).window(call.window.label);
    if (!app_of(call).settings().developer_tools || window == nullptr) {
      call.reply.reject("The web inspector is available in development builds only");
      return;
    }
    window->show_inspector();
    call.reply.resolve(nullptr);
  };
}

void add_process_operations(Operations& ops) {
  ops["plugin:process|restart"] = [](Invocation& call) {
    log()->info("[quit] restart requested by the page");
    // The answer is queued before the restart is requested, because the main loop that has to
    // deliver it may stop after the request.
    call.reply.resolve(nullptr);
    app_of(call).request_restart();
  };
  ops["plugin:process|exit"] = [](Invocation& call) {
    const json::Value* code = argument(call, "code");
    // The code 3 exits with 3, while an absent code, "3" or 3.0 exits with 0.
    const int exit_code = code != nullptr && code->is_number_integer() ? code->get<int>() : 0;
    call.reply.resolve(nullptr);
    app_of(call).request_exit(exit_code);
  };
  ops["plugin:resources|close"] = [](Invocation& call) {
    const auto rid = number_argument(call, "rid");
    if (!rid) return reject_missing(call, "rid");
    // Closing removes the id from the table, so a second close of the same id is rejected.
    if (!app_of(call).close_resource(*rid)) {
      call.reply.reject(fmt::format("resource id {} is invalid", *rid));
      return;
    }
    call.reply.resolve(nullptr);
  };
  ops["plugin:opener|open_url"] = open_url;
}

// The program's own command line, from the kernel's copy.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

}  // namespace

Operations built_in_operations() {
  // The add functions here assign with ops[key], so a repeated name would silently replace the
  // earlier handler.
  Operations ops;
  add_app_operations(ops);
  add_event_operations(ops);
  add_window_operations(ops);
  add_process_operations(ops);
  add_dialog_operations(ops);
  return ops;
}

void execute_again(const ShellSettings& settings) {
  const std::vector<std::string> arguments = own_arguments();
  std::vector<std::string> environment;
  if (settings.relaunch_environment) {
    // The hook supplies the complete environment and not additions to it: variables it leaves out
    // are absent after the restart.
    environment = settings.relaunch_environment();
  } else {
    // The list has no length and ends at a null pointer.
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  }
  // These pointers borrow from the strings in `arguments` and `environment`, so neither vector may
  // change before execve. Both pointer lists need the closing null, as execve takes no count.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  log()->info("[quit] executing the program again");
  // Flushed now, because a successful execve discards the process memory and any log lines still
  // buffered in it.
  log()->flush();
  ::execve("/proc/self/exe", argv.data(), envp.data());
  // execve returns only on failure, so reaching this line is the error case and the result needs
  // no test. The old process is still running, and control goes back to the caller.
  log()->error("[quit] could not execute the program again: {}", std::strerror(errno));
}

}  // namespace kivo::platform::shell
