// The worker channel at its largest frame, 32 MiB, against raw pipe I/O of the same bytes.
// BM_WorkerFrameThroughPipe: write_worker_frame on one thread, read_worker_frame on this one;
//   counter x_raw = frame time over a raw write and read of the same bytes through the same kind
//   of pipe, both in the same run.
// BM_WorkerPing32MiB: a ping carrying 32 MiB to the real worker process and its reply; counter
//   x_plain_pipe = round trip over the same bytes written to a plain pipe drained by a thread.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/inference/inference_protocol/worker_frame.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/unique_fd.h"
#include "platform/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::app::Bytes;

// 32 x 1024 x 1024 bytes, 32 times the pipe size asked for below, so a payload can't sit in a pipe
// whole and needs a reader at work while it is written.
constexpr std::size_t kPayloadBytes = 33'554'432;
// A request only: the result of fcntl is not looked at, and where the kernel refuses, the pipe
// keeps the size it had.
constexpr int kPipeBytes = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Pipe {
  kivo::base::UniqueFd read;
  kivo::base::UniqueFd write;
};

// Returns a Pipe with two empty descriptors when the kernel gives none. O_CLOEXEC keeps both ends
// out of programs started later, where a stray copy of the write end would hold back end of file.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  ::fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);
  return {kivo::base::UniqueFd(fds[0]), kivo::base::UniqueFd(fds[1])};
}

// A write to a pipe may take only part of the bytes, so the loop moves on by what was taken. An
// error ends it early and the caller is not told.
void write_raw(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, data, length);
    if (wrote <= 0) return;
    data += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
}

// One read returns at most what the pipe holds at that moment, so a full payload takes many calls.
// Zero means the write end is closed and ends the loop.
void read_raw(int fd, std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t got = ::read(fd, data, length);
    if (got <= 0) return;
    data += got;
    length -= static_cast<std::size_t>(got);
  }
}

void BM_WorkerFrameThroughPipe(benchmark::State& state) {
  const Bytes payload(kPayloadBytes, 0x5A);
  // Room for header and payload, because the raw read must take in exactly what the two raw writes
  // send.
  Bytes raw_in(kPayloadBytes + kivo::app::kWorkerFrameHeaderBytes);
  Clock::duration framed{}, raw{};
  for (auto _ : state) {
    {
      Pipe pipe = make_pipe();
      const auto start = Clock::now();
      // Writing needs its own thread: on one thread the write would fill the pipe and wait forever
      // for a read that comes after it. The lambda borrows pipe and payload, so the join has to
      // come before the block ends.
      auto writer = kivo::base::NamedThread::start("bench-frame-writer", 0, [&] {
        kivo::app::FrameWriter out(pipe.write.get());
        benchmark::DoNotOptimize(kivo::app::write_worker_frame(out, kivo::app::kWorkerConvertedAudio, 1, payload));
      });
      kivo::app::FrameReader in(pipe.read.get());
      auto frame = kivo::app::read_worker_frame(in);
      // Starting and joining the thread lies inside the timed span here and in the raw half, so
      // the ratio compares like with like.
      writer->join();
      framed += Clock::now() - start;
      if (!frame || frame->payload.size() != kPayloadBytes) state.SkipWithError("frame not read back");
    }
    {
      Pipe pipe = make_pipe();
      const auto start = Clock::now();
      auto writer = kivo::base::NamedThread::start("bench-raw-writer", 0, [&] {
        // Any bytes will do for the header's share; only the count matters.
        write_raw(pipe.write.get(), payload.data(), kivo::app::kWorkerFrameHeaderBytes);
        write_raw(pipe.write.get(), payload.data(), payload.size());
      });
      read_raw(pipe.read.get(), raw_in.data(), raw_in.size());
      writer->join();
      raw += Clock::now() - start;
      benchmark::DoNotOptimize(raw_in.data());
    }
  }
  // Both sums cover the same iterations, so the count cancels: 30 ms framed against 20 ms raw
  // gives 1.5.
  state.counters["x_raw"] = seconds(framed) / seconds(raw);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

void BM_WorkerPing32MiB(benchmark::State& state) {
  // One worker serves all iterations, which keeps process start-up out of the timings.
  auto worker = kivo::platform::ChildProcess::spawn(KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"});
  if (!worker) {
    state.SkipWithError("worker did not start");
    return;
  }
  ::fcntl(worker->stdin_fd(), F_SETPIPE_SZ, kPipeBytes);
  kivo::app::FrameWriter requests(worker->stdin_fd());
  kivo::app::FrameReader replies(worker->stdout_fd());
  const Bytes payload(kPayloadBytes, 0x33);
  Bytes drained(kPayloadBytes);
  Clock::duration ping{}, plain{};
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // This write only finishes because the worker reads its stdin meanwhile; the payload is larger
    // than the pipe. Ids start at 1 and the shutdown request takes the next one.
    if (!kivo::app::write_worker_frame(requests, kivo::app::kWorkerPing, ++id, payload)) {
      state.SkipWithError("ping not written");
      break;
    }
    auto reply = kivo::app::read_worker_frame(replies);
    ping += Clock::now() - start;
    if (!reply || reply->kind != kivo::app::kWorkerAcknowledge) {
      state.SkipWithError("no acknowledgement");
      break;
    }

    Pipe pipe = make_pipe();
    start = Clock::now();
    auto drain = kivo::base::NamedThread::start("bench-pipe-drain", 0, [&] {
      read_raw(pipe.read.get(), drained.data(), drained.size());
    });
    write_raw(pipe.write.get(), payload.data(), payload.size());
    // The clock stops after the join, when the last byte has been read and not merely written.
    drain->join();
    plain += Clock::now() - start;
    benchmark::DoNotOptimize(drained.data());
  }
  // Also reached after a break in the loop. A reply is awaited only if the request went out, and
  // stdin is closed before the wait so that the worker sees the end of its input.
  if (kivo::app::write_worker_frame(requests, kivo::app::kWorkerShutdown, ++id, {})) {
    benchmark::DoNotOptimize(kivo::app::read_worker_frame(replies));
  }
  worker->close_stdin();
  benchmark::DoNotOptimize(worker->wait());
  state.counters["x_plain_pipe"] = seconds(ping) / seconds(plain);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

}  // namespace

// Real time, because much of the work happens on another thread or in another process, which this
// thread's CPU time would miss.
BENCHMARK(BM_WorkerFrameThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerPing32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
