/*
 * Supplies the generic JSON reader with a name, reading options and a field table for the preset
 * record types. read_record<T> finds them through the type alone, so a source file that reads one
 * of these records needs this header.
 */
#pragma once
// The field tables of the preset document records: one table per record reads it and names it in
// messages. Writers are in preset_sections.cpp and preset_document_v1.cpp, in declared order.

#include "kivo-base/json_record.h"
#include "kivo-dsp/preset_document.h"

namespace kivo::base::json {

// Unknown members are refused, so a misspelled optional key is reported as an error and not
// silently replaced by its default. The version-2 document reader uses this constant too, so a
// change here affects both generations.
inline constexpr RecordOptions kPresetRecordOptions{UnknownFields::kRefuse, true};

// A specialisation must be declared before anything uses RecordTraits for that type, which is why
// it sits in a header while the fields() bodies stay in the source files.
template <>
struct RecordTraits<dsp::DspPresetControl> {
  static constexpr std::string_view kName = "DspPresetControl";
  static constexpr RecordOptions kOptions = kPresetRecordOptions;
  static const FieldTable<dsp::DspPresetControl>& fields();
};

template <>
struct RecordTraits<dsp::DspPresetMetadata> {
  static constexpr std::string_view kName = "DspPresetMetadata";
  static constexpr RecordOptions kOptions = kPresetRecordOptions;
  static const FieldTable<dsp::DspPresetMetadata>& fields();
};

template <>
struct RecordTraits<dsp::DspPresetCompatibility> {
  static constexpr std::string_view kName = "DspPresetCompatibility";
  static constexpr RecordOptions kOptions = kPresetRecordOptions;
  static const FieldTable<dsp::DspPresetCompatibility>& fields();
};

template <>
struct RecordTraits<dsp::DspPresetPublicProvenance> {
  static constexpr std::string_view kName = "DspPresetPublicProvenance";
  static constexpr RecordOptions kOptions = kPresetRecordOptions;
  static const FieldTable<dsp::DspPresetPublicProvenance>& fields();
};

// Describes one chain element. DspEffectDocument::deserialize reads a vector, and these traits
// apply to its elements.
template <>
struct RecordTraits<dsp::DspEffectDocument> {
  static constexpr std::string_view kName = "DspEffectDocument";
  static constexpr RecordOptions kOptions = kPresetRecordOptions;
  static const FieldTable<dsp::DspEffectDocument>& fields();
};

template <>
struct RecordTraits<dsp::DspPresetOutput> {
  static constexpr std::string_view kName = "DspPresetOutput";
  static constexpr RecordOptions kOptions = kPresetRecordOptions;
  static const FieldTable<dsp::DspPresetOutput>& fields();
};

// Covers version 1 only; the version-2 document hands its own table to the reader directly.
template <>
struct RecordTraits<dsp::DspPresetDocumentV1> {
  static constexpr std::string_view kName = "DspPresetDocumentV1";
  static constexpr RecordOptions kOptions = kPresetRecordOptions;
  static const FieldTable<dsp::DspPresetDocumentV1>& fields();
};

}  // namespace kivo::base::json
