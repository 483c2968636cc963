#pragma once
// The entry for preset bytes of any version: size cap, JSON, schema probe, then the reader of the
// document family.
//
//   auto preset = parse_any_dsp_preset(file_bytes);
//   if (!preset && preset.error().kind == PresetErrorKind::UnsupportedSchema) try_other_formats();
//
// Errors, in the order they are checked:
//   more than MAX_PRESET_BYTES bytes   TooLarge            "preset exceeds the 65536 byte limit"
//   not one JSON value                 Json                "invalid preset document: <reader text>"
//   not an object                      Invalid             "preset document must be an object"
//   "schema" not exactly kPresetSchema UnsupportedSchema   "unsupported preset schema"
//   "schema_version" not an unsigned integer, or 0
//                                      UnsupportedSchema   "unsupported preset schema version unknown" / "... 0"
//   above 3                            UnsupportedVersion  "unsupported preset schema version 4"
// then the family's reader and validator: version 1 by preset_document.h, versions 2 and 3 by
// graph_preset_from_value. parse_graph_preset_document reads only the graph family and refuses a
// version-1 document with `UnsupportedSchema` "not a voice-graph (schema_version 2 or 3) document".
//
// The bytes go to the JSON reader as they are (a byte-order mark is an error); a repeated key keeps
// its last value; nesting is limited to 127 levels. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "kivo-base/json.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// One alternative per document family this build reads.
using AnyDspPreset = std::variant<DspPresetDocumentV1, DspPresetDocumentV2>;

std::expected<AnyDspPreset, PresetValidationError> parse_any_dsp_preset(std::string_view bytes);
std::expected<DspPresetDocumentV2, PresetValidationError> parse_graph_preset_document(std::string_view bytes);

// A parsed value already probed as a graph preset (right schema, version 2 or 3): the document's
// members (DspPresetDocumentV2::deserialize), a reader failure as `Invalid` "invalid voice graph:
// {reader message}", then validate_dsp_preset_v2 with its error unchanged. Consumes the value.
std::expected<DspPresetDocumentV2, PresetValidationError> graph_preset_from_value(base::json::Value value);

std::expected<base::json::Value, base::json::ParseError> parse_preset_json(std::string_view bytes);

// 1, 2 or 3, or the probe's error; reads only.
std::expected<std::uint32_t, PresetValidationError> read_preset_schema_version(const base::json::Value& value);

// True for the 38 first-generation effect ids and the second-generation ids; byte for byte.
bool is_known_effect_type(std::string_view type_id) noexcept;

}  // namespace kivo::dsp
