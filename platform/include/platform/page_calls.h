#pragma once
// What one call of the page through the command bridge is, on the native side.
//
//   bool handle(kivo::platform::shell::Invocation&& call) {
//     if (call.name != "get_status") return false;       // the shell answers "Command … not found"
//     call.reply.resolve(status_json());                 // now or later, from any thread
//     return true;
//   }
//
// An invocation is moved, never copied: whoever holds it owns the reply. The reply answers exactly
// once; the first answer wins and later ones do nothing. Dropping every copy unanswered answers
// the page with "The call ended without an answer." so no promise is left pending. Answers are
// posted to the main thread, where the page's promise settles.
//
// A rejection carries a JSON value: a text, or an object for structured errors; the page's
// promise rejects with exactly that value.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-base/json.h"

namespace kivo::platform::webview {
class Window;
}

namespace kivo::platform::shell {

class App;

class InvokeReply {
 public:
  // Receives (true, result JSON) or (false, rejection JSON) on the main thread, once.
  using Deliver = std::function<void(bool ok, std::string json)>;

  // Receives the bytes of a byte reply on the main thread, once.
  using DeliverBytes = std::function<void(std::string bytes)>;

  InvokeReply() = default;  // a reply nobody waits for
  explicit InvokeReply(Deliver deliver);
  // A reply that can also answer with bytes (a call the page made over the app scheme).
  InvokeReply(Deliver deliver, DeliverBytes deliver_bytes);

  void resolve(const base::json::Value& value) const;
  void reject(const base::json::Value& value) const;
  // Resolves with JSON text written elsewhere, so members keep the order their writer gave them.
  // The caller passes well-formed JSON.
  void resolve_text(std::string json_text) const;
  // Resolves with raw bytes (an ArrayBuffer on the page). A call that came as a script message
  // cannot carry bytes back: it is rejected with "The call cannot answer with bytes." instead.
  void resolve_bytes(std::string bytes) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The window a call came from, and through it the application and its managed states.
struct InvocationWindow {
  App* app = nullptr;
  std::string label;

  // Null once the window is gone; main thread only.
  webview::Window* window() const;
};

struct Invocation {
  Invocation() = default;
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  std::string name;
  base::json::Value payload;  // the argument object; an empty object when the page sent none
  // The request headers of a call posted over the app scheme (a byte payload arrives as a binary
  // `payload`); empty for script-message calls.
  std::vector<std::pair<std::string, std::string>> headers;
  InvocationWindow window;
  InvokeReply reply;
};

// The application's command handler (the dispatcher): true when it took the call, false when it
// does not know the name, in which case it must leave the reply unanswered.
using CommandHandler = std::function<bool(Invocation&&)>;

// One operation of the shell's own plugins ("plugin:app|version"); answers through the reply.
using ShellOperation = std::function<void(Invocation&)>;

// Whether the window with `label` may call the shell operation `key` ("plugin:window|inner_size").
using PagePermission = std::function<bool(std::string_view key, std::string_view label)>;

// The text a refused shell operation rejects with.
std::string permission_error(std::string_view key, std::string_view label);

// An ordered channel of the page, named by an argument "__CHANNEL__:<callback>". Messages arrive
// at the page as {index, message}, the closing one as {index, end: true}; indices start at 0 and
// the page puts them back in order. Any thread; copies share the index.
class Channel {
 public:
  // None for an argument that is not a channel.
  static std::optional<Channel> from_argument(const InvocationWindow& window, const base::json::Value& argument);

  void send(const base::json::Value& message) const;
  void end() const;
  std::uint32_t callback() const { return callback_; }

 private:
  Channel(App* app, std::string label, std::uint32_t callback);
  App* app_ = nullptr;
  std::string label_;
  std::uint32_t callback_ = 0;
  std::shared_ptr<std::atomic<std::uint32_t>> next_index_;
};

// `text` as a JavaScript string literal, quotes included: backslash, quote, control characters,
// U+2028 and U+2029 escaped, so the literal holds the text as data whatever it contains.
std::string js_string_literal(std::string_view text);

}  // namespace kivo::platform::shell
