#pragma once
// The program's file log: the start-up size rule for "kivorvc.log" and "kivorvc.previous.log",
// the record layout, the filter from KIVO_LOG and the non-blocking delivery to one writer thread,
// installed once as the sink of every logger (kivo::base::logger) and of GLib's structured log.
//
//   kivo::app::init_file_logging(logs_dir);           // the setup sequence, once
//   ...
//   kivo::app::drain_file_logging(std::chrono::seconds(1));   // an orderly exit
//
// Records are formatted on the emitting thread and queued (at most kLogQueueCapacity; a full
// queue drops the new record, the emitter never waits); the "kivo-log-writer" thread writes them
// in batches through LogFileWriter. Records emitted before the set-up go nowhere. The set-up
// records its outcome as a start-up diagnostic stage: "file logging initialized", "file logging
// init failed" (a folder or file step failed: no file log, no writer thread) or "file logging
// init skipped" (a pipeline is already installed, or GLib's log could not be bridged; in the
// second case the installed pipeline keeps running).
//
// init_file_logging runs on the setup sequence's thread; drain_file_logging on the exiting one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kivo-base/error.h"
#include "kivo-base/log.h"
#include "kivo-base/unique_fd.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kCurrentLogName = "kivorvc.log";
inline constexpr std::string_view kPreviousLogName = "kivorvc.previous.log";
// The filter variable; its value overrides kivo::base::kDefaultLogFilter.
inline constexpr std::string_view kLogFilterVariable = "KIVO_LOG";

// The log folder: "logs" in the local state folder, where the set-up opens the log and the log
// commands look; fails with the reason when that folder is unknown. Creates nothing.
base::Result<std::filesystem::path> log_folder(const platform::Paths& paths);

enum class FileLoggingOutcome { kInitialized, kFailed, kSkipped };

// The seams of the set-up; the defaults are the process's.
struct FileLoggingOptions {
  // The filter variable's value; none when unset. Default: read from the environment.
  std::function<std::optional<std::string>()> read_filter_variable;
  // Installs the bridge of GLib's log; false when it cannot. Default: install_glib_log_bridge.
  std::function<bool()> install_bridge;
};

// Never fails outward; see the header comment for what each outcome leaves behind.
void init_file_logging(const std::filesystem::path& log_dir);
FileLoggingOutcome init_file_logging(const std::filesystem::path& log_dir, const FileLoggingOptions& options);

// The filter for the variable's value: unset, or not UTF-8 → the default; the empty text → a
// filter that passes nothing; a value with any piece that does not parse → the default.
base::LogFilter log_filter_from_variable(const std::optional<std::string>& value);

// The current log opened for appending after the start-up size rule, with its size.
struct OpenedLogFile {
  base::UniqueFd file;
  std::uint64_t size_bytes = 0;
};

// The start-up size rule: creates the folder, cuts the previous log to its last 5 MiB from a line
// start, moves the last 5 MiB of a current log over the limit (from a line start) into the
// previous log and empties it, then opens the current log for appending.
base::Result<OpenedLogFile> prepare_log_files(const std::filesystem::path& log_dir);

// Routes GLib's structured log (GTK, WebKitGTK) into the loggers, each domain as its target
// ("glib" without one). GLib takes one writer per process: false when one was installed already.
bool install_glib_log_bridge();

// Waits at most `timeout` for the writer thread to write every record queued before the call.
// Does nothing without an installed pipeline. Returns whether everything was written.
bool drain_file_logging(std::chrono::milliseconds timeout);

// Records the installed pipeline dropped because its queue was full.
std::uint64_t dropped_log_records();

}  // namespace kivo::app
