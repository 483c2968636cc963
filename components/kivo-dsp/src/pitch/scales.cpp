/*
 * Fixed tables drive both jobs here: moving a note onto a scale, and turning scales and keys into
 * text and back. Snapping walks the degree list of the scale and rebuilds the note from its
 * octave, the key and the chosen degree. Writing indexes a name table by enum value, while reading
 * searches a wider table of accepted spellings through one shared template. The tables are
 * constant, so the calls share no mutable state and need no order.
 */
#include "pitch/scales.h"

#include <algorithm>
#include <cmath>

namespace kivo::dsp {

namespace {

// Each list starts at 0 and ascends; `snap_to_scale` relies on both for its ties and its octave
// wrap.
constexpr std::array<std::uint8_t, 12> kChromatic{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<std::uint8_t, 7> kMajor{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<std::uint8_t, 7> kMinor{0, 2, 3, 5, 7, 8, 10};
constexpr std::array<std::uint8_t, 5> kPentatonic{0, 2, 4, 7, 9};
constexpr std::array<std::uint8_t, 6> kBlues{0, 3, 5, 6, 7, 10};

// Indexed by enum value, so the order must follow the enumerators. Each name must also stand in
// the accepted table, or a written value could not be read back.
constexpr std::array<std::string_view, 5> kScaleNames{"chromatic", "major", "minor", "pentatonic", "blues"};
constexpr std::array<std::string_view, 12> kKeyNames{"C", "CSharp", "D", "DSharp", "E", "F",
                                                     "FSharp", "G", "GSharp", "A", "ASharp", "B"};

template <class E>
struct AcceptedName {
  std::string_view name;
  E value;
};

// In the order the reader lists them in its "unknown variant" message.
constexpr std::array<AcceptedName<MusicalScale>, 9> kAcceptedScales{{
    {"chromatic", MusicalScale::Chromatic},
    {"Major", MusicalScale::Major},
    {"major", MusicalScale::Major},
    {"Minor", MusicalScale::Minor},
    {"minor", MusicalScale::Minor},
    {"Pentatonic", MusicalScale::Pentatonic},
    {"pentatonic", MusicalScale::Pentatonic},
    {"Blues", MusicalScale::Blues},
    {"blues", MusicalScale::Blues},
}};

// Several spellings may share a value: "Bb" reads as ASharp and is written back as "ASharp".
constexpr std::array<AcceptedName<MusicalKey>, 18> kAcceptedKeys{{
    {"C", MusicalKey::C},           {"C#", MusicalKey::CSharp},     {"CSharp", MusicalKey::CSharp},
    {"D", MusicalKey::D},           {"D#", MusicalKey::DSharp},     {"DSharp", MusicalKey::DSharp},
    {"E", MusicalKey::E},           {"F", MusicalKey::F},           {"F#", MusicalKey::FSharp},
    {"FSharp", MusicalKey::FSharp}, {"G", MusicalKey::G},           {"G#", MusicalKey::GSharp},
    {"GSharp", MusicalKey::GSharp}, {"A", MusicalKey::A},           {"A#", MusicalKey::ASharp},
    {"ASharp", MusicalKey::ASharp}, {"Bb", MusicalKey::ASharp},     {"B", MusicalKey::B},
}};

template <class E, std::size_t N>
std::expected<E, std::string> read_accepted(const base::json::Value& value,
                                            const std::array<AcceptedName<E>, N>& accepted) {
  // Names keep the order of `accepted`, so the index found in one is valid in the other.
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = accepted[i].name;
  auto index = base::json::detail::read_variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return accepted[*index].value;
}

}  // namespace

std::span<const std::uint8_t> scale_degrees(MusicalScale scale) noexcept {
  switch (scale) {
    case MusicalScale::Chromatic: return kChromatic;
    case MusicalScale::Major: return kMajor;
    case MusicalScale::Minor: return kMinor;
    case MusicalScale::Pentatonic: return kPentatonic;
    case MusicalScale::Blues: return kBlues;
  }
  // Reached only by a value outside the enumerators.
  return kChromatic;
}

float snap_to_scale(float note, MusicalKey key, MusicalScale scale) noexcept {
  const float k = static_cast<float>(key);
  // `fmod` keeps the sign of its dividend, so the second pass brings negatives into 0..12: -3
  // becomes 9.
  const float u = std::fmod(std::fmod(note - k, 12.0f) + 12.0f, 12.0f);
  float best_distance = 12.0f;
  float chosen = 0.0f;
  for (const std::uint8_t degree : scale_degrees(scale)) {
    const float v = static_cast<float>(degree);
    const float w = std::fabs(u - v);
    const float distance = std::min(w, 12.0f - w);
    if (distance < best_distance) {
      best_distance = distance;
      // Only an upward wrap is needed: degree 0 is always nearer than a degree more than 6 above
      // u. For 61.7 in D major, u is 11.7, degree 0 wins at distance 0.3 and becomes 12, giving 48
      // + 2 + 12 = 62.
      chosen = u > v && u - v > 6.0f ? v + 12.0f : v;
    }
  }
  return std::floor((note - k) / 12.0f) * 12.0f + k + chosen;
}

std::string_view written_name(MusicalScale scale) noexcept { return kScaleNames[static_cast<std::size_t>(scale)]; }

std::string_view written_name(MusicalKey key) noexcept { return kKeyNames[static_cast<std::size_t>(key)]; }

std::expected<MusicalScale, std::string> read_musical_scale(const base::json::Value& value) {
  return read_accepted(value, kAcceptedScales);
}

std::expected<MusicalKey, std::string> read_musical_key(const base::json::Value& value) {
  return read_accepted(value, kAcceptedKeys);
}

}  // namespace kivo::dsp
