// A test link trusts the key pair made in the build tree: a package signed with it is chosen by
// the worker's verification of this build, and checked again before loading.
#include <sodium.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/inference_runtime/runtime_preload.h"
#include "config_test_support.h"
#include "kivo_test_paths.h"
#include "runtime_package_test_support.h"

namespace kivo::app::runtime_test_key_test {
namespace {

namespace fs = std::filesystem;

// These short texts are the contents written for each library. The test hashes and compares the
// files but does not load them, so plain text is enough.
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", "cuda provider"},
};
const std::string kLicense = "MIT licence text";

// The build tree's pair: the public half as the program trusts it, the secret from its file.
testing::RuntimeKeyPair build_tree_key() {
  testing::RuntimeKeyPair pair;
  const auto keys = trusted_runtime_manifest_keys();
  EXPECT_EQ(keys.size(), 1u);
  pair.trusted = keys[0];
  std::ifstream in(KIVO_RUNTIME_TEST_SECRET_KEY);
  std::string hex;
  in >> hex;
  std::size_t length = 0;
  // A hex text that is too short still decodes without an error, so the decoded length is checked
  // as well. Each byte of the secret takes two hex digits.
  EXPECT_EQ(sodium_hex2bin(pair.secret.data(), pair.secret.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  EXPECT_EQ(length, pair.secret.size());
  return pair;
}

class RuntimeTestKeyTest : public testing::TempFolderTest {};

TEST_F(RuntimeTestKeyTest, WorkerVerificationChoosesThePackageSignedWithTheTestKey) {
  const auto key = build_tree_key();
  EXPECT_EQ(key.trusted.key_id, "kivo-runtime-test-01");
  const fs::path packs = folder_ / "runtime-packs";
  const fs::path version_dir =
      testing::write_runtime_package(packs / "nvidia-cuda", testing::runtime_manifest_for(kFiles, kLicense), kFiles, kLicense, key);
  // The selected version and the last known good one are the same, so there is no other package to
  // fall back to once this one stops verifying.
  RuntimeSelectionState state;
  state.state = RuntimePackageState::active;
  state.selected_package_version = "1.24.4-cu12";
  state.last_known_good_package_version = "1.24.4-cu12";
  state.device_selection = RuntimeDeviceSelection{"00000000:0000ABCD", 0, 0};
  ASSERT_TRUE(RuntimeSelectionState::save(packs / "runtime-state.json", state));
  // The base library lies outside the packs folder. It is what remains when no optional package
  // can be used.
  testing::write_test_file(folder_ / "libonnxruntime.so", "base");

  const RuntimeVerification verification = default_runtime_verification();
  auto selection = verification.verify_active_runtime(folder_ / "libonnxruntime.so", packs, true);
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_TRUE(selection->uses_optional_runtime);
  // The expected path is made canonical because the selection returns resolved paths, and the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(selection->runtime_library, fs::canonical(version_dir / "linux-x64" / "libonnxruntime.so"));
  ASSERT_TRUE(selection->package);
  EXPECT_EQ(selection->package->package_dir, fs::canonical(version_dir / "linux-x64"));
  ASSERT_TRUE(verification.verify_runtime_package_contents(selection->package->package_dir, selection->package->file_names));

  // One library changed in place (same size) between the choice and the load.
  testing::write_test_file(version_dir / "linux-x64" / "libonnxruntime_providers_shared.so", "SHARED provider");
  // Both texts are 15 bytes long, differing only in capitals, so a size check passes and the hash
  // has to find the change.
  EXPECT_EQ(verification.verify_runtime_package_contents(selection->package->package_dir, selection->package->file_names).error(),
            "runtime file hash mismatch for libonnxruntime_providers_shared.so");
  // The names passed in must be the manifest's whole set. Naming one of the three libraries is
  // refused even though that one is unchanged.
  const std::vector<std::string> fewer{"libonnxruntime.so"};
  EXPECT_EQ(verification.verify_runtime_package_contents(selection->package->package_dir, fewer).error(),
            "runtime package files differ from the verified manifest");
  // Choosing again with the altered provider on disk is not an error: the call succeeds and
  // returns a selection without the optional runtime.
  auto after = verification.verify_active_runtime(folder_ / "libonnxruntime.so", packs, true);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->uses_optional_runtime);
}

TEST_F(RuntimeTestKeyTest, BuildTimePackageFixtureOpens) {
  const fs::path fixture(KIVO_RUNTIME_PACKAGE_FIXTURE);
  // The package is copied under its version name, because the reader is given a parent folder and
  // a version and looks for the one inside the other.
  fs::copy(fixture / "1.24.4-cu12-cudnn9.1", folder_ / "1.24.4-cu12-cudnn9.1", fs::copy_options::recursive);
  auto package = read_installed_runtime_manifest(folder_, "1.24.4-cu12-cudnn9.1");
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->manifest.files.size(), 15u);
  EXPECT_EQ(package->manifest.licenses.size(), 4u);
  // Compares sizes only, as a cheap sign that the packaged library is the build's default one;
  // equal contents are not proved here.
  EXPECT_EQ(fs::file_size(package->onnx_runtime_library), fs::file_size(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY));
  EXPECT_TRUE(fs::is_regular_file(fixture / "1.24.4-cu12-cudnn9.1.zip"));
}

}  // namespace
}  // namespace kivo::app::runtime_test_key_test
