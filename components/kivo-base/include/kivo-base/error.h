#pragma once
// Failures as values.
//
// Every fallible operation of Kivo Daze returns `Result<T>`, a `std::expected` whose error is an
// `Error`: an optional upper-snake code and the sentence shown to the user or written to the log.
// User-facing texts put the code in brackets before the sentence,
//   "[AUDIO_ROUTE_STOP_FAILED] Kivo Daze could not stop the current audio setup. ..."
// and callers classify a failure by the bracketed codes its text carries, so the texts are part
// of the interface and are never reworded on the way up.
//
// Thread-safe: plain values, no shared state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::base {

struct Error {
  std::string code;     // upper snake case ("AUDIO_DEVICE_NOT_FOUND"), empty for a plain sentence
  std::string message;  // the sentence, without the bracketed code

  // "[CODE] message", or the message alone when there is no code.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A failure without a code; the message is the whole text.
std::unexpected<Error> fail(std::string message);
// A failure whose text is "[code] message".
std::unexpected<Error> fail(std::string code, std::string message);

// One bracketed tag of a text: "[WORKER_TIMEOUT]" has name "WORKER_TIMEOUT" and no value,
// "[AUDIO_ROUTE_ROLE=input]" has name "AUDIO_ROUTE_ROLE" and value "input".
struct BracketedTag {
  std::string_view name;
  std::optional<std::string_view> value;

  friend bool operator==(const BracketedTag&, const BracketedTag&) = default;
};

// True for a non-empty run of 'A'..'Z', '0'..'9' and '_' that starts with a letter.
bool is_upper_snake_code(std::string_view text);

// Every tag of the text, in order, wherever it stands: a '[', an upper-snake name, optionally '='
// and a value without brackets, then ']'. Brackets around anything else are not tags.
// The views point into `text`.
std::vector<BracketedTag> bracketed_tags(std::string_view text);

// The code of a text that begins with a bracketed upper-snake code without a value
// ("[CODE] sentence" or "[CODE][DETAIL=x] sentence"); none otherwise. Points into `text`.
std::optional<std::string_view> leading_code(std::string_view text);

// Splits "[CODE] sentence" into an Error; a text without a leading code becomes a plain message.
Error error_from_text(std::string_view text);

}  // namespace kivo::base
