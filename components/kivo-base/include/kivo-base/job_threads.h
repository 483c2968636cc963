#pragma once
// Owned threads for work that outlives the call that starts it: a command's background job, a
// recovery, a blocking step a server waits on. Each job runs on a NamedThread that this set
// holds until its body has returned; a later start joins the ones that ended, and stop_and_join
// (or the destructor) asks every body to stop and joins them all. Nothing is detached.
//
//   kivo::base::JobThreads jobs;                  // a member of the object the work serves
//   if (auto started = jobs.start("voice-model-prefetch", 0, [](std::stop_token stop) { ... });
//       !started) { ... started.error() ... }
//   ...
//   jobs.stop_and_join();                          // at the owner's end
//
// A body takes a std::stop_token or nothing and must catch its own exceptions, as with
// NamedThread. One that loops or waits watches its token (or whatever the owner's stop wakes),
// so that the owner's end does not wait on it.
//
// Thread-safe: start, request_stop and running may be called from any thread, the jobs'
// own included; stop_and_join and the destructor never from one of the jobs, which would wait for
// itself. stop_and_join_for, for the end of a process that ends its remaining threads with it,
// waits at most its limit and keeps owning the jobs still running.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "kivo-base/error.h"
#include "kivo-base/named_thread.h"

namespace kivo::base {

class JobThreads {
 public:
  JobThreads() = default;
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;
  ~JobThreads();

  // Starts `body` on a thread named `name`; fails with NamedThread::start's text.
  template <class F>
  Result<void> start(std::string name, std::size_t stack_size_bytes, F&& body) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return start_body(std::move(name), stack_size_bytes, NamedThread::Body(std::forward<F>(body)));
    } else {
      return start_body(std::move(name), stack_size_bytes,
                        NamedThread::Body([f = std::forward<F>(body)](std::stop_token) mutable { f(); }));
    }
  }

  // Takes over a thread that is ending by itself and cannot be joined where it is owned (its
  // owner ends on that very thread); it is joined once it has ended, as the jobs are. Requires
  // thread.joinable().
  void adopt(NamedThread thread);

  // Asks every running body to stop; does not wait.
  void request_stop() noexcept;
  // Asks every body to stop and waits until all have returned, also those started meanwhile.
  void stop_and_join();
  // Asks every body to stop and waits at most `limit` for them; joins those that returned. True
  // when none is left running. Called from one of the jobs, it does not wait for that one.
  bool stop_and_join_for(std::chrono::milliseconds limit);
  // The jobs whose bodies have not returned yet.
  std::size_t running();

 private:
  struct Job {
    NamedThread thread;
    bool finished = false;
    bool adopted = false;  // its end is found by a join that does not block
  };

  // Whether the job's body has returned; joins an adopted one that has.
  static bool has_ended_locked(Job& job);

  Result<void> start_body(std::string name, std::size_t stack_size_bytes, NamedThread::Body body);
  // Moves the jobs that ended out of jobs_; the caller joins them outside the lock.
  std::list<Job> take_finished_locked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Job> jobs_;
};

// The owner, for the process's whole run, of the jobs whose starters do not live as long as their
// work (a command that returns at once, a window's open, the quit sequence). The end of the
// process stops and joins them through stop_and_join_for before it exits; the set itself is never
// destroyed, so a job that overran that wait still finds it.
JobThreads& process_job_threads();

}  // namespace kivo::base
