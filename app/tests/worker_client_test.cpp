// The worker client against the scripted stand-in worker and the real kivo-daze: start, requests,
// timeouts on a manual clock, real-time conversion with recovery, resets and file windows.
#include "app/inference/inference_protocol/worker_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "app/inference/inference_protocol/worker_channel.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/clock.h"

namespace kivo::app::worker_client_test {

using namespace std::chrono_literals;
using Status = WorkerRecoveryStatus;
using Mode = WorkerFaultReport::Mode;

using worker_testing::still_clock;

// Keeps only a pointer to the clock, so a clock passed here must outlive the worker spawned with
// these options. By default it is the shared clock that stands still, on which a request's timeout
// does not run out.
WorkerSpawnOptions scripted(std::vector<std::string> arguments, const base::Clock& clock = still_clock()) {
  WorkerSpawnOptions options;
  options.command = {KIVO_SCRIPTED_WORKER, std::move(arguments)};
  options.clock = &clock;
  return options;
}

// The backend goes in twice, as the pipeline's setting and as the label that launch_worker
// records. The rate tells launches apart later: the fixture's fallback asks for 48000 against the
// 40000 used here, so the reported model rate shows which launch is in service.
WorkerLaunch launch_for(ExecutionBackend backend, std::uint32_t rate = 40000) {
  WorkerLaunch launch;
  launch.request.pipeline.target_sr = rate;
  launch.request.pipeline.execution_backend = backend;
  launch.backend_label = backend;
  return launch;
}

// Runs `body` on a thread while the test advances `clock` once a wait has started on it.
template <class Body>
auto advance_while(base::ManualClock& clock, std::chrono::nanoseconds step, Body body) {
  // The async policy is required. A deferred task would not start until get(), and wait_for would
  // keep answering deferred, so the loop below would not end.
  auto result = std::async(std::launch::async, body);
  while (result.wait_for(1ms) != std::future_status::ready) {
    // Moving the clock before the body waits on it would use up the step early: a deadline
    // computed afterwards would start from the later time. The step may be applied more than once
    // if the waiter is still registered at the next poll.
    if (clock.waiter_count() > 0) clock.advance(step);
  }
  // Also rethrows here, on the test's thread, whatever the body threw.
  return result.get();
}

// Polls `done` until it holds, for no longer than a recovery's own budget: what takes longer has
// overrun the limit the client enforces, not merely met a slow machine.
template <class Done>
bool within_recovery_budget(Done done) {
  // Measured in real time, since the recoveries waited for start real processes while a manual
  // clock may not move at all.
  const auto limit = std::chrono::steady_clock::now() + kWorkerRecoveryBudget;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits until the recovery status reaches `want`; a recovery that ended elsewhere fails at once.
bool settles_at(const WorkerClientShares& shares, Status want) {
  // The status must already have left kHealthy when this is called, because kHealthy ends the wait
  // at once. Tests therefore call it after a block has come back as missing, or after the call
  // that met the fault.
  Status seen = shares.status();
  within_recovery_budget([&] {
    seen = shares.status();
    return seen == want || seen == Status::kHealthy || seen == Status::kFailed;
  });
  // Judged by the last status read, so a wait that ran out of budget and one that ended in another
  // final state both give false.
  return seen == want;
}

bool eventually_true(const std::atomic<bool>& flag) {
  return within_recovery_budget([&] { return flag.load(); });
}

// Waits until no recovery thread holds the client's shares any more (each holds a copy until its
// body returns).
bool recoveries_ended(const WorkerClientShares& shares) {
  // A count of one leaves just the client's own reference. A test that keeps its own copy of the
  // shares would hold the count higher and make this run out of budget.
  return within_recovery_budget([&] { return shares.slot.use_count() == 1; });
}

// Blocks until the child `pid` has ended, leaving it for its owner to reap.
void wait_until_ended(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the exit status in place. Without it this call would reap the child, and the
  // channel could no longer learn which signal ended it. The assertion returns from this helper
  // alone, not from the calling test.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// What the descriptors of process `pid` refer to ("pipe:[inode]" for a pipe).
std::vector<std::string> open_files(int pid) {
  // A process whose descriptor directory cannot be opened gives an empty list, and a descriptor
  // closed between the listing and the readlink is left out.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

// Moves ownership from the base pointer to the concrete report type. The cast is unchecked, so the
// pending fault must really be a WorkerFaultReport. With nothing pending, null passes through and
// the caller's ASSERT_TRUE catches it.
std::unique_ptr<WorkerFaultReport> take_report(InferenceWorkerClient& client) {
  auto fault = client.take_pending_fault();
  return std::unique_ptr<WorkerFaultReport>(static_cast<WorkerFaultReport*>(fault.release()));
}

// Asks for the whole buffer: the last two fields are 0 and the full length. The test over the real
// worker instead passes 4096 and 6144, to convert a middle part with context on both sides.
audio::WorkerConvertRequest block(const std::vector<float>& samples, bool float_output) {
  return {float_output, samples, 0, 0, 0.0f, 0, samples.size()};
}

TEST(WorkerErrorTest, TextFormAndReportedCode) {
  struct Case {
    // The third member of WorkerError, left false when omitted, is true for failures that the
    // worker itself reported, as in the scripted load failure further down.
    WorkerError error;
    std::string text;
    std::string_view code;
  };
  // The text form carries any code unchanged, while the reported code must match a known one
  // exactly. One letter too many or lower case falls back to WORKER_UNKNOWN_FAILURE, and so does
  // WORKER_CONVERT_INVALID, although its text form still shows it.
  const Case cases[] = {
      {{"WORKER_CONVERT_INVALID", "worker conversion payload is truncated", true},
       "[WORKER_CONVERT_INVALID] worker conversion payload is truncated", "WORKER_UNKNOWN_FAILURE"},
      {{"WORKER_TIMEOUT", "worker request 2 timed out"}, "[WORKER_TIMEOUT] worker request 2 timed out", "WORKER_TIMEOUT"},
      {{"WORKER_EXITEDX", "x"}, "[WORKER_EXITEDX] x", "WORKER_UNKNOWN_FAILURE"},
      {{"worker_exited", "x"}, "[worker_exited] x", "WORKER_UNKNOWN_FAILURE"},
      {{"WORKER_GPU_IDENTITY_CHANGED", "d", true}, "[WORKER_GPU_IDENTITY_CHANGED] d", "WORKER_GPU_IDENTITY_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_worker_error(c.error), c.text);
    EXPECT_EQ(worker_failure_code(c.error), c.code);
  }
  EXPECT_EQ(worker_exit_status_text(1, std::nullopt), "exit code: 1");
  // A signal takes precedence over the exit code: 137 is the shell's form of 128 + 9, yet the text
  // names signal 9.
  EXPECT_EQ(worker_exit_status_text(137, 9), "signal: 9");
  // Large negative codes are shown as their unsigned 32-bit pattern: 4294967296 - 1073741819 =
  // 3221225477, which is 0xc0000005.
  EXPECT_EQ(worker_exit_status_text(-1073741819, std::nullopt), "exit code: 0xc0000005");
}

TEST(WorkerStartTest, FailuresOfTheStartSequence) {
  struct Case {
    const char* name;
    WorkerCommand command;
    std::vector<std::string> codes;  // any of
    std::string detail;              // empty: not checked
  };
  const Case cases[] = {
      // Depending on when the exit lands: before the status check, before the ping is written, or
      // after it.
      {"exits at once", {KIVO_SCRIPTED_WORKER, {"exit"}}, {"WORKER_EXITED", "WORKER_WRITE_FAILED", "WORKER_DISCONNECTED"}, ""},
      {"answers with the wrong id", {KIVO_SCRIPTED_WORKER, {"wrong-id"}}, {"WORKER_PROTOCOL_INVALID"},
       "worker response identifier did not match request"},
      {"program missing", {"/nonexistent/kivo-worker", {}}, {"WORKER_LAUNCH_FAILED"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerSpawnOptions options;
    options.command = c.command;
    options.clock = &still_clock();
    auto channel = WorkerChannel::spawn(options);
    ASSERT_FALSE(channel.has_value());
    // Accepts whichever of the listed codes the race produced and prints the actual one on
    // failure. The ASSERT_FALSE above has to come first, since error() may not be read from a
    // channel that holds a value.
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), channel.error().code), c.codes.end()) << channel.error().code;
    if (!c.detail.empty()) {
      EXPECT_EQ(channel.error().detail, c.detail);
    }
    // Of the three possible outcomes of an early exit, this one has a fixed detail: the reader met
    // the end of the pipe before a whole reply had arrived.
    if (channel.error().code == "WORKER_DISCONNECTED") {
      EXPECT_EQ(channel.error().detail, "failed to fill whole buffer");
    }
  }
}

TEST(WorkerStartTest, SilentWorkerIsKilledAfterFiveSecondsOfPing) {
  base::ManualClock clock;
  auto started = std::chrono::steady_clock::time_point{};
  // The ping waits on the manual clock, so one 5 s step covers its whole limit and the test takes
  // almost no real time.
  auto channel = advance_while(clock, 5s, [&] { return WorkerChannel::spawn(scripted({"silent"}, clock)); });
  ASSERT_FALSE(channel.has_value());
  // The detail names the request by its identifier, and the ping sent during the start carries 7.
  // Changing that identifier changes this text.
  EXPECT_EQ(channel.error(), (WorkerError{"WORKER_TIMEOUT", "worker request 7 timed out"}));
  EXPECT_GE(clock.now_monotonic() - started, 5s);
}

TEST(WorkerRequestTest, DeadWorkerReadsAsExitedWithItsStatus) {
  auto channel = WorkerChannel::spawn(scripted({"serve"}));
  ASSERT_TRUE(channel.has_value()) << channel.error().detail;
  const int pid = (*channel)->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Without this wait the request could be written while the kill is still taking effect, and
  // would then fail with a different code than the one expected below.
  wait_until_ended(pid);
  // The next request finds the child gone.
  auto reply = (*channel)->request(kWorkerPing, {}, 5s);
  ASSERT_FALSE(reply.has_value());
  // The signal number comes from the child's exit status, which is still there to collect because
  // wait_until_ended did not reap it.
  EXPECT_EQ(reply.error(), (WorkerError{"WORKER_EXITED", "worker exited with signal: 9"}));
}

TEST(WorkerRequestTest, WriteToAWorkerThatStoppedReadingFailsWithoutEndingUs) {
  auto channel = WorkerChannel::spawn(scripted({"deaf"}));
  ASSERT_TRUE(channel.has_value()) << channel.error().detail;
  // The worker closes its input after the ping.
  const std::string input = "/proc/" + std::to_string((*channel)->pid()) + "/fd/0";
  while (::access(input.c_str(), F_OK) == 0) std::this_thread::sleep_for(1ms);
  // With the read end closed, a write to the pipe raises SIGPIPE, which by default ends the
  // writing process. Getting a WORKER_WRITE_FAILED value back shows that the client turns this
  // into an ordinary error.
  auto reply = (*channel)->request(kWorkerPing, {}, 5s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, "WORKER_WRITE_FAILED");
}

TEST(WorkerRequestTest, AWorkerFloodingRepliesIsALostWorkerNotAGrowingQueue) {
  auto channel = WorkerChannel::spawn(scripted({"flood"}));
  // The flood may already drown the start's own ping reply; until the reader has seen more than a
  // few unasked replies a request may still take one of them. Each request drains one, so the
  // requests leave the flood room to pile up: on a loaded machine a tight loop of them can keep
  // pace with a worker that the scheduler holds back.
  // Once the reader gives up on the flood it closes its end of the worker's output, and the
  // worker's next write ends it by SIGPIPE. Which of the two a request meets first is the
  // scheduler's choice: the reader's reason when it asks before the worker has died, else that
  // death. Either is the lost worker; a worker still running answers mismatched replies for ever.
  const WorkerError cut_off{"WORKER_DISCONNECTED", "worker sent replies that were not asked for"};
  const WorkerError died_of_the_closed_pipe{"WORKER_EXITED", "worker exited with signal: 13"};
  std::optional<WorkerError> fault;
  // A start that already drowned in the flood counts as the fault itself and skips the loop; it is
  // held to the same two accepted errors.
  if (!channel) fault = channel.error();
  // Real time bounds the loop, because the still clock given to the channel cannot end it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fault && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    auto reply = (*channel)->request(kWorkerPing, {}, 5s);
    // A success here would mean that an unasked reply was taken for the answer to this ping, so
    // even before the cut-off a request has to fail on the identifier.
    ASSERT_FALSE(reply.has_value());
    if (reply.error().code == "WORKER_DISCONNECTED" || reply.error().code == "WORKER_EXITED") {
      fault = reply.error();
    } else {
      // While the reader still accepts replies, a request takes a queued one whose identifier does
      // not fit. That is an error of one request, not yet the loss of the worker, so the loop goes
      // on.
      EXPECT_EQ(reply.error().code, "WORKER_PROTOCOL_INVALID");
    }
  }
  ASSERT_TRUE(fault.has_value());
  EXPECT_TRUE(*fault == cut_off || *fault == died_of_the_closed_pipe) << fault->code << ": " << fault->detail;
  // There is a channel to end only if the spawn succeeded; otherwise the fault came from the
  // start.
  if (channel) (*channel)->terminate();
}

TEST(WorkerStartTest, SecondWorkerHoldsNoPipeOfTheFirst) {
  auto first = WorkerChannel::spawn(scripted({"serve"}));
  auto second = WorkerChannel::spawn(scripted({"serve"}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  const int first_pid = (*first)->pid();
  // The link text holds the pipe's inode, which both ends share. Finding the same text among the
  // second worker's descriptors would therefore reveal either end of the first worker's pipe.
  const std::string first_input = std::filesystem::read_symlink("/proc/" + std::to_string(first_pid) + "/fd/0");
  const std::string first_output = std::filesystem::read_symlink("/proc/" + std::to_string(first_pid) + "/fd/1");
  // Were the first one's output pipe also open in the second worker, its reader would never end
  // and the request below, on a clock that stands still, would never return.
  ASSERT_THAT(open_files((*second)->pid()), ::testing::Not(::testing::Contains(first_output)));
  // An EXPECT is enough here, while the output pipe above needs an ASSERT: going on with a leaked
  // output pipe would hang the test.
  EXPECT_THAT(open_files((*second)->pid()), ::testing::Not(::testing::Contains(first_input)));
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  auto reply = (*first)->request(kWorkerPing, {}, 5s);
  ASSERT_FALSE(reply.has_value());
  // The test does not wait for the child to end after the kill, so the request may find it already
  // dead or lose the connection while waiting for the reply.
  EXPECT_TRUE(reply.error().code == "WORKER_EXITED" || reply.error().code == "WORKER_DISCONNECTED") << reply.error().code;
  EXPECT_TRUE((*second)->request(kWorkerPing, {}, 5s).has_value());
}

TEST(WorkerStartTest, WorkerRunsFiveNiceStepsAboveUsUnlessDisabled) {
  // getpriority can return -1 as a valid nice value, so errno has to be cleared before the call
  // for a failure to be told apart from it.
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  struct Case {
    const char* name;
    const char* disable;  // KIVO_DISABLE_AUDIO_THREAD_PRIORITY, null for unset
    int want;
  };
  // Lower nice values mean higher priority, so raised is ours - 5: from 0 the worker runs at -5.
  // The variable disables the raise by being set at all; even an empty value or 0 counts.
  const Case cases[] = {{"raised", nullptr, ours - 5}, {"variable empty", "", ours}, {"variable 0", "0", ours}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.disable) {
      ::setenv("KIVO_DISABLE_AUDIO_THREAD_PRIORITY", c.disable, 1);
    } else {
      ::unsetenv("KIVO_DISABLE_AUDIO_THREAD_PRIORITY");
    }
    // The spawn has to happen between setting and unsetting the variable. It is removed again at
    // once so that it does not reach the next case.
    auto channel = WorkerChannel::spawn(scripted({"serve"}));
    ::unsetenv("KIVO_DISABLE_AUDIO_THREAD_PRIORITY");
    ASSERT_TRUE(channel.has_value());
    errno = 0;
    const int theirs = ::getpriority(PRIO_PROCESS, static_cast<id_t>((*channel)->pid()));
    ASSERT_EQ(errno, 0);
    // Lowering a nice value needs a privilege that test machines often lack. An unchanged value in
    // the raised case is therefore a skip, while any other difference from the wanted value still
    // fails below.
    if (c.want < ours && theirs == ours) GTEST_SKIP() << "this process may not raise a child's priority";
    EXPECT_EQ(theirs, c.want);
  }
}

TEST(WorkerLoadTest, ReadyReplyMustNameTheExpectedGpu) {
  DxgiAdapter expected;
  expected.device_id = 1;
  expected.name = "Test GPU";
  expected.vram_mb = 8192;
  expected.adapter_luid = "00000000:0000ABCD";
  expected.vendor_id = 4318;
  expected.pci_device_id = 7;
  struct Case {
    const char* gpu;
    bool expect_gpu;
    bool passes;
  };
  // The first case sets no expected adapter and is refused all the same, so leaving out
  // expected_gpu does not switch the check off for a DirectMl launch. With an adapter given, the
  // luid and virtual replies are refused, while driver, vram and same are accepted.
  const Case cases[] = {{"other", false, false}, {"luid", true, false}, {"virtual", true, false},
                        {"driver", true, true},  {"vram", true, true},   {"same", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpu);
    WorkerLaunch launch = launch_for(ExecutionBackend::DirectMl);
    if (c.expect_gpu) launch.request.expected_gpu = expected;
    auto worker = load_pipeline_in_worker(launch, 180s, scripted({"serve", std::string("gpu=") + c.gpu}));
    if (c.passes) {
      EXPECT_TRUE(worker.has_value());
    } else {
      ASSERT_FALSE(worker.has_value());
      // Each refused case gives this same code and text, so the error does not tell which property
      // differed.
      EXPECT_EQ(worker.error(), (WorkerError{"WORKER_GPU_IDENTITY_CHANGED",
                                             "The worker reported a different GPU from the requested adapter."}));
    }
  }
}

TEST(WorkerLoadTest, RefusedReadyReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    WorkerError want;
  };
  // The first two errors are raised on the client's side about a reply it will not accept. The
  // last is passed on from the worker, keeps the worker's code and text, and has the third member
  // set to true.
  const Case cases[] = {
      {"wrong kind", {"wrong-kind"}, {"WORKER_PROTOCOL_INVALID", "worker did not return a ready response"}},
      {"oversize error payload", {"error-oversize"}, {"WORKER_PROTOCOL_INVALID", "worker control payload is too large"}},
      {"worker's own failure", {"serve", "load_fail=WORKER_PIPELINE_FAILED"},
       {"WORKER_PIPELINE_FAILED", "scripted load failure", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = load_pipeline_in_worker(launch_for(ExecutionBackend::Cpu), 180s, scripted(c.arguments));
    ASSERT_FALSE(worker.has_value());
    EXPECT_EQ(worker.error(), c.want);
  }
  // An error reply without content is refused as a protocol error too. Just the code is checked
  // here, not the detail.
  auto empty = load_pipeline_in_worker(launch_for(ExecutionBackend::Cpu), 180s, scripted({"error-empty"}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, "WORKER_PROTOCOL_INVALID");
}

// A client over a scripted worker whose restarts go through a launcher the test controls.
class ClientTest : public ::testing::Test {
 protected:
  // Loads the first worker directly, so launches_ counts restarts alone. Its fallback is a CPU
  // launch at 48000. The launcher captures the fixture, so client and recovery threads must be
  // done before the fixture goes. A failed assertion leaves this function but not the test, and
  // client_ then keeps its earlier value.
  void start(ExecutionBackend backend, std::vector<std::string> arguments) {
    auto worker = load_pipeline_in_worker(launch_for(backend), 180s, scripted(std::move(arguments), clock_));
    ASSERT_TRUE(worker.has_value()) << format_worker_error(worker.error());
    client_ = std::make_shared<InferenceWorkerClient>(
        std::move(*worker), launch_for(ExecutionBackend::Cpu, 48000),
        [this](const WorkerLaunch& launch, std::chrono::nanoseconds timeout) { return launch_worker(launch, timeout); }, clock_);
  }

  std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> launch_worker(const WorkerLaunch& launch,
                                                                            std::chrono::nanoseconds timeout) {
    // Runs on recovery threads as well as on the test's own thread, so the counter is atomic. The
    // value before the increment picks the script entry: the first restart takes entry 0.
    const std::size_t n = launches_.fetch_add(1);
    {
      // Guards the two records while a launch writes them. Tests read them without the lock, after
      // the recovery has settled.
      std::lock_guard lock(mutex_);
      timeouts_.push_back(timeout);
      labels_.push_back(launch.backend_label);
    }
    if (n < launch_script_.size() && launch_script_[n]) return launch_script_[n]();
    // Past the end of the script, or at an empty entry, the restart gets a healthy worker. It runs
    // on the still clock rather than clock_, so a test that advances clock_ does not time out this
    // worker's requests.
    return load_pipeline_in_worker(launch, timeout, scripted({"serve"}));
  }

  // The order matters: first the recovery must reach a final status, then its thread must let go
  // of the shares, and then the client is destroyed. A test that leaves another status behind has
  // to store a final one itself, or the first check here uses up its budget and fails.
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(settles_not_recovering());
      // A recovery thread reads the clock until its body returns.
      EXPECT_TRUE(recoveries_ended(client_->shares()));
    }
    client_.reset();
  }

  bool settles_not_recovering() {
    return within_recovery_budget([&] {
      const Status s = client_->shares().status();
      return s == Status::kHealthy || s == Status::kFailed;
    });
  }

  base::ManualClock clock_;
  std::shared_ptr<InferenceWorkerClient> client_;
  std::atomic<std::size_t> launches_{0};
  // Entries are used in launch order. Fill this before causing the fault, since the recovery
  // thread reads it without taking mutex_.
  std::vector<std::function<std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError>()>> launch_script_;
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> timeouts_;
  std::vector<ExecutionBackend> labels_;
  std::vector<float> samples_ = std::vector<float>(160, 0.5f);
};

TEST_F(ClientTest, BlocksComeBackInTheFormAsked) {
  start(ExecutionBackend::DirectMl, {"serve", "rate=32000"});
  auto f32 = client_->convert_block_via_worker(block(samples_, true));
  ASSERT_TRUE(std::holds_alternative<audio::ConvertedAudio::Float>(f32.value));
  // The scripted worker echoes its input, so equality shows that the samples crossed the pipe in
  // both directions unchanged.
  EXPECT_EQ(std::get<audio::ConvertedAudio::Float>(f32.value).samples, samples_);
  auto pcm = client_->convert_block_via_worker(block(samples_, false));
  ASSERT_TRUE(std::holds_alternative<audio::ConvertedAudio::Pcm16>(pcm.value));
  // 0.5 * 32767 = 16383.5, and the fraction is cut off, not rounded up.
  EXPECT_EQ(std::get<audio::ConvertedAudio::Pcm16>(pcm.value).samples, std::vector<std::int16_t>(160, 16383));
  // The launch asked for 40000; the client reports the rate the worker gave in its reply.
  EXPECT_EQ(client_->reported_model_rate(), 32000u);
  EXPECT_EQ(client_->reset(false), audio::WorkerResetOutcome{});
  EXPECT_FALSE(client_->take_pending_fault());
}

TEST_F(ClientTest, ConvertFailedIsAFaultOffTheCpuAndATextOnIt) {
  struct Case {
    ExecutionBackend backend;
    bool fault;
  };
  for (const Case c : {Case{ExecutionBackend::DirectMl, true}, Case{ExecutionBackend::Cpu, false}}) {
    SCOPED_TRACE(std::string(execution_backend_label(c.backend)));
    start(c.backend, {"serve", "fail_at=1:WORKER_CONVERT_FAILED"});
    auto out = client_->convert_block_via_worker(block(samples_, true));
    if (!c.fault) {
      // On the CPU the failure stays with this one block: its text goes to the caller, no recovery
      // starts, and the next block is converted by the same worker.
      ASSERT_TRUE(std::holds_alternative<audio::ConvertedAudio::Failed>(out.value));
      EXPECT_EQ(std::get<audio::ConvertedAudio::Failed>(out.value).text, "[WORKER_CONVERT_FAILED] scripted failure");
      EXPECT_TRUE(std::holds_alternative<audio::ConvertedAudio::Float>(
          client_->convert_block_via_worker(block(samples_, true)).value)) << "the worker stays in service";
      continue;
    }
    // Off the CPU the same error makes the block missing and starts a recovery in the background,
    // so the report can be taken only after the status has settled.
    EXPECT_TRUE(std::holds_alternative<audio::ConvertedAudio::Unavailable>(out.value));
    ASSERT_TRUE(settles_at(client_->shares(), Status::kHealthy));
    auto report = take_report(*client_);
    ASSERT_TRUE(report);
    EXPECT_EQ(std::get<WorkerFaultReport::Recovered>(report->value),
              (WorkerFaultReport::Recovered{"WORKER_CONVERT_FAILED", ExecutionBackend::DirectMl,
                                            ExecutionBackend::DirectMl, 0, Mode::kBackendRestart}));
    EXPECT_FALSE(client_->take_pending_fault()) << "taken once";
    EXPECT_TRUE(std::holds_alternative<audio::ConvertedAudio::Float>(
        client_->convert_block_via_worker(block(samples_, true)).value));
    client_.reset();
  }
}

TEST_F(ClientTest, CpuWorkerKilledBetweenBlocksRestartsOnTheFallbackOnly) {
  start(ExecutionBackend::Cpu, {"serve"});
  int pid = -1;
  {
    // The lock is confined to this block so that the slot is free again for the conversion below
    // and for the recovery that replaces the worker.
    auto slot = client_->shares().slot->lock();
    pid = (*slot)->active->channel->pid();
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  wait_until_ended(pid);
  EXPECT_TRUE(std::holds_alternative<audio::ConvertedAudio::Unavailable>(
      client_->convert_block_via_worker(block(samples_, true)).value));
  ASSERT_TRUE(settles_at(client_->shares(), Status::kHealthy));
  auto report = take_report(*client_);
  ASSERT_TRUE(report);
  const auto& recovered = std::get<WorkerFaultReport::Recovered>(report->value);
  // Which code is seen depends on whether the client notices the child's exit or the closed pipe
  // first.
  EXPECT_TRUE(recovered.failure_code == "WORKER_EXITED" || recovered.failure_code == "WORKER_DISCONNECTED")
      << recovered.failure_code;
  EXPECT_EQ(recovered.mode, Mode::kCpuRestart);
  EXPECT_EQ(execution_backend_label(recovered.from), "CPU");
  EXPECT_EQ(execution_backend_label(recovered.to), "CPU");
  // A worker already on the CPU has no separate primary restart: the first and only launch is the
  // fallback, which is why the mode is kCpuRestart and the rate changes to 48000.
  EXPECT_EQ(launches_.load(), 1u);
  EXPECT_EQ(client_->reported_model_rate(), 48000u) << "the fallback's rate";
}

TEST_F(ClientTest, PrimaryLoadFailingAt170SecondsLeavesTheFallbackTenSeconds) {
  start(ExecutionBackend::DirectMl, {"serve", "fail_at=1:WORKER_REQUEST_PANICKED"});
  // Advancing the clock inside the launcher makes this load appear to take 170 s. Both launches
  // share one 180 s budget, so the second gets 180 - 170 = 10 s.
  launch_script_.push_back([this]() -> std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> {
    clock_.advance(170s);
    return std::unexpected(WorkerError{"WORKER_PIPELINE_FAILED", "no", true});
  });
  launch_script_.push_back([]() -> std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> {
    return std::unexpected(WorkerError{"WORKER_TIMEOUT", "worker request 1 timed out"});
  });
  (void)client_->convert_block_via_worker(block(samples_, true));
  ASSERT_TRUE(settles_at(client_->shares(), Status::kFailed));
  ASSERT_EQ(timeouts_.size(), 2u);
  EXPECT_EQ(timeouts_[0], 180s);
  EXPECT_EQ(timeouts_[1], 10s);
  EXPECT_EQ(labels_[1], ExecutionBackend::Cpu);
  auto report = take_report(*client_);
  ASSERT_TRUE(report);
  // The report carries the code of the last attempt, the fallback's timeout, not that of the
  // block's fault or of the failed primary load. The backend is the one the client started from.
  EXPECT_EQ(std::get<WorkerFaultReport::Failed>(report->value),
            (WorkerFaultReport::Failed{"WORKER_TIMEOUT", ExecutionBackend::DirectMl, 0}));
  auto after = client_->convert_block_via_worker(block(samples_, true));
  // Once recovery has failed, blocks are answered with the fixed text instead of being marked
  // missing.
  ASSERT_TRUE(std::holds_alternative<audio::ConvertedAudio::Failed>(after.value));
  EXPECT_EQ(std::get<audio::ConvertedAudio::Failed>(after.value).text, kWorkerNotReadyText);
}

TEST_F(ClientTest, SecondFaultSkipsTheUsedPrimaryRestart) {
  start(ExecutionBackend::DirectMl, {"serve", "exit_at=1"});
  // The replacement also exits at its first conversion, so the second block causes the second
  // fault. The script ends here, and the fallback launch gets the default healthy worker.
  launch_script_.push_back([]() { return load_pipeline_in_worker(launch_for(ExecutionBackend::DirectMl), 180s,
                                                                  scripted({"serve", "exit_at=1"})); });
  (void)client_->convert_block_via_worker(block(samples_, true));
  ASSERT_TRUE(settles_at(client_->shares(), Status::kHealthy));
  EXPECT_EQ(std::get<WorkerFaultReport::Recovered>(take_report(*client_)->value).mode, Mode::kBackendRestart);
  (void)client_->convert_block_via_worker(block(samples_, true));
  ASSERT_TRUE(settles_at(client_->shares(), Status::kHealthy));
  auto second = take_report(*client_);
  ASSERT_TRUE(second);
  const auto& recovered = std::get<WorkerFaultReport::Recovered>(second->value);
  // kCpuRecovery means a move from another backend to the CPU, in contrast to kCpuRestart, which
  // goes from CPU to CPU. The labels below confirm that the primary was launched once and not
  // tried again.
  EXPECT_EQ(recovered.mode, Mode::kCpuRecovery);
  EXPECT_EQ(recovered.to, ExecutionBackend::Cpu);
  EXPECT_EQ(labels_, (std::vector<ExecutionBackend>{ExecutionBackend::DirectMl, ExecutionBackend::Cpu}));
}

TEST_F(ClientTest, BlocksDuringRecoverySendNothingAndAGenerationChangeDropsTheResult) {
  start(ExecutionBackend::DirectMl, {"serve", "exit_at=1"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  // Both captures are copied because std::function needs a copyable callable, which a promise is
  // not, and because the recovery thread may outlive the test body. If an assertion ends the test
  // early, destroying the promise makes the future ready and frees the waiting launcher.
  launch_script_.push_back([released, loaded]() {
    released.wait();
    auto worker = load_pipeline_in_worker(launch_for(ExecutionBackend::DirectMl), 180s, scripted({"serve"}));
    loaded->store(true);
    return worker;
  });
  (void)client_->convert_block_via_worker(block(samples_, true));
  // The launcher is held back by the future, so the status stays here for as long as the checks
  // below need it.
  ASSERT_TRUE(settles_at(client_->shares(), Status::kRestartingPrimary));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<audio::ConvertedAudio::Unavailable>(
        client_->convert_block_via_worker(block(samples_, true)).value));
  }
  EXPECT_EQ(client_->reset(true).kind, audio::WorkerResetOutcome::Kind::kDeferred);
  // The generation must change before the launcher is released, so that the recovery finds it
  // changed once its load is done.
  client_->shares().worker_generation->store(7);
  release.set_value();
  // Shows that the load really finished; otherwise an empty slot could just as well mean a failed
  // launch. The wait for the thread's end then makes sure the result has been dealt with before
  // the slot is read.
  ASSERT_TRUE(eventually_true(*loaded));
  ASSERT_TRUE(recoveries_ended(client_->shares()));
  EXPECT_FALSE(client_->take_pending_fault());
  auto slot = client_->shares().slot->lock();
  EXPECT_FALSE((*slot)->active) << "the loaded worker was terminated";
  // The abandoned recovery leaves its status to the session's generation reset.
  client_->shares().recovery_status->store(0);
}

TEST_F(ClientTest, ResetOutcomesByRecoveryStatus) {
  using Kind = audio::WorkerResetOutcome::Kind;
  // The worker is ended and taken out of the slot first, so that the outcomes below depend on the
  // stored status and the defer flag alone.
  start(ExecutionBackend::Cpu, {"serve"});
  {
    auto slot = client_->shares().slot->lock();
    (*slot)->active->terminate();
    (*slot)->active.reset();
  }
  struct Case {
    std::uint8_t status;
    bool defer;
    audio::WorkerResetOutcome want;
  };
  // The flag makes a difference at status 4 alone: deferring gives kUnavailable, not deferring
  // gives kFailed with the not-ready text. Status 0 without a worker is deferred either way, and
  // so is 9, tried here to cover an unexpected value.
  const Case cases[] = {
      {2, true, {Kind::kDeferred, ""}},
      {4, true, {Kind::kUnavailable, ""}},
      {0, true, {Kind::kDeferred, ""}},
      {0, false, {Kind::kDeferred, ""}},
      {4, false, {Kind::kFailed, std::string(kWorkerNotReadyText)}},
      {9, false, {Kind::kDeferred, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.status));
    client_->shares().recovery_status->store(c.status);
    EXPECT_EQ(client_->reset(c.defer), c.want);
  }
  client_->shares().recovery_status->store(0);
}

TEST_F(ClientTest, FileWindowRestartsOnItsBackendAndReportsOnce) {
  start(ExecutionBackend::DirectMl, {"serve", "fail_at=1:WORKER_CONVERT_FAILED"});
  // Unlike a real-time block, a file window waits for the recovery: the same call meets the
  // failure, restarts the worker, sends the window again and returns its audio.
  auto timed = client_->convert_file_window_via_worker(samples_, 0, 0, 30s);
  ASSERT_TRUE(timed.has_value()) << timed.error();
  EXPECT_EQ(timed->stage_us, (std::array<std::uint64_t, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(timed->samples.size(), samples_.size());
  auto report = take_report(*client_);
  ASSERT_TRUE(report);
  EXPECT_EQ(std::get<WorkerFaultReport::Recovered>(report->value),
            (WorkerFaultReport::Recovered{"WORKER_CONVERT_FAILED", ExecutionBackend::DirectMl,
                                          ExecutionBackend::DirectMl, 0, Mode::kBackendRestart}));
}

TEST_F(ClientTest, FileWindowRestartThatFailsJoinsBothTexts) {
  start(ExecutionBackend::Cpu, {"serve", "exit_at=1"});
  launch_script_.push_back([]() -> std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> {
    return std::unexpected(WorkerError{"WORKER_RUNTIME_FAILED", "no runtime", true});
  });
  auto timed = client_->convert_file_window_via_worker(samples_, 0, 0, 30s);
  ASSERT_FALSE(timed.has_value());
  // Searches for the second half only, because the first half is the text of the worker's exit,
  // which varies with how the exit was noticed.
  EXPECT_NE(timed.error().find(" | worker recovery failed: [WORKER_RUNTIME_FAILED] no runtime"), std::string::npos)
      << timed.error();
  EXPECT_EQ(client_->convert_file_window_via_worker(samples_, 0, 0, 30s).error(), kWorkerNotReadyText);
  auto report = take_report(*client_);
  ASSERT_TRUE(report);
  // The runtime failure's code appears in the text given to the caller, but the report replaces it
  // with the unknown-failure code, as worker_failure_code does for codes it does not pass on.
  EXPECT_EQ(std::get<WorkerFaultReport::Failed>(report->value).text, "WORKER_UNKNOWN_FAILURE");
}

TEST_F(ClientTest, FileWindowLongerThanItsReplyCanCarryIsRefusedBeforeItIsSent) {
  struct Case {
    std::uint32_t rate;
    std::size_t longest;        // the longest window whose converted audio fits one reply
    std::size_t reply_samples;  // that window's converted length
    std::string refusal;        // for one sample more
  };
  // At 40000 Hz, 6710877 samples become 16777192.5, rounded up to 16777193, and one more gives
  // 16777195. At 48000 Hz, 5592398 * 3 = 16777194 still fits. The reply limit is therefore
  // 16777194 samples. At 16000 Hz the audio does not grow, and the request's own payload limit is
  // met first.
  const Case cases[] = {
      {16000, 8'388'599, 8'388'599, "worker audio payload is too large"},
      {40000, 6'710'877, 16'777'193,
       "worker audio window is too long for one reply: 6710878 samples at 16000 Hz convert to 16777195 at 40000 Hz; "
       "a window holds at most 6710877 samples at this rate"},
      {48000, 5'592'398, 16'777'194,
       "worker audio window is too long for one reply: 5592399 samples at 16000 Hz convert to 16777197 at 48000 Hz; "
       "a window holds at most 5592398 samples at this rate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // The worker answers with the window's duration at its rate and ends at its second conversion:
    // had the refused window been sent, the one that fits would be that second one.
    start(ExecutionBackend::DirectMl, {"serve", "lasting=1", "exit_at=2", "rate=" + std::to_string(c.rate)});
    int pid = -1;
    {
      auto slot = client_->shares().slot->lock();
      pid = (*slot)->active->channel->pid();
    }
    // Starts one sample too long; the pop_back below turns the same buffer into the longest window
    // that fits.
    std::vector<float> window(c.longest + 1, 0.0f);
    auto refused = client_->convert_file_window_via_worker(window, 0, 0, 30s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.refusal);
    window.pop_back();
    auto timed = client_->convert_file_window_via_worker(window, 0, 0, 30s);
    ASSERT_TRUE(timed.has_value()) << timed.error();
    EXPECT_EQ(timed->samples.size(), c.reply_samples);
    // The count runs across all the rates, so it also shows that no earlier row caused a restart.
    EXPECT_EQ(launches_.load(), 0u);
    EXPECT_FALSE(client_->take_pending_fault());
    auto slot = client_->shares().slot->lock();
    ASSERT_TRUE((*slot)->active);
    EXPECT_EQ((*slot)->active->channel->pid(), pid) << "the worker that answered is the first one";
    // A refusal must leave the restart attempts unused, since a used one is skipped at the next
    // real fault.
    EXPECT_FALSE((*slot)->primary_attempted || (*slot)->fallback_attempted || (*slot)->fallback_without_primary_attempted)
        << "no restart was spent";
  }
}

TEST_F(ClientTest, FallbackThatCannotCarryTheWindowStaysAndRefusesIt) {
  start(ExecutionBackend::DirectMl, {"serve", "exit_at=1"});  // 40 kHz
  launch_script_.push_back([]() -> std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> {
    return std::unexpected(WorkerError{"WORKER_TIMEOUT", "worker request 1 timed out"});
  });
  // Supplies the 48 kHz fallback explicitly, because its replies must last as long as the window
  // for the sample count at the end to hold.
  launch_script_.push_back([]() {
    return load_pipeline_in_worker(launch_for(ExecutionBackend::Cpu, 48000), 180s, scripted({"serve", "lasting=1"}));
  });
  // Fits a reply at 40 kHz (6,710,877 samples at most), not at 48 kHz (5,592,398).
  const std::vector<float> window(6'000'000, 0.0f);
  auto timed = client_->convert_file_window_via_worker(window, 0, 0, 30s);
  ASSERT_FALSE(timed.has_value());
  // At 40 kHz the window would give 15000000 samples and was sent; at 48 kHz it gives 18000000,
  // above the limit. The length is thus checked again at the new worker's rate before the window
  // is resent.
  EXPECT_EQ(timed.error(),
            "worker audio window is too long for one reply: 6000000 samples at 16000 Hz convert to 18000000 at 48000 Hz; "
            "a window holds at most 5592398 samples at this rate");
  auto report = take_report(*client_);
  ASSERT_TRUE(report);
  // The recovery succeeded even though the window was refused, so the report says recovered. Its
  // code is the failed primary restart's timeout, not the worker's first exit.
  EXPECT_EQ(std::get<WorkerFaultReport::Recovered>(report->value),
            (WorkerFaultReport::Recovered{"WORKER_TIMEOUT", ExecutionBackend::DirectMl, ExecutionBackend::Cpu, 0,
                                          Mode::kCpuRecovery}));
  EXPECT_EQ(client_->reported_model_rate(), 48000u);
  auto small = client_->convert_file_window_via_worker(samples_, 0, 0, 30s);
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(small->samples.size(), 480u) << "160 samples at 16 kHz last 480 at 48 kHz";
}

// The real worker over the generated tone voice: a block converts, a SIGKILL makes the next
// block missing, and the recovery brings a new CPU worker with one report.
TEST(RealWorkerClientTest, KilledWorkerIsReplacedAndConvertsAgain) {
  // The same options serve the first spawn and the launcher for restarts, so the replacement is
  // the same program on the same clock.
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &still_clock();
  WorkerLaunch launch;
  launch.request = worker_testing::tone_voice_load();
  launch.backend_label = ExecutionBackend::Cpu;
  auto worker = load_pipeline_in_worker(launch, 180s, options);
  ASSERT_TRUE(worker.has_value()) << format_worker_error(worker.error());
  // Has to be read before the worker is moved into the client, which leaves this pointer empty.
  const int first_pid = (*worker)->channel->pid();
  // The client runs on the real clock, so its recovery budget passes in real time, while the
  // workers' own requests stay on the still clock. The same CPU launch serves as the fallback.
  InferenceWorkerClient client(std::move(*worker), launch, default_worker_launcher(options), base::real_clock());
  const std::vector<float> window(6144 + 4096 + 4096, 0.1f);
  // The window holds 14336 samples: 4096 of context, the 6144 to convert, and 4096 more after
  // them.
  const audio::WorkerConvertRequest request{true, window, 0, 0, 0.0f, 4096, 6144};
  auto converted = client.convert_block_via_worker(request);
  ASSERT_TRUE(std::holds_alternative<audio::ConvertedAudio::Float>(converted.value));
  EXPECT_FALSE(std::get<audio::ConvertedAudio::Float>(converted.value).samples.empty());

  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  wait_until_ended(first_pid);
  EXPECT_TRUE(std::holds_alternative<audio::ConvertedAudio::Unavailable>(client.convert_block_via_worker(request).value));
  ASSERT_TRUE(settles_at(client.shares(), Status::kHealthy));
  auto report = take_report(client);
  ASSERT_TRUE(report);
  const auto& recovered = std::get<WorkerFaultReport::Recovered>(report->value);
  EXPECT_EQ(recovered.mode, Mode::kCpuRestart);
  EXPECT_EQ(execution_backend_label(recovered.from), "CPU");
  EXPECT_EQ(execution_backend_label(recovered.to), "CPU");
  // A converted block here comes from the replacement process, as the first one is known to have
  // ended.
  EXPECT_TRUE(std::holds_alternative<audio::ConvertedAudio::Float>(client.convert_block_via_worker(request).value));
  EXPECT_FALSE(client.take_pending_fault());
}

}  // namespace kivo::app::worker_client_test
