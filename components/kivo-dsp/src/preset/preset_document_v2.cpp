/*
 * Converts voice-graph preset documents between JSON and their struct. Reading goes through one
 * field table, and writing goes through one template that fills either a text writer or a value
 * tree, so both outputs share the same members and the same rules for leaving them out.
 * Deserializing checks structure only; graph_preset_from_value runs the validation afterwards.
 */
#include "kivo-dsp/preset_document_v2.h"

#include <utility>

#include "kivo-base/json_record.h"
#include "kivo-base/json_tree_writer.h"
#include "params/record_fields.h"
#include "params/record_writer.h"
#include "preset/preset_records.h"
#include "kivo-dsp/song_json.h"

namespace kivo::dsp {
namespace {

namespace json = base::json;
using document::RecordOutput;
using json::FieldTable;
using json::Value;

// Nested records are hooked in through their own deserialize functions, and songs through a reader
// for single elements. A member added here must also be added to write_document, or it would be
// read and then lost on the next save.
const FieldTable<DspPresetDocumentV2>& document_fields() {
  using R = DspPresetDocumentV2;
  static const FieldTable<R> table{
      json::field("schema", &R::schema),
      json::field("schema_version", &R::schema_version),
      json::field("document_id", &R::document_id),
      json::field("revision", &R::revision),
      json::field("metadata", &R::metadata),
      json::field("compatibility", &R::compatibility),
      document::reader_field("graph", &R::graph, &VoiceGraph::deserialize),
      document::reader_field("output", &R::output, &GraphOutput::deserialize, true),
      document::reader_field("public_provenance", &R::public_provenance, &DspPresetPublicProvenance::deserialize, true),
      json::field("content_hash", &R::content_hash, std::optional<std::string>()),
      document::reader_field("control", &R::control, &control::ControlSection::deserialize, true),
      document::list_field("songs", &R::songs, &read_song_document, true),
      document::reader_field("stereo", &R::stereo, &StereoSection::deserialize, true),
  };
  return table;
}

// One body serves TextWriter and TreeWriter, so a change here reaches saved text, compact text and
// to_value together.
template <RecordOutput Out>
void write_document(Out& out, const DspPresetDocumentV2& document) {
  out.begin_object();
  out.key("schema");
  out.string(document.schema);
  out.key("schema_version");
  out.unsigned_integer(document.schema_version);
  out.key("document_id");
  out.string(document.document_id);
  out.key("revision");
  out.unsigned_integer(document.revision);
  out.key("metadata");
  document::write_record_member(out, document.metadata);
  out.key("compatibility");
  document::write_record_member(out, document.compatibility);
  out.key("graph");
  document::write_record_member(out, document.graph);
  out.key("output");
  document::write_record_member(out, document.output);
  if (document.public_provenance) {
    out.key("public_provenance");
    document::write_record_member(out, *document.public_provenance);
  }
  if (document.content_hash) {
    out.key("content_hash");
    out.string(*document.content_hash);
  }
  if (document.control) {
    out.key("control");
    document::write_record_member(out, *document.control);
  }
  // songs is a plain list, so empty stands for absent: a document read with an empty songs array
  // is written back without the key.
  if (!document.songs.empty()) {
    out.key("songs");
    out.begin_array();
    for (const SongDocument& song : document.songs) document::write_record_member(out, song);
    out.end_array();
  }
  if (document.stereo) {
    out.key("stereo");
    document::write_record_member(out, *document.stereo);
  }
  out.end_object();
}

}  // namespace

// The name and table are passed in directly because preset_records.h has no RecordTraits for this
// type. The options are the ones the version-1 records use.
std::expected<DspPresetDocumentV2, std::string> DspPresetDocumentV2::deserialize(const Value& value) {
  return json::read_record_with<DspPresetDocumentV2>(value, "DspPresetDocumentV2", document_fields(),
                                                     json::kPresetRecordOptions);
}

// Unlike the version-1 to_value, this tree keeps content_hash when it is set.
Value DspPresetDocumentV2::to_value() const {
  json::TreeWriter tree;
  write_document(tree, *this);
  return tree.take();
}

void DspPresetDocumentV2::serialize(json::TextWriter& out) const { write_document(out, *this); }

// The limit is the one probe_preset_bytes enforces on reading, so indented text above it could not
// be loaded again. Text of exactly MAX_PRESET_BYTES stays pretty, since the probe refuses only
// larger input. The compact text is not measured here.
std::string DspPresetDocumentV2::to_saved_text() const {
  json::TextWriter pretty(json::Layout::kPretty);
  write_document(pretty, *this);
  if (pretty.text().size() <= MAX_PRESET_BYTES) return pretty.take();
  return write_preset_document_compact(*this);
}

std::string write_preset_document_compact(const DspPresetDocumentV2& document) {
  json::TextWriter compact(json::Layout::kCompact);
  write_document(compact, document);
  return compact.take();
}

// Appends to out instead of replacing it, so text already there is kept. No path in this body
// returns an error.
std::expected<void, PresetValidationError> preset_document_to_json(const DspPresetDocumentV2& document,
                                                                   std::string& out) {
  out += write_preset_document_compact(document);
  return {};
}

}  // namespace kivo::dsp
