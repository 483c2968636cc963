// Final projection files, written to an in-memory file and loaded by path.
//
// Input: a mode byte, then bytes. An even mode byte makes the rest the whole file. An odd one makes
// a file of the accepted shape: the 768 x 256 header, then the rest repeated to fill the weights and
// the bias (zeros when there is no rest), so that the fuzzer reaches the values without writing
// 787,464 bytes.
//
// Contracts checked:
//  - a refused file gives a message;
//  - an accepted file is 768 x 256, and projecting silent features gives finite values (any NaN
//    or infinity among the weights or the bias would show there).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "kivo-core/contentvec.h"

namespace {

using kivo::fuzz::check;

constexpr std::uint32_t kIn = 768;
constexpr std::uint32_t kOut = 256;
constexpr std::size_t kAcceptedBytes = 8 + 4 * kIn * kOut + 4 * kOut;

std::string file_bytes(const std::uint8_t* data, std::size_t size) {
  const bool shaped = (data[0] & 1) != 0;
  const std::string_view rest = kivo::fuzz::as_text(data + 1, size - 1);
  if (!shaped) return std::string(rest);
  std::string bytes(kAcceptedBytes, '\0');
  std::memcpy(bytes.data(), &kIn, 4);
  std::memcpy(bytes.data() + 4, &kOut, 4);
  if (rest.empty()) return bytes;
  // The pattern once, then doubled: a byte loop over 787,456 bytes would dominate every run.
  const std::size_t payload = bytes.size() - 8;
  std::size_t filled = std::min(rest.size(), payload);
  std::memcpy(bytes.data() + 8, rest.data(), filled);
  while (filled < payload) {
    const std::size_t copy = std::min(filled, payload - filled);
    std::memcpy(bytes.data() + 8 + filled, bytes.data() + 8, copy);
    filled += copy;
  }
  return bytes;
}

// The loader opens a path; /proc/self/fd names the in-memory file without touching a disk.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& bytes) : fd_(::memfd_create("final_proj", MFD_CLOEXEC)) {
    check(fd_ >= 0, "an in-memory file can be made");
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      check(n > 0, "the in-memory file takes the bytes");
      done += static_cast<std::size_t>(n);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const MemoryFile file(file_bytes(data, size));
  const auto projection = kivo::core::FinalProjection::load(file.path());
  if (!projection) {
    check(!projection.error().display().empty(), "a refused file gives a message");
    return 0;
  }
  check(projection->in() == kIn && projection->out() == kOut, "an accepted file is 768 x 256");
  const kivo::core::FeatureMatrix silence{.frames = 1, .width = kIn, .values = std::vector<float>(kIn, 0.0f)};
  const auto projected = projection->apply(silence);
  check(projected.has_value(), "768-wide features project");
  for (const float value : projected->values) check(std::isfinite(value), "silent features project to finite values");
  return 0;
}
