// One instance per user: the lock and socket hand a second launch to the running instance, a
// running instance that does not answer is reported with its pid, the running instance's
// handling of a second launch, and the offer to end a hung instance.

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "app/shell/application/single_instance.h"
#include "app/tests/config_test_support.h"

namespace kivo::app::single_instance_test {

using namespace std::chrono_literals;

TEST(SecondLaunchMessage, RoundTripsAndRefusesWhatIsNotOne) {
  const SecondLaunch launch{{"/usr/bin/kivo-daze", "--autostart", "kivorvc://open?x=\"1\"", "ü"}, "/home/a b"};
  const std::string text = encode_second_launch(launch);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(decode_second_launch(text), launch);
  for (std::string_view bad : {"", "[]", "{}", R"({"arguments":[1]})", R"({"arguments":["a"],"cwd":3})", "{"}) {
    EXPECT_FALSE(decode_second_launch(bad)) << bad;
  }
}

class SingleInstanceTest : public testing::TempFolderTest {
 protected:
  std::filesystem::path lock_file() const { return folder_ / "daze.marlquist.app-sim.lock"; }

  // Runs `deliver` on a thread while this thread serves the main context.
  DeliveryOutcome deliver_while_serving(const SecondLaunch& launch, std::chrono::milliseconds limit) {
    std::atomic<bool> done{false};
    DeliveryOutcome outcome;
    std::thread second([&] {
      outcome = deliver_second_launch(single_instance_socket_path(lock_file()), launch, limit);
      done.store(true);
    });
    while (!done.load()) g_main_context_iteration(nullptr, FALSE);
    second.join();
    return outcome;
  }
};

TEST_F(SingleInstanceTest, ASecondLaunchIsHandedToTheRunningInstance) {
  std::vector<SecondLaunch> received;
  auto server = SingleInstanceServer::claim(lock_file(), [&](SecondLaunch launch) { received.push_back(launch); });
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_TRUE(*server);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "daze.marlquist.app-sim.sock"));

  // The lock is held: a second claim (another open file description) is the second launch.
  auto second = SingleInstanceServer::claim(lock_file(), [](SecondLaunch) {});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  const SecondLaunch launch{{"/usr/bin/kivo-daze", "kivorvc://voice/1"}, "/tmp"};
  const auto outcome = deliver_while_serving(launch, 5000ms);
  EXPECT_FALSE(outcome.delivery_failed);
  EXPECT_EQ(outcome.running_process_id, ::getpid());
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0], launch);

  // Once the running instance has ended, the next launch takes over the lock and the socket.
  server->value().reset();
  auto next = SingleInstanceServer::claim(lock_file(), [](SecondLaunch) {});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsReportedWithItsPid) {
  // A socket that accepts but never reads or answers, as a hung instance's would.
  const auto socket_file = single_instance_socket_path(lock_file());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  const auto started = std::chrono::steady_clock::now();
  const auto outcome = deliver_second_launch(socket_file, {{"/usr/bin/kivo-daze"}, "/"}, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(outcome.delivery_failed);
  EXPECT_EQ(outcome.running_process_id, ::getpid());

  // Nobody listening at all: failed, pid unknown.
  listener = base::UniqueFd();
  std::filesystem::remove(socket_file);
  const auto nobody = deliver_second_launch(socket_file, {{"/usr/bin/kivo-daze"}, "/"}, 300ms);
  EXPECT_TRUE(nobody.delivery_failed);
  EXPECT_EQ(nobody.running_process_id, 0);
}

TEST_F(SingleInstanceTest, AMalformedMessageIsNotAcknowledgedAndReachesNoHandler) {
  int received = 0;
  auto server = SingleInstanceServer::claim(lock_file(), [&](SecondLaunch) { ++received; });
  ASSERT_TRUE(server && *server);
  std::atomic<bool> done{false};
  ssize_t answer = -2;
  std::thread peer([&] {
    base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, single_instance_socket_path(lock_file()).c_str(), sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string_view junk = "not json\n";
      (void)::write(socket.get(), junk.data(), junk.size());
      char byte = 0;
      answer = ::read(socket.get(), &byte, 1);
    }
    done.store(true);
  });
  while (!done.load()) g_main_context_iteration(nullptr, FALSE);
  peer.join();
  EXPECT_EQ(answer, 0);  // closed without the acknowledgement
  EXPECT_EQ(received, 0);
}

// Opens a connection to the instance socket at `socket_file` (without sending anything).
base::UniqueFd connect_to(const std::filesystem::path& socket_file) {
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

void serve_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

TEST_F(SingleInstanceTest, SilentConnectionsAreBoundedAndTimedOutAndALaunchStillGetsThrough) {
  std::vector<SecondLaunch> received;
  SingleInstanceLimits limits;
  limits.idle = 300ms;
  auto server = SingleInstanceServer::claim(lock_file(), [&](SecondLaunch launch) { received.push_back(launch); }, limits);
  ASSERT_TRUE(server && *server);
  const std::size_t before = open_descriptors();
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(connect_to(single_instance_socket_path(lock_file())));
    ASSERT_TRUE(idle.back().is_open());
    g_main_context_iteration(nullptr, FALSE);
  }
  serve_for(50ms);
  EXPECT_LE(open_descriptors() - before - idle.size(), limits.max_connections) << "the instance holds at most its bound";

  const SecondLaunch launch{{"/usr/bin/kivo-daze"}, "/"};
  EXPECT_FALSE(deliver_while_serving(launch, 5000ms).delivery_failed);
  EXPECT_EQ(received.size(), 1U);

  // Past the idle limit the instance has closed every silent connection it still held.
  serve_for(600ms);
  EXPECT_EQ(open_descriptors() - before, idle.size());
  for (const auto& socket : idle) {
    char byte = 0;
    EXPECT_EQ(::recv(socket.get(), &byte, 1, MSG_DONTWAIT), 0);
  }
}

TEST_F(SingleInstanceTest, WithoutFreeDescriptorsTheListenerRestsAndThenServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens files to check the logging call this case provokes; a process
  // without a single free descriptor cannot be checked. The release tree runs it.
  GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
#endif
  std::vector<SecondLaunch> received;
  SingleInstanceLimits limits;
  limits.accept_backoff = 100ms;
  auto server = SingleInstanceServer::claim(lock_file(), [&](SecondLaunch launch) { received.push_back(launch); }, limits);
  ASSERT_TRUE(server && *server);
  // A connection waits while every descriptor up to a lowered limit is taken.
  base::UniqueFd waiting = connect_to(single_instance_socket_path(lock_file()));
  ASSERT_TRUE(waiting.is_open());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
  int dispatched = 0;
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) dispatched += g_main_context_iteration(nullptr, FALSE) ? 1 : 0;
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LE(dispatched, 10) << "the main loop does not spin on a listener it cannot accept from";

  waiting = base::UniqueFd();
  const SecondLaunch launch{{"/usr/bin/kivo-daze"}, "/"};
  EXPECT_FALSE(deliver_while_serving(launch, 5000ms).delivery_failed);
  EXPECT_EQ(received.size(), 1U);
}

struct HandoverCase {
  const char* name;
  std::vector<std::string> arguments;
  int shown;
  std::vector<std::string> links;
};

TEST(SecondInstanceHandling, ShowsTheWindowUnlessAutostartedAndHandsValidLinksOver) {
  const HandoverCase cases[] = {
      {"duplicate automatic start", {"/usr/bin/kivo-daze", "--autostart"}, 0, {}},
      {"autostart with a link", {"/usr/bin/kivo-daze", "--autostart", "kivorvc://voice/7"}, 1, {"kivorvc://voice/7"}},
      {"no arguments", {"/usr/bin/kivo-daze"}, 1, {}},
      {"a bad link is skipped, the others handed over",
       {"/usr/bin/kivo-daze", "kivorvc://a b%zz", "kivorvc://voice/1", "kivorvc://[zz", "kivorvc://preset/2"},
       1,
       {"kivorvc://voice/1", "kivorvc://preset/2"}},
  };
  for (const auto& c : cases) {
    int shown = 0;
    std::vector<std::string> links;
    handle_second_instance(c.arguments, {.show_window = [&] { ++shown; },
                                         .deep_link = [&](const std::string& url) { links.push_back(url); }});
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(links, c.links) << c.name;
  }
}

// A hung instance of this very executable: a child of the test that ignores the "termination"
// signal the case chooses.
class HungInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::signal(SIGUSR1, SIG_IGN);
      (void)::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Reported ready only once it ignores the signal.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_GT(child_, 0);
  }
  void TearDown() override {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

  SecondInstanceTimeoutSeams seams(std::uint32_t choice) {
    return {.ask =
                [this, choice] {
                  ++asked_;
                  return choice;
                },
            .relaunch =
                [this] {
                  ++relaunched_;
                  return true;
                },
            .termination_wait = 5000ms,
            .termination_signal = SIGKILL};
  }

  pid_t child_ = 0;
  int asked_ = 0;
  int relaunched_ = 0;
};

TEST_F(HungInstance, EndAndRestartEndsTheInstanceAndStartsAgain) {
  const auto outcome = handle_second_instance_timeout(true, child_, seams(kEndAndRestartId));
  EXPECT_EQ(outcome, (SecondInstanceTimeoutOutcome{"end_and_restart", true, true}));
  EXPECT_EQ(relaunched_, 1);
}

TEST_F(HungInstance, CancelEndsNothing) {
  const auto outcome = handle_second_instance_timeout(true, child_, seams(kHangCancelId));
  EXPECT_EQ(outcome, (SecondInstanceTimeoutOutcome{"cancel", false, false}));
  EXPECT_EQ(::kill(child_, 0), 0);
  EXPECT_EQ(relaunched_, 0);
}

TEST_F(HungInstance, AnInstanceThatDoesNotEndInTimeIsNotRestarted) {
  auto slow = seams(kEndAndRestartId);
  slow.termination_signal = SIGUSR1;  // ignored: the instance keeps running
  slow.termination_wait = 200ms;
  const auto outcome = handle_second_instance_timeout(true, child_, slow);
  EXPECT_EQ(outcome, (SecondInstanceTimeoutOutcome{"end_and_restart", false, false}));
  EXPECT_EQ(relaunched_, 0);
}

TEST_F(HungInstance, NotOfferedUnlessItIsAnotherProcessOfThisExecutable) {
  // Another installation: a process of another executable.
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the other executable.
  std::error_code ignored;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const auto theirs = std::filesystem::path("/proc") / std::to_string(other) / "exe";
  for (int i = 0; i < 500 && std::filesystem::read_symlink(theirs, ignored) == own; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const SecondInstanceTimeoutOutcome not_offered{"not_offered", false, false};
  EXPECT_EQ(handle_second_instance_timeout(true, other, seams(kEndAndRestartId)), not_offered);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(handle_second_instance_timeout(true, 0, seams(kEndAndRestartId)), not_offered);
  EXPECT_EQ(handle_second_instance_timeout(true, ::getpid(), seams(kEndAndRestartId)), not_offered);
  // An ended process (its pid free) is never offered.
  EXPECT_EQ(handle_second_instance_timeout(true, other, seams(kEndAndRestartId)), not_offered);
  // A delivery that went through asks nothing.
  EXPECT_EQ(handle_second_instance_timeout(false, child_, seams(kEndAndRestartId)), not_offered);
  EXPECT_EQ(asked_, 0);
}

}  // namespace kivo::app::single_instance_test
