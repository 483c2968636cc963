/*
 * Carries log records from any emitting thread to one file through a bounded queue and a single
 * writer thread. A record passes from a logger to QueueSink, which formats it and pushes it;
 * Pipeline's thread pops, writes and flushes in batches. GLib's messages join the same path by
 * being logged through the loggers. One mutex-guarded slot holds the process's pipeline, and
 * set-up, draining and the drop count go through it. Set-up prepares the files before starting the
 * thread, and installs the sink only once that thread runs. At exit, end_process stops the jobs,
 * then drains, then leaves.
 */
#include "app/base/logging/file_logging.h"
#include "app/base/logging/process_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include <glib.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "app/base/logging/log_file_writer.h"
#include "app/base/logging/log_queue.h"
#include "app/base/logging/log_record_format.h"
#include "app/base/logging/startup_diagnostic.h"
#include "kivo-base/clock.h"
#include "kivo-base/files.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"

namespace kivo::app {
namespace {

constexpr int kStageInitialized = 9;
constexpr int kStageFailed = 10;
constexpr int kStageSkipped = 11;
constexpr std::size_t kWriterStackBytes = 256 * 1024;
// How long the end of the process waits for the process's job threads to return.
constexpr auto kExitJobsWait = std::chrono::milliseconds(500);
// How long the end of the process waits for the file log to be written.
constexpr auto kExitDrainTime = std::chrono::seconds(1);

// Takes the error number as an argument so that errno is read at the failing call; building the
// message allocates and could change it.
std::unexpected<base::Error> system_failure(std::string_view step, int error) {
  return base::fail(std::string(step) + ": " + std::strerror(error));
}

// Any failure of stat gives none, not just a missing file. The callers then treat the file as
// having nothing to move and a size of 0.
std::optional<std::uint64_t> size_by_path(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// The writer thread and what it shares with the emitters and the exiting thread.
class Pipeline {
 public:
  explicit Pipeline(LogFileWriter writer)
      : queue_(std::make_shared<LogQueue>(kLogQueueCapacity)), writer_(std::move(writer)) {}

  base::Result<void> start() {
    // The thread's function captures `this`, so a Pipeline must stay at one address while it runs;
    // init_file_logging keeps it behind a unique_ptr.
    auto thread = base::NamedThread::start("kivo-log-writer", kWriterStackBytes,
                                           [this](std::stop_token stop) { run(std::move(stop)); });
    if (!thread) return std::unexpected(thread.error());
    thread_ = std::move(*thread);
    return {};
  }

  const std::shared_ptr<LogQueue>& queue() const { return queue_; }

  // Asks the thread to end without writing what is queued and joins it. For a pipeline no sink
  // was given: its thread only waits for a record, which the stop wakes, so the join is prompt.
  void stop() {
    thread_.request_stop();
    thread_.join();
  }

  // Each call takes a ticket from drain_requests_ and waits for drained_ to reach it. With both
  // counters at 2, a call wants 3 and returns true once the writer sets drained_ to 3. An ended
  // writer satisfies the wait too, so a late drain does not sit out its time-out.
  bool drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t wanted = ++drain_requests_;
    lock.unlock();
    // Wakes a writer that may be asleep on an empty queue, which would otherwise not look at the
    // new ticket. The mutex is released meanwhile because report_drained needs it to answer.
    queue_->wake();
    lock.lock();
    return base::wait_until(base::real_clock(), lock, changed_, base::real_clock().now_monotonic() + timeout, {},
                            [&] { return drained_ >= wanted || finished_; });
  }

 private:
  void run(std::stop_token stop) {
    std::stop_callback wake_on_stop(stop, [this] { queue_->wake(); });
    (void)base::catch_panic([&] {
      // A stop is noticed between batches, not inside one. Drains are answered only from the
      // empty-queue branch, so the flush that closes a batch comes before any answer.
      while (!stop.stop_requested()) {
        auto first = queue_->try_pop();
        if (!first) {
          report_drained();
          queue_->wait_for_record(stop);
          continue;
        }
        // One batch: what is queued now. A failed write drops that record and ends the batch.
        for (auto record = std::move(first); record; record = queue_->try_pop()) {
          if (!writer_.write_all(*record)) break;
        }
        (void)writer_.flush();
      }
    });
    // Reached after a stop and after a caught panic alike, so a waiting drain is released however
    // the loop ended.
    std::lock_guard guard(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  // The queue was found empty: every drain asked for before now is done.
  void report_drained() {
    std::lock_guard guard(mutex_);
    // Most empty-queue passes have no new ticket; returning here avoids waking waiters for
    // nothing.
    if (drained_ == drain_requests_) return;
    drained_ = drain_requests_;
    changed_.notify_all();
  }

  std::shared_ptr<LogQueue> queue_;
  LogFileWriter writer_;  // the writer thread's alone
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Tickets handed out and the highest one answered, both under mutex_; drained_ never exceeds
  // drain_requests_.
  std::uint64_t drain_requests_ = 0;
  std::uint64_t drained_ = 0;
  bool finished_ = false;
  // Declared last so that it is destroyed first, before the queue, writer and mutex its function
  // uses.
  base::NamedThread thread_;
};

// Formats each record on the emitting thread and queues it. Loggers call it under their shared
// sink's lock, one record at a time.
class QueueSink final : public spdlog::sinks::sink {
 public:
  explicit QueueSink(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}

  void log(const spdlog::details::log_msg& message) override {
    // The label must be read here, on the emitting thread, since the writer thread would see its
    // own. The message only views the caller's buffers, so the record has to become a string of
    // its own before it is queued.
    const std::string& thread = log_thread_label();
    const std::size_t width = widen_thread_column(thread);
    const std::string_view target(message.logger_name.data(), message.logger_name.size());
    const std::string_view text(message.payload.data(), message.payload.size());
    queue_->try_push(format_log_record(message.time, message.level, thread, width, target, text));
  }
  // Does not wait for the file: the writer flushes after each batch, and drain_file_logging is the
  // way to wait. The pattern setters below do nothing because format_log_record fixes the layout.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LogQueue> queue_;
};

struct Installed {
  // Guards the pointer below, not the pipeline's work, which has its own mutex.
  std::mutex mutex;
  std::unique_ptr<Pipeline> pipeline;  // the process's, once installed; kept running to the end
};

Installed& installed() {
  static Installed instance;
  return instance;
}

std::atomic<bool> g_glib_bridge_installed{false};

// Tests bits rather than equality because GLib may add flags such as G_LOG_FLAG_FATAL: a fatal
// warning still maps to warn. The most severe match wins; debug and custom levels fall through to
// debug.
spdlog::level::level_enum level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return spdlog::level::err;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return spdlog::level::warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return spdlog::level::info;
  return spdlog::level::debug;
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const GLogField& field = fields[i];
    if (field.value == nullptr) continue;
    const auto* text = static_cast<const char*>(field.value);
    // GLib marks a nul-terminated value with a negative length; otherwise the length counts the
    // bytes and no terminator can be assumed.
    const std::string_view value = field.length < 0 ? std::string_view(text)
                                                    : std::string_view(text, static_cast<std::size_t>(field.length));
    if (std::strcmp(field.key, "GLIB_DOMAIN") == 0 && !value.empty()) domain = value;
    if (std::strcmp(field.key, "MESSAGE") == 0) message = value;
  }
  const auto log = base::logger(domain);
  const auto level = level_of(flags);
  // The message goes in as an argument, not as the format, so braces in GLib's text are printed as
  // they are. A filtered-out message still counts as handled.
  if (log->should_log(level)) log->log(level, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

std::optional<std::string> filter_variable_from_environment() {
  // A string_view promises no terminator, hence the temporary string. A variable set to nothing
  // yields an empty string, not none, and log_filter_from_variable treats the two differently.
  const char* value = std::getenv(std::string(kLogFilterVariable).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

base::LogFilter log_filter_from_variable(const std::optional<std::string>& value) {
  // Dereferenced unchecked, so kDefaultLogFilter must itself parse.
  const auto fallback = [] { return *base::LogFilter::parse(base::kDefaultLogFilter); };
  if (!value || !base::is_valid_utf8(*value)) return fallback();
  auto parsed = base::LogFilter::parse(*value);
  return parsed ? *parsed : fallback();
}

base::Result<OpenedLogFile> prepare_log_files(const std::filesystem::path& log_dir) {
  std::error_code error;
  base::create_own_folders(log_dir, error);
  if (error) return base::fail("create log folder: " + error.message());
  const auto current = log_dir / kCurrentLogName;
  const auto previous = log_dir / kPreviousLogName;
  if (auto trimmed = trim_file_to_tail(previous, kLogFileLimitBytes); !trimmed) return std::unexpected(trimmed.error());
  // Strictly greater: a log of exactly the limit stays in place. For a 7 MiB log, at most the last
  // 5 MiB replace the previous log's content and the current one restarts at 0.
  if (const auto size = size_by_path(current); size && *size > kLogFileLimitBytes) {
    // The tail is held in memory and fully written to the previous log before the current one is
    // truncated, so a failure on the way leaves the current log intact.
    auto tail = read_tail_from_line_start(current, kLogFileLimitBytes);
    if (!tail) return std::unexpected(tail.error());
    base::UniqueFd replaced(::open(previous.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!replaced.is_open()) return system_failure("replace previous log", errno);
    for (std::string_view rest = *tail; !rest.empty();) {
      const ssize_t written = ::write(replaced.get(), rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      // A write may take only part: if 60 of 100 bytes go out, the loop continues with 40. A
      // result of 0 sets no errno, so EIO is reported instead of a stale value.
      if (written <= 0) return system_failure("replace previous log", written < 0 ? errno : EIO);
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    base::UniqueFd emptied(::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!emptied.is_open()) return system_failure("empty current log", errno);
  }
  OpenedLogFile opened;
  // Measured after the size rule has run, so a log just emptied, or one not yet created, starts
  // the writer's count at 0.
  opened.size_bytes = size_by_path(current).value_or(0);
  opened.file = base::UniqueFd(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!opened.file.is_open()) return system_failure("open current log", errno);
  return opened;
}

FileLoggingOutcome init_file_logging(const std::filesystem::path& log_dir, const FileLoggingOptions& options) {
  const auto finish = [](FileLoggingOutcome outcome) {
    append_startup_diagnostic(outcome == FileLoggingOutcome::kInitialized ? kStageInitialized
                              : outcome == FileLoggingOutcome::kFailed    ? kStageFailed
                                                                          : kStageSkipped);
    return outcome;
  };
  auto opened = prepare_log_files(log_dir);
  if (!opened) return finish(FileLoggingOutcome::kFailed);
  auto pipeline = std::make_unique<Pipeline>(LogFileWriter(std::move(opened->file), log_dir / kCurrentLogName,
                                                           log_dir / kPreviousLogName, kLogFileLimitBytes,
                                                           opened->size_bytes));
  if (!pipeline->start()) return finish(FileLoggingOutcome::kFailed);
  const auto filter = log_filter_from_variable(options.read_filter_variable ? options.read_filter_variable()
                                                                            : filter_variable_from_environment());
  Installed& process = installed();
  std::unique_lock lock(process.mutex);
  // The thread of a second set-up is already running here, so it is stopped and joined, outside
  // the lock; the first pipeline, its filter and sinks stay untouched.
  if (process.pipeline) {
    lock.unlock();
    pipeline->stop();
    return finish(FileLoggingOutcome::kSkipped);
  }
  // The filter goes in before the sinks, so the new sink does not receive records chosen by the
  // old filter.
  base::set_log_filter(filter);
  base::set_log_sinks({std::make_shared<QueueSink>(pipeline->queue())});
  process.pipeline = std::move(pipeline);
  // Released before the bridge is installed: install_bridge is the caller's function, and one that
  // called drain_file_logging or dropped_log_records would deadlock on this mutex.
  lock.unlock();
  // Without the bridge the installed pipeline still carries every record of our own loggers.
  const bool bridged = options.install_bridge ? options.install_bridge() : install_glib_log_bridge();
  return finish(bridged ? FileLoggingOutcome::kInitialized : FileLoggingOutcome::kSkipped);
}

void init_file_logging(const std::filesystem::path& log_dir) { (void)init_file_logging(log_dir, {}); }

bool install_glib_log_bridge() {
  // The exchange lets one caller through even when several race; the flag is never reset.
  if (g_glib_bridge_installed.exchange(true)) return false;
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  return true;
}

bool drain_file_logging(std::chrono::milliseconds timeout) {
  Installed& process = installed();
  std::unique_lock lock(process.mutex);
  if (!process.pipeline) return true;
  // The reference outlives the lock because an installed pipeline is never replaced or reset.
  // Waiting unlocked keeps dropped_log_records from blocking for the whole time-out.
  Pipeline& pipeline = *process.pipeline;
  lock.unlock();
  return pipeline.drain(timeout);
}

std::uint64_t dropped_log_records() {
  Installed& process = installed();
  std::lock_guard guard(process.mutex);
  return process.pipeline ? process.pipeline->queue()->dropped() : 0;
}

base::Result<std::filesystem::path> log_folder(const platform::Paths& paths) {
  auto local = paths.local_state_dir();
  if (!local) return base::fail("the local data folder is unknown: neither XDG_STATE_HOME nor HOME is an absolute path");
  return *local / "logs";
}

// Jobs end first because they may still log, and the drain then picks up their last records. The
// two waits add up to about 1.5 s at most.
void end_process(int code) {
  // The jobs that outlive their starters end here; one that overruns is ended by _exit.
  (void)base::process_job_threads().stop_and_join_for(kExitJobsWait);
  (void)drain_file_logging(kExitDrainTime);
  // _exit does not flush stdio's buffers, so buffered output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace kivo::app
