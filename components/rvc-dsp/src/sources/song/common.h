#pragma once
// Small helpers shared by the song reader, library, MIDI import and editor.

#include <array>
#include <string>
#include <string_view>

namespace kivo::dsp::song {

// " at line L column C" for the position just past the end of the text (1-based line, bytes into
// it), given with reading faults found after the JSON syntax itself was read.
std::string end_of_text_position(std::string_view text);

// Note names by pitch class, sharps only: "C", "C#", "D", ... "B".
inline constexpr std::array<std::string_view, 12> kSharpNoteNames{"C",  "C#", "D",  "D#", "E",  "F",
                                                                  "F#", "G",  "G#", "A",  "A#", "B"};

}  // namespace kivo::dsp::song
