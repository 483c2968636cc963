/*
 * Turns songs into JSON, reads them back and checks them into the form that gets played. Writing
 * goes through one set of templates that drive either a text writer or a tree writer, so both
 * outputs have the same members in the same order. Reading checks shape only:
 * `parse_song_document` limits the size, parses the JSON and hands the value to
 * `read_song_document`. Ranges, names and notation are judged later by `validate`, which compiles
 * each variation and returns an immutable `PreparedSong`. The built-in fallback song takes the
 * same path, once per process.
 */
#include "kivo-dsp/song.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/json_tree_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-dsp/song_json.h"
#include "kivo-dsp/song_notation.h"
#include "sources/song/common.h"
#include "sources/song/json_forms.h"
#include "sources/song/model.h"


namespace kivo::dsp {
namespace {

constexpr std::string_view kSongSchema = "kivo.song";
constexpr std::size_t kMaxVariations = 6;

// `Out` is the text or the tree writer. The key has to go out directly before its value, and
// pairing the two calls here keeps that order at the call sites.
template <class Out>
void write_string_member(Out& out, std::string_view key, std::string_view text) {
  out.key(key);
  out.string(text);
}

template <class Out>
void write_f32_member(Out& out, std::string_view key, float value) {
  out.key(key);
  out.f32(value, base::json::kDocumentF32Format);
}

// Layers without a timbre are left out, so a set with only the lead chosen gives an object with
// the single member "lead". Callers test `any()` first and skip the member when nothing is set.
template <class Out>
void write_timbres(Out& out, const LayerTimbres& timbres) {
  out.begin_object();
  for (std::size_t layer = 0; layer < kSongLayerCount; ++layer) {
    if (const auto timbre = timbres.at(layer)) write_string_member(out, kSongLayerNames[layer], timbre_name(*timbre));
  }
  out.end_object();
}

// A layer has two written forms: a string for note text, an object for a pattern. Empty text is
// still written as "", because a layer given as empty differs from a layer not given; the calm
// variation silences its drums that way. Unset pattern fields are omitted instead of being written
// as null.
template <class Out>
void write_layer(Out& out, const LayerSpec& layer) {
  if (const auto* text = std::get_if<std::string>(&layer)) {
    out.string(*text);
    return;
  }
  const PatternSpec& pattern = std::get<PatternSpec>(layer);
  out.begin_object();
  write_string_member(out, "pattern", pattern.pattern);
  if (pattern.rhythm) write_string_member(out, "rhythm", *pattern.rhythm);
  if (pattern.rate) write_f32_member(out, "rate", *pattern.rate);
  if (pattern.octave) {
    out.key("octave");
    out.signed_integer(*pattern.octave);
  }
  if (pattern.gate) write_f32_member(out, "gate", *pattern.gate);
  if (pattern.span) {
    out.key("span");
    out.signed_integer(*pattern.span);
  }
  out.end_object();
}

// Values equal to the default are omitted: transpose 0, tempo scale 1 and each unset option. The
// calm variation from the shared helpers therefore writes just id, label, "tempo_scale" and an
// empty "noise".
template <class Out>
void write_variation(Out& out, const SongVariation& variation) {
  out.begin_object();
  write_string_member(out, "id", variation.id);
  write_string_member(out, "label", variation.label);
  if (variation.transpose != 0) {
    out.key("transpose");
    out.signed_integer(variation.transpose);
  }
  // A NaN scale differs from 1 and is written (as null).
  if (!(variation.tempo_scale == 1.0f)) write_f32_member(out, "tempo_scale", variation.tempo_scale);
  if (variation.mode) write_string_member(out, "mode", variation_mode_name(*variation.mode));
  if (variation.timbres.any()) {
    out.key("timbres");
    write_timbres(out, variation.timbres);
  }
  if (variation.steps) write_string_member(out, "steps", variation_steps_name(*variation.steps));
  if (variation.chords) write_string_member(out, "chords", *variation.chords);
  // Starts at 1 because layer 0, the chords, is plain text written just above.
  // `variation.layer(0)` returns null, so starting at 0 would dereference a null pointer.
  for (std::size_t layer = 1; layer < kSongLayerCount; ++layer) {
    if (const auto& layer_spec = *variation.layer(layer)) {
      out.key(kSongLayerNames[layer]);
      write_layer(out, *layer_spec);
    }
  }
  out.end_object();
}

// Member order is fixed by the sequence of calls here. An empty style is omitted, while
// `beats_per_bar` is written whatever its value.
template <class Out>
void write_song(Out& out, const SongDocument& song) {
  out.begin_object();
  write_string_member(out, "schema", song.schema);
  out.key("version");
  out.unsigned_integer(song.version);
  write_string_member(out, "id", song.id);
  write_string_member(out, "title", song.title);
  if (!song.style.empty()) write_string_member(out, "style", song.style);
  out.key("provenance");
  out.begin_object();
  write_string_member(out, "author", song.provenance.author);
  write_string_member(out, "licence", song.provenance.licence);
  write_string_member(out, "melody", song.provenance.melody);
  write_string_member(out, "origin", song_origin_name(song.provenance.origin));
  out.end_object();
  write_string_member(out, "key", song.key);
  write_string_member(out, "scale", song.scale);
  write_f32_member(out, "tempo_bpm", song.tempo_bpm);
  write_f32_member(out, "beats_per_bar", song.beats_per_bar);
  if (song.timbres.any()) {
    out.key("timbres");
    write_timbres(out, song.timbres);
  }
  out.key("variations");
  out.begin_array();
  for (const SongVariation& variation : song.variations) write_variation(out, variation);
  out.end_array();
  out.end_object();
}

// Used for song ids and variation ids alike. Only ASCII passes, so the byte count is also the
// character count: "my-song-2" is accepted, "My song" fails at the capital M, and an empty id or
// one of 65 characters is refused.
bool is_song_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The built-in song, kept as text so it goes through the same reader and checks as any other.
constexpr std::string_view kFallbackSongText = R"({
  "schema": "kivo.song", "version": 1, "id": "kivo-fallback", "title": "Kivo Loop", "style": "synth",
  "provenance": {"author": "Kivo", "licence": "Kivo original", "melody": "Kivo original", "origin": "kivo"},
  "key": "A", "scale": "minor", "tempo_bpm": 120,
  "variations": [{
    "id": "main", "label": "Main", "chords": "Am:4 F:4 C:4 G:4",
    "bass": {"pattern": "root-8", "octave": 2},
    "lead": {"pattern": "arp-up", "rate": 0.5, "octave": 5},
    "pulse": {"pattern": "arp-up", "rate": 0.25, "octave": 4, "span": 2},
    "noise": {"pattern": "drums", "rhythm": "k.h.s.h.k.hhs.h."}
  }]
})";

// Ends the process when the built-in song cannot be used, since there is nothing further to fall
// back to. The message goes both to the log and to stderr before the abort.
[[noreturn]] void fatal(std::string_view what) {
  base::logger("dsp.song")->critical("{}", what);
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

}  // namespace

std::string song::end_of_text_position(std::string_view text) {
  const std::size_t last_break = text.rfind('\n');
  const auto line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const std::size_t column = last_break == std::string_view::npos ? text.size() : text.size() - last_break - 1;
  return fmt::format(" at line {} column {}", line, column);
}

// Indexed by the enumerator's value. `parse_timbre_name` casts an index straight back to `Timbre`,
// so names and enumerators have to stay in the same order.
const std::array<std::string_view, kTimbreCount> kTimbreNames = base::json::EnumTraits<Timbre>::kNames;
// The position in this table is the layer index used throughout. The switches in
// `LayerTimbres::at`, `LayerTimbres::set` and `SongVariation::layer` spell out the same order and
// must change together with it.
const std::array<std::string_view, kSongLayerCount> kSongLayerNames{"chords", "bass", "lead", "pulse", "noise"};

// The value indexes the table without a range check, so it has to be a real enumerator.
std::string_view timbre_name(Timbre timbre) noexcept { return kTimbreNames[static_cast<std::size_t>(timbre)]; }

// Compares exactly, including case, and returns nothing for an unknown or empty name.
std::optional<Timbre> parse_timbre_name(std::string_view name) noexcept {
  for (std::size_t index = 0; index < kTimbreCount; ++index) {
    if (kTimbreNames[index] == name) return static_cast<Timbre>(index);
  }
  return std::nullopt;
}

std::optional<std::size_t> parse_song_layer(std::string_view name) noexcept {
  for (std::size_t index = 0; index < kSongLayerCount; ++index) {
    if (kSongLayerNames[index] == name) return index;
  }
  return std::nullopt;
}

std::string_view song_origin_name(SongOrigin origin) noexcept {
  return base::json::EnumTraits<SongOrigin>::kNames[static_cast<std::size_t>(origin)];
}
std::string_view variation_mode_name(VariationMode mode) noexcept {
  return base::json::EnumTraits<VariationMode>::kNames[static_cast<std::size_t>(mode)];
}
std::string_view variation_steps_name(VariationSteps steps) noexcept {
  return base::json::EnumTraits<VariationSteps>::kNames[static_cast<std::size_t>(steps)];
}

// An index past the last layer gives the same answer as a layer with no timbre, so callers cannot
// tell the two apart.
std::optional<Timbre> LayerTimbres::at(std::size_t layer) const noexcept {
  switch (layer) {
    case 0: return chords;
    case 1: return bass;
    case 2: return lead;
    case 3: return pulse;
    case 4: return noise;
    default: return std::nullopt;
  }
}

// Passing no timbre clears the layer's choice; an index past the last layer is ignored.
void LayerTimbres::set(std::size_t layer, std::optional<Timbre> timbre) noexcept {
  switch (layer) {
    case 0: chords = timbre; break;
    case 1: bass = timbre; break;
    case 2: lead = timbre; break;
    case 3: pulse = timbre; break;
    case 4: noise = timbre; break;
    default: break;
  }
}

// Two kinds of absence are kept apart. A null pointer means the index has no layer spec here, as
// for 0, the chords, which are held as text; a pointer to an empty optional means the variation
// does not give that layer.
const std::optional<LayerSpec>* SongVariation::layer(std::size_t index) const noexcept {
  switch (index) {
    case 1: return &bass;
    case 2: return &lead;
    case 3: return &pulse;
    case 4: return &noise;
    default: return nullptr;
  }
}

// Appends to `out` and keeps what it already holds.
void SongDocument::serialize(std::string& out) const {
  base::json::TextWriter writer(base::json::Layout::kCompact);
  write_song(writer, *this);
  out.append(writer.text());
}

// Writes into a writer the caller owns, so a song can be placed as one value inside a larger
// document.
void SongDocument::serialize(base::json::TextWriter& out) const { write_song(out, *this); }

base::json::Value SongDocument::to_value() const {
  base::json::TreeWriter tree;
  write_song(tree, *this);
  return tree.take();
}

// Succeeds for any value of the right shape, even with an unknown key or scale; such a document
// still has to pass `validate`.
std::expected<SongDocument, std::string> read_song_document(const base::json::Value& value) {
  auto song = base::json::read_record<SongDocument>(value);
  // A tempo beyond the f32 range reads as infinity, which no written form can hold: refused here
  // with the range the validation gives, so that no such song is ever stored.
  if (song && !std::isfinite(song->tempo_bpm)) return std::unexpected(std::string("tempo_bpm must be 30..300"));
  return song;
}

// All or nothing: the first element that cannot be read ends the call with its message, and the
// songs read before it are dropped.
std::expected<std::vector<SongDocument>, std::string> read_song_documents(const base::json::Value& value) {
  if (!value.is_array()) return std::unexpected(base::json::invalid_type(value, "a sequence"));
  std::vector<SongDocument> songs;
  songs.reserve(value.size());
  for (const base::json::Value& element : value) {
    auto song = read_song_document(element);
    if (!song) return std::unexpected(std::move(song.error()));
    songs.push_back(std::move(*song));
  }
  return songs;
}

// The size is tested before parsing, so an oversized text costs no parsing work; exactly
// `kMaxSongBytes` still passes. Repeated keys are refused, so neither of two values silently wins.
// A syntax fault carries the parser's own text, while a record fault is found once the whole text
// was consumed and gets the end position.
std::expected<SongDocument, std::string> parse_song_document(std::string_view bytes) {
  if (bytes.size() > kMaxSongBytes) return std::unexpected(fmt::format("song exceeds {} bytes", kMaxSongBytes));
  auto value = base::json::parse(bytes, {base::json::DuplicateKeys::kRefuse});
  if (!value) return std::unexpected(fmt::format("invalid song: {}", value.error().text()));
  auto song = read_song_document(*value);
  if (!song) return std::unexpected(fmt::format("invalid song: {}{}", song.error(), song::end_of_text_position(bytes)));
  return song;
}

// The limit counts Unicode scalars, not bytes, so "é" encoded as two bytes counts once. Empty text
// passes; a caller that needs content tests for that itself.
std::expected<void, std::string> check_song_text(std::string_view name, std::string_view text, std::size_t maximum) {
  bool control = false;
  // Scanning bytes is enough for UTF-8: values below 0x20 and 0x7F never occur inside a multi-byte
  // sequence, and C2 occurs only as a lead byte.
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x20 || byte == 0x7F) control = true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && index + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[index + 1]);
      if (next >= 0x80 && next <= 0x9F) control = true;
    }
  }
  if (control || base::unicode::scalar_count(text) > maximum) {
    return std::unexpected(fmt::format("{} must be at most {} printable characters", name, maximum));
  }
  return {};
}

// Checks run in order and the first fault is the one reported. The result is built locally and
// returned only after every variation compiled, so callers never see a partly prepared song.
std::expected<std::shared_ptr<const PreparedSong>, std::string> SongDocument::validate() const {
  const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  if (schema != kSongSchema) return fail(fmt::format("song schema must be '{}'", kSongSchema));
  if (version == 0) return fail(fmt::format("unsupported song version {}", version));
  if (version > 1) return fail(fmt::format("song version {} is newer than this build", version));
  if (!is_song_id(id)) return fail("song id must be 1..64 characters a-z, 0-9, '-'");
  if (auto ok = check_song_text("title", title, 64); !ok) return fail(ok.error());
  // A title of spaces passes the length check above, so it is trimmed here before testing for
  // content.
  if (base::unicode::trim_white_space(title).empty()) return fail("song title is empty");
  for (const auto& [name, text, maximum] : {std::tuple{"style", &style, 32}, std::tuple{"author", &provenance.author, 64},
                                            std::tuple{"licence", &provenance.licence, 96},
                                            std::tuple{"melody", &provenance.melody, 160}}) {
    if (auto ok = check_song_text(name, *text, static_cast<std::size_t>(maximum)); !ok) return fail(ok.error());
  }
  const auto key_pc = parse_key_pitch_class(key);
  if (!key_pc) return fail(fmt::format("bad key '{}'", key));
  const auto song_scale = parse_scale_name(scale);
  if (!song_scale) return fail(fmt::format("bad scale '{}'", scale));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The same holds for `beats_per_bar`.
  if (!(tempo_bpm >= 30.0f && tempo_bpm <= 300.0f)) return fail("tempo_bpm must be 30..300");
  if (!(beats_per_bar >= 1.0f && beats_per_bar <= 16.0f)) return fail("beats_per_bar must be 1..16");
  if (variations.empty() || variations.size() > kMaxVariations) {
    return fail(fmt::format("a song has 1..{} variations", kMaxVariations));
  }
  auto prepared = std::make_shared<PreparedSong>();
  prepared->variations.reserve(variations.size());
  // Holds views into the variations' own id strings, which stay in place because the document is
  // const here.
  std::unordered_set<std::string_view> seen;
  for (const SongVariation& variation : variations) {
    // `insert` reports false in `second` for an id already seen, so a second "main" fails with the
    // same message as a malformed id.
    if (!is_song_id(variation.id) || !seen.insert(variation.id).second) {
      return fail(fmt::format("variation id '{}' must be unique (a-z, 0-9, '-')", variation.id));
    }
    if (auto ok = check_song_text("variation label", variation.label, 32); !ok) return fail(ok.error());
    // The first variation is passed along for each one, itself included. Its place in the list
    // therefore matters: putting another variation in front changes what the rest are compiled
    // against.
    auto compiled = song::compile_variation(*this, variations.front(), variation, *key_pc, *song_scale);
    if (!compiled) return fail(song::format_variation_error(variation.id, compiled.error()));
    prepared->variations.push_back(std::move(*compiled));
  }
  prepared->id = id;
  prepared->title = title;
  prepared->style = style;
  prepared->provenance = provenance;
  prepared->beats_per_bar = beats_per_bar;
  // Converts to a pointer to const, so all holders share one song that none of them can alter
  // through it.
  return std::shared_ptr<const PreparedSong>(std::move(prepared));
}

// The first call parses and compiles the built-in text, and other threads arriving meanwhile wait
// for it. Later calls return another reference to the same object.
std::shared_ptr<const PreparedSong> fallback_song() {
  static std::once_flag once;
  static std::shared_ptr<const PreparedSong> song;
  std::call_once(once, [] {
    auto document = parse_song_document(kFallbackSongText);
    if (!document) fatal("fallback song parses");
    auto prepared = document->validate();
    if (!prepared) fatal("fallback song prepares");
    song = std::move(*prepared);
  });
  return song;
}

}  // namespace kivo::dsp
