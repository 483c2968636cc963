/*
 * Opens GTK windows that each hold one WebKitGTK view, and carries calls between their pages and
 * the program. start_gtk names the main thread, and run_on_main brings work from other threads to
 * its loop. Window::open builds the storage folders, web context, content manager, view and
 * toplevel in that order, connects their signals to Impl's static handlers, and starts the load
 * last. Page calls arrive as script messages or as requests to a reserved path; both are checked
 * against the bridge's origin and answered through reply objects that also answer when dropped.
 * Once GTK destroys the window, Impl's pointers are null, and Window's methods test them first.
 */
#include "platform/webview.h"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kivo-base/files.h"
#include "kivo-base/log.h"

namespace kivo::platform::webview {

// Not file-local: PageReply::State and Window::Impl, members of classes every user of the header
// sees, hold objects through it.
template <class T>
struct GObjectUnref {
  // Gives back one reference, so a GObjectPtr must be handed a reference its holder owns; a
  // borrowed pointer needs a g_object_ref first. unique_ptr does not call this for null.
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

namespace {

constexpr int kIconSidePixels = 32;
constexpr std::size_t kIconBytes = kIconSidePixels * kIconSidePixels * 4;

// A machine without a DRM render node has no GPU that GL could draw with: WebKit's compositor then
// runs on Mesa's software rasterizer and redraws the whole window for every change of the page (a
// level meter alone kept half a core busy), while drawing without the compositor repaints only
// what changed.
bool has_gpu_render_node() {
  std::error_code error;
  // The error_code overloads keep a missing or unreadable /dev/dri from throwing: the loop ends
  // and the answer is no render node. "renderD128" counts, "card0" does not.
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The page's colour scheme, told to the native side so that what GTK draws over the page (the
// pop-up lists of <select>, menus, dialogs) follows it: the page's root element reports its
// computed `color-scheme` at load and whenever its theme attributes change. Top frame only; the
// message is one word, "dark" or "light", and anything else is ignored.
constexpr const char* kColorSchemeHandler = "kivoColorScheme";
// The root element may not exist yet at document start, so the observer waits for
// DOMContentLoaded. The last word sent is remembered to post only changes, and the load event
// reports once more because late style sheets can alter the computed scheme. The handler name in
// the script must equal kColorSchemeHandler.
constexpr const char* kColorSchemeScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivoColorScheme;
  if (!handler) return;
  let sent = "";
  const report = () => {
    const root = document.documentElement;
    if (!root) return;
    const scheme = getComputedStyle(root).colorScheme.includes("dark") ? "dark" : "light";
    if (scheme === sent) return;
    sent = scheme;
    handler.postMessage(scheme);
  };
  const watch = () => {
    new MutationObserver(report).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme", "class", "style"] });
    report();
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch, { once: true });
  else watch();
  window.addEventListener("load", report);
})();)js";

// GTK's dark variant for the whole process: the pop-ups of every window share one GtkSettings.
void prefer_dark_theme(bool dark) {
  GtkSettings* gtk = gtk_settings_get_default();
  // There are no default settings until GTK has a screen, and then nothing is changed.
  if (gtk == nullptr) return;
  gboolean current = FALSE;
  g_object_get(gtk, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) == dark) return;
  g_object_set(gtk, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// A default thread id equals that of no running thread, so is_main_thread() is false everywhere
// until start_gtk stores one.
std::atomic<std::thread::id> g_main_thread{};

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = base::logger("platform.webview");
  return logger;
}

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// Work another thread hands to the main loop is ordered by the main context's lock, a GMutex that
// GLib builds on futexes inside libglib, which is not instrumented: ThreadSanitizer sees no
// hand-over and reports everything the work touches as racing with its sender (the GLib false
// positive of google/sanitizers#490). A ThreadSanitizer build states that edge on the queued item
// alone, so the hand-over orders no more than GLib's lock does.
void hand_over_work(void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(work);
#else
  (void)work;
#endif
}

void take_over_work(void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(work);
#else
  (void)work;
#endif
}

// G_SOURCE_REMOVE makes the idle source run once; GLib then frees the work through
// delete_queued_work.
gboolean run_queued_work(gpointer data) {
  take_over_work(data);
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// This is the source's destroy notify: GLib calls it after the run, and also when the source is
// dropped without one, so the function object is freed exactly once.
void delete_queued_work(gpointer data) {
  take_over_work(data);
  delete static_cast<std::function<void()>*>(data);
}

// Queues `work` on the default main context from any thread.
void queue_on_main(std::function<void()> work) {
  // The function is moved to the heap because GLib carries only a raw pointer; the queued source
  // owns it from the call below on.
  auto* queued = new std::function<void()>(std::move(work));
  // This has to come before the source is added: the main loop may run and free the item before
  // g_idle_add_full returns.
  hand_over_work(queued);
  // Default priority puts the work ahead of GTK's redraws, which run at a lower idle priority, so
  // a busy page cannot hold it back. Items of equal priority run in the order they were queued.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued_work, queued, delete_queued_work);
}

// "scheme://host[:port]" of an absolute URI; empty when it has no host (about:blank, data:).
std::string origin_of(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin;
  if (const char* host = g_uri_get_host(parsed); host != nullptr && *host != '\0') {
    origin = fmt::format("{}://{}", g_uri_get_scheme(parsed), host);
    if (g_uri_get_port(parsed) > 0) origin += fmt::format(":{}", g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

void refuse_scheme_request(WebKitURISchemeRequest* request, const base::Error& error) {
  log()->debug("refused {}: {}", webkit_uri_scheme_request_get_uri(request), error.text());
  // WebKit copies the error, so this one is freed on return. The page sees a failed load instead
  // of an HTTP status.
  GErrorPtr gerror(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, error.text().c_str()));
  webkit_uri_scheme_request_finish_error(request, gerror.get());
}

// Answers a request from either form of body: text held in memory, or an open file that WebKit
// reads as a stream. Both lead to an input stream and a length, and the rest is shared.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  GObjectPtr<GInputStream> stream;
  gint64 length = 0;
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    length = static_cast<gint64>(bytes->size());
    // The stream owns its copy; the response may outlive this call.
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    stream.reset(g_memory_input_stream_new_from_bytes(data));
    g_bytes_unref(data);
  } else {
    auto& fd = std::get<base::UniqueFd>(response.body);
    // The length is the one the response states; the descriptor is not measured here.
    length = static_cast<gint64>(response.file_size);
    // release() together with TRUE hands the descriptor to the stream, which closes it. With get()
    // in its place it would be closed twice.
    stream.reset(g_unix_input_stream_new(fd.release(), TRUE));
  }
  GObjectPtr<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(stream.get(), length));
  if (!response.media_type.empty()) webkit_uri_scheme_response_set_content_type(reply.get(), response.media_type.c_str());
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  // The response takes ownership of the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// A window's scheme handler, and the window's own route for raw page calls (true: the request was
// to the reserved path and has been dealt with).
struct SchemeRoute {
  // One route is allocated for each registered scheme; WebKit keeps it as the callback's data and
  // frees it through delete_scheme_handler.
  SchemeHandler handler;
  std::function<bool(WebKitURISchemeRequest*)> raw;
};

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& route = *static_cast<const SchemeRoute*>(data);
  // The raw route comes first, so a request under the reserved path, refused or accepted, does not
  // reach the ordinary handler.
  if (route.raw && route.raw(request)) return;
  auto response = route.handler(webkit_uri_scheme_request_get_uri(request));
  if (!response) {
    refuse_scheme_request(request, response.error());
    return;
  }
  finish_scheme_request(request, std::move(*response));
}

void delete_scheme_handler(gpointer data) { delete static_cast<SchemeRoute*>(data); }

// Carries the caller's callback through WebKit's asynchronous call as a raw pointer;
// finish_script_call takes it back and frees it.
struct ScriptCall {
  std::function<void(base::Result<std::string>)> done;
};

void finish_script_call(GObject* source, GAsyncResult* result, gpointer data) {
  // Ownership is taken before anything else, so the call is freed on the error path too. A script
  // cancelled by Window's destructor also ends as an error, so `done` must not rely on the Window
  // still being there.
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* raw_error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
  if (value == nullptr) {
    GErrorPtr error(raw_error);
    call->done(base::fail(error ? error->message : "script failed"));
    return;
  }
  GObjectPtr<JSCValue> owned(value);
  // A value without a JSON form, such as undefined from a script that returns nothing, yields no
  // text and is reported as "null".
  std::unique_ptr<char, GFree> json(jsc_value_to_json(value, 0));
  call->done(std::string(json ? json.get() : "null"));
}

}  // namespace

// Holds the page's pending promise until it is settled. The first answer or failure wins, and
// later ones find `reply` null and do nothing. WebKit is called directly from here, so answering
// and dropping the last holder both belong on the main thread.
struct PageReply::State {
  WebKitScriptMessageReply* reply = nullptr;  // one reference, dropped once answered
  GObjectPtr<JSCContext> context;

  State(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(c) {
    // The context passed in is borrowed from the message's value, so the smart pointer needs a
    // reference of its own to give back.
    g_object_ref(c);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // A bridge that drops its reply unanswered would leave the page's promise pending for good; it
    // is rejected here instead.
    if (reply != nullptr) fail("the call ended without an answer");
  }

  void answer(const std::string& text) {
    if (reply == nullptr) return;
    // JSON text holds no NUL (the writer escapes it), so the C string carries it whole.
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    release();
  }
  void fail(const std::string& message) {
    if (reply == nullptr) return;
    webkit_script_message_reply_return_error_message(reply, message.c_str());
    release();
  }
  void release() {
    webkit_script_message_reply_unref(reply);
    // The null marks the call as answered and keeps the destructor from replying a second time.
    reply = nullptr;
  }
};

// Keeps the scheme request alive past the callback that delivered it, so the bridge can answer
// later. As with PageReply::State, the first reply counts and a dropped one is answered by the
// destructor.
struct RawPageReply::State {
  WebKitURISchemeRequest* request = nullptr;  // one reference, dropped once answered

  explicit State(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // This fallback goes out as JSON with status 200 like any other JSON reply, so the page has to
    // look at the body's "error" field and not at the status.
    if (request != nullptr) finish("application/json", R"({"error":"The call ended without an answer."})");
  }
  // A byte reply is told from a JSON one by its status, 203, which the page's bridge reads.
  void finish(const char* media_type, std::string body) {
    if (request == nullptr) return;
    // The comparison goes through string_view because comparing the two char pointers would
    // compare addresses.
    const bool bytes = std::string_view(media_type) == "application/octet-stream";
    finish_scheme_request(request, SchemeResponse{.status = bytes ? 203 : 200, .media_type = media_type,
                                                  .headers = {{"X-Kivo-Reply", bytes ? "bytes" : "json"}},
                                                  .body = std::move(body)});
    g_object_unref(request);
    request = nullptr;
  }
};

RawPageReply::RawPageReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
void RawPageReply::answer_json(std::string text) { state_->finish("application/json", std::move(text)); }
void RawPageReply::answer_bytes(std::string bytes) { state_->finish("application/octet-stream", std::move(bytes)); }

PageReply::PageReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
void PageReply::answer(std::string text) { state_->answer(text); }
void PageReply::fail(std::string message) { state_->fail(message); }

base::Result<void> start_gtk() {
  // A repeated call on the main thread does nothing.
  if (is_main_thread()) return {};
  if (gtk_init_check(nullptr, nullptr) == FALSE) return base::fail("could not open a display for GTK");
  // The thread is recorded only after GTK has opened a display, so a failed start leaves no main
  // thread and can be tried again. Whichever thread calls this becomes the main one.
  g_main_thread.store(std::this_thread::get_id());
  return {};
}

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> work, MainWait wait) {
  // On the main thread the work runs at once, whatever `wait` says. Queuing it and waiting would
  // block the very loop that has to run it.
  if (is_main_thread()) {
    work();
    return;
  }
  if (wait == MainWait::kReturnAtOnce) {
    queue_on_main(std::move(work));
    return;
  }
  std::promise<void> ran;
  auto finished = ran.get_future();
  // The references stay valid because this frame does not return before the promise is set. The
  // main loop must be running or being iterated, otherwise the wait does not end.
  queue_on_main([&work, &ran] {
    work();
    ran.set_value();
  });
  finished.wait();
}

void run_main_loop() { gtk_main(); }
void quit_main_loop() { gtk_main_quit(); }
// The null context is GLib's default one, where queue_on_main puts its work. Without blocking, the
// call returns at once when nothing is ready.
void iterate_main_loop(bool may_block) { g_main_context_iteration(nullptr, may_block ? TRUE : FALSE); }

std::string runtime_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

// GTK and WebKit signal handlers receive the address of this object as their data. It therefore
// lives on the heap behind a unique_ptr, keeps its address when that pointer moves into Window,
// and must be disconnected before it is freed.
struct Window::Impl {
  WindowOptions options;
  WindowEvents events;
  GtkWindow* window = nullptr;  // owned by GTK's toplevel list; null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // held by the view
  // Passed to each run_script call, so that Window's destructor can cancel those still running in
  // one step.
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  // Kept from window-state events, which are the only place that updates it.
  bool minimized = false;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Without a close_requested callback the window may close. GTK reads TRUE as "handled" and
    // then leaves the window standing, hence the inversion below.
    const bool allow = !self->events.close_requested || self->events.close_requested();
    return allow ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The content manager may outlive the view; its calls must not reach this window any more.
    if (self->content != nullptr) g_signal_handlers_disconnect_by_data(self->content, self);
    self->content = nullptr;
    self->window = nullptr;
    self->view = nullptr;
    // The owner is told last, when the pointers are already null, so is_destroyed() is true inside
    // its callback and the other Window methods do nothing.
    if (self->events.destroyed) self->events.destroyed();
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The signal also fires for maximising, focus and other state changes; the mask lets only a
    // change of the iconified bit through.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      self->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      if (self->events.minimized_changed) self->events.minimized_changed(self->minimized);
    }
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->events.focus_lost) self->events.focus_lost();
    // FALSE lets GTK's own focus handling run after this.
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    // Only the first and last load stages are passed on; redirects and commits are not. A failed
    // load also ends in the finished stage, so load_finished alone does not mean that the page
    // arrived.
    if (event == WEBKIT_LOAD_STARTED && self->events.load_started) self->events.load_started(url);
    if (event == WEBKIT_LOAD_FINISHED && self->events.load_finished) self->events.load_finished(url);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    log()->warn("page load failed: {}: {}", uri ? uri : "", error ? error->message : "");
    return FALSE;  // WebKit then ends the load with WEBKIT_LOAD_FINISHED
  }

  // Keeps the view on its allowed origins. TRUE tells WebKit the decision has been made here,
  // FALSE leaves it to WebKit's default, which lets a navigation go ahead.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Links and scripts that ask for a new window are dropped without an event to the owner.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string origin = origin_of(uri ? uri : "");
    for (const auto& allowed : self->options.allowed_origins) {
      if (origin == allowed) return FALSE;
    }
    log()->warn("refused a navigation to {}", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    if (self->events.navigation_refused) self->events.navigation_refused(uri ? uri : "");
    return TRUE;
  }

  // Returning no widget refuses window.open, as there is no second view to show it in.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Every permission a page can ask for, such as microphone, location or notifications, is
    // denied without a prompt.
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Calls the page posts to the reserved path (byte payloads, request headers, byte replies):
  // accepted only from this window's own view while its page is on the bridge's origin.
  static bool serve_raw_call(Impl* self, WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // False is returned only here and sends the request on to the scheme's ordinary handler. Past
    // this line the request has been answered or handed to the bridge, so each path returns true.
    if (path == nullptr || !std::string_view(path).starts_with(kRawPageCallPath)) return false;
    const auto refuse = [request](const char* why) { refuse_scheme_request(request, base::fail(why).error()); };
    if (!self->options.bridge || !self->options.bridge->on_raw_call) {
      refuse("raw page calls are not accepted here");
      return true;
    }
    const PageBridge& bridge = *self->options.bridge;
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    // Both tests are needed: the request must come from this window's view, and that view must
    // currently show a page of the bridge's origin, which can change with navigation.
    if (webkit_uri_scheme_request_get_web_view(request) != self->view || origin_of(uri ? uri : "") != bridge.origin) {
      log()->warn("refused a raw page call from {}", uri ? uri : "");
      refuse("calls are accepted from the application's own page only");
      return true;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::string_view(method) != "POST") {
      refuse("a raw page call is a POST");
      return true;
    }
    RawPageCall call;
    // What follows the reserved prefix is the command's name. The check below admits letters,
    // digits and _ - : | only, so an empty name or one with a further slash, a dot or a percent
    // sign is refused.
    call.name = std::string(std::string_view(path).substr(kRawPageCallPath.size()));
    if (call.name.empty() || !std::ranges::all_of(call.name, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 c == ':' || c == '|';
        })) {
      refuse("a raw page call names no command");
      return true;
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) call.headers.emplace_back(name, value);
    }
    // The body is read as it comes, counted against the limit.
    if (GInputStream* raw_body = webkit_uri_scheme_request_get_http_body(request); raw_body != nullptr) {
      // The body stream comes with a reference that is ours to drop, on the refusing paths as
      // well.
      GObjectPtr<GInputStream> body(raw_body);
      std::string buffer(65'536, '\0');
      while (true) {
        GError* raw_error = nullptr;
        // The read is synchronous, so the main loop stands still until the body is in. A negative
        // count is an error, zero is the end, and a short count only means another round.
        const gssize got = g_input_stream_read(body.get(), buffer.data(), buffer.size(), nullptr, &raw_error);
        if (got < 0) {
          GErrorPtr error(raw_error);
          refuse("the request body could not be read");
          return true;
        }
        if (got == 0) break;
        // The test comes before the append, so the stored body does not grow past the limit; one
        // of exactly kMaxRawPageCallBytes is accepted.
        if (call.body.size() + static_cast<std::size_t>(got) > kMaxRawPageCallBytes) {
          refuse("the request body is too large");
          return true;
        }
        call.body.append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
    // The reply state takes its own reference to the request, so the bridge may answer after this
    // function has returned.
    bridge.on_raw_call(std::move(call), RawPageReply(std::make_shared<RawPageReply::State>(request)));
    return true;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The state is made before the origin check so that a refused page gets its rejection through
    // the same object.
    auto state = std::make_shared<PageReply::State>(reply, jsc_value_get_context(value));
    // The bridge is read unchecked because this handler is connected only when the options have
    // one.
    const PageBridge& bridge = *self->options.bridge;
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    if (origin_of(uri ? uri : "") != bridge.origin) {
      log()->warn("refused a page call from {}", uri ? uri : "");
      state->fail("calls are accepted from the application's own page only");
      return TRUE;
    }
    // A string is handed over as it is and anything else as JSON: "abc" arrives without quotes,
    // {a: 1} as {"a":1}. The bridge therefore cannot tell an object from a string that holds the
    // same JSON.
    std::unique_ptr<char, GFree> text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                                  : jsc_value_to_json(value, 0));
    bridge.on_message(text ? text.get() : "null", PageReply(std::move(state)));
    // TRUE tells WebKit that the reply is taken care of, even if the bridge gives it later.
    return TRUE;
  }

  static void on_color_scheme(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Any page in the top frame can post to this handler, so a value that is not a string is
    // dropped, as is a word other than the two expected.
    if (!jsc_value_is_string(value)) return;
    std::unique_ptr<char, GFree> text(jsc_value_to_string(value));
    const std::string_view scheme = text ? text.get() : "";
    if (scheme == "dark" || scheme == "light") prefer_dark_theme(scheme == "dark");
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The owner gets one of three fixed words. "api" is also what follows from
    // Window::terminate_web_process.
    std::string_view text = reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                                 : "api";
    log()->error("web process of window {} terminated: {}", self->options.entry.label, text);
    if (self->events.web_process_terminated) self->events.web_process_terminated(text);
  }

  static void on_responsive_changed(GObject* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The property changes in both directions; only the turn to unresponsive is reported, and a
    // recovery passes silently.
    if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view)) != FALSE) return;
    log()->warn("web process of window {} is not responding", self->options.entry.label);
    if (self->events.web_process_unresponsive) self->events.web_process_unresponsive();
  }
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must run on the GTK main thread after start_gtk. The checks that can fail come before any GTK or
// WebKit object is made, so an error return has nothing to undo.
base::Result<std::unique_ptr<Window>> Window::open(WindowOptions options, WindowEvents events) {
  std::error_code error;
  const auto data_dir = options.user_data_dir / "data";
  const auto cache_dir = options.user_data_dir / "cache";
  // WebKit makes its storage folders with the process's umask: the ones it makes first are made
  // here, private, before it does (what it makes inside them stays in these folders).
  for (const std::filesystem::path& folder :
       {data_dir, data_dir / "localstorage", data_dir / "storage", data_dir / "mediakeys", cache_dir,
        cache_dir / "WebKitCache", cache_dir / "CacheStorage"}) {
    // After the first failure the remaining folders are skipped, which keeps that error for the
    // message below.
    if (!error) base::create_own_folders(folder, error);
  }
  if (error) {
    return base::fail(fmt::format("could not create the web view data folder {}: {}", options.user_data_dir.string(),
                                  error.message()));
  }
  // An empty icon means none is set. Otherwise the size must be exactly 32 * 32 * 4 = 4096 bytes,
  // because the pixbuf below is read with those fixed dimensions.
  if (!options.icon_rgba.empty() && options.icon_rgba.size() != kIconBytes) {
    return base::fail(fmt::format("window icon must be {} bytes of RGBA, got {}", kIconBytes, options.icon_rgba.size()));
  }

  auto impl = std::make_unique<Impl>();
  // The parameters are moved from here on, so later code reads self->options and self->events. The
  // two folder paths were built beforehand and are still valid.
  impl->options = std::move(options);
  impl->events = std::move(events);
  Impl* self = impl.get();
  const WindowEntry& entry = self->options.entry;

  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  for (const auto& scheme : self->options.schemes) {
    // The context owns the route and calls delete_scheme_handler when it lets go of it. The lambda
    // carries self because the scheme callback has no other way to find its window.
    webkit_web_context_register_uri_scheme(context.get(), scheme.name.c_str(), serve_scheme_request,
                                           new SchemeRoute{scheme.handler, [self](WebKitURISchemeRequest* request) {
                                             return Impl::serve_raw_call(self, request);
                                           }},
                                           delete_scheme_handler);
    // A secure scheme gives its pages a secure context, which many web APIs demand; the CORS
    // setting lets pages make cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (self->options.bridge) {
    const PageBridge& bridge = *self->options.bridge;
    const std::string pattern = bridge.origin + "/*";
    const char* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    // The text after "::" is the signal's detail, so only messages for this handler name arrive.
    // The signal is connected before the name is registered, so no message can fall between the
    // two.
    const std::string signal = "script-message-with-reply-received::" + bridge.handler_name;
    g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(Impl::on_script_message), self);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                            bridge.handler_name.c_str(), nullptr);
  }
  {
    // The null lists leave this script without an origin filter, unlike the bridge's: it runs in
    // the top frame of whatever page loads.
    WebKitUserScript* script = webkit_user_script_new(kColorSchemeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    const std::string signal = std::string("script-message-received::") + kColorSchemeHandler;
    g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(Impl::on_color_scheme), self);
    webkit_user_content_manager_register_script_message_handler(content.get(), kColorSchemeHandler);
  }
  // The page's own default scheme is dark; until it says otherwise GTK draws dark too.
  prefer_dark_theme(true);
  // A borrowed pointer: the local reference goes away when open returns, and from then on the
  // view's own reference keeps the manager alive.
  self->content = content.get();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, self->options.developer_extras ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (self->options.software_rendering || !has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The page is the program's own: it plays what it made (a speech, a take, a preview) when the
  // work behind the press ends, after WebKit's short window for a user's gesture has closed, so
  // media with sound may start without one.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The view holds its own references to the context, the settings and the policies.
  self->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "settings", settings,
                   "user-content-manager", content.get(), "website-policies", policies, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);

  self->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(self->window, entry.title.c_str());
  gtk_window_set_default_size(self->window, entry.width, entry.height);
  GdkGeometry geometry{};
  geometry.min_width = entry.min_width;
  geometry.min_height = entry.min_height;
  // Only the minimum size is flagged, so GTK ignores the other, zeroed fields of the geometry.
  gtk_window_set_geometry_hints(self->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (!self->options.icon_rgba.empty()) {
    GBytes* pixels = g_bytes_new(self->options.icon_rgba.data(), self->options.icon_rgba.size());
    // The pixbuf keeps its own reference to the bytes, so ours can go right after. Each row is 32
    // * 4 = 128 bytes.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSidePixels,
                                                         kIconSidePixels, kIconSidePixels * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(self->window, icon.get());
  }
  // The new view has a floating reference, which the window takes over here; from now on the view
  // is destroyed along with it.
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  // Only the view is shown. The toplevel stays hidden until show() or focus() is called.
  gtk_widget_show(GTK_WIDGET(self->view));

  g_signal_connect(self->window, "delete-event", G_CALLBACK(Impl::on_delete), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(Impl::on_destroy), self);
  g_signal_connect(self->window, "window-state-event", G_CALLBACK(Impl::on_window_state), self);
  g_signal_connect(self->window, "focus-out-event", G_CALLBACK(Impl::on_focus_out), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(Impl::on_load_changed), self);
  g_signal_connect(self->view, "load-failed", G_CALLBACK(Impl::on_load_failed), self);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), self);
  g_signal_connect(self->view, "create", G_CALLBACK(Impl::on_create), self);
  g_signal_connect(self->view, "permission-request", G_CALLBACK(Impl::on_permission_request), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), self);
  g_signal_connect(self->view, "notify::is-web-process-responsive", G_CALLBACK(Impl::on_responsive_changed), self);

  // Loading starts after all the signals are connected, so the first load_started and the first
  // navigation decision are not missed.
  webkit_web_view_load_uri(self->view, self->options.start_url.c_str());
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::~Window() {
  // Running scripts are cancelled even when GTK has already destroyed the window; the rest is
  // needed only while it still exists.
  g_cancellable_cancel(impl_->cancellable.get());
  if (impl_->window == nullptr) return;
  // All handlers go before the widget is destroyed, so nothing calls into the freed Impl. It also
  // means that `destroyed` is not reported when the owner itself drops the Window.
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  if (impl_->content != nullptr) g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
  gtk_widget_destroy(GTK_WIDGET(impl_->window));
}

const std::string& Window::label() const { return impl_->options.entry.label; }

void Window::unminimize() {
  if (impl_->window) gtk_window_deiconify(impl_->window);
}

void Window::show() {
  if (impl_->window) gtk_widget_show(GTK_WIDGET(impl_->window));
}

void Window::focus() {
  // Presenting also shows a hidden window and restores a minimised one.
  if (impl_->window) gtk_window_present(impl_->window);
}

void Window::hide() {
  if (impl_->window) gtk_widget_hide(GTK_WIDGET(impl_->window));
}

void Window::close() {
  // This takes the same way as the user's close button, through delete-event, so close_requested
  // can still refuse it.
  if (impl_->window) gtk_window_close(impl_->window);
}

bool Window::is_minimized() const { return impl_->window && impl_->minimized; }
bool Window::is_visible() const { return impl_->window && gtk_widget_get_visible(GTK_WIDGET(impl_->window)); }
bool Window::is_focused() const { return impl_->window && gtk_window_is_active(impl_->window); }
bool Window::is_destroyed() const { return impl_->window == nullptr; }

InnerSize Window::inner_size() const {
  // A destroyed window gives a default size instead of an error.
  if (!impl_->window) return {};
  InnerSize size;
  gtk_window_get_size(impl_->window, &size.width, &size.height);
  return size;
}

WindowFacts Window::facts() const {
  WindowFacts facts;
  if (!impl_->window) return facts;
  GtkWidget* widget = GTK_WIDGET(impl_->window);
  if (const char* title = gtk_window_get_title(impl_->window)) facts.title = title;
  gtk_window_get_size(impl_->window, &facts.inner_size.width, &facts.inner_size.height);
  // Before the window is realised there is no GdkWindow, so the outer values stand in for the
  // inner ones and the reverse. The block below replaces them with the real frame and content
  // origin.
  gtk_window_get_position(impl_->window, &facts.outer_x, &facts.outer_y);
  facts.inner_x = facts.outer_x;
  facts.inner_y = facts.outer_y;
  facts.outer_size = facts.inner_size;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    facts.outer_x = frame.x;
    facts.outer_y = frame.y;
    facts.outer_size = {frame.width, frame.height};
    gdk_window_get_origin(gdk, &facts.inner_x, &facts.inner_y);
    const GdkWindowState state = gdk_window_get_state(gdk);
    facts.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    facts.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  // Sizes and positions above are in GTK's logical pixels. At a scale factor of 2, a width of 800
  // covers 1600 device pixels.
  facts.scale_factor = gtk_widget_get_scale_factor(widget);
  facts.visible = gtk_widget_get_visible(widget);
  facts.focused = gtk_window_is_active(impl_->window);
  facts.minimized = impl_->minimized;
  facts.resizable = gtk_window_get_resizable(impl_->window);
  facts.decorated = gtk_window_get_decorated(impl_->window);
  return facts;
}

std::string Window::current_url() const {
  if (!impl_->view) return {};
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

// `body` is the body of an async function, so it has to use return to give a result: "return 1 +
// 1" calls done with "2". On a destroyed window done runs before this returns, otherwise later
// from the main loop.
void Window::run_script(std::string body, std::function<void(base::Result<std::string>)> done) {
  if (!impl_->view) {
    done(base::fail("the window is gone"));
    return;
  }
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, impl_->cancellable.get(), finish_script_call,
                                                 new ScriptCall{std::move(done)});
}

}  // namespace kivo::platform::webview

namespace kivo::platform::webview {

// Runs a plain script without a callback, so its result and any error are dropped; run_script is
// the way to learn the outcome.
void Window::evaluate(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Window::reload() {
  if (impl_->view) webkit_web_view_reload(impl_->view);
}

void Window::terminate_web_process() {
  // The termination comes back through on_web_process_terminated with the word "api". The window
  // and its view stay, and a reload starts a new process.
  if (impl_->view) webkit_web_view_terminate_web_process(impl_->view);
}

void Window::show_inspector() {
  // The inspector works only with developer extras switched on in the view's settings, which
  // open() takes from the same option.
  if (!impl_->view || !impl_->options.developer_extras) return;
  webkit_web_inspector_show(webkit_web_view_get_inspector(impl_->view));
}

}  // namespace kivo::platform::webview
