/*
 * Appends records to the current log through a raw descriptor and swaps in a fresh file when the
 * next record would pass the limit. write_all decides this from a byte count held in memory, not
 * from the file system, so the count has to follow the writes made here and restart at zero after
 * a rotation. The two tail functions work on paths alone, and rotation falls back on them when the
 * old file could not be moved.
 */
#include "app/base/logging/log_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace kivo::app {
namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kLogFileMode = 0644;

std::unexpected<base::Error> system_failure(int error) { return base::fail(std::strerror(error)); }

std::optional<std::uint64_t> size_by_path(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// Writes every byte, repeating partial and interrupted writes.
base::Result<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (written == 0) return base::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

LogFileWriter::LogFileWriter(base::UniqueFd file, std::filesystem::path path, std::filesystem::path previous_path,
                             std::uint64_t limit_bytes, std::uint64_t size_bytes)
    : file_(std::move(file)),
      path_(std::move(path)),
      previous_path_(std::move(previous_path)),
      limit_(limit_bytes),
      size_(size_bytes) {}

// Saturates instead of wrapping: a wrapped count would look small and put off the next rotation.
void LogFileWriter::add_size(std::uint64_t bytes) noexcept {
  size_ = bytes > std::numeric_limits<std::uint64_t>::max() - size_ ? std::numeric_limits<std::uint64_t>::max()
                                                                     : size_ + bytes;
}

base::Result<void> LogFileWriter::rotate() {
  file_.close();
  bool moved = false;
  // A previous log that does not exist, as at a first rotation, counts as removed. If the removal
  // fails, the move is not tried.
  if (::unlink(previous_path_.c_str()) == 0 || errno == ENOENT) {
    moved = ::rename(path_.c_str(), previous_path_.c_str()) == 0;
  }
  // After a move this creates a new file. Without one, O_TRUNC empties the current log, so its
  // records are lost but it can still grow only from zero.
  base::UniqueFd fresh(::open(path_.c_str(), kAppendFlags | O_TRUNC, kLogFileMode));
  if (!fresh.is_open()) return system_failure(errno);
  file_ = std::move(fresh);
  size_ = 0;
  // The current log was emptied in place: keep the previous log within the limit instead.
  if (!moved) return trim_file_to_tail(previous_path_, limit_);
  return {};
}

base::Result<void> LogFileWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::uint64_t pending = bytes.size();
    // Subtracting from the limit, after checking size_ against it, avoids an overflowing sum. With
    // a limit of 100 and size_ 90, 10 bytes still fit and 11 rotate. An empty log never rotates,
    // so an oversized record cannot cause one rotation after another.
    if (size_ != 0 && (size_ > limit_ || pending > limit_ - size_)) {
      if (auto rotated = rotate(); !rotated) return rotated;
    }
    if (!file_.is_open()) return base::fail(std::string(kLogFileNotOpen));
    // Reached only with size_ at 0, because a non-empty log was rotated just above. With a limit
    // of 100, a record of 130 bytes loses its first 30.
    if (pending > limit_) {
      // Only the record's end fits in a file of the limit; its start is dropped.
      if (auto written = write_fully(file_.get(), bytes.substr(bytes.size() - limit_)); !written) return written;
      size_ = limit_;
      return {};
    }
    // A single write rather than write_fully, so size_ also counts the part that got out before a
    // later failure.
    const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    add_size(static_cast<std::uint64_t>(written));
    if (written == 0) return base::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

base::Result<void> LogFileWriter::flush() {
  if (!file_.is_open()) return base::fail(std::string(kLogFileNotOpen));
  return {};
}

base::Result<void> trim_file_to_tail(const std::filesystem::path& path, std::uint64_t limit_bytes) {
  const auto size = size_by_path(path);
  if (!size || *size <= limit_bytes) return {};
  // The tail must be in memory before the open below, because O_TRUNC empties the file.
  auto tail = read_tail_from_line_start(path, limit_bytes);
  if (!tail) return std::unexpected(tail.error());
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode));
  if (!file.is_open()) return system_failure(errno);
  return write_fully(file.get(), *tail);
}

base::Result<std::string> read_tail_from_line_start(const std::filesystem::path& path, std::uint64_t limit_bytes) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return system_failure(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return system_failure(errno);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t start = size >= limit_bytes ? size - limit_bytes : 0;
  if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) return system_failure(errno);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size - start));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // The cut usually lands inside a line, so the partial line goes. With 250 bytes and a limit of
  // 100, reading starts at 150 and the text begins after the first line feed found there. A file
  // within the limit was read from 0 and keeps its first line.
  if (size > limit_bytes) {
    if (const std::size_t feed = bytes.find('\n'); feed != std::string::npos) bytes.erase(0, feed + 1);
  }
  return bytes;
}

}  // namespace kivo::app
