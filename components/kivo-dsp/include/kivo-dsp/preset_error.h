#pragma once
// The error value of every preset reader and validator, and of the effect runtime's validation,
// compilation and parameter checks: a kind callers branch on and the message they show or log.
// The display text is the message alone.

#include <cstdint>
#include <string>

namespace kivo::dsp {

enum class PresetErrorKind : std::uint8_t {
  TooLarge,            // the bytes exceed the preset size cap
  Json,                // the bytes are not one well-formed JSON value
  UnsupportedSchema,   // not a preset document of this format
  UnsupportedVersion,  // a positive schema version this reader does not read
  Invalid,             // the document's structure or content is wrong
  UnknownEffect,       // an effect type id outside the known ids
  InvalidParams,       // parameters that do not fit their effect
  HashMismatch,        // a content hash that differs from the document's hash
};

struct PresetValidationError {
  PresetErrorKind kind = PresetErrorKind::Invalid;
  std::string message;

  const std::string& text() const noexcept { return message; }

  friend bool operator==(const PresetValidationError&, const PresetValidationError&) = default;
};

}  // namespace kivo::dsp
