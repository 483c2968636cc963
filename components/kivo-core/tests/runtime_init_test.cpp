// init_onnx_runtime fixes process-wide state: every case runs in a fresh process of its own
// (a re-executed test binary, so no runtime is loaded there yet).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core_test_support.h"
#include "kivo-core/session.h"
#include "kivo_test_paths.h"

namespace kivo::core::runtime_init_test {
namespace {

namespace fs = std::filesystem;

// Symlinks are resolved here because the refusal message is later compared with this exact path.
// canonical throws if the file does not exist, which would stop the test binary before any test
// runs.
const fs::path kLibrary = fs::canonical(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY);

// Folds success into the text "ok", so that success and failure can be compared the same way.
std::string error_of(const RvcResult<void>& result) { return result ? "ok" : result.error().display(); }

class InitOnnxRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process starts the test again from the beginning, so SetUp and the
    // lines before in_fresh_process run there too. Files a body needs must therefore be created
    // before that call. The child has its own process id and so its own folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    folder_ = fs::temp_directory_path() / ("kivo-ort-init-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

template <class Body>
void in_fresh_process(Body body) {
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InitOnnxRuntimeTest, WhatIsNotALibraryFileFixesNothing) {
  const fs::path not_a_library = folder_ / "libonnxruntime.so";
  std::ofstream(not_a_library) << "not a library";
  in_fresh_process([&] {
    // An existing directory gets the same answer as a missing path.
    EXPECT_EQ(error_of(init_onnx_runtime(folder_)),
              "Failed to load ONNX model: ONNX Runtime DLL not found: " + folder_.string());
    EXPECT_EQ(error_of(init_onnx_runtime(folder_ / "missing.so")),
              "Failed to load ONNX model: ONNX Runtime DLL not found: " + (folder_ / "missing.so").string());
    const std::string failed = error_of(init_onnx_runtime(not_a_library));
    EXPECT_TRUE(failed.starts_with("Failed to load ONNX model: Failed to load ONNX Runtime DLL " +
                                   not_a_library.string() + ": "))
        << failed;
    // This succeeds only if none of the three failed attempts above fixed the process to a
    // runtime.
    EXPECT_EQ(error_of(init_onnx_runtime(kLibrary)), "ok");
  });
}

TEST_F(InitOnnxRuntimeTest, OneLibraryPerProcessHoweverItsPathIsSpelt) {
  const fs::path link = folder_ / "linked.so";
  fs::create_symlink(kLibrary, link);
  const fs::path other = folder_ / "other.so";
  std::ofstream(other) << "another file";
  in_fresh_process([&] {
    EXPECT_EQ(error_of(init_onnx_runtime(link)), "ok");
    EXPECT_EQ(error_of(init_onnx_runtime(kLibrary.parent_path() / "." / kLibrary.filename())), "ok");
    // The first call passed the link, yet the message names its resolved target. The other file is
    // not a library either, but the refusal comes before any attempt to load it.
    EXPECT_EQ(error_of(init_onnx_runtime(other)),
              "Failed to load ONNX model: [ORT_RUNTIME_ALREADY_INITIALIZED] ONNX Runtime is already fixed to " +
                  kLibrary.string() + "; restart before selecting " + other.string());
    // Sessions run on the fixed runtime.
    auto session = create_session(testing::fixture("rmvpe_constant.onnx"), ExecutionBackend::Cpu,
                                  GpuPreference::CpuOnly, 0);
    EXPECT_TRUE(session.has_value()) << session.error().display();
  });
}

}  // namespace
}  // namespace kivo::core::runtime_init_test
