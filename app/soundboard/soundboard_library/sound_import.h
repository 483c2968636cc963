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

// At start, under the library lock it takes: removes what killed imports left in the imports folder.
// Their temporaries (".import-<uuid>.tmp"), and the imported files ("<64 hex digits>.<extension>")
// that neither the library nor its backup names: a kill between the file's publication and the
// library's leaves one. Files are judged only when the library reads whole; other names are never
// touched. Each removal is logged. The number of files removed.
std::size_t remove_sound_import_leftovers(const SoundboardLibraryPaths& locations);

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
