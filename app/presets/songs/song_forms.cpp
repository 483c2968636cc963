/*
 * Turns song summaries into compact JSON text. One function writes a single entry into a writer
 * that the caller owns, and the two string-returning functions wrap it, so a song has the same
 * form alone and inside the list.
 */
#include "app/presets/songs/song_forms.h"

namespace kivo::app {

// Keys come out in call order, so moving a key and value pair changes the emitted text. Exactly
// one complete object is written, so call this where the writer expects a value, such as inside an
// open array.
void write_song_list_entry(base::json::TextWriter& out, const dsp::SongSummary& entry) {
  out.begin_object();
  out.key("id");
  out.string(entry.id);
  out.key("title");
  out.string(entry.title);
  out.key("style");
  out.string(entry.style);
  out.key("bundled");
  out.boolean(entry.bundled);
  out.key("origin");
  out.string(dsp::song_origin_name(entry.origin));
  out.key("author");
  out.string(entry.author);
  out.key("licence");
  out.string(entry.licence);
  out.key("melody");
  out.string(entry.melody);
  out.key("key");
  out.string(entry.key);
  out.key("scale");
  out.string(entry.scale);
  out.key("tempoBpm");
  out.f32(entry.tempo_bpm);
  out.key("variations");
  out.begin_array();
  for (const dsp::SongVariationSummary& variation : entry.variations) {
    out.begin_object();
    out.key("id");
    out.string(variation.id);
    out.key("label");
    out.string(variation.label);
    out.end_object();
  }
  out.end_array();
  out.key("timbres");
  out.begin_array();
  for (const dsp::Timbre timbre : entry.timbres) out.string(dsp::timbre_name(timbre));
  out.end_array();
  out.end_object();
}

std::string song_list_entry_json(const dsp::SongSummary& entry) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  write_song_list_entry(out, entry);
  return out.take();
}

// The vector's order is kept, and an empty vector gives [].
std::string song_list_json(const std::vector<dsp::SongSummary>& entries) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_array();
  for (const dsp::SongSummary& entry : entries) write_song_list_entry(out, entry);
  out.end_array();
  return out.take();
}

}  // namespace kivo::app
