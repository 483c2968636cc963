#pragma once
// The front end's log commands: get_recent_logs (the tail of "kivorvc.log"), get_log_directory
// and clear_old_logs (every other "<stem>.log" in the log folder).
//
//   auto folder = kivo::app::log_folder(paths);                 // <local state>/logs
//   auto tail = kivo::app::recent_log_lines(*folder / "kivorvc.log", 100);
//
// The log folder is the one the file log writes into (the setup sequence's open_log_folder):
// "logs" in the local state folder. The commands take no lock: the log writer keeps appending
// while they read, so the last line read may be incomplete.
//
// Immediate commands: they run on the window's event-loop thread inside the dispatch and block on
// the disk. Reading the tail streams the file once through a small buffer and keeps at most the
// requested count of lines, never more than the file holds, whatever count the page asks for.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/base/logging/file_logging.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

// The count get_recent_logs gives when the page names none.
inline constexpr std::uint64_t kDefaultRecentLogLines = 100;

// The last `count` lines of the file at `file`, in file order, each without its "\n" or "\r\n",
// with ill-formed UTF-8 replaced by U+FFFD. A final line without a line end counts; the empty
// text after a final line end does not. A read error ends the reading: the lines read before it
// are the answer. Fails only when the file cannot be opened: "Failed to open log file: {reason}".
base::Result<std::vector<std::string>> recent_log_lines(const std::filesystem::path& file, std::uint64_t count);

// get_recent_logs's answer for the log folder `folder`: ["No log file found."] when the current
// log's metadata cannot be read, else recent_log_lines.
base::Result<std::vector<std::string>> recent_logs_in(const std::filesystem::path& folder, std::uint64_t count);

// True for a name whose last dot is not its first character and is followed by exactly "log",
// other than "kivorvc.log".
bool is_old_log_name(std::string_view file_name);

// Deletes every entry of `folder` whose name is_old_log_name; entries that cannot be read or
// deleted are passed over. "Cleared {count} old log files." with the count of deletions, or
// "No logs to clear." when the folder's metadata cannot be read.
std::string clear_old_logs_in(const std::filesystem::path& folder);

void bind_get_recent_logs(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_log_directory(const commands::CommandContext& context, commands::Invocation&& call);
void bind_clear_old_logs(const commands::CommandContext& context, commands::Invocation&& call);

// Binds this module's rows of the command table.
void register_logging_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
