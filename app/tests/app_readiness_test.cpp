// The readiness check: a fixture resource folder with one required model missing, and a virtual
// audio host with and without a cable's output.
#include "app/shell/app_readiness/app_readiness.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "config_test_support.h"
#include "kivo-base/log.h"
#include "platform/virtual_audio_host.h"

namespace kivo::app::app_readiness_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;

class AppReadinessTest : public testing::TempFolderTest {
 protected:
  void model(std::string_view name, std::uint64_t size) {
    fs::create_directories(folder_ / "bundled_models");
    std::ofstream(folder_ / "bundled_models" / name).close();
    ASSERT_EQ(::truncate((folder_ / "bundled_models" / name).c_str(), static_cast<off_t>(size)), 0);
  }
};

TEST_F(AppReadinessTest, MissingRequiredModelsAndTheCable) {
  model("contentvec.onnx", 378'550'151);
  model("rmvpe.onnx", 5);  // wrong size: missing
  const BundledModelsReport report = check_bundled_models(folder_ / "bundled_models", CORE_MODELS);
  EXPECT_FALSE(report.ready);

  pa::VirtualAudioHost host;
  host.add_device({.name = "Speakers", .direction = pa::Direction::kRender});
  host.add_device({.name = "CABLE Output (VB-Audio Virtual Cable)", .direction = pa::Direction::kCapture});
  host.add_device({.name = "unreadable", .direction = pa::Direction::kRender, .name_readable = false});
  EXPECT_EQ(app_readiness_reply(report, &host, "https://cable.example/"),
            R"({"modelsReady":false,"missingModels":["rmvpe.onnx"],"virtualCableInstalled":false,)"
            R"("virtualCableDownloadUrl":"https://cable.example/"})");

  host.add_device({.name = "cable input (vb-audio virtual cable)", .direction = pa::Direction::kRender});
  model("rmvpe.onnx", 362'003'174);  // crepe stays missing and is not required
  EXPECT_EQ(app_readiness_reply(check_bundled_models(folder_ / "bundled_models", CORE_MODELS), &host, ""),
            R"({"modelsReady":true,"missingModels":[],"virtualCableInstalled":true,"virtualCableDownloadUrl":""})");
  EXPECT_EQ(app_readiness_reply(report, nullptr, ""),
            R"({"modelsReady":false,"missingModels":["rmvpe.onnx"],"virtualCableInstalled":false,)"
            R"("virtualCableDownloadUrl":""})");
}

// The warning names a download page only when the build has one.
TEST_F(AppReadinessTest, TheMissingCableWarningNamesOnlyADownloadPageTheBuildHas) {
  const BundledModelsReport report = check_bundled_models(folder_ / "bundled_models", CORE_MODELS);
  pa::VirtualAudioHost host;
  host.add_device({.name = "Speakers", .direction = pa::Direction::kRender});
  struct Case {
    std::string_view url;
    std::string want;
  };
  const Case cases[] = {
      {"https://cable.example/", "warning|Virtual audio cable not found - install from https://cable.example/\n"},
      {"", "warning|Virtual audio cable not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%l|%v");
    base::set_log_sinks({sink});
    app_readiness_reply(report, &host, c.url);
    base::set_log_sinks({});
    EXPECT_EQ(sink->last_formatted(), std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace kivo::app::app_readiness_test
