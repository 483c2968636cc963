#pragma once
// Named, owned threads with std::jthread semantics.
//
//   auto worker = kivo::base::NamedThread::start("kivo-quit-cleanup", 256 * 1024,
//                                                [](std::stop_token stop) { ... });
//   if (!worker) return std::unexpected(worker.error());
//   // ~NamedThread asks the body to stop and joins it.
//
// The full logical name is what logs and diagnostics show (current_thread_name()); the OS, which
// takes at most 15 bytes, gets its first 15 bytes, cut back to a whole UTF-8 character.
// A stack size of 0 means the system default (the stack rlimit, usually 8 MiB); otherwise it must
// be at least PTHREAD_STACK_MIN.
//
// The body takes a std::stop_token or nothing and must catch its own exceptions: one that escapes
// ends the process, as with std::thread. Destroying or move-assigning over a running NamedThread
// requests stop and blocks until the body returns. A NamedThread is used from one owning thread;
// request_stop may be called from any thread.

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kivo-base/error.h"

namespace kivo::base {

// The name of the worker threads of the asynchronous task pool; crash reports classify them by it.
inline constexpr std::string_view kAsyncWorkerThreadName = "async_worker";

class NamedThread {
 public:
  using Body = std::move_only_function<void(std::stop_token)>;

  NamedThread() noexcept = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  // Starts `body` on a new thread. Fails with "could not start thread \"<name>\": <system text>"
  // when the system refuses the thread or the stack size.
  template <class F>
  static Result<NamedThread> start(std::string name, std::size_t stack_size_bytes, F&& body) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return start_body(std::move(name), stack_size_bytes, Body(std::forward<F>(body)));
    } else {
      return start_body(std::move(name), stack_size_bytes,
                        Body([f = std::forward<F>(body)](std::stop_token) mutable { f(); }));
    }
  }

  bool joinable() const noexcept { return running_; }
  // Blocks until the body returns. Requires joinable() and a caller other than the thread itself.
  void join();
  // Joins the thread if its body has returned, without blocking; true when it did.
  bool try_join();
  // Lets the thread run on its own: it is no longer joined or asked to stop here, and its
  // resources are freed when the body returns. For bodies that end by themselves. Requires joinable().
  void detach();
  // True when this call made the request.
  bool request_stop() noexcept { return stop_.request_stop(); }
  const std::string& name() const noexcept { return name_; }

 private:
  static Result<NamedThread> start_body(std::string name, std::size_t stack_size_bytes, Body body);
  void stop_and_join() noexcept;

  std::string name_;
  std::stop_source stop_{std::nostopstate};
  pthread_t thread_{};
  bool running_ = false;
};

// The calling thread's full logical name; empty for a thread that was never named.
const std::string& current_thread_name() noexcept;

// Names the calling thread, for threads not started by NamedThread (the main thread, library
// threads): the full name for current_thread_name(), its first 15 bytes for the OS.
void set_current_thread_name(std::string_view name);

}  // namespace kivo::base
