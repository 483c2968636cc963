// Installing a package archive into a version directory: the archive's shape, each entry's name,
// type, method, size and digest, the staging directory that is removed on failure, and what a
// failure does to the runtime state.

#include "app/gpu_runtime/runtime_setup/runtime_archive.h"

#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/config_test_support.h"
#include "app/tests/runtime_archive_test_support.h"

namespace kivo::app::runtime_archive_test {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

// Builds small zip archives with a signed manifest, damages them in one chosen way, and checks
// that install_runtime_archive yields either a complete version directory or an exact error text.
// The fixture's make signs the manifest over the final bytes, so a damaged archive still matches
// the package size and digest and the refusal has to come from a deeper rule. Its install then
// passes both to the installer, with root_ as the directory that must stay empty after a refusal.
// The last test leaves archives aside and feeds error values to settle_runtime_install_failure to
// see which state record it saves.
const std::string kVersion = "1.24.4-cu12-cudnn9.1";
// The archive entries and the manifest are both built from this list, so they agree unless a test
// changes one side. Lengths matter: "cuda runtime" is 12 bytes, the signed size that the size
// cases below rely on.
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", "cuda provider"},
    {"libcudart.so.12", "cuda runtime"},
};
const std::string kLicense = "MIT licence text";

// Four libraries and one licence make the five entries that the count mismatch texts expect. The
// licence comes last, so cases can replace it through back(), and it is stored while the rest are
// deflated, so a good archive covers both methods.
std::vector<ArchiveEntry> standard_entries() {
  std::vector<ArchiveEntry> entries;
  for (const auto& [name, content] : kFiles) entries.push_back({"linux-x64/" + name, content});
  entries.push_back({"licenses/LICENSE.txt", kLicense, ZIP_CM_STORE});
  return entries;
}

// Takes the wording from libzip itself, so the expectation does not depend on one release's text.
// The message is copied into a std::string before zip_error_fini, because the error object owns
// the memory that zip_error_strerror returns.
std::string libzip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

class RuntimeArchiveTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    root_ = folder_ / "runtime-packs" / "nvidia-cuda";
    fs::create_directories(root_);
    // The archive lies next to root_, not inside it, so root_entries shows what the installer made
    // and nothing else.
    archive_ = folder_ / "runtime-packs" / ".runtime-download-1.part";
  }

  // Writes the archive, applies `patch` to its bytes, and returns the manifest that vouches for
  // the result.
  std::string make(const std::vector<ArchiveEntry>& entries, const std::string& comment = "",
                   const std::function<void(std::string&)>& patch = {}) {
    // The order is write, patch, then sign: manifest_for_archive reads the file back and records
    // its length and SHA-256. Signed before the patch, the manifest would describe other bytes
    // than the ones installed.
    testing::write_zip(archive_, entries, comment);
    // An empty std::function tests false, and calling it would throw std::bad_function_call, so {}
    // in a case means no patch.
    if (patch) {
      std::string bytes = testing::read_bytes(archive_);
      patch(bytes);
      testing::write_bytes(archive_, bytes);
    }
    return testing::manifest_for_archive(archive_, kFiles, kLicense, key_, kVersion);
  }

  RuntimePackageResult<InstalledRuntimeArchive> install(const std::string& manifest) {
    return install_runtime_archive(root_, archive_, manifest, "1.4.0", keys_);
  }

  // directory_iterator leaves out just "." and "..", so a hidden staging directory would be listed
  // too. Its order is unspecified, which does no harm here because the tests expect one name or
  // none.
  std::vector<std::string> root_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
    return names;
  }

  testing::RuntimeKeyPair key_ = testing::make_runtime_key("kivo-test-signing-01");
  // Has to stay below key_: members are initialised in declaration order and this initialiser
  // reads key_.
  std::vector<TrustedRuntimeKey> keys_{key_.trusted};
  fs::path root_;
  fs::path archive_;
};

TEST_F(RuntimeArchiveTest, InstallsAVerifiedTreeAndLeavesNoStaging) {
  const std::string manifest = make(standard_entries());
  auto installed = install(manifest);
  ASSERT_TRUE(installed) << installed.error().text();
  // The installer's paths are compared in canonical form; if the temporary folder were reached
  // through a symbolic link, the same directory would otherwise be spelled in two ways.
  const fs::path version_dir = fs::canonical(root_) / kVersion;
  EXPECT_EQ(installed->version_dir, version_dir);
  EXPECT_EQ(installed->runtime_dir, version_dir / "linux-x64");
  EXPECT_EQ(installed->manifest.package_version, kVersion);
  // The stored manifest must be the very bytes that were passed in, not a rewritten equivalent.
  EXPECT_EQ(testing::read_bytes(version_dir / "runtime-manifest.json"), manifest);
  for (const auto& [name, content] : kFiles) EXPECT_EQ(testing::read_bytes(version_dir / "linux-x64" / name), content);
  EXPECT_EQ(testing::read_bytes(version_dir / "licenses" / "LICENSE.txt"), kLicense);
  EXPECT_EQ(root_entries(), std::vector<std::string>{kVersion});
  // The archive itself is the install task's to remove.
  EXPECT_TRUE(fs::exists(archive_));
}

TEST_F(RuntimeArchiveTest, RefusedArchivesLeaveNothingBehind) {
  // Changes a fresh copy of the standard entries, so nothing carries over from one case to the
  // next.
  const auto with = [](std::function<void(std::vector<ArchiveEntry>&)> change) {
    auto entries = standard_entries();
    change(entries);
    return entries;
  };
  const std::string format = "runtime archive format is invalid: ";
  const std::string unsafe = "unsafe runtime archive entry: ";
  const std::string not_allowed = unsafe + "entry type, path, encryption, or compression is not allowed";
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string comment;
    // Edits the finished bytes for archives that libzip will not write. zip_file_add refuses a
    // name already present unless told to overwrite, so the duplicate case adds libcudart.so.XX
    // and renames it to libcudart.so.12 afterwards; both have 15 characters, so no offset in the
    // zip moves.
    std::function<void(std::string&)> patch;
    // The exact text shows which rule refused. A stated size of 99 against a signed 12 fails on
    // the numbers alone. For 4096 bytes patched to claim 12, header and manifest agree and the
    // excess shows while inflating; "cuda", 4 bytes claiming 12, is the reverse. "CUDA runtime"
    // has 12 bytes, so just its digest differs.
    std::string expected;
  };
  // The entry count is checked ahead of the names: an extra manifest entry gives 6 against 5,
  // while the same name in place of the licence keeps 5 and reaches the undeclared-entry rule.
  // Likewise linux-x64/../x resolves to x, still inside, and is merely undeclared, but
  // linux-x64/../../x climbs one level above the top and is refused as a path.
  const std::vector<Case> cases = {
      {"a comment", standard_entries(), "made by hand", {}, format + "ZIP comments or trailing data are not allowed"},
      {"trailing bytes", standard_entries(), "", [](std::string& b) { b += "tail"; },
       format + "ZIP comments or trailing data are not allowed"},
      {"a directory entry", with([](auto& e) { e.insert(e.begin(), ArchiveEntry{"linux-x64/", "", 0, {}, true}); }), "", {},
       "runtime archive entry count mismatch: expected 5, got 6"},
      {"the manifest as an extra entry", with([](auto& e) { e.push_back({"runtime-manifest.json", "{}"}); }), "", {},
       "runtime archive entry count mismatch: expected 5, got 6"},
      {"the manifest in place of a licence", with([](auto& e) { e.back().name = "runtime-manifest.json"; }), "", {},
       unsafe + "archive contains an undeclared entry"},
      {"capitals in the prefix", with([](auto& e) { e[0].name = "LINUX-X64/libonnxruntime.so"; }), "", {},
       unsafe + "archive contains an undeclared entry"},
      {"a path through a parent that stays inside", with([](auto& e) { e[0].name = "linux-x64/../x"; }), "", {},
       unsafe + "archive contains an undeclared entry"},
      {"a path that climbs out", with([](auto& e) { e[0].name = "linux-x64/../../x"; }), "", {}, not_allowed},
      {"an absolute path", with([](auto& e) { e[0].name = "/linux-x64/libonnxruntime.so"; }), "", {}, not_allowed},
      {"bzip2", with([](auto& e) { e[0].method = ZIP_CM_BZIP2; }), "", {}, format + libzip_text(ZIP_ER_COMPNOTSUPP)},
      {"a link entry", with([](auto& e) { e[3].unix_mode = 0120777; }), "", {}, not_allowed},
      {"a directory in place of a file", with([](auto& e) { e[3] = ArchiveEntry{"linux-x64/libcudart.so.12/", "", 0, {}, true}; }),
       "", {}, not_allowed},
      {"duplicate names",
       with([](auto& e) { e.back() = ArchiveEntry{"linux-x64/libcudart.so.XX", "cuda runtime"}; }), "",
       [](std::string& b) { testing::replace_all(b, "libcudart.so.XX", "libcudart.so.12"); },
       unsafe + "archive contains duplicate entry names"},
      {"a size the directory states otherwise", standard_entries(), "",
       [](std::string& b) { testing::patch_stated_size(b, "linux-x64/libcudart.so.12", 99); },
       "runtime file size mismatch for linux-x64/libcudart.so.12: expected 12, got 99"},
      {"an entry inflating past its size", with([](auto& e) { e[3].content = std::string(4096, 'x'); }), "",
       [](std::string& b) { testing::patch_stated_size(b, "linux-x64/libcudart.so.12", 12); },
       "runtime archive exceeds safety limits: entry expanded beyond its signed size"},
      {"an entry ending early", with([](auto& e) { e[3].content = "cuda"; }), "",
       [](std::string& b) { testing::patch_stated_size(b, "linux-x64/libcudart.so.12", 12); },
       "runtime archive exceeds safety limits: entry ended before its signed size"},
      {"other content of the signed size", with([](auto& e) { e[3].content = "CUDA runtime"; }), "", {},
       "runtime file hash mismatch for libcudart.so.12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string manifest = make(c.entries, c.comment, c.patch);
    auto installed = install(manifest);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), c.expected);
    // The streamed message is evaluated on failure alone, when the list has at least one name, so
    // front() is never called on an empty list.
    EXPECT_TRUE(root_entries().empty()) << "left behind: " << root_entries().front();
  }
}

// One manifest, made for the good archive, serves all the blocks while the file at archive_
// changes under it. The blocks share their folder: the version directory made in the third is
// still there in the fourth, which therefore also shows that the archive's type is looked at
// before the version.
TEST_F(RuntimeArchiveTest, SizeAndVersionRefusalsComeBeforeAnyExtraction) {
  const std::string manifest = make(standard_entries());
  const std::string bytes = testing::read_bytes(archive_);
  {
    SCOPED_TRACE("one byte short");
    testing::write_bytes(archive_, bytes.substr(0, bytes.size() - 1));
    auto installed = install(manifest);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "runtime archive size mismatch: expected " + std::to_string(bytes.size()) +
                                            ", got " + std::to_string(bytes.size() - 1));
  }
  {
    SCOPED_TRACE("past 4 GiB, as a sparse file: refused before it is hashed");
    testing::write_bytes(archive_, "");
    // Extends the empty file to 4,294,967,296 + 1 bytes without writing any. The manifest states a
    // far smaller size, yet the 4 GiB text is expected, so the limit comes before the size
    // comparison.
    ASSERT_EQ(::truncate(archive_.c_str(), 4'294'967'297), 0);
    auto installed = install(manifest);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "runtime archive exceeds safety limits: archive exceeds 4 GiB");
  }
  {
    SCOPED_TRACE("a version that exists");
    testing::write_bytes(archive_, bytes);
    // An empty directory is enough for the version to count as present, and the refusal must
    // neither fill nor remove it.
    fs::create_directory(root_ / kVersion);
    auto installed = install(manifest);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "runtime package version already exists: " + kVersion);
    EXPECT_EQ(root_entries(), std::vector<std::string>{kVersion});
    EXPECT_TRUE(fs::is_empty(root_ / kVersion));
  }
  {
    SCOPED_TRACE("a folder in place of the archive");
    fs::remove(archive_);
    fs::create_directory(archive_);
    auto installed = install(manifest);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "undeclared runtime file: .runtime-download-1.part");
  }
}

TEST_F(RuntimeArchiveTest, AFailedInstallSettlesTheStateByItsKind) {
  // The record the failing install had reached; from here both outcomes in the table, back to
  // absent and quarantined, can be saved.
  RuntimeSelectionState verifying;
  verifying.state = RuntimePackageState::verifying;
  verifying.selected_package_version = kVersion;
  const fs::path state_path = folder_ / "runtime-packs" / "runtime-state.json";
  struct Case {
    const char* name;
    RuntimePackageError error;
    fs::path path;
    InstallRecoveryFailure outcome;
    // Empty when no record may be on disk afterwards.
    std::optional<RuntimePackageState> saved;
    std::optional<std::string> failure_code;
  };
  // I/O and promotion failures say nothing against the package, so the record goes back to absent.
  // A digest mismatch does, so it ends quarantined with a failure code. In the last case the
  // parent folder does not exist, the save cannot succeed, and the outcome names the failed commit
  // in place of the digest.
  const Case cases[] = {
      {"an I/O error", package_error(RuntimePackageErrorKind::Io, "disk"), state_path,
       {true, RuntimeInstallRecoveryCode::TransientIo}, RuntimePackageState::absent, std::nullopt},
      {"a failed promotion", package_error(RuntimePackageErrorKind::PromotionFailed, "busy"), state_path,
       {true, RuntimeInstallRecoveryCode::TransientIo}, RuntimePackageState::absent, std::nullopt},
      {"a digest mismatch", package_error(RuntimePackageErrorKind::FileHashMismatch, "a.so"), state_path,
       {false, RuntimeInstallRecoveryCode::ArtifactRejected}, RuntimePackageState::quarantined,
       "OPTIONAL_RUNTIME_INSTALL_REJECTED"},
      {"a save that fails", package_error(RuntimePackageErrorKind::FileHashMismatch, "a.so"),
       folder_ / "missing" / "runtime-state.json", {true, RuntimeInstallRecoveryCode::StateCommitFailed}, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the record of the previous case, which could otherwise pass for one that this case
    // failed to save.
    fs::remove(state_path);
    EXPECT_EQ(settle_runtime_install_failure(c.path, verifying, c.error), c.outcome);
    if (!c.saved) {
      EXPECT_FALSE(fs::exists(c.path));
      continue;
    }
    auto saved = RuntimeSelectionState::load(state_path);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->state, *c.saved);
    EXPECT_EQ(saved->failure_code, c.failure_code);
  }
  {
    SCOPED_TRACE("a refused transition writes nothing");
    fs::remove(state_path);
    // No version is set on this record, unlike verifying above. The same mismatch still comes back
    // as ArtifactRejected, so the caller learns the cause although no quarantine is recorded.
    const RuntimeSelectionState absent;
    EXPECT_EQ(settle_runtime_install_failure(state_path, absent,
                                             package_error(RuntimePackageErrorKind::FileHashMismatch, "a.so")),
              (InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::ArtifactRejected}));
    EXPECT_FALSE(fs::exists(state_path));
  }
}

}  // namespace
}  // namespace kivo::app::runtime_archive_test
