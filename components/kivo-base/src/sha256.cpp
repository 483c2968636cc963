/*
 * Computes SHA-256 through OpenSSL's EVP interface for a byte string, a file or a stream fed in
 * pieces, and prints digests as hex. Each path goes through start, some updates and finish, with
 * check aborting the process when an EVP call fails. Only file access reports errors to the
 * caller.
 */
#include "kivo-base/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

namespace kivo::base {
namespace {

constexpr std::size_t kFileChunkBytes = 64 * 1024;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// EVP fails only when OpenSSL cannot allocate or its SHA-256 provider is missing; neither leaves
// anything sensible to do.
void check(bool ok) {
  if (ok) return;
  std::fputs("kivo: OpenSSL SHA-256 failed\n", stderr);
  std::abort();
}

MdCtx start() {
  MdCtx ctx(EVP_MD_CTX_new());
  check(ctx != nullptr);
  check(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
  return ctx;
}

Sha256Digest finish(EVP_MD_CTX* ctx) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length is checked too, so a digest that does not fill the array exactly is never returned.
  check(EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1 && length == digest.size());
  return digest;
}

struct ClosesOnExit {
  int fd;
  ~ClosesOnExit() { ::close(fd); }
};

Error read_failure(int error) {
  return Error{{}, "could not read file for SHA-256: " + std::error_code(error, std::system_category()).message()};
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  MdCtx ctx = start();
  check(EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1);
  return finish(ctx.get());
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  int raw_fd;
  do {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) return std::unexpected(read_failure(errno));
  // Closes the descriptor on every return below. The error returns read errno before this
  // destructor runs, so close cannot change the reported error.
  const ClosesOnExit closer{raw_fd};

  MdCtx ctx = start();
  auto chunk = std::make_unique<char[]>(kFileChunkBytes);
  for (;;) {
    const ssize_t n = ::read(raw_fd, chunk.get(), kFileChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(errno));
    }
    if (n == 0) break;
    // read may deliver fewer bytes than asked for, so exactly n are hashed; only 0 means end of
    // file.
    check(EVP_DigestUpdate(ctx.get(), chunk.get(), static_cast<std::size_t>(n)) == 1);
  }
  return finish(ctx.get());
}

struct Sha256Stream::Impl {
  // release() hands the context over to this struct, whose destructor frees it. Copying is deleted
  // because two owners would free it twice.
  Impl() : ctx(start().release()) {}
  ~Impl() { EVP_MD_CTX_free(ctx); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_MD_CTX* ctx;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

// Needs a live impl_; a stream that has been moved from has none until it is assigned again.
void Sha256Stream::update(std::string_view bytes) {
  check(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) == 1);
}

Sha256Digest Sha256Stream::finish() {
  // Qualified because the member of the same name hides the free function.
  Sha256Digest digest = kivo::base::finish(impl_->ctx);
  // A finalized context takes no more data until it is initialized again; this leaves the stream
  // ready for a new message.
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1);
  return digest;
}

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // High half first: byte 0xA7 is written as "a7".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace kivo::base
