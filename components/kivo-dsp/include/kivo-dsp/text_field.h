#pragma once
// The visible-text check shared by the parameter checks and the preset documents. Pure function;
// any thread.

#include <cstddef>
#include <expected>
#include <string_view>

#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// The visible-text rule: `text` (UTF-8) holds `min_chars` to `max_chars` Unicode scalar values,
// both inclusive, and no C0 control (U+0000..U+001F), DEL (U+007F) or C1 control (U+0080..U+009F);
// tab, line feed and carriage return count as controls. Any other character, space included, is
// visible. Fails with kind `Invalid` and "{field} must contain {min} to {max} visible characters".
// A byte sequence that is not UTF-8 fails the same way.
std::expected<void, PresetValidationError> validate_text_field(std::string_view field,
                                                               std::string_view text,
                                                               std::size_t min_chars,
                                                               std::size_t max_chars);

}  // namespace kivo::dsp
