#pragma once
// The file log's line layout, one record per line:
//
//   2026-12-17T07:00:23.123456Z  INFO            main app_lib: RVC Sorvel starting...
//
// UTC time with microseconds (or "<unknown time>"), the level right-aligned in five characters,
// the emitting thread's name right-aligned to the longest name seen so far in the process (a
// thread without a name shows its process-unique number), the target and a colon, the message and
// a line feed. No colour, no source location, no thread id.
//
// Thread-safe: the column width is one process-wide atomic.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace kivo::app {

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR" (critical shows as ERROR, off as nothing).
std::string_view log_level_column(spdlog::level::level_enum level);

// The calling thread's name for the thread column: current_thread_name(), or its process-unique
// number when it has none.
const std::string& log_thread_label();

// Widens the process-wide thread column to `label` when it is longer; returns the width to use.
std::size_t widen_thread_column(std::string_view label);

// One line in the layout; `time` none when the clock could not be read.
std::string format_log_record(std::optional<std::chrono::system_clock::time_point> time,
                              spdlog::level::level_enum level, std::string_view thread_label,
                              std::size_t thread_width, std::string_view target, std::string_view message);

}  // namespace kivo::app
