#pragma once
// How a front-end command's binding turns the bridge's invocation into a call of its body and the
// body's outcome into the one reply the page gets.
//
//   void bind_set_index_rate(const CommandContext& context, Invocation&& call) {
//     run_immediate("set_index_rate", context, std::move(call), set_index_rate,
//                   State<PipelineSettings>{"pipeline"}, Arg<float>{"rate"});
//   }
//
// Parameters are declared in the body's order: a managed state by type and parameter name
// (State<T>, the body gets T&), the application handle (Handle, the body gets const AppHandle&),
// the calling window (CallingWindow), and arguments by camelCase key and type (Arg<T> required,
// OptionalArg<T> optional: absent, null or a payload that is no object give none). They are
// resolved in that order; the first failure is replied as a JSON string and nothing later is
// resolved or run:
//   "invalid args `{key}` for command `{command}`: command {command} expected a value for key {key} but the IPC call used a bytes payload"
//   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {decoder's text}"     ("invalid type: ..." etc.)
//   "state not managed for field `{name}` on command `{command}`"
// Argument types: whatever base::json::read_value reads (numbers, strings, booleans, enumerations
// with EnumTraits, records, base::json::Value for any value, null included), types with a static
// `deserialize(const Value&)`, and vectors of those.
//
// An immediate body runs inside the dispatch, on the event-loop thread, and returns its Outcome.
// A task binding moves the invocation into a task on the runtime and returns at once; the task
// resolves the parameters and runs the body, which gets a TaskReply first and answers through it
// (possibly after a blocking job). A success is written as JSON (a value, or text an ordered writer
// made); text that is not valid UTF-8 is no JSON and is replied as a failure carrying the writer's
// message instead.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/async_runtime.h"
#include "kivo-base/error.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "platform/page_calls.h"
#include "platform/shell.h"

namespace kivo::app::commands {

using platform::shell::Invocation;

// The application handle a body reaches managed states through: the invocation's application, or
// in tests a registry of their own.
class AppHandle {
 public:
  AppHandle(platform::shell::App* app, const platform::shell::StateRegistry* states) : app_(app), states_(states) {}

  // None when nothing of that type is managed.
  template <class T>
  T* try_state() const {
    if (states_ != nullptr) return static_cast<T*>(states_->find(typeid(T)));
    return app_ != nullptr ? app_->template try_state<T>() : nullptr;
  }
  // Null in tests that run without an application.
  platform::shell::App* app() const { return app_; }

 private:
  platform::shell::App* app_;
  const platform::shell::StateRegistry* states_;
};

// What every binding gets besides the invocation; it outlives every task it starts.
struct CommandContext {
  base::AsyncRuntime* runtime = nullptr;
  // When set, managed states are looked up here instead of in the invocation's application.
  const platform::shell::StateRegistry* states = nullptr;
};

// A body's success: a JSON value, or JSON text an ordered writer made.
class Reply {
 public:
  Reply() = default;  // null
  Reply(base::json::Value value) : value_(std::move(value)) {}  // NOLINT: a value is a reply
  static Reply text(std::string json_text) {
    Reply reply;
    reply.text_ = std::move(json_text);
    return reply;
  }
  // The JSON text of the reply.
  std::string written() const;

 private:
  base::json::Value value_;
  std::optional<std::string> text_;
};

// A body's outcome: its success, or its error value (usually a JSON string).
using Outcome = std::expected<Reply, base::json::Value>;

inline Outcome fail(std::string_view text) { return std::unexpected(base::json::Value(std::string(text))); }

// An empty reply for a step that succeeded, else its error's text.
inline Outcome done(const base::Result<void>& result) {
  if (!result) return fail(result.error().text());
  return Reply();
}

// Answers `reply` with `outcome` (see the header comment for text that is no JSON).
void answer(const platform::shell::InvokeReply& reply, const Outcome& outcome);

// Answers a task's call once, from whichever thread its body ends on.
class TaskReply {
 public:
  TaskReply(platform::shell::InvokeReply reply, base::AsyncRuntime* runtime)
      : reply_(std::move(reply)), runtime_(runtime) {}
  void operator()(const Outcome& outcome) const { answer(reply_, outcome); }
  // Answers with raw bytes (an ArrayBuffer on the page).
  void bytes(std::string bytes) const { reply_.resolve_bytes(std::move(bytes)); }
  base::AsyncRuntime& runtime() const { return *runtime_; }

 private:
  platform::shell::InvokeReply reply_;
  base::AsyncRuntime* runtime_;
};

// ---- Parameter declarations ----------------------------------------------------------------------

template <class T>
struct State {
  std::string_view name;
};
struct Handle {};
struct CallingWindow {};
template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
struct OptionalArg {
  std::string_view key;
};
// The raw body of a call posted over the app scheme (the body gets its bytes as std::string); a
// call whose payload is no byte payload gets none.
struct RawBody {};
// The request headers of such a call (names as sent; empty for other calls).
struct RequestHeaders {};

// What the resolver sees of one call.
struct CallView {
  std::string_view command;
  const base::json::Value& payload;
  const AppHandle& handle;
  const platform::shell::InvocationWindow& window;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

namespace detail {

template <class P>
struct Resolved;
template <class T>
struct Resolved<State<T>> {
  using type = std::reference_wrapper<T>;
};
template <>
struct Resolved<Handle> {
  using type = std::reference_wrapper<const AppHandle>;
};
template <>
struct Resolved<CallingWindow> {
  using type = std::reference_wrapper<const platform::shell::InvocationWindow>;
};
template <class T>
struct Resolved<Arg<T>> {
  using type = T;
};
template <class T>
struct Resolved<OptionalArg<T>> {
  using type = std::optional<T>;
};
template <>
struct Resolved<RawBody> {
  using type = std::optional<std::string>;
};
template <>
struct Resolved<RequestHeaders> {
  using type = std::vector<std::pair<std::string, std::string>>;
};

template <class T>
concept SelfDecoding = requires(const base::json::Value& value) {
  { T::deserialize(value) } -> std::same_as<std::expected<T, std::string>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept SelfDecodingVector = IsVector<T>::value && SelfDecoding<typename T::value_type>;

template <class T>
std::expected<T, std::string> decode(const base::json::Value& value) {
  if constexpr (SelfDecoding<T>) {
    return T::deserialize(value);
  } else if constexpr (SelfDecodingVector<T>) {
    if (!value.is_array()) return std::unexpected(base::json::invalid_type(value, "a sequence"));
    T out;
    for (const base::json::Value& element : value) {
      auto item = decode<typename T::value_type>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    return base::json::read_value<T>(value);
  }
}

std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string decode_failure_text(std::string_view command, std::string_view key, std::string_view reason);
std::string state_missing_text(std::string_view command, std::string_view name);

// The member `key`, or null when the payload is no object or lacks it.
const base::json::Value* member(const base::json::Value& payload, std::string_view key);

template <class T>
std::expected<std::reference_wrapper<T>, std::string> resolve(const CallView& call, const State<T>& param) {
  T* state = call.handle.try_state<T>();
  if (state == nullptr) return std::unexpected(state_missing_text(call.command, param.name));
  return std::ref(*state);
}

inline std::expected<std::reference_wrapper<const AppHandle>, std::string> resolve(const CallView& call, const Handle&) {
  return std::cref(call.handle);
}

inline std::expected<std::reference_wrapper<const platform::shell::InvocationWindow>, std::string> resolve(
    const CallView& call, const CallingWindow&) {
  return std::cref(call.window);
}

template <class T>
std::expected<T, std::string> resolve(const CallView& call, const Arg<T>& param) {
  if (call.payload.is_binary()) return std::unexpected(bytes_payload_text(call.command, param.key));
  const base::json::Value* value = member(call.payload, param.key);
  if (value == nullptr) return std::unexpected(missing_key_text(call.command, param.key));
  auto decoded = decode<T>(*value);
  if (!decoded) return std::unexpected(decode_failure_text(call.command, param.key, decoded.error()));
  return std::move(*decoded);
}

template <class T>
std::expected<std::optional<T>, std::string> resolve(const CallView& call, const OptionalArg<T>& param) {
  if (call.payload.is_binary()) return std::unexpected(bytes_payload_text(call.command, param.key));
  const base::json::Value* value = member(call.payload, param.key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto decoded = decode<T>(*value);
  if (!decoded) return std::unexpected(decode_failure_text(call.command, param.key, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

inline std::expected<std::optional<std::string>, std::string> resolve(const CallView& call, const RawBody&) {
  if (!call.payload.is_binary()) return std::optional<std::string>();
  const auto& bytes = call.payload.get_binary();
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

inline std::expected<std::vector<std::pair<std::string, std::string>>, std::string> resolve(const CallView& call,
                                                                                            const RequestHeaders&) {
  if (call.headers == nullptr) return std::vector<std::pair<std::string, std::string>>();
  return *call.headers;
}

// Resolves the parameters in order; the first failure stops the rest.
template <class... P>
std::expected<std::tuple<typename Resolved<P>::type...>, std::string> resolve_all(const CallView& call,
                                                                                   const P&... params) {
  std::tuple<std::optional<typename Resolved<P>::type>...> slots;
  std::string failure;
  const auto declared = std::forward_as_tuple(params...);
  const auto step = [&](auto& slot, const auto& param) {
    auto resolved = resolve(call, param);
    if (!resolved) {
      failure = std::move(resolved.error());
      return false;
    }
    slot.emplace(std::move(*resolved));
    return true;
  };
  const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (step(std::get<I>(slots), std::get<I>(declared)) && ...);
  }(std::index_sequence_for<P...>{});
  if (!complete) return std::unexpected(std::move(failure));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<typename Resolved<P>::type...>(std::move(*std::get<I>(slots))...);
  }(std::index_sequence_for<P...>{});
}

}  // namespace detail

// An immediate command: resolves, runs `body` and replies before returning.
template <class Body, class... P>
void run_immediate(std::string_view command, const CommandContext& context, Invocation&& call, Body&& body,
                   const P&... params) {
  const Invocation held = std::move(call);
  const AppHandle handle(held.window.app, context.states);
  const CallView view{command, held.payload, handle, held.window, &held.headers};
  auto resolved = detail::resolve_all(view, params...);
  if (!resolved) {
    held.reply.reject(base::json::Value(std::move(resolved.error())));
    return;
  }
  answer(held.reply, std::apply(body, std::move(*resolved)));
}

// A task command: the invocation moves into a task on the runtime; `body` gets a TaskReply first.
template <class Body, class... P>
void run_task(std::string_view command, const CommandContext& context, Invocation&& call, Body body,
              P... params) {
  base::AsyncRuntime* runtime = context.runtime;
  const platform::shell::StateRegistry* states = context.states;
  // Without a runtime the call is dropped, which the bridge answers as ended without an answer.
  if (runtime == nullptr) return;
  runtime->spawn([command, runtime, states, call = std::move(call), body = std::move(body),
                  declared = std::make_tuple(std::move(params)...)]() mutable {
    const AppHandle handle(call.window.app, states);
    const CallView view{command, call.payload, handle, call.window, &call.headers};
    auto resolved = std::apply([&](const auto&... p) { return detail::resolve_all(view, p...); }, declared);
    if (!resolved) {
      call.reply.reject(base::json::Value(std::move(resolved.error())));
      return;
    }
    std::apply(body, std::tuple_cat(std::make_tuple(TaskReply(call.reply, runtime)), std::move(*resolved)));
  });
}

}  // namespace kivo::app::commands

namespace kivo::app::commands {

// One command's binding: takes the invocation and replies now or from its task.
using Binding = void (*)(const CommandContext& context, Invocation&& call);

}  // namespace kivo::app::commands
