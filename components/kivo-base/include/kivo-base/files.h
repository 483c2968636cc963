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
// A crash between creation and rename can leave a ".<name>.<uuid>.tmp" file in the folder; <name>
// is the target's name, cut short where the whole would pass the file system's name limit.
// Writing syncs to disk and is slow: not for hot paths.
//
// Any thread may call these; they block on file I/O. Errors carry no path: callers that report
// them name the file themselves.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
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
};

struct AtomicWriteError {
  AtomicWriteStep step = AtomicWriteStep::kCreateTemporary;
  std::error_code error;

  // "failed to <step>: <system text>" with the steps "create temporary file", "write temporary
  // file", "sync temporary file" and "replace file".
  std::string text() const;

  friend bool operator==(const AtomicWriteError&, const AtomicWriteError&) = default;
};

// Replaces (or creates) the file at `path` with `bytes`; the file ends up with exactly the
// permission bits `mode` (the umask does not apply), and is never more permissive than `mode`
// while it is being written. The folder must exist. After the rename the folder is synced on a
// best-effort basis: a failure there is not reported, because the new content is already in place.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode);

// As write_file_atomic, but an existing target (of any type) is left alone and the write fails at
// kReplace with std::errc::file_exists. The check and the rename are one atomic step.
std::expected<void, AtomicWriteError> write_file_atomic_no_replace(const std::filesystem::path& path,
                                                                   std::string_view bytes, mode_t mode);

}  // namespace kivo::base
