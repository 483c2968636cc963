// The worker as a process: kivo-daze started with --kivo-inference-worker on two pipes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "app/inference/inference_protocol/worker_frame.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "app/tests/worker_test_support.h"
#include "kivo_test_paths.h"
#include "platform/child_process.h"

namespace kivo::app::worker_process_test {
namespace {

using worker_testing::fixture;
using worker_testing::raw_frame;
using worker_testing::text_of;

// Holds one worker process and a framed reader and writer on its two pipes. The reader and writer
// work on descriptors that belong to `child_`, which is why `child_` is declared first: members
// are destroyed in reverse order, so both go before the process they depend on.
class WorkerProcess {
 public:
  WorkerProcess() {
    auto child = platform::ChildProcess::spawn(KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"});
    EXPECT_TRUE(child.has_value()) << child.error().text();
    child_.emplace(std::move(*child));
    // The ends cross over: the test reads what the child writes to its stdout and writes what the
    // child reads from its stdin.
    in_.emplace(child_->stdout_fd());
    out_.emplace(child_->stdin_fd());
  }

  // A failed ASSERT returns from this helper only, not from the test, so the test goes on to its
  // next `receive`.
  void send(std::uint16_t kind, std::uint64_t id, std::span<const std::uint8_t> payload = {}) {
    ASSERT_TRUE(write_worker_frame(*out_, kind, id, payload).has_value());
  }
  void send_text(std::uint16_t kind, std::uint64_t id, const std::string& text) { send(kind, id, to_bytes(text)); }
  // Bypasses `write_worker_frame`, so a test can send a header with a wrong magic, version or
  // length. The flush pushes out whatever the writer may still hold before the test waits for the
  // worker.
  void send_raw(const Bytes& bytes) {
    ASSERT_TRUE(out_->write(bytes).has_value());
    ASSERT_TRUE(out_->flush().has_value());
  }

  // The next reply, which must answer `id`.
  WorkerFrame receive(std::uint64_t id) {
    auto frame = read_worker_frame(*in_);
    EXPECT_TRUE(frame.has_value()) << frame.error().text;
    // EXPECT does not leave the function, so a failed read is handled here: the caller gets a
    // default frame, and no missing value is dereferenced.
    if (!frame) return {};
    EXPECT_EQ(frame->request_id, id);
    return std::move(*frame);
  }

  // Closes the input, checks that nothing but whole frames came before the end of output, and
  // returns the exit code.
  int finish() {
    // The input must close before the read below. A worker still waiting for a request would write
    // nothing and keep its output open, and the read would block.
    child_->close_stdin();
    auto rest = read_worker_frame(*in_);
    EXPECT_FALSE(rest.has_value()) << "unexpected frame of kind " << rest->kind;
    if (!rest) {
      EXPECT_EQ(rest.error().kind, WorkerIoError::Kind::kUnexpectedEof);
    }
    std::uint8_t byte = 0;
    // This read goes around the frame reader, straight to the pipe. It returns 0 only at the end
    // of the output, so 1 means a stray byte and -1 a failed read.
    EXPECT_EQ(::read(child_->stdout_fd(), &byte, 1), 0) << "bytes after the last whole frame";
    // A failed wait becomes -1, which matches neither of the exit codes expected in these tests, 0
    // and 2.
    return child_->wait().value_or(-1);
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::optional<FrameReader> in_;
  std::optional<FrameWriter> out_;
};

// Unpacks an error reply for comparison as a whole. If the payload does not parse, an empty
// response comes back, so the caller's comparison against a real code fails too.
WorkerErrorResponse error_of(const WorkerFrame& frame) {
  EXPECT_EQ(frame.kind, kWorkerError);
  auto error = read_worker_message<WorkerErrorResponse>(frame.payload);
  EXPECT_TRUE(error.has_value()) << text_of(frame.payload);
  return error.value_or(WorkerErrorResponse{});
}

// The pack folder does not exist, so whatever succeeds with this configuration did not need a pack
// from it.
WorkerRuntimeConfig base_runtime() { return {KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs", false}; }

WorkerLoadRequest cpu_load() {
  return worker_testing::cpu_load_request(base_runtime(), fixture("rmvpe_constant.onnx"),
                                          fixture("contentvec_unit12.onnx"), fixture("voice_tone_440.onnx"));
}

// `start` is a position in one endless 220 Hz tone, so overlapping windows agree sample for
// sample: index 0 of the window at 3200 equals index 3200 of the window at 0.
std::vector<float> sine_window(std::size_t start, std::size_t length) {
  std::vector<float> samples(length);
  for (std::size_t i = 0; i < length; ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(start + i) / 16000.0));
  }
  return samples;
}

TEST(WorkerProcessTest, ProtocolEndsAndRefusals) {
  struct Case {
    const char* name;
    Bytes frame;
    int exit_code;
  };
  // Each frame is a bare 20-byte header with one wrong field. The length case announces one byte
  // more than 32 MiB but sends no payload, so the worker has to refuse it from the header alone.
  const std::vector<Case> cases = {
      {"version 2", raw_frame(kWorkerPing, 1, {}, "KVIW", 2), 2},
      {"length 33,554,433", raw_frame(kWorkerPing, 1, {}, "KVIW", 1, 33'554'433), 2},
      {"bad magic", raw_frame(kWorkerPing, 1, {}, "KVIV"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProcess worker;
    worker.send_raw(c.frame);
    // `finish` also checks that no reply came: a broken header ends the worker without an error
    // frame, hence a new process for each case.
    EXPECT_EQ(worker.finish(), c.exit_code);
  }
  {
    SCOPED_TRACE("closed input");
    WorkerProcess worker;
    // End of input without a shutdown request gives 2, even when nothing was sent; the
    // acknowledged shutdown further down gives 0.
    EXPECT_EQ(worker.finish(), 2);
  }
  {
    SCOPED_TRACE("largest payload, unknown kinds, refusals by state, shutdown");
    WorkerProcess worker;
    // Exactly the largest accepted length, one byte below the refused case above. It is far more
    // than a pipe normally holds, so the send can finish only while the worker is reading.
    worker.send(kWorkerPing, 1, Bytes(33'554'432, 1));
    EXPECT_EQ(worker.receive(1).kind, kWorkerAcknowledge);
    // Unlike a bad header, a well-formed frame that cannot be served gets an error reply and the
    // worker stays up, which the later requests on this same process rely on.
    worker.send(10, 2);
    EXPECT_EQ(error_of(worker.receive(2)),
              (WorkerErrorResponse{"WORKER_REQUEST_UNSUPPORTED", "worker request type is unsupported"}));
    worker.send(kWorkerReset, 3);
    EXPECT_EQ(error_of(worker.receive(3)), (WorkerErrorResponse{"WORKER_NOT_READY", "worker has no loaded pipeline"}));
    worker.send(kWorkerPing, 4);
    EXPECT_EQ(worker.receive(4).kind, kWorkerAcknowledge);
    worker.send(kWorkerShutdown, 5);
    EXPECT_EQ(worker.receive(5).kind, kWorkerAcknowledge);
    EXPECT_EQ(worker.finish(), 0);
  }
}

TEST(WorkerProcessTest, LoadsConvertsALiveStreamAndAFileWindowAndKeepsServing) {
  WorkerProcess worker;
  worker.send_text(kWorkerLoad, 1, *write_worker_message(cpu_load()));
  const WorkerFrame ready_frame = worker.receive(1);
  ASSERT_EQ(ready_frame.kind, kWorkerReady) << text_of(ready_frame.payload);
  auto ready = read_worker_message<WorkerReadyResponse>(ready_frame.payload);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*ready, (WorkerReadyResponse{48000, ExecutionBackend::Cpu, "base_cpu_loaded", false, std::nullopt}));

  // Live windows: 9600 samples at 16 kHz moving by 3200, the first 1600 reused.
  std::uint64_t id = 2;
  // The windows start at 0, 3200 and so on up to 16000. Ids go on from the load's 1, so these
  // requests use 2 to 7 and the file window gets 8.
  for (std::size_t step = 0; step < 6; ++step, ++id) {
    // Even steps ask for 16-bit samples and odd steps for floats, so both reply formats alternate
    // within one live stream.
    const bool f32 = step % 2 == 1;
    WorkerAudioRequest request{0, 0, 0.0f, 1600, 3200, sine_window(step * 3200, 9600)};
    worker.send(f32 ? kWorkerConvertF32 : kWorkerConvert, id, *build_audio_request(request));
    const WorkerFrame reply = worker.receive(id);
    if (f32) {
      ASSERT_EQ(reply.kind, kWorkerConvertedF32) << text_of(reply.payload);
      auto samples = parse_f32_block(reply.payload);
      ASSERT_TRUE(samples.has_value()) << samples.error();
      EXPECT_FALSE(samples->empty());
    } else {
      ASSERT_EQ(reply.kind, kWorkerConvertedAudio) << text_of(reply.payload);
      auto samples = parse_pcm16_block(reply.payload);
      ASSERT_TRUE(samples.has_value()) << samples.error();
      EXPECT_FALSE(samples->empty());
    }
  }

  WorkerAudioRequest file_window{0, 0, 0.0f, 0, 16000, sine_window(0, 16000)};
  worker.send(kWorkerConvertFileWindow, id, *build_audio_request(file_window));
  // `id++` hands over the id just sent and moves on, so the next request has a fresh one.
  const WorkerFrame timed_frame = worker.receive(id++);
  ASSERT_EQ(timed_frame.kind, kWorkerTimedAudio) << text_of(timed_frame.payload);
  auto timed = parse_timed_pcm16_block(timed_frame.payload);
  ASSERT_TRUE(timed.has_value()) << timed.error();
  // One second in, one second out: 16000 samples at 16 kHz become 48000 at the voice's 48 kHz.
  EXPECT_EQ(timed->samples.size(), 48000u);
  EXPECT_GE(timed->stage_us[4], timed->stage_us[0]);

  // The refused second load must leave the first pipeline usable; the conversion after the reset
  // below depends on it.
  worker.send_text(kWorkerLoad, id, *write_worker_message(cpu_load()));
  EXPECT_EQ(error_of(worker.receive(id++)),
            (WorkerErrorResponse{"WORKER_ALREADY_LOADED", "worker already owns a pipeline"}));
  worker.send(kWorkerConvert, id, Bytes(40, 0));
  EXPECT_EQ(error_of(worker.receive(id++)),
            (WorkerErrorResponse{"WORKER_CONVERT_INVALID", "worker conversion sample count is invalid"}));
  // The same request that was refused before a load is acknowledged now that a pipeline exists.
  worker.send(kWorkerReset, id, Bytes{1});
  EXPECT_EQ(worker.receive(id++).kind, kWorkerAcknowledge);
  worker.send(kWorkerConvert, id, *build_audio_request({0, 0, 0.0f, 1600, 3200, sine_window(0, 9600)}));
  EXPECT_EQ(worker.receive(id++).kind, kWorkerConvertedAudio);
  worker.send(kWorkerShutdown, id);
  EXPECT_EQ(worker.receive(id).kind, kWorkerAcknowledge);
  EXPECT_EQ(worker.finish(), 0);
}

TEST(WorkerProcessTest, FreshWorkersProbeAModelAndRefuseDirectMl) {
  {
    SCOPED_TRACE("model probe");
    WorkerProcess worker;
    worker.send_text(kWorkerModelProbe, 1,
                     *write_worker_message(WorkerProbeRequest{base_runtime(), fixture("voice_tone_440.onnx"), "v2"}));
    const WorkerFrame reply = worker.receive(1);
    ASSERT_EQ(reply.kind, kWorkerModelInfo) << text_of(reply.payload);
    auto info = read_worker_message<WorkerModelInfo>(reply.payload);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->sample_rate, 48000u);
    EXPECT_EQ(info->input_style, "okada");
    // No shutdown was sent, so closing the input ends this worker with 2 although the probe
    // succeeded.
    EXPECT_EQ(worker.finish(), 2);
  }
  {
    SCOPED_TRACE("DirectML load without a GPU");
    WorkerProcess worker;
    // Only the GPU fields differ from the working CPU load, so the refusal comes from them and not
    // from the models.
    WorkerLoadRequest load = cpu_load();
    load.pipeline.execution_backend = ExecutionBackend::DirectMl;
    load.pipeline.gpu_preference = GpuPreference::Required;
    load.expected_gpu = DxgiAdapter{0, "NVIDIA Corporation GA104 [GeForce RTX 3070]", 8192, "00000000:00000100",
                                    0x10de, 0x2484, std::nullopt, false, false};
    worker.send_text(kWorkerLoad, 1, *write_worker_message(load));
    EXPECT_EQ(error_of(worker.receive(1)),
              (WorkerErrorResponse{"WORKER_GPU_IDENTITY_CHANGED",
                                   "GPU availability changed while loading your voice. Reload the voice to select an "
                                   "available GPU."}));
    worker.send_text(kWorkerProviderProbe, 2,
                     *write_worker_message(WorkerProviderProbeRequest{base_runtime(), ExecutionBackend::DirectMl, 0}));
    EXPECT_EQ(error_of(worker.receive(2)),
              (WorkerErrorResponse{"WORKER_RUNTIME_FAILED", "bundled DirectML preload did not become active: missing"}));
    // The CPU probe runs in the process that has just refused a DirectML load and probe, showing
    // that neither failure blocks later CPU work.
    worker.send_text(kWorkerProviderProbe, 3,
                     *write_worker_message(WorkerProviderProbeRequest{base_runtime(), ExecutionBackend::Cpu, 0}));
    EXPECT_EQ(worker.receive(3).kind, kWorkerAcknowledge);
    worker.send(kWorkerShutdown, 4);
    EXPECT_EQ(worker.receive(4).kind, kWorkerAcknowledge);
    EXPECT_EQ(worker.finish(), 0);
  }
}

}  // namespace
}  // namespace kivo::app::worker_process_test
