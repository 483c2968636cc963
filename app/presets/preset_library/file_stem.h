#pragma once
// A safe file-name stem from a display name, for preset, voice and imported-sound files.
//
//   auto stem = kivo::app::sanitize_file_stem(" Dark Lord! ");   // "Dark Lord"
//   if (!stem) return fail(stem.error());                         // "Preset name cannot be empty"
//
// Keeps Unicode letters and digits (the Alphabetic property and the number categories), the space,
// "-" and "_"; drops everything else, including ill-formed UTF-8 bytes; stops after 64 kept
// characters; trims Unicode white space. The stem keeps its case and carries no extension.
// Refuses the empty name ("Preset name cannot be empty"), a name with nothing left ("Preset name
// contains no valid characters") and the twelve device names con, prn, aux, nul, com1-com4 and
// lpt1-lpt4 in any case ("'<stem>' is a reserved name and cannot be used"), which other systems
// cannot store as files and which the program keeps out for files it shares. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

namespace kivo::app {

std::expected<std::string, std::string> sanitize_file_stem(std::string_view name);

}  // namespace kivo::app
