#pragma once
// The steps every preset entry shares: size cap, JSON, schema probe; and the version-1 reading of
// an already probed value.

#include <cstdint>
#include <expected>
#include <string_view>

#include "kivo-base/json.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp::detail {

struct ProbedPreset {
  base::json::Value value;
  std::uint32_t schema_version = 0;  // 1, 2 or 3
};

std::expected<ProbedPreset, PresetValidationError> probe_preset_bytes(std::string_view bytes);

// "unsupported preset schema version {version}"
PresetValidationError unsupported_version_error(PresetErrorKind kind, std::uint64_t version);

// The members of a probed version-1 value, then `validate_dsp_preset_v1`.
std::expected<DspPresetDocumentV1, PresetValidationError> v1_document_from_value(const base::json::Value& value);

}  // namespace kivo::dsp::detail
