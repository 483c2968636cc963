// The readiness check: core models where a user places them (the profile's models folder, the
// folder KIVORVC_MODELS_DIR names) at and off their published sizes, and a virtual audio host with
// and without a cable's output.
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
  fs::path models() const { return folder_ / "data" / "daze.marlquist.app" / "models"; }
  static void model(const fs::path& folder, std::string_view name, std::uint64_t size) {
    fs::create_directories(folder);
    std::ofstream(folder / name).close();
    ASSERT_EQ(::truncate((folder / name).c_str(), static_cast<off_t>(size)), 0);
  }
  void model(std::string_view name, std::uint64_t size) { model(models(), name, size); }
  BundledModelsReport readiness() const {
    ModelDownloadEnvironment env{testing::paths_under(folder_)};
    env.services.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    return core_models_readiness(env);
  }
};

TEST_F(AppReadinessTest, MissingRequiredModelsAndTheCable) {
  model("contentvec.onnx", 378'550'151);
  model("rmvpe.onnx", 5);  // wrong size: missing
  const BundledModelsReport report = readiness();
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
  EXPECT_EQ(app_readiness_reply(readiness(), &host, ""),
            R"({"modelsReady":true,"missingModels":[],"virtualCableInstalled":true,"virtualCableDownloadUrl":""})");
  EXPECT_EQ(app_readiness_reply(report, nullptr, ""),
            R"({"modelsReady":false,"missingModels":["rmvpe.onnx"],"virtualCableInstalled":false,)"
            R"("virtualCableDownloadUrl":""})");
}

// Models the user placed in the folder KIVORVC_MODELS_DIR names count as they do for
// check_models_status; the resource folder is not where a user places them.
TEST_F(AppReadinessTest, ModelsInTheVariablesFolderCount) {
  const fs::path named = folder_ / "shared-models";
  model(named, "contentvec.onnx", 378'550'151);
  model(named, "rmvpe.onnx", 362'003'174);
  model(folder_ / "share" / "bundled_models", "contentvec.onnx", 378'550'151);
  ModelDownloadEnvironment env{testing::paths_under(folder_)};
  env.services.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
  EXPECT_FALSE(core_models_readiness(env).ready);
  env.models_dir_variable = named;
  const BundledModelsReport report = core_models_readiness(env);
  EXPECT_TRUE(report.ready);
  EXPECT_EQ(app_readiness_reply(report, nullptr, ""),
            R"({"modelsReady":true,"missingModels":[],"virtualCableInstalled":false,"virtualCableDownloadUrl":""})");
}

// The warning names a download page only when the build has one.
TEST_F(AppReadinessTest, TheMissingCableWarningNamesOnlyADownloadPageTheBuildHas) {
  const BundledModelsReport report = readiness();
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
