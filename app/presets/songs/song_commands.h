#pragma once
// The song commands: list, read, make in the song editor, import from MIDI, delete, the editor's
// choices, and putting a chosen song into a voice graph document.
//
//   register_songs_commands(registry);   // once, from the application's command list
//
//   SongStore store = process_song_store(paths);
//   auto entry = create_song(store, input, std::nullopt);         // a new "user-…" song
//   auto graph = graph_document_use_song(store, document, "user-0123456789ab");
//
// Every command but delete_song first loads the user's songs (once per run). list_songs,
// get_song_document, create_song, delete_song, song_editor_options and graph_document_use_song
// run on the dispatching thread; import_midi_song is a task that reads and converts the file on the
// blocking pool. Failures are plain message strings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/presets/songs/user_song_store.h"
#include "kivo-base/json.h"
#include "kivo-dsp/song_editor.h"

namespace kivo::app {

inline constexpr std::uint64_t kMaxMidiFileBytes = 2'097'152;

// The song editor's input, read with the ten members title, key, scale, tempoBpm, progression,
// arp, bass, drums, melody (default "") and timbres (default []); any other member is refused with
// the ten names in this order, and null is a wrong type even for the defaulted two.
struct SongSpecArg {
  dsp::SimpleSongSpec song;
  static std::expected<SongSpecArg, std::string> deserialize(const base::json::Value& value);
};

// The JSON array of every registered song's list entry, built-in songs first.
std::string list_songs(const SongStore& store);
// The compact song document, or "Song not found: <id>".
std::expected<std::string, std::string> get_song_document(const SongStore& store, std::string_view id);
// Failures: "Only your own songs can be changed.", parse_song_editor_text's and save_user_song's.
std::expected<dsp::SongSummary, std::string> create_song(const SongStore& store, const dsp::SimpleSongSpec& input,
                                                         const std::optional<std::string>& id);
// Failure: "Bundled songs cannot be deleted." for a built-in, non-"user-" or malformed id, and
// remove_user_song's.
std::expected<void, std::string> delete_song(const SongStore& store, std::string_view id);
// The editor's choice lists: arps, basses, drums, progressions, timbres, layers.
std::string song_editor_options_json();

// The steps of import_midi_song before the file is read: the file's size (at most 2 MiB) and the
// title (the file name without its last extension when none is given).
struct MidiImportPlan {
  std::string id;
  std::string title;
};
std::expected<MidiImportPlan, std::string> plan_midi_import(const std::filesystem::path& path,
                                                            const std::optional<std::string>& title);
// Reads and converts the file (blocking), then stores it.
std::expected<dsp::SongDocument, std::string> read_midi_song(const std::filesystem::path& path, const MidiImportPlan& plan);
// All of import_midi_song on the calling thread.
std::expected<dsp::SongSummary, std::string> import_midi_song(const SongStore& store, const std::filesystem::path& path,
                                                              const std::optional<std::string>& title);

// The document with every song layer singing `song_id`, the user song embedded, song macros
// rescaled, no content hash, validated again. Failures: "invalid voice graph: ...", "Song not
// found: <id>", "This voice has no song layers.", the validation's message.
std::expected<base::json::Value, std::string> graph_document_use_song(const SongStore& store,
                                                                      const base::json::Value& document,
                                                                      std::string_view song_id);

void register_songs_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
