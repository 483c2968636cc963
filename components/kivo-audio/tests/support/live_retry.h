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
//
// A live check of effects may be left out only in a sanitized build, and only when the effects were
// measured too slow offline (see live_check_skip):
//
//   if (auto why = live_check_skip("the effects", share)) GTEST_SKIP() << *why;

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::audio::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The share of real time above which a sanitized build leaves a live check of effects out.
inline constexpr double kSanitizedLiveShareLimit = 0.3;

// Why the live check of `what`, which needed `share` of real time offline, is left out; nothing when
// it runs. Under the sanitizers a loaded machine can slow the effects until the stream loses
// blocks, which says nothing about the effects, so there a share above 0.3 skips the check and the
// skip says so. An optimised build always runs it: its effects need a small share of real time
// even on a loaded machine, and the fragment a loaded server drops is what the checks' measures over
// windows and their second run tolerate. A high share is printed there, for the failure it may
// explain.
inline std::optional<std::string> live_check_skip(std::string_view what, double share) {
  if (share <= kSanitizedLiveShareLimit) return std::nullopt;
  if (kSanitizedBuild) {
    return std::string(what) + " needed " + std::to_string(share) + " of real time offline in this sanitized build";
  }
  std::printf("[ LOADED   ] %.*s needed %.3f of real time offline; the live check runs regardless\n",
              static_cast<int>(what.size()), what.data(), share);
  std::fflush(stdout);
  return std::nullopt;
}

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
