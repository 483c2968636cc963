// The models folder search, the runtime selection over its store, the AI voice check and the model
// fingerprints with their memo.
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/inference/gpu/system_facts.h"
#include "app/inference/inference_runtime/model_fingerprints.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "config_test_support.h"
#include "kivo-base/sha256.h"

namespace kivo::app::runtime_selection_test {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class RuntimeSelectionTest : public testing::TempFolderTest {
 protected:
  ModelsDirSearch search() const {
    return ModelsDirSearch{std::nullopt, folder_ / "data", folder_ / "bin", folder_ / "work" / "a", folder_ / "share"};
  }
};

// A file of `size` bytes that takes no room on disk.
void sized(const fs::path& path, std::uint64_t size) {
  touch(path, "");
  fs::resize_file(path, size);
}

// Both default core models at their published sizes in `folder`.
void place_core_models(const fs::path& folder) {
  for (const CoreModelFile& file : kDefaultCoreModelFiles) sized(folder / file.filename, file.size_bytes);
}

TEST_F(RuntimeSelectionTest, ModelsFolderSearchOrder) {
  fs::create_directories(folder_ / "work" / "a");
  auto none = resolve_models_dir(search());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The AI engine files contentvec.onnx and rmvpe.onnx are not on this computer at their published "
                         "size. Place them in " + (folder_ / "data" / "models").string() +
                         " (or in the folder KIVORVC_MODELS_DIR names).");
  ModelsDirSearch unknown_data = search();
  unknown_data.roaming_data_dir.reset();
  EXPECT_EQ(resolve_models_dir(unknown_data).error(),
            "The AI engine files contentvec.onnx and rmvpe.onnx are not on this computer at their published size. Place "
            "them in the folder KIVORVC_MODELS_DIR names.");

  // A folder counts only when it holds both at their sizes; each later place in the order is passed
  // over once an earlier one does.
  fs::create_directories(folder_ / "share" / "bundled_models");
  EXPECT_FALSE(resolve_models_dir(search())) << "an empty folder was taken";
  place_core_models(folder_ / "share" / "bundled_models");
  EXPECT_EQ(resolve_models_dir(search()), folder_ / "share" / "bundled_models");
  place_core_models(folder_ / "work" / "tools" / "bundled_models");
  EXPECT_EQ(resolve_models_dir(search()), fs::canonical(folder_ / "work" / "tools" / "bundled_models"));
  // Without a working folder (a release build) the checkout's folder is not looked at.
  ModelsDirSearch release = search();
  release.working_dir.reset();
  EXPECT_EQ(resolve_models_dir(release), folder_ / "share" / "bundled_models");
  place_core_models(folder_ / "bin" / "resources" / "bundled_models");
  EXPECT_EQ(resolve_models_dir(search()), fs::canonical(folder_ / "bin" / "resources" / "bundled_models"));

  // App data counts with both models at their sizes: one of them, or one a byte short, does not,
  // and the text names what the folder lacks.
  fs::create_directories(folder_ / "data" / "models");
  sized(folder_ / "data" / "models" / "rmvpe.onnx", kRmvpeModelFile.size_bytes);
  EXPECT_NE(resolve_models_dir(search()), folder_ / "data" / "models");
  sized(folder_ / "data" / "models" / "contentvec.onnx", kContentVecModelFile.size_bytes - 1);
  EXPECT_NE(resolve_models_dir(search()), folder_ / "data" / "models");
  ModelsDirSearch only_data = search();
  only_data.executable_dir.reset();
  only_data.working_dir.reset();
  only_data.resource_dir = folder_ / "nowhere";
  EXPECT_EQ(resolve_models_dir(only_data).error(),
            "The AI engine file contentvec.onnx is not on this computer at its published size. Place it in " +
                (folder_ / "data" / "models").string() + " (or in the folder KIVORVC_MODELS_DIR names).");
  sized(folder_ / "data" / "models" / "contentvec.onnx", kContentVecModelFile.size_bytes);
  EXPECT_EQ(resolve_models_dir(search()), folder_ / "data" / "models");

  // The variable wins when it names a folder holding both; a file or an empty folder is passed over.
  ModelsDirSearch named = search();
  touch(folder_ / "file");
  named.models_dir_variable = (folder_ / "file").string();
  EXPECT_EQ(resolve_models_dir(named), folder_ / "data" / "models");
  named.models_dir_variable = (folder_ / "work").string();
  EXPECT_EQ(resolve_models_dir(named), folder_ / "data" / "models");
  place_core_models(folder_ / "named");
  named.models_dir_variable = (folder_ / "named").string();
  EXPECT_EQ(resolve_models_dir(named), folder_ / "named");
  // A pitch tracker of another kind is asked for by its own file.
  named.required = std::span<const CoreModelFile>(&kCrepeModelFile, 1);
  EXPECT_FALSE(find_models_dir(named));
  sized(folder_ / "share" / "bundled_models" / "crepe_full.onnx", kCrepeModelFile.size_bytes);
  EXPECT_EQ(find_models_dir(named), folder_ / "share" / "bundled_models");
}

// A store that records what the selection asked and answers as told.
class FakeStore final : public RuntimePackageStore {
 public:
  explicit FakeStore(int* verify_calls) : verify_calls_(verify_calls) {}
  std::expected<fs::path, std::string> runtime_packs_dir() const override { return fs::path("/packs"); }
  bool allow_optional_runtime(const fs::path&) override { return true; }
  std::expected<InferenceRuntimeSelection, std::string> verify_active_runtime(const fs::path& base, const fs::path&,
                                                                              bool allow) override {
    ++*verify_calls_;
    if (*verify_calls_ == 1) return std::unexpected(std::string("package files missing"));
    InferenceRuntimeSelection selection{.runtime_library = base};
    if (allow) {
      selection.source = RuntimeSource::OptionalNvidiaCuda;
      selection.backend = ExecutionBackend::Cuda;
      selection.package_version = "1.2.3";
    }
    return selection;
  }

 private:
  int* verify_calls_;
};

TEST_F(RuntimeSelectionTest, SelectionIsKeptOnceMadeAndAFailureIsNot) {
  int calls = 0;
  RuntimeSelector selector([&] { return std::expected<fs::path, std::string>(folder_ / "libonnxruntime.so"); },
                           std::make_unique<FakeStore>(&calls));
  auto failed = selector.select();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "AI runtime selection failed: package files missing");
  EXPECT_EQ(selected_gpu_backend_label(selector), "CUDA");
  EXPECT_EQ(selected_gpu_backend_label(selector), "CUDA");
  EXPECT_EQ(calls, 2);

  // BMI2 first, then the selected library must be a file.
  auto no_bmi2 = ensure_ai_voice_runtime(kCpuAvx2, selector);
  ASSERT_FALSE(no_bmi2);
  EXPECT_EQ(no_bmi2.error(),
            "AI voices need a newer CPU on this PC. Kivo Daze can still open, and effects, soundboard, and audio "
            "routing can still work.");
  auto missing = ensure_ai_voice_runtime(kCpuBmi2, selector);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "AI voices could not start because the selected runtime is missing.");
  touch(folder_ / "libonnxruntime.so");
  EXPECT_TRUE(ensure_ai_voice_runtime(kCpuBmi2, selector));
}

TEST_F(RuntimeSelectionTest, BaseStoreChoosesTheCpuAndAFailedSelectionLabelsCpu) {
  touch(folder_ / "bin" / "libonnxruntime.so");
  RuntimeSelector base([&] { return find_bundled_onnxruntime(folder_ / "bin", folder_ / "share", ""); },
                       base_runtime_store());
  auto selection = base.select();
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_EQ((*selection)->source, RuntimeSource::BaseDirectMl);
  EXPECT_EQ((*selection)->runtime_library, fs::canonical(folder_ / "bin" / "libonnxruntime.so"));
  EXPECT_EQ(selected_gpu_backend_label(base), "CPU");

  RuntimeSelector missing([&] { return find_bundled_onnxruntime(std::nullopt, folder_ / "share", ""); },
                          base_runtime_store());
  EXPECT_FALSE(missing.select());
  EXPECT_EQ(selected_gpu_backend_label(missing), "CPU");
}

TEST_F(RuntimeSelectionTest, BaseLibrarySearchTakesTheFirstRegularFileInOrder) {
  const fs::path bin = folder_ / "bin";
  const fs::path share = folder_ / "share";
  const fs::path build = folder_ / "build" / "libonnxruntime.so";
  auto find = [&] { return find_bundled_onnxruntime(bin, share, build); };
  fs::create_directories(bin);  // "bin/.." is only walked through an existing folder
  auto missing = find();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "AI voices could not start because the AI runtime is missing. Please reinstall Kivo Daze.");

  // Each candidate added, from the last to the first, takes over.
  const fs::path candidates[] = {build, share / "libonnxruntime.so", folder_ / "Resources" / "libonnxruntime.so",
                                 bin / "resources" / "libonnxruntime.so"};
  for (const fs::path& candidate : candidates) {
    touch(candidate);
    EXPECT_EQ(find(), fs::canonical(candidate)) << candidate;
  }
  // A folder of the library's name beside the executable is passed over; a file there wins.
  fs::create_directories(bin / "libonnxruntime.so");
  EXPECT_EQ(find(), fs::canonical(bin / "resources" / "libonnxruntime.so"));
  fs::remove(bin / "libonnxruntime.so");
  touch(bin / "libonnxruntime.so");
  EXPECT_EQ(find(), fs::canonical(bin / "libonnxruntime.so"));

  // No executable folder and no resource folder: only the build's library is left.
  EXPECT_EQ(find_bundled_onnxruntime(std::nullopt, std::nullopt, build), fs::canonical(build));
}

TEST_F(RuntimeSelectionTest, ParentStepIsFollowedFromTheLinkedExecutableFolder) {
  // "bin" is a link into "real/bin": "../Resources" from it is "real/Resources", not "Resources".
  fs::create_directories(folder_ / "real" / "bin");
  fs::create_directory_symlink(folder_ / "real" / "bin", folder_ / "bin");
  touch(folder_ / "real" / "Resources" / "libonnxruntime.so");
  EXPECT_EQ(find_bundled_onnxruntime(folder_ / "bin", std::nullopt, ""),
            fs::canonical(folder_ / "real" / "Resources" / "libonnxruntime.so"));
  // A link to the library counts as its target and is returned resolved.
  fs::create_symlink(folder_ / "real" / "Resources" / "libonnxruntime.so", folder_ / "real" / "bin" / "libonnxruntime.so");
  EXPECT_EQ(find_bundled_onnxruntime(folder_ / "bin", std::nullopt, ""),
            fs::canonical(folder_ / "real" / "Resources" / "libonnxruntime.so"));
}

// A store that counts folder lookups and selects the package or the base runtime as told.
class ResolveStore final : public RuntimePackageStore {
 public:
  ResolveStore(bool optional, bool packs_fail, int* packs_lookups)
      : optional_(optional), packs_fail_(packs_fail), packs_lookups_(packs_lookups) {}
  std::expected<fs::path, std::string> runtime_packs_dir() const override {
    ++*packs_lookups_;
    if (packs_fail_ && *packs_lookups_ > 1) return std::unexpected(std::string("no data folder"));
    return fs::path("/data/runtime-packs");
  }
  bool allow_optional_runtime(const fs::path&) override { return optional_; }
  std::expected<InferenceRuntimeSelection, std::string> verify_active_runtime(const fs::path& base, const fs::path&,
                                                                              bool allow) override {
    InferenceRuntimeSelection selection{.runtime_library = base};
    if (allow) {
      selection = {.runtime_library = "/data/runtime-packs/pkg/libonnxruntime.so",
                   .source = RuntimeSource::OptionalNvidiaCuda,
                   .backend = ExecutionBackend::Cuda};
    }
    return selection;
  }

 private:
  bool optional_;
  bool packs_fail_;
  int* packs_lookups_;
};

TEST_F(RuntimeSelectionTest, OnlyCudaOnThePackageSelectionAsksForTheOptionalRuntime) {
  touch(folder_ / "bin" / "libonnxruntime.so");
  const fs::path base = fs::canonical(folder_ / "bin" / "libonnxruntime.so");
  struct Case {
    bool package_selected;
    ExecutionBackend requested;
    bool optional;
  };
  const Case cases[] = {
      {true, ExecutionBackend::Cuda, true},     {false, ExecutionBackend::Cuda, false},
      {true, ExecutionBackend::DirectMl, false}, {true, ExecutionBackend::Auto, false},
      {true, ExecutionBackend::Cpu, false},
  };
  for (const Case& c : cases) {
    int lookups = 0;
    RuntimeSelector selector([&] { return find_bundled_onnxruntime(folder_ / "bin", std::nullopt, ""); },
                             std::make_unique<ResolveStore>(c.package_selected, false, &lookups));
    auto runtime = resolve_onnxruntime_library(selector, c.requested);
    ASSERT_TRUE(runtime) << runtime.error();
    // The worker is always told the base library, whichever library the selection chose.
    EXPECT_EQ(*runtime, (WorkerRuntimeConfig{base.string(), "/data/runtime-packs", c.optional}))
        << execution_backend_label(c.requested) << " package=" << c.package_selected;
  }
}

TEST_F(RuntimeSelectionTest, ResolvingReportsAMissingBaseLibraryAndAnUnresolvablePackagesFolder) {
  int lookups = 0;
  RuntimeSelector missing([&] { return find_bundled_onnxruntime(folder_ / "bin", folder_ / "share", ""); },
                          std::make_unique<ResolveStore>(true, false, &lookups));
  auto none = resolve_onnxruntime_library(missing, ExecutionBackend::Cuda);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "AI voices could not start because the AI runtime is missing. Please reinstall Kivo Daze.");
  EXPECT_EQ(lookups, 0);

  touch(folder_ / "share" / "libonnxruntime.so");
  RuntimeSelector packs_fail([&] { return find_bundled_onnxruntime(folder_ / "bin", folder_ / "share", ""); },
                             std::make_unique<ResolveStore>(false, true, &lookups));
  auto failed = resolve_onnxruntime_library(packs_fail, ExecutionBackend::Cpu);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to resolve runtime package directory: no data folder");
}

TEST_F(RuntimeSelectionTest, FingerprintsAreRememberedPerUnchangedFile) {
  const std::string bytes(200'000, 'f');
  touch(folder_ / "models" / "rmvpe.onnx", bytes);
  fs::create_symlink(folder_ / "models", folder_ / "alias");
  const auto before = fingerprint_hash_count();
  auto first = fingerprint_model_files("pitch", folder_ / "models" / "rmvpe.onnx");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (FileFingerprint{"pitch", bytes.size(), base::sha256_hex(base::sha256(bytes))}));
  // The same file through another path: answered from the memo, with the caller's role.
  auto second = fingerprint_model_files("rvc", folder_ / "alias" / "rmvpe.onnx");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, "rvc");
  EXPECT_EQ(second->sha256, first->sha256);
  EXPECT_EQ(fingerprint_hash_count(), before + 1);

  // A touched file is hashed again; an empty one has the digest of no bytes.
  fs::last_write_time(folder_ / "models" / "rmvpe.onnx", fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(fingerprint_model_files("pitch", folder_ / "models" / "rmvpe.onnx"));
  EXPECT_EQ(fingerprint_hash_count(), before + 2);
  touch(folder_ / "empty.onnx", "");
  EXPECT_EQ(fingerprint_model_files("rvc", folder_ / "empty.onnx")->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = fingerprint_model_files("rvc", folder_ / "none.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to open " + (folder_ / "none.onnx").string() +
                                 " for fingerprinting: No such file or directory");
}

TEST_F(RuntimeSelectionTest, RuntimeFilesAreTheLibraryAndThePresentProviders) {
  touch(folder_ / "rt" / "libonnxruntime.so", "runtime");
  auto alone = fingerprint_runtime_files(folder_ / "rt" / "libonnxruntime.so");
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ((*alone)[0].role, "onnxruntime");
  fs::create_directories(folder_ / "rt" / "libonnxruntime_providers_cuda.so");  // a folder is skipped
  touch(folder_ / "rt" / "libonnxruntime_providers_shared.so", "shared");
  auto both = fingerprint_runtime_files(folder_ / "rt" / "libonnxruntime.so");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].role, "shared_provider");
}

}  // namespace
}  // namespace kivo::app::runtime_selection_test
