/*
 * Checks how ONNX Runtime sessions are opened, described and run, using small generated models and
 * a path that does not exist. The creation tests follow the choice between CPU-only, GPU and
 * fallback paths through log records and error texts, then look at the session options and
 * provider registration beneath them. The remaining tests run a model end to end and check that
 * the runtime library is fixed once loaded. They expect a runtime without the CUDA provider and a
 * build without CoreML.
 */
#include "kivo-core/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core_test_support.h"
#include "session/session_impl.h"
#include "kivo_test_paths.h"

namespace kivo::core::session_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::fixture;
using testing::LogCapture;

constexpr const char* kSessionLog = "rvc_core::session";

// Must not exist on the machine running the tests. It is a std::string so that it can be joined
// into the expected messages, which repeat the path.
const std::string kMissing = "/nonexistent/kivo/model.onnx";

TEST(CreateSessionTest, BackendsAndPreferencesThatOpenAModel) {
  struct Case {
    std::string name;
    ExecutionBackend backend;
    GpuPreference preference;
    std::string log;  // one record the path must write
  };
  // The CoreML row succeeds only because CpuOnly is looked at first; with Required the same
  // backend is refused in the failure test below. The CUDA rows show that a missing provider does
  // not stop a session from opening, even under Required.
  const Case cases[] = {
      {"auto means CUDA, which runs on the CPU without its provider", ExecutionBackend::Auto, GpuPreference::Preferred,
       "info|CUDA session created successfully for {}"},
      {"CUDA required still opens without its provider", ExecutionBackend::Cuda, GpuPreference::Required,
       "info|CUDA session created successfully for {}"},
      {"the preference is examined before the backend", ExecutionBackend::CoreMl, GpuPreference::CpuOnly,
       "info|Creating CPU-only session for {}"},
      {"CPU backend takes the CPU-only path", ExecutionBackend::Cpu, GpuPreference::Required,
       "info|Creating CPU-only session for {}"},
  };
  const std::string path = fixture("rmvpe_constant.onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kSessionLog);
    auto session = create_session(path, c.backend, c.preference, 0);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    std::string want = c.log;
    // The table holds {} where the record has the model path, since the path is only known at run
    // time. Exactly those two characters are replaced, once, so a row without {} would make
    // replace throw.
    want.replace(want.find("{}"), 2, path);
    EXPECT_THAT(log.lines(), Contains(want));
    EXPECT_THAT(log.lines(), Contains(StartsWith("debug|Creating session for " + path + " with backend")));
  }
}

TEST(CreateSessionTest, FailureTexts) {
  struct Case {
    std::string name;
    std::string path;
    ExecutionBackend backend;
    GpuPreference preference;
    std::string want;
  };
  const std::string model = fixture("rmvpe_constant.onnx");
  // Preference decides which attempt is reported for a missing file. Required stops at CUDA and
  // names it, while Preferred goes on to the CPU and returns that attempt's text. DirectML shows
  // the limit of Preferred: a provider that cannot register is an error, with no fallback.
  const Case cases[] = {
      {"missing file on the CPU", kMissing, ExecutionBackend::Cpu, GpuPreference::CpuOnly,
       "Failed to load ONNX model: Failed to load model " + kMissing + ": File at `" + kMissing + "` does not exist"},
      {"missing file, CUDA required", kMissing, ExecutionBackend::Cuda, GpuPreference::Required,
       "Failed to load ONNX model: CUDA session creation failed for " + kMissing + ": File at `" + kMissing +
           "` does not exist"},
      {"missing file, CUDA preferred falls back and fails there", kMissing, ExecutionBackend::Auto,
       GpuPreference::Preferred,
       "Failed to load ONNX model: Failed to load model " + kMissing + ": File at `" + kMissing + "` does not exist"},
      {"DirectML cannot register, even under Preferred", model, ExecutionBackend::DirectMl, GpuPreference::Preferred,
       "Failed to load ONNX model: Execution provider error: DirectML is available on Windows only"},
      {"CoreML is not in this build", model, ExecutionBackend::CoreMl, GpuPreference::Required,
       "Failed to load ONNX model: [BACKEND_NOT_COMPILED] CoreML support is not included in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = create_session(c.path, c.backend, c.preference, 0);
    ASSERT_FALSE(session.has_value());
    // Failures from create_session carry the ModelLoad kind whatever their cause, so callers need
    // the text to tell them apart.
    EXPECT_EQ(session.error().kind, RvcErrorKind::ModelLoad);
    EXPECT_EQ(session.error().display(), c.want);
  }
}

// The returned error mentions only the CPU attempt, so the warning is where the original CUDA
// failure can still be seen. The model is missing, hence the fallback fails as well.
TEST(CreateSessionTest, PreferredCudaWarnsBeforeFallingBack) {
  LogCapture log(kSessionLog);
  ASSERT_FALSE(create_session(kMissing, ExecutionBackend::Cuda, GpuPreference::Preferred, 0).has_value());
  EXPECT_THAT(log.lines(), Contains("warning|CUDA failed for " + kMissing + ", falling back to CPU: File at `" +
                                    kMissing + "` does not exist"));
  EXPECT_THAT(log.lines(), Contains("info|Creating CPU fallback session for " + kMissing));
}

// Spinning threads busy-wait for work and use processor time while idle. The CPU-only path writes
// "0" for both thread pools, whereas the fallback path leaves the entries unset, so the runtime's
// defaults apply there.
TEST(CreateSessionTest, OnlyTheCpuOnlyPathSwitchesSpinningOff) {
  auto cpu_only = cpu_only_options("m.onnx");
  ASSERT_TRUE(cpu_only.has_value());
  EXPECT_EQ(cpu_only->config_entry("session.intra_op.allow_spinning"), "0");
  EXPECT_EQ(cpu_only->config_entry("session.inter_op.allow_spinning"), "0");

  auto fallback = cpu_fallback_options();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->config_entry("session.intra_op.allow_spinning"), std::nullopt);
  EXPECT_EQ(fallback->config_entry("session.inter_op.allow_spinning"), std::nullopt);
}

TEST(CreateSessionTest, CudaRegistrationFailureIsAnErrorOnlyWhenAsked) {
  auto options = SessionOptions::create();
  ASSERT_TRUE(options.has_value());
  // The last argument chooses between returning a registration failure and logging it. With true,
  // the caller gets the provider error.
  auto strict = register_gpu_providers(*options, GpuProvider::Cuda, 0, /*gpu_failure_is_error=*/true);
  ASSERT_FALSE(strict.has_value()) << "this ONNX Runtime build has no CUDA provider";
  EXPECT_THAT(strict.error().display(), StartsWith("Failed to load ONNX model: Execution provider error: "));

  LogCapture log(kSessionLog);
  // Starts from fresh options so that the failed strict registration cannot influence the lenient
  // one, which has to succeed with nothing but a warning.
  auto lenient = SessionOptions::create();
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(register_gpu_providers(*lenient, GpuProvider::Cuda, 0, false).has_value());
  EXPECT_THAT(log.lines(), Contains(StartsWith("warning|CUDAExecutionProvider could not be registered and is skipped: ")));
}

// Unlike create_session, this returns the runtime's own failure: kind Ort and the bare text,
// without the "Failed to load ONNX model" prefix.
TEST(OpenCpuSessionUnwrappedTest, OpensOnTheCpuAndFailsWithTheBareText) {
  auto session = open_cpu_session_unwrapped(fixture("rmvpe_constant.onnx"));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->inputs().size(), 2u);

  auto missing = open_cpu_session_unwrapped(kMissing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RvcErrorKind::Ort);
  EXPECT_EQ(missing.error().text, "File at `" + kMissing + "` does not exist");
}

TEST(SessionTest, DescribesInputsAndOutputsAndRuns) {
  auto session = create_session(fixture("rmvpe_scripted.onnx"), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  ASSERT_EQ(session->inputs().size(), 2u);
  EXPECT_EQ(session->inputs()[0].name, "waveform");
  EXPECT_EQ(session->inputs()[0].description(), "tensor f32 [1, -1]");
  EXPECT_EQ(session->inputs()[1].description(), "tensor f32 [1]");
  ASSERT_EQ(session->outputs().size(), 1u);
  EXPECT_EQ(session->outputs()[0].name, "pitchf");
  // Two levels are checked: the lookup itself succeeds, and the optional inside is empty. A
  // missing metadata key is therefore not an error.
  EXPECT_EQ(session->custom_metadata("metadata").value(), std::nullopt);

  // The scripted model returns one value for each 160 samples, so 320 samples give two. The marks
  // at 0 and 160 are the first samples of those blocks and come back as 110 and 220.
  std::vector<float> samples(320, 0.0f);
  samples[0] = 110.0f;
  samples[160] = 220.0f;
  auto waveform = Value::f32(samples, {1, 320});
  auto threshold = Value::f32({0.3f}, {1});
  // Inputs are passed as pointers to the values, so waveform and threshold have to stay alive
  // until run returns.
  const std::array<NamedValue, 2> inputs = {NamedValue{"waveform", &*waveform}, NamedValue{"threshold", &*threshold}};
  auto outputs = session->run(inputs);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().display();
  const Value* pitchf = outputs->find("pitchf");
  ASSERT_NE(pitchf, nullptr);
  EXPECT_THAT(pitchf->read_f32()->values, ::testing::ElementsAre(110.0f, 220.0f));

  // Leaving out a declared input must fail with an error that names it, here threshold, and not
  // run with a default.
  const std::array<NamedValue, 1> missing_input = {NamedValue{"waveform", &*waveform}};
  auto failed = session->run(missing_input);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, RvcErrorKind::Ort);
  EXPECT_THAT(failed.error().text, HasSubstr("threshold"));
}

TEST(SessionTest, TheRuntimeCannotSwitchLibrariesOnceLoaded) {
  // Creating options loads the runtime, which the rest of the test depends on: without it the
  // second path would not be refused as coming too late.
  ASSERT_TRUE(SessionOptions::create().has_value());
  // Asking again for the library already in use is accepted, so repeated setup with the same path
  // does no harm.
  EXPECT_TRUE(use_onnxruntime_library(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY).has_value());
  auto other = use_onnxruntime_library("/elsewhere/libonnxruntime.so");
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error().text, HasSubstr("already loaded"));
}

}  // namespace
}  // namespace kivo::core::session_test
