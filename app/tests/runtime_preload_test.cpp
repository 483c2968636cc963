/*
 * Checks how a package's libraries are listed, locked, verified and loaded, and how the worker
 * prepares its runtime on top of that. The fixture builds small package folders around a loadable
 * module, and replaceable verification functions let a test accept, refuse or count checks. A
 * successful load lasts for the whole process, so tests that expect one run their body through
 * in_fresh_process, while the refusals run directly. Many expectations compare complete error
 * texts, including paths, so a change in wording shows up here.
 */
#include "app/inference/inference_runtime/runtime_preload.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/inference/inference_worker/worker_runtime.h"
#include "app/tests/worker_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::runtime_preload_test {
namespace {

namespace fs = std::filesystem;
using worker_testing::in_fresh_process;

const fs::path kModule = KIVO_RUNTIME_FIXTURE_MODULE;

class RuntimePreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("kivo-runtime-preload-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    // Expected messages are built from root_ and compared with resolved paths, so root_ itself
    // must contain no links. The folder has to exist before it can be resolved.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A package folder holding a copy of the fixture module as its runtime and `others` as files.
  VerifiedRuntimePackage package(const std::string& name, const std::vector<std::string>& others = {}) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    fs::copy_file(kModule, dir / "libonnxruntime.so", fs::copy_options::overwrite_existing);
    // manifest.json is listed but not created on disk. Listing the libraries still succeeds,
    // because names that are not libraries are left out before any path is resolved.
    VerifiedRuntimePackage p{{"libonnxruntime.so", "manifest.json"}, dir, dir / "libonnxruntime.so"};
    for (const std::string& other : others) {
      // The content is just the file's own name, so these files can be listed and locked but not
      // loaded as libraries.
      std::ofstream(dir / other) << other;
      p.file_names.push_back(other);
    }
    return p;
  }

  // Accepts every package and counts its calls.
  RuntimeVerification counting_verification() {
    RuntimeVerification v = default_runtime_verification();
    // Only the content check is replaced; the other functions stay the default ones. The lambda
    // holds this, so the result must not outlive the fixture.
    v.verify_runtime_package_contents = [this](const fs::path&, std::span<const std::string>) {
      ++verifications_;
      return std::expected<void, std::string>{};
    };
    return v;
  }

  fs::path root_;
  // Tests compare it inside the in_fresh_process body that raised it, since a count made in
  // another process would not be visible outside.
  int verifications_ = 0;
};

// Names are compared in lower case but returned as written: liba.SO.1 comes before libB.so, while
// plain byte order would put the capital B first. Versioned names such as libc.so.12.0 count as
// libraries; readme.txt, cudnn.dll and manifest.json do not.
TEST_F(RuntimePreloadTest, PackageLibrariesAreLockedInLowerCaseNameOrder) {
  const VerifiedRuntimePackage p = package("pkg", {"libB.so", "liba.SO.1", "readme.txt", "cudnn.dll", "libc.so.12.0"});
  std::vector<std::string> names = p.file_names;
  // An empty name joined to the folder would give the folder itself, so it has to be skipped and
  // not resolved.
  names.push_back("");
  auto libraries = runtime_package_dlls(p.package_dir, names);
  ASSERT_TRUE(libraries.has_value()) << libraries.error();
  std::vector<std::string> got;
  for (const fs::path& library : *libraries) got.push_back(library.filename().string());
  EXPECT_EQ(got, (std::vector<std::string>{"liba.SO.1", "libB.so", "libc.so.12.0", "libonnxruntime.so"}));
}

TEST_F(RuntimePreloadTest, LibrariesThatLeaveThePackageAreRefusedBeforeAnythingLoads) {
  VerifiedRuntimePackage p = package("pkg");
  const VerifiedRuntimePackage outside = package("outside");
  // The name must be free first, because create_symlink fails on an existing path.
  fs::remove(p.runtime_library);
  fs::create_symlink(outside.runtime_library, p.runtime_library);
  auto libraries = runtime_package_dlls(p.package_dir, p.file_names);
  ASSERT_FALSE(libraries.has_value());
  EXPECT_EQ(libraries.error(), "invalid runtime path: " + outside.runtime_library.string() + " escapes " +
                                   p.package_dir.string());
  // The content check used here accepts everything, so the refusal comes from the path check
  // alone, with the same text as the direct listing.
  auto preloaded = preload_runtime_modules(p, counting_verification());
  ASSERT_FALSE(preloaded.has_value());
  EXPECT_EQ(preloaded.error(), "invalid runtime path: " + outside.runtime_library.string() + " escapes " +
                                   p.package_dir.string());

  VerifiedRuntimePackage missing = package("missing");
  // Listed but absent: a missing library is an error, not something to skip. The code at the end
  // is ENOENT, 2, in hex.
  missing.file_names.push_back("libgone.so");
  EXPECT_EQ(runtime_package_dlls(missing.package_dir, missing.file_names).error(),
            "invalid runtime path: failed to resolve " + (missing.package_dir / "libgone.so").string() +
                ": No such file or directory (0x00000002)");
}

// The text of the failed check must arrive without a prefix, so callers can still recognise the
// reason.
TEST_F(RuntimePreloadTest, VerificationFailuresArePassedOnUnchanged) {
  RuntimeVerification v = default_runtime_verification();
  v.verify_runtime_package_contents = [](const fs::path&, std::span<const std::string>) {
    return std::expected<void, std::string>(std::unexpected("runtime file hash mismatch for libonnxruntime.so"));
  };
  EXPECT_EQ(preload_runtime_modules(package("pkg"), v).error(), "runtime file hash mismatch for libonnxruntime.so");
}

TEST_F(RuntimePreloadTest, FirstPackageIsFixedForTheProcess) {
  const VerifiedRuntimePackage first = package("first", {"libhelper.so.1"});
  const VerifiedRuntimePackage second = package("second");
  in_fresh_process([&] {
    RuntimeVerification v = counting_verification();
    ASSERT_TRUE(preload_runtime_modules(first, v).has_value());
    ASSERT_TRUE(preload_runtime_modules(first, v).has_value());
    // Repeating the same package is allowed and does not load it again, but its contents are
    // checked on each call, hence 2.
    EXPECT_EQ(verifications_, 2);
    // Loaded once, globally: its symbol is visible to later loads.
    EXPECT_NE(::dlsym(RTLD_DEFAULT, "kivo_runtime_fixture_marker"), nullptr);
    EXPECT_EQ(preload_runtime_modules(second, v).error(),
              "[RUNTIME_PRELOAD_ALREADY_INITIALIZED] runtime modules are already fixed to " +
                  first.runtime_library.string() + "; restart before selecting " + second.runtime_library.string());
  });
}

TEST_F(RuntimePreloadTest, LoadedLibraryMustBeTheLockedFile) {
  const VerifiedRuntimePackage p = package("pkg", {"other.so"});
  // A different real file in the same folder is locked. The library path itself is valid, so it is
  // the comparison of the loaded file with the locked one that refuses.
  auto wrong_lock = lock_runtime_file(p.package_dir / "other.so");
  ASSERT_TRUE(wrong_lock.has_value());
  EXPECT_EQ(load_runtime_library(p.runtime_library, *wrong_lock).error(), "the loaded library is not the locked file");
  EXPECT_EQ(lock_runtime_file(p.package_dir / "absent.so").error(),
            "failed to lock " + (p.package_dir / "absent.so").string() + ": No such file or directory (0x00000002)");
}

TEST_F(RuntimePreloadTest, DirectMlIsMissingOnThisSystem) {
  const DirectmlPreloadState& state = preload_bundled_directml();
  EXPECT_EQ(state.outcome, DirectmlPreloadOutcome::kMissing);
  EXPECT_EQ(state.message, "DirectML is available on Windows only");
  // The same label ends the refusal text for a model on DirectML further down.
  EXPECT_EQ(directml_preload_label(state.outcome), "missing");
  EXPECT_FALSE(is_directml_active(state.outcome));
}

// ---- the worker's runtime preparation -----------------------------------------------------------

core::RvcPipelineConfig config_with(ExecutionBackend general, GpuPreference preference,
                                    std::optional<ExecutionBackend> voice = std::nullopt) {
  core::RvcPipelineConfig config;
  config.execution_backend = general;
  config.gpu_preference = preference;
  // Set apart from the general backend, so one model can ask for DirectML while everything else is
  // on the CPU; without a value the override stays unset.
  config.rvc_execution_backend = voice;
  return config;
}

// Each case stops before a library is loaded, which is why they can share the test process without
// affecting later tests.
TEST_F(RuntimePreloadTest, PreparationRefusalsThatLoadNothing) {
  const std::string library = KIVO_ONNXRUNTIME_DEFAULT_LIBRARY;
  const fs::path link = root_ / "link.so";
  fs::create_symlink(library, link);
  // The general backend is Cpu and just the voice override names DirectMl, which shows that the
  // override alone is enough for the refusal.
  const auto directml = config_with(ExecutionBackend::Cpu, GpuPreference::Preferred, ExecutionBackend::DirectMl);
  struct Case {
    const char* name;
    WorkerRuntimeConfig runtime;
    std::optional<core::RvcPipelineConfig> config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"base library behind a link", {link.string(), "/packs", false}, std::nullopt,
       "runtime selection failed: base ONNX Runtime is invalid: runtime must be a real file, not a link or reparse "
       "point"},
      {"base library missing", {(root_ / "none.so").string(), "/packs", false}, std::nullopt,
       "runtime selection failed: base ONNX Runtime is invalid: No such file or directory (0x00000002)"},
      {"optional runtime asked for", {library, "/packs", true}, std::nullopt,
       "runtime selection changed before worker startup"},
      {"a model on DirectML", {library, "/packs", false}, directml,
       "bundled DirectML preload did not become active: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a configuration passes a null pointer. Otherwise the pointer goes to the
    // entry in cases, which outlives the call.
    auto prepared = prepare_worker_runtime(c.runtime, c.config ? &*c.config : nullptr, default_runtime_verification());
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), c.want);
  }
}

TEST_F(RuntimePreloadTest, BaseRuntimeWithoutDirectMlIsLoaded) {
  in_fresh_process([&] {
    const WorkerRuntimeConfig runtime{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/packs", false};
    // DirectMl together with CpuOnly must not require DirectML, unlike the refused case above
    // where the preference is Preferred.
    const auto cpu_only_directml = config_with(ExecutionBackend::DirectMl, GpuPreference::CpuOnly);
    const auto cpu = config_with(ExecutionBackend::Cpu, GpuPreference::Preferred);
    // The cast gives all three elements one type; a bare nullptr beside two pointers would leave
    // the list without a deducible element type. The three runs share a process, so preparing the
    // same base library again must also succeed.
    for (const core::RvcPipelineConfig* config : {static_cast<const core::RvcPipelineConfig*>(nullptr), &cpu_only_directml, &cpu}) {
      auto prepared = prepare_worker_runtime(runtime, config, default_runtime_verification());
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      EXPECT_EQ(*prepared, (RuntimePreparation{"base_cpu_loaded", false}));
    }
  });
}

TEST_F(RuntimePreloadTest, OptionalRuntimeIsPreloadedThenInitialised) {
  const VerifiedRuntimePackage p = package("nvidia-cuda");
  in_fresh_process([&] {
    RuntimeVerification v = counting_verification();
    // Reports an optional runtime but hands over no verified package. Preparation must refuse this
    // instead of loading the path it was given.
    v.verify_active_runtime = [](const fs::path&, const fs::path&, bool) {
      return std::expected<WorkerRuntimeSelection, std::string>(WorkerRuntimeSelection{"/x", true, std::nullopt});
    };
    const WorkerRuntimeConfig runtime{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, root_.string(), true};
    EXPECT_EQ(prepare_worker_runtime(runtime, nullptr, v).error(), "optional runtime verification was not retained");

    v.verify_active_runtime = [&](const fs::path&, const fs::path&, bool) {
      return std::expected<WorkerRuntimeSelection, std::string>(WorkerRuntimeSelection{p.runtime_library, true, p});
    };
    // The fixture module is locked and loaded as the package's runtime, but it is no ONNX Runtime.
    const std::string failed = prepare_worker_runtime(runtime, nullptr, v).error();
    // Reaching initialisation proves that the preload before it succeeded. Only the start is
    // compared, because the rest of the text is the reason reported for the failed load.
    EXPECT_TRUE(failed.starts_with("ONNX Runtime initialization failed: Failed to load ONNX model: Failed to load "
                                   "ONNX Runtime DLL " +
                                   p.runtime_library.string() + ": "))
        << failed;
    // One count for two attempts: the first stopped before the content check, the second ran it
    // once.
    EXPECT_EQ(verifications_, 1);
  });
}

}  // namespace
}  // namespace kivo::app::runtime_preload_test
