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
#include <string>
#include <string_view>

#include "kivo-base/error.h"

namespace kivo::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest of the file's whole content. Error texts: "could not read file for SHA-256: <system text>".
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace kivo::base
