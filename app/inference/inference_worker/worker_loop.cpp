/*
 * Runs a blocking read, handle, write cycle in which each request must be answered before the next
 * one is read. The parameterless entry sets up signals, logging and descriptors, then enters the
 * cycle with the live handlers. One WorkerState outlives all the requests, so whatever a handler
 * stores there is what the next handler finds.
 */
#include "app/inference/inference_worker/worker_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>

#include "app/inference/inference_protocol/worker_messages.h"
#include "app/inference/inference_worker/worker_handlers.h"
#include "kivo-base/log.h"
#include "kivo-base/panic.h"
#include "kivo-core/pipeline.h"

namespace kivo::app {

namespace {

constexpr std::string_view kLogTarget = "app.inference_worker";

// The payload of reply 199; empty when the error cannot be encoded.
Bytes error_payload(const WorkerFailure& failure) {
  auto text = write_worker_message(WorkerErrorResponse{failure.code, failure.detail});
  return text ? to_bytes(*text) : Bytes{};
}

}  // namespace

// Defined here because the header only forward-declares RvcPipeline, and the unique_ptr needs the
// complete type to destroy it.
WorkerState::WorkerState() = default;
WorkerState::~WorkerState() = default;

int run_inference_worker(int input_fd, int output_fd, const WorkerHandler& handler) {
  const auto log = base::logger(kLogTarget);
  FrameReader in(input_fd);
  FrameWriter out(output_fd);
  WorkerState state;
  while (true) {
    auto frame = read_worker_frame(in);
    if (!frame) {
      log->debug("worker channel ended: {}", frame.error().text);
      return 2;
    }
    // The request's payload is a span into the frame, so the frame's buffer must stay untouched
    // until the handler returns.
    WorkerRequest request{frame->kind, frame->payload, frame->request_id, state};
    auto handled = base::catch_panic([&] { return handler(request); });
    WorkerReply reply =
        handled ? std::move(*handled)
                : WorkerReply(std::unexpected(WorkerFailure{std::string(kWorkerRequestPanicked), "worker request panicked"}));
    const bool panicked = !reply && reply.error().code == kWorkerRequestPanicked;
    const std::uint16_t kind = reply ? reply->kind : kWorkerError;
    const Bytes payload = reply ? std::move(reply->payload) : error_payload(reply.error());
    // The handler is done with the request bytes, so they are released before a possibly large
    // reply is written.
    frame->payload = {};
    if (auto wrote = write_worker_frame(out, kind, frame->request_id, payload); !wrote) {
      log->debug("worker reply not written: {}", wrote.error().text);
      return 2;
    }
    if (panicked) return 2;
    // Judged by the request's kind, not by the reply, so a shutdown answered with an ordinary
    // failure still exits with 0.
    if (frame->kind == kWorkerShutdown) return 0;
  }
}

int run_inference_worker() {
  ::signal(SIGPIPE, SIG_IGN);
  base::set_log_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  // Frames leave through a private duplicate; whatever else writes to descriptor 1 (a library,
  // a stray print) lands on standard error instead of corrupting the reply stream.
  base::UniqueFd replies(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  // The duplicate has to be taken before dup2 replaces descriptor 1, or the reply pipe would be
  // lost.
  if (!replies.is_open() || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
  const WorkerServices services = default_worker_services();
  return run_inference_worker(STDIN_FILENO, replies.get(),
                              [&services](WorkerRequest& request) { return handle_worker_request(request, services); });
}

}  // namespace kivo::app
