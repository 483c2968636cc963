// Preflight runs with a shell script standing in for the child program: what it is given, what
// is read back, the request cap, the deadline on a manual clock, cancellation, and the removal of
// run folders.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "config_test_support.h"

namespace kivo::app::preflight_child_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs run_preflight_child against small shell scripts and checks the outcome, the exit status and
// the report separately, since a child can exit normally and still leave a report that is refused.
// The fixture writes the script, makes a new run folder for each run and remembers it, so a test
// can look at the files afterwards. The clock and the stop source are shared by all runs of one
// test: time moves only when a test advances it, and a requested stop stays requested. The last
// test leaves the child out and checks which folders the removal accepts.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PreflightChildTest : public testing::TempFolderTest {
 protected:
  // A child program: `body` runs with $1 the flag, $2 the request path, $RUN the run folder.
  fs::path child(const std::string& body) {
    const fs::path script = folder_ / "child.sh";
    // The script finds its run folder from the request path, so a body can reach it without
    // knowing its random name.
    std::ofstream(script) << "#!/bin/sh\nRUN=$(dirname \"$2\")\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  fs::path run_folder() {
    auto created = create_preflight_run_directory(folder_, provider_preflight_kind());
    EXPECT_TRUE(created) << created.error();
    return *created;
  }
  PreflightChildRun run(const fs::path& program, std::string_view request = "{\"nonce\":\"n\"}") {
    // Kept in the fixture because the folder is made here, inside the call, and the test has no
    // other way to learn its path.
    run_dir_ = run_folder();
    return run_preflight_child(run_dir_, request, provider_preflight_kind(), stop_.get_token(), clock_, program);
  }

  base::ManualClock clock_;
  std::stop_source stop_;
  fs::path run_dir_;
};

TEST_F(PreflightChildTest, TheChildGetsTheFlagAndRequestAndItsReportIsReadAfterItExits) {
  const auto exited = run(child("echo \"$1 $2\" > \"$RUN/args\"; cat \"$2\" > \"$RUN/seen\"; "
                                "printf '{\"ok\":true}\\n' > \"$RUN/result.json\"; exit 2"));
  ASSERT_EQ(exited.outcome, PreflightRunOutcome::kExited) << exited.detail;
  // A status other than 0 is still kExited and its report is still read; the status is passed on
  // for the caller to judge.
  EXPECT_EQ(exited.exit_status, 2u);
  EXPECT_EQ(exited.report, "{\"ok\":true}\n");
  EXPECT_EQ(read_text(run_dir_ / "args"), "--kivo-optional-runtime-preflight " + (run_dir_ / "request.json").string() + "\n");
  // The request arrives with a newline added, and that extra byte counts towards the size cap
  // tested further down.
  EXPECT_EQ(read_text(run_dir_ / "seen"), "{\"nonce\":\"n\"}\n");
  EXPECT_TRUE(fs::path(run_dir_.filename()).string().starts_with(".preflight-"));
  EXPECT_EQ(run_dir_.filename().string().size(), std::string(".preflight-").size() + 36);
}

TEST_F(PreflightChildTest, MissingEmptyOversizedOrLinkedReportsAreRefused) {
  struct Case {
    const char* body;
    std::optional<std::string> error;  // none: read
  };
  // The report cap is inclusive: 32768 bytes are read and 32769 are not. A link is refused even
  // though its target is a readable file, and the byte \377 can never occur in UTF-8.
  const Case cases[] = {
      {"exit 0", "runtime preflight report must be a real file"},
      {": > \"$RUN/result.json\"", "runtime preflight report is empty"},
      {"head -c 32769 /dev/zero | tr '\\0' x > \"$RUN/result.json\"",
       "runtime preflight report could not be read: file is too large (32769 bytes; maximum 32768)"},
      {"head -c 32768 /dev/zero | tr '\\0' x > \"$RUN/result.json\"", std::nullopt},
      {"printf 'x' > \"$RUN/real\"; ln -s \"$RUN/real\" \"$RUN/result.json\"",
       "runtime preflight report must be a real file"},
      {"mkdir \"$RUN/result.json\"", "runtime preflight report must be a real file"},
      {"printf '\\377' > \"$RUN/result.json\"", "runtime preflight report is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto exited = run(child(c.body));
    ASSERT_EQ(exited.outcome, PreflightRunOutcome::kExited) << c.body;
    if (c.error) {
      ASSERT_FALSE(exited.report) << c.body;
      EXPECT_EQ(exited.report.error(), *c.error) << c.body;
    } else {
      ASSERT_TRUE(exited.report) << exited.report.error();
      EXPECT_EQ(exited.report->size(), 32768u);
    }
  }
}

TEST_F(PreflightChildTest, ARequestAtTheCapIsRefusedBeforeAnyFileOrChild) {
  const fs::path program = child("touch \"$RUN/started\"");
  // 8192 bytes and the added newline make 8193, one over the cap; the 8191 bytes further down make
  // exactly 8192 and pass. The size is checked before request.json is written, so a refusal leaves
  // the folder without it.
  const auto refused = run(program, std::string(8192, 'x'));
  EXPECT_EQ(refused.outcome, PreflightRunOutcome::kSetupFailure);
  EXPECT_EQ(refused.detail, "preflight request is too large (8193 bytes; maximum 8192)");
  EXPECT_FALSE(fs::exists(run_dir_ / "request.json"));
  EXPECT_FALSE(fs::exists(run_dir_ / "started"));
  const auto written = run(program, std::string(8191, 'x'));
  EXPECT_EQ(written.outcome, PreflightRunOutcome::kExited);
  EXPECT_EQ(fs::file_size(run_dir_ / "request.json"), 8192u);

  const auto missing = run(folder_ / "no-such-program");
  EXPECT_EQ(missing.outcome, PreflightRunOutcome::kSetupFailure);
  EXPECT_TRUE(missing.detail.starts_with("failed to start")) << missing.detail;
}

TEST_F(PreflightChildTest, AChildRunningAtTheDeadlineOrOnCancelIsKilledAndReaped) {
  // The child writes its pid beside the run folders, where the trigger thread can watch for it.
  const fs::path pid_file = folder_ / "child.pid";
  // The pid is written under another name and then moved, so the trigger thread never finds the
  // file empty. With exec the sleep takes over the shell's pid, so the process that is killed is
  // the one the test looks for.
  const fs::path program = child("echo $$ > \"$RUN/../child.pid.part\"; mv \"$RUN/../child.pid.part\" \"$RUN/../child.pid\"; "
                                 "exec sleep 600");
  // The cancelled round has to be second: a stop source cannot be reset, and a stop requested
  // earlier would end the round that waits for the deadline.
  for (const bool cancel : {false, true}) {
    // A pid file left from the first round would let the trigger fire before the second child has
    // started.
    fs::remove(pid_file);
    std::atomic<bool> done{false};
    std::jthread trigger([&] {
      // Once the child has started, the clock passes 300 s (again, until the run ends) or the
      // operation is cancelled.
      while (!fs::exists(pid_file)) std::this_thread::sleep_for(5ms);
      if (cancel) stop_.request_stop();
      while (!cancel && !done) {
        clock_.advance(300s);
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto ended = run(program);
    // Must be set before the join, because in the deadline round the trigger thread advances the
    // clock until it sees this flag and the join would wait forever.
    done = true;
    trigger.join();
    EXPECT_EQ(ended.outcome, cancel ? PreflightRunOutcome::kCancelled : PreflightRunOutcome::kTimedOut);
    const std::string pid = read_text(pid_file);
    struct stat info{};
    // The last character of the file is the newline from echo and is cut off. A killed child that
    // nobody waited for keeps its /proc entry, so its absence shows that it was reaped too.
    EXPECT_NE(::stat(("/proc/" + pid.substr(0, pid.size() - 1)).c_str(), &info), 0) << "child still present";
  }
}

TEST_F(PreflightChildTest, OnlyARunFolderDirectlyInTheRootIsRemoved) {
  const fs::path run_dir = run_folder();
  std::ofstream(run_dir / "result.json") << "{}";
  const fs::path other_root = folder_ / "nested";
  fs::create_directories(other_root / ".preflight-1234");
  fs::create_directories(folder_ / ".model-preflight-1234");
  // The bare prefix with nothing after it does not count as a run folder. The other two decoys
  // have a fitting name under another parent and another prefix in the right place.
  fs::create_directories(folder_ / ".preflight-");
  remove_preflight_directory(folder_, other_root / ".preflight-1234");
  remove_preflight_directory(folder_, folder_ / ".model-preflight-1234");
  remove_preflight_directory(folder_, folder_ / ".preflight-");
  remove_preflight_directory(folder_, run_dir);
  EXPECT_TRUE(fs::exists(other_root / ".preflight-1234"));
  EXPECT_TRUE(fs::exists(folder_ / ".model-preflight-1234"));
  EXPECT_TRUE(fs::exists(folder_ / ".preflight-"));
  EXPECT_FALSE(fs::exists(run_dir));
}

}  // namespace
}  // namespace kivo::app::preflight_child_test
