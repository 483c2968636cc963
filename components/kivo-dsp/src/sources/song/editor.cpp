/*
 * Builds a complete song document from the few choices of the in-app editor. The progression,
 * timbres and preset names are resolved first, and the first one that is unknown ends the call
 * with a message. The document is then filled with three variations: the main one, a calmer one
 * and one in the opposite mode. Last, `validate` runs on the result, so a returned document is one
 * that also compiles.
 */
#include "kivo-dsp/song_editor.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "kivo-base/unicode.h"
#include "kivo-dsp/song_notation.h"
#include "sources/song/common.h"

namespace kivo::dsp {
namespace {

// The message for a progression that is too long spells out this number, so change both together.
constexpr std::size_t kMaxProgressionChords = 64;
// Semitones above the key note for each scale degree, counted from 0: entry 4, the fifth, is 7 in
// both tables. The minor table is the natural minor.
constexpr std::array<int, 7> kMajorDegrees{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int, 7> kMinorDegrees{0, 2, 3, 5, 7, 8, 10};

struct BassPreset {
  std::string_view name;
  std::string_view pattern;
  float rate;
};
constexpr BassPreset kBassPresets[] = {
    {"root", "root", 1.0f},       {"walk", "walk", 1.0f},       {"root-8", "root-8", 0.5f},
    {"octave-8", "octave-8", 0.5f}, {"root-fifth", "root-fifth", 1.0f},
};

// The main variation uses `rhythm` and `rate`; the calm one uses the two `half_` fields. Most
// entries double the rate value, such as 0.25 to 0.5, while "stabs" keeps 0.5 and thins its rhythm
// instead.
struct ArpPreset {
  std::string_view name;
  std::string_view pattern;
  std::string_view rhythm;       // empty: none
  std::string_view half_rhythm;  // empty: none
  float rate;
  float half_rate;
  std::int32_t span;  // 0: none
};
constexpr ArpPreset kArpPresets[] = {
    {"up-8", "arp-up", "", "", 0.5f, 1.0f, 0},
    {"up-16", "arp-up", "", "", 0.25f, 0.5f, 0},
    {"up2-16", "arp-up", "", "", 0.25f, 0.5f, 2},
    {"updown-16", "arp-updown", "", "", 0.25f, 0.5f, 2},
    {"random-16", "arp-random", "", "", 0.25f, 0.5f, 2},
    {"stabs", "stab", "x..x..x.", "x...", 0.5f, 0.5f, 0},
};

// Each rhythm has 16 steps. With the rate of 0.25 given where the layer is built, 16 x 0.25 = 4
// matches the document's 4 beats per bar.
struct DrumPreset {
  std::string_view name;
  std::string_view rhythm;
};
constexpr DrumPreset kDrumPresets[] = {
    {"basic", "k.h.s.h.k.hks.h."}, {"four", "k.h.K.h.k.h.K.ho"}, {"half", "k.h.h.h.s.h.h.h."}, {"busy", "k.hhs.hkk.hhs.hh"},
};

// Both spellings switch a layer off and are tested before the lookup, so they never count as an
// unknown preset.
bool is_none(std::string_view preset) { return preset.empty() || preset == "none"; }

// The result points into a constant table and stays valid; null means that no preset has the name.
template <class Preset, std::size_t N>
const Preset* find_preset(const Preset (&table)[N], std::string_view name) {
  for (const Preset& preset : table) {
    if (preset.name == name) return &preset;
  }
  return nullptr;
}

// An empty rhythm and a span of 0 leave their fields unset, so they are also missing from the
// written song. Rate and octave are set in every case.
LayerSpec pattern_layer(std::string_view pattern, std::string_view rhythm, float rate, std::int32_t octave,
                        std::int32_t span) {
  PatternSpec song_spec;
  song_spec.pattern = std::string(pattern);
  if (!rhythm.empty()) song_spec.rhythm = std::string(rhythm);
  song_spec.rate = rate;
  song_spec.octave = octave;
  if (span != 0) song_spec.span = span;
  return LayerSpec(std::in_place_index<1>, std::move(song_spec));
}

// A scale degree ("bVII", "ii7", "viio", "IVmaj7") as a chord name in the key, or none.
std::optional<std::string> degree_chord(std::string_view text, int key_pc, bool minor_scale) {
  // A leading 'b' can only mean flat, as no numeral starts with that letter.
  int accidental = 0;
  if (text.starts_with('#')) {
    accidental = 1;
    text.remove_prefix(1);
  } else if (text.starts_with('b')) {
    accidental = -1;
    text.remove_prefix(1);
  }
  // Longer numerals come before their own prefixes, since the first match wins. With "v" ahead of
  // "vii", "viio" would leave the suffix "iio" and be refused.
  static constexpr std::pair<std::string_view, int> kNumerals[] = {{"vii", 6}, {"iii", 2}, {"vi", 5}, {"iv", 3},
                                                                   {"ii", 1},  {"v", 4},   {"i", 0}};
  std::optional<int> degree;
  std::size_t numeral_length = 0;
  for (const auto& [numeral, index] : kNumerals) {
    if (text.size() < numeral.size()) continue;
    bool same = true;
    for (std::size_t at = 0; at < numeral.size(); ++at) {
      const char c = text[at];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != numeral[at]) same = false;
    }
    if (same) {
      degree = index;
      numeral_length = numeral.size();
      break;
    }
  }
  if (!degree) return std::nullopt;
  // The match above ignores case; case now decides the quality. The numeral is major only when all
  // its letters are capitals, so "Vi" counts as minor.
  bool major = true;
  for (std::size_t at = 0; at < numeral_length; ++at) {
    if (!(text[at] >= 'A' && text[at] <= 'Z')) major = false;
  }
  const std::string_view suffix = text.substr(numeral_length);
  const int offset = (minor_scale ? kMinorDegrees : kMajorDegrees)[static_cast<std::size_t>(*degree)];
  // The accidental shifts the degree of the chosen scale. In A major (9), "bVII" is 9 - 1 + 11 =
  // 19, which wraps to 7, G; in A minor it is 9 - 1 + 10 = 18, which wraps to 6, F#. The second
  // wrap handles a sum of -1, "bI" in C, whose remainder in C++ is negative.
  const int root = (((key_pc + accidental + offset) % 12) + 12) % 12;
  std::string chord(song::kSharpNoteNames[static_cast<std::size_t>(root)]);
  // Case matters for a bare numeral and for "7" only; "dim" and "maj7" fix the quality themselves.
  // Any other suffix gives no chord, and the caller then reports the token.
  if (suffix.empty()) {
    if (!major) chord.push_back('m');
  } else if (suffix == "o" || suffix == "\xC2\xB0" || suffix == "dim") {
    chord.append("dim");
  } else if (suffix == "7") {
    chord.append(major ? "7" : "m7");
  } else if (suffix == "maj7") {
    chord.append("maj7");
  } else {
    return std::nullopt;
  }
  return chord;
}

}  // namespace

std::expected<SongDocument, std::string> parse_song_editor_text(const SimpleSongSpec& song_spec, std::string_view id) {
  using Failure = std::unexpected<std::string>;
  const auto key_pc = parse_key_pitch_class(song_spec.key);
  if (!key_pc) return Failure(fmt::format("bad key '{}'", song_spec.key));
  if (song_spec.scale != "major" && song_spec.scale != "minor") {
    return Failure(fmt::format("scale must be major or minor, not '{}'", song_spec.scale));
  }
  const bool minor = song_spec.scale == "minor";

  auto tokens = tokenize_note_line(song_spec.progression);
  if (!tokens) return Failure(std::move(tokens.error()));
  std::string chords;
  // Each token is a chord or degree with an optional part from the colon on, which is carried over
  // unchanged. In A minor "i:4 VI:4" becomes "Am:4 F:4". The chord reading is tried first, so a
  // degree is considered only for text that is no chord symbol.
  for (const std::string& token : *tokens) {
    const std::size_t colon = token.find(':');
    const std::string_view chord_part = std::string_view(token).substr(0, colon);
    std::string chord;
    if (parse_chord_symbol(chord_part)) {
      chord = std::string(chord_part);
    } else if (auto degree = degree_chord(chord_part, *key_pc, minor)) {
      chord = std::move(*degree);
    } else {
      return Failure(fmt::format("'{}' is not a chord or a scale degree", chord_part));
    }
    if (colon != std::string::npos) chord.append(token, colon);
    if (!chords.empty()) chords.push_back(' ');
    chords.append(chord);
  }
  if (tokens->empty()) return Failure(std::string("the progression is empty"));
  if (tokens->size() > kMaxProgressionChords) return Failure(std::string("a progression has at most 64 chords"));

  LayerTimbres timbres;
  // Stops at the shorter of the two lists, and an empty entry leaves its layer without a timbre.
  for (std::size_t layer = 0; layer < kSongLayerCount && layer < song_spec.timbres.size(); ++layer) {
    if (song_spec.timbres[layer].empty()) continue;
    const auto timbre = parse_timbre_name(song_spec.timbres[layer]);
    if (!timbre) return Failure(fmt::format("unknown timbre '{}'", song_spec.timbres[layer]));
    timbres.set(layer, timbre);
  }
  const BassPreset* bass = nullptr;
  if (!is_none(song_spec.bass)) {
    bass = find_preset(kBassPresets, song_spec.bass);
    if (bass == nullptr) return Failure(fmt::format("unknown bass preset '{}'", song_spec.bass));
  }
  const std::string_view melody = base::unicode::trim_white_space(song_spec.melody);
  const ArpPreset* arp = nullptr;
  if (!is_none(song_spec.arp)) {
    arp = find_preset(kArpPresets, song_spec.arp);
    if (arp == nullptr) return Failure(fmt::format("unknown arpeggio preset '{}'", song_spec.arp));
  }
  const DrumPreset* drums = nullptr;
  if (!is_none(song_spec.drums)) {
    drums = find_preset(kDrumPresets, song_spec.drums);
    if (drums == nullptr) return Failure(fmt::format("unknown drum preset '{}'", song_spec.drums));
  }

  SongDocument document;
  document.schema = "kivo.song";
  document.version = 1;
  document.id = std::string(id);
  // Trimmed and cut to 64 characters, the limit `validate` sets for titles, so a long title is
  // shortened, not refused.
  document.title = std::string(base::unicode::first_scalars(base::unicode::trim_white_space(song_spec.title), 64));
  if (document.title.empty()) document.title = "My song";
  document.style = "custom";
  document.provenance = {"user", "User", "user (in-app editor)", SongOrigin::kInApp};
  // The key is stored in its sharp spelling whatever the user typed: pitch class 10 becomes "A#".
  document.key = std::string(song::kSharpNoteNames[static_cast<std::size_t>(*key_pc)]);
  document.scale = song_spec.scale;
  // Copied without a check here; a tempo outside 30..300 is refused by `validate` at the end.
  document.tempo_bpm = song_spec.tempo_bpm;
  document.beats_per_bar = 4.0f;
  document.timbres = timbres;

  SongVariation main;
  main.id = "main";
  main.label = "Main";
  main.chords = chords;
  if (bass != nullptr) main.bass = pattern_layer(bass->pattern, "", bass->rate, 2, 0);
  if (!melody.empty()) main.lead = LayerSpec(std::in_place_index<0>, std::string(melody));
  if (arp != nullptr) main.pulse = pattern_layer(arp->pattern, arp->rhythm, arp->rate, 4, arp->span);
  if (drums != nullptr) main.noise = pattern_layer("drums", drums->rhythm, 0.25f, 4, 0);

  SongVariation calm = song::calm_variation();
  // The calm variation gets this plain root bass whichever bass preset was chosen, also for none.
  calm.bass = pattern_layer("root", "", 1.0f, 2, 0);
  calm.pulse = arp != nullptr ? pattern_layer(arp->pattern, arp->half_rhythm, arp->half_rate, 4, arp->span)
                              : LayerSpec(std::in_place_index<0>, std::string());
  // The main variation has to come first, because `validate` compiles the others against the front
  // one.
  document.variations = {std::move(main), std::move(calm), song::parallel_mode_variation(minor)};

  // Only the verdict is used; the compiled song is dropped and the caller receives the document.
  if (auto prepared = document.validate(); !prepared) return Failure(std::move(prepared.error()));
  return document;
}

}  // namespace kivo::dsp
