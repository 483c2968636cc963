/*
 * Runs a worker process behind two pipes and turns frames into calls with a deadline. A request
 * checks that the child is alive, writes a frame under a fresh id and sleeps on the reply queue,
 * which a reader thread fills from the child's output. The child, the writer and the queue each
 * have their own mutex, so shutdown can kill the child while another thread waits for a reply; the
 * end of output then wakes that thread. Spawning ends with a ping, and the pipeline loader builds
 * on it: spawn, load, compare the GPU, hand over the process.
 */
#include "app/inference/inference_protocol/worker_channel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"
#include "kivo-base/unique_fd.h"
#include "platform/child_process.h"
#include "platform/registry_store.h"
#include "platform/thread_priority.h"

namespace kivo::app {

namespace {

constexpr std::size_t kWorkerThreadStackBytes = 2 * 1024 * 1024;
// Replies waiting for their request. One request is in flight at a time, so more than a few
// queued replies means the worker sends what nobody asked for: the reader drops them and stops
// there, and the next request fails as a lost worker, the path that restarts it.
constexpr std::size_t kWorkerReplyQueueLimit = 4;
// How many nice steps the worker runs above this process, where the limits allow.
constexpr int kWorkerNiceBoost = 5;

}  // namespace

// Replies and reader failures, in arrival order. Not file-local: WorkerChannel::Impl, a member of a
// class every user of the header sees, holds one.
struct WorkerReplyQueue {
  // Guards the fields below; both sides signal or wait on `changed` with it held.
  std::mutex mutex;
  std::condition_variable_any changed;
  // A frame is a reply; a string is the reader's last word, the reason it stopped.
  std::deque<std::variant<WorkerFrame, std::string>> items;
  // Set by the reader as it ends. A request still takes queued items first and reports a closed
  // channel only when none are left.
  bool sender_gone = false;
  // Set by close_pipes. The reader looks at it after each read and drops what it has just read.
  bool receiver_gone = false;
};

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  // The signal disposition belongs to the whole process, so one call covers the channels spawned
  // later too.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool priority_boost_wanted() {
  return std::getenv("KIVO_DISABLE_AUDIO_THREAD_PRIORITY") == nullptr && platform::audio_thread_priority_switch();
}

void run_reader(int fd, const std::shared_ptr<WorkerReplyQueue>& queue) {
  // Takes over the descriptor, so the pipe's read end closes when this function returns.
  base::UniqueFd owned(fd);
  FrameReader in(owned.get());
  while (true) {
    // Blocks without the queue's lock, so a request can wait on the queue and take replies
    // meanwhile.
    auto frame = read_worker_frame(in);
    std::lock_guard lock(queue->mutex);
    if (queue->receiver_gone) break;
    if (!frame) {
      // The text goes in ahead of sender_gone, so the waiting request reports this cause and not
      // just a closed channel.
      queue->items.emplace_back(std::move(frame.error().text));
      queue->changed.notify_all();
      break;
    }
    // With four replies waiting, a fifth frame clears them all and leaves one error text in their
    // place.
    if (queue->items.size() >= kWorkerReplyQueueLimit) {
      queue->items.clear();
      queue->items.emplace_back(std::string("worker sent replies that were not asked for"));
      queue->changed.notify_all();
      break;
    }
    queue->items.emplace_back(std::move(*frame));
    queue->changed.notify_all();
  }
  // The loop's own lock ended with its scope at the break, so taking the mutex again here does not
  // deadlock.
  std::lock_guard lock(queue->mutex);
  queue->sender_gone = true;
  queue->changed.notify_all();
}

// Turns a timeout into a point on the clock without overflow. A negative timeout has already
// expired and gives now; one that reaches past the clock's last value, such as nanoseconds::max(),
// gives that last value.
base::Clock::MonotonicTime deadline_after(const base::Clock& clock, std::chrono::nanoseconds timeout) {
  const auto now = clock.now_monotonic();
  if (timeout.count() < 0) return now;
  // The room left is compared with the timeout before adding, because signed overflow in the sum
  // would be undefined.
  const auto room = base::Clock::MonotonicTime::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= timeout) return base::Clock::MonotonicTime::max();
  return now + std::chrono::duration_cast<base::Clock::MonotonicTime::duration>(timeout);
}

const std::array<std::string_view, 10> kReportedCodes{
    "WORKER_EXITED",       "WORKER_TIMEOUT",          "WORKER_NOT_READY",        "WORKER_WRITE_FAILED",
    "WORKER_DISCONNECTED", "WORKER_STATUS_FAILED",    "WORKER_CONVERT_FAILED",   "WORKER_PROTOCOL_INVALID",
    "WORKER_REQUEST_PANICKED", "WORKER_GPU_IDENTITY_CHANGED"};

}  // namespace

std::string format_worker_error(const WorkerError& error) { return fmt::format("[{}] {}", error.code, error.detail); }

std::string_view worker_failure_code(const WorkerError& error) {
  for (const auto code : kReportedCodes) {
    // Returns the table's view, not one into `error`, so the result stays valid after the error is
    // destroyed.
    if (error.code == code) return code;
  }
  // WORKER_PIPE_FAILED, for example, is not in the table and ends here.
  return "WORKER_UNKNOWN_FAILURE";
}

std::string worker_exit_status_text(int exit_code, std::optional<int> signal) {
  // A signal wins over the exit code. Without one, 3 reads "exit code: 3" and -1 reads "exit code:
  // 0xffffffff".
  if (signal) return fmt::format("signal: {}", *signal);
  if (exit_code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(exit_code));
  return fmt::format("exit code: {}", exit_code);
}

struct WorkerChannel::Impl {
  // Declared first, so that it is joined last: the child's end, which comes before, closes the
  // pipe the reader blocks on.
  std::mutex reader_mutex;
  base::NamedThread reader;
  std::mutex request_mutex;
  std::mutex child_mutex;
  std::optional<platform::ChildProcess> child;
  std::mutex writer_mutex;
  // Declared before the writer, which is built on this descriptor's number, so the writer is
  // destroyed first.
  base::UniqueFd stdin_fd;
  std::unique_ptr<FrameWriter> writer;
  std::mutex receiver_mutex;
  std::shared_ptr<WorkerReplyQueue> queue;
  std::atomic<std::uint64_t> next_request_id{1};

  // Kills the child unless it has ended, then reaps it; errors dropped.
  void kill_and_reap() {
    std::lock_guard lock(child_mutex);
    if (!child) return;
    // A failed status query is treated like a running child: the kill is still tried before the
    // wait.
    auto status = child->try_wait();
    if (!status || !*status) (void)child->kill();
    (void)child->wait();
  }

  void close_pipes() {
    {
      std::lock_guard lock(writer_mutex);
      if (writer) (void)writer->flush();
      // The writer goes before the descriptor it writes to. A request that comes later finds it
      // null and fails with WORKER_WRITE_FAILED.
      writer.reset();
      stdin_fd = {};
    }
    std::lock_guard lock(receiver_mutex);
    if (queue) {
      std::lock_guard queue_lock(queue->mutex);
      // Tells a reader that is still running to stop at its next frame; the replies already queued
      // have no taker left.
      queue->receiver_gone = true;
      queue->items.clear();
    }
  }
};

// The real clock is only a starting value: spawn puts the options' clock in before the first
// request.
WorkerChannel::WorkerChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), clock_(&base::real_clock()) {}

WorkerChannel::~WorkerChannel() { shutdown(); }

int WorkerChannel::pid() const {
  std::lock_guard lock(impl_->child_mutex);
  if (!impl_->child) return -1;
  return impl_->child->pid();
}

std::expected<std::unique_ptr<WorkerChannel>, WorkerError> WorkerChannel::spawn(const WorkerSpawnOptions& options) {
  const WorkerCommand& command = options.command;
  std::error_code link_error;
  // Only tests that the link can be read, to give that case its own code; the spawn below still
  // uses the path as given.
  if (command.program == "/proc/self/exe") {
    (void)std::filesystem::read_symlink(command.program, link_error);
    if (link_error) return std::unexpected(WorkerError{"WORKER_EXECUTABLE_UNAVAILABLE", platform::system_error_text(link_error.value())});
  }
  ignore_sigpipe_once();

  auto child = platform::ChildProcess::spawn(command.program, command.arguments);
  if (!child) {
    const std::string text = child.error().text();
    // The code is chosen by the start of the error text, so a change to that wording in
    // ChildProcess changes the code reported here.
    const bool pipe = text.rfind("failed to create pipe", 0) == 0;
    return std::unexpected(WorkerError{pipe ? "WORKER_PIPE_FAILED" : "WORKER_LAUNCH_FAILED", text});
  }
  // From here a failure drops `child`, which kills and reaps it.
  if (priority_boost_wanted()) {
    // getpriority may return -1 as a real nice value, so errno is cleared first and decides. From
    // nice 0 the child is set to -5; a refused change is ignored.
    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()), ours - kWorkerNiceBoost);
  }
  if (options.address_space_limit_bytes) {
    // Soft and hard limit are equal, so an unprivileged child cannot raise its own. Unlike the
    // priority, a limit that cannot be set fails the spawn.
    const rlimit limit{*options.address_space_limit_bytes, *options.address_space_limit_bytes};
    if (::prlimit(child->pid(), RLIMIT_AS, &limit, nullptr) != 0) {
      return std::unexpected(WorkerError{
          "WORKER_LAUNCH_FAILED", "could not limit the worker's memory: " + platform::system_error_text(errno)});
    }
  }
  if (child->stdin_fd() < 0) return std::unexpected(WorkerError{"WORKER_PIPE_FAILED", "worker stdin was not created"});
  if (child->stdout_fd() < 0) return std::unexpected(WorkerError{"WORKER_PIPE_FAILED", "worker stdout was not created"});

  auto impl = std::make_unique<Impl>();
  // The channel keeps its own close-on-exec copies. The child object's ends are closed below, as a
  // second open write end would keep the worker from seeing its input end when close_pipes runs.
  impl->stdin_fd = base::UniqueFd(::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 0));
  base::UniqueFd reader_fd(::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 0));
  if (!impl->stdin_fd.is_open() || !reader_fd.is_open()) {
    return std::unexpected(WorkerError{"WORKER_PIPE_FAILED", platform::system_error_text(errno)});
  }
  child->close_stdin();
  child->close_stdout();
  impl->writer = std::make_unique<FrameWriter>(impl->stdin_fd.get());
  impl->queue = std::make_shared<WorkerReplyQueue>();

  auto reader = base::NamedThread::start(
      "inference-worker-reader", kWorkerThreadStackBytes,
      [fd = reader_fd.get(), queue = impl->queue] { (void)base::catch_panic([&] { run_reader(fd, queue); }); });
  // No thread has taken the descriptor in this case, so reader_fd still owns it and closes it on
  // return.
  if (!reader) {
    return std::unexpected(WorkerError{"WORKER_READER_FAILED", reader.error().message});
  }
  (void)reader_fd.release();  // the reader owns it now
  impl->child.emplace(std::move(*child));
  impl->reader = std::move(*reader);

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<WorkerChannel> channel(new WorkerChannel(std::move(impl)));
  channel->clock_ = options.clock;
  // Proves that both pipes and the worker's loop answer before a caller sends a load with a far
  // longer timeout.
  auto ping = channel->request(kWorkerPing, {}, kWorkerPingTimeout);
  if (!ping) {
    channel->shutdown();
    return std::unexpected(std::move(ping.error()));
  }
  return channel;
}

std::expected<WorkerFrame, WorkerError> WorkerChannel::request(std::uint16_t kind, std::span<const std::uint8_t> payload,
                                                               std::chrono::nanoseconds timeout) {
  Impl& impl = *impl_;
  // Held until the reply is in, so at most one id is awaited at any moment.
  std::lock_guard request_lock(impl.request_mutex);
  {
    std::lock_guard lock(impl.child_mutex);
    // Asking first gives a dead worker's exit status as the error, where the write alone would
    // only report a broken pipe.
    auto status = impl.child->try_wait();
    if (!status) return std::unexpected(WorkerError{"WORKER_STATUS_FAILED", status.error().message});
    if (*status) {
      return std::unexpected(WorkerError{
          "WORKER_EXITED", "worker exited with " + worker_exit_status_text(**status, impl.child->termination_signal())});
    }
  }
  // The counter starts at 1: the ping takes 1 and the load after it 2. An id is used up even if
  // its write fails.
  const std::uint64_t id = impl.next_request_id.fetch_add(1);
  {
    std::lock_guard lock(impl.writer_mutex);
    if (!impl.writer) return std::unexpected(WorkerError{"WORKER_WRITE_FAILED", "worker input is closed"});
    if (auto written = write_worker_frame(*impl.writer, kind, id, payload); !written) {
      return std::unexpected(WorkerError{"WORKER_WRITE_FAILED", written.error().text});
    }
  }

  std::lock_guard receiver_lock(impl.receiver_mutex);
  WorkerReplyQueue& queue = *impl.queue;
  std::unique_lock lock(queue.mutex);
  // Counted from here, so time spent waiting for another request or writing the payload does not
  // shorten the wait.
  const auto deadline = deadline_after(*clock_, timeout);
  const bool ready = base::wait_until(*clock_, lock, queue.changed, deadline, {},
                                      [&] { return !queue.items.empty() || queue.sender_gone; });
  if (!ready) {
    // The queue is let go before the child's lock is taken, so the reader can finish while the
    // child is killed. Reaping is left to a later status check or shutdown.
    lock.unlock();
    {
      std::lock_guard child_lock(impl.child_mutex);
      if (impl.child) (void)impl.child->kill();
    }
    return std::unexpected(WorkerError{"WORKER_TIMEOUT", fmt::format("worker request {} timed out", kind)});
  }
  // The wait ended with nothing queued, so the reader has gone.
  if (queue.items.empty()) return std::unexpected(WorkerError{"WORKER_DISCONNECTED", "worker response channel closed"});
  auto item = std::move(queue.items.front());
  queue.items.pop_front();
  lock.unlock();
  if (auto* text = std::get_if<std::string>(&item)) return std::unexpected(WorkerError{"WORKER_DISCONNECTED", std::move(*text)});
  WorkerFrame frame = std::move(std::get<WorkerFrame>(item));
  // The frame has already left the queue: a reply with id 2 to request 3 is dropped and reported,
  // not kept.
  if (frame.request_id != id) {
    return std::unexpected(WorkerError{"WORKER_PROTOCOL_INVALID", "worker response identifier did not match request"});
  }
  if (frame.kind == kWorkerError) {
    auto error = read_worker_message<WorkerErrorResponse>(frame.payload);
    if (!error) return std::unexpected(WorkerError{"WORKER_PROTOCOL_INVALID", std::move(error.error())});
    // The final true marks the code as the worker's own, which is_recoverable_worker_failure
    // relies on to tell it from failures found on this side.
    return std::unexpected(WorkerError{std::move(error->code), std::move(error->detail), true});
  }
  return frame;
}

void WorkerChannel::shutdown() noexcept {
  (void)base::catch_panic([&] {
    // The request lock is not taken, so shutdown can end a request another thread is waiting in.
    Impl& impl = *impl_;
    {
      std::lock_guard lock(impl.writer_mutex);
      // The reply is not awaited, and the kill follows at once. A second call finds no writer and
      // skips this.
      if (impl.writer) (void)write_worker_frame(*impl.writer, kWorkerShutdown, impl.next_request_id.fetch_add(1), {});
    }
    // Must come before close_pipes, which needs the receiver lock: a waiting request holds that
    // until the child's end wakes it.
    impl.kill_and_reap();
    impl.close_pipes();
    // The child is gone, so the reader has read the end of its output or is about to.
    std::lock_guard lock(impl.reader_mutex);
    // The check under the lock lets repeated or concurrent calls join the thread just once.
    if (impl.reader.joinable()) impl.reader.join();
  });
}

// Kills before anything is written, so it does not wait for the writer's lock first; the frame
// shutdown then tries to send fails and is dropped.
void WorkerChannel::terminate() noexcept {
  (void)base::catch_panic([&] { impl_->kill_and_reap(); });
  shutdown();
}

void InferenceWorkerProcess::terminate() noexcept {
  if (channel) channel->terminate();
}

std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> load_pipeline_in_worker(
    const WorkerLaunch& launch, std::chrono::nanoseconds timeout, const WorkerSpawnOptions& options) {
  auto channel = WorkerChannel::spawn(options);
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto fail = [&](WorkerError error) -> std::unexpected<WorkerError> {
    (*channel)->shutdown();
    return std::unexpected(std::move(error));
  };
  auto payload = write_worker_message(launch.request);
  if (!payload) return fail({"WORKER_LOAD_INVALID", std::move(payload.error())});
  auto reply = (*channel)->request(kWorkerLoad, to_bytes(*payload), timeout);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->kind != kWorkerReady) return fail({"WORKER_PROTOCOL_INVALID", "worker did not return a ready response"});
  auto ready = read_worker_message<WorkerReadyResponse>(reply->payload);
  if (!ready) return fail({"WORKER_PROTOCOL_INVALID", std::move(ready.error())});
  const auto& expected = launch.request.expected_gpu;
  const auto& active = ready->active_gpu;
  // Without an expected adapter the worker must report none. With one, it must report the same
  // adapter, neither software nor virtual; reporting none fails too.
  const bool gpu_ok = !expected ? !active
                                : (active && !active->is_software && !active->is_virtual && same_adapter(*active, *expected));
  if (!gpu_ok) {
    return fail({"WORKER_GPU_IDENTITY_CHANGED", "The worker reported a different GPU from the requested adapter."});
  }
  auto process = std::make_unique<InferenceWorkerProcess>();
  process->launch = launch;
  // `active` refers into `ready`, so this move has to follow the comparison.
  process->ready = std::move(*ready);
  process->channel = std::move(*channel);
  return process;
}

}  // namespace kivo::app
