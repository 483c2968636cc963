#pragma once
// The scene catalogue's checks over any text, so a broken catalogue can be fed to them; the program
// itself only loads its built-in text.

#include <string_view>

#include "kivo-dsp/scene_catalogue.h"

namespace kivo::dsp {

// Parses and checks a catalogue text with the rules of load_builtin_scene_catalogue.
base::Result<SceneCatalogue> parse_scene_catalogue(std::string_view text);

// True for the nine procedural bed names, exactly and case-sensitively.
bool is_procedural_bed_name(std::string_view name);

}  // namespace kivo::dsp
