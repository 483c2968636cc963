#pragma once
// Compiling one song variation into its playable form.
//
// Pure; any control thread. All musical decisions (voicing, major/minor colouring, inheritance from
// the first variation, default patterns, loop rounding, note lengths, the step grid) are made here
// so that playback walks sorted, bounded lists.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-dsp/song.h"

namespace kivo::dsp::song {

inline constexpr std::size_t kMaxChords = 256;
inline constexpr std::size_t kMaxLayerNotes = 1024;
inline constexpr std::size_t kMaxSteps = 1024;
inline constexpr float kMaxLoopBeats = 512.0f;
inline constexpr std::size_t kMaxRhythmSteps = 64;

// `base` is the song's first variation (the variation itself for the first); `key_pc` and `scale`
// the song's key and scale as validation read them.
std::expected<PreparedVariation, std::string> compile_variation(const SongDocument& song, const SongVariation& base,
                                                                const SongVariation& variation, std::int32_t key_pc,
                                                                Scale scale);

// "variation '<id>': <message>"
std::string format_variation_error(std::string_view variation_id, std::string_view message);

// Stable sort by start.
void sort_note_events(std::vector<NoteEvent>& events);

}  // namespace kivo::dsp::song
