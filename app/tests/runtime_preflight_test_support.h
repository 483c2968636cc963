/*
 * Builds the library list, has the manifest signed and the tree written through the helpers of the
 * included support header, then saves a selection state beside it. install_test_runtime_package is
 * the entry point, and the other functions feed it file contents and the signing key. The state is
 * saved after the package is in place, and the result hands back the paths and the same state for
 * tests to use or compare.
 */
#pragma once
// A runtime package signed with the build tree's test key (the one the test link of the program
// trusts), installed under <folder>/runtime-packs as installed_unverified: the real ONNX Runtime
// library (or a stand-in in its place) and loadable stand-ins for the package's other libraries.

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/runtime_selection_state.h"
#include "kivo_test_paths.h"
#include "runtime_package_test_support.h"

namespace kivo::app::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
  // A path that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline RuntimeKeyPair build_tree_runtime_key() {
  RuntimeKeyPair pair;
  // The trusted half comes from the program's own key list and the secret half from the build
  // tree; they must belong together, or the manifest's signature does not verify.
  pair.trusted = trusted_runtime_manifest_keys()[0];
  std::string hex;
  std::ifstream(KIVO_RUNTIME_TEST_SECRET_KEY) >> hex;
  std::size_t length = 0;
  EXPECT_EQ(sodium_hex2bin(pair.secret.data(), pair.secret.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  return pair;
}

struct InstalledTestPackage {
  std::filesystem::path packs;        // <folder>/runtime-packs
  std::filesystem::path version_dir;  // packs/nvidia-cuda/<version>
  RuntimeSelectionState state;        // as saved: installed_unverified
};

// `real_onnxruntime` false puts a loadable stand-in in place of libonnxruntime.so.
inline InstalledTestPackage install_test_runtime_package(const std::filesystem::path& folder,
                                                         bool real_onnxruntime = true) {
  const std::string stand_in = read_whole_file(KIVO_RUNTIME_STAND_IN_MODULE);
  std::vector<std::pair<std::string, std::string>> files{
      {"libonnxruntime.so", real_onnxruntime ? read_whole_file(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY) : stand_in}};
  for (const char* name :
       {"libonnxruntime_providers_shared.so", "libonnxruntime_providers_cuda.so", "libcudart.so.12", "libcublas.so.12",
        "libcublasLt.so.12", "libcufft.so.11", "libcurand.so.10", "libnvrtc.so.12", "libcudnn.so.9",
        "libcudnn_graph.so.9", "libcudnn_ops.so.9", "libcudnn_cnn.so.9", "libcudnn_adv.so.9", "libcudnn_heuristic.so.9"}) {
    files.emplace_back(name, stand_in);
  }
  InstalledTestPackage installed;
  installed.packs = folder / "runtime-packs";
  auto manifest = runtime_manifest_for(files, "MIT licence text");
  manifest.licenses = {};
  for (const char* id : {"onnxruntime-mit", "onnxruntime-third-party", "nvidia-cuda-eula", "nvidia-cudnn-eula"}) {
    const std::string text = std::string("licence ") + id;
    // Hash and size are of the text built above, and the loop after the package is written must
    // produce the same bytes, for example "licence onnxruntime-mit" with 23.
    manifest.licenses.push_back({id, std::string(id) + ".txt", text.size(), base::sha256_hex(base::sha256(text))});
  }
  installed.version_dir = write_runtime_package(installed.packs / "nvidia-cuda", manifest, files, "", build_tree_runtime_key());
  // Drops the empty licence file that write_runtime_package made, as the manifest names four
  // others.
  std::filesystem::remove(installed.version_dir / "licenses" / "LICENSE.txt");
  for (const auto& license : manifest.licenses) {
    write_test_file(installed.version_dir / "licenses" / license.file_name, "licence " + license.id);
  }
  // Only the state and the selected version are set; last known good version and device selection
  // keep their defaults.
  installed.state.state = RuntimePackageState::installed_unverified;
  installed.state.selected_package_version = manifest.package_version;
  EXPECT_TRUE(RuntimeSelectionState::save(installed.packs / "runtime-state.json", installed.state));
  return installed;
}

}  // namespace kivo::app::testing
