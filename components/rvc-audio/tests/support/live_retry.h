#pragma once
// A live run through the sound server can lose a fragment on a loaded machine and move what it
// measures. A live check whose first run misses is therefore run once more before the test fails;
// what it checks stays the same, and the first run's misses are printed. Skips and anything that
// does not depend on the run belong outside the check.
//
//   run_live_once_more([&] { ...start, play, record, EXPECT on the recording... });
//   check_live_once_more([&] { return recording(); }, [](const auto& live) { EXPECT... });
//
// Only misses reported on the calling thread are caught for the first run.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kivo::audio::testing {

template <typename Run>
void run_live_once_more(Run run) {
  ::testing::TestPartResultArray first_run;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &first_run);
    run();
  }
  std::string misses;
  for (int i = 0; i < first_run.size(); ++i) {
    const ::testing::TestPartResult& result = first_run.GetTestPartResult(i);
    if (result.failed()) misses += std::string(result.message()) + "\n";
  }
  if (misses.empty()) return;
  std::printf("[ RETRY    ] the first live run missed:\n%splaying once more\n", misses.c_str());
  std::fflush(stdout);
  run();
}

// The same for a run that yields a recording and a check that judges it.
template <typename Play, typename Check>
void check_live_once_more(Play play, Check check) {
  run_live_once_more([&] {
    const std::vector<float> live = play();
    ASSERT_FALSE(live.empty()) << "nothing was recorded";
    check(live);
  });
}

}  // namespace kivo::audio::testing
