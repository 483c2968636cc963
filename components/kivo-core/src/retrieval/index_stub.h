#pragma once
// Retrieval from a feature index is not part of this build: loading one always fails with
// FeatureNotAvailable, after a warning to rvc_core::retrieval::stub_impl. Nothing is read.

#include <string>

#include "kivo-core/error.h"

namespace kivo::core {

RvcResult<void> load_feature_index(const std::string& path);

}  // namespace kivo::core
