#include "kivo-base/files.h"
#include "kivo-base/temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"

namespace kivo::base {
namespace {

// Read chunk; small enough for threads started with small stacks.
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// Fresh random names collide only by accident; give up after this many tries.
constexpr int kTemporaryNameAttempts = 4;

// Removes the temporary file on every path except a completed rename.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const noexcept { return path_; }
  void release() noexcept { path_.clear(); }

 private:
  std::filesystem::path path_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<CappedReadError> io_error(std::error_code error) {
  return std::unexpected(CappedReadError{CappedReadError::Io{error}});
}

// The reason a capped read gives for a path that names a FIFO, socket or device: reading one could
// wait for ever on a writer, or never end.
class FileTypeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kivo.file_type"; }
  std::string message(int /*condition*/) const override { return "not a regular file"; }
};

std::error_code not_regular_file() {
  static const FileTypeCategory category;
  return {1, category};
}

std::unexpected<CappedReadError> too_large(std::uint64_t limit, std::uint64_t actual) {
  return std::unexpected(CappedReadError{CappedReadError::TooLarge{limit, actual}});
}

std::unexpected<AtomicWriteError> write_error(AtomicWriteStep step, std::error_code error) {
  return std::unexpected(AtomicWriteError{step, error});
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Publishes `temporary` at `to` unless something exists there. Filesystems without
// RENAME_NOREPLACE get a hard link, which also refuses an existing name; the temporary name then
// stays for the guard to remove.
bool publish_no_replace(TemporaryFile& temporary, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    temporary.release();
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  return ::link(temporary.path().c_str(), to.c_str()) == 0;
}

bool publish_replacing(TemporaryFile& temporary, const std::filesystem::path& to) {
  if (::rename(temporary.path().c_str(), to.c_str()) != 0) return false;
  temporary.release();
  return true;
}

// The uuid of a temporary's name: 8-4-4-4-12 lower-case hexadecimal digits.
constexpr std::size_t kUuidChars = 36;
constexpr std::string_view kTemporarySuffix = ".tmp";

// ".<name>." of the target's temporaries, within the folder's file name limit: a long target name
// is cut (at a UTF-8 character boundary) so that the temporary stays creatable for every valid
// target name.
std::string temporary_prefix(const std::filesystem::path& folder, std::string_view name) {
  const std::size_t added_bytes = kUuidChars + 6;  // ".", ".", ".tmp"
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  const auto limit_bytes = static_cast<std::size_t>(limit);
  const std::size_t budget = limit_bytes > added_bytes ? limit_bytes - added_bytes : 0;
  if (name.size() > budget) {
    std::size_t cut = budget;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return fmt::format(".{}.", name);
}

bool is_temporary_uuid(std::string_view text) {
  if (text.size() != kUuidChars) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes the writer's lock on a temporary; blocks only while a sweeper briefly holds it.
bool lock_temporary(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether `path` still names the file open as `fd`: a sweeper may have removed the name between
// its creation and the writer's lock.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// An unnamed file in `folder`, locked before any sweeper could see it, or a closed handle where
// the file system has no unnamed files (or the lock fails).
UniqueFd open_locked_unnamed(const std::filesystem::path& folder, mode_t mode) {
  UniqueFd fd(open_retrying(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.is_open() || !lock_temporary(fd.get())) return UniqueFd();
  return fd;
}

// Gives the unnamed file open as `fd` the name `path`; errno is EEXIST when the name is taken.
bool link_unnamed(int fd, const std::filesystem::path& path) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Removes the temporary at `path` unless a writer holds it.
bool remove_if_unheld(const std::filesystem::path& path) {
  int raw = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) raw = open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return false;
  const UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The lock is kept until the name is gone, so that no writer can take this file up meanwhile.
  return names_open_file(path, fd.get()) && ::unlink(path.c_str()) == 0;
}

bool sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.is_open() && ::fsync(fd.get()) == 0;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Fills the open temporary; false with errno set when it could not.
using FillTemporary = std::function<bool(int fd)>;

std::expected<void, AtomicWriteError> write_atomic_filled(const std::filesystem::path& path, bool replace,
                                                          const AtomicWriteOptions& options,
                                                          const FillTemporary& fill) {
  const mode_t mode = options.mode;
  const std::filesystem::path folder = folder_of(path);
  const bool own_names = options.temporary_prefix.empty();
  const std::string prefix =
      own_names ? temporary_prefix(folder, path.filename().string()) : std::string(options.temporary_prefix);
  if (own_names) remove_stale_temporaries(path);

  std::filesystem::path temporary_path;
  UniqueFd fd;
  // The temporary is made unnamed and locked before it gets its name, so a sweeper (another
  // writer's, at its start) never sees it unlocked. Where the file system has no unnamed files it
  // is created by name and locked at once; a sweeper may then take it first, and another name is
  // tried.
  bool unnamed_files = true;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd.is_open(); ++attempt) {
    temporary_path = folder / fmt::format("{}{}{}", prefix, uuid_v4(), kTemporarySuffix);
    if (unnamed_files) {
      UniqueFd unnamed = open_locked_unnamed(folder, mode);
      if (unnamed.is_open() && link_unnamed(unnamed.get(), temporary_path)) {
        fd = std::move(unnamed);
        break;
      }
      if (unnamed.is_open() && errno == EEXIST) continue;
      unnamed_files = false;
    }
    const int raw_fd = open_retrying(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0) {
      if (errno != EEXIST) break;
      continue;
    }
    fd = UniqueFd(raw_fd);
    if (!lock_temporary(fd.get())) {
      const std::error_code error = last_error();
      ::unlink(temporary_path.c_str());
      return write_error(AtomicWriteStep::kCreateTemporary, error);
    }
    // Removed by a sweeper before the lock was taken: start again under another name.
    if (!names_open_file(temporary_path, fd.get())) {
      fd = UniqueFd();
      errno = ENOENT;
    }
  }
  if (!fd.is_open()) return write_error(AtomicWriteStep::kCreateTemporary, last_error());
  // The lock belongs to the open file description: this duplicate keeps it after the checked
  // close below, until the temporary is renamed or removed.
  const UniqueFd lock_holder(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_holder.is_open()) {
    const std::error_code error = last_error();
    ::unlink(temporary_path.c_str());
    return write_error(AtomicWriteStep::kCreateTemporary, error);
  }
  TemporaryFile temporary(temporary_path);

  if (!fill(fd.get())) return write_error(AtomicWriteStep::kWriteTemporary, last_error());
  if (::fchmod(fd.get(), mode) != 0) return write_error(AtomicWriteStep::kWriteTemporary, last_error());
  if (::fsync(fd.get()) != 0) return write_error(AtomicWriteStep::kSyncTemporary, last_error());
  if (fd.close() != 0) return write_error(AtomicWriteStep::kSyncTemporary, last_error());

  const bool published = replace ? publish_replacing(temporary, path) : publish_no_replace(temporary, path);
  if (!published) return write_error(AtomicWriteStep::kReplace, last_error());

  if (!sync_folder(folder) && options.folder_sync_required) {
    return write_error(AtomicWriteStep::kReplace, last_error());
  }
  return {};
}

std::expected<void, AtomicWriteError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   bool replace, const AtomicWriteOptions& options) {
  if (bytes.size() > options.read_cap) {
    return std::unexpected(AtomicWriteError{AtomicWriteStep::kCheckSize, std::make_error_code(std::errc::file_too_large),
                                            bytes.size(), options.read_cap});
  }
  return write_atomic_filled(path, replace, options, [bytes](int fd) { return write_all(fd, bytes); });
}

// Copies what is left of `source` into `target`; false with errno set.
bool copy_rest(int source, int target) {
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(source, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(target, std::string_view(chunk, static_cast<std::size_t>(n)))) return false;
  }
}

// Why the program refuses one of its own folders.
class FolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kivo.own_folder"; }
  std::string message(int condition) const override {
    if (condition == static_cast<int>(std::errc::permission_denied)) return "the folder belongs to another user";
    return std::generic_category().message(condition);
  }
  std::error_condition default_error_condition(int condition) const noexcept override {
    return std::generic_category().default_error_condition(condition);
  }
};

std::error_code folder_error(std::errc condition) {
  static const FolderCategory category;
  return {static_cast<int>(condition), category};
}

}  // namespace

std::string CappedReadError::text() const {
  struct Visitor {
    std::string operator()(const Io& io) const { return "file read failed: " + io.error.message(); }
    std::string operator()(const TooLarge& t) const {
      return fmt::format("file is too large ({} bytes; maximum {})", t.actual, t.limit);
    }
    std::string operator()(const NotUtf8&) const { return "file is not valid UTF-8"; }
  };
  return std::visit(Visitor{}, kind);
}

bool CappedReadError::is_not_found() const {
  const auto* io = std::get_if<Io>(&kind);
  return io != nullptr && io->error == std::errc::no_such_file_or_directory;
}

std::expected<std::string, CappedReadError> read_file_capped(const std::filesystem::path& path,
                                                             std::uint64_t cap) {
  // Opening a FIFO without O_NONBLOCK waits for a writer; the type check below refuses it before
  // any read could wait. For a regular file O_NONBLOCK changes nothing.
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_open()) return io_error(last_error());

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error(last_error());
  if (S_ISDIR(info.st_mode)) return io_error(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return io_error(not_regular_file());
  // Some regular files (those under /proc) report 0 and still have content; the read below stops
  // after cap + 1 bytes whatever the size said.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > cap) return too_large(cap, size);

  const std::uint64_t max_read = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  std::string bytes;
  char chunk[kReadChunkBytes];
  try {
    bytes.reserve(static_cast<std::size_t>(size));
    while (bytes.size() < max_read) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, max_read - bytes.size()));
      const ssize_t n = ::read(fd.get(), chunk, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(last_error());
      }
      if (n == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return io_error(std::make_error_code(std::errc::not_enough_memory));
  }
  if (bytes.size() > cap) return too_large(cap, bytes.size());
  return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char min_second = 0x80;
    unsigned char max_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) min_second = 0xA0;  // overlong
      if (lead == 0xED) max_second = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) min_second = 0x90;  // overlong
      if (lead == 0xF4) max_second = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < min_second || second > max_second) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::string AtomicWriteError::text() const {
  const char* name = "";
  switch (step) {
    case AtomicWriteStep::kCreateTemporary: name = "create temporary file"; break;
    case AtomicWriteStep::kWriteTemporary: name = "write temporary file"; break;
    case AtomicWriteStep::kSyncTemporary: name = "sync temporary file"; break;
    case AtomicWriteStep::kReplace: name = "replace file"; break;
    case AtomicWriteStep::kCheckSize:
      return fmt::format("file would be too large to read back ({} bytes; maximum {})", size_bytes, read_cap_bytes);
  }
  return fmt::format("failed to {}: {}", name, error.message());
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode, std::uint64_t read_cap) {
  return write_atomic(path, bytes, /*replace=*/true, AtomicWriteOptions{.mode = mode, .read_cap = read_cap});
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  return write_atomic(path, bytes, /*replace=*/true, options);
}

std::expected<void, AtomicWriteError> write_file_atomic_no_replace(const std::filesystem::path& path,
                                                                   std::string_view bytes, mode_t mode,
                                                                   std::uint64_t read_cap) {
  return write_atomic(path, bytes, /*replace=*/false, AtomicWriteOptions{.mode = mode, .read_cap = read_cap});
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path folder = folder_of(path);
  const std::string prefix = temporary_prefix(folder, path.filename().string());
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kUuidChars + kTemporarySuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kTemporarySuffix) || !is_temporary_uuid(std::string_view(name).substr(prefix.size(), kUuidChars))) {
      continue;
    }
    if (remove_if_unheld(entry.path())) ++removed;
  }
  return removed;
}

std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder, std::string_view temporary_prefix) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  const std::size_t tail = kUuidChars + kTemporarySuffix.size();
  std::size_t removed = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= tail || !name.ends_with(kTemporarySuffix)) continue;
    const std::string_view lead = std::string_view(name).substr(0, name.size() - tail);
    if (!is_temporary_uuid(std::string_view(name).substr(lead.size(), kUuidChars))) continue;
    const bool named = temporary_prefix.empty() ? lead.size() >= 3 && lead.front() == '.' && lead.back() == '.'
                                                : lead == temporary_prefix;
    if (named && remove_if_unheld(entry.path())) ++removed;
  }
  return removed;
}

std::expected<void, AtomicWriteError> copy_file_atomic(int source, const std::filesystem::path& target,
                                                       const AtomicWriteOptions& options) {
  return write_atomic_filled(target, /*replace=*/true, options, [source](int fd) { return copy_rest(source, fd); });
}

bool create_own_folders(const std::filesystem::path& folder, std::error_code& error, mode_t mode) {
  error.clear();
  if (folder.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // The missing folders, deepest first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path start = folder.lexically_normal();
  if (!start.has_filename() && start != start.root_path()) start = start.parent_path();  // "a/b/" is "a/b"
  for (std::filesystem::path at = start; !at.empty();) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      // New folders go only into a folder of this user's, or one of the system's that others
      // cannot rename them out of (root's, not writable by others, or sticky like /tmp).
      const bool ours = info.st_uid == ::geteuid();
      const bool system_held = info.st_uid == 0 && ((info.st_mode & S_IWOTH) == 0 || (info.st_mode & S_ISVTX) != 0);
      if (!missing.empty() && !ours && !system_held) {
        error = folder_error(std::errc::permission_denied);
        return false;
      }
      break;
    }
    if (errno != ENOENT) {
      error = last_error();
      return false;
    }
    missing.push_back(at);
    const std::filesystem::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Made by someone else meanwhile: it is checked below like any folder that was there.
      if (errno == EEXIST) continue;
      error = last_error();
      return false;
    }
    // The umask may have taken bits that `mode` asks for.
    if (::chmod(it->c_str(), mode) != 0) {
      error = last_error();
      return false;
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    error = last_error();
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    error = folder_error(std::errc::not_a_directory);
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    error = folder_error(std::errc::permission_denied);
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(folder.c_str(), mode) != 0) {
    error = last_error();
    return false;
  }
  return true;
}

}  // namespace kivo::base
