#pragma once
// Shared by the inference worker's tests: in-memory channels, raw frames, scripted pipeline parts
// and the generated models.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/inference_protocol/worker_frame.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "kivo-base/clock.h"
#include "kivo-base/unique_fd.h"
#include "kivo_test_paths.h"
#include "kivo-core/pipeline.h"

namespace kivo::app::worker_testing {

// A clock that never moves, for the workers of tests that are not about time-outs: the start's
// ping and every request on it wait for the worker however long a loaded machine takes (a
// sanitized worker's start can outlast the 5 s ping). The cases about time-outs drive clocks of
// their own.
inline const base::Clock& still_clock() {
  static const base::ManualClock clock;
  return clock;
}

// An anonymous in-memory file: frames are written whole, then read back from the start.
inline base::UniqueFd memory_file(std::span<const std::uint8_t> bytes = {}) {
  base::UniqueFd fd(::memfd_create("kivo-worker-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd.is_open());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    EXPECT_GT(wrote, 0);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Everything in the file, read from its start.
inline Bytes file_bytes(int fd) {
  Bytes bytes;
  ::lseek(fd, 0, SEEK_SET);
  std::uint8_t chunk[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  return bytes;
}

// A frame as raw bytes, with any magic, version and announced length.
inline Bytes raw_frame(std::uint16_t kind, std::uint64_t id, std::span<const std::uint8_t> payload,
                       std::string_view magic = "KVIW", std::uint16_t version = 1,
                       std::optional<std::uint32_t> announced = std::nullopt) {
  Bytes frame(20 + payload.size());
  std::memcpy(frame.data(), magic.data(), 4);
  std::memcpy(frame.data() + 4, &version, 2);
  std::memcpy(frame.data() + 6, &kind, 2);
  std::memcpy(frame.data() + 8, &id, 8);
  const std::uint32_t length = announced.value_or(static_cast<std::uint32_t>(payload.size()));
  std::memcpy(frame.data() + 16, &length, 4);
  if (!payload.empty()) std::memcpy(frame.data() + 20, payload.data(), payload.size());
  return frame;
}

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every frame of a reply stream, in order.
inline std::vector<WorkerFrame> read_frames(int fd) {
  const Bytes bytes = file_bytes(fd);
  base::UniqueFd copy = memory_file(bytes);
  FrameReader in(copy.get());
  std::vector<WorkerFrame> frames;
  while (auto frame = read_worker_frame(in)) frames.push_back(std::move(*frame));
  return frames;
}

inline std::string fixture(const std::string& name) { return std::string(KIVO_CORE_FIXTURE_DIR) + "/" + name; }

// A CPU-only load of the three models with the live stream's default geometry.
inline WorkerLoadRequest cpu_load_request(WorkerRuntimeConfig runtime, std::string pitch, std::string embedder,
                                          std::string voice) {
  WorkerLoadRequest load;
  load.runtime = std::move(runtime);
  load.pipeline.pitch_model = std::move(pitch);
  load.pipeline.embedder_model = std::move(embedder);
  load.pipeline.rvc_model = std::move(voice);
  load.pipeline.rvc_version = "v2";
  load.pipeline.target_sr = 48000;
  load.pipeline.gpu_preference = GpuPreference::CpuOnly;
  load.pipeline.execution_backend = ExecutionBackend::Cpu;
  load.warmup = {6144, 4096, 4096};
  return load;
}

// The generated tone voice (a 440 Hz tone at 48000 Hz for any input) on the build's ONNX Runtime.
inline WorkerLoadRequest tone_voice_load() {
  return cpu_load_request({KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs", false},
                          fixture("rmvpe_constant.onnx"), fixture("contentvec_unit12.onnx"),
                          fixture("voice_tone_440.onnx"));
}

// Scripted pipeline parts: 100 Hz pitch, 4-wide features of one frame per 320 samples, and a
// voice that answers `samples_per_frame` samples of 0.25 per feature frame, failing or answering
// nothing on a chosen call, and changing its reported rate after the first run when told to.
struct ScriptedVoiceScript {
  std::uint32_t rate = 40000;
  std::optional<std::uint32_t> rate_after_first_run;
  std::size_t samples_per_frame = 4;
  int fail_on_call = 0;   // 1-based; 0 never
  int empty_on_call = 0;  // 1-based; 0 never
  int calls = 0;
  std::vector<std::int64_t> speakers;
};

class ScriptedTracker final : public core::PitchExtractor {
 public:
  core::RvcResult<core::PitchTrack> extract(std::span<const float> audio, std::int32_t) override {
    core::PitchTrack track;
    const std::size_t frames = (audio.size() + 159) / 160;
    track.coarse.assign(frames, 50);
    track.pitchf.assign(frames, 100.0f);
    return track;
  }
  core::RvcResult<std::string> end_profiling() override { return std::string(); }
};

class ScriptedEmbedder final : public core::Embedder {
 public:
  core::RvcResult<core::FeatureMatrix> extract(std::span<const float> audio) override {
    const std::size_t frames = (audio.size() + 319) / 320;
    return core::FeatureMatrix{.frames = frames, .width = 4, .values = std::vector<float>(frames * 4, 0.5f)};
  }
  core::RvcResult<std::string> end_profiling() override { return std::string(); }
};

class ScriptedVoice final : public core::RvcInferencer {
 public:
  explicit ScriptedVoice(ScriptedVoiceScript& script) : script_(script) {}
  core::RvcResult<std::vector<std::int16_t>> infer(core::FeatureMatrix, std::vector<std::int64_t>, std::vector<float>,
                                                   std::int64_t) override {
    return std::unexpected(core::RvcError::model_not_initialized());
  }
  core::RvcResult<std::vector<float>> infer_f32(core::FeatureMatrix features, std::vector<std::int64_t>,
                                                std::vector<float>, std::int64_t sid) override {
    const int call = ++script_.calls;
    script_.speakers.push_back(sid);
    if (script_.rate_after_first_run) script_.rate = *script_.rate_after_first_run;
    if (call == script_.fail_on_call) return std::unexpected(core::RvcError::inference("scripted failure"));
    if (call == script_.empty_on_call) return std::vector<float>{};
    return std::vector<float>(features.frames * script_.samples_per_frame, 0.25f);
  }
  std::uint32_t emb_channels() const override { return 4; }
  bool requires_f0() const override { return true; }
  std::uint32_t sample_rate() const override { return script_.rate; }
  core::RvcResult<std::string> end_profiling() override { return std::string(); }

 private:
  ScriptedVoiceScript& script_;
};

inline std::unique_ptr<core::RvcPipeline> scripted_pipeline(ScriptedVoiceScript& script) {
  return std::make_unique<core::RvcPipeline>(std::make_unique<ScriptedTracker>(), std::make_unique<ScriptedEmbedder>(),
                                             std::make_unique<ScriptedVoice>(script), script.rate);
}

}  // namespace kivo::app::worker_testing

namespace kivo::app::worker_testing {

// Runs `body` in a re-executed copy of the test binary (nothing process-wide is set there yet);
// the body's failures print there and fail the calling test.
template <class Body>
void in_fresh_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace kivo::app::worker_testing
