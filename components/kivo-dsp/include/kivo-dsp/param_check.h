#pragma once
// The safety check every effect parameter value passes before it is applied or stored: a plain,
// bounded JSON value with no file paths or URLs in its texts and no oversized containers.
//
//   if (auto ok = kivo::dsp::validate_param_value(params, "effect params"); !ok) return ok;
//
// The label names the value in messages ("effect params contains a path or URL"). The path test is
// a deny-list of obvious forms; it does not make a text safe to open. No effect turns a string
// parameter into a path or URL: texts that name assets are looked up in fixed tables.
//
// Pure; any thread.

#include <expected>
#include <string_view>

#include "kivo-base/json.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// Walks `value` depth first (object entries in key order) and fails with kind `InvalidParams` at the
// first breach:
//   number beyond ±1000000, NaN or infinite   "{label} is not a bounded finite number"
//   text of more than 128 characters or with a control character
//                                             "{label} must contain 0 to 128 visible characters"
//   text with "://", "../" or "..\", or one that starts with "/" or "\"
//                                             "{label} contains a path or URL"
//   array of more than 64 elements            "{label} contains an oversized array"
//   object of more than 64 entries            "{label} contains an oversized object"
//   key of 0 or more than 64 characters, or with a control character
//                                             "parameter key must contain 1 to 64 visible characters"
//   key with a byte outside A-Z a-z 0-9 - . / : _
//                                             "parameter key contains unsupported characters"
// Nested values are reported under the same `label`.
std::expected<void, PresetValidationError> validate_param_value(const base::json::Value& value,
                                                                std::string_view label);

}  // namespace kivo::dsp
