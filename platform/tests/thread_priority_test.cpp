#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace kivo::platform::thread_priority_test {

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The calling thread's policy as the system has it.
int current_policy() { return ::sched_getscheduler(0); }

// Real-time scheduling is allowed here when the process has CAP_SYS_NICE or an rtprio limit.
bool realtime_allowed() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= kProAudioRealtimePriority) return true;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    constexpr unsigned kCapSysNice = 23;
    return (std::stoull(line.substr(7), nullptr, 16) >> kCapSysNice) & 1u;
  }
  return false;
}

// Joins on a thread of its own and expects the join refused and the thread left as it was.
void expect_refused_on_a_new_thread() {
  std::thread([] {
    auto guard = enable_pro_audio_priority();
    EXPECT_FALSE(guard.joined);
    EXPECT_EQ(current_policy(), SCHED_OTHER);
    revert_pro_audio_priority(guard);
  }).join();
}

TEST(ProAudioPriorityTest, RefusedWhenSwitchedOffOrDisabledByTheEnvironment) {
  struct Case {
    const char* name;
    const char* env;  // KIVO_DISABLE_AUDIO_THREAD_PRIORITY, null for unset
    bool switch_on;
  };
  const Case cases[] = {
      {"variable set to 0", "0", true},
      {"variable set but empty", "", true},
      {"switch off", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("KIVO_DISABLE_AUDIO_THREAD_PRIORITY", c.env);
    set_audio_thread_priority_switch(c.switch_on);
    expect_refused_on_a_new_thread();
  }
  set_audio_thread_priority_switch(true);
}

TEST(ProAudioPriorityTest, RefusalOfTheRealtimeBrokerLeavesTheThreadAsItWas) {
  ScopedEnv env("KIVO_DISABLE_AUDIO_THREAD_PRIORITY", nullptr);
  if (realtime_allowed()) GTEST_SKIP() << "this process may use real-time scheduling without rtkit";
  // No system bus at that address: rtkit cannot be asked.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kivo-system-bus");
  expect_refused_on_a_new_thread();
}

TEST(ProAudioPriorityTest, JoinedThreadRunsRealtimeUntilReverted) {
  ScopedEnv env("KIVO_DISABLE_AUDIO_THREAD_PRIORITY", nullptr);
  if (!realtime_allowed()) GTEST_SKIP() << "this process may not use real-time scheduling";
  std::thread([] {
    auto guard = enable_pro_audio_priority();
    ASSERT_TRUE(guard.joined);
    EXPECT_EQ(current_policy() & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    int started_policy = -1;
    std::thread([&] { started_policy = current_policy(); }).join();
    EXPECT_EQ(started_policy, SCHED_OTHER) << "a thread started by an audio thread runs normally";
    revert_pro_audio_priority(guard);
    EXPECT_FALSE(guard.joined);
    EXPECT_EQ(current_policy(), SCHED_OTHER);
  }).join();
}

}  // namespace kivo::platform::thread_priority_test
