#pragma once
// The asynchronous runtime: a few worker threads that run tasks, and a pool of blocking threads
// for the file, device and model work a task waits on. The application owns one for its whole run.
//
//   auto runtime = kivo::base::AsyncRuntime::start({});
//   runtime->spawn([] { ... });                                  // any thread, the GTK one too
//   runtime->spawn_blocking(
//       [] { return read_history(); },                           // on a blocking thread
//       [](std::expected<History, kivo::base::JobEnded> got) {    // back on a worker
//         reply(got ? to_json(*got) : "null");
//       });
//
// Every thread is named kAsyncWorkerThreadName. A task or job body runs under catch_panic: an
// exception that escapes a task ends that task alone; one that escapes a blocking job hands
// the continuation a JobEnded ("ended without a result") in place of the value. Continuations run
// on a worker, never on the thread that spawned the job.
//
// Tasks queued when the runtime is destroyed are dropped unrun; destruction waits for running
// ones and joins every thread, so it must not happen on one of the runtime's own threads.
// spawn and spawn_blocking may be called from any thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "kivo-base/error.h"
#include "kivo-base/panic.h"

namespace kivo::base {

struct AsyncRuntimeOptions {
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 4;
  std::size_t stack_size_bytes = 0;  // 0: the system default
};

// A blocking job that ended by an exception instead of returning its value.
struct JobEnded {
  std::string message;
};

class AsyncRuntime {
 public:
  using Task = std::move_only_function<void()>;

  // Fails with the thread-start text of the first thread the system refuses.
  static Result<std::unique_ptr<AsyncRuntime>> start(const AsyncRuntimeOptions& options);

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  // Runs `task` on a worker.
  void spawn(Task task);

  // Runs `job` on a blocking thread, then `then` with its value (or JobEnded) on a worker.
  template <class Job, class Then>
  void spawn_blocking(Job&& job, Then&& then) {
    static_assert(!std::is_void_v<std::invoke_result_t<Job&>>, "a blocking job returns a value");
    post_blocking([this, job = std::forward<Job>(job), then = std::forward<Then>(then)]() mutable {
      auto outcome = run_job(job);
      spawn([then = std::move(then), outcome = std::move(outcome)]() mutable { then(std::move(outcome)); });
    });
  }

  std::size_t worker_count() const;
  std::size_t blocking_count() const;

 private:
  struct Impl;
  explicit AsyncRuntime(std::unique_ptr<Impl> impl);

  void post_blocking(Task job);

  template <class Job>
  static auto run_job(Job& job) -> std::expected<std::invoke_result_t<Job&>, JobEnded> {
    auto result = catch_panic([&] { return job(); });
    if (!result) return std::unexpected(JobEnded{std::move(result.error().message)});
    return std::move(*result);
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::base
