#pragma once
// The strict JSON layer every component reads and writes JSON with.
//
//   auto doc = kivo::base::json::parse(bytes);           // Value or ParseError
//   if (!doc) return fail(doc.error().text());            // "expected value at line 1 column 1"
//   std::string out = kivo::base::json::write_pretty(*doc);
//
// The value model is nlohmann::json as it comes: null, boolean, number (non-negative integer,
// negative integer or 64-bit float kept apart: "1.0" is a float, "1" an unsigned integer, "-1" a
// signed one), string, array, object. An object holds each key once and visits its members in
// ascending byte order of their keys. Parsing runs on nlohmann's SAX interface under our own handler,
// which reports failures with the reader messages the documents of this program quote ("expected
// value", "EOF while parsing a value", "trailing characters", "recursion limit exceeded",
// "duplicate field `x`", ...) and their 1-based line and column.
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::base::json {

using Value = nlohmann::json;

// Arrays and objects nest at most this deep; the next level fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

enum class DuplicateKeys {
  kLastWins,          // a repeated key keeps its last value
  kRefuse,            // a repeated key in any object fails with "duplicate field `x`"
  kRefuseAtTopLevel,  // only the outermost object refuses repeats; nested objects keep the last
  kByPlace,           // ReadOptions::duplicate_rule decides for each object
};

// What a repeated key does to the object that holds it.
enum class DuplicateAction {
  kLastWins,       // the key keeps its last value
  kRefuse,         // the parse fails with "duplicate field `x`"
  kReplaceByNull,  // the whole object reads as null (lenient records then take their defaults)
};

// The place of an object: the keys that lead to it from the outermost value, "" for an array
// element ({} for the outermost object, {"ui", "window_behavior"} for that member's object).
using DuplicateRule = std::function<DuplicateAction(std::span<const std::string> place)>;

struct ReadOptions {
  ReadOptions() = default;
  ReadOptions(DuplicateKeys keys, DuplicateRule rule = {}) : duplicate_keys(keys), duplicate_rule(std::move(rule)) {}

  DuplicateKeys duplicate_keys = DuplicateKeys::kLastWins;
  DuplicateRule duplicate_rule;  // used with kByPlace
};

struct ParseError {
  std::string message;  // the reason alone: "trailing characters"
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes into the line; 0 when the input ends before the line has any

  // "<message> at line L column C"
  std::string text() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Parses exactly one JSON value; after it only space, tab, line feed and carriage return may follow.
// The bytes are taken as they are: a byte-order mark is not skipped. Strings must be valid UTF-8.
// An integer beyond the 64-bit range reads as a float, and so does "-0" (as -0.0). A float beyond
// the f64 range fails with "number out of range". A refused duplicate key is reported after the
// key and the blanks that follow it.
std::expected<Value, ParseError> parse(std::string_view text, const ReadOptions& options = {});

// ---- Reader messages -------------------------------------------------------------------------
// The texts a typed reader gives about a value it refuses. None carries a position.

// How a value is named in messages: "null", "boolean `true`", "integer `5`", "integer `-3`",
// "floating point `0.5`" (the writer's f64 form: "3.0", "1e39", "1e-7"), "string \"a\\\"b\""
// (quote and backslash escaped, as are tab, CR, LF and NUL by name and other control characters as
// "\u{1f}"), "sequence", "map".
std::string describe(const Value& value);

std::string invalid_type(const Value& found, std::string_view expected);   // "invalid type: <found>, expected <what>"
std::string invalid_value(const Value& found, std::string_view expected);  // "invalid value: <found>, expected <what>"
std::string missing_field(std::string_view key);                            // "missing field `key`"
std::string duplicate_field(std::string_view key);                          // "duplicate field `key`"
// "unknown field `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`" /
// "..., expected `a`" / "unknown field `x`, there are no fields" for an empty list.
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "invalid length <n>, expected <what>"
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace kivo::base::json
