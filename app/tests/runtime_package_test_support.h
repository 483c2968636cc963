/*
 * Builds a manifest from files held in memory, signs it, and writes manifest, libraries and
 * licence to disk as one version folder. The usual path is runtime_manifest_for, then edits to the
 * manifest, then write_runtime_package, which signs its own copy. The same file list has to go to
 * both calls, because sizes and hashes are taken in the first and the bytes are written in the
 * second.
 */
#pragma once
// Signed runtime packages for tests: a key pair made at test time, manifests signed with it, and
// installed package trees written from a list of files.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/runtime_manifest.h"
#include "kivo-base/base64.h"
#include "kivo-base/sha256.h"

namespace kivo::app::testing {

struct RuntimeKeyPair {
  TrustedRuntimeKey trusted;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
};

inline RuntimeKeyPair make_runtime_key(std::string id) {
  // sodium_init returns 1 when the library is already initialised, so making a second key in one
  // process passes too.
  EXPECT_GE(sodium_init(), 0);
  RuntimeKeyPair pair;
  pair.trusted.key_id = std::move(id);
  crypto_sign_keypair(pair.trusted.public_key.data(), pair.secret.data());
  return pair;
}

inline void sign_runtime_manifest(RuntimeManifest& manifest, const RuntimeKeyPair& key) {
  // Algorithm and key id are set before the canonical bytes are taken, and the value last, since a
  // signature cannot cover itself. Any later edit to the signed content needs a new signature.
  manifest.signature.algorithm = "ed25519";
  manifest.signature.key_id = key.trusted.key_id;
  auto message = canonical_runtime_manifest_bytes(manifest);
  ASSERT_TRUE(message);
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message->data()), message->size(), key.secret.data());
  manifest.signature.value = base::base64_encode(signature);
}

// A manifest of the current kind with the given files (name, content) and one licence text.
inline RuntimeManifest runtime_manifest_for(const std::vector<std::pair<std::string, std::string>>& files,
                                            const std::string& license_text, std::string version = "1.24.4-cu12") {
  RuntimeManifest m;
  m.schema_version = 1;
  m.package_id = "nvidia-cuda";
  m.package_version = std::move(version);
  m.architecture = std::string(kRuntimeArchitecture);
  m.app_version_range = ">=1.2.0 <2.0.0";
  m.ort_version = "1.24.4";
  m.cuda_major = 12;
  m.cuda_minimum_minor = 8;
  m.cudnn_major = 9;
  m.providers = {"cpu", "cuda"};
  for (const auto& [name, content] : files) {
    m.files.push_back({name, content.size(), base::sha256_hex(base::sha256(content)), "onnxruntime-mit"});
  }
  // The id must stay the one each file entry above names; a caller that replaces the licences has
  // to keep an entry with it.
  m.licenses = {{"onnxruntime-mit", "LICENSE.txt", license_text.size(), base::sha256_hex(base::sha256(license_text))}};
  // Size and package hash are fixed and do not follow the files; 64 characters is the length of a
  // SHA-256 in hex.
  m.package_size_bytes = 1000;
  m.package_sha256 = std::string(64, 'a');
  return m;
}

inline void write_test_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes <root>/<version> with the manifest signed by `key`; returns the version directory.
inline std::filesystem::path write_runtime_package(const std::filesystem::path& root, RuntimeManifest manifest,
                                                   const std::vector<std::pair<std::string, std::string>>& files,
                                                   const std::string& license_text, const RuntimeKeyPair& key) {
  sign_runtime_manifest(manifest, key);
  const auto dir = root / manifest.package_version;
  write_test_file(dir / "runtime-manifest.json", write_runtime_manifest(manifest));
  for (const auto& [name, content] : files) write_test_file(dir / "linux-x64" / name, content);
  // Written under this name whatever manifest.licenses lists, so a caller with other licence
  // entries removes it and writes its own.
  write_test_file(dir / "licenses" / "LICENSE.txt", license_text);
  return dir;
}

}  // namespace kivo::app::testing
