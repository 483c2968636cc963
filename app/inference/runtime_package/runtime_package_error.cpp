/*
 * Builds the error values of the runtime package code and turns them into display text. The helper
 * functions store a kind with its payload, and text() later chooses which fields to print from the
 * kind alone, so a payload placed in a field its kind doesn't print is silently lost.
 */
#include "app/inference/runtime_package/runtime_package_error.h"

#include <fmt/format.h>

#include "platform/registry_store.h"

namespace kivo::app {

std::string RuntimePackageError::text() const {
  using K = RuntimePackageErrorKind;
  // Every enumerator has a case and there is no default, so a compiler that warns about unhandled
  // enumerators can point at a newly added kind. The return after the switch covers a value
  // outside the enumeration.
  switch (kind) {
    case K::InvalidManifest: return "invalid manifest: " + detail;
    case K::UnsafeFileName: return "unsafe runtime filename: " + detail;
    case K::MissingFile: return "missing declared runtime file: " + detail;
    case K::UndeclaredFile: return "undeclared runtime file: " + detail;
    case K::FileSizeMismatch:
      return fmt::format("runtime file size mismatch for {}: expected {}, got {}", detail, expected, actual);
    case K::FileHashMismatch: return "runtime file hash mismatch for " + detail;
    case K::AppVersionUnsupported:
      // None of the helpers below sets `second`, so whoever reports this kind must fill it
      // directly, or the requirement prints as empty.
      return fmt::format("app version {} does not satisfy runtime requirement {}", detail, second);
    case K::ArchiveSizeMismatch:
      return fmt::format("runtime archive size mismatch: expected {}, got {}", expected, actual);
    case K::ArchiveHashMismatch: return "runtime archive hash mismatch";
    case K::ArchiveFormat: return "runtime archive format is invalid: " + detail;
    case K::UnsafeArchiveEntry: return "unsafe runtime archive entry: " + detail;
    case K::ArchiveEntryCountMismatch:
      return fmt::format("runtime archive entry count mismatch: expected {}, got {}", expected, actual);
    case K::ArchiveLimits: return "runtime archive exceeds safety limits: " + detail;
    case K::VersionExists: return "runtime package version already exists: " + detail;
    case K::PromotionFailed: return "runtime package promotion failed: " + detail;
    case K::UntrustedSigningKey: return "untrusted runtime signing key: " + detail;
    case K::InvalidSignature: return "runtime manifest signature is invalid";
    case K::ManifestCanonicalization: return "runtime manifest cannot be canonicalized: " + detail;
    case K::StateWrite: return "runtime selection state write failed: " + detail;
    case K::ManifestJson: return "runtime manifest JSON is invalid: " + detail;
    case K::Io: return "runtime package I/O error: " + detail;
  }
  return detail;
}

RuntimePackageError invalid_manifest(std::string message) {
  return RuntimePackageError{.kind = RuntimePackageErrorKind::InvalidManifest, .detail = std::move(message)};
}

RuntimePackageError package_error(RuntimePackageErrorKind kind, std::string detail) {
  return RuntimePackageError{.kind = kind, .detail = std::move(detail)};
}

// Only the three kinds that print both numbers suit this helper, and just FileSizeMismatch shows
// `name`. Both sizes share one type, so swapped arguments still compile: ArchiveEntryCountMismatch
// with 5 and 4 reads "expected 5, got 4".
RuntimePackageError size_mismatch(RuntimePackageErrorKind kind, std::string name, std::uint64_t expected,
                                  std::uint64_t actual) {
  return RuntimePackageError{.kind = kind, .detail = std::move(name), .expected = expected, .actual = actual};
}

RuntimePackageError io_errno(int error_number) {
  return package_error(RuntimePackageErrorKind::Io, platform::system_error_text(error_number));
}

RuntimePackageError io_error(const std::error_code& error) {
  // A number is an errno only in these two categories. In another, such as the iostream category,
  // value 1 would be misread as EPERM, so that category's own message is used.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return io_errno(error.value());
  }
  return package_error(RuntimePackageErrorKind::Io, error.message());
}

}  // namespace kivo::app
