#pragma once
// Opening an installed optional runtime package and proving it is exactly what its signed
// manifest describes: every declared file present, a real file of the declared size and SHA-256,
// and nothing else in the tree.
//
//   auto package = read_installed_runtime_manifest(packs / "nvidia-cuda", "1.24.4-cu12-cudnn9.1");
//   if (package) load(package->onnx_runtime_library);
//
// Layout of <nvidia-cuda>/<version>: runtime-manifest.json, linux-x64/ (exactly the manifest's
// files) and licenses/ (exactly its licences). Names are compared in ASCII lower case, and each
// declared name may be met once in a listing: a second entry of the same lower-case name (possible
// on Linux file systems) is UndeclaredFile. Every file is read whole and hashed through one
// 65,536-byte buffer, so opening blocks for as long as reading the package takes. Read-only, no
// locks; any thread.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/inference/runtime_package/runtime_manifest.h"

namespace kivo::app {

// The program's own version, against which every package's range is checked.
inline constexpr std::string_view kRuntimeAppVersion = "1.4.0";
inline constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.so";

struct InstalledRuntimePackage {
  RuntimeManifest manifest;
  std::filesystem::path version_dir;           // canonical
  std::filesystem::path runtime_dir;           // canonical linux-x64
  std::filesystem::path onnx_runtime_library;  // canonical linux-x64/libonnxruntime.so
};

RuntimePackageResult<void> check_runtime_file_name(std::string_view name);
// 64 lower-case hexadecimal characters, or Io.
RuntimePackageResult<std::string> hash_runtime_file(const std::filesystem::path& path);

RuntimePackageResult<InstalledRuntimePackage> open_installed_runtime_package(
    const std::filesystem::path& root, std::string_view version, std::span<const TrustedRuntimeKey> keys);
RuntimePackageResult<InstalledRuntimePackage> open_installed_runtime_package(const std::filesystem::path& root,
                                                                             std::string_view version);
// Opens the package, then checks its range against the program's version.
RuntimePackageResult<InstalledRuntimePackage> read_installed_runtime_manifest(
    const std::filesystem::path& root, std::string_view version, std::span<const TrustedRuntimeKey> keys);
RuntimePackageResult<InstalledRuntimePackage> read_installed_runtime_manifest(const std::filesystem::path& root,
                                                                              std::string_view version);

RuntimePackageResult<void> verify_runtime_package_contents(const std::filesystem::path& runtime_dir,
                                                           std::span<const RuntimeManifestFile> files);
RuntimePackageResult<void> validate_runtime_package_directory(const std::filesystem::path& version_dir,
                                                              std::span<const RuntimeManifestLicense> licenses);

}  // namespace kivo::app
