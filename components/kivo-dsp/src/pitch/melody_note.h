#pragma once
// One step of a programmed melody, as the pitch correction and the vocoder read it from their
// `melody` parameter: a MIDI note number (0 is a rest) held for a number of beats.
//
//   auto melody = kivo::base::json::read_value<std::vector<MelodyNote>>(value);  // control thread
//   float hz = midi_note_frequency_hz(melody->front().note);
//
// A melody is a JSON array ("invalid type: <found>, expected a sequence" otherwise). Each note is
// an object {"note": 60, "beats": 1.0} or a two-element array [60, 1.0]; both fields are required,
// and an object member with another key fails with "unknown field `<key>`, expected `note` or
// `beats`". `note` is a JSON integer 0..255 ("invalid value: integer `256`, expected u8"; a float
// or another type: "invalid type: <found>, expected u8"). Notes are written as objects with the
// members "beats" (a number) and "note" (an integer).

#include <cstdint>

#include "kivo-base/json_record.h"

namespace kivo::dsp {

struct MelodyNote {
  std::uint8_t note = 0;  // MIDI note number; 0 is a rest
  float beats = 0.0f;     // length of the step in beats

  friend bool operator==(const MelodyNote&, const MelodyNote&) = default;
};

// 440 * 2^((note - 69) / 12) Hz, in single precision.
float midi_note_frequency_hz(float note) noexcept;

}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::MelodyNote> {
  static constexpr std::string_view kName = "MelodyNote";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<kivo::dsp::MelodyNote>& fields();
};
