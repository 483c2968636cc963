// The runtime package errors' texts, the path checks, the storage folders, the package layout
// check and the removal of a package tree.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/runtime_package_error.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "config_test_support.h"

namespace kivo::app::runtime_package_paths_test {
namespace {

namespace fs = std::filesystem;
using K = RuntimePackageErrorKind;

void write_file(const fs::path& path, std::size_t size = 1) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A package tree: the manifest, `libraries` files in linux-x64 and one licence.
void make_package(const fs::path& dir, std::size_t libraries = 2) {
  write_file(dir / "runtime-manifest.json", 10);
  for (std::size_t i = 0; i < libraries; ++i) write_file(dir / "linux-x64" / ("lib" + std::to_string(i) + ".so"));
  write_file(dir / "licenses" / "LICENSE.txt");
}

TEST(RuntimePackageErrorTest, DisplayTexts) {
  struct Case {
    RuntimePackageError error;
    std::string text;
  };
  const std::vector<Case> cases{
      {invalid_manifest("runtime package state transition is not allowed"),
       "invalid manifest: runtime package state transition is not allowed"},
      {invalid_manifest("runtime package root must be a real directory"),
       "invalid manifest: runtime package root must be a real directory"},
      {package_error(K::ManifestJson, "expected value at line 1 column 1"),
       "runtime manifest JSON is invalid: expected value at line 1 column 1"},
      {package_error(K::ArchiveHashMismatch), "runtime archive hash mismatch"},
      {package_error(K::InvalidSignature), "runtime manifest signature is invalid"},
      {size_mismatch(K::FileSizeMismatch, "libonnxruntime.so", 100, 99),
       "runtime file size mismatch for libonnxruntime.so: expected 100, got 99"},
      {size_mismatch(K::ArchiveSizeMismatch, "", 5, 6), "runtime archive size mismatch: expected 5, got 6"},
      {size_mismatch(K::ArchiveEntryCountMismatch, "", 17, 18), "runtime archive entry count mismatch: expected 17, got 18"},
      {RuntimePackageError{.kind = K::AppVersionUnsupported, .detail = "1.4.0", .second = "<1.4.0"},
       "app version 1.4.0 does not satisfy runtime requirement <1.4.0"},
      {package_error(K::FileHashMismatch, "a.so"), "runtime file hash mismatch for a.so"},
      {package_error(K::UntrustedSigningKey, "k1"), "untrusted runtime signing key: k1"},
      {io_errno(ENOENT), "runtime package I/O error: No such file or directory (0x00000002)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

class RuntimePathsTest : public testing::TempFolderTest {};

TEST_F(RuntimePathsTest, RealEntriesAndLinks) {
  fs::create_directories(folder_ / "real");
  write_file(folder_ / "file");
  fs::create_directory_symlink(folder_ / "real", folder_ / "runtime-packs");
  fs::create_symlink(folder_ / "file", folder_ / "runtime-state.json");

  auto dir = ensure_real_directory(folder_ / "real", "runtime package root");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::canonical(folder_ / "real"));
  EXPECT_TRUE(ensure_real_file(folder_ / "file", "runtime selection state"));

  auto linked = ensure_real_directory(folder_ / "runtime-packs", "runtime package root");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "invalid manifest: runtime package root must be a real directory");
  EXPECT_EQ(optional_runtime_root(folder_ / "runtime-packs").error(), "optional runtime root is invalid");

  auto linked_file = ensure_real_file(folder_ / "runtime-state.json", "runtime selection state");
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error().text(), "invalid manifest: runtime selection state must be a real file");
  EXPECT_EQ(ensure_real_file(folder_ / "real", "runtime selection state").error().detail,
            "runtime selection state must be a real file");
  EXPECT_EQ(ensure_real_directory(folder_ / "file", "x").error().detail, "x must be a real directory");
  EXPECT_EQ(ensure_real_directory(folder_ / "missing", "x").error().kind, K::Io);
}

TEST_F(RuntimePathsTest, PathWithinIsDirectChildOnly) {
  const fs::path root = folder_ / "root";
  EXPECT_TRUE(ensure_path_within(root, root / "a", "label"));
  auto deep = ensure_path_within(root, root / "a" / "b", "label");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "invalid manifest: label escapes its verified parent directory");
  EXPECT_FALSE(ensure_path_within(root, folder_ / "ROOT" / "a", "label"));
  EXPECT_FALSE(ensure_path_within(root, "a", "label"));
  EXPECT_FALSE(ensure_path_within(root, root, "label"));
}

TEST_F(RuntimePathsTest, VersionSegments) {
  for (const char* good : {"1.20.0", "1.20.0-cuda12_x", "a"}) EXPECT_TRUE(check_runtime_version_segment(good)) << good;
  for (const char* bad : {"", ".", "..", "1/2", "1\\2", "1 2", "é"}) {
    auto checked = check_runtime_version_segment(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().detail, "runtime package version is not a safe path segment");
  }
}

TEST_F(RuntimePathsTest, RuntimeRoots) {
  fs::create_directories(folder_ / "Runtime-Packs");
  EXPECT_EQ(optional_runtime_root(folder_ / "Runtime-Packs").error(), "optional runtime root is invalid");
  EXPECT_EQ(maintenance_runtime_root(folder_ / "Runtime-Packs").error(),
            (MaintenanceFailure{false, RuntimeMaintenanceCode::InvalidState}));
  EXPECT_EQ(maintenance_runtime_root(folder_ / "runtime-packs").error(),
            (MaintenanceFailure{true, RuntimeMaintenanceCode::StorageFailure}));
  fs::create_directories(folder_ / "runtime-packs");
  EXPECT_EQ(*optional_runtime_root(folder_ / "runtime-packs"), fs::canonical(folder_ / "runtime-packs"));
  EXPECT_TRUE(maintenance_runtime_root(folder_ / "runtime-packs"));

  auto dir = runtime_packs_dir(testing::paths_under(folder_));
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, folder_ / "data" / "daze.marlquist.app" / "runtime-packs");
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(RuntimePathsTest, StorageOnFreshProfile) {
  const fs::path packs = folder_ / "data" / "daze.marlquist.app" / "runtime-packs";
  auto dirs = runtime_package_storage_dir(packs);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->packs_root, fs::canonical(packs));
  EXPECT_EQ(dirs->nvidia_root, fs::canonical(packs / "nvidia-cuda"));
  EXPECT_TRUE(runtime_package_storage_dir(packs));  // a second call finds both

  EXPECT_EQ(runtime_package_storage_dir(folder_ / "other").error(),
            (InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidStorage}));
  fs::create_directories(folder_ / "elsewhere");
  fs::create_directories(folder_ / "p2");
  fs::create_directory_symlink(folder_ / "elsewhere", folder_ / "p2" / "runtime-packs");
  EXPECT_EQ(runtime_package_storage_dir(folder_ / "p2" / "runtime-packs").error(),
            (InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidStorage}));
}

TEST_F(RuntimePathsTest, PackageLayout) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases{
      {"package", [](const fs::path&) {}, ""},
      {"capitals",
       [](const fs::path& d) {
         fs::rename(d / "linux-x64", d / "LINUX-X64");
         fs::rename(d / "runtime-manifest.json", d / "Runtime-Manifest.JSON");
       },
       ""},
      {"extra file", [](const fs::path& d) { write_file(d / "notes.txt"); }, "undeclared runtime file: notes.txt"},
      {"manifest at limit", [](const fs::path& d) { write_file(d / "runtime-manifest.json", 1'048'576); }, ""},
      {"manifest over limit", [](const fs::path& d) { write_file(d / "runtime-manifest.json", 1'048'577); },
       "undeclared runtime file: runtime-manifest.json"},
      {"manifest folder",
       [](const fs::path& d) {
         fs::remove(d / "runtime-manifest.json");
         fs::create_directories(d / "runtime-manifest.json");
       },
       "undeclared runtime file: runtime-manifest.json"},
      {"folder in linux-x64", [](const fs::path& d) { fs::create_directories(d / "linux-x64" / "sub"); },
       "undeclared runtime file: sub"},
      {"link in linux-x64", [](const fs::path& d) { fs::create_symlink("/etc/hostname", d / "linux-x64" / "l.so"); },
       "undeclared runtime file: l.so"},
      {"file as linux-x64",
       [](const fs::path& d) {
         fs::remove_all(d / "linux-x64");
         write_file(d / "linux-x64");
       },
       "undeclared runtime file: linux-x64"},
      {"linked licenses",
       [](const fs::path& d) {
         fs::remove_all(d / "licenses");
         fs::create_directory_symlink("/tmp", d / "licenses");
       },
       "undeclared runtime file: licenses"},
      {"unsafe name", [](const fs::path& d) { write_file(d / "licenses" / "a:b"); }, "unsafe runtime filename: a:b"},
      {"193 files", [](const fs::path& d) { make_package(d, 191); }, ""},
      {"194 files", [](const fs::path& d) { make_package(d, 192); },
       "runtime archive exceeds safety limits: install staging contains too many files"},
      {"doubled library", [](const fs::path& d) { write_file(d / "LINUX-X64" / "libonnxruntime.so"); },
       "undeclared runtime file: "},
      {"doubled manifest", [](const fs::path& d) { write_file(d / "RUNTIME-MANIFEST.json"); },
       "undeclared runtime file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder_ / c.name;
    make_package(dir);
    c.arrange(dir);
    auto checked = check_runtime_package_layout(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().text().starts_with(c.error)) << checked.error().text();
    }
  }
}

TEST_F(RuntimePathsTest, DoubledNamesNameTheSecondEntryAsListed) {
  const fs::path dir = folder_ / "pkg";
  make_package(dir);
  write_file(dir / "LINUX-X64" / "libonnxruntime.so");
  auto checked = check_runtime_package_layout(dir);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, K::UndeclaredFile);
  // Whichever of the two the listing meets second is named, spelled as on disk.
  EXPECT_TRUE(checked.error().detail == "LINUX-X64" || checked.error().detail == "linux-x64") << checked.error().detail;
}

TEST_F(RuntimePathsTest, RemovePackageDir) {
  const fs::path root = folder_ / "nvidia-cuda";
  make_package(root / "1.0.0");
  ASSERT_TRUE(remove_runtime_package_dir(fs::canonical(root), root / "1.0.0"));
  EXPECT_TRUE(fs::is_empty(root));

  make_package(root / "2.0.0");
  fs::create_directory_symlink(folder_, root / "2.0.0" / "licenses" / "link");
  EXPECT_EQ(remove_runtime_package_dir(fs::canonical(root), root / "2.0.0").error(),
            (MaintenanceFailure{false, RuntimeMaintenanceCode::UnsafePackageLayout}));
  EXPECT_TRUE(fs::exists(root / "2.0.0" / "licenses" / "LICENSE.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "nvidia-cuda"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  make_package(folder_ / "outside");
  EXPECT_EQ(remove_runtime_package_dir(fs::canonical(root), folder_ / "outside").error(),
            (MaintenanceFailure{false, RuntimeMaintenanceCode::UnsafePackageLayout}));
  EXPECT_TRUE(fs::exists(folder_ / "outside" / "runtime-manifest.json"));
}

TEST_F(RuntimePathsTest, StagingGuardDeletesTree) {
  make_package(folder_ / ".install-x");
  { StagingDirRemoval guard(folder_ / ".install-x"); }
  EXPECT_FALSE(fs::exists(folder_ / ".install-x"));
  make_package(folder_ / ".install-y");
  {
    StagingDirRemoval guard(folder_ / ".install-y");
    guard.release();
  }
  EXPECT_TRUE(fs::exists(folder_ / ".install-y"));
}

}  // namespace
}  // namespace kivo::app::runtime_package_paths_test
