/*
 * Runs queued tasks on two thread pools, so jobs that block cannot use up the threads serving
 * ordinary tasks. Both pools are filled before a runtime object exists; afterwards work enters
 * only by posting to a pool's queue. Destruction stops both queues and joins their threads,
 * dropping tasks not yet begun.
 */
#include "kivo-base/async_runtime.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kivo-base/named_thread.h"

namespace kivo::base {

namespace asio = boost::asio;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

}  // namespace

struct AsyncRuntime::Impl {
  // One queue with its threads: the guard keeps run() going while the queue is empty.
  struct Pool {
    asio::io_context context{1};
    std::optional<WorkGuard> guard{asio::make_work_guard(context)};
    std::vector<NamedThread> threads;

    Result<void> start(std::size_t count, std::size_t stack_size_bytes) {
      for (std::size_t i = 0; i < count; ++i) {
        // The thread keeps this pointer, so a started Pool must not move; handing on the
        // unique_ptr to Impl leaves it in place.
        auto thread = NamedThread::start(std::string(kAsyncWorkerThreadName), stack_size_bytes, [this] {
          // Each handler guards itself; run() returns only once the pool stops.
          context.run();
        });
        // Threads started earlier are still running here; the caller then drops its Impl, whose
        // destructor stops and joins them.
        if (!thread) return std::unexpected(thread.error());
        threads.push_back(std::move(*thread));
      }
      return {};
    }

    void stop() {
      guard.reset();
      context.stop();
    }

    void join() {
      for (NamedThread& thread : threads) {
        if (thread.joinable()) thread.join();
      }
      threads.clear();
    }
  };

  Pool workers;
  Pool blocking;

  ~Impl() {
    // Stop both pools before joining either, so neither takes up new tasks while the other's last
    // handler finishes.
    workers.stop();
    blocking.stop();
    blocking.join();
    workers.join();
  }
};

AsyncRuntime::AsyncRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncRuntime::~AsyncRuntime() = default;

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::start(const AsyncRuntimeOptions& options) {
  auto impl = std::make_unique<Impl>();
  // With no thread, posted tasks would never run, so 0 becomes 1.
  if (auto started = impl->workers.start(options.worker_threads == 0 ? 1 : options.worker_threads,
                                         options.stack_size_bytes);
      !started) {
    return std::unexpected(started.error());
  }
  if (auto started = impl->blocking.start(options.blocking_threads == 0 ? 1 : options.blocking_threads,
                                          options.stack_size_bytes);
      !started) {
    return std::unexpected(started.error());
  }
  return std::unique_ptr<AsyncRuntime>(new AsyncRuntime(std::move(impl)));
}

void AsyncRuntime::spawn(Task task) {
  // An exception escaping the handler would leave run() and end this thread's loop. catch_panic
  // has already reported it, so the result is dropped.
  asio::post(impl_->workers.context, [task = std::move(task)]() mutable { (void)catch_panic([&] { task(); }); });
}

void AsyncRuntime::post_blocking(Task job) {
  asio::post(impl_->blocking.context, [job = std::move(job)]() mutable { (void)catch_panic([&] { job(); }); });
}

std::size_t AsyncRuntime::worker_count() const { return impl_->workers.threads.size(); }
std::size_t AsyncRuntime::blocking_count() const { return impl_->blocking.threads.size(); }

}  // namespace kivo::base
