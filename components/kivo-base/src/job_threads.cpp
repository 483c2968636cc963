#include "kivo-base/job_threads.h"

#include <algorithm>
#include <memory>

namespace kivo::base {
namespace {

// The job the calling thread runs, if it is one of a JobThreads' jobs.
thread_local const void* t_own_job = nullptr;

}  // namespace

JobThreads::~JobThreads() { stop_and_join(); }

Result<void> JobThreads::start_body(std::string name, std::size_t stack_size_bytes, NamedThread::Body body) {
  std::list<Job> ended;
  std::unique_lock lock(mutex_);
  ended = take_finished_locked();
  jobs_.emplace_back();
  Job* job = &jobs_.back();
  // Started under the lock, so the body's end cannot mark its job before the thread is stored.
  auto thread = NamedThread::start(std::move(name), stack_size_bytes,
                                   [this, job, body = std::move(body)](std::stop_token stop) mutable {
                                     t_own_job = job;
                                     body(std::move(stop));
                                     {
                                       std::lock_guard done(mutex_);
                                       job->finished = true;
                                     }
                                     changed_.notify_all();
                                   });
  if (!thread) {
    jobs_.pop_back();
    return std::unexpected(thread.error());
  }
  job->thread = std::move(*thread);
  lock.unlock();
  return {};  // `ended` joins here, outside the lock
}

void JobThreads::adopt(NamedThread thread) {
  std::lock_guard lock(mutex_);
  Job& job = jobs_.emplace_back();
  job.thread = std::move(thread);
  job.adopted = true;
}

bool JobThreads::has_ended_locked(Job& job) {
  if (!job.adopted) return job.finished;
  if (!job.finished && job.thread.try_join()) job.finished = true;
  return job.finished;
}

std::list<JobThreads::Job> JobThreads::take_finished_locked() {
  std::list<Job> ended;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const auto next = std::next(it);
    if (has_ended_locked(*it)) ended.splice(ended.end(), jobs_, it);
    it = next;
  }
  return ended;
}

void JobThreads::request_stop() noexcept {
  std::lock_guard lock(mutex_);
  for (Job& job : jobs_) job.thread.request_stop();
}

void JobThreads::stop_and_join() {
  for (;;) {
    std::list<Job> all;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      for (Job& job : jobs_) job.thread.request_stop();
      all.splice(all.end(), jobs_);
    }
    // Joins outside the lock, which the bodies take as they end.
    for (Job& job : all) {
      if (job.thread.joinable()) job.thread.join();
    }
  }
}

bool JobThreads::stop_and_join_for(std::chrono::milliseconds limit) {
  std::list<Job> ended;
  bool all_ended = false;
  {
    std::unique_lock lock(mutex_);
    for (Job& job : jobs_) {
      if (job.thread.joinable()) job.thread.request_stop();
    }
    const auto all_done = [&] {
      return std::all_of(jobs_.begin(), jobs_.end(),
                         [](Job& job) { return &job == t_own_job || has_ended_locked(job); });
    };
    // An adopted thread tells no one of its end, so the wait looks again every few milliseconds.
    constexpr auto kAdoptedPoll = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(all_ended = all_done())) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      (void)changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kAdoptedPoll));
    }
    ended = take_finished_locked();
  }
  return all_ended;
}

std::size_t JobThreads::running() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(jobs_.begin(), jobs_.end(), [](Job& job) { return !has_ended_locked(job); }));
}

JobThreads& process_job_threads() {
  // Never destroyed: the end of the process waits for these jobs only so long, and one still
  // running after that must find its set alive until the process is gone.
  alignas(JobThreads) static unsigned char storage[sizeof(JobThreads)];
  static JobThreads* const jobs = std::construct_at(reinterpret_cast<JobThreads*>(storage));
  return *jobs;
}

}  // namespace kivo::base
