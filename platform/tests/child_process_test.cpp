/*
 * Runs real system programs through ChildProcess and checks their pipes, exit statuses and
 * inherited descriptors. The piped tests write to the child, close its input, read its output to
 * the end and then wait for it. The silent tests have no pipes, so they learn what happened from a
 * report file and from bounded waits.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace kivo::platform::child_process_test {
namespace {

// Collects bytes until end of file or a read error. On a pipe it blocks until every write end is
// closed, so a child that reads its input needs that input closed first.
std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
  return text;
}

TEST(ChildProcessTest, PipesCarryInputAndOutputAndStandardErrorIsDiscarded) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "echo noise >&2; cat; echo done"});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  const std::string input = "hello\n";
  ASSERT_EQ(::write(child->stdin_fd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // cat finishes only at end of input; without this close the read below would never return.
  child->close_stdin();
  EXPECT_EQ(read_all(child->stdout_fd()), "hello\ndone\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

TEST(ChildProcessTest, ExitCodesAndSignalsAreReported) {
  auto exits = ChildProcess::spawn("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(exits.has_value());
  EXPECT_EQ(exits->wait().value_or(-1), 3);
  // The system hands out an exit status once, so a repeated query must return the remembered one.
  EXPECT_EQ(exits->try_wait().value_or(std::nullopt), std::optional<int>(3));

  // Blocks on its input until killed.
  auto waits = ChildProcess::spawn("/bin/cat", {});
  ASSERT_TRUE(waits.has_value());
  // The -1 fallback keeps a failed call distinct from an empty result, which means still running.
  EXPECT_EQ(waits->try_wait().value_or(std::optional<int>(-1)), std::nullopt);
  ASSERT_TRUE(waits->kill().has_value());
  // Death by signal is reported as 128 plus its number: SIGKILL is 9, giving 137.
  EXPECT_EQ(waits->wait().value_or(-1), 128 + 9);
  EXPECT_TRUE(waits->kill().has_value());
}

TEST(ChildProcessTest, NoOtherDescriptorReachesTheChild) {
  // Opened without close-on-exec, as a library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 would be the child's own standard streams and prove nothing.
  ASSERT_GE(leaked, 3);
  const std::string script = "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi";
  auto child = ChildProcess::spawn("/bin/sh", {"-c", script});
  ::close(leaked);
  ASSERT_TRUE(child.has_value());
  child->close_stdin();
  EXPECT_EQ(read_all(child->stdout_fd()), "closed\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

TEST(ChildProcessTest, SilentChildSeesOnlyTheNullDeviceAndABoundedWaitSeesItEnd) {
  // Each standard stream is /dev/null: the child reports what its three descriptors name.
  const std::string script =
      "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" > \"$0\"";
  char folder[] = "/tmp/kivo-child-XXXXXX";
  // mkdtemp replaces the X characters in place, hence the writable array.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string report = std::string(folder) + "/streams";
  // With sh -c, the argument after the script becomes $0, so the script writes to the report path.
  auto child = ChildProcess::spawn_silent("/bin/sh", {"-c", script, report});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  EXPECT_EQ(child->stdin_fd(), -1);
  EXPECT_EQ(child->stdout_fd(), -1);
  std::optional<int> status;
  // Up to 400 waits of 25 ms give the child about ten seconds; an error counts as not finished
  // yet.
  for (int tries = 0; tries < 400 && !status; ++tries) status = child->wait_for(std::chrono::milliseconds(25)).value_or(std::nullopt);
  EXPECT_EQ(status, std::optional<int>(0));
  const int fd = ::open(report.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd), "/dev/null /dev/null /dev/null\n");
  ::close(fd);
  ::unlink(report.c_str());
  ::rmdir(folder);

  // A running child is still running after a bounded wait, and is seen gone once killed.
  auto waits = ChildProcess::spawn_silent("/bin/sleep", {"60"});
  ASSERT_TRUE(waits.has_value());
  EXPECT_EQ(waits->wait_for(std::chrono::milliseconds(25)).value_or(std::optional<int>(-1)), std::nullopt);
  ASSERT_TRUE(waits->kill().has_value());
  EXPECT_EQ(waits->wait().value_or(-1), 128 + 9);
}

TEST(ChildProcessTest, MissingProgramFailsToStart) {
  auto child = ChildProcess::spawn("/nonexistent/kivo-program", {});
  ASSERT_FALSE(child.has_value());
  // A program that cannot be started fails in spawn itself, not through a later exit status.
  EXPECT_TRUE(child.error().text().starts_with("failed to start /nonexistent/kivo-program: No such file or directory"))
      << child.error().text();
}

}  // namespace
}  // namespace kivo::platform::child_process_test
