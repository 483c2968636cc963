// The readiness check: core models where a user places them (the profile's models folder, the
// folder KIVORVC_MODELS_DIR names) at and off their published sizes, and a virtual audio host with
// and without a cable's output.
#include "app/shell/app_readiness/app_readiness.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/inference/inference_runtime/runtime_selection.h"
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

// The readiness check, the models status and voice activation's lookup take the same folder by
// the same rule wherever the user placed the files: each place alone, a place with a file a byte
// short passed over for the next one, and nothing complete anywhere.
TEST_F(AppReadinessTest, EveryReaderFindsTheSameFolder) {
  const platform::Paths paths = testing::paths_under(folder_);
  struct Placed {
    fs::path folder;
    std::int64_t off_by = 0;  // bytes off the published size of contentvec.onnx
  };
  struct Case {
    const char* name;
    std::vector<Placed> placed;
    bool named_by_variable;
    std::optional<fs::path> want;  // none: nothing is ready
  };
  const fs::path named = folder_ / "shared-models";
  const fs::path beside = folder_ / "bin" / "bundled_models";
  const Case cases[] = {
      {"the profile's models folder", {{models()}}, false, models()},
      {"the folder KIVORVC_MODELS_DIR names", {{named}}, true, named},
      {"the folder beside the executable", {{beside}}, false, beside},
      {"the profile's folder before the one beside the executable", {{models()}, {beside}}, false, models()},
      {"the variable's folder before the profile's", {{models()}, {named}}, true, named},
      {"a short file in the profile's folder passes it over", {{models(), -1}, {beside}}, false, beside},
      {"a long file in the variable's folder passes it over", {{named, 1}, {models()}}, true, models()},
      {"nothing complete anywhere", {{models(), -1}, {beside, 1}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {models(), named, beside}) fs::remove_all(folder);
    for (const Placed& p : c.placed) {
      model(p.folder, "contentvec.onnx", static_cast<std::uint64_t>(378'550'151 + p.off_by));
      model(p.folder, "rmvpe.onnx", 362'003'174);
    }
    if (c.named_by_variable) {
      ::setenv("KIVORVC_MODELS_DIR", named.c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_MODELS_DIR");
    }
    ModelDownloadEnvironment env{paths};
    env.services.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    if (c.named_by_variable) env.models_dir_variable = named;
    const auto status = collect_core_models_status(env);
    ASSERT_TRUE(status.has_value()) << status.error();
    const auto loaded = resolve_models_dir(process_models_dir_search(paths));
    EXPECT_EQ(core_models_readiness(env).ready, c.want.has_value());
    EXPECT_EQ(status->ready, c.want.has_value());
    if (c.want) {
      EXPECT_EQ(status->models_dir, *c.want);
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(fs::weakly_canonical(*loaded), fs::weakly_canonical(*c.want));
    } else {
      EXPECT_EQ(status->models_dir, models()) << "the status names where a download goes";
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), "The AI engine file contentvec.onnx is not on this computer at its published size. "
                                "Place it in " + models().string() + " (or in the folder KIVORVC_MODELS_DIR names).");
    }
  }
  ::unsetenv("KIVORVC_MODELS_DIR");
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
