/*
 * Supplies the table that maps the JSON members to the fields of a melody step, and turns note
 * numbers into equal-tempered frequencies.
 */
#include "pitch/melody_note.h"

#include <cmath>

const kivo::base::json::FieldTable<kivo::dsp::MelodyNote>&
kivo::base::json::RecordTraits<kivo::dsp::MelodyNote>::fields() {
  using kivo::dsp::MelodyNote;
  static const FieldTable<MelodyNote> table{field("note", &MelodyNote::note),
                                            field("beats", &MelodyNote::beats)};
  return table;
}

namespace kivo::dsp {

// Twelve notes double the frequency: 81 gives 440 * 2^(12/12) = 880 Hz.
float midi_note_frequency_hz(float note) noexcept { return 440.0f * std::exp2((note - 69.0f) / 12.0f); }

}  // namespace kivo::dsp
