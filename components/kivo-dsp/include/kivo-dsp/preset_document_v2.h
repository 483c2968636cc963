#pragma once
// Graph preset documents (schema "kivo-live:dsp-preset", schema_version 2 or 3): identity and
// metadata as in version 1, a voice graph with its output section, and optionally public
// provenance, a content hash, a control section, embedded songs and a stereo section.
//
//   auto document = DspPresetDocumentV2::deserialize(value);   // a parsed value: file or window
//   if (!document) return fail(document.error());              // "missing field `graph`"
//
// Reading checks shape only, by the rules of preset_document.h: members in ascending key order,
// unknown keys refused, the first fault wins and missing required members come after it; the
// document and its sections may also be arrays of their members in declared order (the document:
// 7 to 13 elements). `output` absent gives the default output section, null is refused;
// `public_provenance`, `content_hash`, `control` and `stereo` read null as absent; `songs` must be
// an array when present. `graph`, `output`, `control`, `songs` and `stereo` go to the readers of
// voice_graph.h, graph_output.h, control_section.h, song_json.h and stereo_section.h. The schema
// identifier, versions, revision, hash form and every limit are the validator's business.
//
// Writing, in declared order: the eight members always, then `public_provenance`, `content_hash`,
// `control`, `songs` (when not empty) and `stereo` when present; an absent member is left out,
// never null. Each member by its record's writer. Checks nothing. Three outputs share these rules:
//   to_value()                       a JSON value: keys sorted, 32-bit song numbers widened exactly
//   write_preset_document_compact()  no whitespace; validation holds it to MAX_PRESET_BYTES
//   to_saved_text()                  the preset file: two-space layout, no final line break
// Writing into memory cannot fail.
//
// Plain values: a copy (`clone`, or the copy constructor) is a deep copy that shares nothing with
// its source, the stored `params` values included. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/control_section.h"
#include "kivo-dsp/graph_output.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/song.h"
#include "kivo-dsp/stereo_section.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp {

struct DspPresetDocumentV2 {
  std::string schema;
  std::uint32_t schema_version = 0;
  std::string document_id;
  std::uint32_t revision = 0;
  DspPresetMetadata metadata;
  DspPresetCompatibility compatibility;
  VoiceGraph graph;
  GraphOutput output;
  std::optional<DspPresetPublicProvenance> public_provenance;
  std::optional<std::string> content_hash;
  std::optional<control::ControlSection> control;
  std::vector<SongDocument> songs;
  std::optional<StereoSection> stereo;

  static std::expected<DspPresetDocumentV2, std::string> deserialize(const base::json::Value& value);
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;
  // The text of a preset file. A file is read back under the same MAX_PRESET_BYTES cap that every
  // preset reader applies, so when the indented layout would exceed it, the text is the compact
  // form instead: the same members, read alike by every reader, and the content hash ignores
  // layout. A document that passed validation therefore always gives a text that loads again.
  std::string to_saved_text() const;
  DspPresetDocumentV2 clone() const { return *this; }

  friend bool operator==(const DspPresetDocumentV2&, const DspPresetDocumentV2&) = default;
};

// The document as compact JSON text: members in declared order, no whitespace, absent members left
// out, `content_hash` kept when present.
std::string write_preset_document_compact(const DspPresetDocumentV2& document);

// The same text appended to `out`: the bytes that are stored, uploaded and compared for a graph
// preset. Writing into memory cannot fail; the result keeps the form callers check.
std::expected<void, PresetValidationError> preset_document_to_json(const DspPresetDocumentV2& document,
                                                                   std::string& out);

}  // namespace kivo::dsp
