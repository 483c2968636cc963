/*
 * Probes execution backends and generated voice models, and compares the outcome with exact
 * records, log lines and error texts. A model probe reads the graph and its metadata, then runs a
 * short inference that can correct the sample rate. Its result is turned into the worker record
 * and written as JSON. A bad graph fails the probe, while a failed inference costs it only the
 * rate correction.
 */
#include "kivo-core/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core_test_support.h"
#include "kivo-base/json.h"

namespace kivo::core::probe_test {
namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::StartsWith;
using testing::fixture;
using testing::LogCapture;

constexpr const char* kSessionLog = "rvc_core::session";

TEST(ProviderProbeTest, Backends) {
  struct Case {
    std::string name;
    // The backend and device pair goes to the probe unchanged; the CPU row uses device 41 to show
    // that the index does not matter there.
    ExecutionBackend backend;
    std::int32_t device;
    std::string want;  // empty: success; else the display text's start
  };
  const Case cases[] = {
      {"CPU for any device", ExecutionBackend::Cpu, 41, ""},
      {"CoreML is not in this build", ExecutionBackend::CoreMl, 0,
       "Failed to load ONNX model: [BACKEND_NOT_COMPILED] CoreML support is not included in this build"},
      {"DirectML cannot register here", ExecutionBackend::DirectMl, 0,
       "Failed to load ONNX model: Execution provider error: DirectML is available on Windows only"},
      {"CUDA without its provider fails", ExecutionBackend::Cuda, 0,
       "Failed to load ONNX model: Execution provider error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probed = probe_execution_provider(c.backend, c.device);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(probed.has_value()) << probed.error().display();
      continue;
    }
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind, RvcErrorKind::ModelLoad);
    // Comparing just the start lets the CUDA row stop at the shared prefix and leave the rest of
    // the message open.
    EXPECT_THAT(probed.error().display(), StartsWith(c.want));
  }
  // The assertions in the loop return from the test on failure, so this point is reached only
  // after the CUDA row has failed as expected. Comparing whole error objects then covers the kind
  // and the full text, not just a prefix.
  auto cuda = probe_execution_provider(ExecutionBackend::Cuda, 0);
  auto automatic = probe_execution_provider(ExecutionBackend::Auto, 0);
  ASSERT_FALSE(automatic.has_value());
  EXPECT_EQ(automatic.error(), cuda.error()) << "Auto behaves exactly like Cuda";
}

TEST(ModelProbeTest, WorkerModelInfoOfGeneratedModels) {
  struct Case {
    std::string model;
    // The configured version is a fallback that the model can override: voice_sr_upper.onnx and
    // voice_caps.onnx are probed with "v1" and report "v2", and the half-precision web model is
    // probed with "v2" and reports "v1.1" from its metadata.
    std::string configured;
    std::string want;
  };
  const Case cases[] = {
      {"voice_okada_480.onnx", "v2",
       R"({"sampleRate":48000,"isHalf":false,"embChannels":768,"requiresF0":true,"rvcVersion":"v2",)"
       R"("inputStyle":"okada","inputCount":5,"outputCount":1})"},
      {"voice_web_f16_256.onnx", "v2",
       R"({"sampleRate":32000,"isHalf":true,"embChannels":256,"requiresF0":true,"rvcVersion":"v1.1",)"
       R"("inputStyle":"web","inputCount":5,"outputCount":1})"},
      {"voice_sr_upper.onnx", "v1",
       R"({"sampleRate":40000,"isHalf":false,"embChannels":768,"requiresF0":true,"rvcVersion":"v2",)"
       R"("inputStyle":"okada","inputCount":5,"outputCount":2})"},
      {"voice_sr_48k.onnx", "v2",
       R"({"sampleRate":48000,"isHalf":false,"embChannels":768,"requiresF0":true,"rvcVersion":"v2",)"
       R"("inputStyle":"okada","inputCount":5,"outputCount":2})"},
      {"voice_caps.onnx", "v1",
       R"({"sampleRate":40000,"isHalf":false,"embChannels":768,"requiresF0":false,"rvcVersion":"v2",)"
       R"("inputStyle":"okada","inputCount":3,"outputCount":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto probe = probe_rvc_model(fixture(c.model), c.configured);
    ASSERT_TRUE(probe.has_value()) << probe.error().display();
    const WorkerModelInfo info = to_worker_model_info(*probe);
    // The text is compared as a whole, so key order, spacing and number format are part of the
    // contract. A new field in the record needs a change in each expected string.
    EXPECT_EQ(write_worker_model_info(info), c.want);

    // The expected literal is parsed, not the text just written, so the reader is checked on its
    // own and a matching mistake in writer and reader cannot cancel out.
    auto parsed = base::json::parse(c.want);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(base::json::read_record<WorkerModelInfo>(*parsed), info) << "the record reads back";
  }
}

TEST(ModelProbeTest, ReportsRawMetadataAndLogsTheSummary) {
  // The capture has to exist before the probe starts, since the first line it looks for is logged
  // on entry.
  LogCapture log(kSessionLog);
  auto probe = probe_rvc_model(fixture("voice_web_f16_256.onnx"), "v2");
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->metadata_text, R"({"samplingRate": 32000, "f0": true, "version": "v1.1", "embChannels": 256})");
  EXPECT_THAT(log.lines(), Contains("info|Probing model: " + fixture("voice_web_f16_256.onnx")));
  // The elapsed time differs from run to run, so it is matched by a pattern. The bar after the
  // level is escaped because a bare one would mean alternation, and the anchors make the rest of
  // the line match in full.
  EXPECT_THAT(log.lines(), Contains(ContainsRegex(R"(^info\|Model probe complete in [0-9]+ms: SR=32000Hz, f16=true, )"
                                                  R"(emb=256, f0=true, style=web, inputs=5, outputs=1$)")));

  auto without = probe_rvc_model(fixture("voice_okada_480.onnx"), "v2");
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->metadata_text, "");
}

// voice_nan.onnx loads and has a valid graph, but its audio is not finite. The probe still
// succeeds, keeps the 40000 Hz it derived before the run, and reports the cause in a warning.
TEST(ModelProbeTest, AFailedProbeInferenceKeepsTheDerivedRate) {
  LogCapture log(kSessionLog);
  auto probe = probe_rvc_model(fixture("voice_nan.onnx"), "v2");
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->sample_rate, 40000u);
  EXPECT_THAT(log.lines(), Contains("warning|RVC sample-rate probe inference did not return validated audio; using "
                                    "metadata/graph fallback: ONNX inference failed: RVC model returned non-finite "
                                    "audio"));
}

TEST(ModelProbeTest, Failures) {
  const std::string missing = "/nonexistent/kivo/voice.onnx";
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  // The rows cover different stages: opening the file, checking the graph's inputs, and building
  // the probe features. In the last, 64 frames of 5000000 channels would need 320 million values,
  // and the refusal must come back as an error result, not as an exception.
  const Case cases[] = {
      {"missing file", missing,
       "Failed to load ONNX model: Failed to load model " + missing + ": File at `" + missing + "` does not exist"},
      {"contract failure unchanged", fixture("voice_6_inputs.onnx"),
       "Failed to load ONNX model: [UNSUPPORTED_RVC_GRAPH] Expected 3 or 5 RVC inputs, found 6"},
      {"missing continuous pitch", fixture("voice_no_pitchf.onnx"),
       "Failed to load ONNX model: [UNSUPPORTED_RVC_GRAPH] Missing RVC continuous pitch input"},
      {"a claimed width too large for the probe features", fixture("voice_dynamic_width.onnx"),
       "Failed to load ONNX model: RVC probe cannot allocate 64 frames of 5000000 feature channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = probe_rvc_model(c.path, "v2");
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().display(), c.want);
  }
}

}  // namespace
}  // namespace kivo::core::probe_test
