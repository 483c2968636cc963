// Test programs' trusted runtime manifest key: the pair made in the build tree. Linked in place of
// the program's runtime_trust_settings.cpp; no correction.
#include "app/inference/runtime_package/runtime_manifest.h"
#include "runtime_test_key.h"

namespace kivo::app {

std::span<const TrustedRuntimeKey> trusted_runtime_manifest_keys() {
  static const std::vector<TrustedRuntimeKey> keys{
      TrustedRuntimeKey{KIVO_TEST_RUNTIME_KEY_ID, *runtime_public_key_from_hex(KIVO_TEST_RUNTIME_PUBLIC_KEY)}};
  return keys;
}

const std::optional<RuntimeManifestCorrection>& runtime_manifest_correction() {
  static const std::optional<RuntimeManifestCorrection> none;
  return none;
}

}  // namespace kivo::app
