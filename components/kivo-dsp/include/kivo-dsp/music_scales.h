#pragma once
// The six musical scales shared by the pitch effects, the synth source and the song documents.
//
//   auto scale = kivo::dsp::parse_scale_name("minor");   // Scale::kMinor
//   kivo::dsp::scale_contains(*scale, 3);                // true: the minor third
//
// A scale is a set of pitch classes relative to its tonic (0 = the tonic, 11 = a major seventh
// above); every scale holds the tonic. The names are the words song documents use.
//
// Pure and constant; any thread, the audio thread included.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::dsp {

enum class Scale : std::uint8_t {
  kChromatic = 0,
  kMajor = 1,
  kMinor = 2,
  kMajorPentatonic = 3,
  kMinorPentatonic = 4,
  kBlues = 5,
};

inline constexpr std::size_t kScaleCount = 6;

// The names by index: "chromatic", "major", "minor", "major_pentatonic", "minor_pentatonic", "blues".
extern const std::array<std::string_view, kScaleCount> kScaleNames;

constexpr std::size_t scale_index(Scale scale) noexcept { return static_cast<std::size_t>(scale); }

// True when the pitch class (0..11 above the tonic; other values are reduced mod 12) is in the scale.
bool scale_contains(Scale scale, int pitch_class) noexcept;

// Exact, case-sensitive match against the six names; anything else gives none.
std::optional<Scale> parse_scale_name(std::string_view name) noexcept;

}  // namespace kivo::dsp
