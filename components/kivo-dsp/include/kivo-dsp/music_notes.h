#pragma once
// Note numbers, keys and scale arithmetic shared by the pitch effects and the synth source.
//
//   float note = kivo::dsp::hz_to_note(277.18f);                          // about 61 (C#4)
//   float held = kivo::dsp::nearest_scale_note(note, 0, Scale::kMajor);   // 60: the lower of two wins
//   std::int32_t up = kivo::dsp::transpose_by_degrees(64, 2, 0, kivo::dsp::scale_mask(Scale::kMajor));  // 67
//
// A note number is a fractional MIDI note (69 = A4 = 440 Hz, one unit = one equal-tempered
// semitone). A key is the tonic's pitch class 0..11 in MIDI order (0 = C). The frequency of a note
// is `midi_note_frequency_hz`. Every float that names a note, key, degree count or scale index goes
// through `round_to_int32` (or `scale_from_float`), so all callers round the same way.
//
// Pure arithmetic on 32-bit values and fixed arrays: nothing allocates; any thread, the audio
// thread included. A `KeyEstimator` is owned by one effect and used from its processing thread.

#include <array>
#include <cstdint>
#include <optional>

#include "kivo-dsp/music_scales.h"

namespace kivo::dsp {

// Rounds half away from zero, then saturates at the ends of the 32-bit range; NaN gives 0.
std::int32_t round_to_int32(float value) noexcept;

// 12 x log2(max(hz, 0.001) / 440) + 69: anything at or below 0.001 Hz is the note of 0.001 Hz.
float hz_to_note(float hz) noexcept;

// (note - key) mod 12 in 0..11.
int pitch_class(std::int32_t note, std::int32_t key) noexcept;

// A scale parameter: rounded, negative values to chromatic, values above 5 to blues.
Scale scale_from_float(float value) noexcept;

// Twelve membership flags, index = pitch class above the tonic.
using ScaleMask = std::array<bool, 12>;
ScaleMask scale_mask(Scale scale) noexcept;

// The scale note nearest to the fractional note x (a whole number held as a float); of two equally
// near notes the lower wins.
float nearest_scale_note(float x, std::int32_t key, Scale scale) noexcept;

// Moves a note by a signed number of scale degrees. A note outside the scale is first snapped down
// to the scale; with no flag set in the mask the note moves by semitones. The result saturates at
// the ends of the 32-bit range.
std::int32_t transpose_by_degrees(std::int32_t note, std::int32_t degrees, std::int32_t key,
                                  const ScaleMask& mask) noexcept;

// Decides the key of a performance from decaying pitch-class weights, with hysteresis so the key
// does not flip between close candidates. Holds only fixed arrays.
class KeyEstimator {
 public:
  static constexpr float kDecay = 0.99975f;
  static constexpr std::uint32_t kMinimumObservations = 300;

  // One pitch observation: `weight` (clamped to 0..1, typically the voicing confidence) is added
  // to the note's absolute pitch class after every bin has decayed.
  void observe(float note, float weight) noexcept;

  // The key that best fits `scale`, or none before 300 observations. A chosen key is kept until a
  // candidate scores more than 8 % above it.
  std::optional<std::int32_t> estimate(Scale scale) noexcept;

  void clear() noexcept;

 private:
  float score(std::int32_t tonic, const ScaleMask& mask) const noexcept;

  std::array<float, 12> histogram_{};
  std::uint32_t count_ = 0;
  bool chosen_ = false;
  std::int32_t chosen_key_ = 0;
};

}  // namespace kivo::dsp
