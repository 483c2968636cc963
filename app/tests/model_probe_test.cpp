// Model probes in a worker of their own: the real kivo-daze over the generated models, a model
// mutated to ask for far more memory than any voice, and a worker that never answers.
#include "app/inference/inference_protocol/model_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/tests/worker_test_support.h"
#include "kivo-base/clock.h"

namespace kivo::app::model_probe_test {

using namespace std::chrono_literals;

std::expected<WorkerRuntimeConfig, std::string> build_runtime() {
  return WorkerRuntimeConfig{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs", false};
}

// The built kivo-daze; on a clock that stands still unless the case is about the probe's time.
WorkerSpawnOptions real_worker(const base::Clock& clock = worker_testing::still_clock()) {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &clock;
  return options;
}

// voice_web_f16_256.onnx with the width of its padding block (315 samples per frame) raised to
// 2^26: the probe's test inference then asks for tens of GiB, which an unlimited worker would take
// page by page for minutes.
std::filesystem::path memory_hungry_model() {
  std::ifstream in(worker_testing::fixture("voice_web_f16_256.onnx"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string width("\x3b\x01\x00\x00\x00\x00\x00\x00", 8);
  const auto at = bytes.find(width);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(width, at + 1), std::string::npos);
  if (at != std::string::npos) bytes.replace(at, 8, std::string("\x00\x00\x00\x04\x00\x00\x00\x00", 8));
  const auto path = std::filesystem::temp_directory_path() / ("kivo-hungry-" + std::to_string(::getpid()) + ".onnx");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ModelProbeTest, RealWorkerReadsTheGeneratedVoices) {
  struct Case {
    const char* model;
    std::uint32_t rate;
    std::uint32_t emb;
    std::string style;
  };
  const Case cases[] = {{"voice_okada_480.onnx", 48000, 768, "okada"}, {"voice_web_f16_256.onnx", 32000, 256, "web"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto info = probe_model_via_worker(build_runtime, worker_testing::fixture(c.model), real_worker());
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->emb_channels, c.emb);
  }
}

TEST(ModelProbeTest, MemoryHungryModelIsStoppedAtTheLimit) {
  if (!model_probe_memory_limit_supported()) GTEST_SKIP() << "no address-space limit in this build";
  const auto model = memory_hungry_model();
  auto live = WorkerChannel::spawn(real_worker());
  ASSERT_TRUE(live.has_value());
  ModelProbeLimits limits;
  limits.address_space_bytes = std::uint64_t{2} << 30;
  const auto started = std::chrono::steady_clock::now();
  auto info = probe_model_via_worker(build_runtime, model.string(), real_worker(base::real_clock()), limits);
  std::filesystem::remove(model);
  // The limit refuses the allocation at once. The worker either dies of it (a text naming the
  // limit) or its probe falls back on the model's metadata, as it does for any failed test run.
  if (info) {
    EXPECT_EQ(info->sample_rate, 32000u);
  } else {
    EXPECT_NE(info.error().find("memory limit of 2048 MiB"), std::string::npos) << info.error();
  }
  // Ended before the probe's time limit could: the memory limit stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, limits.time_limit);
  EXPECT_TRUE((*live)->request(kWorkerPing, {}, 5s).has_value()) << "the live worker is untouched";
}

TEST(ModelProbeTest, RepliesAndRuntimeFailuresBecomeTexts) {
  base::ManualClock clock;
  WorkerSpawnOptions options;
  options.command = {KIVO_SCRIPTED_WORKER, {"wrong-kind"}};
  options.clock = &clock;
  // "wrong-kind" answers the ping and then 105 to everything: a wrong reply kind.
  auto wrong = probe_model_via_worker(build_runtime, "/m.onnx", options);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "worker did not return model information");

  options.command = {KIVO_SCRIPTED_WORKER, {"serve"}};
  auto served = probe_model_via_worker(build_runtime, "/m.onnx", options);
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->sample_rate, 40000u);

  auto resolver_fails = probe_model_via_worker(
      [] { return std::expected<WorkerRuntimeConfig, std::string>(std::unexpected("base ONNX Runtime is invalid: x")); },
      "/m.onnx", options);
  EXPECT_EQ(resolver_fails.error(), "base ONNX Runtime is invalid: x");
}

TEST(ModelProbeTest, ProbeThatNeverAnswersEndsAtItsTimeLimit) {
  base::ManualClock clock;
  WorkerSpawnOptions options;
  const auto mark = std::filesystem::temp_directory_path() / ("kivo-probe-seen-" + std::to_string(::getpid()));
  std::filesystem::remove(mark);
  options.command = {KIVO_SCRIPTED_WORKER, {"serve", "hang_probe=" + mark.string()}};
  options.clock = &clock;
  auto outcome = std::async(std::launch::async, [&] { return probe_model_via_worker(build_runtime, "/m.onnx", options); });
  // Once the worker holds the probe, the client waits on the clock.
  while (outcome.wait_for(1ms) != std::future_status::ready) {
    if (std::filesystem::exists(mark) && clock.waiter_count() > 0) clock.advance(180s);
  }
  std::filesystem::remove(mark);
  auto result = outcome.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "[WORKER_TIMEOUT] the model probe did not finish within its time limit of 180 s and was stopped");
}

}  // namespace kivo::app::model_probe_test
