#pragma once
// SHA-256 digests (FIPS 180-4) of bytes and of files, through OpenSSL.
//
//   std::string hex = kivo::base::sha256_hex(kivo::base::sha256("abc"));  // "ba7816bf…f20015ad"
//   auto digest = kivo::base::sha256_file(path);                         // streamed in chunks
//
//   kivo::base::Sha256Stream hasher;                                     // bytes as they arrive
//   hasher.update(chunk);  ...  std::string hex = sha256_hex(hasher.finish());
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

// A digest fed piece by piece; one object belongs to one thread. After finish() the object starts
// afresh, as if just made.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace kivo::base
