// Test programs' pinned core models: the generated fixture pitch tracker and content encoder,
// their sizes and digests read once from the build tree. Linked in place of the program's
// model_pins_settings.cpp.
#include <filesystem>

#include "app/gpu_runtime/runtime_preflight/model_preflight_documents.h"
#include "kivo-base/files.h"
#include "kivo-base/sha256.h"

namespace kivo::app {

namespace {
RuntimeModelAssetIdentity fixture_identity(std::string id, const char* file) {
  const std::filesystem::path path = std::filesystem::path(KIVO_PIN_FIXTURE_DIR) / file;
  auto bytes = base::read_file_capped(path, 1u << 30);
  if (!bytes) return {std::move(id), 0, {}};
  return {std::move(id), bytes->size(), base::sha256_hex(base::sha256(*bytes))};
}
}  // namespace

const PinnedModelIdentities& pinned_model_identities() {
  static const PinnedModelIdentities pins{fixture_identity("rmvpe-20231006", "rmvpe_constant.onnx"),
                                          fixture_identity("contentvec-f", "contentvec_unit12.onnx")};
  return pins;
}

}  // namespace kivo::app
