// Opening and verifying an installed runtime package: declared files, sizes, digests, undeclared
// and doubled entries, the licences, the version directory and the range check.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/installed_runtime_package.h"
#include "config_test_support.h"
#include "kivo-base/sha256.h"
#include "runtime_package_test_support.h"

namespace kivo::app::installed_runtime_package_test {
namespace {

namespace fs = std::filesystem;
using K = RuntimePackageErrorKind;

// Names and contents of the libraries. The manifest and the files on disk are both built from this
// list, so a fresh package agrees with itself. The contents are short enough to count: "cuda
// runtime" is the 12 bytes that the size mismatch case expects.
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", "cuda provider"},
    {"libcudart.so.12", "cuda runtime"},
};
const std::string kLicense = "MIT licence text";

// Each test starts with a complete signed package on disk and then changes the disk, the manifest
// or the requested version. open() trusts just the key that signed it, so a refusal comes from the
// change and not from an unknown signer.
class InstalledRuntimePackageTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    root_ = folder_ / "nvidia-cuda";
    fs::create_directories(root_);
    version_dir_ = testing::write_runtime_package(root_, testing::runtime_manifest_for(kFiles, kLicense), kFiles, kLicense, key_);
  }
  // The default is the version that runtime_manifest_for() writes when it is given none; the two
  // have to stay equal, because a package whose manifest states another version is refused.
  RuntimePackageResult<InstalledRuntimePackage> open(std::string_view version = "1.24.4-cu12") {
    return read_installed_runtime_manifest(root_, version, keys_);
  }

  // Has to stay above keys_: members are initialised in order of declaration, and keys_ copies the
  // trusted half of this pair.
  testing::RuntimeKeyPair key_ = testing::make_runtime_key("kivo-test-signing-01");
  std::vector<TrustedRuntimeKey> keys_{key_.trusted};
  fs::path root_;
  fs::path version_dir_;
};

TEST_F(InstalledRuntimePackageTest, OpensAVerifiedPackage) {
  auto package = open();
  ASSERT_TRUE(package) << package.error().text();
  // The package reports resolved paths, so the expected ones are resolved too; otherwise a
  // temporary folder reached through a link would make them differ.
  EXPECT_EQ(package->version_dir, fs::canonical(version_dir_));
  EXPECT_EQ(package->runtime_dir, fs::canonical(version_dir_ / "linux-x64"));
  EXPECT_EQ(package->onnx_runtime_library, fs::canonical(version_dir_ / "linux-x64" / "libonnxruntime.so"));
  EXPECT_EQ(package->manifest.files.size(), kFiles.size());
  // The program's default list trusts no key.
  EXPECT_EQ(read_installed_runtime_manifest(root_, "1.24.4-cu12").error().text(),
            "untrusted runtime signing key: kivo-test-signing-01");
}

TEST_F(InstalledRuntimePackageTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // given the version directory
    // Compared as a prefix. The two doubled cases stop after the colon, because the order of a
    // directory listing decides which of the two names is reported.
    std::string error;
  };
  // Each case changes a valid package in one way, except "missing before extra", which has two
  // faults to fix which one is reported. The changed licence keeps its 16 bytes, so only the
  // digest can tell. An empty manifest falls under the size limit message, so zero length is
  // refused by that check as well.
  const std::vector<Case> cases{
      {"extra library", [](const fs::path& d) { testing::write_test_file(d / "linux-x64" / "readme.txt", "x"); },
       "undeclared runtime file: readme.txt"},
      {"folder in licenses", [](const fs::path& d) { fs::create_directories(d / "licenses" / "extra"); },
       "undeclared runtime file: extra"},
      {"library is a folder",
       [](const fs::path& d) {
         // The name stays right and only the kind of entry is wrong, which counts as undeclared
         // and not as missing.
         fs::remove(d / "linux-x64" / "libcudart.so.12");
         fs::create_directories(d / "linux-x64" / "libcudart.so.12");
       },
       "undeclared runtime file: libcudart.so.12"},
      {"library is a link to the same bytes",
       [](const fs::path& d) {
         // The link leads to bytes with the right size and digest, so content alone would pass.
         // The moved file is itself an extra entry in the version folder, yet the error names the
         // library, so the runtime folder is reported first.
         fs::rename(d / "linux-x64" / "libcudart.so.12", d / "copy");
         fs::create_symlink(d / "copy", d / "linux-x64" / "libcudart.so.12");
       },
       "undeclared runtime file: libcudart.so.12"},
      {"missing before extra",
       [](const fs::path& d) {
         // With both faults present the missing file must win: declared files are looked up before
         // extras are reported.
         fs::remove(d / "linux-x64" / "libcudart.so.12");
         testing::write_test_file(d / "linux-x64" / "readme.txt", "x");
       },
       "missing declared runtime file: libcudart.so.12"},
      {"one byte short", [](const fs::path& d) { testing::write_test_file(d / "linux-x64" / "libcudart.so.12", "cuda runtim"); },
       "runtime file size mismatch for libcudart.so.12: expected 12, got 11"},
      {"same size other bytes",
       [](const fs::path& d) { testing::write_test_file(d / "linux-x64" / "libcudart.so.12", "CUDA runtime"); },
       "runtime file hash mismatch for libcudart.so.12"},
      {"licence changed", [](const fs::path& d) { testing::write_test_file(d / "licenses" / "LICENSE.txt", "MIT licence tex!"); },
       "runtime file hash mismatch for LICENSE.txt"},
      {"licence missing", [](const fs::path& d) { fs::remove(d / "licenses" / "LICENSE.txt"); },
       "missing declared runtime file: LICENSE.txt"},
      {"notes in version folder", [](const fs::path& d) { testing::write_test_file(d / "notes.txt", "x"); },
       "undeclared runtime file: notes.txt"},
      {"doubled library",
       [](const fs::path& d) { testing::write_test_file(d / "linux-x64" / "LIBONNXRUNTIME.so", "unchecked"); },
       "undeclared runtime file: "},
      {"doubled runtime folder",
       [](const fs::path& d) { testing::write_test_file(d / "LINUX-X64" / "libonnxruntime.so", "unchecked"); },
       "undeclared runtime file: "},
      {"empty manifest", [](const fs::path& d) { testing::write_test_file(d / "runtime-manifest.json", ""); },
       "invalid manifest: installed runtime manifest exceeds its bounded size"},
      {"linked runtime folder",
       [](const fs::path& d) {
         // The real folder keeps all its files and is still reachable under its old name, so
         // nothing but the link can cause the refusal.
         fs::rename(d / "linux-x64", d.parent_path() / "moved");
         fs::create_directory_symlink(d.parent_path() / "moved", d / "linux-x64");
       },
       "invalid manifest: runtime directory must be a real directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package is rebuilt for every case; a change left from the one before could otherwise
    // cause the refusal.
    fs::remove_all(root_);
    fs::remove_all(folder_ / "moved");
    fs::create_directories(root_);
    version_dir_ = testing::write_runtime_package(root_, testing::runtime_manifest_for(kFiles, kLicense), kFiles, kLicense, key_);
    // Runs after the manifest is signed and written, so the cases that touch only other files meet
    // a manifest that is still valid.
    c.arrange(version_dir_);
    auto package = open();
    // Stops the whole test at the first package that is wrongly accepted, since there would be no
    // error to read below.
    ASSERT_FALSE(package);
    EXPECT_TRUE(package.error().text().starts_with(c.error)) << package.error().text();
  }
}

TEST_F(InstalledRuntimePackageTest, DoubledNameIsNamedAsListed) {
  testing::write_test_file(version_dir_ / "linux-x64" / "LIBONNXRUNTIME.so", "unchecked");
  auto package = open();
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().kind, K::UndeclaredFile);
  // Both spellings are the same name in lower case and either may be listed second. The detail
  // must carry the spelling found on disk, not the lowered one used for comparing.
  EXPECT_TRUE(package.error().detail == "LIBONNXRUNTIME.so" || package.error().detail == "libonnxruntime.so");
}

TEST_F(InstalledRuntimePackageTest, LetterCaseOfEntriesAndDigests) {
  // Lookups by name are exact on Linux; the listing compares in lower case; digests match in any case.
  fs::rename(version_dir_ / "linux-x64" / "libcudart.so.12", version_dir_ / "linux-x64" / "LIBCUDART.so.12");
  auto files = kFiles;
  auto manifest = testing::runtime_manifest_for(files, kLicense);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : manifest.files[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signing comes after the digest is changed, so that the signature is made for the manifest as
  // it now stands.
  testing::sign_runtime_manifest(manifest, key_);
  testing::write_test_file(version_dir_ / "runtime-manifest.json", write_runtime_manifest(manifest));
  auto contents = verify_runtime_package_contents(version_dir_ / "linux-x64", manifest.files);
  // The declared file is looked up by its own name, so a renamed one is missing ...
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error().text(), "missing declared runtime file: libcudart.so.12");
  // ... while the listing accepts other letter cases of declared names.
  fs::rename(version_dir_ / "linux-x64" / "LIBCUDART.so.12", version_dir_ / "linux-x64" / "libcudart.so.12");
  // One digest in this list is in upper case while the files are unchanged, so success here also
  // shows that digests are compared without regard to case.
  EXPECT_TRUE(verify_runtime_package_contents(version_dir_ / "linux-x64", manifest.files));
}

TEST_F(InstalledRuntimePackageTest, VersionsAndRange) {
  // Joined to the root, ".." would lead to the parent folder, so the version is refused as a name.
  EXPECT_EQ(open("..").error().text(), "invalid manifest: runtime package version is not a safe path segment");
  // The folder is now found under "1.2", but the manifest inside still states 1.24.4-cu12, so the
  // refusal comes from comparing the two.
  fs::rename(version_dir_, root_ / "1.2");
  EXPECT_EQ(read_installed_runtime_manifest(root_, "1.2", keys_).error().text(),
            "invalid manifest: runtime state and manifest package versions differ");

  auto manifest = testing::runtime_manifest_for(kFiles, kLicense, "2.0.0");
  manifest.app_version_range = "<1.4.0";
  testing::write_runtime_package(root_, manifest, kFiles, kLicense, key_);
  // Opening does not apply the app version range, while reading the manifest does: the same
  // package opens here and is refused below. The bound is strict, so 1.4.0 itself does not satisfy
  // <1.4.0.
  EXPECT_TRUE(open_installed_runtime_package(root_, "2.0.0", keys_));
  EXPECT_EQ(read_installed_runtime_manifest(root_, "2.0.0", keys_).error().text(),
            "app version 1.4.0 does not satisfy runtime requirement <1.4.0");
}

TEST_F(InstalledRuntimePackageTest, HashesLargeFilesInChunks) {
  // 65,536 * 3 + 17 is 196,625 bytes, so reading in chunks of 65,536 ends with a short one of 17.
  // Hashing the whole buffer instead of the bytes read would then give another digest.
  std::string big(65'536 * 3 + 17, '\0');
  // As 31 is odd, the low byte of i * 31 runs through all 256 values, zero included, so code that
  // stopped at a NUL would be caught.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  testing::write_test_file(folder_ / "big", big);
  // The expected digest is taken over the whole string in one call, so it does not depend on how
  // the file is split.
  EXPECT_EQ(*hash_runtime_file(folder_ / "big"), base::sha256_hex(base::sha256(big)));
  EXPECT_EQ(hash_runtime_file(folder_ / "none").error().kind, K::Io);
}

}  // namespace
}  // namespace kivo::app::installed_runtime_package_test
