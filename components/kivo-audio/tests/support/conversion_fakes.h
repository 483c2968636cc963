#pragma once
// Stand-ins for the session's side of the conversion path: a worker client that answers from a
// script, a bridge endpoint that answers in time, late, never or hands jobs back, the session's
// reports and a fast voice.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/conversion_services.h"

namespace kivo::audio::testing {

// What one request carried, the window by its length.
struct SeenRequest {
  bool float_output = false;
  std::size_t window = 0;
  std::int32_t pitch = 0;
  std::uint64_t speaker_id = 0;
  float formant_shift_semitones = 0.0f;
  std::uint64_t skip_head = 0;
  std::uint64_t return_length = 0;
};

// Audio `ratio` times as long as the window, every sample `value`, in the form the request asks for.
inline ConvertedAudio ratio_answer(const WorkerConvertRequest& request, double ratio, float value) {
  const auto n = static_cast<std::size_t>(std::llround(static_cast<double>(request.samples.size()) * ratio));
  if (request.float_output) return {ConvertedAudio::Float{std::vector<float>(n, value)}};
  const auto s = static_cast<std::int16_t>(value * 32767.0f);
  return {ConvertedAudio::Pcm16{std::vector<std::int16_t>(n, s)}};
}

class FakeWorkerFault : public WorkerFault {
 public:
  explicit FakeWorkerFault(std::string text) : text(std::move(text)) {}
  std::string text;
};

class FakeWorker : public InferenceWorkerClient {
 public:
  std::function<ConvertedAudio(const WorkerConvertRequest&)> answer = [](const WorkerConvertRequest& r) {
    return ratio_answer(r, 3.0, 0.25f);
  };
  std::vector<SeenRequest> requests;
  std::unique_ptr<WorkerFault> fault;
  std::uint32_t rate = 40000;

  ConvertedAudio convert_block_via_worker(const WorkerConvertRequest& request) override {
    requests.push_back({request.float_output, request.samples.size(), request.pitch_semitones, request.speaker_id,
                        request.formant_shift_semitones, request.skip_head, request.return_length});
    return answer(request);
  }
  std::unique_ptr<WorkerFault> take_pending_fault() override { return std::move(fault); }
  std::uint32_t reported_model_rate() const override { return rate; }
};

class FakeBridge : public BridgeEndpoint {
 public:
  enum class Mode { kAnswer, kLate, kNever, kHandBack };
  Mode mode = Mode::kAnswer;
  std::vector<base::Clock::MonotonicTime> deadlines;  // of every receive
  std::vector<const BridgeJob*> pushed;               // the records pushed, by address
  std::unique_ptr<BridgeJob> in_flight;
  std::unique_ptr<BridgeJob> ready;  // a finished result waiting in the ring
  // A conversion that takes time: with `clock` set, a job answers `convert_time` after its push,
  // and a receive hands `pass_time` the moment it waits until (the answer or its deadline,
  // whichever comes first), which moves the clock there and plays the world up to it.
  const base::Clock* clock = nullptr;
  std::chrono::nanoseconds convert_time{0};
  std::function<void(base::Clock::MonotonicTime)> pass_time;

  std::unique_ptr<BridgeJob> push_bridge_job(std::unique_ptr<BridgeJob> job) override {
    if (mode == Mode::kHandBack) return job;
    pushed.push_back(job.get());
    in_flight = std::move(job);
    if (clock != nullptr) answer_at_ = clock->now_monotonic() + convert_time;
    return nullptr;
  }

  std::unique_ptr<BridgeJob> recv_bridge_result(base::Clock::MonotonicTime deadline) override {
    deadlines.push_back(deadline);
    if (ready) return std::move(ready);
    if (!in_flight || mode == Mode::kNever) return nullptr;
    if (clock != nullptr) {
      const base::Clock::MonotonicTime until = std::min(deadline, answer_at_);
      if (pass_time && until > clock->now_monotonic()) pass_time(until);
      if (answer_at_ > deadline) return nullptr;
    }
    answer(*in_flight);
    if (mode == Mode::kLate) {
      ready = std::move(in_flight);  // finished after the deadline
      return nullptr;
    }
    return std::move(in_flight);
  }

  static void answer(BridgeJob& job) {
    WorkerConvertRequest request{job.float_output, job.samples, job.pitch_semitones, job.speaker_id,
                                 job.formant_shift_semitones, job.skip_head, job.return_length};
    job.audio = job.worker->convert_block_via_worker(request);
    job.model_sample_rate = job.worker->reported_model_rate();
  }

 private:
  base::Clock::MonotonicTime answer_at_{};
};

class FakeReports : public ConversionReports {
 public:
  std::vector<std::pair<std::string, std::uint32_t>> errors;
  std::vector<std::string> faults;

  void publish_rvc_conversion_error(std::string_view text, std::uint32_t consecutive_errors) override {
    errors.emplace_back(std::string(text), consecutive_errors);
  }
  void publish_inference_worker_fault(const FaultTarget&, InferenceWorkerClient&,
                                      std::unique_ptr<WorkerFault> fault) override {
    auto* known = dynamic_cast<FakeWorkerFault*>(fault.get());
    faults.push_back(known != nullptr ? known->text : std::string("?"));
  }
};

// Answers every 16 kHz sample with 1.5 samples of `value` at 24000 Hz, or fails with `failure`.
class FakeVoice : public FastVoice {
 public:
  float pitch = 0.0f;
  float formant = 0.0f;
  float value = 0.5f;
  std::optional<std::string> failure;
  bool silent = false;  // answers nothing (no whole frame yet)

  void set_pitch_shift(float semitones) override { pitch = semitones; }
  void set_formant_shift(float shift) override { formant = shift; }
  std::expected<void, std::string> process(std::span<const float> samples, std::vector<float>& out) override {
    out.clear();
    if (failure) return std::unexpected(*failure);
    if (!silent) out.assign(samples.size() * 3 / 2, value);
    return {};
  }
};

}  // namespace kivo::audio::testing
