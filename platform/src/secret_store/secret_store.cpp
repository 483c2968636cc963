#include "platform/secret_store.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <system_error>

#include "kivo-base/files.h"

namespace kivo::platform {
namespace {

// An access list beyond the mode bits is kept in these attributes; a file without one has none.
constexpr const char* kAccessListAttributes[] = {"system.posix_acl_access", "system.posix_acl_default"};

bool has_extended_access_list(const std::filesystem::path& path) {
  for (const char* name : kAccessListAttributes) {
    const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size >= 0) return true;
    // No attribute, or a file system without access lists: nothing beyond the mode bits.
    if (errno != ENODATA && errno != ENOTSUP) return true;
  }
  return false;
}

}  // namespace

bool is_owner_only(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return false;
  if (info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return false;
  return !has_extended_access_list(path);
}

std::expected<void, std::string> restrict_to_owner(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return std::unexpected(std::string("not a folder or file"));
  if (info.st_uid != ::geteuid()) return std::unexpected(std::string("owned by another user"));
  for (const char* name : kAccessListAttributes) {
    if (::lremovexattr(path.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
  }
  const mode_t mode = S_ISDIR(info.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  return {};
}

std::expected<OwnerOnlyDir, std::string> make_owner_only_dir(const std::filesystem::path& path) {
  struct stat info {};
  const bool existed = ::lstat(path.c_str(), &info) == 0;
  if (!existed) {
    std::error_code error;
    base::create_own_folders(path, error);
    if (error) return std::unexpected("unavailable: " + error.message());
    if (auto restricted = restrict_to_owner(path); !restricted) return std::unexpected(std::string("permissions"));
  }
  if (!is_owner_only(path) || !std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    return std::unexpected(std::string("permissions"));
  }
  return existed ? OwnerOnlyDir::kExisting : OwnerOnlyDir::kCreated;
}

std::expected<void, base::AtomicWriteError> write_owner_only_file(const std::filesystem::path& path,
                                                                  std::string_view bytes, std::uint64_t read_cap) {
  return base::write_file_atomic(path, bytes, 0600, read_cap);
}

}  // namespace kivo::platform
