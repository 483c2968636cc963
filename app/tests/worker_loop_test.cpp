/*
 * Runs the worker's request loop over in-memory files and checks its replies and exit code. A test
 * builds raw request frames, run() feeds them to run_inference_worker with a scripted handler, and
 * the reply frames are read back afterwards. Exit code 0 means that a shutdown request was
 * answered; a broken channel or a fault in the handler gives 2. Ordinary handler errors are
 * answered and do not end the loop.
 */
#include "app/inference/inference_worker/worker_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/inference/inference_protocol/worker_messages.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/panic.h"

namespace kivo::app::worker_loop_test {
namespace {

using worker_testing::append;
using worker_testing::memory_file;
using worker_testing::raw_frame;
using worker_testing::read_frames;
using worker_testing::text_of;

// Answers ping and shutdown, refuses kind 10 like the worker does, throws on kind 50, returns a
// reply above the frame limit on kind 51 and an error too large to encode on kind 52; kinds 53
// and 54 panic and return the panic's code.
WorkerReply scripted_handler(WorkerRequest& request) {
  switch (request.kind) {
    case kWorkerPing:
    case kWorkerShutdown:
      return WorkerSuccess{kWorkerAcknowledge, {}};
    case 50:
      throw std::runtime_error("handler broke");
    case 51:
      // One byte above the largest frame payload of 33,554,432 bytes, so the handler succeeds but
      // its reply cannot be sent.
      return WorkerSuccess{kWorkerConvertedAudio, Bytes(33'554'433)};
    case 52:
      return std::unexpected(WorkerFailure{"WORKER_CONVERT_FAILED", std::string(600'000, 'x')});
    case 53:
      base::panic("handler panicked");
    case 54:
      // An ordinary returned error, with no exception involved. It shows that the code itself is
      // enough to end the loop.
      return std::unexpected(WorkerFailure{"WORKER_REQUEST_PANICKED", "worker request panicked"});
    default:
      return std::unexpected(WorkerFailure{"WORKER_REQUEST_UNSUPPORTED", "worker request type is unsupported"});
  }
}

struct LoopRun {
  // Starts at a value that differs from both exit codes the tests expect, 0 and 2.
  int exit_code = -1;
  std::vector<WorkerFrame> replies;
};

// The input file ends after the last request, so a loop that keeps reading meets the end of input
// and returns instead of blocking the test.
LoopRun run(const Bytes& requests) {
  base::UniqueFd in = memory_file(requests);
  base::UniqueFd out = memory_file();
  LoopRun result;
  result.exit_code = run_inference_worker(in.get(), out.get(), scripted_handler);
  result.replies = read_frames(out.get());
  return result;
}

WorkerErrorResponse error_of(const WorkerFrame& frame) {
  auto error = read_worker_message<WorkerErrorResponse>(frame.payload);
  EXPECT_TRUE(error.has_value()) << text_of(frame.payload);
  return error.value_or(WorkerErrorResponse{});
}

class WorkerLoopTest : public testing::Test {
 protected:
  // Reports of caught panics would go to the process's reporter; these tests only count replies.
  void SetUp() override { base::set_panic_reporter(nullptr); }
};

TEST_F(WorkerLoopTest, ShutdownIsAnsweredThenTheLoopEndsWithZero) {
  Bytes requests = raw_frame(kWorkerPing, 11, Bytes{1, 2, 3});
  append(requests, raw_frame(kWorkerShutdown, 12, Bytes{4}));
  // Lies behind the shutdown and must stay unanswered, which is why two replies are expected for
  // three requests.
  append(requests, raw_frame(kWorkerPing, 13, {}));
  const LoopRun r = run(requests);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.replies.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.replies[i].kind, kWorkerAcknowledge);
    // Replies echo the request ids in order: 11 for the ping, 12 for the shutdown.
    EXPECT_EQ(r.replies[i].request_id, 11 + i);
    EXPECT_TRUE(r.replies[i].payload.empty());
  }
}

TEST_F(WorkerLoopTest, ChannelFailuresEndWithTwoAndNoReply) {
  const Bytes ping = raw_frame(kWorkerPing, 1, {});
  struct Case {
    const char* name;
    Bytes last_frame;  // after one answered ping
  };
  // The frames with a bad magic, version or length are shutdown requests. If such a header were
  // accepted, the loop would answer and return 0, which the checks below would catch. The payload
  // case declares 10 bytes but carries 3.
  const std::vector<Case> cases = {
      {"closed input at a frame boundary", {}},
      {"closed input inside a header", Bytes(ping.begin(), ping.begin() + 7)},
      {"closed input inside a payload", raw_frame(kWorkerPing, 2, Bytes(3), "KVIW", 1, 10)},
      {"bad magic", raw_frame(kWorkerShutdown, 2, {}, "KVIX")},
      {"version 2", raw_frame(kWorkerShutdown, 2, {}, "KVIW", 2)},
      {"length 33,554,433", raw_frame(kWorkerShutdown, 2, {}, "KVIW", 1, 33'554'433)},
      {"reply above the frame limit", raw_frame(51, 2, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes requests = ping;
    append(requests, c.last_frame);
    const LoopRun r = run(requests);
    EXPECT_EQ(r.exit_code, 2);
    // The single reply belongs to the leading ping, so the loop was working before the failure and
    // wrote nothing after it.
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].request_id, 1u);
  }
}

TEST_F(WorkerLoopTest, LargestRequestPayloadIsServed) {
  // Exactly 32 * 1,048,576 bytes. Together with the refused length of 33,554,433 above, this fixes
  // the limit as inclusive.
  Bytes requests = raw_frame(kWorkerPing, 5, Bytes(33'554'432, 7));
  append(requests, raw_frame(kWorkerShutdown, 6, {}));
  const LoopRun r = run(requests);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.replies[0].kind, kWorkerAcknowledge);
}

TEST_F(WorkerLoopTest, HandlerErrorsAreAnsweredAndServingGoesOn) {
  Bytes requests = raw_frame(0, 1, {});
  append(requests, raw_frame(10, 2, {}));
  append(requests, raw_frame(52, 3, {}));
  append(requests, raw_frame(kWorkerShutdown, 4, {}));
  const LoopRun r = run(requests);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.replies.size(), 4u);
  // Kinds 0 and 10 both reach the default branch of the handler and carry the same error.
  for (int i : {0, 1}) {
    EXPECT_EQ(r.replies[i].kind, kWorkerError);
    EXPECT_EQ(error_of(r.replies[i]),
              (WorkerErrorResponse{"WORKER_REQUEST_UNSUPPORTED", "worker request type is unsupported"}));
  }
  // An error whose text cannot be encoded within 524,288 bytes is sent with an empty payload.
  EXPECT_EQ(r.replies[2].kind, kWorkerError);
  // The 600,000 characters of detail do not fit, but the client still gets an error frame for its
  // request and is not left waiting.
  EXPECT_TRUE(r.replies[2].payload.empty());
  EXPECT_EQ(r.replies[3].kind, kWorkerAcknowledge);
}

TEST_F(WorkerLoopTest, FaultInAHandlerIsAnsweredOnceThenTheLoopEndsWithTwo) {
  // Covers a thrown exception, a panic and a returned panic code, which must look the same to the
  // client.
  for (const std::uint16_t faulting_kind : {std::uint16_t{50}, std::uint16_t{53}, std::uint16_t{54}}) {
    SCOPED_TRACE(faulting_kind);
    Bytes requests = raw_frame(faulting_kind, 9, {});
    append(requests, raw_frame(kWorkerShutdown, 10, {}));
    const LoopRun r = run(requests);
    EXPECT_EQ(r.exit_code, 2);
    // The shutdown behind the faulting request gets no reply: after a fault the loop stops without
    // reading on.
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].kind, kWorkerError);
    EXPECT_EQ(r.replies[0].request_id, 9u);
    EXPECT_EQ(error_of(r.replies[0]), (WorkerErrorResponse{"WORKER_REQUEST_PANICKED", "worker request panicked"}));
  }
}

TEST_F(WorkerLoopTest, ClosedReplyChannelIsAWriteFailure) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  base::UniqueFd reply_read(pipe_fds[0]);
  base::UniqueFd reply_write(pipe_fds[1]);
  // Closes the read end, leaving a pipe without a reader, so that writing the reply fails with
  // EPIPE.
  reply_read = {};
  // As in the worker process: a closed pipe must fail the write, not kill the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The signal disposition belongs to the whole process, so the old one is kept and put back for
  // the tests that follow.
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  base::UniqueFd in = memory_file(raw_frame(kWorkerPing, 1, {}));
  // An EXPECT, not an ASSERT, so that a failure here still reaches the line that restores the
  // signal handling.
  EXPECT_EQ(run_inference_worker(in.get(), reply_write.get(), scripted_handler), 2);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace kivo::app::worker_loop_test
