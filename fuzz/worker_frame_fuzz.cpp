// The inference worker's channel on arbitrary bytes: frames read from a stream as both ends read
// them, each payload handed to the reader of its kind (audio requests and replies, and the
// control records of either side).
//
// Contracts checked:
//  - a refused frame or payload has a message;
//  - a frame's payload is at most the frame cap;
//  - an audio request holds what its payload carries: (length - 36) / 4 samples.

#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "app/inference/inference_protocol/worker_frame.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "fuzz_target.h"

namespace {

namespace app = kivo::app;
using kivo::fuzz::check;

template <class R>
void read_record(std::span<const std::uint8_t> payload) {
  const auto record = app::read_worker_message<R>(payload);
  if (!record) check(!record.error().empty(), "a refused control record has a message");
}

void read_payload(const app::WorkerFrame& frame) {
  const std::span<const std::uint8_t> payload(frame.payload);
  switch (frame.kind) {
    case app::kWorkerConvert:
    case app::kWorkerConvertFileWindow:
    case app::kWorkerConvertF32:
      if (const auto request = app::parse_worker_audio_request(payload)) {
        check(request->samples.size() == (payload.size() - app::kWorkerAudioRequestHeaderBytes) / 4,
              "an audio request holds its payload's samples");
      }
      return;
    case app::kWorkerConvertedAudio:
      app::parse_pcm16_block(payload);
      return;
    case app::kWorkerConvertedF32:
      app::parse_f32_block(payload);
      return;
    case app::kWorkerTimedAudio:
      app::parse_timed_pcm16_block(payload);
      return;
    case app::kWorkerLoad:
      read_record<app::WorkerLoadRequest>(payload);
      return;
    case app::kWorkerModelProbe:
      read_record<app::WorkerProbeRequest>(payload);
      return;
    case app::kWorkerProviderProbe:
      read_record<app::WorkerProviderProbeRequest>(payload);
      return;
    case app::kWorkerReady:
      read_record<app::WorkerReadyResponse>(payload);
      return;
    case app::kWorkerModelInfo:
      read_record<app::WorkerModelInfo>(payload);
      return;
    case app::kWorkerError:
      read_record<app::WorkerErrorResponse>(payload);
      return;
    default:
      // Every reader on every payload, so that a payload of any kind reaches each of them.
      app::parse_worker_audio_request(payload);
      app::parse_pcm16_block(payload);
      app::parse_f32_block(payload);
      app::parse_timed_pcm16_block(payload);
      read_record<app::WorkerLoadRequest>(payload);
      read_record<app::WorkerReadyResponse>(payload);
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(kivo::fuzz::input_file(data, size, ".frames").c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "the input file opens");
  app::FrameReader reader(fd);
  for (;;) {
    const auto frame = app::read_worker_frame(reader);
    if (!frame) {
      check(!frame.error().text.empty(), "a refused frame has a message");
      break;
    }
    check(frame->payload.size() <= app::kMaxWorkerFramePayloadBytes, "a payload is at most the frame cap");
    read_payload(*frame);
  }
  ::close(fd);
  return 0;
}
