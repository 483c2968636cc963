// The trusted runtime manifest key and correction of this build. A unit of its own: test programs
// link their own definitions in its place.
#include <sodium.h>

#include "app/inference/runtime_package/runtime_manifest.h"

#ifndef KIVO_RUNTIME_SIGNING_KEY_ID
#define KIVO_RUNTIME_SIGNING_KEY_ID ""
#endif
#ifndef KIVO_RUNTIME_SIGNING_PUBLIC_KEY
#define KIVO_RUNTIME_SIGNING_PUBLIC_KEY ""
#endif

namespace kivo::app {

std::span<const TrustedRuntimeKey> trusted_runtime_manifest_keys() {
  static const std::vector<TrustedRuntimeKey> keys = [] {
    std::vector<TrustedRuntimeKey> list;
    const std::string_view id = KIVO_RUNTIME_SIGNING_KEY_ID;
    const std::string_view hex = KIVO_RUNTIME_SIGNING_PUBLIC_KEY;
    TrustedRuntimeKey key{std::string(id), {}};
    std::size_t length = 0;
    if (!id.empty() && hex.size() == 64 &&
        sodium_hex2bin(key.public_key.data(), key.public_key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) == 0 &&
        length == key.public_key.size()) {
      list.push_back(std::move(key));
    }
    return list;
  }();
  return keys;
}

const std::optional<RuntimeManifestCorrection>& runtime_manifest_correction() {
  static const std::optional<RuntimeManifestCorrection> none;
  return none;
}

}  // namespace kivo::app
