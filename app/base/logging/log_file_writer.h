#pragma once
// The end of the file log: the writer that appends formatted records to "kivorvc.log" and keeps
// it within its size limit, and the two tail helpers the start-up size rule shares with it.
//
//   auto writer = LogFileWriter(std::move(fd), dir / "kivorvc.log", dir / "kivorvc.previous.log",
//                               kLogFileLimitBytes, size_at_open);
//   if (auto written = writer.write_all(record); !written) drop_record();
//
// Before a record would push the current log past the limit, the writer moves it to the previous
// log (deleting the older one) and starts a fresh current log, so a record is never split between
// the two files. A record longer than the limit keeps only its last `limit` bytes. The writer
// holds no buffer: each record reaches the file with write calls at the end of the file (the file
// is opened for appending, so other handles such as the start banner may append too; their bytes
// are not counted).
//
// Not thread-safe: one owner, the logging worker thread. Blocks on file I/O.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kivo-base/error.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {

// The size limit of each of the two log files, bytes (5 MiB).
inline constexpr std::uint64_t kLogFileLimitBytes = 5'242'880;

// The error of writing or flushing without an open current log.
inline constexpr std::string_view kLogFileNotOpen = "log file is not open";

class LogFileWriter {
 public:
  // `file` is the current log at `path`, open for appending; `size_bytes` what it held then.
  LogFileWriter(base::UniqueFd file, std::filesystem::path path, std::filesystem::path previous_path,
                std::uint64_t limit_bytes, std::uint64_t size_bytes);

  // Writes one record whole, rotating first when it would not fit. An empty record writes
  // nothing. Fails with the system's error, "log file is not open", or "failed to write whole
  // buffer" when the file accepts nothing.
  base::Result<void> write_all(std::string_view bytes);
  // Nothing to write out; fails with "log file is not open" when no file is open.
  base::Result<void> flush();

  bool is_open() const noexcept { return file_.is_open(); }
  // The current log's size as this writer knows it, bytes.
  std::uint64_t size_bytes() const noexcept { return size_; }

 private:
  base::Result<void> rotate();
  void add_size(std::uint64_t bytes) noexcept;

  base::UniqueFd file_;
  std::filesystem::path path_;
  std::filesystem::path previous_path_;
  std::uint64_t limit_;
  std::uint64_t size_;
};

// Cuts the file to its last `limit_bytes` from a line start (read_tail_from_line_start). A file
// whose size cannot be read (a missing one) or that holds at most `limit_bytes` is left alone.
base::Result<void> trim_file_to_tail(const std::filesystem::path& path, std::uint64_t limit_bytes);

// The file's last `limit_bytes`; when the file is longer than that, without the bytes up to and
// including the first line feed among them (all of them are kept when there is none).
base::Result<std::string> read_tail_from_line_start(const std::filesystem::path& path, std::uint64_t limit_bytes);

}  // namespace kivo::app
