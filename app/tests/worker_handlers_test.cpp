/*
 * Sends requests straight to handle_worker_request, without a process or a stream, and checks the
 * reply kind or the failure code with its text. State lives in the fixture: the worker state with
 * its pipeline slot, the script that drives a fake voice, and a runtime hook that records what it
 * was asked to prepare. Conversions need a pipeline in the slot, while load and probe requests
 * need the slot empty. After a failed conversion the pipeline stays, and the next request is
 * served as usual.
 */
#include "app/inference/inference_worker/worker_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/worker_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::worker_handlers_test {
namespace {

using worker_testing::fixture;
using worker_testing::ScriptedVoiceScript;
using worker_testing::scripted_pipeline;
using worker_testing::text_of;

class WorkerHandlersTest : public ::testing::Test {
 protected:
  WorkerHandlersTest() {
    // Stands in for the runtime start-up. A null config is recorded as an empty optional, others
    // are copied. The result is read at call time, so a test can switch to a failure halfway
    // through.
    services_.prepare_runtime = [this](const WorkerRuntimeConfig&, const core::RvcPipelineConfig* config) {
      prepared_.push_back(config != nullptr ? std::optional(*config) : std::nullopt);
      return runtime_result_;
    };
  }

  // Each call works on the same state_, so what one request leaves behind is seen by the next.
  WorkerReply handle(std::uint16_t kind, const Bytes& payload = {}) {
    WorkerRequest request{kind, payload, 7, state_};
    return handle_worker_request(request, services_);
  }

  // Fills the slot directly, without a load request. Changes made to script_ after this call still
  // take effect, and tests read back from it what the voice was given.
  void load() { state_.pipeline = scripted_pipeline(script_); }

  // Builds a valid conversion payload with pitch and formant shift at 0. The defaults leave both
  // window fields at 0 as well.
  static Bytes audio(std::size_t samples, std::uint64_t speaker = 0, std::uint64_t skip = 0, std::uint64_t length = 0) {
    return *build_audio_request({0, speaker, 0.0f, skip, length, std::vector<float>(samples, 0.1f)});
  }

  // Turns either outcome into one string, "kind 105" or "CODE: detail", so a table can hold
  // successes and failures in the same column.
  static std::string failure_of(const WorkerReply& reply) {
    return reply ? "kind " + std::to_string(reply->kind) : reply.error().code + ": " + reply.error().detail;
  }

  WorkerServices services_;
  WorkerState state_;
  ScriptedVoiceScript script_;
  std::vector<std::optional<core::RvcPipelineConfig>> prepared_;
  std::expected<RuntimePreparation, std::string> runtime_result_ = RuntimePreparation{"base_cpu_loaded", false};
};

TEST_F(WorkerHandlersTest, PipelineSlotIsCheckedBeforeThePayload) {
  // Three bytes that do not form a valid conversion, load or probe payload. Getting a slot error
  // for them shows that the slot is looked at before the payload is parsed.
  const Bytes garbage{1, 2, 3};
  struct Case {
    std::uint16_t kind;
    bool loaded;
    std::string want;
  };
  // Ping, shutdown and reset do not look at their payload, so the garbage does them no harm. Reset
  // still needs a pipeline; ping works with or without one. The unknown kinds get the same answer
  // whether or not a pipeline is loaded.
  const std::vector<Case> cases = {
      {kWorkerConvert, false, "WORKER_NOT_READY: worker has no loaded pipeline"},
      {kWorkerConvertFileWindow, false, "WORKER_NOT_READY: worker has no loaded pipeline"},
      {kWorkerReset, false, "WORKER_NOT_READY: worker has no loaded pipeline"},
      {kWorkerConvertF32, false, "WORKER_NOT_READY: worker has no loaded pipeline"},
      {kWorkerLoad, true, "WORKER_ALREADY_LOADED: worker already owns a pipeline"},
      {kWorkerModelProbe, true, "WORKER_ALREADY_LOADED: loaded workers cannot probe another model"},
      {kWorkerProviderProbe, true, "WORKER_ALREADY_LOADED: loaded workers cannot probe another provider"},
      {kWorkerPing, false, "kind 105"},
      {kWorkerPing, true, "kind 105"},
      {kWorkerShutdown, true, "kind 105"},
      {kWorkerReset, true, "kind 105"},
      {0, false, "WORKER_REQUEST_UNSUPPORTED: worker request type is unsupported"},
      {10, true, "WORKER_REQUEST_UNSUPPORTED: worker request type is unsupported"},
      {101, true, "WORKER_REQUEST_UNSUPPORTED: worker request type is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.loaded ? " loaded" : " empty"));
    // The slot is rebuilt for each case, so no case depends on the one before.
    state_.pipeline.reset();
    if (c.loaded) load();
    const WorkerReply reply = handle(c.kind, garbage);
    EXPECT_EQ(failure_of(reply), c.want);
    if (reply) {
      EXPECT_TRUE(reply->payload.empty());
    }
    // The slot is as it was before the request, even after reset and shutdown: neither of them
    // removes the pipeline.
    EXPECT_EQ(state_.pipeline != nullptr, c.loaded);
  }
  // The probes in the table were turned away before any runtime was prepared.
  EXPECT_TRUE(prepared_.empty());
}

TEST_F(WorkerHandlersTest, ConversionsAnswerInTheirFormsAndKeepThePipeline) {
  load();
  // 3200 samples: 10 feature frames, repeated to 20 frames of 4 samples of 0.25 each.
  const WorkerReply pcm = handle(kWorkerConvert, audio(3200, 9, 1600, 1600));
  ASSERT_TRUE(pcm.has_value()) << failure_of(pcm);
  EXPECT_EQ(pcm->kind, kWorkerConvertedAudio);
  // 20 frames of 4 samples make 80. The value 8191 is 0.25 * 32767 = 8191.75 with the fraction
  // dropped; rounding would give 8192.
  EXPECT_EQ(*parse_pcm16_block(pcm->payload), std::vector<std::int16_t>(80, 8191));
  EXPECT_EQ(script_.speakers.back(), 9);

  // The same audio in the f32 form keeps the voice's 0.25 unscaled.
  const WorkerReply f32 = handle(kWorkerConvertF32, audio(3200, 0, 1600, 1600));
  ASSERT_TRUE(f32.has_value()) << failure_of(f32);
  EXPECT_EQ(f32->kind, kWorkerConvertedF32);
  EXPECT_EQ(*parse_f32_block(f32->payload), std::vector<float>(80, 0.25f));

  // A file window is converted whole whatever its window fields say.
  const WorkerReply timed = handle(kWorkerConvertFileWindow, audio(3200, 0, 3000, 1));
  ASSERT_TRUE(timed.has_value()) << failure_of(timed);
  EXPECT_EQ(timed->kind, kWorkerTimedAudio);
  auto block = parse_timed_pcm16_block(timed->payload);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->samples.size(), 80u);
  // Measured times differ from run to run, so only their order is checked.
  EXPECT_GE(block->stage_us[4], block->stage_us[0]);
  EXPECT_NE(state_.pipeline, nullptr);
}

TEST_F(WorkerHandlersTest, ConversionFailuresAreAnsweredAndServingGoesOn) {
  load();
  // The first conversion to reach the voice uses up the scripted failure. The order of the cases
  // matters: the last one sends the first one's payload again and has to succeed.
  script_.fail_on_call = 1;
  struct Case {
    const char* name;
    std::uint16_t kind;
    Bytes payload;
    std::string want;
  };
  // WORKER_CONVERT_INVALID means the payload could not be parsed, WORKER_CONVERT_FAILED that the
  // pipeline refused the work. 36 zero bytes are a valid request with no samples, so that case
  // gets past the parser and fails in the pipeline.
  const std::vector<Case> cases = {
      {"core error", kWorkerConvert, audio(3200, 0, 1600, 1600),
       "WORKER_CONVERT_FAILED: ONNX inference failed: [RVC_INFERENCE_FAILED] ONNX inference failed: scripted failure"},
      {"count 0 in 40 bytes", kWorkerConvertF32, Bytes(40, 0),
       "WORKER_CONVERT_INVALID: worker conversion sample count is invalid"},
      {"35 bytes", kWorkerConvertFileWindow, Bytes(35, 0), "WORKER_CONVERT_INVALID: worker conversion payload is truncated"},
      {"no samples on the live path", kWorkerConvert, Bytes(36, 0),
       "WORKER_CONVERT_FAILED: Invalid audio data: Empty audio for streaming pitch extraction"},
      {"served again", kWorkerConvert, audio(3200, 0, 1600, 1600), "kind 102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(handle(c.kind, c.payload)), c.want);
    EXPECT_NE(state_.pipeline, nullptr);
  }
}

TEST_F(WorkerHandlersTest, OversizedOutputIsRefusedAndServingGoesOn) {
  load();
  struct Case {
    const char* name;
    std::uint16_t kind;
    std::size_t output_samples;
    std::string want;
  };
  // Here the conversion succeeds and its result does not fit a frame. For example, 44 + 2 *
  // 16,777,195 = 33,554,434 bytes is two over the limit. The last case shows that the worker goes
  // on serving after such refusals.
  const std::vector<Case> cases = {
      {"file window of 16,777,194 samples", kWorkerConvertFileWindow, 16'777'194, "kind 103"},
      {"file window of 16,777,195 samples", kWorkerConvertFileWindow, 16'777'195,
       "WORKER_RESPONSE_INVALID: worker output payload is too large"},
      {"live pcm16 of 16,777,215 samples", kWorkerConvert, 16'777'215,
       "WORKER_RESPONSE_INVALID: worker output payload is too large"},
      {"live f32 of 8,388,608 samples", kWorkerConvertF32, 8'388'608,
       "WORKER_RESPONSE_INVALID: worker output payload is too large"},
      {"a normal window after them", kWorkerConvertFileWindow, 4, "kind 103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 160 samples in: one frame, the whole output from it.
    script_.samples_per_frame = c.output_samples;
    const WorkerReply reply = handle(c.kind, audio(160, 0, 0, 160));
    EXPECT_EQ(failure_of(reply), c.want);
    if (reply) {
      EXPECT_LE(reply->payload.size(), kMaxWorkerFramePayloadBytes);
    }
  }
}

TEST_F(WorkerHandlersTest, ModelProbe) {
  const WorkerRuntimeConfig runtime{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/packs", false};
  const auto probe = [&](const std::string& model) {
    return to_bytes(*write_worker_message(WorkerProbeRequest{runtime, model, "v2"}));
  };
  const WorkerReply info = handle(kWorkerModelProbe, probe(fixture("voice_constant_400.onnx")));
  ASSERT_TRUE(info.has_value()) << failure_of(info);
  EXPECT_EQ(info->kind, kWorkerModelInfo);
  // Compared as text, so the order of the fields is fixed along with their values.
  EXPECT_EQ(text_of(info->payload),
            R"({"sampleRate":40000,"isHalf":false,"embChannels":768,"requiresF0":true,"rvcVersion":"v2",)"
            R"("inputStyle":"okada","inputCount":5,"outputCount":1})");
  ASSERT_EQ(prepared_.size(), 1u);
  // A model probe prepares the runtime without a pipeline config, unlike the provider probe below.
  EXPECT_FALSE(prepared_[0].has_value());

  const std::string missing = "/nonexistent/kivo/voice.onnx";
  EXPECT_EQ(failure_of(handle(kWorkerModelProbe, probe(missing))),
            "WORKER_MODEL_PROBE_FAILED: Failed to load ONNX model: Failed to load model " + missing + ": File at `" +
                missing + "` does not exist");
  // 512 KiB plus one byte, all blanks. The size is checked first; otherwise the answer would be a
  // JSON error.
  EXPECT_EQ(failure_of(handle(kWorkerModelProbe, Bytes(524'289, ' '))),
            "WORKER_PROBE_INVALID: worker control payload is too large");
  EXPECT_EQ(failure_of(handle(kWorkerModelProbe, to_bytes(R"({"runtime":1})"))),
            "WORKER_PROBE_INVALID: invalid type: integer `1`, expected struct WorkerRuntimeConfig");
  // From here on the runtime hook fails. The model is the one that was probed successfully above,
  // so the error can only come from the runtime step, which has a code of its own.
  runtime_result_ = std::unexpected("runtime selection changed before worker startup");
  EXPECT_EQ(failure_of(handle(kWorkerModelProbe, probe(fixture("voice_constant_400.onnx")))),
            "WORKER_RUNTIME_FAILED: runtime selection changed before worker startup");
  // A probe keeps nothing in the slot, so a later load is not refused as already loaded.
  EXPECT_EQ(state_.pipeline, nullptr);
}

TEST_F(WorkerHandlersTest, ProviderProbePreparesTheRuntimeForItsBackend) {
  const WorkerRuntimeConfig runtime{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/packs", false};
  const auto probe = [&](ExecutionBackend backend) {
    return to_bytes(*write_worker_message(WorkerProviderProbeRequest{runtime, backend, 3}));
  };
  EXPECT_EQ(failure_of(handle(kWorkerProviderProbe, probe(ExecutionBackend::Cpu))), "kind 105");
  // Just the code is compared, because the text after it comes from the provider and may vary.
  const std::string core_ml = failure_of(handle(kWorkerProviderProbe, probe(ExecutionBackend::CoreMl)));
  EXPECT_TRUE(core_ml.starts_with("WORKER_PROVIDER_PROBE_FAILED: ")) << core_ml;
  // Two entries although the second probe failed: the runtime is prepared before the provider is
  // tried.
  ASSERT_EQ(prepared_.size(), 2u);
  EXPECT_EQ(prepared_[0]->execution_backend, ExecutionBackend::Cpu);
  // The preference follows from the probed backend: CpuOnly for the CPU, Required for Core ML.
  EXPECT_EQ(prepared_[0]->gpu_preference, GpuPreference::CpuOnly);
  EXPECT_EQ(prepared_[1]->execution_backend, ExecutionBackend::CoreMl);
  EXPECT_EQ(prepared_[1]->gpu_preference, GpuPreference::Required);
  // The request names device 3, but for Core ML the DirectML device id stays at 0.
  EXPECT_EQ(prepared_[1]->directml_device_id, 0);
  // The device id is unsigned, so -1 already fails while the message is parsed.
  EXPECT_EQ(failure_of(handle(kWorkerProviderProbe, to_bytes(R"({"runtime":{},"backend":"cpu","deviceId":-1})"))),
            "WORKER_PROBE_INVALID: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(state_.pipeline, nullptr);
}

// The caller chooses the code and the detail is the error's display text, prefix included.
TEST(WorkerErrorFromRvcErrorTest, CarriesTheDisplayText) {
  EXPECT_EQ(worker_error_from_rvc_error(core::RvcError::model_load("x"), "WORKER_PIPELINE_FAILED"),
            (WorkerFailure{"WORKER_PIPELINE_FAILED", "Failed to load ONNX model: x"}));
}

}  // namespace
}  // namespace kivo::app::worker_handlers_test
