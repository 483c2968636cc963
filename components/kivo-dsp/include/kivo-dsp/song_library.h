#pragma once
// The song library: the one registry of playable songs by id.
//
//   auto& library = kivo::dsp::SongLibrary::instance();
//   auto prepared = library.add_song(document);          // serializes and validates, then registers
//   auto songs = library.list();                          // bundled first, then by title
//   kivo::dsp::load_bundled_songs(library, bundled_presets_dir);
//
// Each entry holds the document, its prepared song and the bundled mark. Bundled songs come from
// the manifest "songs/manifest.json" of the bundled presets folder and cannot be changed or removed;
// user songs and songs embedded in presets come through add_song (at most 256 entries). Nothing is
// kept on disk. Shares handed out (documents, prepared songs) are immutable and outlive removal.
//
// Thread-safe: one lock guards the map, held only for a look-up or a change; serializing,
// validating and file reading happen outside it. A holder that failed does not make the library
// unusable. Not for the audio thread (it locks and allocates).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-dsp/song.h"

namespace kivo::dsp {

inline constexpr std::size_t kMaxLibrarySongs = 256;

struct SongVariationSummary {
  std::string id;
  std::string label;
};

// What the front end shows for one song, in the order of its reply keys.
struct SongSummary {
  std::string id;
  std::string title;
  std::string style;
  bool bundled = false;
  SongOrigin origin = SongOrigin::kKivo;
  std::string author;
  std::string licence;
  std::string melody;
  std::string key;
  std::string scale;
  float tempo_bpm = 0.0f;
  std::vector<SongVariationSummary> variations;
  std::array<Timbre, kSongLayerCount> timbres{};  // resolved by the first variation
};

class SongLibrary {
 public:
  SongLibrary();
  ~SongLibrary();
  SongLibrary(const SongLibrary&) = delete;
  SongLibrary& operator=(const SongLibrary&) = delete;

  // The process-wide library, created empty on first use.
  static SongLibrary& instance();

  // Registers a user song: "song exceeds 32768 bytes" when its written form is longer, the
  // validator's message, "'<id>' is a bundled song id" for a different document under a bundled id,
  // "the song library is full" for a new id at 256 entries. An equal document changes nothing and
  // returns the registered prepared song.
  std::expected<std::shared_ptr<const PreparedSong>, std::string> add_song(const SongDocument& document);

  // Registers a bundled song, replacing any entry of its id; no limit check.
  void register_bundled(SongDocument document, std::shared_ptr<const PreparedSong> prepared);

  bool is_bundled(std::string_view id) const;
  std::optional<SongDocument> get(std::string_view id) const;
  std::shared_ptr<const PreparedSong> prepared(std::string_view id) const;
  // Removes a user song; unknown and bundled ids are left alone.
  void remove(std::string_view id);
  std::optional<SongSummary> lookup(std::string_view id) const;
  // Bundled songs first, then by the bytes of the full lower-case titles, then by id.
  std::vector<SongSummary> list() const;
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Loads the bundled song set of a bundled presets folder into the library: nothing when
// "songs/manifest.json" is not a regular file; otherwise each manifest entry in order (file name
// checked before any file access, SHA-256 compared in lower case, read, id compared, validated,
// registered). The first failure ends the load, songs registered before it stay. Returns how many
// songs were registered.
std::expected<std::size_t, std::string> load_bundled_songs(SongLibrary& library,
                                                           const std::filesystem::path& bundled_presets_dir);
// The same into the process-wide library.
std::expected<std::size_t, std::string> load_bundled_songs(const std::filesystem::path& bundled_presets_dir);

}  // namespace kivo::dsp
