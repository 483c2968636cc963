/*
 * Turns raw preset bytes into a validated document of either generation. A shared probe applies
 * the size cap, parses the JSON and checks the schema name and version. The entry points then
 * branch on that version: 1 goes to the flat chain reader, 2 and 3 to the voice-graph reader, and
 * both validate before returning. Failures carry a kind, so callers can tell oversized input, bad
 * JSON, a foreign schema and a newer version apart.
 */
#include "kivo-dsp/preset_parse.h"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "preset/preset_probe.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_preset_validation.h"

namespace kivo::dsp {
namespace {

using base::json::Value;

// The size is written out, so it must change along with the list. Too small fails to compile; too
// large leaves empty entries at the end, and an empty type id would then count as known.
constexpr std::array<std::string_view, 38> kFirstGenerationTypes{
    "gain",         "compressor",        "limiter",           "noise_gate",     "agc",
    "deesser",      "pitch_shift",       "signalsmith_pitch", "pitch_shift_psola",
    "pitch_shift_wsola", "pitch_shift_g", "double_pitch",     "formant_shift",  "formant_pitch",
    "autotune",     "harmonizer",        "chorus",            "flanger",        "phaser",
    "tremolo",      "clipper",           "bitcrusher",        "distortion",     "robotifier",
    "vocoder",      "whisper",           "biquad",            "equalizer",      "telephone",
    "wah_wah",      "resonator",         "reverb",            "reverb_fdn",     "reverb_ir",
    "delay",        "ducking_echo",      "stereo_widener",    "granular",
};

}  // namespace

namespace detail {

// The kind is a parameter because the same message serves two cases: version 0 is reported as
// UnsupportedSchema, version 4 as UnsupportedVersion.
PresetValidationError unsupported_version_error(PresetErrorKind kind, std::uint64_t version) {
  return PresetValidationError{kind, fmt::format("unsupported preset schema version {}", version)};
}

// The size is tested before parsing, so oversized input costs no parse. Input of exactly
// MAX_PRESET_BYTES is accepted.
std::expected<ProbedPreset, PresetValidationError> probe_preset_bytes(std::string_view bytes) {
  if (bytes.size() > MAX_PRESET_BYTES) {
    return std::unexpected(PresetValidationError{
        PresetErrorKind::TooLarge, fmt::format("preset exceeds the {} byte limit", MAX_PRESET_BYTES)});
  }
  auto value = parse_preset_json(bytes);
  if (!value) {
    return std::unexpected(
        PresetValidationError{PresetErrorKind::Json, "invalid preset document: " + value.error().text()});
  }
  auto version = read_preset_schema_version(*value);
  if (!version) return std::unexpected(std::move(version.error()));
  return ProbedPreset{std::move(*value), *version};
}

}  // namespace detail

// Parsing alone: the size cap and the schema check belong to probe_preset_bytes.
std::expected<Value, base::json::ParseError> parse_preset_json(std::string_view bytes) {
  return base::json::parse(bytes);
}

std::expected<std::uint32_t, PresetValidationError> read_preset_schema_version(const Value& value) {
  if (!value.is_object()) {
    return std::unexpected(PresetValidationError{PresetErrorKind::Invalid, "preset document must be an object"});
  }
  const auto schema = value.find("schema");
  // The order matters: the member must exist and be a string before get_ref may treat it as one.
  if (schema == value.end() || !schema->is_string() ||
      schema->get_ref<const Value::string_t&>() != kPresetSchema) {
    return std::unexpected(PresetValidationError{PresetErrorKind::UnsupportedSchema, "unsupported preset schema"});
  }
  const auto version = value.find("schema_version");
  // Only a number held as an unsigned integer passes. A missing member, the string "1", 1.5 and -1
  // all end here, with "unknown" in place of a version.
  if (version == value.end() || !version->is_number_unsigned()) {
    return std::unexpected(
        PresetValidationError{PresetErrorKind::UnsupportedSchema, "unsupported preset schema version unknown"});
  }
  // Kept at 64 bits until the range is checked. Narrowed first, 4294967297 would turn into 1 and
  // pass as a version-1 document.
  const auto number = version->get<std::uint64_t>();
  if (number == 0) return std::unexpected(detail::unsupported_version_error(PresetErrorKind::UnsupportedSchema, 0));
  if (number > 3) {
    return std::unexpected(detail::unsupported_version_error(PresetErrorKind::UnsupportedVersion, number));
  }
  return static_cast<std::uint32_t>(number);
}

// The graph reader takes over the parsed value, while the version-1 reader only borrows it; probed
// is not used after either call.
std::expected<AnyDspPreset, PresetValidationError> parse_any_dsp_preset(std::string_view bytes) {
  auto probed = detail::probe_preset_bytes(bytes);
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (probed->schema_version != 1) {
    auto graph = graph_preset_from_value(std::move(probed->value));
    if (!graph) return std::unexpected(std::move(graph.error()));
    return AnyDspPreset{std::move(*graph)};
  }
  auto document = detail::v1_document_from_value(probed->value);
  if (!document) return std::unexpected(std::move(document.error()));
  return AnyDspPreset{std::move(*document)};
}

// Version 1 is refused as UnsupportedSchema, not UnsupportedVersion: the version is supported, but
// not by this entry point.
std::expected<DspPresetDocumentV2, PresetValidationError> parse_graph_preset_document(std::string_view bytes) {
  auto probed = detail::probe_preset_bytes(bytes);
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (probed->schema_version == 1) {
    return std::unexpected(PresetValidationError{PresetErrorKind::UnsupportedSchema,
                                                 "not a voice-graph (schema_version 2 or 3) document"});
  }
  return graph_preset_from_value(std::move(probed->value));
}

// Applies neither the size cap nor the probe, so a caller starting from bytes should come through
// one of the parse functions above. Structural errors become Invalid with a prefix; validation
// errors keep their own kind and text.
std::expected<DspPresetDocumentV2, PresetValidationError> graph_preset_from_value(Value value) {
  auto document = DspPresetDocumentV2::deserialize(value);
  if (!document) {
    return std::unexpected(
        PresetValidationError{PresetErrorKind::Invalid, fmt::format("invalid voice graph: {}", document.error())});
  }
  if (auto ok = validate_dsp_preset_v2(*document); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*document);
}

// The match is exact, including case, so "Gain" does not match the "gain" entry. Names missing
// from the table are left to is_v2_effect_type.
bool is_known_effect_type(std::string_view type_id) noexcept {
  for (const std::string_view known : kFirstGenerationTypes) {
    if (known == type_id) return true;
  }
  return is_v2_effect_type(type_id);
}

}  // namespace kivo::dsp
