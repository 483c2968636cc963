/*
 * Turns the text and pattern descriptions of one song variation into note lists, pattern hits,
 * chords and a step grid, all timed in beats. compile_variation drives the work: chords come first
 * because the chord layer and the "root" bass are built from them, then the other layers, then the
 * loop length from the longest line. Note ends and the step grid follow, since both need that
 * length. A Colouring moves pitches between major and minor before transposition is added. Errors
 * travel back as text through std::expected, and the first one ends the compilation.
 */
#include "sources/song/model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo-base/unicode.h"
#include "kivo-dsp/song_notation.h"

namespace kivo::dsp::song {
namespace {

constexpr float kOnsetTolerance = 0.0001f;
constexpr std::array<Timbre, kSongLayerCount> kDefaultTimbres{Timbre::kPad, Timbre::kBass, Timbre::kSquare,
                                                              Timbre::kPulse, Timbre::kNoise};

// The remainder of a negative int is negative in C++, so 12 is added and the remainder taken
// again: -1 ends up as 11.
int mod12(int value) { return ((value % 12) + 12) % 12; }

// Major/minor colouring of a pitch (MIDI number or pitch class) for a variation mode.
struct Colouring {
  std::int32_t key_pc = 0;
  int direction = 0;  // +1 raises minor degrees 3, 8, 10; -1 lowers major degrees 4, 9, 11; 0 none

  // Returns the offset to add, not the new pitch. With key_pc 0 and direction 1, pitch 63 is
  // degree 3 and gives 1, so the caller arrives at 64.
  int adjust(int pitch) const {
    if (direction == 0) return 0;
    const int degree = mod12(pitch - key_pc);
    if (direction > 0) return degree == 3 || degree == 8 || degree == 10 ? 1 : 0;
    return degree == 4 || degree == 9 || degree == 11 ? -1 : 0;
  }
};

// A direction is set just when the requested mode differs from the scale's own colour; minor mode
// on a minor scale changes nothing. Scales outside the three minor-like ones count as major.
Colouring colouring_for(std::optional<VariationMode> mode, Scale scale, std::int32_t key_pc) {
  Colouring colouring{key_pc, 0};
  if (!mode) return colouring;
  const bool minor_like = scale == Scale::kMinor || scale == Scale::kMinorPentatonic || scale == Scale::kBlues;
  if (*mode == VariationMode::kMajor && minor_like) colouring.direction = 1;
  if (*mode == VariationMode::kMinor && !minor_like) colouring.direction = -1;
  return colouring;
}

struct Program {
  HitKind kind;
  std::uint8_t code;
};

struct PatternKind {
  std::string_view name;
  std::vector<Program> program;  // empty for drums
};

const std::vector<PatternKind>& pattern_table() {
  static const std::vector<PatternKind> table{
      {"stab", {{HitKind::kChord, 0}}},
      {"hold", {{HitKind::kChord, 0}}},
      {"walk",
       {{HitKind::kChordTone, 0}, {HitKind::kChordTone, 3}, {HitKind::kChordTone, 1}, {HitKind::kChordTone, 4}}},
      {"root-8", {{HitKind::kChordTone, 0}}},
      {"root-fifth", {{HitKind::kChordTone, 0}, {HitKind::kChordTone, 1}}},
      {"octave-8", {{HitKind::kChordTone, 0}, {HitKind::kChordTone, 2}}},
      {"arp-up", {{HitKind::kArpeggio, 0}}},
      {"arp-down", {{HitKind::kArpeggio, 1}}},
      {"arp-updown", {{HitKind::kArpeggio, 2}}},
      {"arp-random", {{HitKind::kArpeggio, 3}}},
      {"drums", {}},
  };
  return table;
}

std::optional<std::uint8_t> drum_code(char letter) {
  switch (letter) {
    case 'k': return 0;
    case 's': return 1;
    case 'h': return 2;
    case 'o': return 3;
    default: return std::nullopt;
  }
}

// Splits a line token at its first ':' into the symbol and its duration (or the default).
std::expected<std::pair<std::string_view, float>, std::string> split_duration(std::string_view token,
                                                                               float default_beats) {
  // The returned symbol is a view into token, so the caller's string must outlive it.
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) return std::pair{token, default_beats};
  auto beats = parse_duration_beats(token.substr(colon + 1));
  if (!beats) return std::unexpected(std::move(beats.error()));
  return std::pair{token.substr(0, colon), *beats};
}

struct ChordLine {
  std::vector<PreparedChord> chords;
  // Counts rests too, so a rest at the end of the line still lengthens the loop.
  float length = 0.0f;
};

std::expected<ChordLine, std::string> compile_chords(std::string_view line, float beats_per_bar,
                                                     const Colouring& colour, std::int32_t transpose) {
  auto tokens = tokenize_note_line(line);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  std::vector<ChordToken> parsed;
  parsed.reserve(tokens->size());
  for (const std::string& token : *tokens) {
    auto split = split_duration(token, beats_per_bar);
    if (!split) return std::unexpected(std::move(split.error()));
    auto chord = parse_chord_symbol(split->first);
    if (!chord) return std::unexpected(std::move(chord.error()));
    chord->beats = split->second;
    parsed.push_back(*chord);
  }
  ChordLine line_out;
  float position = 0.0f;
  for (const ChordToken& token : parsed) {
    if (!token.is_chord) {
      position += token.beats;
      continue;
    }
    // Tested before the push, so exactly kMaxChords chords pass; rests were skipped above and
    // don't count.
    if (line_out.chords.size() == kMaxChords) return std::unexpected(fmt::format("more than {} chords", kMaxChords));
    const int r = token.root_pc;
    const int root = mod12(r + colour.adjust(r));
    // Keeps roots within 53..64: classes 0 to 4 land on 60 to 64, classes 5 to 11 on 53 to 59.
    const int root_pitch = root < 5 ? root + 60 : root + 48;
    PreparedChord chord;
    chord.tone_count = token.interval_count;
    for (std::size_t index = 0; index < token.interval_count; ++index) {
      const int interval = token.intervals[index];
      // root_pitch already holds the root's shift, so that is taken out and the tone gets the
      // shift of its own written pitch. Key 0, direction 1, root 3, intervals 0, 4, 7: root_pitch
      // is 64 and the tones become 64, 67 and 71.
      const int tone = root_pitch - colour.adjust(r) + interval + colour.adjust(r + interval);
      chord.tones[index] = static_cast<float>(tone + transpose);
    }
    // Playback measures tones from tones[0] and takes tones[1] as the third, so the filled part
    // must ascend; unused entries stay outside the sort.
    std::sort(chord.tones.begin(), chord.tones.begin() + static_cast<std::ptrdiff_t>(chord.tone_count));
    const int bass = token.bass_pc != token.root_pc ? mod12(token.bass_pc + colour.adjust(token.bass_pc)) : root;
    // Transposition comes after colouring, which counts degrees from the untransposed key. mod12
    // wraps results such as 0 - 1 to 11.
    chord.root_pc = mod12(root + transpose);
    chord.bass_pc = mod12(bass + transpose);
    chord.start = position;
    chord.end = position + token.beats;
    position = chord.end;
    line_out.chords.push_back(chord);
  }
  line_out.length = position;
  return line_out;
}

struct NoteLine {
  std::vector<NoteEvent> events;
  float length = 0.0f;
};

std::expected<NoteLine, std::string> compile_note_line(std::string_view line, const Colouring& colour,
                                                       std::int32_t transpose) {
  auto tokens = tokenize_note_line(line);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  std::vector<NoteToken> parsed;
  parsed.reserve(tokens->size());
  std::size_t note_count = 0;
  for (const std::string& token : *tokens) {
    auto note = parse_note_token(token, 1.0f);
    if (!note) return std::unexpected(std::move(note.error()));
    if (!note->is_rest) ++note_count;
    parsed.push_back(*note);
  }
  if (note_count > kMaxLayerNotes) return std::unexpected(fmt::format("more than {} notes in a layer", kMaxLayerNotes));
  NoteLine out;
  out.events.reserve(note_count);
  float position = 0.0f;
  for (const NoteToken& note : parsed) {
    if (!note.is_rest) {
      const int pitch = std::clamp(note.midi + colour.adjust(note.midi) + transpose, 0, 127);
      // The third value is a provisional hold end; finish_note_layer replaces it once the loop
      // length is known.
      out.events.push_back({position, position + note.beats, position + note.beats, static_cast<float>(pitch),
                            note.accent ? 1.0f : 0.8f});
    }
    position += note.beats;
  }
  out.length = position;
  return out;
}

std::expected<LayerEvents, std::string> compile_pattern(const PatternSpec& layer_spec, std::size_t layer) {
  const float rate = layer_spec.rate.value_or(layer == 1 ? 0.5f : 0.25f);
  const float gate = layer_spec.gate.value_or(0.85f);
  const std::int32_t span = layer_spec.span.value_or(1);
  static constexpr std::int32_t kDefaultOctaves[] = {4, 2, 5, 4, 4};
  const std::int32_t octave = layer_spec.octave.value_or(kDefaultOctaves[layer]);
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
  if (!(rate >= 0.0625f && rate <= 4.0f)) return std::unexpected(std::string("pattern rate must be 1/16..4 beats"));
  if (!(gate >= 0.05f && gate <= 1.0f)) return std::unexpected(std::string("pattern gate must be 0.05..1"));
  if (span < 1 || span > 3) return std::unexpected(std::string("arpeggio span must be 1..3 octaves"));
  if (octave < 0 || octave > 7) return std::unexpected(std::string("pattern octave must be 0..7"));
  const PatternKind* kind = nullptr;
  for (const PatternKind& row : pattern_table()) {
    if (row.name == layer_spec.pattern) kind = &row;
  }
  if (kind == nullptr) return std::unexpected(fmt::format("unknown pattern '{}'", layer_spec.pattern));
  const bool drums = kind->program.empty();
  const std::string rhythm_text = layer_spec.rhythm.value_or(drums ? "k.h.s.h." : "x");
  std::string steps;
  for (std::string_view piece : base::unicode::split_white_space(rhythm_text)) steps.append(piece);
  const std::size_t step_total = base::unicode::scalar_count(steps);
  if (step_total == 0 || step_total > kMaxRhythmSteps) {
    return std::unexpected(fmt::format("rhythm must have 1..{} steps", kMaxRhythmSteps));
  }
  LayerEvents events;
  events.kind = LayerEvents::Kind::kPattern;
  std::size_t hit_count = 0;
  std::size_t step_count = 0;
  for (std::size_t offset = 0; offset < steps.size(); ++step_count) {
    const std::string_view character = base::unicode::first_scalars(std::string_view(steps).substr(offset), 1);
    offset += character.size();
    // A character longer than one byte becomes '\0', which matches no step letter, and the error
    // then quotes it whole.
    const char c = character.size() == 1 ? character[0] : '\0';
    const float start = static_cast<float>(step_count) * rate;
    if (c == '.') continue;
    if (c == '-') {
      // Extends the last hit by a full, ungated step: rate 0.25 and gate 0.85 make "x--" 0.2125 +
      // 0.5 = 0.7125 beats long. With no hit yet, the step just passes.
      if (!events.hits.empty()) events.hits.back().length += rate;
      continue;
    }
    PatternHit hit{start, rate * gate, octave, 0.75f, HitKind::kChord, 0, static_cast<std::uint8_t>(span)};
    if (drums) {
      const bool upper = c >= 'A' && c <= 'Z';
      const char lower = upper ? static_cast<char>(c - 'A' + 'a') : c;
      const auto code = character.size() == 1 ? drum_code(lower) : std::nullopt;
      if (!code) {
        const std::string shown = character.size() == 1 ? std::string(1, lower) : std::string(character);
        return std::unexpected(fmt::format("unknown drum '{}' (k, s, h, o, ., -)", shown));
      }
      hit.kind = HitKind::kDrum;
      hit.code = *code;
      hit.velocity = upper ? 1.0f : 0.75f;
    } else {
      if (c != 'x' && c != 'X') return std::unexpected(fmt::format("unknown rhythm step '{}' (x, X, ., -)", character));
      // The program moves on per hit, not per step, and starts over with the cycle: "x.x." with
      // "root-fifth" plays entry 0 at step 0 and entry 1 at step 2.
      const Program& entry = kind->program[hit_count % kind->program.size()];
      hit.kind = entry.kind;
      hit.code = entry.code;
      hit.velocity = c == 'X' ? 1.0f : 0.75f;
    }
    events.hits.push_back(hit);
    ++hit_count;
  }
  if (layer_spec.pattern == "hold") {
    // A gate below 1 would leave gaps between steps, so lengths are lifted to at least one full
    // step: 0.2125 becomes 0.25 at rate 0.25.
    for (PatternHit& hit : events.hits) hit.length = std::max(hit.length, rate);
  }
  // Rests at the end count, so they keep their silence before the repeat: "k..." at rate 0.25
  // cycles once a beat.
  events.cycle_beats = rate * static_cast<float>(step_count);
  return events;
}

// Clamps note ends to the loop and gives every note its hold end (the next onset in its layer).
void finish_note_layer(std::vector<NoteEvent>& events, float loop_beats) {
  sort_note_events(events);
  std::size_t next_index = 0;
  for (std::size_t index = 0; index < events.size(); ++index) {
    NoteEvent& event = events[index];
    // next_index never moves back, so the pass stays linear over the sorted list. Notes sharing an
    // onset skip each other: starts 0, 0, 0, 4 give the first three the next onset 4.
    if (next_index <= index) next_index = index + 1;
    while (next_index < events.size() && !(events[next_index].start > event.start + kOnsetTolerance)) ++next_index;
    const float next = next_index < events.size() ? events[next_index].start : loop_beats;
    const float end = event.end;
    event.end = std::min(end, loop_beats);
    // Uses the written end, saved before event.end was cut. A note from 0 to 1 with the next at 2
    // holds until 2, while one written past the next onset keeps its own longer end.
    event.hold_end = std::min(std::max(end, next), loop_beats);
  }
}

// Falls back from lead notes to chord starts to whole beats when the wanted source has nothing to
// offer. Expects the lead notes sorted and loop_beats set.
std::vector<float> step_grid(std::optional<VariationSteps> steps, const PreparedVariation& variation) {
  std::vector<float> raw;
  const VariationSteps source = steps.value_or(VariationSteps::kLead);
  const LayerEvents& lead = variation.layers[2];
  bool done = false;
  if (source == VariationSteps::kLead && lead.kind == LayerEvents::Kind::kNotes && !lead.notes.empty()) {
    for (const NoteEvent& event : lead.notes) raw.push_back(event.start);
    done = true;
  }
  if (!done && source != VariationSteps::kBeats && !variation.chords.empty()) {
    for (const PreparedChord& chord : variation.chords) raw.push_back(chord.start);
    done = true;
  }
  if (!done) {
    const auto beats = static_cast<std::int64_t>(variation.loop_beats);
    for (std::int64_t beat = 0; beat < beats; ++beat) raw.push_back(static_cast<float>(beat));
  }
  std::vector<float> grid;
  for (float value : raw) {
    if (!(value < variation.loop_beats)) continue;
    // Onsets arrive in ascending order, so comparing with the last kept one is enough: 0, 0, 2
    // becomes 0, 2.
    if (!grid.empty() && std::fabs(value - grid.back()) <= kOnsetTolerance) continue;
    grid.push_back(value);
  }
  // Playback reads the front and size minus one without a test, so the grid must not be empty, and
  // its first step sits at the loop start: a lead entering at beat 1 gives 0, 1.
  if (grid.empty() || grid.front() > kOnsetTolerance) grid.insert(grid.begin(), 0.0f);
  // Comes last because the inserted 0 can push a full grid to 1025 entries.
  if (grid.size() > kMaxSteps) grid.resize(kMaxSteps);
  return grid;
}

}  // namespace

void sort_note_events(std::vector<NoteEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const NoteEvent& a, const NoteEvent& b) { return a.start < b.start; });
}

std::string format_variation_error(std::string_view variation_id, std::string_view message) {
  return fmt::format("variation '{}': {}", variation_id, message);
}

std::expected<PreparedVariation, std::string> compile_variation(const SongDocument& song, const SongVariation& base,
                                                                const SongVariation& variation, std::int32_t key_pc,
                                                                Scale scale) {
  if (variation.transpose < -12 || variation.transpose > 12) {
    return std::unexpected(std::string("transpose must be -12..12"));
  }
  if (!(variation.tempo_scale >= 0.25f && variation.tempo_scale <= 4.0f)) {
    return std::unexpected(std::string("tempo_scale must be 0.25..4"));
  }
  const Colouring colour = colouring_for(variation.mode, scale, key_pc);
  const std::int32_t transpose = variation.transpose;
  PreparedVariation out;
  out.id = variation.id;
  out.label = variation.label;

  float longest = 0.0f;
  // Inherited chord text is compiled again here with this variation's own colour and
  // transposition, so it can sound different from the base.
  const std::optional<std::string>& chords = variation.chords ? variation.chords : base.chords;
  if (chords) {
    auto line = compile_chords(*chords, song.beats_per_bar, colour, transpose);
    if (!line) return std::unexpected(std::move(line.error()));
    out.chords = std::move(line->chords);
    longest = std::max(longest, line->length);
  }
  // Layer 0 is the chord line spelled out as notes; without chords it stays an empty note layer.
  LayerEvents& chord_layer = out.layers[0];
  chord_layer.kind = LayerEvents::Kind::kNotes;
  for (const PreparedChord& chord : out.chords) {
    for (std::size_t tone = 0; tone < chord.tone_count; ++tone) {
      chord_layer.notes.push_back({chord.start, chord.end, chord.end, chord.tones[tone], 0.8f});
    }
  }

  for (std::size_t layer = 1; layer < kSongLayerCount; ++layer) {
    const std::optional<LayerSpec>& own = *variation.layer(layer);
    const std::optional<LayerSpec>& layer_spec = own ? own : *base.layer(layer);
    LayerEvents& events = out.layers[layer];
    if (!layer_spec) continue;
    if (const auto* text = std::get_if<std::string>(&*layer_spec)) {
      // A blank text still counts as the variation's own entry, so it silences a layer the base
      // would supply.
      if (base::unicode::trim_white_space(*text).empty()) continue;
      auto line = compile_note_line(*text, colour, transpose);
      if (!line) return std::unexpected(std::move(line.error()));
      events.kind = LayerEvents::Kind::kNotes;
      events.notes = std::move(line->events);
      longest = std::max(longest, line->length);
      continue;
    }
    const PatternSpec& pattern = std::get<PatternSpec>(*layer_spec);
    // "root" is handled here because its notes last as long as the chords; on other layers
    // compile_pattern finds no such row and returns an error.
    if (layer == 1 && pattern.pattern == "root") {
      // The default 36 equals octave 2, 12 * (2 + 1), so a bass class of 7 sounds at 43. bass_pc
      // already carries the transposition.
      const std::int32_t base_pitch = pattern.octave ? 12 * (*pattern.octave + 1) : 36;
      events.kind = LayerEvents::Kind::kNotes;
      for (const PreparedChord& chord : out.chords) {
        events.notes.push_back(
            {chord.start, chord.end, chord.end, static_cast<float>(chord.bass_pc + base_pitch), 0.8f});
      }
      continue;
    }
    auto hits = compile_pattern(pattern, layer);
    if (!hits) return std::unexpected(std::move(hits.error()));
    events = std::move(*hits);
  }

  const float bar = song.beats_per_bar;
  // Patterns don't add to longest, so a variation without lines lasts one bar. With 4-beat bars, 6
  // beats give 1.5 and round up to 8; the tolerance keeps a sum of 8.0001 from growing to 12.
  out.loop_beats = bar * std::max(1.0f, std::ceil(longest / bar - kOnsetTolerance));
  if (out.loop_beats > kMaxLoopBeats) {
    return std::unexpected(fmt::format("the loop is longer than {} beats", static_cast<int>(kMaxLoopBeats)));
  }
  for (LayerEvents& events : out.layers) {
    if (events.kind == LayerEvents::Kind::kNotes) finish_note_layer(events.notes, out.loop_beats);
  }
  // Must follow the loop above, which puts the lead notes in order.
  out.step_beats = step_grid(variation.steps ? variation.steps : base.steps, out);
  out.tempo_bpm = song.tempo_bpm * variation.tempo_scale;
  out.key_pc = mod12(key_pc + transpose);
  out.scale = !variation.mode ? scale : *variation.mode == VariationMode::kMajor ? Scale::kMajor : Scale::kMinor;
  for (std::size_t layer = 0; layer < kSongLayerCount; ++layer) {
    out.timbres[layer] = variation.timbres.at(layer).value_or(
        base.timbres.at(layer).value_or(song.timbres.at(layer).value_or(kDefaultTimbres[layer])));
  }
  return out;
}

}  // namespace kivo::dsp::song
