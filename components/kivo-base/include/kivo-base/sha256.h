#pragma once
// SHA-256 digests (FIPS 180-4) of bytes and of files, through OpenSSL.
//
//   std::string hex = kivo::base::sha256_hex(kivo::base::sha256("abc"));  // "ba7816bf…f20015ad"
//   auto digest = kivo::base::sha256_file(path);                         // streamed in chunks
//
// Any thread may call these. sha256_file blocks on reading the file and holds only one chunk in
// memory; its failures are the system's I/O errors (not found, permission, a folder, ...).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kivo-base/error.h"

namespace kivo::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest of the file's whole content. Error texts: "could not read file for SHA-256: <system text>".
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

// A digest over bytes that arrive in pieces (a file read by the caller, a download):
//   Sha256Hasher hasher;  hasher.update(piece); ...  Sha256Digest digest = hasher.finish();
// After finish() the hasher starts over. One thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace kivo::base
