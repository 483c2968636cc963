#pragma once
// Audio files imported into the soundboard library by content digest.
//
//   auto reply = add_sound_file_to_library(paths, "/home/me/Door_Knock-01.WAV");
//   // reply->outcome == "imported", reply->sound.id == "user-" + SHA-256 of the bytes
//   std::string json = sound_import_reply_json(*reply);   // {"sound":{...},"outcome":"imported"}
//
// The file is copied into the user sounds folder's "imports" as <digest>.<extension> while its
// SHA-256 is computed in the same pass. Content already in the library is reused (one file per
// digest); content of a trashed sound brings that sound back. One library transaction per import,
// under the library lock (library_loading.h): callers do not hold it. Blocks on the disk.
//
// Paths are opened without blocking and only regular files are read: a FIFO or device path is
// refused at once rather than hanging the caller (and any lock it holds).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kImportsFolder = "imports";
inline constexpr std::string_view kSoundTooLongForImport =
    "The selected sound is too long for the soundboard: it plays at most 10 minutes of 48 kHz stereo (57,600,000 samples)";

// The refusal of an import whose file no file dialog handed over.
inline constexpr std::string_view kSoundNotChosenText = "Failed to import the sound: choose the file in the file dialog";

struct SoundImportReply {
  SoundInfo sound{};
  std::string outcome{};  // "imported", "reused" or "restored"
};

// {"sound":<sound_info_json>,"outcome":"..."}
std::string sound_import_reply_json(const SoundImportReply& reply);

// The import transaction for a file already chosen. pool_only: the sound joins no board.
base::Result<SoundImportReply> import_sound_file(const SoundboardLibraryPaths& locations,
                                                 const std::filesystem::path& source, bool pool_only);

// Checks that the file opens and decodes as audio, then imports it onto the default board.
// Errors before the transaction: "Failed to open the selected sound file", "The selected file is
// not a readable audio file" (also for anything that is not a regular file), kSoundTooLongForImport
// when its header claims more than kMaxSoundSamples samples.
base::Result<SoundImportReply> add_sound_file_to_library(const platform::Paths& paths, const std::filesystem::path& source);

// Imports the file as a pool-only sound, without the audio check.
base::Result<SoundImportReply> add_sound_file_to_pool(const platform::Paths& paths, const std::filesystem::path& source);

struct SoundImportSweep {
  std::size_t removed = 0;    // unfinished import copies removed
  std::size_t recovered = 0;  // imported files the library names again
};

// At start, under the library lock it takes: what killed imports left, and the sounds a lost
// library no longer names. An import copies into a temporary (".import-<uuid>.tmp") and publishes
// it as "<64 hex digits>.<extension>" before the library names it, so only the temporaries show an
// import that did not finish: they are removed. A published file is a whole sound and is never
// removed: when the library loads (a missing library.v2.json is rebuilt from its backup) and no
// record names it, it is named again (add_unnamed_imported_sounds) and the library saved. Each
// removal and the recovery are logged; the outcome is kept for the page
// (last_sound_library_recovery). Other names are never touched.
SoundImportSweep remove_sound_import_leftovers(const SoundboardLibraryPaths& locations);

// What the last remove_sound_import_leftovers of this process gave back; zero before it runs.
std::size_t last_sound_library_recovery();

// Adds a record for each imported file ("imports/<64 hex digits>.<wav|mp3|ogg|flac>", a regular
// file) that no record of `document` names (trash and uninstalled community sounds included) and
// whose id ("user-" + the digest) and checksum no user sound has: the record of `earlier` (the
// backup) that names the file when there is one, else the record an import makes of it with the
// name "Imported sound". Each goes on the default board as an import puts it. Reads the folder and
// nothing else; the number of records added, in name order.
std::size_t add_unnamed_imported_sounds(const SoundboardLibraryPaths& locations, SoundboardOverlayV2& document,
                                        const SoundboardOverlayV2* earlier);

// Copies the source into a new file at `temporary` (created exclusively, synced) and returns the
// SHA-256 of the bytes copied, as 64 lower-case hexadecimal digits.
base::Result<std::string> copy_and_hash_sound_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& temporary);

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits.
base::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

struct ChecksumMatch {
  std::size_t index = 0;  // into user_sounds
  bool by_hashing = false;
};

// The first user sound with this content: a stored checksum of an imported sound, else the hash of
// the record's file. Errors: the path check's and the hashing's texts.
base::Result<std::optional<ChecksumMatch>> find_sound_by_checksum(const SoundboardOverlayV2& document,
                                                                  std::string_view digest,
                                                                  const SoundboardLibraryPaths& locations);

// The display name of an imported file: its stem with "_" and "-" as spaces, or "Imported sound".
std::string import_display_name(const std::filesystem::path& source);

}  // namespace kivo::app
