// Linked into every test program: ends the process's job threads after the last test, as the
// program's own end does (end_process), so that the jobs that outlived their starters are joined
// before the process exits rather than left as finished, never-joined threads.
#include <chrono>

#include <gtest/gtest.h>

#include "kivo-base/job_threads.h"

namespace kivo::base::process_jobs_end {

// The program's end waits 500 ms; a test program waits longer, since its jobs may end on a
// loaded machine or under a sanitizer. A job still running after it is left to the exit.
constexpr auto kJobsEndWait = std::chrono::milliseconds(5000);

class ProcessJobsEnd final : public ::testing::Environment {
 public:
  void TearDown() override { (void)process_job_threads().stop_and_join_for(kJobsEndWait); }
};

// GoogleTest owns the environment; registered before main as its own documentation shows.
[[maybe_unused]] ::testing::Environment* const g_process_jobs_end =
    ::testing::AddGlobalTestEnvironment(new ProcessJobsEnd);

}  // namespace kivo::base::process_jobs_end
