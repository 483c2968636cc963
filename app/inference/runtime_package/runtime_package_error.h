#pragma once
// The one error of the optional GPU runtime package code: the state file, the folder and path
// checks, manifests, installed packages and archives. Every value has a fixed English text.
//
//   std::expected<void, RuntimePackageError> checked = ensure_real_file(path, "runtime selection state");
//   if (!checked) log(checked.error().text());  // "invalid manifest: runtime selection state must be a real file"
//
// Plain values; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace kivo::app {

enum class RuntimePackageErrorKind : std::uint8_t {
  InvalidManifest,
  UnsafeFileName,
  MissingFile,
  UndeclaredFile,
  FileSizeMismatch,
  FileHashMismatch,
  AppVersionUnsupported,
  ArchiveSizeMismatch,
  ArchiveHashMismatch,
  ArchiveFormat,
  UnsafeArchiveEntry,
  ArchiveEntryCountMismatch,
  ArchiveLimits,
  VersionExists,
  PromotionFailed,
  UntrustedSigningKey,
  InvalidSignature,
  ManifestCanonicalization,
  StateWrite,
  ManifestJson,
  Io,
};

struct RuntimePackageError {
  RuntimePackageErrorKind kind = RuntimePackageErrorKind::InvalidManifest;
  // The string payload: a message, a file or entry name, a version, a key id; for
  // AppVersionUnsupported the application version; for Io the system's text.
  std::string detail{};
  // AppVersionUnsupported: the requirement.
  std::string second{};
  // FileSizeMismatch, ArchiveSizeMismatch, ArchiveEntryCountMismatch: expected and actual.
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;

  // The display text of the variant, e.g. "runtime file size mismatch for a.so: expected 100, got 99".
  std::string text() const;

  friend bool operator==(const RuntimePackageError&, const RuntimePackageError&) = default;
};

template <class T>
using RuntimePackageResult = std::expected<T, RuntimePackageError>;

RuntimePackageError invalid_manifest(std::string message);
RuntimePackageError package_error(RuntimePackageErrorKind kind, std::string detail = {});
RuntimePackageError size_mismatch(RuntimePackageErrorKind kind, std::string name, std::uint64_t expected,
                                  std::uint64_t actual);
// Io with the system's text for the error: strerror, " (0x" and the number as 8 upper-case hex digits ")".
RuntimePackageError io_error(const std::error_code& error);
RuntimePackageError io_errno(int error_number);

}  // namespace kivo::app
