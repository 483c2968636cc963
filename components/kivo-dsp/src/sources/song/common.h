#pragma once
// Small helpers shared by the song reader, library, MIDI import and editor.

#include <array>
#include <string>
#include <string_view>

#include "kivo-dsp/song.h"

namespace kivo::dsp::song {

// " at line L column C" for the position just past the end of the text (1-based line, bytes into
// it), given with reading faults found after the JSON syntax itself was read.
std::string end_of_text_position(std::string_view text);

// Note names by pitch class, sharps only: "C", "C#", "D", ... "B".
inline constexpr std::array<std::string_view, 12> kSharpNoteNames{"C",  "C#", "D",  "D#", "E",  "F",
                                                                  "F#", "G",  "G#", "A",  "A#", "B"};

// The variations the MIDI import and the editor add after "main": "calm" plays at 0.85 of the
// tempo with silent drums; the parallel mode plays the song in the other of major and minor.
inline SongVariation calm_variation() {
  SongVariation calm;
  calm.id = "calm";
  calm.label = "Calm";
  calm.tempo_scale = 0.85f;
  calm.noise = LayerSpec(std::in_place_index<0>, std::string());
  return calm;
}

inline SongVariation parallel_mode_variation(bool minor_song) {
  SongVariation parallel;
  parallel.id = minor_song ? "major" : "minor";
  parallel.label = minor_song ? "Major" : "Minor";
  parallel.mode = minor_song ? VariationMode::kMajor : VariationMode::kMinor;
  return parallel;
}

}  // namespace kivo::dsp::song
