#include "app/base/config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kSettingsFileMode = 0600;
constexpr std::size_t kCopyDigestHexDigits = 12;

// Files whose last load failed; guarded by its own lock because voices.json is saved under another
// lock than config.json.
class UnreadableFiles {
 public:
  void add(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path.lexically_normal());
  }
  void remove(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path.lexically_normal());
  }
  bool contains(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return paths_.contains(path.lexically_normal());
  }

 private:
  std::mutex mutex_;
  std::set<fs::path> paths_;
};

UnreadableFiles& unreadable_files() {
  static UnreadableFiles files;
  return files;
}

// "config" for "config.json"; a name without a dot, or whose only dot leads, is its own stem.
std::string file_stem(const fs::path& name) { return name.stem().string(); }

void prune_copies(const fs::path& folder, std::string_view prefix) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  for (const fs::directory_entry& entry : entries) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code time_error;
    copies.emplace_back(entry.last_write_time(time_error), entry.path());
  }
  if (copies.size() <= UNREADABLE_COPY_LIMIT) return;
  std::ranges::sort(copies);
  for (std::size_t i = 0; i + UNREADABLE_COPY_LIMIT < copies.size(); ++i) {
    std::error_code remove_error;
    fs::remove(copies[i].second, remove_error);
  }
}

// At most `cap` bytes from the start of the regular file at `path`. Anything else (a FIFO without
// a writer, a device such as /dev/zero behind a link, a folder) is refused before a read could
// wait or run on without end.
base::Result<std::string> read_head_of_regular_file(const fs::path& path, std::uint64_t cap) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_open()) return base::fail(fmt::format("could not open the file: {}", std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return base::fail(fmt::format("could not read the file: {}", std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return base::fail("not a regular file");
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < cap) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, cap - bytes.size()));
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(fmt::format("could not read the file: {}", std::strerror(errno)));
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

const char* file_type_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// What stands at `path` when it is neither a regular file (a link to one included), nor a folder,
// nor nothing: such a thing holds no settings to keep ("a FIFO", "a link to a character device",
// "a link that leads nowhere"). The rename that publishes the new file replaces it (a link itself,
// never what it points to).
std::optional<std::string> settings_holder_without_settings(const fs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return std::nullopt;
  if (S_ISLNK(own.st_mode)) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return std::string("a link that leads nowhere");
    if (S_ISREG(target.st_mode) || S_ISDIR(target.st_mode)) return std::nullopt;
    return fmt::format("a link to {}", file_type_text(target.st_mode));
  }
  if (S_ISREG(own.st_mode) || S_ISDIR(own.st_mode)) return std::nullopt;
  return std::string(file_type_text(own.st_mode));
}

std::unexpected<base::Error> failed_step(std::string_view step, const std::error_code& error) {
  return base::fail(fmt::format("Failed to {}: {}", step, error.message()));
}

std::unexpected<base::Error> too_large(std::size_t size_bytes, std::uint64_t read_cap) {
  return base::fail(
      fmt::format("Config would be too large to read back ({} bytes; maximum {})", size_bytes, read_cap));
}

}  // namespace

fs::path config_path(const platform::Paths& paths) {
  return paths.roaming_data_dir().value_or(fs::path(".")) / "config.json";
}

std::mutex& config_file_lock() {
  static std::mutex lock;
  return lock;
}

base::Result<fs::path> preserve_unreadable_settings_file(const fs::path& path, std::uint64_t read_cap) {
  unreadable_files().add(path);
  if (!path.has_parent_path() || !path.has_filename()) return base::fail("the path names no file in a folder");
  const fs::path folder = path.parent_path();
  const std::string prefix = file_stem(path.filename()) + ".unreadable-";

  // A file over the read cap was never the program's own; its head is what a person can still use.
  auto bytes = read_head_of_regular_file(path, read_cap);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const fs::path copy =
      folder / fmt::format("{}{}.json", prefix, base::sha256_hex(base::sha256(*bytes)).substr(0, kCopyDigestHexDigits));

  std::error_code error;
  if (fs::is_regular_file(copy, error)) return copy;
  if (auto written = base::write_file_atomic(copy, *bytes, kSettingsFileMode); !written) {
    return base::fail(fmt::format("could not write {}: {}", copy.filename().string(), written.error().text()));
  }
  base::logger("app.config")->warn("Preserved an unreadable settings file before resetting it");
  prune_copies(folder, prefix);
  return copy;
}

void forget_unreadable_settings_file(const fs::path& path) { unreadable_files().remove(path); }

base::Result<void> write_config_atomically(const fs::path& path, std::string_view bytes, std::uint64_t read_cap) {
  std::error_code cause;
  return write_config_atomically(path, bytes, read_cap, cause);
}

base::Result<void> write_config_atomically(const fs::path& path, std::string_view bytes, std::uint64_t read_cap,
                                           std::error_code& failure_cause) {
  failure_cause.clear();
  if (!path.has_parent_path()) return base::fail("Configuration path has no parent directory");
  const fs::path folder = path.parent_path();

  std::optional<std::string> replaced;
  if (unreadable_files().contains(path)) {
    replaced = settings_holder_without_settings(path);
    std::error_code exists_error;
    // A file that is gone, or something that never held settings, has nothing left to keep.
    if (!replaced && fs::exists(path, exists_error)) {
      if (auto kept = preserve_unreadable_settings_file(path, read_cap); !kept) {
        return base::fail("Failed to keep a copy of the unreadable settings file: " + kept.error().text());
      }
    }
  }

  std::error_code error;
  if (!base::create_own_folders(folder, error)) {
    failure_cause = error;
    return failed_step("create config directory", error);
  }

  // A file over the cap would be set aside as unreadable at the next start and every setting reset.
  auto written = base::write_file_atomic(path, bytes, kSettingsFileMode, read_cap);
  if (!written) {
    const std::error_code& cause = written.error().error;
    failure_cause = cause;
    switch (written.error().step) {
      case base::AtomicWriteStep::kCheckSize: return too_large(bytes.size(), read_cap);
      case base::AtomicWriteStep::kCreateTemporary: return failed_step("create temporary config", cause);
      case base::AtomicWriteStep::kWriteTemporary: return failed_step("write temporary config", cause);
      case base::AtomicWriteStep::kSyncTemporary: return failed_step("sync temporary config", cause);
      case base::AtomicWriteStep::kReplace:
        return base::fail("Failed to replace config atomically: " + cause.message());
    }
  }
  unreadable_files().remove(path);
  if (replaced) {
    base::logger("app.config")->warn("Replaced {} at {} with a settings file: it held no settings to keep", *replaced,
                                     path.string());
  }
  return {};
}

}  // namespace kivo::app
