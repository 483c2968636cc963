#pragma once
// The fast-voice runtime's error: a message and, where an operating-system or inference-runtime
// failure lies underneath, that failure's text as its cause.
//
//   auto bundle = kivo::beatrice::load_beatrice_bundle(dir);
//   if (!bundle) log(bundle.error().display_alternate());  // "load /v/pitch.onnx: No such file"
//
// The runtime's errors carry no code: the application's load path turns them into its own.

#include <expected>
#include <optional>
#include <string>

namespace kivo::beatrice {

struct Error {
  std::string message;
  std::optional<std::string> cause;

  // The message alone.
  const std::string& display() const { return message; }
  // The chain: "message: cause", or the message when there is no cause.
  std::string display_alternate() const { return cause ? message + ": " + *cause : message; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::optional<std::string> cause = std::nullopt) {
  return std::unexpected(Error{std::move(message), std::move(cause)});
}

}  // namespace kivo::beatrice
