/*
 * Computes SHA-256 fingerprints of files and keeps them in a process-wide map keyed by a stamp of
 * path, time and size. A request stamps the open file and looks the stamp up; on a miss it takes
 * the hashing lock, looks again, reads the file to its end, then stamps the path a second time.
 * The result is stored when both stamps agree. The runtime variant sends the main library and the
 * provider libraries beside it through the same steps.
 */
#include "app/inference/inference_runtime/model_fingerprints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/sha256.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBytes = 64 * 1024;

struct FileStamp {
  fs::path canonical;
  std::int64_t modified_s = 0;  // since 1970, with the nanoseconds below
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
  // Covers the same four members as equality, so the map treats two stamps as one key exactly when
  // they are equal.
  friend bool operator<(const FileStamp& a, const FileStamp& b) {
    return std::tie(a.size, a.modified_s, a.modified_ns, a.canonical) < std::tie(b.size, b.modified_s, b.modified_ns, b.canonical);
  }
};

struct Memo {
  std::mutex mutex;
  std::map<FileStamp, std::pair<std::string, std::uint64_t>> entries;
};

Memo& memo() {
  static Memo instance;
  return instance;
}

// Kept apart from the memo's mutex so that a thread whose file is already remembered gets its
// answer while another file is still being read.
std::mutex& fingerprint_hash_lock() {
  static std::mutex lock;
  return lock;
}

std::atomic<std::uint64_t> hashed_files{0};

std::string fingerprint_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The caller supplies the stat result, so the same checks serve the open descriptor and the later
// look at the path. Resolving links lets two routes to one file share a memo entry.
std::expected<FileStamp, std::string> stamp_of(const fs::path& path, const struct stat& info) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(fmt::format("failed to resolve {}: {}", path.string(), error.message()));
  if (info.st_mtim.tv_sec < 0) {
    return std::unexpected(fmt::format("invalid {} modification time: the time is before 1970", path.string()));
  }
  return FileStamp{std::move(canonical), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                   static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_size)};
}

// The role is no part of the key: a file asked for as "pitch" and later as "rvc" is read once and
// returned under either role.
std::optional<FileFingerprint> remembered(std::string_view role, const FileStamp& stamp) {
  std::lock_guard lock(memo().mutex);
  const auto found = memo().entries.find(stamp);
  if (found == memo().entries.end()) return std::nullopt;
  return FileFingerprint{std::string(role), found->second.second, found->second.first};
}

struct FingerprintFdCloser {
  int fd;
  ~FingerprintFdCloser() { ::close(fd); }
};

}  // namespace

std::expected<FileFingerprint, std::string> fingerprint_model_files(std::string_view role, const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fmt::format("failed to open {} for fingerprinting: {}", path.string(), fingerprint_error_text(errno)));
  const FingerprintFdCloser closer{fd};

  struct stat info {};
  // Asks the descriptor, not the path, so size and time belong to the very file that is read
  // below.
  if (::fstat(fd, &info) != 0) return std::unexpected(fmt::format("failed to inspect {}: {}", path.string(), fingerprint_error_text(errno)));
  auto first = stamp_of(path, info);
  if (!first) return std::unexpected(first.error());
  if (auto found = remembered(role, *first)) return *found;

  std::lock_guard hashing(fingerprint_hash_lock());
  // Another thread may have hashed this file while this one waited for the lock; without the
  // second look it would be read again.
  if (auto found = remembered(role, *first)) return *found;

  base::Sha256Stream digest;
  auto buffer = std::make_unique<char[]>(kReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kReadBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("failed to fingerprint {}: {}", path.string(), fingerprint_error_text(errno)));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  hashed_files.fetch_add(1, std::memory_order_relaxed);

  struct stat after {};
  // Asks the path this time, so a file of another size or time renamed into place is noticed as
  // well as an edit. With 1000 bytes at the start and 1200 now, the stamps differ and the digest
  // is dropped.
  if (::stat(path.c_str(), &after) != 0) {
    return std::unexpected(fmt::format("failed to recheck {}: {}", path.string(), fingerprint_error_text(errno)));
  }
  auto second = stamp_of(path, after);
  if (!second) return std::unexpected(second.error());
  if (!(*second == *first)) {
    return std::unexpected(fmt::format("{} changed while its model-ready fingerprint was being calculated", path.string()));
  }
  std::string hex = base::sha256_hex(digest.finish());
  {
    std::lock_guard lock(memo().mutex);
    memo().entries.emplace(*first, std::make_pair(hex, first->size));
  }
  return FileFingerprint{std::string(role), first->size, std::move(hex)};
}

std::expected<std::vector<FileFingerprint>, std::string> fingerprint_runtime_files(const fs::path& runtime_library) {
  std::vector<FileFingerprint> prints;
  auto runtime = fingerprint_model_files("onnxruntime", runtime_library);
  if (!runtime) return std::unexpected(runtime.error());
  prints.push_back(std::move(*runtime));
  if (!runtime_library.has_parent_path()) return prints;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kProviders{{
      {"cuda_provider", "libonnxruntime_providers_cuda.so"},
      {"shared_provider", "libonnxruntime_providers_shared.so"},
  }};
  for (const auto& [role, name] : kProviders) {
    const fs::path file = runtime_library.parent_path() / name;
    std::error_code error;
    // A provider library that is absent, or that cannot be inspected, is left out without an
    // error.
    if (!fs::is_regular_file(file, error)) continue;
    auto print = fingerprint_model_files(role, file);
    if (!print) return std::unexpected(print.error());
    prints.push_back(std::move(*print));
  }
  return prints;
}

std::uint64_t fingerprint_hash_count() { return hashed_files.load(std::memory_order_relaxed); }

}  // namespace kivo::app
