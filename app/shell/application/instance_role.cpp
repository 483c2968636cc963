/*
 * Finds out whether another instance is running by asking the kernel about a lock on a file, and
 * falls back to the primary role when it cannot ask.
 */
#include "app/shell/application/instance_role.h"

#include <fcntl.h>

#include <string>

#include "kivo-base/unique_fd.h"

namespace kivo::app {

std::string_view serialized(InstanceRole role) { return role == InstanceRole::kPrimary ? "primary" : "secondary"; }

std::optional<std::filesystem::path> instance_lock_path(const platform::Paths& paths,
                                                        std::string_view bundle_identifier) {
  const auto folder = paths.runtime_dir();
  if (!folder) return std::nullopt;
  return *folder / (std::string(bundle_identifier) + "-sim.lock");
}

InstanceRole probe_instance_role(const std::optional<std::filesystem::path>& lock_file) {
  if (!lock_file) return InstanceRole::kPrimary;
  // Opening never creates the file, so the probe leaves nothing behind.
  base::UniqueFd file(::open(lock_file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.is_open()) return InstanceRole::kPrimary;
  // Zero-initialising matters: the open-file-description lock commands require l_pid to be 0.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  // A length of 0 reaches to the end of the file however large it is, so with start 0 the question
  // covers the whole file.
  probe.l_len = 0;
  if (::fcntl(file.get(), F_OFD_GETLK, &probe) != 0) return InstanceRole::kPrimary;
  // The kernel overwrites l_type with its answer: F_UNLCK when nothing conflicts, otherwise the
  // type of the blocking lock. If another instance holds a write lock, l_type stays F_WRLCK and
  // the role is secondary.
  return probe.l_type == F_UNLCK ? InstanceRole::kPrimary : InstanceRole::kSecondary;
}

}  // namespace kivo::app
