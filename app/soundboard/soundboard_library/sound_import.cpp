/*
 * Brings sound files into the managed imports folder and keeps the library document in step with
 * them. An import copies the source to a temporary while hashing it, and the digest then decides
 * the outcome: a known sound is reused, a trashed one restored, anything else published under its
 * digest and recorded. The library lock is held from loading the document to saving it, so no
 * other holder can change it in between. A clean-up pass under the same lock removes leftover
 * temporaries and gives records back to published files that the document no longer names. Its
 * last count is kept for later queries under a separate mutex.
 */
#include "app/soundboard/soundboard_library/sound_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>
#include <optional>
#include <system_error>
#include <utility>

#include "app/soundboard/soundboard_library/decoded_sound_cache.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/sha256.h"
#include "kivo-base/temporaries.h"
#include "kivo-base/unicode.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Copying and hashing go through one buffer of this size, so memory use does not grow with the
// sound file.
constexpr std::size_t kCopyChunkBytes = 65536;

// Reads up to the buffer's size; interrupted reads are repeated. -1 on any other error.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    // A short write is no error: if 4096 of 65536 bytes went out, the loop carries on with the
    // other 61440. A result of zero counts as failure, as repeating it might never end.
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The extension after the file name's last dot (not a leading one), ASCII lower-cased.
std::string import_extension(const fs::path& source) {
  const std::string name = source.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // "Song.MP3" gives "mp3". ".wav" and "song" have no extension, and "song." gives an empty one as
  // well.
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  // The extension is quoted in the unsupported-format error, so bytes that are not UTF-8 are
  // dropped here.
  if (!base::is_valid_utf8(extension)) return {};
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return extension;
}

bool is_accepted_extension(std::string_view extension) {
  // Compares lower case only. import_extension has already lowered its result; a name read back
  // from the imports folder is taken as it stands, so "WAV" does not pass there.
  return extension == "wav" || extension == "mp3" || extension == "ogg" || extension == "flac";
}

// For clean-up on paths that already have a result to return: a failed removal must not replace
// that result, and a file that is already gone is fine.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The pointer leads into `resolved` and lasts only as long as that library does; null when no
// sound has the id.
const SoundInfo* find_sound(const SoundLibrary& resolved, std::string_view id) {
  const auto found = std::find_if(resolved.sounds.begin(), resolved.sounds.end(), [&](const SoundInfo& s) { return s.id == id; });
  return found == resolved.sounds.end() ? nullptr : &*found;
}

// The pointer is good until user_sounds next grows or shrinks; null when the id is not among the
// user sounds.
SoundRecord* find_user_sound(SoundboardOverlayV2& document, std::string_view id) {
  const auto found = std::find_if(document.user_sounds.begin(), document.user_sounds.end(),
                                  [&](const SoundRecord& s) { return s.id == id; });
  return found == document.user_sounds.end() ? nullptr : &*found;
}

base::Result<SoundImportReply> reuse_sound(const SoundboardLibraryPaths& locations, const SoundLibrary& catalogue,
                                           SoundboardOverlayV2& document, const ChecksumMatch& match,
                                           std::string_view digest, bool pool_only) {
  SoundRecord& record = document.user_sounds[match.index];
  const std::string id = record.id;
  bool changed = false;
  // Reuse only ever promotes: a normal import puts a pool-only sound on the default board, while a
  // pool import of a sound already on boards leaves it there.
  if (!pool_only && record.pool_only) {
    record.pool_only = false;
    const std::size_t count = document.placements.size();
    const auto order = static_cast<std::uint32_t>(count);
    document.placements.push_back(SoundPlacement{placement_id(id, kDefaultBoardId), id, std::string(kDefaultBoardId), order});
    changed = true;
  }
  if (match.by_hashing) {
    // Stores the digest that had to be computed from the file, so the next search compares strings
    // instead of reading the file again.
    if (auto* source = std::get_if<UserImportSource>(&record.source)) source->checksum_sha256 = std::string(digest);
    changed = true;
  }
  // Importing an already complete sound a second time writes nothing to disk.
  if (changed) {
    if (auto saved = save_soundboard_library(locations, document); !saved) return std::unexpected(std::move(saved.error()));
  }
  const SoundLibrary resolved = build_soundboard_view(catalogue, document);
  const SoundInfo* sound = find_sound(resolved, id);
  if (sound == nullptr) return base::fail("The existing sound placement is missing");
  return SoundImportReply{*sound, "reused"};
}

base::Result<SoundImportReply> place_new_file(const SoundboardLibraryPaths& locations, const SoundLibrary& catalogue,
                                              SoundboardOverlayV2& document, const fs::path& source,
                                              const fs::path& temporary, const std::string& digest,
                                              const std::string& extension, bool pool_only) {
  // The name comes from the content, so equal bytes with the same extension lead to the same file,
  // and the user's own file name never becomes part of the managed path.
  const std::string relative_path = std::string(kImportsFolder) + "/" + digest + "." + extension;
  const fs::path final_path = locations.user_dir / kImportsFolder / (digest + "." + extension);
  // Records whether this call created the final file. Only then may a failed save delete it; a
  // file that was there before may belong to something else.
  bool placed_here = false;
  struct stat status{};
  if (::stat(final_path.c_str(), &status) != 0) {
    if (auto moved = replace_file_atomically(temporary, final_path); !moved) {
      remove_quietly(temporary);
      return std::unexpected(std::move(moved.error()));
    }
    placed_here = true;
  } else {
    // A file of this name already exists, so its content is hashed before it is used: the name
    // alone does not prove that the bytes are still the ones the digest stands for.
    auto existing = sha256_file_hex(final_path);
    if (!existing) {
      remove_quietly(temporary);
      return std::unexpected(std::move(existing.error()));
    }
    remove_quietly(temporary);
    if (*existing != digest) return base::fail("Managed sound content does not match its checksum");
  }
  const auto undo_and_fail = [&](base::Error error) -> base::Result<SoundImportReply> {
    if (placed_here) remove_quietly(final_path);
    return std::unexpected(std::move(error));
  };

  const std::string id = "user-" + digest;
  // The checksum search covers only user_sounds, so a trashed copy turns up here, by id. Adding a
  // new record instead would put one id in both lists, which validate_soundboard_library refuses.
  const auto trashed = std::find_if(document.trash.begin(), document.trash.end(),
                                    [&](const TrashedSoundRecord& entry) { return entry.sound.id == id; });
  if (trashed != document.trash.end()) {
    const auto index = static_cast<std::size_t>(trashed - document.trash.begin());
    auto restored = restore_trash_entry(locations.user_dir, catalogue, document, index);
    if (!restored) return std::unexpected(std::move(restored.error()));
    if (pool_only) {
      // Looked up only after the restore, which changes the document. A pool import asks for a
      // sound on no board, so the restored sound is flagged and its placements are taken away.
      if (SoundRecord* record = find_user_sound(document, id)) record->pool_only = true;
      remove_sound_placements(document, id);
    }
    if (auto saved = save_soundboard_library(locations, document); !saved) return undo_and_fail(std::move(saved.error()));
    const SoundLibrary resolved = build_soundboard_view(catalogue, document);
    const SoundInfo* sound = find_sound(resolved, id);
    if (sound == nullptr) return base::fail("The restored sound placement is missing");
    return SoundImportReply{*sound, "restored"};
  }

  SoundRecord record;
  record.pool_only = pool_only;
  record.id = id;
  record.name = import_display_name(source);
  record.relative_path = relative_path;
  UserImportSource origin;
  // File names can be any bytes, whereas the document stores text, so invalid UTF-8 is replaced. A
  // source without a usable name leaves original_filename unset.
  if (source.has_filename() && source.filename() != "..") origin.original_filename = base::unicode::to_valid_utf8(source.filename().string());
  origin.checksum_sha256 = digest;
  record.source = std::move(origin);
  // Pushed as a copy because the reply below still reads record.name.
  document.user_sounds.push_back(record);
  if (!pool_only) {
    // The order is worked out before push_back runs, so the new placement does not count itself.
    document.placements.push_back(SoundPlacement{placement_id(id, kDefaultBoardId), id, std::string(kDefaultBoardId),
                                                 next_placement_order(document, kDefaultBoardId)});
  }
  if (auto saved = save_soundboard_library(locations, document); !saved) return undo_and_fail(std::move(saved.error()));
  SoundInfo info;
  info.pool_only = pool_only;
  info.id = id;
  info.name = record.name;
  info.path = relative_path;
  return SoundImportReply{std::move(info), "imported"};
}

// The import's temporary copy in the imports folder: this prefix, a uuid, ".tmp".
constexpr std::string_view kImportTemporaryPrefix = ".import-";

// "<64 lower-case hex digits>.<letters or digits>": the name an import publishes a file under.
bool has_imported_file_name(std::string_view name) {
  constexpr std::size_t kDigestChars = 64;
  // The shortest match is 66 characters: 64 digits, the dot and one more. The size is tested
  // first, as the index and the ranges below rely on it.
  if (name.size() < kDigestChars + 2 || name[kDigestChars] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return std::all_of(name.begin(), name.begin() + kDigestChars, hex) &&
         std::all_of(name.begin() + kDigestChars + 1, name.end(), alnum);
}

// Whether any sound record of the document, an uninstalled community sound's included, stores `relative`.
bool document_names(const SoundboardOverlayV2& document, std::string_view relative) {
  // The first lookup does not settle it for uninstalled community sounds, so those are compared
  // here, by normal form rather than by the stored spelling.
  if (library_references_relative_path(document, relative)) return true;
  const std::string wanted = relative_path_normal_form(relative);
  return std::any_of(document.uninstalled_community_sounds.begin(), document.uninstalled_community_sounds.end(),
                     [&](const SoundRecord& sound) { return relative_path_normal_form(sound.relative_path) == wanted; });
}

}  // namespace

std::string sound_import_reply_json(const SoundImportReply& reply) {
  base::json::TextWriter outcome(base::json::Layout::kCompact);
  outcome.string(reply.outcome);
  // sound_info_json already returns JSON and is inserted as it is; only the outcome needs quoting.
  // The result looks like {"sound":{...},"outcome":"reused"}.
  return "{\"sound\":" + sound_info_json(reply.sound) + ",\"outcome\":" + outcome.take() + "}";
}

std::string import_display_name(const fs::path& source) {
  const std::string name = source.filename().string();
  if (name.empty() || name == "..") return "Imported sound";
  std::string stem = name;
  const std::size_t dot = name.rfind('.');
  // "my_cool-sound.mp3" becomes "my cool sound". For ".wav" the dot is at 0, so the whole name is
  // kept, and "___.ogg" ends up blank and takes the fallback name.
  if (dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  stem = base::unicode::to_valid_utf8(stem);
  std::replace(stem.begin(), stem.end(), '_', ' ');
  std::replace(stem.begin(), stem.end(), '-', ' ');
  if (base::unicode::trim_white_space(stem).empty()) return "Imported sound";
  return stem;
}

base::Result<std::string> copy_and_hash_sound_file(const fs::path& source, const fs::path& temporary) {
  auto input = open_regular_file_nonblocking(source);
  if (!input) return base::fail("Failed to open the selected sound file");
  // O_EXCL makes an existing file an error, so another copy is never overwritten. On a later
  // failure the partial file stays behind, and the caller has to remove it.
  base::UniqueFd output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!output.is_open()) return base::fail("Failed to create a temporary managed sound");
  base::Sha256Stream hash;
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t got = read_some(input->get(), buffer.data(), buffer.size());
    if (got < 0) return base::fail("Failed to read the selected sound file");
    if (got == 0) break;
    // Hashes the very bytes that are written, so the digest describes the copy even if the source
    // changes meanwhile.
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!write_all(output.get(), buffer.data(), static_cast<std::size_t>(got))) return base::fail("Failed to copy the selected sound file");
  }
  if (::fsync(output.get()) != 0) return base::fail("Failed to sync the managed sound file");
  // close() can report a write error too, so its result is checked before the digest is handed
  // out.
  if (output.close() != 0) return base::fail("Failed to sync the managed sound file");
  return base::sha256_hex(hash.finish());
}

base::Result<std::string> sha256_file_hex(const fs::path& path) {
  auto input = open_regular_file_nonblocking(path);
  if (!input) return base::fail("Failed to open the sound file");
  base::Sha256Stream hash;
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t got = read_some(input->get(), buffer.data(), buffer.size());
    if (got < 0) return base::fail("Failed to read the sound file");
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return base::sha256_hex(hash.finish());
}

// Returns the first user sound with this content, in document order. Records with a stored
// checksum are decided by it alone; only the others have their files read. An error on one of
// those ends the search, even if a later record would match. The index holds until user_sounds
// changes.
base::Result<std::optional<ChecksumMatch>> find_sound_by_checksum(const SoundboardOverlayV2& document, std::string_view digest,
                                                                  const SoundboardLibraryPaths& locations) {
  for (std::size_t index = 0; index < document.user_sounds.size(); ++index) {
    const SoundRecord& record = document.user_sounds[index];
    const auto* imported = std::get_if<UserImportSource>(&record.source);
    if (imported != nullptr && imported->checksum_sha256) {
      if (*imported->checksum_sha256 == digest) return ChecksumMatch{index, false};
      continue;
    }
    auto file = resolve_library_sound_path(locations.user_dir, record.relative_path);
    if (!file) return std::unexpected(std::move(file.error()));
    // A record whose file is not found cannot be compared and is passed over; it does not block
    // the import.
    if (!*file) continue;
    auto hashed = sha256_file_hex(**file);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    if (*hashed == digest) return ChecksumMatch{index, true};
  }
  return std::nullopt;
}

base::Result<SoundImportReply> import_sound_file(const SoundboardLibraryPaths& locations, const fs::path& source,
                                                 bool pool_only) {
  // Held until the function returns, so the document that is loaded, changed and saved is the same
  // one, and the clean-up pass cannot run while the temporary exists.
  const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
  auto catalogue = load_bundled_sound_catalogue(locations.bundled_catalogue_path);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  auto loaded = load_soundboard_library(locations, *catalogue);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Refused before anything is copied: save_soundboard_library would not write over a main file
  // that does not read.
  if (loaded->recovered_from_backup) return base::fail(recovered_refusal("importing"));

  std::error_code error;
  // The cheap checks on kind, extension and size come before the folder is created and the bytes
  // are copied. A failed lookup also counts as not being a regular file.
  if (!fs::is_regular_file(source, error)) return base::fail("The selected sound file does not exist");
  const std::string extension = import_extension(source);
  if (!is_accepted_extension(extension)) return base::fail("Unsupported sound format: ." + extension);
  const std::uintmax_t size = fs::file_size(source, error);
  if (error) return base::fail("Failed to inspect the selected sound file");
  if (size == 0) return base::fail("The selected sound file is empty");

  const fs::path imports = locations.user_dir / kImportsFolder;
  base::create_own_folders(imports, error);
  if (error) return base::fail("Failed to create the managed sound directory");
  // In the same folder as the final file, because rename() cannot move a file to another file
  // system. The uuid keeps the names of separate imports apart.
  const fs::path temporary = imports / (std::string(kImportTemporaryPrefix) + base::uuid_v4() + ".tmp");
  auto digest = copy_and_hash_sound_file(source, temporary);
  if (!digest) {
    remove_quietly(temporary);
    return std::unexpected(std::move(digest.error()));
  }
  SoundboardOverlayV2& document = loaded->document;
  auto match = find_sound_by_checksum(document, *digest, locations);
  if (!match) {
    remove_quietly(temporary);
    return std::unexpected(std::move(match.error()));
  }
  // The library already has these bytes, so the copy is dropped and the existing record answers
  // the import.
  if (*match) {
    remove_quietly(temporary);
    return reuse_sound(locations, *catalogue, document, **match, *digest, pool_only);
  }
  return place_new_file(locations, *catalogue, document, source, temporary, *digest, extension, pool_only);
}

base::Result<SoundImportReply> add_sound_file_to_library(const platform::Paths& paths, const fs::path& source) {
  auto file = open_regular_file_nonblocking(source);
  // EINVAL is let through and reported below as an unreadable audio file; every other error means
  // that the file could not be opened.
  if (!file && file.error() != EINVAL) return base::fail("Failed to open the selected sound file");
  const AudioCheck check = file ? check_audio_decodes(std::move(*file)) : AudioCheck::kNotAudio;
  if (check == AudioCheck::kNotAudio) return base::fail("The selected file is not a readable audio file");
  if (check == AudioCheck::kTooLong) return base::fail(std::string(kSoundTooLongForImport));
  auto locations = soundboard_library_paths(paths);
  if (!locations) return std::unexpected(std::move(locations.error()));
  return import_sound_file(*locations, source, false);
}

// Makes no decoding or length check of its own; the tests in import_sound_file are the ones that
// apply. The sound goes on no board.
base::Result<SoundImportReply> add_sound_file_to_pool(const platform::Paths& paths, const fs::path& source) {
  auto locations = soundboard_library_paths(paths);
  if (!locations) return std::unexpected(std::move(locations.error()));
  return import_sound_file(*locations, source, true);
}

// Gives a record and a default-board placement to each published file that the document does not
// know, and returns how many were added. It changes only the document in memory; the caller saves
// it. `earlier` may be null; otherwise it supplies the former details of a sound.
std::size_t add_unnamed_imported_sounds(const SoundboardLibraryPaths& locations, SoundboardOverlayV2& document,
                                        const SoundboardOverlayV2* earlier) {
  const fs::path imports = locations.user_dir / kImportsFolder;
  std::vector<std::string> names;
  std::error_code error;
  // If the folder cannot be opened the loop has nothing to go through and the result is zero.
  for (const fs::directory_entry& entry : fs::directory_iterator(imports, error)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_error;
    if (!has_imported_file_name(name) || !is_accepted_extension(name.substr(name.rfind('.') + 1)) ||
        entry.is_symlink(type_error) || !entry.is_regular_file(type_error)) {
      continue;
    }
    names.push_back(name);
  }
  // Directory order is arbitrary; sorting makes the order of the new records and placements
  // repeatable.
  std::sort(names.begin(), names.end());
  std::size_t added = 0;
  for (const std::string& name : names) {
    const std::string relative = std::string(kImportsFolder) + "/" + name;
    if (document_names(document, relative)) continue;
    const std::string digest = name.substr(0, name.find('.'));
    const std::string id = "user-" + digest;
    // Catches a sound that is recorded under another path. With one digest as both ".mp3" and
    // ".wav", the first in sorted order gets the record and the second stops here, so no id is
    // added twice.
    const bool known = std::any_of(document.user_sounds.begin(), document.user_sounds.end(), [&](const SoundRecord& sound) {
      const auto* imported = std::get_if<UserImportSource>(&sound.source);
      return sound.id == id || (imported != nullptr && imported->checksum_sha256 == digest);
    });
    if (known) continue;
    SoundRecord record;
    const SoundRecord* before = nullptr;
    if (earlier != nullptr) {
      const std::string wanted = relative_path_normal_form(relative);
      for (const SoundRecord& sound : earlier->user_sounds) {
        // Id and path must both agree, so the old record is taken over only if it describes this
        // very file.
        if (sound.id == id && relative_path_normal_form(sound.relative_path) == wanted) before = &sound;
      }
    }
    if (before != nullptr) {
      record = *before;
      // The sound gets a placement below, so it can no longer count as pool-only, whatever the
      // earlier record said.
      record.pool_only = false;
    } else {
      record.id = id;
      // The original file name cannot be recovered from the digest, so a sound without an earlier
      // record gets the general name.
      record.name = "Imported sound";
      record.relative_path = relative;
      UserImportSource origin;
      origin.checksum_sha256 = digest;
      record.source = std::move(origin);
    }
    document.user_sounds.push_back(std::move(record));
    document.placements.push_back(SoundPlacement{placement_id(id, kDefaultBoardId), id, std::string(kDefaultBoardId),
                                                 next_placement_order(document, kDefaultBoardId)});
    ++added;
  }
  return added;
}

namespace {

std::mutex& sound_recovery_lock() {
  static std::mutex lock;
  return lock;
}
std::size_t& sound_recovery_record() {
  static std::size_t recovered = 0;
  return recovered;
}

}  // namespace

// The count from the latest finished sweep, or zero before the first one. A new sweep replaces the
// number and does not add to it.
std::size_t last_sound_library_recovery() {
  std::lock_guard lock(sound_recovery_lock());
  return sound_recovery_record();
}

// Removes leftover copies first, then looks for published files without a record. Temporaries
// could not be mistaken for those anyway, since their names start with a dot and not with a hex
// digit.
SoundImportSweep remove_sound_import_leftovers(const SoundboardLibraryPaths& locations) {
  SoundImportSweep sweep;
  {
    const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
    const fs::path imports = locations.user_dir / kImportsFolder;
    sweep.removed = base::remove_stale_temporaries_in(imports, kImportTemporaryPrefix);
    if (sweep.removed > 0) {
      base::logger("app.soundboard")->info("[Soundboard] Removed {} unfinished import copies", sweep.removed);
    }
    // A library that does not load, or that only its backup opens (which no one may change), names
    // nothing anew here; a recovered load lists the unnamed sounds itself.
    const auto catalogue = load_bundled_sound_catalogue(locations.bundled_catalogue_path);
    auto loaded = catalogue ? load_soundboard_library(locations, *catalogue) : std::unexpected(catalogue.error());
    if (loaded && !loaded->recovered_from_backup) {
      std::optional<SoundboardOverlayV2> backup;
      // The backup only supplies names and other details here. If it cannot be read, the sounds
      // are still recovered, under the general name.
      if (auto read = read_library_document(locations.backup_path); read && *read) backup = std::move(**read);
      const std::size_t added = add_unnamed_imported_sounds(locations, loaded->document, backup ? &*backup : nullptr);
      if (added > 0) {
        if (auto saved = save_soundboard_library(locations, loaded->document); !saved) {
          base::logger("app.soundboard")->error("[Soundboard] Could not save the {} recovered imported sound(s): {}",
                                                added, saved.error().text());
        } else {
          base::logger("app.soundboard")->warn(
              "[Soundboard] Recovered {} imported sound(s) that the library no longer named", added);
          // Set only after a successful save: when the save fails, the new records are lost with
          // the loaded document and the count stays zero.
          sweep.recovered = added;
        }
      }
    }
  }
  // Taken after the library lock has been released at the end of the block, so the two locks are
  // not held together here and a reader of the count never waits for a sweep's disk work.
  std::lock_guard lock(sound_recovery_lock());
  sound_recovery_record() = sweep.recovered;
  return sweep;
}

}  // namespace kivo::app
