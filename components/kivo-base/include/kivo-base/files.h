#pragma once
// Bounded reads and atomic writes of whole files.
//
//   auto bytes = kivo::base::read_file_capped(path, 1'048'576);
//   if (!bytes && bytes.error().is_not_found()) { /* defaults */ }
//   else if (!bytes) return fail(bytes.error().text());  // "file is too large (10 bytes; maximum 4)"
//
//   auto written = kivo::base::write_file_atomic(path, text, 0600);
//   if (!written) return fail(written.error().text());   // "failed to write temporary file: ..."
//
// Reads: a file larger than the caller's cap is refused without being read, and at most cap + 1
// bytes are ever read, so memory stays bounded even when the file grows during the read. Bytes
// come back exactly as stored (no byte-order mark or line-end handling, no decoding).
//
// Writes: the bytes go to a new temporary file in the target's folder, which is synced to disk
// and then renamed over the target in one step; readers see the old file or the new one, never
// a partial one. When any step fails the target is unchanged and the temporary file is removed.
// A writer given the cap its file is read with refuses bytes over it before touching anything, so
// that it never leaves a file its own reader turns away.
// A process killed between creation and rename leaves a ".<name>.<uuid>.tmp" file in the folder;
// <name> is the target's name, cut short where the whole would pass the file system's name limit.
// The writer holds an advisory lock (flock) on its temporary until the rename, so that such
// leftovers are told from the temporaries of writers still at work: every write of a target, and
// remove_stale_temporaries, removes the target's leftovers and leaves the held ones alone.
// Writing syncs to disk and is slow: not for hot paths.
//
// Folders: create_own_folders makes the program's own folders with an explicit mode, whatever the
// umask, and refuses one that another user owns.
//
// Any thread may call these; they block on file I/O. Errors carry no path: callers that report
// them name the file themselves.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace kivo::base {

// The one error type of every capped file read.
struct CappedReadError {
  struct Io {
    std::error_code error;  // the system's error; std::errc::not_enough_memory when the buffer could not grow
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct TooLarge {
    std::uint64_t limit = 0;   // the cap, bytes
    std::uint64_t actual = 0;  // the file's size, or cap + 1 when it grew during the read
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // Never produced by read_file_capped: callers that need text report it when is_valid_utf8 fails.
  struct NotUtf8 {
    friend bool operator==(const NotUtf8&, const NotUtf8&) = default;
  };

  std::variant<Io, TooLarge, NotUtf8> kind;

  // "file read failed: <system text>", "file is too large (<actual> bytes; maximum <limit>)",
  // "file is not valid UTF-8".
  std::string text() const;
  // True for Io with the system's not-found error (ENOENT).
  bool is_not_found() const;

  friend bool operator==(const CappedReadError&, const CappedReadError&) = default;
};

// The whole content of the file at `path` when it holds at most `cap` bytes. Only regular files
// (symbolic links followed) are read: a folder fails with Io "Is a directory", a FIFO, socket or
// device with Io "not a regular file", without waiting for a writer. Files that others are
// writing are read; an interrupted read is repeated.
std::expected<std::string, CappedReadError> read_file_capped(const std::filesystem::path& path,
                                                             std::uint64_t cap);

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Where an atomic write failed.
enum class AtomicWriteStep {
  kCreateTemporary,  // creating the temporary file beside the target
  kWriteTemporary,   // writing the bytes or setting the mode
  kSyncTemporary,    // flushing the temporary file to disk
  kReplace,          // renaming it over the target; std::errc::file_exists for an existing
                     // target of write_file_atomic_no_replace
  kCheckSize,        // the bytes are more than the target's reader accepts (std::errc::file_too_large);
                     // nothing was created
};

struct AtomicWriteError {
  AtomicWriteStep step = AtomicWriteStep::kCreateTemporary;
  std::error_code error;
  // For kCheckSize: the bytes offered and the reader's cap.
  std::uint64_t size_bytes = 0;
  std::uint64_t read_cap_bytes = 0;

  // "failed to <step>: <system text>" with the steps "create temporary file", "write temporary
  // file", "sync temporary file" and "replace file"; for kCheckSize "file would be too large to
  // read back (<size> bytes; maximum <cap>)".
  std::string text() const;

  friend bool operator==(const AtomicWriteError&, const AtomicWriteError&) = default;
};

// No cap: for files the program writes and never reads back under a cap.
inline constexpr std::uint64_t kNoReadCap = std::numeric_limits<std::uint64_t>::max();

// Replaces (or creates) the file at `path` with `bytes`; the file ends up with exactly the
// permission bits `mode` (the umask does not apply), and is never more permissive than `mode`
// while it is being written. The folder must exist. After the rename the folder is synced on a
// best-effort basis: a failure there is not reported, because the new content is already in place.
// `read_cap` is the cap the file is read back with (read_file_capped): more bytes fail at
// kCheckSize and leave the target as it was. The target's stale temporaries are removed first.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode,
                                                        std::uint64_t read_cap = kNoReadCap);

// How write_file_atomic names and finishes its temporary, for callers whose folder has its own
// naming rule for temporaries.
struct AtomicWriteOptions {
  mode_t mode = 0644;
  std::uint64_t read_cap = kNoReadCap;
  // Empty: the temporary is ".<name>.<uuid>.tmp" and the target's stale temporaries are removed
  // first. Otherwise the temporary is temporary_prefix + uuid + ".tmp", created exclusively; the
  // write then removes no leftovers, and remove_stale_temporaries does not know these names.
  std::string_view temporary_prefix{};
  // The folder's sync after the rename counts: its failure fails the write at kReplace (the
  // target then already holds the new bytes, but they may not have reached the disk).
  bool folder_sync_required = false;
};

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options);

// As write_file_atomic, but an existing target (of any type) is left alone and the write fails at
// kReplace with std::errc::file_exists. The check and the rename are one atomic step.
std::expected<void, AtomicWriteError> write_file_atomic_no_replace(const std::filesystem::path& path,
                                                                   std::string_view bytes, mode_t mode,
                                                                   std::uint64_t read_cap = kNoReadCap);

// As write_file_atomic, with the bytes read from `source` (an open file, read from its current
// offset to its end) instead of held in memory: for large files such as voice models. A kill at
// any point leaves the target as it was, or whole; never a torn file under its name. A failed read
// of the source fails at kWriteTemporary with the reader's error.
std::expected<void, AtomicWriteError> copy_file_atomic(int source, const std::filesystem::path& target,
                                                       const AtomicWriteOptions& options);

// Removes the temporaries that killed atomic writes of `path` left in its folder: regular files
// named exactly as the writer names them (".<name>.<uuid>.tmp", <name> cut as the writer cuts it)
// whose lock no writer holds. Other files, and the temporaries of writes still running in any
// process, stay. Returns how many it removed; a folder it cannot list counts as none.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// The folders the program keeps its own data and state in (and everything below them).
inline constexpr mode_t kOwnFolderMode = 0700;

// Creates `folder` and each missing parent with exactly `mode` (the umask does not apply), then
// checks `folder` itself (a symbolic link to a folder is followed): a folder another user owns is
// refused with errc::permission_denied ("the folder belongs to another user"), anything but a
// folder with errc::not_a_directory, and a folder of this user that its group or others may write
// is narrowed to `mode`. Folders that already existed above `folder` are left as they are: they
// may be the user's own ($HOME, ~/.local/share); but nothing is created in a folder of another user
// (errc::permission_denied), except root's when others cannot write it or it is sticky (/tmp). True
// on success; false with `error` set. A
// drop-in for std::filesystem::create_directories(folder, error) at the program's own folders.
bool create_own_folders(const std::filesystem::path& folder, std::error_code& error, mode_t mode = kOwnFolderMode);

}  // namespace kivo::base
