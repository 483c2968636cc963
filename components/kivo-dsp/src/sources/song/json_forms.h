/*
 * Tells the JSON record layer how song documents map onto the dsp structs, by specialising its
 * EnumTraits and RecordTraits templates. Each enum lists its spellings, and each record gives a
 * name, the shared options and a table tying keys to members. The tables nest: a document holds
 * provenance, timbres and variations, and a variation holds layers that may in turn be patterns.
 * Layers need a hand-made field because one key accepts two JSON shapes.
 */
#pragma once
// The record tables song documents are read with: unknown keys refused at every level, records
// only as objects. Private to the song code.

#include <array>
#include <string>
#include <string_view>

#include "kivo-base/json_record.h"
#include "kivo-dsp/song.h"

namespace kivo::base::json {

template <>
struct EnumTraits<dsp::SongOrigin> {
  // The array holds nothing but texts, so a name's position is its one link to an enumerator; keep
  // the order in step with the enum. The size must match too: an extra name does not compile,
  // while a missing one leaves an empty name at the end.
  static constexpr std::array<std::string_view, 3> kNames{"kivo", "in_app", "midi_import"};
};
template <>
struct EnumTraits<dsp::Timbre> {
  static constexpr std::array<std::string_view, 12> kNames{"square", "pulse", "triangle", "saw",
                                                           "supersaw", "pad", "bell", "bass",
                                                           "choir", "noise", "organ", "reed"};
};
template <>
struct EnumTraits<dsp::VariationMode> {
  static constexpr std::array<std::string_view, 2> kNames{"major", "minor"};
};
template <>
struct EnumTraits<dsp::VariationSteps> {
  static constexpr std::array<std::string_view, 3> kNames{"lead", "chords", "beats"};
};

// Shared by the five records of this header, so a change here alters how strictly the whole
// document is read.
inline constexpr RecordOptions kSongRecordOptions{UnknownFields::kRefuse, false};

template <>
struct RecordTraits<dsp::SongProvenance> {
  using R = dsp::SongProvenance;
  static constexpr std::string_view kName = "SongProvenance";
  static constexpr RecordOptions kOptions = kSongRecordOptions;
  // The table is a function-local static: it is built once, on the first call, and the returned
  // reference stays valid afterwards.
  static const FieldTable<R>& fields() {
    // Origin carries a default here; the MIDI importer sets its own value, kMidiImport, instead.
    static const FieldTable<R> table{field("author", &R::author), field("licence", &R::licence),
                                     field("melody", &R::melody),
                                     field("origin", &R::origin, dsp::SongOrigin::kKivo)};
    return table;
  }
};

template <>
struct RecordTraits<dsp::LayerTimbres> {
  using R = dsp::LayerTimbres;
  static constexpr std::string_view kName = "LayerTimbres";
  static constexpr RecordOptions kOptions = kSongRecordOptions;
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("chords", &R::chords), field("bass", &R::bass),
                                     field("lead", &R::lead), field("pulse", &R::pulse),
                                     field("noise", &R::noise)};
    return table;
  }
};

template <>
struct RecordTraits<dsp::PatternSpec> {
  using R = dsp::PatternSpec;
  static constexpr std::string_view kName = "PatternSpec";
  static constexpr RecordOptions kOptions = kSongRecordOptions;
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("pattern", &R::pattern), field("rhythm", &R::rhythm),
                                     field("rate", &R::rate),       field("octave", &R::octave),
                                     field("gate", &R::gate),       field("span", &R::span)};
    return table;
  }
};

// A layer is a note line (a string) or a pattern (an object read as PatternSpec); every other
// value, and every fault inside the pattern, gives the one untagged-layer message.
inline Field<dsp::SongVariation> layer_field(std::string_view key, std::optional<dsp::LayerSpec> dsp::SongVariation::*member) {
  // The member pointer is captured by value, so the callback can outlive the layer_field call. The
  // record is assigned only on success; after a refusal the member keeps what it had.
  auto read = [member](const Value& value, dsp::SongVariation& record) -> std::expected<void, std::string> {
    if (value.is_null()) {
      record.*member = std::nullopt;
      return {};
    }
    if (value.is_string()) {
      // The alternative is chosen by index, not by type: 0 is the note line and 1 the pattern.
      // Reordering the LayerSpec variant would break this and the importer, which uses the same
      // indexes.
      record.*member = dsp::LayerSpec(std::in_place_index<0>, value.get<std::string>());
      return {};
    }
    if (value.is_object()) {
      // The pattern's own error is dropped here and control falls through to the shared message.
      // The number 5 and an object with an unknown key therefore read the same to the user.
      if (auto pattern = read_record<dsp::PatternSpec>(value)) {
        record.*member = dsp::LayerSpec(std::in_place_index<1>, std::move(*pattern));
        return {};
      }
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum LayerSpec"));
  };
  // The second callback resets the layer to nullopt, the same state an explicit null gives. The
  // last one returns false and leaves its Value untouched, even when the layer is set.
  Field<dsp::SongVariation> result{key, {}, std::move(read),
                                   [member](dsp::SongVariation& record) { record.*member = std::nullopt; },
                                   [](const dsp::SongVariation&, Value&) { return false; }};
  return result;
}

template <>
struct RecordTraits<dsp::SongVariation> {
  using R = dsp::SongVariation;
  static constexpr std::string_view kName = "SongVariation";
  static constexpr RecordOptions kOptions = kSongRecordOptions;
  static const FieldTable<R>& fields() {
    // The four layers go through layer_field because they take a string or an object; the other
    // members use the plain field helper.
    static const FieldTable<R> table{
        field("id", &R::id),
        field("label", &R::label),
        field("transpose", &R::transpose, 0),
        field("tempo_scale", &R::tempo_scale, 1.0f),
        field("mode", &R::mode),
        field("timbres", &R::timbres, dsp::LayerTimbres{}),
        field("steps", &R::steps),
        field("chords", &R::chords),
        layer_field("bass", &R::bass),
        layer_field("lead", &R::lead),
        layer_field("pulse", &R::pulse),
        layer_field("noise", &R::noise),
    };
    return table;
  }
};

template <>
struct RecordTraits<dsp::SongDocument> {
  using R = dsp::SongDocument;
  static constexpr std::string_view kName = "SongDocument";
  static constexpr RecordOptions kOptions = kSongRecordOptions;
  static const FieldTable<R>& fields() {
    // This table only maps keys to members and does not compare the schema text or version number
    // with anything. The 4.0 for beats_per_bar equals the importer's fallback when a MIDI file has
    // no usable time signature.
    static const FieldTable<R> table{
        field("schema", &R::schema),
        field("version", &R::version),
        field("id", &R::id),
        field("title", &R::title),
        field("style", &R::style, std::string()),
        field("provenance", &R::provenance),
        field("key", &R::key),
        field("scale", &R::scale),
        field("tempo_bpm", &R::tempo_bpm),
        field("beats_per_bar", &R::beats_per_bar, 4.0f),
        field("timbres", &R::timbres, dsp::LayerTimbres{}),
        field("variations", &R::variations),
    };
    return table;
  }
};

}  // namespace kivo::base::json
