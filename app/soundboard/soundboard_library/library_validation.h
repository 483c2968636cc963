#pragma once
// The one consistency check of the library document, run after every read, before every write and
// at the end of the legacy migration, and the check of a shortcut key combination.
//
//   if (auto checked = validate_soundboard_library(document); !checked) return checked;  // first rule that fails
//   auto combination = parse_shortcut_combination(" Ctrl+Shift+K ");                    // "Ctrl+Shift+K"
//
// Ids and combinations compare byte for byte; "blank" is empty after trimming Unicode white space
// (the stored value itself is not trimmed). Pure functions; any thread.

#include <string>
#include <string_view>

#include "app/soundboard/soundboard_library/library_document.h"
#include "kivo-base/error.h"

namespace kivo::app {

// Nothing when consistent; otherwise the text of the first rule that fails.
base::Result<void> validate_soundboard_library(const SoundboardOverlayV2& document);

// The trimmed text (1 to 64 bytes of "!".."~", 1 to 4 non-empty parts joined by "+"), or
// "Soundboard shortcut is invalid".
base::Result<std::string> parse_shortcut_combination(std::string_view text);

// A board name's normal form: the pieces between runs of white space joined by one space.
std::string normalize_board_name(std::string_view name);

}  // namespace kivo::app
