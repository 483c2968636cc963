#pragma once
// Package archives for the installation tests: zip files written with libzip from a list of
// entries, the signed manifest that vouches for them, and byte patches for archives no writer
// makes on purpose (duplicate names, sizes that lie).

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/runtime_package_test_support.h"
#include "kivo-base/sha256.h"

namespace kivo::app::testing {

struct ArchiveEntry {
  std::string name;
  std::string content{};
  std::int32_t method = ZIP_CM_DEFLATE;
  std::optional<std::uint32_t> unix_mode{};
  bool directory = false;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
                      const std::string& comment = "") {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const ArchiveEntry& entry : entries) {
    zip_int64_t index = -1;
    if (entry.directory) {
      index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index >= 0) zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), entry.method, 0);
    }
    ASSERT_GE(index, 0) << zip_strerror(zip);
    if (entry.unix_mode) {
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    }
  }
  if (!comment.empty()) zip_set_archive_comment(zip, comment.data(), static_cast<zip_uint16_t>(comment.size()));
  ASSERT_EQ(zip_close(zip), 0);
}

inline std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

inline void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Sets the uncompressed size that the local and the central header of `name` state.
inline void patch_stated_size(std::string& bytes, const std::string& name, std::uint32_t size) {
  for (std::size_t at = 0; at + 46 < bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\3\4") == 0 && bytes.compare(at + 30, name.size(), name) == 0 &&
        le16(bytes, at + 26) == name.size()) {
      put_le32(bytes, at + 22, size);
    }
    if (bytes.compare(at, 4, "PK\1\2") == 0 && bytes.compare(at + 46, name.size(), name) == 0 &&
        le16(bytes, at + 28) == name.size()) {
      put_le32(bytes, at + 24, size);
    }
  }
}

// Every occurrence of `from` in the archive's bytes becomes `to` (same length: names in headers).
inline void replace_all(std::string& bytes, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
  }
}

// The manifest bytes that vouch for `archive`, signed by `key`, for the given files and licence.
inline std::string manifest_for_archive(const std::filesystem::path& archive,
                                        const std::vector<std::pair<std::string, std::string>>& files,
                                        const std::string& license, const RuntimeKeyPair& key,
                                        const std::string& version = "1.24.4-cu12-cudnn9.1") {
  RuntimeManifest manifest = runtime_manifest_for(files, license, version);
  const std::string bytes = read_bytes(archive);
  manifest.package_size_bytes = bytes.size();
  manifest.package_sha256 = base::sha256_hex(base::sha256(bytes));
  sign_runtime_manifest(manifest, key);
  return write_runtime_manifest(manifest);
}

}  // namespace kivo::app::testing
