#pragma once
// Song documents ("kivo.song", version 1) and their prepared, playable form.
//
//   auto document = kivo::dsp::parse_song_document(bytes);      // reads, does not check
//   if (!document) return fail(document.error());                // "invalid song: ... at line 1 column 9"
//   auto prepared = document->validate();                       // checks and compiles every variation
//   if (!prepared) return fail(prepared.error());                // "variation 'b': bad chord 'H'"
//   std::string text;
//   document->serialize(text);                                   // compact written form
//
// A `SongDocument` is a plain value that owns its strings and lists. Reading refuses unknown keys
// at every level, keys given twice and null for defaulted keys; errors are one plain-text message.
// `validate` turns a document into an immutable `PreparedSong`, shared by `std::shared_ptr<const>`
// between the song library and every song source; the audio thread only reads prepared songs.
//
// Units: song time in beats from the loop start, tempo in beats per minute, pitches as MIDI note
// numbers (C4 = 60), pitch classes 0..11 with C = 0.
//
// Everything here allocates and runs on control threads; any thread may call it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kivo-dsp/music_scales.h"

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::dsp {

// The twelve song timbres; the index is the timbre's number in the synthesis tables.
enum class Timbre : std::uint8_t {
  kSquare, kPulse, kTriangle, kSaw, kSupersaw, kPad, kBell, kBass, kChoir, kNoise, kOrgan, kReed,
};
inline constexpr std::size_t kTimbreCount = 12;
// "square", "pulse", "triangle", "saw", "supersaw", "pad", "bell", "bass", "choir", "noise",
// "organ", "reed".
extern const std::array<std::string_view, kTimbreCount> kTimbreNames;
std::string_view timbre_name(Timbre timbre) noexcept;
// Exact, case-sensitive; anything else (the empty text included) gives none.
std::optional<Timbre> parse_timbre_name(std::string_view name) noexcept;

// The five layers in their fixed order: chords 0, bass 1, lead 2, pulse 3, noise 4.
inline constexpr std::size_t kSongLayerCount = 5;
extern const std::array<std::string_view, kSongLayerCount> kSongLayerNames;
// "chords" 0 ... "noise" 4, exact and case-sensitive; anything else gives none.
std::optional<std::size_t> parse_song_layer(std::string_view name) noexcept;

enum class SongOrigin : std::uint8_t { kKivo, kInApp, kMidiImport };  // "kivo", "in_app", "midi_import"
enum class VariationMode : std::uint8_t { kMajor, kMinor };           // "major", "minor"
enum class VariationSteps : std::uint8_t { kLead, kChords, kBeats };  // "lead", "chords", "beats"
std::string_view song_origin_name(SongOrigin origin) noexcept;
std::string_view variation_mode_name(VariationMode mode) noexcept;
std::string_view variation_steps_name(VariationSteps steps) noexcept;

// Records compare field by field; floats by value, so a NaN never equals anything.
struct SongProvenance {
  std::string author;
  std::string licence;
  std::string melody;
  SongOrigin origin = SongOrigin::kKivo;
  friend bool operator==(const SongProvenance&, const SongProvenance&) = default;
};

struct LayerTimbres {
  std::optional<Timbre> chords;
  std::optional<Timbre> bass;
  std::optional<Timbre> lead;
  std::optional<Timbre> pulse;
  std::optional<Timbre> noise;

  std::optional<Timbre> at(std::size_t layer) const noexcept;
  void set(std::size_t layer, std::optional<Timbre> timbre) noexcept;
  bool any() const noexcept { return chords || bass || lead || pulse || noise; }
  friend bool operator==(const LayerTimbres&, const LayerTimbres&) = default;
};

struct PatternSpec {
  std::string pattern;
  std::optional<std::string> rhythm;
  std::optional<float> rate;
  std::optional<std::int32_t> octave;
  std::optional<float> gate;
  std::optional<std::int32_t> span;
  friend bool operator==(const PatternSpec&, const PatternSpec&) = default;
};

// A layer: a line of song notation (index 0) or a generated pattern (index 1).
using LayerSpec = std::variant<std::string, PatternSpec>;

struct SongVariation {
  std::string id;
  std::string label;
  std::int32_t transpose = 0;
  float tempo_scale = 1.0f;
  std::optional<VariationMode> mode;
  LayerTimbres timbres;
  std::optional<VariationSteps> steps;
  std::optional<std::string> chords;
  std::optional<LayerSpec> bass;
  std::optional<LayerSpec> lead;
  std::optional<LayerSpec> pulse;
  std::optional<LayerSpec> noise;

  // Layers 1..4 (bass, lead, pulse, noise); null for 0 and beyond 4.
  const std::optional<LayerSpec>* layer(std::size_t index) const noexcept;
  friend bool operator==(const SongVariation&, const SongVariation&) = default;
};

struct PreparedSong;

struct SongDocument {
  std::string schema;
  std::uint32_t version = 0;
  std::string id;
  std::string title;
  std::string style;
  SongProvenance provenance;
  std::string key;
  std::string scale;
  float tempo_bpm = 0.0f;
  float beats_per_bar = 4.0f;
  LayerTimbres timbres;
  std::vector<SongVariation> variations;

  // Appends the compact written form: keys in declaration order, defaults and unset keys left out
  // (`style` when empty, `timbres` when none is set, `transpose` 0, `tempo_scale` exactly 1),
  // floats in their shortest f32 form (120.0, 1e+13, 1e-7), a non-finite float as null.
  void serialize(std::string& out) const;
  // The same members at the current position of an ordered writer, in either layout.
  void serialize(base::json::TextWriter& out) const;
  // The same members as a JSON value (keys sorted), each f32 widened exactly to the f64 that holds
  // it (0.1f is 0.10000000149011612); a non-finite float is null.
  nlohmann::json to_value() const;  // kivo::base::json::Value

  // Checks the document in a fixed order and compiles every variation; the first problem is the
  // one reported. Never changes the document.
  std::expected<std::shared_ptr<const PreparedSong>, std::string> validate() const;

  // Imports a Standard MIDI File (types 0 and 1, at most 2 MiB and 400,000 events): a chord per
  // bar, a lead, a bass and a drum line, key, scale, tempo and bar length from the file. The
  // result has passed validation and reads back from its own written form. Pure.
  static std::expected<SongDocument, std::string> from_midi(std::string_view bytes, std::string_view id,
                                                            std::string_view title);

  friend bool operator==(const SongDocument&, const SongDocument&) = default;
};

inline constexpr std::size_t kMaxSongBytes = 32768;

// Reads one song from bytes: more than 32768 bytes fail with "song exceeds 32768 bytes" before
// parsing; a parse or reading fault gives "invalid song: <reason> at line L column C" (faults found
// after the JSON itself was read carry the position of the end of the text). Does not validate.
std::expected<SongDocument, std::string> parse_song_document(std::string_view bytes);

// Fails with "<name> must be at most <maximum> printable characters" when the text has more
// Unicode scalar values than `maximum` or any control character (U+0000..U+001F, U+007F..U+009F).
std::expected<void, std::string> check_song_text(std::string_view name, std::string_view text,
                                                 std::size_t maximum);

// ---- Prepared form --------------------------------------------------------------------------

struct NoteEvent {
  float start = 0.0f;
  float end = 0.0f;
  float hold_end = 0.0f;  // the note may ring until here; never before `end`
  float pitch = 0.0f;     // MIDI note number
  float velocity = 0.0f;  // 0.8 plain, 1.0 accented
};

enum class HitKind : std::uint8_t { kArpeggio = 0, kChord = 1, kChordTone = 2, kDrum = 3 };
enum class ArpDirection : std::uint8_t { kUp = 0, kDown = 1, kUpDown = 2, kRandom = 3 };
enum class ToneRole : std::uint8_t { kBass = 0, kFifth = 1, kOctave = 2, kThird = 3, kSixth = 4 };
// Drum codes: k 0, s 1, h 2, o 3.

struct PatternHit {
  float start = 0.0f;   // beats from the start of the pattern cycle
  float length = 0.0f;  // beats
  std::int32_t octave = 0;
  float velocity = 0.0f;  // 0.75 plain, 1.0 accented
  HitKind kind = HitKind::kChord;
  std::uint8_t code = 0;  // ArpDirection, ToneRole or drum code by kind
  std::uint8_t span = 0;  // octaves, arpeggio hits only
};

inline constexpr std::size_t kMaxChordTones = 6;

struct PreparedChord {
  std::array<float, kMaxChordTones> tones{};  // ascending MIDI pitches, transposition included
  std::uint64_t tone_count = 0;
  std::int32_t root_pc = 0;
  std::int32_t bass_pc = 0;
  float start = 0.0f;
  float end = 0.0f;
};

struct LayerEvents {
  enum class Kind : std::uint8_t { kAbsent, kNotes, kPattern };
  Kind kind = Kind::kAbsent;
  std::vector<NoteEvent> notes;  // kNotes: sorted by start
  std::vector<PatternHit> hits;  // kPattern: in step order
  float cycle_beats = 0.0f;      // kPattern: the pattern repeats after this many beats
};

struct PreparedVariation {
  std::string id;
  std::string label;
  std::vector<PreparedChord> chords;  // at most 256, in time order
  std::vector<float> step_beats;      // ascending, first 0, at most 1024
  std::array<LayerEvents, kSongLayerCount> layers;
  Scale scale = Scale::kMajor;
  float tempo_bpm = 0.0f;
  float loop_beats = 0.0f;  // a whole number of bars, at most 512
  std::int32_t key_pc = 0;
  std::array<Timbre, kSongLayerCount> timbres{};
};

struct PreparedSong {
  std::string id;
  std::string title;
  std::string style;
  SongProvenance provenance;
  std::vector<PreparedVariation> variations;
  float beats_per_bar = 4.0f;
};

// The built-in song ("kivo-fallback", "Kivo Loop"), built once on first use; every call returns a
// reference to the same value. A build that cannot read or prepare it stops the process.
std::shared_ptr<const PreparedSong> fallback_song();

}  // namespace kivo::dsp
