#pragma once
// The settings file and the file operations it shares with the other documents of the program
// (voices.json, the control server's lists): where config.json lives, the process-wide lock its
// load-change-save sequences run under, atomic replacement, and keeping a copy of a file that
// could not be read before anything replaces it.
//
//   std::lock_guard lock(config_file_lock());
//   ... load, change ...
//   if (auto saved = write_config_atomically(config_path(paths), text); !saved) return saved;
//
// Every operation runs on the caller's thread and blocks on the disk. Only config_file_lock is
// shared state besides the record of unreadable files (below), which has its own internal lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::uint32_t CURRENT_CONFIG_VERSION = 7;
// The largest settings file that is read, bytes (inclusive).
inline constexpr std::uint64_t CONFIG_READ_LIMIT = 1'048'576;
// Preserved copies per file stem that remain after pruning.
inline constexpr std::size_t UNREADABLE_COPY_LIMIT = 3;

// "config.json" in the roaming data folder, or "./config.json" when that folder is unknown.
// Creates nothing.
std::filesystem::path config_path(const platform::Paths& paths);

// Guards config.json's load-change-save sequences within the process. Not re-entrant: a holder
// never calls anything that takes it again.
std::mutex& config_file_lock();

// Replaces the file at `path` with exactly `bytes` (mode 0600) through a new temporary file
// ".<name>.<uuid>.tmp" beside it that is written, synced and renamed over the target; the parent
// folder and its ancestors are created first. A reader sees the old file or the new one, never
// part of one; after a failure the target is unchanged and the temporary is gone.
//
// A file whose last load could not read it (see preserve_unreadable_settings_file) is replaced only
// once a copy with its digest exists; the copy is retried here, and when it cannot be made the
// write fails and the file stays. Bytes over CONFIG_READ_LIMIT, which the next load would refuse,
// are refused and the file stays; a document read back under another cap (voices.json) passes its
// own as `read_cap`. Failures:
//   "Configuration path has no parent directory"
//   "Config would be too large to read back ({size} bytes; maximum {read_cap})"
//   "Failed to keep a copy of the unreadable settings file: {reason}"
//   "Failed to create config directory: {system text}"
//   "Failed to create temporary config: {system text}"
//   "Failed to write temporary config: {system text}"
//   "Failed to sync temporary config: {system text}"
//   "Failed to replace config atomically: {system text}"
base::Result<void> write_config_atomically(const std::filesystem::path& path, std::string_view bytes,
                                           std::uint64_t read_cap = CONFIG_READ_LIMIT);
// The same, also giving the system error behind a failed step in `cause` (cleared when the
// failure has none, such as a file too large to read back).
base::Result<void> write_config_atomically(const std::filesystem::path& path, std::string_view bytes,
                                           std::uint64_t read_cap, std::error_code& cause);

// Called by a load that could not read or parse the file at `path`: copies it beside itself as
// "<stem>.unreadable-<first 12 hex digits of the copy's SHA-256>.json" (mode 0600, written
// atomically). Only a regular file is copied, and only its first `read_cap` bytes: a FIFO, a
// device or a link to one is refused without waiting, and a huge file costs no more than the cap.
// Logs "Preserved an unreadable settings file before resetting it" and
// keeps the newest UNREADABLE_COPY_LIMIT copies of that stem (by last-write time, then path). A copy
// of the same content that exists already is kept as it is: nothing is written, logged or pruned.
// Records the path as unreadable until a load reads it (forget_unreadable_settings_file) or a
// write replaces it. Returns the copy's path; failures are for write_config_atomically, loads
// ignore them.
base::Result<std::filesystem::path> preserve_unreadable_settings_file(const std::filesystem::path& path,
                                                                      std::uint64_t read_cap = CONFIG_READ_LIMIT);

// Called by a load that read the file at `path`: it no longer needs a copy before it is replaced.
void forget_unreadable_settings_file(const std::filesystem::path& path);

}  // namespace kivo::app
