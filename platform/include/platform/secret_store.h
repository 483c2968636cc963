#pragma once
// Owner-only storage for secrets (the control server's key, its paired clients, the account
// token): folders 0700 and files 0600 that belong to the effective user, never symbolic links,
// with no group or other permission and no POSIX access list beyond the mode bits.
//
//   if (auto made = make_owner_only_dir(dir); !made) return fail(made.error());
//   if (!is_owner_only(dir / "clients.json")) return fail("CONTROL_STORAGE_PERMISSIONS");
//   write_owner_only_file(dir / "clients.json", text, 32'768);
//
// Checks never repair: a folder or file that fails stays as it is. Blocking file work; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kivo-base/files.h"

namespace kivo::platform {

// The entry at `path` itself (links not followed) is a folder or regular file owned by the
// effective user, with no group or other permission bits and no extended access list.
bool is_owner_only(const std::filesystem::path& path);

// Restricts the entry at `path` (not a link) to its owner: 0700 for a folder, 0600 for a file,
// and removes an extended access list. Fails for a link, for an entry of another user, or with
// the system's text.
std::expected<void, std::string> restrict_to_owner(const std::filesystem::path& path);

// Whether make_owner_only_dir found the folder or made it.
enum class OwnerOnlyDir { kExisting, kCreated };

// Creates `path` with its missing parents when it is absent and restricts a folder it made; an
// existing folder is only checked. Errors: "unavailable: <text>" when it cannot be created,
// "permissions" when the folder fails the check.
std::expected<OwnerOnlyDir, std::string> make_owner_only_dir(const std::filesystem::path& path);

// Writes `bytes` atomically as a 0600 file (never more permissive while written).
std::expected<void, base::AtomicWriteError> write_owner_only_file(const std::filesystem::path& path,
                                                                  std::string_view bytes,
                                                                  std::uint64_t read_cap = base::kNoReadCap);

}  // namespace kivo::platform
