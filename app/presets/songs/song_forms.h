#pragma once
// The JSON forms the song commands hand out: a song's list entry and the song list.
//
//   std::string entry = kivo::app::song_list_entry_json(*library.lookup(id));
//   std::string list = kivo::app::song_list_json(library.list());   // already in list order
//
// A list entry is compact with camelCase keys in this order: id, title, style ("" when none),
// bundled, origin, author, licence, melody, key, scale, tempoBpm (shortest f32, 120.0; null when
// not finite), variations ([{id, label}] in document order) and timbres (five names: chords, bass,
// lead, pulse, noise). Song documents themselves are written by SongDocument::serialize.
//
// Pure; any thread.

#include <string>
#include <vector>

#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/song_library.h"

namespace kivo::app {

void write_song_list_entry(base::json::TextWriter& out, const dsp::SongSummary& entry);
std::string song_list_entry_json(const dsp::SongSummary& entry);
std::string song_list_json(const std::vector<dsp::SongSummary>& entries);

}  // namespace kivo::app
