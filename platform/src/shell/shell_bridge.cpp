// The command bridge of the shell's windows: window registry, page calls, replies, events,
// channels and resource handles.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kivo-base/json_write.h"
#include "kivo-base/log.h"
#include "kivo-base/panic.h"
#include "platform/event_payload.h"
#include "platform/native_events.h"
#include "platform/page_call_message.h"
#include "platform/page_calls.h"
#include "platform/shell.h"
#include "shell/page_bridge_script.h"
#include "shell/shell_impl.h"

namespace kivo::platform::shell {
namespace {

namespace json = base::json;

// Carries commands and events between the pages in the shell's windows and the native side. A page
// call arrives as a JSON message or a raw request, becomes an Invocation and goes through
// App::invoke, which picks a plugin operation or the application's command handler. The answer
// travels back through InvokeReply, whose copies share one state that accepts a single answer.
// Events and channel messages go the other way, as scripts that run a numbered callback in the
// page. They are posted to the main loop, because the window map and the listener list belong to
// the main thread.
constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kBridgeHandlerName = "kivo";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::string_view kUnexpectedStop = "This request stopped unexpectedly. Try again.";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = base::logger("platform.shell");
  return logger;
}

// Calls the page's callback `handler` with `data`; the data travels as a string literal of its
// JSON text and is parsed by the page, never evaluated as code.
std::string callback_script_of_text(std::uint32_t handler, const std::string& json_text) {
  // The && guard makes the script do nothing on a page that has no bridge object. Handler 7 with
  // the text {"a":1} ends in __run(7,"{\"a\":1}"); so the data arrives as one quoted string.
  return fmt::format("window.__KIVO_BRIDGE__&&window.__KIVO_BRIDGE__.__run({},{});", handler,
                     js_string_literal(json_text));
}

std::string callback_script(std::uint32_t handler, const json::Value& data) {
  return callback_script_of_text(handler, json::write_compact(data));
}

}  // namespace

// The answer slot behind all copies of one InvokeReply. Whoever turns `answered` from false to
// true wins the right to post; later attempts see true and do nothing. Having a single winner is
// also what lets the deliverers be moved out without a lock.
struct InvokeReply::State {
  explicit State(Deliver d, DeliverBytes b = {}) : deliver(std::move(d)), deliver_bytes(std::move(b)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Runs when the last copy of the reply is dropped. A handler that let the call go without
  // answering thus still gives the page an error, and the exchange keeps this silent after a
  // normal answer.
  ~State() {
    if (!answered.exchange(true)) post(false, json::quote("The call ended without an answer."));
  }

  // `text` must be JSON already, which is why plain messages pass through json::quote first. The
  // deliverers are moved out, so a state can post once. With an empty deliverer there is nobody to
  // tell.
  void post(bool ok, std::string text) {
    if (!deliver) return;
    // The deliverer may hold main-thread objects: it is run and dropped there.
    webview::run_on_main([deliver = std::move(deliver), bytes = std::move(deliver_bytes), ok, text = std::move(text)] {
      deliver(ok, text);
    }, webview::MainWait::kReturnAtOnce);
  }

  // A reply built with a text deliverer alone, as page messages have, turns bytes into an error.
  // `answered` is set by now, so this calls post directly: reject would see the flag and send
  // nothing.
  void post_bytes(std::string bytes) {
    if (!deliver_bytes) {
      post(false, json::quote("The call cannot answer with bytes."));
      return;
    }
    // Both deliverers are run and dropped on the main thread.
    webview::run_on_main([text = std::move(deliver), deliver = std::move(deliver_bytes), bytes = std::move(bytes)]() mutable {
      // The lambda is mutable so that the bytes can be moved on to the deliverer and not copied;
      // `text` is captured only to be destroyed here.
      deliver(std::move(bytes));
    }, webview::MainWait::kReturnAtOnce);
  }

  std::atomic<bool> answered{false};
  Deliver deliver;
  DeliverBytes deliver_bytes;
};

InvokeReply::InvokeReply(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

InvokeReply::InvokeReply(Deliver deliver, DeliverBytes deliver_bytes)
    : state_(std::make_shared<State>(std::move(deliver), std::move(deliver_bytes))) {}

void InvokeReply::resolve_bytes(std::string bytes) const {
  if (state_ && !state_->answered.exchange(true)) state_->post_bytes(std::move(bytes));
}

void InvokeReply::resolve(const json::Value& value) const {
  if (state_ && !state_->answered.exchange(true)) state_->post(true, json::write_compact(value));
}

void InvokeReply::reject(const json::Value& value) const {
  if (state_ && !state_->answered.exchange(true)) state_->post(false, json::write_compact(value));
}

// Takes text that is JSON already and sends it unchanged. Malformed text would break the envelope
// that the deliverer builds around it.
void InvokeReply::resolve_text(std::string json_text) const {
  if (state_ && !state_->answered.exchange(true)) state_->post(true, std::move(json_text));
}

// A reply without a state counts as answered, since nothing can be delivered through it.
bool InvokeReply::answered() const { return !state_ || state_->answered.load(); }

// Looks the window up by label on each use, so a window that closed while a call was pending gives
// null and not a stale pointer.
webview::Window* InvocationWindow::window() const { return app ? app->window(label) : nullptr; }

std::string permission_error(std::string_view key, std::string_view label) {
  return fmt::format("{} not allowed on window \"{}\": the command is not in the window's permissions", key, label);
}

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char can be negative for bytes from 0x80 up: such a byte would
    // count as below 0x20 and never equal 0xe2.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line in older script grammars.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own step covers the lead byte, so the three
      // bytes E2 80 A8 become one escape.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The counter sits behind a shared pointer so that copies of a channel draw their indexes from one
// sequence.
Channel::Channel(App* app, std::string label, std::uint32_t callback)
    : app_(app),
      label_(std::move(label)),
      callback_(callback),
      next_index_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

// Turns an argument such as "__CHANNEL__:12" into a channel to callback 12 of the calling window.
// Other values give nullopt and leave the error answer to the caller.
std::optional<Channel> Channel::from_argument(const InvocationWindow& window, const json::Value& argument) {
  if (!argument.is_string()) return std::nullopt;
  const auto& text = argument.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
  // Nine digits allow at most 999999999, which fits 32 bits, so the cast below loses nothing. The
  // digit test is needed as well: std::stoul accepts leading spaces and signs, and throws when it
  // finds no number.
  if (digits.empty() || digits.size() > 9 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return Channel(window.app, window.label, static_cast<std::uint32_t>(std::stoul(std::string(digits))));
}

void Channel::send(const json::Value& message) const {
  // The index is taken on the calling thread before the message is queued, so it records the order
  // of the sends even if posts from several threads reach the main loop in another order.
  const std::uint32_t index = next_index_->fetch_add(1);
  json::Value data = {{"index", index}, {"message", message}};
  webview::run_on_main([app = app_, label = label_, script = callback_script(callback_, data)] {
    app->evaluate_in(label, script);
  }, webview::MainWait::kReturnAtOnce);
}

void Channel::end() const {
  // The end mark takes the next index of the same sequence: after messages 0 and 1 it carries 2,
  // so the page can tell how many messages come before it.
  const std::uint32_t index = next_index_->fetch_add(1);
  json::Value data = {{"index", index}, {"end", true}};
  webview::run_on_main([app = app_, label = label_, script = callback_script(callback_, data)] {
    app->evaluate_in(label, script);
  }, webview::MainWait::kReturnAtOnce);
}

// Main thread only, as it reads the window map. A script for an unknown label or a destroyed
// window is dropped without an error, since a window can close while messages for it are queued.
void App::evaluate_in(std::string_view label, const std::string& script) {
  const auto found = impl_->windows.find(label);
  if (found != impl_->windows.end() && !found->second->is_destroyed()) found->second->evaluate(script);
}

// Opens a window under a label that must not be in the map yet, and wraps the caller's lifecycle
// events so that the shell's own bookkeeping runs with them. With an empty `call_origin`,
// options.bridge stays as the caller set it.
base::Result<webview::Window*> App::open_window(webview::WindowOptions options, webview::WindowEvents events,
                                                std::string call_origin) {
  // Copied, because `options` is moved into Window::open below while the lambdas and the map still
  // need the label.
  const std::string label = options.entry.label;
  // A destroyed window keeps its label taken until the idle callback below has erased its entry.
  if (const auto found = impl_->windows.find(label); found != impl_->windows.end()) {
    return base::fail(fmt::format("a window labelled {} is open already", label));
  }
  if (!call_origin.empty()) {
    // A script the caller gave the bridge runs first: values the page reads at document start.
    std::string script = options.bridge ? std::move(options.bridge->script) : std::string();
    script += page_bridge_script();
    options.bridge = webview::PageBridge{
        .handler_name = std::string(kBridgeHandlerName),
        .script = std::move(script),
        .origin = std::move(call_origin),
        .on_message =
            [this, label](std::string message, webview::PageReply reply) {
              Invocation call;
              // The label comes from the lambda and not from the message, so the page's text has
              // no say in which window's permissions apply.
              call.window = InvocationWindow{this, label};
              // The reply is built before the message is read, so that a malformed message can
              // still be answered.
              call.reply = InvokeReply([reply](bool ok, std::string value) mutable {
                // `value` is JSON and goes in unquoted: the page receives {"ok":5} or
                // {"error":"some text"}.
                reply.answer(fmt::format("{{\"{}\":{}}}", ok ? "ok" : "error", value));
              });
              auto read = read_page_call_message(message);
              if (!read) {
                log()->warn("refused a malformed page call from window {}", label);
                call.reply.reject(read.error().text());
                return;
              }
              call.name = std::move(read->name);
              call.payload = std::move(read->payload);
              invoke(std::move(call));
            },
        // Byte payloads with their headers, and byte replies, come over the app scheme: a JSON
        // body (Content-Type application/json) is the argument object, any other body the bytes.
        .on_raw_call =
            [this, label](webview::RawPageCall raw, webview::RawPageReply reply) {
              Invocation call;
              call.window = InvocationWindow{this, label};
              call.reply = InvokeReply(
                  [reply](bool ok, std::string value) mutable {
                    reply.answer_json(fmt::format("{{\"{}\":{}}}", ok ? "ok" : "error", value));
                  },
                  [reply](std::string bytes) mutable { reply.answer_bytes(std::move(bytes)); });
              call.name = std::move(raw.name);
              auto payload = read_raw_call_payload(raw.headers, raw.body);
              if (!payload) {
                call.reply.reject(payload.error().text());
                return;
              }
              call.payload = std::move(*payload);
              call.headers = std::move(raw.headers);
              invoke(std::move(call));
            },
    };
  }

  webview::WindowEvents wrapped;
  // A refusal by the inner handler does not keep the event from the hook, which hears of each
  // request. The window closes only if both agree; a missing inner handler counts as consent.
  wrapped.close_requested = [this, label, inner = std::move(events.close_requested)] {
    const bool allow = inner ? inner() : true;
    const WindowEvent event{label, WindowEventKind::kCloseRequested};
    window_event(event);
    return allow && !event.close_prevented;
  };
  wrapped.minimized_changed = [this, label, inner = std::move(events.minimized_changed)](bool minimized) {
    if (inner) inner(minimized);
    window_event({label, minimized ? WindowEventKind::kMinimized : WindowEventKind::kRestored});
  };
  wrapped.focus_lost = [this, label, inner = std::move(events.focus_lost)] {
    if (inner) inner();
    window_event({label, WindowEventKind::kUnfocused});
  };
  wrapped.destroyed = [this, label, inner = std::move(events.destroyed)] {
    if (inner) inner();
    std::erase_if(impl_->listeners, [&](const EventListener& l) { return l.label == label; });
    window_event({label, WindowEventKind::kDestroyed});
    // The window object is inside its own callback: it is dropped from the main loop, unless the
    // application has gone (and its windows with it) before that runs.
    struct DropClosed {
      std::shared_ptr<bool> alive;
      App* app;
      std::string label;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          const auto* self = static_cast<DropClosed*>(data);
          // Read before `app` is touched: once the flag is false, that pointer no longer leads to
          // a living application.
          if (!*self->alive) return G_SOURCE_REMOVE;
          auto& windows = self->app->impl_->windows;
          // The window is found again by label, and only an entry that is really destroyed is
          // erased.
          if (const auto found = windows.find(self->label); found != windows.end() && found->second->is_destroyed()) {
            windows.erase(found);
          }
          return G_SOURCE_REMOVE;
        },
        new DropClosed{impl_->alive, this, label}, [](gpointer data) { delete static_cast<DropClosed*>(data); });
    // Closed windows can stay in the map until the idle step, so an empty map is not the test.
    // With one live and one destroyed entry the application goes on.
    const bool any_open = std::ranges::any_of(impl_->windows, [](const auto& w) { return !w.second->is_destroyed(); });
    if (!any_open && impl_->had_window) {
      log()->info("the last window has closed");
      request_exit(0);
    }
  };
  wrapped.load_started = [this, label, inner = std::move(events.load_started)](const std::string& url) {
    // A new page has none of the old page's callbacks.
    std::erase_if(impl_->listeners, [&](const EventListener& l) { return l.label == label; });
    if (inner) inner(url);
    page_load({label, url, PageLoadPhase::kStarted});
  };
  wrapped.load_finished = [this, label, inner = std::move(events.load_finished)](const std::string& url) {
    if (inner) inner(url);
    page_load({label, url, PageLoadPhase::kFinished});
  };
  wrapped.navigation_refused = std::move(events.navigation_refused);
  wrapped.web_process_terminated = std::move(events.web_process_terminated);
  wrapped.web_process_unresponsive = std::move(events.web_process_unresponsive);

  auto opened = webview::Window::open(std::move(options), std::move(wrapped));
  if (!opened) return std::unexpected(opened.error());
  webview::Window* window = opened->get();
  // Registered only after the open succeeded: until then App::window gives null for this label,
  // and a failed open leaves no entry.
  impl_->windows.emplace(label, std::move(*opened));
  impl_->had_window = true;
  return window;
}

// The pointer is borrowed from the map. Do not keep it across a return to the main loop, which may
// erase the entry of a closed window.
webview::Window* App::window(std::string_view label) const {
  const auto found = impl_->windows.find(label);
  return found == impl_->windows.end() || found->second->is_destroyed() ? nullptr : found->second.get();
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl_->windows) {
    if (!window->is_destroyed()) labels.push_back(label);
  }
  return labels;
}

// Names that begin with "plugin:" pass the permission hook and then the operations table; other
// names go to the application's command handler.
void App::invoke(Invocation call) {
  // The name and the reply are copied first, because the call is moved into the command handler
  // below and both are still needed for an error answer.
  const std::string name = call.name;
  const std::string label = call.window.label;
  const InvokeReply reply = call.reply;
  const auto ran = base::catch_panic([&] {
    if (name.starts_with(kPluginPrefix)) {
      // Without a permission hook each plugin call is refused. This comes before the table lookup,
      // so a window without the permission is not told whether the operation exists.
      if (!impl_->hooks.permission || !impl_->hooks.permission(name, label)) {
        log()->warn("refused {} from window {}", name, label);
        reply.reject(permission_error(name, label));
        return;
      }
      const auto operation = impl_->hooks.operations.find(name);
      if (operation == impl_->hooks.operations.end()) {
        reply.reject(fmt::format("{} is not available in this edition", name));
        return;
      }
      operation->second(call);
      return;
    }
    // False from the handler means an unknown name. The copy in `reply` keeps the state alive past
    // the moved call, so this message is sent and not the destructor's.
    if (!impl_->hooks.commands || !impl_->hooks.commands(std::move(call))) reply.reject(fmt::format("Command {} not found", name));
  });
  // Has no effect if the handler answered before it panicked.
  if (!ran) reply.reject(kUnexpectedStop);
}

void App::emit(std::string event, json::Value payload) {
  // Queued for the main loop, which may run it after this App has gone (a worker's late event
  // at quit): then it is dropped.
  webview::run_on_main([this, alive = impl_->alive, event = std::move(event), payload = std::move(payload)] {
    if (!*alive) return;
    deliver_event(std::nullopt, event, payload);
    deliver_native_event(event, event_payload_value(payload));
  }, webview::MainWait::kReturnAtOnce);
}

namespace {

struct NativeListeners {
  std::mutex mutex;
  std::vector<std::pair<std::string, NativeEventListener>> listeners;
};

NativeListeners& native_listeners() {
  static NativeListeners table;
  return table;
}

}  // namespace

// Nothing here removes an entry, so whatever a listener captures must stay valid for the rest of
// the process.
void listen_native(std::string event, NativeEventListener listener) {
  NativeListeners& table = native_listeners();
  std::lock_guard lock(table.mutex);
  table.listeners.emplace_back(std::move(event), std::move(listener));
}

// Copies the matching listeners under the lock and calls them after releasing it. A listener may
// therefore call listen_native itself without a deadlock; what it adds first hears the next event.
void deliver_native_event(const std::string& event, const json::Value& payload) {
  std::vector<NativeEventListener> matching;
  {
    NativeListeners& table = native_listeners();
    std::lock_guard lock(table.mutex);
    for (const auto& [name, listener] : table.listeners) {
      if (name == event) matching.push_back(listener);
    }
  }
  for (const NativeEventListener& listener : matching) listener(payload);
}

// Reaches the page listeners of one window; unlike emit, it does not run native listeners.
void App::emit_to(std::string label, std::string event, json::Value payload) {
  webview::run_on_main([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    deliver_event(label, event, payload);
  }, webview::MainWait::kReturnAtOnce);
}

void App::deliver_event(const std::optional<std::string>& label, const std::string& event, const json::Value& payload) {
  // Copied first: a page may unlisten while its handlers run.
  const std::vector<EventListener> listeners = impl_->listeners;
  for (const EventListener& listener : listeners) {
    // Without a label the event name alone decides. Each match gets its own script, as the
    // envelope holds that listener's id, so two registrations in one page both run.
    if (listener.event != event || (label && listener.label != *label)) continue;
    evaluate_in(listener.label,
                callback_script_of_text(listener.handler, event_envelope_text(event, listener.event_id, payload)));
  }
}

// Ids count up from 1 across all windows. Registering the same event twice gives two ids, each
// removed on its own.
std::uint32_t App::listen(std::string label, std::string event, std::uint32_t handler) {
  const std::uint32_t id = impl_->next_event_id++;
  impl_->listeners.push_back({std::move(label), std::move(event), id, handler});
  return id;
}

// Label, event and id must all match, so a page cannot remove another window's listener by its id.
// No match is not an error.
void App::unlisten(std::string_view label, std::string_view event, std::uint32_t event_id) {
  std::erase_if(impl_->listeners, [&](const EventListener& l) {
    return l.label == label && l.event == event && l.event_id == event_id;
  });
}

std::uint32_t App::add_resource(std::shared_ptr<void> resource) {
  std::lock_guard guard(impl_->resources_mutex);
  const std::uint32_t rid = impl_->next_rid++;
  impl_->resources.emplace(rid, std::move(resource));
  return rid;
}

// Hands out shared ownership, so a resource still in use survives a close_resource from another
// thread.
std::shared_ptr<void> App::resource(std::uint32_t rid) const {
  std::lock_guard guard(impl_->resources_mutex);
  const auto found = impl_->resources.find(rid);
  return found == impl_->resources.end() ? nullptr : found->second;
}

bool App::close_resource(std::uint32_t rid) {
  // Declared before the guard and so destroyed after the mutex is released: the resource's
  // destructor may take long or call back into this table, which would deadlock under the lock.
  std::shared_ptr<void> dropped;
  std::lock_guard guard(impl_->resources_mutex);
  const auto found = impl_->resources.find(rid);
  if (found == impl_->resources.end()) return false;
  dropped = std::move(found->second);
  impl_->resources.erase(found);
  return true;
}

}  // namespace kivo::platform::shell
