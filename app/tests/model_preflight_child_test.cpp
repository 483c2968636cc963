// The model check's child from the program's real command line (the test link, which trusts the
// build tree's key and pins the fixture core models), on the fixture package with the real ONNX
// Runtime: requests it refuses without a report, the verdicts it reports, and a whole run that
// ends in model_ready. Without CUDA the core opens the CUDA sessions on the CPU.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_model_preflight/model_preflight_run.h"
#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "config_test_support.h"
#include "model_preflight_test_support.h"
#include "platform/child_process.h"

namespace kivo::app::model_preflight_child_test {
namespace {

namespace fs = std::filesystem;

// Fixture on a new temporary folder with a complete profile in it. report() reads from the folder
// made by the latest run_child(), so call it after the run it belongs to and before the next one.
class ModelChildTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    profile_ = testing::make_model_check_profile(folder_ / "data", true);
  }
  // Writes the request into a new folder under the profile root and returns the child's exit
  // status, or -1 if it could not be started or waited for. The new uuid in the folder's name
  // keeps an earlier run's result.json from being read as this one's.
  int run_child(const RuntimeModelPreflightRequest& request) {
    run_dir_ = profile_.root / (".model-preflight-" + base::uuid_v4());
    fs::create_directory(run_dir_);
    std::ofstream(run_dir_ / "request.json", std::ios::binary) << write_model_preflight_request(request) << "\n";
    auto child = platform::ChildProcess::spawn_silent(
        KIVO_WORKER_TEST_KEY_EXECUTABLE, {"--kivo-optional-runtime-model-preflight", (run_dir_ / "request.json").string()});
    EXPECT_TRUE(child);
    return child ? child->wait().value_or(-1) : -1;
  }
  // No result.json gives nullopt without failing, which is how the tests ask whether the child
  // reported at all. A file that is there but cannot be read also gives nullopt, but fails the
  // test first.
  std::optional<RuntimeModelPreflightReport> report() const {
    if (!fs::exists(run_dir_ / "result.json")) return std::nullopt;
    auto read = read_model_preflight_report(testing::read_whole_file(run_dir_ / "result.json"));
    EXPECT_TRUE(read) << read.error();
    return read ? std::optional(*read) : std::nullopt;
  }

  testing::ModelCheckProfile profile_;
  fs::path run_dir_;
};

// Exit status 2 alone does not tell a refusal from a reported rejection, as both end with it. The
// missing result.json is what sets these runs apart.
TEST_F(ModelChildTest, UntrustworthyRunsEndWithoutAReport) {
  auto schema_one = profile_.request;
  schema_one.schema_version = 1;
  EXPECT_EQ(run_child(schema_one), 2);
  EXPECT_FALSE(report());

  // The request stays good here; the saved state moves to one step past provider_ready and then to
  // one before it.
  for (const auto moved : {RuntimePackageState::model_ready, RuntimePackageState::installed_unverified}) {
    SCOPED_TRACE(runtime_package_state_name(moved));
    RuntimeSelectionState state = profile_.state;
    state.state = moved;
    if (moved == RuntimePackageState::installed_unverified) state.device_selection.reset();
    std::ofstream(profile_.root / "runtime-state.json", std::ios::binary | std::ios::trunc)
        << RuntimeSelectionState::to_json(state);
    EXPECT_EQ(run_child(profile_.request), 2);
    EXPECT_FALSE(report());
  }
}

// Three runs on one profile. The model's bytes are put back before the third, since a wrong digest
// would end that run with MODEL_ASSETS_REJECTED before the contract is looked at.
TEST_F(ModelChildTest, MissingChangedOrMismatchedModelsAreReported) {
  const fs::path model = profile_.data / "voices" / "tone-voice" / "model.onnx";
  const std::string bytes = testing::read_whole_file(model);

  fs::remove(model);
  EXPECT_EQ(run_child(profile_.request), 2);
  auto missing = report();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->failure_code, "MODEL_ASSETS_UNAVAILABLE");
  EXPECT_EQ(missing->status, "rejected");

  std::string changed = bytes;
  // XOR with a nonzero value is sure to change the byte, 0x20 to 0x31 for example, and the file
  // keeps its size, so the digest has to find it.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x11);
  testing::write_test_file(model, changed);
  EXPECT_EQ(run_child(profile_.request), 2);
  auto rejected = report();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->failure_code, "MODEL_ASSETS_REJECTED");
  testing::write_test_file(model, bytes);

  // The library and the request say 40000 Hz; the model probes as 48000 Hz.
  ASSERT_EQ(profile_.request.rvc_contract.sample_rate, 48000u);
  VoiceLibrary library = load_voice_library(profile_.data / "voices.json");
  library.voices[0].sample_rate = 40000;
  ASSERT_TRUE(save_voice_library(library, profile_.data / "voices.json"));
  // Library and request must agree on the wrong rate. If they differed, the files check would
  // reject the voice and the model would not be probed.
  auto other_rate = profile_.request;
  other_rate.rvc_contract.sample_rate = 40000;
  EXPECT_EQ(run_child(other_rate), 2);
  auto contract = report();
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->failure_code, "MODEL_CONTRACT_REJECTED");
}

// Goes through run_model_preflight with the real program as its child, so the parent's own checks
// and the saving of the new state are covered too.
TEST_F(ModelChildTest, TheToneVoiceIsReadyOnThePackageAndTheRunRecordsModelReady) {
  base::RealClock clock;
  std::stop_source stop;
  auto folder = create_preflight_run_directory(profile_.root, model_preflight_kind());
  ASSERT_TRUE(folder) << folder.error();
  auto result = run_model_preflight(profile_.root, profile_.state, profile_.request, *folder, stop.get_token(), clock,
                                    KIVO_WORKER_TEST_KEY_EXECUTABLE);
  // Read before the folder is removed, because the text is printed if the run failed.
  const std::string written = testing::read_whole_file(*folder / "result.json");
  remove_model_preflight_folder(profile_.root, *folder);
  EXPECT_FALSE(fs::exists(*folder));
  ASSERT_TRUE(result) << static_cast<int>(result.error()) << " " << written;
  EXPECT_EQ(result->status, "model_ready");
  EXPECT_EQ(result->failure_code, std::nullopt);
  EXPECT_EQ(result->passes_completed, 2u);
  EXPECT_GT(result->output_samples, 0u);
  EXPECT_EQ(result->target_sample_rate, profile_.request.rvc_contract.sample_rate);
  auto state = RuntimeSelectionState::load(profile_.root / "runtime-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RuntimePackageState::model_ready);
}

}  // namespace
}  // namespace kivo::app::model_preflight_child_test
