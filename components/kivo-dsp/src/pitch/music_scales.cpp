/*
 * Answers which pitch classes belong to a scale and finds a scale by its name. Membership is one
 * bit per pitch class in a table built at compile time.
 */
#include "kivo-dsp/music_scales.h"

namespace kivo::dsp {
namespace {

// Twelve membership flags per scale, bit n set when pitch class n belongs to it.
constexpr std::uint16_t mask(std::initializer_list<int> classes) {
  std::uint16_t bits = 0;
  for (int pitch_class : classes) bits = static_cast<std::uint16_t>(bits | (1u << pitch_class));
  return bits;
}

constexpr std::array<std::uint16_t, kScaleCount> kMembers{
    mask({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
    mask({0, 2, 4, 5, 7, 9, 11}),
    mask({0, 2, 3, 5, 7, 8, 10}),
    mask({0, 2, 4, 7, 9}),
    mask({0, 3, 5, 7, 10}),
    mask({0, 3, 5, 6, 7, 10}),
};

}  // namespace

// The position of a name becomes the Scale value in parse_scale_name, so this order must match
// both the enumeration and kMembers.
const std::array<std::string_view, kScaleCount> kScaleNames{
    "chromatic", "major", "minor", "major_pentatonic", "minor_pentatonic", "blues"};


bool scale_contains(Scale scale, int pitch_class) noexcept {
  // The second reduction handles negative classes: -1 becomes 11.
  const int reduced = ((pitch_class % 12) + 12) % 12;
  return (kMembers[scale_index(scale)] >> reduced) & 1u;
}

std::optional<Scale> parse_scale_name(std::string_view name) noexcept {
  for (std::size_t index = 0; index < kScaleCount; ++index) {
    if (kScaleNames[index] == name) return static_cast<Scale>(index);
  }
  return std::nullopt;
}

}  // namespace kivo::dsp
