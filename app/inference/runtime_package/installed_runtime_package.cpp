/*
 * Opens an installed package from the outside in: version name, root, version directory, signed
 * manifest, library directory contents, then the licences and the version directory's own listing.
 * Each step works on the canonical path or the manifest that an earlier step returned, and the
 * first failure ends the call with its own error. Files are checked from two sides:
 * check_declared_file proves that a declared entry is there and matches, and check_listing proves
 * that nothing else stands beside it. Nothing is kept between calls, so a result describes the
 * tree as it was while being read.
 */
#include "app/inference/runtime_package/installed_runtime_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "app/inference/runtime_package/app_version_range.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBufferBytes = 65'536;

RuntimePackageError undeclared(std::string name) {
  return package_error(RuntimePackageErrorKind::UndeclaredFile, std::move(name));
}

// One declared entry: its name as the manifest writes it, its size and digest.
struct DeclaredEntry {
  // The path is built from this exact spelling, so on a case-sensitive file system the file must
  // carry the manifest's own case, even though listings are compared in lower case.
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

// Runs the cheap checks first and the full read last: existence, kind of entry, location, size,
// then digest. Runtime files and licences both come through here, and `label` is handed to the
// path helpers to tell them apart. `base` must already be canonical, because the resolved file is
// compared with it.
RuntimePackageResult<void> check_declared_file(const fs::path& base, const DeclaredEntry& entry,
                                               std::string_view label) {
  const fs::path path = base / entry.name;
  struct stat info {};
  // lstat describes a link itself and not its target, which is what lets the next check see links
  // at all.
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOENT alone means the package is incomplete. Other failures, such as a denied permission,
    // stay I/O errors so they are not mistaken for a missing file.
    if (errno == ENOENT) return std::unexpected(package_error(RuntimePackageErrorKind::MissingFile, entry.name));
    return std::unexpected(io_errno(errno));
  }
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::unexpected(undeclared(entry.name));
  auto canonical = ensure_real_file(path, label);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto within = ensure_path_within(base, *canonical, label); !within) return within;
  // A file of 10 bytes declared as 12 is refused here, without the cost of hashing it.
  if (static_cast<std::uint64_t>(info.st_size) != entry.size_bytes) {
    return std::unexpected(size_mismatch(RuntimePackageErrorKind::FileSizeMismatch, entry.name, entry.size_bytes,
                                         static_cast<std::uint64_t>(info.st_size)));
  }
  auto digest = hash_runtime_file(path);
  if (!digest) return std::unexpected(digest.error());
  // The computed digest is lower case, while the manifest rules accept hexadecimal in either case,
  // so the declared one is lowered before the comparison.
  if (*digest != ascii_lowercase(entry.sha256)) {
    return std::unexpected(package_error(RuntimePackageErrorKind::FileHashMismatch, entry.name));
  }
  return {};
}

// Every entry of `dir` is a plain file whose lower-case name is declared, each name met once.
RuntimePackageResult<void> check_listing(const fs::path& dir, const std::set<std::string>& declared) {
  // The error_code forms of the iterator report failures through `error`, so they come back as Io
  // results and not as exceptions.
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return std::unexpected(io_error(error));
  std::set<std::string> seen;
  // A failed increment sets `error` and leaves the iterator at the end, so the loop stops just as
  // it does after the last entry. The check after the loop tells the two apart.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    struct stat info {};
    if (::lstat(entries->path().c_str(), &info) != 0) return std::unexpected(io_errno(errno));
    const std::string lower = ascii_lowercase(name);
    // The insert stands last so that it runs only for a declared plain entry. With `a.so`
    // declared, `A.so` passes first and is recorded as `a.so`; a following `a.so` then fails the
    // insert.
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode) || !declared.contains(lower) || !seen.insert(lower).second) {
      return std::unexpected(undeclared(name));
    }
  }
  if (error) return std::unexpected(io_error(error));
  return {};
}

}  // namespace

// Turns the yes-or-no name rule into a result that carries the refused name.
RuntimePackageResult<void> check_runtime_file_name(std::string_view name) {
  if (!is_safe_runtime_file_name(name)) {
    return std::unexpected(package_error(RuntimePackageErrorKind::UnsafeFileName, std::string(name)));
  }
  return {};
}

// Streams the file through SHA-256, so memory use does not grow with the file's size. An empty
// file is no error and gives the digest of zero bytes.
RuntimePackageResult<std::string> hash_runtime_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(io_errno(errno));
  std::vector<char> buffer(kHashBufferBytes);
  base::Sha256Stream stream;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal can interrupt a read before it delivers anything; the file position has not
      // moved, so the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (got == 0) break;
    // A read may deliver less than the buffer holds, so only the first `got` bytes are hashed; the
    // rest is left over from an earlier round.
    stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return base::sha256_hex(stream.finish());
}

// An empty `files` accepts only an empty directory, since the listing would then find every entry
// undeclared.
RuntimePackageResult<void> verify_runtime_package_contents(const fs::path& runtime_dir,
                                                           std::span<const RuntimeManifestFile> files) {
  auto base = ensure_real_directory(runtime_dir, "runtime directory");
  if (!base) return std::unexpected(base.error());
  std::set<std::string> declared;
  for (const auto& file : files) declared.insert(ascii_lowercase(file.name));
  for (const auto& file : files) {
    // The name is checked before it is joined to the directory: with std::filesystem, joining an
    // absolute name would discard `base` altogether.
    if (auto safe = check_runtime_file_name(file.name); !safe) return safe;
    if (auto checked = check_declared_file(*base, {file.name, file.size_bytes, file.sha256}, "runtime file"); !checked) {
      return checked;
    }
  }
  return check_listing(*base, declared);
}

// Checks the licence directory in full, but the version directory only one level deep: the library
// directory must be a folder here, and its contents are left to verify_runtime_package_contents.
// Licence names are joined to paths as given, so they must have passed validate_runtime_manifest,
// as they have when the package is opened below.
RuntimePackageResult<void> validate_runtime_package_directory(const fs::path& version_dir,
                                                              std::span<const RuntimeManifestLicense> licenses) {
  auto base = ensure_real_directory(version_dir, "runtime package directory");
  if (!base) return std::unexpected(base.error());
  constexpr std::string_view kLicenseLabel = "runtime license directory";
  // The licence directory has to exist even if `licenses` is empty.
  auto license_dir = ensure_real_directory(*base / kRuntimeLicensesDirName, kLicenseLabel);
  if (!license_dir) return std::unexpected(license_dir.error());
  if (auto within = ensure_path_within(*base, *license_dir, kLicenseLabel); !within) return within;
  std::set<std::string> declared;
  for (const auto& license : licenses) declared.insert(ascii_lowercase(license.file_name));
  for (const auto& license : licenses) {
    if (auto checked = check_declared_file(*license_dir, {license.file_name, license.size_bytes, license.sha256},
                                           "runtime license file");
        !checked) {
      return checked;
    }
  }
  if (auto listed = check_listing(*license_dir, declared); !listed) return listed;

  std::error_code error;
  fs::directory_iterator entries(*base, error);
  if (error) return std::unexpected(io_error(error));
  std::set<std::string> seen;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    struct stat info {};
    if (::lstat(entries->path().c_str(), &info) != 0) return std::unexpected(io_errno(errno));
    const std::string lower = ascii_lowercase(name);
    const bool folder = S_ISDIR(info.st_mode);
    const bool link = S_ISLNK(info.st_mode);
    // The kind of entry has to suit the name: a folder called runtime-manifest.json is refused,
    // and so is a plain file called licenses. The constants are compared with a lowered name, so
    // they must be lower case themselves.
    const bool fits = !link && ((lower == kRuntimeManifestFileName && !folder) ||
                                ((lower == kRuntimeLibraryDirName || lower == kRuntimeLicensesDirName) && folder));
    // This catches extra and doubled entries, not absent ones. A missing manifest or library
    // directory has already failed in open_installed_runtime_package.
    if (!fits || !seen.insert(lower).second) return std::unexpected(undeclared(name));
  }
  if (error) return std::unexpected(io_error(error));
  return {};
}

RuntimePackageResult<InstalledRuntimePackage> open_installed_runtime_package(const fs::path& root,
                                                                             std::string_view version,
                                                                             std::span<const TrustedRuntimeKey> keys) {
  // The version becomes a path segment below, so it is checked before any path is built from it.
  if (auto safe = check_runtime_version_segment(version); !safe) return std::unexpected(safe.error());
  auto canonical_root = ensure_real_directory(root, "runtime package root");
  if (!canonical_root) return std::unexpected(canonical_root.error());
  constexpr std::string_view kVersionLabel = "runtime package version directory";
  auto version_dir = ensure_real_directory(*canonical_root / version, kVersionLabel);
  if (!version_dir) return std::unexpected(version_dir.error());
  if (auto within = ensure_path_within(*canonical_root, *version_dir, kVersionLabel); !within) {
    return std::unexpected(within.error());
  }
  auto manifest = load_installed_manifest_file(*version_dir, keys);
  if (!manifest) return std::unexpected(manifest.error());
  // A validly signed manifest could still sit in another version's folder: one for 1.24.4 found
  // under 1.24.5 is refused here. The comparison is exact, including case.
  if (manifest->package_version != version) {
    return std::unexpected(invalid_manifest("runtime state and manifest package versions differ"));
  }
  constexpr std::string_view kRuntimeLabel = "runtime directory";
  auto runtime_dir = ensure_real_directory(*version_dir / kRuntimeLibraryDirName, kRuntimeLabel);
  if (!runtime_dir) return std::unexpected(runtime_dir.error());
  if (auto within = ensure_path_within(*version_dir, *runtime_dir, kRuntimeLabel); !within) {
    return std::unexpected(within.error());
  }
  // The manifest's lists can be relied on from here, since its signature and field rules were
  // checked while loading.
  if (auto contents = verify_runtime_package_contents(*runtime_dir, manifest->files); !contents) {
    return std::unexpected(contents.error());
  }
  if (auto directory = validate_runtime_package_directory(*version_dir, manifest->licenses); !directory) {
    return std::unexpected(directory.error());
  }
  constexpr std::string_view kLibraryLabel = "ONNX Runtime DLL";
  auto library = ensure_real_file(*runtime_dir / kRuntimeLibraryName, kLibraryLabel);
  if (!library) return std::unexpected(library.error());
  if (auto within = ensure_path_within(*runtime_dir, *library, kLibraryLabel); !within) {
    return std::unexpected(within.error());
  }
  // The moves come last because the checks above still read the manifest's lists and the paths.
  return InstalledRuntimePackage{std::move(*manifest), std::move(*version_dir), std::move(*runtime_dir),
                                 std::move(*library)};
}

RuntimePackageResult<InstalledRuntimePackage> open_installed_runtime_package(const fs::path& root,
                                                                             std::string_view version) {
  return open_installed_runtime_package(root, version, trusted_runtime_manifest_keys());
}

// The range is checked only after the whole package was read and hashed, so an incompatible
// package costs as much time as a usable one. Callers of open_installed_runtime_package get no
// range check.
RuntimePackageResult<InstalledRuntimePackage> read_installed_runtime_manifest(const fs::path& root,
                                                                              std::string_view version,
                                                                              std::span<const TrustedRuntimeKey> keys) {
  auto package = open_installed_runtime_package(root, version, keys);
  if (!package) return package;
  if (auto range = check_app_version_range(package->manifest.app_version_range, kRuntimeAppVersion); !range) {
    return std::unexpected(range.error());
  }
  return package;
}

RuntimePackageResult<InstalledRuntimePackage> read_installed_runtime_manifest(const fs::path& root,
                                                                              std::string_view version) {
  return read_installed_runtime_manifest(root, version, trusted_runtime_manifest_keys());
}

}  // namespace kivo::app
