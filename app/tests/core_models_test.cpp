// The core models: the status check on sparse files of the real sizes, the folder choice, the batch
// preflight, and batches of small rows against a local HTTPS server (mirror first, hub second).
#include "app/inference/core_models/core_models.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config_test_support.h"
#include "https_download_server.h"
#include "kivo-base/sha256.h"

namespace kivo::app::core_models_test {
namespace {

namespace fs = std::filesystem;
using https_test_support::HttpsDownloadServer;
using testing::paths_under;

void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

class CoreModelsTest : public testing::TempFolderTest {
 protected:
  ModelDownloadEnvironment environment(std::optional<std::uint64_t> free = std::uint64_t{1} << 40) {
    ModelDownloadEnvironment env{paths_under(folder_)};
    env.services.free_space = [free](const fs::path&) { return free; };
    env.services.wait = [](std::chrono::seconds) {};
    env.executable_dir = folder_ / "bin";
    return env;
  }
  fs::path models() const { return folder_ / "data" / "daze.marlquist.app" / "models"; }
};

TEST_F(CoreModelsTest, EmptyFolderNeedsBothDefaultModels) {
  auto status = collect_core_models_status(environment());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->serialize(),
            R"({"ready":false,"modelsDir":")" + models().string() +
                R"(","models":[{"filename":"contentvec.onnx","description":"ContentVec Embedder","expectedSize":378550151,)"
                R"("requiredByDefault":true,"exists":false,"actualSize":null},{"filename":"rmvpe.onnx","description":)"
                R"("RMVPE Pitch Extractor","expectedSize":362003174,"requiredByDefault":true,"exists":false,)"
                R"("actualSize":null},{"filename":"crepe_full.onnx","description":"CREPE Pitch Extractor",)"
                R"("expectedSize":88984790,"requiredByDefault":false,"exists":false,"actualSize":null}],)"
                R"("totalDownloadSize":740553325,"downloadCapacity":{"requiredBytes":874771053,)"
                R"("availableBytes":1099511627776,"reserveBytes":134217728,"sufficient":true}})");
}

TEST_F(CoreModelsTest, FilesOfTheRealSizesAndTheFolderChoice) {
  sparse_file(models() / "contentvec.onnx", 378'550'151);
  sparse_file(models() / "rmvpe.onnx", 362'003'174);
  auto status = collect_core_models_status(environment(std::nullopt));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->total_download_size, 0u);
  EXPECT_EQ(status->download_capacity.required_bytes, 0u);
  EXPECT_EQ(status->download_capacity.sufficient, true);

  // A wrong size is no file; bundled_models beside the executable serves when it has both.
  sparse_file(models() / "contentvec.onnx", 1);
  status = collect_core_models_status(environment(std::nullopt));
  EXPECT_FALSE(status->ready);
  EXPECT_EQ(status->models[0].actual_size, 1u);
  EXPECT_EQ(status->download_capacity.sufficient, std::nullopt);
  sparse_file(folder_ / "bin" / "bundled_models" / "contentvec.onnx", 378'550'151);
  status = collect_core_models_status(environment());
  EXPECT_EQ(status->models_dir, models());  // bundled lacks rmvpe
  sparse_file(folder_ / "bin" / "bundled_models" / "rmvpe.onnx", 362'003'174);
  status = collect_core_models_status(environment());
  EXPECT_EQ(status->models_dir, folder_ / "bin" / "bundled_models");
  EXPECT_TRUE(status->ready);
}

TEST_F(CoreModelsTest, BatchPreflightRefusesBeforeAnyRequest) {
  ModelDownloadEnvironment env = environment(740'553'325 + 134'217'728 - 1);
  env.sources.cdn_host = "cdn.test";
  const auto missing = missing_default_models(models(), CORE_MODELS);
  ASSERT_EQ(missing.size(), 2u);
  auto done = download_core_model_batch(missing, env, models());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("[DOWNLOAD_DISK_FULL] [DISK_FREE_UP_BYTES=1][DISK_SIZE_BYTES=740553325] "))
      << done.error();
}

// Small rows with the real table's shape, served over HTTPS.
const std::string kFirst(3000, 'a');
const std::string kSecond(2000, 'b');

class CoreModelBatchTest : public CoreModelsTest {
 protected:
  void SetUp() override {
    CoreModelsTest::SetUp();
    std::ofstream(folder_ / "first.bin", std::ios::binary) << kFirst;
    std::ofstream(folder_ / "second.bin", std::ios::binary) << kSecond;
    sources_.cdn_host = "cdn.test";
    sources_.hub_host = "hub.test";
    sources_.hub_publisher = "pub";
    sources_.contentvec_sha256 = base::sha256_hex(base::sha256(kFirst));
    sources_.rmvpe_sha256 = base::sha256_hex(base::sha256(kSecond));
    rows_ = {CoreModel{"contentvec.onnx", "ContentVec Embedder", kFirst.size(), true, "/models/core/contentvec.onnx",
                       "w/contentvec.onnx", &DownloadSources::contentvec_sha256},
             CoreModel{"rmvpe.onnx", "RMVPE Pitch Extractor", kSecond.size(), true, "/models/core/rmvpe.onnx",
                       "w/rmvpe.onnx", &DownloadSources::rmvpe_sha256}};
  }
  ModelDownloadEnvironment environment_for(const HttpsDownloadServer& server) {
    ModelDownloadEnvironment env = environment();
    env.services.http = server.client_options();
    env.sources = sources_;
    env.core_models = rows_;
    return env;
  }
  std::string file_reply(const char* name) const {
    return R"([{"status":200,"body_file":")" + (folder_ / name).string() + R"("}])";
  }

  DownloadSources sources_;
  std::array<CoreModel, 2> rows_;
};

TEST_F(CoreModelBatchTest, MirrorThenHubAndNothingTheSecondTime) {
  HttpsDownloadServer server(folder_ / "server", R"({"/models/core/contentvec.onnx":)" + file_reply("first.bin") +
                                                     R"(,"/models/core/rmvpe.onnx":[{"status":503}],)"
                                                     R"("/pub/w/rmvpe.onnx":)" + file_reply("second.bin") + "}");
  const ModelDownloadEnvironment env = environment_for(server);
  auto source = download_models(env);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(*source, CoreModelSource::kHuggingface);
  EXPECT_EQ(fs::file_size(models() / "contentvec.onnx"), kFirst.size());
  EXPECT_EQ(fs::file_size(models() / "rmvpe.onnx"), kSecond.size());
  EXPECT_FALSE(fs::exists(models() / "rmvpe.onnx.downloading"));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/models/core/contentvec.onnx", "/models/core/rmvpe.onnx",
                                                         "/models/core/rmvpe.onnx", "/models/core/rmvpe.onnx",
                                                         "/pub/w/rmvpe.onnx"}));
  auto again = download_models(env);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(CoreModelBatchTest, FailuresCarryTheSourceTag) {
  HttpsDownloadServer server(folder_ / "server", "{}");
  ModelDownloadEnvironment env = environment_for(server);
  auto both_fail = download_models(env);
  ASSERT_FALSE(both_fail);
  EXPECT_EQ(both_fail.error(),
            "[DOWNLOAD_REJECTED][DOWNLOAD_SOURCE=huggingface] ContentVec Embedder is not available for download right "
            "now. Please refresh and try again.");
  EXPECT_EQ(server.requests().size(), 2u);

  // With the hub unnamed, the mirror's own failure is the answer, not the missing hub.
  env.sources.hub_host.clear();
  auto mirror_fails = download_models(env);
  ASSERT_FALSE(mirror_fails);
  EXPECT_EQ(mirror_fails.error(),
            "[DOWNLOAD_REJECTED][DOWNLOAD_SOURCE=mirror] ContentVec Embedder is not available for download right "
            "now. Please refresh and try again.");
  EXPECT_EQ(server.requests().size(), 3u);
}

// A build without a host, a publisher or a pinned digest requests nothing, makes no folder and
// names the missing files and the folder they belong in.
TEST_F(CoreModelBatchTest, NoSourceInThisBuildRequestsAndCreatesNothing) {
  HttpsDownloadServer server(folder_ / "server", "{}");
  struct Case {
    const char* name;
    std::function<void(ModelDownloadEnvironment&)> change;
  };
  const Case cases[] = {
      {"no hosts", [](ModelDownloadEnvironment& env) { env.sources = DownloadSources{}; }},
      {"hosts without digests",
       [](ModelDownloadEnvironment& env) {
         env.sources.contentvec_sha256.clear();
         env.sources.rmvpe_sha256.clear();
       }},
      {"a digest that is not one", [](ModelDownloadEnvironment& env) { env.sources.rmvpe_sha256 = "abc"; }},
      {"paths leaving the approved prefix",
       [this](ModelDownloadEnvironment& env) {
         rows_[1].mirror_path = "/models/core/../x.onnx";
         rows_[1].hub_path = "w/x.onnx?download=1";
         env.core_models = rows_;
       }},
  };
  const std::string want =
      "[DOWNLOAD_NOT_SET_UP] The AI engine files contentvec.onnx and rmvpe.onnx can't be downloaded: downloads are "
      "not set up in this build. Place them in " + models().string() +
      " (or in the folder KIVORVC_MODELS_DIR names).";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelDownloadEnvironment env = environment_for(server);
    c.change(env);
    auto refused = download_models(env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), want);
    auto pitch = ensure_selected_pitch_model(env, "rmvpe");
    ASSERT_FALSE(pitch);
    EXPECT_EQ(pitch.error(),
              "[DOWNLOAD_NOT_SET_UP] The AI engine file rmvpe.onnx can't be downloaded: downloads are not set up in "
              "this build. Place it in " + models().string() + " (or in the folder KIVORVC_MODELS_DIR names).");
    EXPECT_FALSE(fs::exists(models().parent_path()));
  }
  EXPECT_TRUE(server.requests().empty());
}

// Files the user placed in the folder KIVORVC_MODELS_DIR names count: nothing to fetch, the status
// names that folder.
TEST_F(CoreModelBatchTest, FilesInTheNamedFolderNeedNoSource) {
  ModelDownloadEnvironment env = environment();
  env.core_models = rows_;
  env.models_dir_variable = folder_ / "own";
  fs::create_directories(*env.models_dir_variable);
  std::ofstream(*env.models_dir_variable / "contentvec.onnx", std::ios::binary) << kFirst;
  std::ofstream(*env.models_dir_variable / "rmvpe.onnx", std::ios::binary) << kSecond;
  auto status = collect_core_models_status(env);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->models_dir, *env.models_dir_variable);
  auto source = download_models(env);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(*source, std::nullopt);
  EXPECT_TRUE(ensure_selected_pitch_model(env, "rmvpe"));
  EXPECT_FALSE(fs::exists(models()));
}

TEST_F(CoreModelBatchTest, SelectedPitchModel) {
  HttpsDownloadServer server(folder_ / "server", R"({"/models/core/rmvpe.onnx":)" + file_reply("second.bin") + "}");
  const ModelDownloadEnvironment env = environment_for(server);
  for (const char* pitch_type : {"rmvpe", "", "other"}) {
    SCOPED_TRACE(pitch_type);
    EXPECT_TRUE(ensure_selected_pitch_model(env, pitch_type));
  }
  EXPECT_EQ(server.requests().size(), 1u);  // the first fetched it, the others found it
  // CREPE is not among these rows: upper and lower case select it alike.
  for (const char* pitch_type : {"CREPE", "crepe"}) {
    auto done = ensure_selected_pitch_model(env, pitch_type);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "crepe_full.onnx is not a core model");
  }
}

}  // namespace
}  // namespace kivo::app::core_models_test
