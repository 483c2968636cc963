#include "app/base/logging/log_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/base/logging/file_logging.h"
#include "kivo-base/unicode.h"
#include "kivo-base/unique_fd.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

using commands::OptionalArg;
using commands::Outcome;
using commands::Reply;
using commands::State;

// The read buffer of the tail; the file is streamed through it once.
constexpr std::size_t kLogReadBufferBytes = 8 * 1024;
constexpr std::string_view kNoLogFile = "No log file found.";
constexpr std::string_view kOldLogExtension = "log";

// The last lines pushed, at most `count` of them. Slots are added as lines arrive and reused once
// `count` are held, so memory follows the file rather than the count the page asked for.
class LineTail {
 public:
  explicit LineTail(std::uint64_t count) : count_(count) {}

  void push(std::string_view line) {
    if (count_ == 0) return;
    if (lines_.size() < count_) {
      lines_.emplace_back(line);
      return;
    }
    lines_[oldest_].assign(line);
    oldest_ = (oldest_ + 1) % lines_.size();
  }

  // The held lines, oldest first, as text.
  std::vector<std::string> take() && {
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      out.push_back(base::unicode::to_valid_utf8(lines_[(oldest_ + i) % lines_.size()]));
    }
    return out;
  }

 private:
  std::uint64_t count_;
  std::vector<std::string> lines_;
  std::size_t oldest_ = 0;
};

// `line` (the bytes before a "\n") without a "\r" that ended it.
std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// `answer` for the log folder of `paths`, or the reply that it cannot be resolved.
template <class Answer>
Outcome in_log_folder(const platform::Paths& paths, Answer answer) {
  const auto folder = log_folder(paths);
  if (!folder) return commands::fail(fmt::format("Failed to get log directory: {}", folder.error().text()));
  return answer(*folder);
}

}  // namespace

base::Result<std::vector<std::string>> recent_log_lines(const std::filesystem::path& file, std::uint64_t count) {
  // Non-blocking, so that a FIFO in the log's place cannot hold the window's thread at the open
  // or at a read; a regular file reads as usual.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.is_open()) {
    return base::fail(fmt::format("Failed to open log file: {}", platform::system_error_text(errno)));
  }
  LineTail tail(count);
  // The start of a line the buffer ended inside of; empty while lines end within one read.
  std::string pending;
  std::array<char, kLogReadBufferBytes> buffer;
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view rest(buffer.data(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const auto* end = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
      if (end == nullptr) {
        pending.append(rest);
        break;
      }
      const auto length = static_cast<std::size_t>(end - rest.data());
      if (!pending.empty()) {
        pending.append(rest.substr(0, length));
        tail.push(without_carriage_return(pending));
        pending.clear();
      } else {
        tail.push(without_carriage_return(rest.substr(0, length)));
      }
      rest.remove_prefix(length + 1);
    }
  }
  if (!pending.empty()) tail.push(pending);
  return std::move(tail).take();
}

base::Result<std::vector<std::string>> recent_logs_in(const std::filesystem::path& folder, std::uint64_t count) {
  const auto file = folder / kCurrentLogName;
  struct stat facts {};
  if (::stat(file.c_str(), &facts) != 0) return std::vector<std::string>{std::string(kNoLogFile)};
  return recent_log_lines(file, count);
}

bool is_old_log_name(std::string_view file_name) {
  if (file_name == kCurrentLogName) return false;
  const std::size_t dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == kOldLogExtension;
}

std::string clear_old_logs_in(const std::filesystem::path& folder) {
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) != 0) return "No logs to clear.";
  std::size_t cleared = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto& path = entry->path();
    if (!is_old_log_name(path.filename().native())) continue;
    // unlink, not remove: a folder that happens to be named "*.log" stays.
    if (::unlink(path.c_str()) == 0) ++cleared;
  }
  return fmt::format("Cleared {} old log files.", cleared);
}

void bind_get_recent_logs(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_recent_logs", context, std::move(call),
      [](platform::Paths& paths, const std::optional<std::uint64_t>& lines) -> Outcome {
        return in_log_folder(paths, [&](const std::filesystem::path& folder) -> Outcome {
          auto tail = recent_logs_in(folder, lines.value_or(kDefaultRecentLogLines));
          if (!tail) return commands::fail(tail.error().text());
          return Reply(base::json::Value(std::move(*tail)));
        });
      },
      State<platform::Paths>{"app"}, OptionalArg<std::uint64_t>{"lines"});
}

void bind_get_log_directory(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_log_directory", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        return in_log_folder(paths, [](const std::filesystem::path& folder) -> Outcome {
          return Reply(base::json::Value(base::unicode::to_valid_utf8(folder.native())));
        });
      },
      State<platform::Paths>{"app"});
}

void bind_clear_old_logs(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "clear_old_logs", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        return in_log_folder(paths, [](const std::filesystem::path& folder) -> Outcome {
          return Reply(base::json::Value(clear_old_logs_in(folder)));
        });
      },
      State<platform::Paths>{"app"});
}

void register_logging_commands(commands::CommandRegistry& registry) {
  registry.bind("get_recent_logs", &bind_get_recent_logs);
  registry.bind("get_log_directory", &bind_get_log_directory);
  registry.bind("clear_old_logs", &bind_clear_old_logs);
}

}  // namespace kivo::app
