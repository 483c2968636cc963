#pragma once
// Musical scales and keys shared by the harmonizer and the pitch correction: the degree lists, the
// names parameters are written and read under, and `snap_to_scale`, which moves a note (a MIDI
// note number held as f32 semitones, 69 = 440 Hz, fractions allowed) to the nearest note of a
// scale in a key.
//
//   snap_to_scale(63.2f, MusicalKey::D, MusicalScale::Major);  // 64: E, the nearest degree of D major
//
// Names: a scale or key is written under its own name ("major", "ASharp"); reading also accepts
// the capitalised scales ("Major") and the sharp and flat spellings of keys ("A#", "Bb"), exactly
// as cased, as a string or as an object whose single member is named so and holds null. Reading
// runs on control threads (it allocates); `snap_to_scale` and the tables are real-time safe.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-base/json_record.h"

namespace kivo::dsp {

enum class MusicalScale : std::uint8_t { Chromatic = 0, Major = 1, Minor = 2, Pentatonic = 3, Blues = 4 };

// The pitch class of the tonic, semitones above C.
enum class MusicalKey : std::uint8_t {
  C = 0, CSharp, D, DSharp, E, F, FSharp, G, GSharp, A, ASharp, B,
};

// Semitones above the key, in the order `snap_to_scale` visits them.
std::span<const std::uint8_t> scale_degrees(MusicalScale scale) noexcept;

// The nearest note of the scale: u = the note's position above the tonic within its octave; the
// first degree at the smallest circular distance from u wins (a tie keeps the earlier, lower
// degree), taken in the next octave when u lies more than 6 semitones above it.
float snap_to_scale(float note, MusicalKey key, MusicalScale scale) noexcept;

std::string_view written_name(MusicalScale scale) noexcept;
std::string_view written_name(MusicalKey key) noexcept;

// The reader's messages: "unknown variant `x`, expected one of `chromatic`, `Major`, ..." and
// "invalid type: <found>, expected string or map".
std::expected<MusicalScale, std::string> read_musical_scale(const base::json::Value& value);
std::expected<MusicalKey, std::string> read_musical_key(const base::json::Value& value);

// Record fields for the parameter tables of the effects that use scales.
template <class R>
base::json::Field<R> scale_field(std::string_view key, MusicalScale R::*member, MusicalScale absent_default) {
  return base::json::Field<R>{
      key, {},
      [member](const base::json::Value& value, R& record) -> std::expected<void, std::string> {
        auto scale = read_musical_scale(value);
        if (!scale) return std::unexpected(std::move(scale.error()));
        record.*member = *scale;
        return {};
      },
      [member, absent_default](R& record) { record.*member = absent_default; },
      [key, member](const R& record, base::json::Value& object) {
        object[std::string(key)] = std::string(written_name(record.*member));
        return true;
      }};
}

// No scale is written as null; null and an absent key read as no scale.
template <class R>
base::json::Field<R> optional_scale_field(std::string_view key, std::optional<MusicalScale> R::*member) {
  return base::json::Field<R>{
      key, {},
      [member](const base::json::Value& value, R& record) -> std::expected<void, std::string> {
        if (value.is_null()) {
          record.*member = std::nullopt;
          return {};
        }
        auto scale = read_musical_scale(value);
        if (!scale) return std::unexpected(std::move(scale.error()));
        record.*member = *scale;
        return {};
      },
      [member](R& record) { record.*member = std::nullopt; },
      [key, member](const R& record, base::json::Value& object) {
        const std::optional<MusicalScale>& scale = record.*member;
        object[std::string(key)] =
            scale ? base::json::Value(std::string(written_name(*scale))) : base::json::Value(nullptr);
        return true;
      }};
}

template <class R>
base::json::Field<R> key_field(std::string_view key, MusicalKey R::*member, MusicalKey absent_default) {
  return base::json::Field<R>{
      key, {},
      [member](const base::json::Value& value, R& record) -> std::expected<void, std::string> {
        auto read = read_musical_key(value);
        if (!read) return std::unexpected(std::move(read.error()));
        record.*member = *read;
        return {};
      },
      [member, absent_default](R& record) { record.*member = absent_default; },
      [key, member](const R& record, base::json::Value& object) {
        object[std::string(key)] = std::string(written_name(record.*member));
        return true;
      }};
}

}  // namespace kivo::dsp
