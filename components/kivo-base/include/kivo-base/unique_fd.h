#pragma once
// Ownership of one POSIX file descriptor: closed when the owner goes away, movable, not copyable.
//
//   kivo::base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.is_open()) return fail(...);
//
// Not thread-safe: one owner at a time, like the descriptor itself.

#include <unistd.h>

#include <utility>

namespace kivo::base {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Hands the descriptor to a new owner; this one then holds none.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and reports the result, which a write must check.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

}  // namespace kivo::base
