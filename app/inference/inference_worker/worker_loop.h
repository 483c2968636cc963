#pragma once
// The inference worker's process loop: one request frame at a time in, one reply frame out.
//
//   // the worker role of the program entry:
//   return kivo::app::run_inference_worker();
//   // a test, over two pipes and a handler of its own:
//   int code = kivo::app::run_inference_worker(request_read_fd, reply_write_fd, handler);
//
// The loop reads a frame (worker_frame.h), calls the handler, writes the reply with the request's
// id and flushes it before the next header is read. A handler failure becomes reply 199 with the
// WorkerErrorResponse of its code and detail (an empty payload when that cannot be encoded within
// 524,288 bytes) and the loop goes on. A fault escaping the handler (caught by catch_panic) is
// answered with WORKER_REQUEST_PANICKED "worker request panicked" and then ends the loop, as does
// such a code returned by a handler. Result: 0 after the reply to a shutdown request (kind 6) was
// written; 2 on a read failure or end of input (also at a frame boundary), a bad magic, version
// or length, a reply payload above 33,554,432 bytes (nothing written), a write failure, or after
// the panic reply. The failure text goes nowhere but the debug log; the caller sees the exit code
// and the end of output. The handler's state (the pipeline) is released before the loop returns.
//
// Runs on the calling thread; handlers run one at a time on it. Descriptors are borrowed.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/inference/inference_protocol/worker_frame.h"

namespace kivo::core {
class RvcPipeline;
}

namespace kivo::app {

// What the worker keeps between requests: at most one loaded pipeline, filled once by a load.
struct WorkerState {
  WorkerState();
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;
  ~WorkerState();

  std::unique_ptr<core::RvcPipeline> pipeline;
};

struct WorkerRequest {
  std::uint16_t kind = 0;
  std::span<const std::uint8_t> payload;  // exactly the announced length
  std::uint64_t request_id = 0;
  WorkerState& state;
};

struct WorkerSuccess {
  std::uint16_t kind = kWorkerAcknowledge;
  Bytes payload;
};

struct WorkerFailure {
  std::string code;  // WORKER_* in upper snake case
  std::string detail;

  friend bool operator==(const WorkerFailure&, const WorkerFailure&) = default;
};

using WorkerReply = std::expected<WorkerSuccess, WorkerFailure>;
using WorkerHandler = std::function<WorkerReply(WorkerRequest&)>;

inline constexpr std::string_view kWorkerRequestPanicked = "WORKER_REQUEST_PANICKED";

// Serves requests from `input_fd`, replying on `output_fd`, until the loop ends; the exit code.
int run_inference_worker(int input_fd, int output_fd, const WorkerHandler& handler);

// The worker process: ignores SIGPIPE (a closed reply pipe is then a write failure), keeps a
// duplicate of standard output for the frames and points descriptor 1 at standard error, so that
// nothing else can reach the reply channel; logs go to standard error. Serves standard input with
// the worker's own handlers (worker_handlers.h) and returns the exit code.
int run_inference_worker();

}  // namespace kivo::app
