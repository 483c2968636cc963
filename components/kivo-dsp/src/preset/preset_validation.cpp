/*
 * Checks a version 1 preset document and stops at the first failure, which travels back as a
 * PresetValidationError with a kind and a message. validate_dsp_preset_v1 drives the sequence from
 * schema and scalar fields through metadata, compatibility, output and chain to cross references,
 * provenance, size and content hash. The smaller checks are building blocks that return an empty
 * expected on success. Nothing is stored between calls, although the version 1 path builds
 * short-lived effects to test type names and parameters. Some checks count on earlier ones, so the
 * order matters.
 */
#include "kivo-dsp/preset_validation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::dsp {
namespace {

using Check = std::expected<void, PresetValidationError>;

// The limit is inclusive: 1000000.0 and -1000000.0 pass bounded_value_error, and anything further
// from zero is refused.
constexpr double kMaxBoundedMagnitude = 1000000.0;
constexpr std::size_t kMaxTags = 12;
constexpr std::size_t kMaxControls = 24;
constexpr std::size_t kMaxRequiredEffects = 64;
constexpr std::size_t kMaxRequiredCapabilities = 16;
constexpr std::size_t kMaxChainEffects = 64;

// Reports the kind Invalid. The std::unexpected converts to the std::expected that the calling
// check returns, so callers can return it directly.
std::unexpected<PresetValidationError> refuse(std::string message) {
  return std::unexpected(preset_validation_error(std::move(message)));
}

// For failures that callers must be able to tell apart from plain Invalid, such as an unknown
// effect or an unsupported version.
std::unexpected<PresetValidationError> refuse(PresetErrorKind kind, std::string message) {
  return std::unexpected(PresetValidationError{kind, std::move(message)});
}

// Compares explicit ranges instead of calling std::isalnum, so the result does not depend on the
// locale and a negative char simply fails each range.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_identifier_character(char c) {
  return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// Narrower than is_identifier_character: '/' and ':' are left out, so a document id cannot contain
// a path separator or a drive colon.
bool is_document_id_character(char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_'; }

// The visible-text rule with the field's bounds, then identifier characters.
Check validate_identifier_field(std::string_view field, std::string_view text, std::size_t min_chars,
                                std::size_t max_chars) {
  // std::ranges::all_of is true for an empty text, so the lower length bound rests on this call
  // and not on the character test below.
  if (auto ok = validate_text_field(field, text, min_chars, max_chars); !ok) return ok;
  if (!std::ranges::all_of(text, is_identifier_character)) {
    return refuse(fmt::format("{} contains unsupported characters", field));
  }
  return {};
}

Check validate_control(const DspPresetControl& control) {
  if (auto ok = validate_identifier("control effect_instance_id", control.effect_instance_id); !ok) return ok;
  if (auto ok = validate_identifier("control param", control.param); !ok) return ok;
  if (auto ok = validate_text_field("control label", control.label, 1, 80); !ok) return ok;
  if (auto ok = bounded_value_error("control min", control.min); !ok) return ok;
  if (auto ok = bounded_value_error("control max", control.max); !ok) return ok;
  if (auto ok = bounded_value_error("control step", control.step); !ok) return ok;
  // Equal min and max are accepted, which gives a control with one fixed value. With min 0 and max
  // 0, a step of 0.1 passes and a step of 0 is refused.
  if (control.min > control.max || !(control.step > 0.0)) return refuse("control range or step is invalid");
  return {};
}

// minimum_app_version, the required effects (each accepted by `is_known`) and capabilities.
template <class IsKnown>
Check validate_compatibility(const DspPresetCompatibility& compatibility, IsKnown is_known) {
  // A lower bound of 0 lets the version stay empty. Only its text is checked here; it is not
  // compared with a running version.
  if (auto ok = validate_text_field("minimum_app_version", compatibility.minimum_app_version, 0, 32); !ok) {
    return ok;
  }
  // Checked before the loop because the version 1 path constructs an effect for each entry, so the
  // cap also limits that work to 64 constructions.
  if (compatibility.required_effects.size() > kMaxRequiredEffects) {
    return refuse("too many required effect identifiers");
  }
  for (const std::string& type : compatibility.required_effects) {
    if (!is_known(type)) {
      // Carries its own kind, so a caller can tell a preset that needs an unavailable effect from
      // one that is malformed.
      return refuse(PresetErrorKind::UnknownEffect, fmt::format("unknown required effect '{}'", type));
    }
  }
  if (compatibility.required_capabilities.size() > kMaxRequiredCapabilities) {
    return refuse("too many required capabilities");
  }
  for (const std::string& capability : compatibility.required_capabilities) {
    if (auto ok = validate_identifier_field("required capability", capability, 1, 64); !ok) return ok;
  }
  return {};
}

}  // namespace

// Uppercase letters fail, so a digest has one accepted spelling and validate_dsp_preset_v1 can
// compare digests as plain strings.
bool is_lowercase_hex_digest(std::string_view text) noexcept {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

PresetValidationError preset_validation_error(std::string message) {
  return PresetValidationError{PresetErrorKind::Invalid, std::move(message)};
}

Check validate_identifier(std::string_view field, std::string_view text) {
  return validate_identifier_field(field, text, 1, 64);
}

Check validate_cpu_tier(std::string_view text) {
  // An empty tier means that none was given. Without this line the lower bound of 1 below would
  // refuse it.
  if (text.empty()) return {};
  return validate_identifier_field("cpu_tier", text, 1, 16);
}

Check bounded_value_error(std::string_view field, double value) {
  // The finite test is needed for NaN: comparing NaN with the limit is false, so the magnitude
  // test alone would let it pass.
  if (!std::isfinite(value) || std::fabs(value) > kMaxBoundedMagnitude) {
    return refuse(fmt::format("{} is not a bounded finite number", field));
  }
  return {};
}

Check validate_document_id(std::string_view text) {
  if (auto ok = validate_text_field("document_id", text, 3, 128); !ok) return ok;
  if (!std::ranges::all_of(text, is_document_id_character)) {
    return refuse("document_id contains path-unsafe characters");
  }
  return {};
}

Check validate_preset_metadata(const DspPresetMetadata& metadata) {
  if (auto ok = validate_text_field("name", metadata.name, 1, 80); !ok) return ok;
  if (auto ok = validate_text_field("description", metadata.description, 0, 500); !ok) return ok;
  if (auto ok = validate_text_field("icon", metadata.icon, 0, 16); !ok) return ok;
  // The category is optional, so an empty one skips a check whose lower bound is 1. The same
  // pattern is used for the optional strings in validate_public_provenance.
  if (!metadata.category.empty()) {
    if (auto ok = validate_identifier_field("category", metadata.category, 1, 48); !ok) return ok;
  }
  if (auto ok = validate_text_field("content_language", metadata.content_language, 0, 35); !ok) return ok;
  if (auto ok = validate_cpu_tier(metadata.cpu_tier); !ok) return ok;
  // Twelve tags pass; a thirteenth is refused before the text of any tag is examined.
  if (metadata.tags.size() > kMaxTags) return refuse(fmt::format("preset has more than {} tags", kMaxTags));
  for (const std::string& tag : metadata.tags) {
    if (auto ok = validate_identifier_field("tag", tag, 1, 32); !ok) return ok;
  }
  if (metadata.controls.size() > kMaxControls) {
    return refuse(fmt::format("preset has more than {} controls", kMaxControls));
  }
  // Controls are checked here on their own terms only. Whether the effect and parameter they name
  // exist is settled in validate_chain_references, which can see the chain.
  for (const DspPresetControl& control : metadata.controls) {
    if (auto ok = validate_control(control); !ok) return ok;
  }
  return {};
}

Check validate_compatibility_v1(const DspPresetCompatibility& compatibility) {
  // Tests a type by building the effect and destroying it at once, so a type counts as known only
  // if the factory can really make it.
  return validate_compatibility(compatibility, [](std::string_view type) { return create_effect(type) != nullptr; });
}

// Graph presets know a required effect by its id alone; nothing is built.
Check validate_compatibility_v2(const DspPresetCompatibility& compatibility) {
  return validate_compatibility(compatibility, is_known_effect_type);
}

Check validate_output_v1(double gain_db, double wet_mix) {
  // Both values must be finite before the range tests, because NaN compares false with either
  // bound and would slip past them. The ranges are inclusive: -60 and 24 dB pass, as do mixes of 0
  // and 1.
  if (auto ok = bounded_value_error("output gain_db", gain_db); !ok) return ok;
  if (auto ok = bounded_value_error("output wet_mix", wet_mix); !ok) return ok;
  if (gain_db < -60.0 || gain_db > 24.0) return refuse("output gain_db must be between -60 and 24");
  if (wet_mix < 0.0 || wet_mix > 1.0) return refuse("output wet_mix must be between 0 and 1");
  return {};
}

Check validate_effect_chain(std::span<const DspEffectDocument> chain) {
  if (chain.empty() || chain.size() > kMaxChainEffects) {
    return refuse(fmt::format("preset must contain 1 to {} effects", kMaxChainEffects));
  }
  // Holds views into the chain's own strings, so the chain must stay unchanged while the set is in
  // use.
  std::set<std::string_view> seen;
  for (const DspEffectDocument& effect : chain) {
    if (auto ok = validate_identifier("effect_instance_id", effect.effect_instance_id); !ok) return ok;
    // insert yields false in its second member when the id is already present. Unique ids are what
    // make the lookup by id in validate_chain_references unambiguous.
    if (!seen.insert(effect.effect_instance_id).second) {
      return refuse(fmt::format("duplicate effect instance '{}'", effect.effect_instance_id));
    }
    std::unique_ptr<Effect> instance = create_effect(effect.type);
    if (!instance) return refuse(PresetErrorKind::UnknownEffect, fmt::format("unknown effect '{}'", effect.type));
    // Normalisation serves purely as a test here: the probe effect is handed over, an error is
    // passed on, and the normalised result is dropped, so the document keeps its params as
    // written.
    auto normalized = normalize_effect_params(effect.type, std::move(instance), effect.params);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
  }
  return {};
}

Check validate_chain_references(const DspPresetDocumentV1& document) {
  // Sets drop repeats and order, so a chain of gain, eq, gain matches required effects listed as
  // eq, gain. The comparison works both ways: a type missing from the list and a listed type
  // absent from the chain are both refused.
  std::set<std::string_view> chain_types;
  for (const DspEffectDocument& effect : document.chain) chain_types.insert(effect.type);
  const std::set<std::string_view> required(document.compatibility.required_effects.begin(),
                                            document.compatibility.required_effects.end());
  if (chain_types != required) return refuse("required_effects must exactly match the effect types in the chain");
  // A chain made of one gain effect under kGraphFaceInstanceId is exempt from the control checks
  // below, so its controls may name instances that the chain does not hold. The required_effects
  // comparison above still applies to it.
  const bool graph_face = document.chain.size() == 1 && document.chain.front().effect_instance_id == kGraphFaceInstanceId &&
                          document.chain.front().type == "gain";
  if (graph_face) return {};
  for (const DspPresetControl& control : document.metadata.controls) {
    const auto target = std::ranges::find(document.chain, control.effect_instance_id,
                                          &DspEffectDocument::effect_instance_id);
    if (target == document.chain.end()) {
      return refuse(fmt::format("control references missing effect instance '{}'", control.effect_instance_id));
    }
    // The key must be written in the document's params. A parameter that the effect supports but
    // the params leave out is refused too.
    if (!target->params.is_object() || !target->params.contains(control.param)) {
      return refuse(fmt::format("control references unknown parameter '{}' on '{}'", control.param,
                                control.effect_instance_id));
    }
  }
  return {};
}

Check validate_public_provenance(const std::optional<DspPresetPublicProvenance>& provenance) {
  if (!provenance) return {};
  if (!provenance->creator_handle.empty()) {
    if (auto ok = validate_identifier_field("creator_handle", provenance->creator_handle, 1, 64); !ok) return ok;
  }
  if (!provenance->community_preset_id.empty()) {
    if (auto ok = validate_identifier_field("community_preset_id", provenance->community_preset_id, 1, 128); !ok) {
      return ok;
    }
  }
  // Unlike the two strings above, this is an optional: absence skips the check, but a value that
  // is present and empty falls below the minimum of 1.
  if (provenance->forked_from) {
    if (auto ok = validate_identifier_field("forked_from", *provenance->forked_from, 1, 128); !ok) return ok;
  }
  return {};
}

Check validate_dsp_preset_v1(const DspPresetDocumentV1& document) {
  if (document.schema != kPresetSchema) return refuse(PresetErrorKind::UnsupportedSchema, "unsupported preset schema");
  if (document.schema_version != 1) {
    // Version 0 is reported as an unsupported schema, while any other number except 1, such as 2,
    // is reported as an unsupported version.
    return refuse(document.schema_version == 0 ? PresetErrorKind::UnsupportedSchema
                                               : PresetErrorKind::UnsupportedVersion,
                  fmt::format("unsupported preset schema version {}", document.schema_version));
  }
  if (auto ok = validate_document_id(document.document_id); !ok) return ok;
  if (document.revision == 0) return refuse("preset revision must be greater than zero");
  if (auto ok = validate_preset_metadata(document.metadata); !ok) return ok;
  if (auto ok = validate_compatibility_v1(document.compatibility); !ok) return ok;
  if (auto ok = validate_output_v1(document.output.gain_db, document.output.wet_mix); !ok) return ok;
  if (auto ok = validate_effect_chain(document.chain); !ok) return ok;
  // Must follow validate_effect_chain, which has by then refused duplicate instance ids and params
  // that the effects do not accept.
  if (auto ok = validate_chain_references(document); !ok) return ok;
  if (auto ok = validate_public_provenance(document.public_provenance); !ok) return ok;
  // Writing into memory cannot fail, so "serialize preset: {}" has no cause here.
  if (document.serialize(base::json::Layout::kCompact).size() > MAX_PRESET_BYTES) {
    // The compact form is measured, so whitespace in the text the document came from does not
    // count. A size of exactly MAX_PRESET_BYTES passes.
    return refuse(PresetErrorKind::TooLarge, fmt::format("preset exceeds the {} byte limit", MAX_PRESET_BYTES));
  }
  // The hash is optional, and a document without one is accepted at this point. The digest is
  // compared last because it is computed over the whole document.
  if (!document.content_hash) return {};
  if (!is_lowercase_hex_digest(*document.content_hash)) {
    return refuse("content hash must be 64 lowercase hexadecimal characters");
  }
  auto hash = preset_content_hash_v1(document);
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (*hash == *document.content_hash) return {};
  // A digest that misses the first form is tried against the form with null provenance. A mismatch
  // is reported only when both differ.
  auto tolerant = preset_content_hash_v1_with_null_provenance(document);
  if (!tolerant) return std::unexpected(std::move(tolerant.error()));
  if (*tolerant == *document.content_hash) return {};
  return std::unexpected(content_hash_mismatch_error());
}

}  // namespace kivo::dsp
