/*
 * Writes soundboard metadata so that an interrupted save leaves a usable document behind. A save
 * serialises the new document, reads the current main file, writes that older content to the
 * backup and only then replaces the main file. Both writes take the same atomic route, where the
 * step that failed picks the error text. Moving a finished file into place is a separate route:
 * sync the file, rename it, sync the folder.
 */
#include "app/soundboard/soundboard_library/library_saving.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "kivo-base/files.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;


bool sync_path(const fs::path& path, int flags) {
  int raw;
  do {
    // A read-only descriptor is enough for fsync, so this one open serves files and folders;
    // O_DIRECTORY in `flags` makes it fail on anything but a folder.
    raw = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  const base::UniqueFd fd(raw);
  return fd.is_open() && ::fsync(fd.get()) == 0;
}

fs::path parent_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "a.json" has an empty parent, which open() cannot take.
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

base::Result<void> replace_file_atomically(const fs::path& from, const fs::path& to) {
  const auto failed = [] { return base::fail("Failed to replace soundboard metadata atomically"); };
  // Contents go to disk before the rename; in the other order a power cut could leave `to` naming
  // a file with missing data.
  if (!sync_path(from, 0)) return failed();
  if (::rename(from.c_str(), to.c_str()) != 0) return failed();
  // The rename changes the folder, which needs its own sync. A failure here comes after the move:
  // `to` already holds the new file.
  if (!sync_path(parent_folder(to), O_DIRECTORY)) return failed();
  return {};
}

base::Result<void> write_soundboard_file_atomically(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return base::fail("Soundboard metadata path has no parent directory");
  std::error_code error;
  base::create_own_folders(path.parent_path(), error);
  if (error) return base::fail("Failed to create the soundboard data directory");
  auto written = base::write_file_atomic(path, bytes,
                                         base::AtomicWriteOptions{
                                             .mode = 0644,
                                             .read_cap = kSoundboardFileCapBytes,
                                             .temporary_prefix = kSoundboardTemporaryPrefix,
                                             .folder_sync_required = true,
                                         });
  if (written) return {};
  switch (written.error().step) {
    case base::AtomicWriteStep::kCheckSize: return base::fail("Soundboard metadata exceeds the supported size");
    case base::AtomicWriteStep::kCreateTemporary: return base::fail("Failed to create temporary soundboard metadata");
    case base::AtomicWriteStep::kWriteTemporary: return base::fail("Failed to write temporary soundboard metadata");
    case base::AtomicWriteStep::kSyncTemporary: return base::fail("Failed to sync temporary soundboard metadata");
    case base::AtomicWriteStep::kReplace: break;
  }
  return base::fail("Failed to replace soundboard metadata atomically");
}

base::Result<void> save_soundboard_library(const SoundboardLibraryPaths& locations, const SoundboardOverlayV2& document) {
  auto new_bytes = serialize_library_document(document);
  // Serialising comes first, so a document that cannot be written leaves both files untouched.
  if (!new_bytes) return std::unexpected(std::move(new_bytes.error()));
  auto current = read_library_document(locations.library_path);
  if (!current) return base::fail("Soundboard metadata is corrupt; recover it before saving new changes");
  std::string backup_bytes;
  if (*current) {
    auto old_bytes = serialize_library_document(**current);
    if (!old_bytes) return std::unexpected(std::move(old_bytes.error()));
    backup_bytes = std::move(*old_bytes);
  } else {
    backup_bytes = *new_bytes;
  }
  // With A in the main file, saving B puts A in the backup, then B in the main file. A stop
  // between the two writes leaves A in both.
  if (auto backed_up = write_soundboard_file_atomically(locations.backup_path, backup_bytes); !backed_up) {
    return backed_up;
  }
  return write_soundboard_file_atomically(locations.library_path, *new_bytes);
}

}  // namespace kivo::app
