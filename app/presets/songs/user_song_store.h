#pragma once
// The user's own songs: one indented JSON file per song, <roaming data>/songs/<id>.json, loaded
// into the song library once per run and kept in step with it.
//
//   SongStore store = process_song_store(paths);
//   load_user_songs(store);                          // once per process, whoever comes first
//   auto entry = save_user_song(store, document);    // registers, then writes the file
//
// Loading reads every "<name>.json" of the folder (exactly that lower-case extension after the last
// dot, which may not be the name's first character), parses, validates and registers it; a file
// that fails is logged ("user song <path> skipped: <message>", warning, app.songs) and left on
// disk. A folder that does not exist or cannot be listed loads nothing, silently. The load first
// removes the temporaries that saves killed before their rename left in the folder. The load runs
// behind a once-only gate: the program's is the effect preset library's (process_user_songs_gate),
// so whichever of the song commands and the preset folders' resolution comes first loads the songs
// and everyone else waits for it.
//
// Saving registers first, then writes the file through the atomic writer, so a crash or a full disk
// never leaves a truncated song file behind; a registration whose write failed stays for the run.
// The folder holds at most 64 entries of any kind before a new song is refused.
//
// Any thread; the library's own lock serialises registrations, the store adds none.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "kivo-dsp/song_library.h"

namespace kivo::app {

inline constexpr std::size_t kMaxUserSongEntries = 64;

// The once-only load of the user's songs. The loader runs on the first run_once() of the gate,
// with that caller's folders; callers that arrive meanwhile wait for it to finish.
class UserSongsGate {
 public:
  explicit UserSongsGate(std::function<void(const platform::Paths&)> loader) : loader_(std::move(loader)) {}
  void run_once(const platform::Paths& paths);

 private:
  std::function<void(const platform::Paths&)> loader_;
  std::once_flag once_;
};

// The program's gate: its loader reads the user's songs folder into the process-wide song library
// (load_user_songs_from_folder).
UserSongsGate& process_user_songs_gate();

// Where the song commands find the folder, the library and the once-only gate.
struct SongStore {
  platform::Paths paths;
  dsp::SongLibrary* library = nullptr;
  UserSongsGate* gate = nullptr;
};

// The program's library and gate over `paths`.
SongStore process_song_store(const platform::Paths& paths);

// "<roaming data>/songs", or "Failed to get app data directory: ...".
std::expected<std::filesystem::path, std::string> user_songs_dir(const platform::Paths& paths);

// "user-" and the first 12 lower-case hexadecimal digits of a fresh version 4 UUID.
std::string new_user_song_id();

// At start, before any use of the store: removes the temporaries (".<id>.json.<uuid>.tmp") that
// saves killed before their publishing rename left in the songs folder. Reads no song. The number
// removed; a folder that is missing or cannot be listed counts as none.
std::size_t remove_user_song_temporaries(const platform::Paths& paths);

// The loader itself (no gate): every song file of the folder into `library`.
void load_user_songs_from_folder(const platform::Paths& paths, dsp::SongLibrary& library);

// Runs the store's gate.
void load_user_songs(const SongStore& store);

// The stored song's list entry. Failures: the folder's, "songs folder: ...", "You can keep up to 64
// songs. Delete one first.", the library's refusal, "could not save the song: ...", "the song was
// not registered".
std::expected<dsp::SongSummary, std::string> save_user_song(const SongStore& store, const dsp::SongDocument& song);

// Deletes the song's file when there is one and unregisters the id. `id` must already be a valid
// user song id. Failures: the folder's, "could not delete the song: ...".
std::expected<void, std::string> remove_user_song(const SongStore& store, std::string_view id);

// The indented file text of a song (no final line break).
std::string user_song_file_text(const dsp::SongDocument& song);

}  // namespace kivo::app
