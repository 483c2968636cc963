/*
 * Keeps the songs folder and the in-memory song library in step. The load goes through a gate once
 * per process and turns each readable song file into a registration; saving and removing then
 * change both sides for one song. Neither of them runs the gate, so a caller that needs the stored
 * songs registered calls load_user_songs first. Saving and removing return their failures as
 * messages, while a bad file met by the load is only logged.
 */
#include "app/presets/songs/user_song_store.h"

#include <system_error>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/temporaries.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/uuid.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// Only the text after the last dot counts: "a.b.json" passes, while ".json" (dot at 0), "a.JSON"
// and a temporary ending in ".tmp" do not.
bool is_song_file_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

std::string song_file_error_text(const std::error_code& error) { return platform::system_error_text(error.value()); }

}  // namespace

SongStore process_song_store(const platform::Paths& paths) {
  return SongStore{paths, &dsp::SongLibrary::instance(), &process_user_songs_gate()};
}

std::expected<fs::path, std::string> user_songs_dir(const platform::Paths& paths) {
  const auto app_data = paths.roaming_data_dir();
  if (!app_data) {
    return std::unexpected(
        std::string("Failed to get app data directory: neither XDG_DATA_HOME nor HOME names an absolute folder"));
  }
  return *app_data / "songs";
}

std::string new_user_song_id() {
  std::string hex;
  for (const char c : base::uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  // A UUID starting 01234567-89ab-4 gives user-0123456789ab. The cut falls just before the version
  // digit, so the fixed 4 is never part of an id.
  return "user-" + hex.substr(0, 12);
}

std::size_t remove_user_song_temporaries(const platform::Paths& paths) {
  const auto folder = user_songs_dir(paths);
  return folder ? base::remove_stale_temporaries_in(*folder) : 0;
}

void load_user_songs_from_folder(const platform::Paths& paths, dsp::SongLibrary& library) {
  const auto folder = user_songs_dir(paths);
  if (!folder) return;
  // A save killed before its rename while the process ran on: the start's sweep came before it.
  (void)base::remove_stale_temporaries_in(*folder);
  std::error_code error;
  fs::directory_iterator it(*folder, error);
  if (error) return;
  const auto log = base::logger("app.songs");
  // This form of increment reports through the error code instead of throwing. If listing fails
  // midway the load ends, and the songs registered so far stay.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    if (!is_song_file_name(it->path().filename().native())) continue;
    const fs::path path = it->path();
    auto skipped = [&](const std::string& message) {
      log->warn("user song {} skipped: {}", path.string(), message);
    };
    // The cap bounds what one file can bring into memory. A file that fails here, in parsing or in
    // registration costs only itself, and the loop goes on.
    auto bytes = base::read_file_capped(path, dsp::kMaxSongBytes);
    if (!bytes) {
      if (std::holds_alternative<base::CappedReadError::TooLarge>(bytes.error().kind)) {
        skipped(fmt::format("song exceeds {} bytes", dsp::kMaxSongBytes));
      } else {
        skipped(bytes.error().text());
      }
      continue;
    }
    auto song = dsp::parse_song_document(*bytes);
    if (!song) {
      skipped(song.error());
      continue;
    }
    if (auto added = library.add_song(*song); !added) skipped(added.error());
  }
}

void load_user_songs(const SongStore& store) { store.gate->run_once(store.paths); }

std::string user_song_file_text(const dsp::SongDocument& song) {
  base::json::TextWriter out(base::json::Layout::kPretty);
  song.serialize(out);
  return out.take();
}

std::expected<dsp::SongSummary, std::string> save_user_song(const SongStore& store, const dsp::SongDocument& song) {
  auto folder = user_songs_dir(store.paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  base::create_own_folders(*folder, error);
  if (error) return std::unexpected("songs folder: " + song_file_error_text(error));

  // Songs and other entries count alike. A listing that fails resets the count to 0, so the limit
  // then refuses nothing.
  std::size_t count = 0;
  {
    std::error_code listing;
    fs::directory_iterator it(*folder, listing);
    for (; !listing && it != fs::directory_iterator(); it.increment(listing)) ++count;
    if (listing) count = 0;
  }
  const fs::path path = *folder / (song.id + ".json");
  std::error_code lookup;
  const bool exists = fs::symlink_status(path, lookup).type() != fs::file_type::not_found && !lookup;
  // Overwriting adds no entry, so with 64 entries a song whose file exists can still be saved,
  // while a new id is refused.
  if (!exists && count >= kMaxUserSongEntries) {
    return std::unexpected(fmt::format("You can keep up to {} songs. Delete one first.", kMaxUserSongEntries));
  }

  // A song the library refuses returns here before its file is written, so an earlier file of the
  // same id keeps its content.
  if (auto added = store.library->add_song(song); !added) return std::unexpected(std::move(added.error()));
  if (auto written = base::write_file_atomic(path, user_song_file_text(song), 0644); !written) {
    return std::unexpected("could not save the song: " + written.error().text());
  }
  auto entry = store.library->lookup(song.id);
  if (!entry) return std::unexpected(std::string("the song was not registered"));
  return std::move(*entry);
}

std::expected<void, std::string> remove_user_song(const SongStore& store, std::string_view id) {
  auto folder = user_songs_dir(store.paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path path = *folder / (std::string(id) + ".json");
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found && !error) {
    // A false result without an error means the file vanished after the check, which is as good as
    // deleted. A real failure returns before the library is touched, so the song stays registered
    // while its file remains.
    if (!fs::remove(path, error) && error) return std::unexpected("could not delete the song: " + song_file_error_text(error));
  }
  store.library->remove(id);
  return {};
}

void UserSongsGate::run_once(const platform::Paths& paths) {
  // The flag is set only when the loader returns; if it throws, the next caller runs it again. The
  // loader must not call run_once on this same gate, which would deadlock.
  std::call_once(once_, [this, &paths] {
    if (loader_) loader_(paths);
  });
}

UserSongsGate& process_user_songs_gate() {
  // Constructed in place on the first call, since a once_flag can be neither copied nor moved.
  // Creating the gate loads nothing.
  static UserSongsGate gate{
      [](const platform::Paths& paths) { load_user_songs_from_folder(paths, dsp::SongLibrary::instance()); }};
  return gate;
}

}  // namespace kivo::app
