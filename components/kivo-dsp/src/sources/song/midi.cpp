/*
 * Turns the bytes of a Standard MIDI File into a SongDocument. MidiReader walks the chunks through
 * a bounds-checked Cursor and collects finished notes in ticks, grouped into parts by track and
 * channel. SongDocument::from_midi converts them to beats on a quarter-beat grid, takes the
 * highest and lowest melodic parts as lead and bass, folds the drums into one line, and derives a
 * key and one chord per bar. It then writes the document as text, shortening the song until the
 * limits and validation pass, and returns that text parsed again.
 */
#include "kivo-dsp/song.h"

#include <algorithm>
#include <compare>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo-base/unicode.h"
#include "kivo-dsp/song_notation.h"
#include "sources/song/common.h"

// Standard MIDI File import. Reading follows the Standard MIDI File 1.0 layout (header chunk
// "MThd", track chunks "MTrk", variable-length quantities, running status); key finding is the
// Krumhansl-Schmuckler method with the Krumhansl-Kessler profiles (Krumhansl, "Cognitive
// Foundations of Musical Pitch", 1990).

namespace kivo::dsp {
namespace {

// The error message prints this shifted right by 20, which gives 2, so keep it a whole number of
// MB.
constexpr std::size_t kMaxMidiBytes = 2'097'152;
// Counted over all tracks of the file together, not for each one.
constexpr std::uint64_t kMaxMidiEvents = 400'000;
constexpr std::size_t kMaxLineNotes = 1024;
// In beats. Note starts lie on a 0.25 grid, so this absorbs float error without ever merging two
// neighbouring grid positions.
constexpr float kTolerance = 0.0001f;

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view message) { return Failure(std::string(message)); }

struct FinishedNote {
  std::size_t part = 0;
  std::uint64_t start_tick = 0;
  std::uint64_t end_tick = 0;
  int note = 0;
};

struct BeatNote {
  float start = 0.0f;
  float end = 0.0f;
  int pitch = 0;
};

struct MidiContent {
  std::vector<FinishedNote> notes;
  // Holds one entry for each part, so its size is also the number of parts and FinishedNote::part
  // indexes it.
  std::vector<bool> part_is_drum;
  // Microseconds per quarter note, from the first tempo event met in file order; later tempo
  // changes are ignored.
  std::optional<std::uint32_t> tempo;
  // Numerator, then the denominator as a power of two: 6/8 is stored as 6 and 3.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> time_signature;
  // Ticks per quarter note; read() refuses zero, so it can be divided by.
  std::uint32_t division = 0;
};

// Bounds-checked big-endian reading; every offset is checked before it is used.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::size_t begin, std::size_t end) : bytes_(bytes), position_(begin), end_(end) {}

  bool at_end() const { return position_ >= end_; }
  std::size_t position() const { return position_; }

  std::expected<std::uint8_t, std::string> byte() {
    if (position_ >= end_) return fail("truncated MIDI file");
    return static_cast<std::uint8_t>(bytes_[position_++]);
  }
  // Valid only straight after a successful byte(), because nothing checks for the start of the
  // range.
  void put_back() { --position_; }

  std::expected<std::uint32_t, std::string> big_endian(int count) {
    std::uint32_t value = 0;
    for (int index = 0; index < count; ++index) {
      auto next = byte();
      if (!next) return std::unexpected(std::move(next.error()));
      value = (value << 8) | *next;
    }
    return value;
  }

  // Seven bits per byte, high bit set on all but the last: 0x81 0x48 gives (1 << 7) | 72 = 200. A
  // fourth byte that still has the high bit set is an error, which keeps results within 28 bits.
  std::expected<std::uint32_t, std::string> variable_length() {
    std::uint32_t value = 0;
    for (int index = 0; index < 4; ++index) {
      auto next = byte();
      if (!next) return std::unexpected(std::move(next.error()));
      value = (value << 7) | (*next & 0x7Fu);
      if ((*next & 0x80u) == 0) return value;
    }
    return fail("bad variable-length quantity");
  }

  // Moves over `count` bytes; returns where they begin.
  std::expected<std::size_t, std::string> skip(std::uint64_t count) {
    // Checked first so that the sum in the next test cannot wrap round and pass as a small number.
    if (count > std::numeric_limits<std::size_t>::max() - position_) return fail("bad length");
    if (position_ + count > end_) return fail("truncated MIDI file");
    const std::size_t begin = position_;
    position_ += static_cast<std::size_t>(count);
    return begin;
  }

 private:
  std::string_view bytes_;
  std::size_t position_;
  std::size_t end_;
};

struct OpenNote {
  std::uint64_t start_tick = 0;
  std::uint64_t order = 0;  // opening order within the track
};

class MidiReader {
 public:
  explicit MidiReader(std::string_view bytes) : bytes_(bytes) {}

  std::expected<MidiContent, std::string> read() {
    if (bytes_.size() > kMaxMidiBytes) return Failure(fmt::format("MIDI file larger than {} MB", kMaxMidiBytes >> 20));
    if (bytes_.size() <= 3) return fail("truncated MIDI file");
    if (bytes_.substr(0, 4) != "MThd") return fail("not a Standard MIDI File");
    Cursor cursor(bytes_, 4, bytes_.size());
    auto header_length = cursor.big_endian(4);
    if (!header_length) return std::unexpected(std::move(header_length.error()));
    // The three fields read below take 6 bytes. A longer header is accepted and its extra bytes
    // are skipped, so the first chunk is found at the right place.
    if (*header_length < 6) return fail("bad MIDI header");
    auto format = cursor.big_endian(2);
    if (!format) return std::unexpected(std::move(format.error()));
    auto track_count = cursor.big_endian(2);
    if (!track_count) return std::unexpected(std::move(track_count.error()));
    auto division = cursor.big_endian(2);
    if (!division) return std::unexpected(std::move(division.error()));
    if (auto skipped = cursor.skip(*header_length - 6); !skipped) return std::unexpected(std::move(skipped.error()));
    if (*format > 1) return fail("only MIDI file types 0 and 1 are supported");
    // The top bit marks SMPTE timing, so reading the field as signed turns such files negative.
    // 0x01E0 stays 480, and zero is refused by the same test.
    const auto signed_division = static_cast<std::int16_t>(static_cast<std::uint16_t>(*division));
    if (signed_division <= 0) return fail("SMPTE time division is not supported");
    content_.division = static_cast<std::uint32_t>(signed_division);

    std::uint32_t tracks_read = 0;
    // The declared count is an upper limit: a file that ends on a chunk boundary with fewer tracks
    // is still accepted.
    while (tracks_read < *track_count && !cursor.at_end()) {
      auto type = cursor.skip(4);
      if (!type) return std::unexpected(std::move(type.error()));
      auto length = cursor.big_endian(4);
      if (!length) return std::unexpected(std::move(length.error()));
      auto begin = cursor.skip(*length);
      if (!begin) return std::unexpected(std::move(begin.error()));
      // Other chunk types are passed over without being counted as tracks.
      if (bytes_.substr(*type, 4) != "MTrk") continue;
      // The track gets a cursor that ends with its own chunk, so a damaged event cannot read on
      // into the next one.
      if (auto track = read_track(tracks_read, Cursor(bytes_, *begin, *begin + *length)); !track) return Failure(track.error());
      ++tracks_read;
    }
    if (content_.notes.empty()) return fail("the MIDI file has no notes");
    return std::move(content_);
  }

 private:
  std::size_t part_of(std::uint32_t track, std::uint8_t channel) {
    // The channel fills the low four bits, so track 2 with channel 9 gives 41. Parts are numbered
    // in order of first appearance, and a note-off alone is enough to create one, so a part may
    // hold no notes.
    const std::uint64_t key = (static_cast<std::uint64_t>(track) << 4) | channel;
    const auto [found, added] = parts_.try_emplace(key, content_.part_is_drum.size());
    if (added) content_.part_is_drum.push_back(channel == 9);
    return found->second;
  }

  void finish(std::size_t part, int note, const OpenNote& open, std::uint64_t tick) {
    // A note lasts at least one tick: opened and closed at tick 100, it ends at 101.
    content_.notes.push_back({part, open.start_tick, std::max(tick, open.start_tick + 1), note});
  }

  std::expected<void, std::string> read_track(std::uint32_t track, Cursor cursor) {
    // Open notes per (part, note), oldest first: a note-off closes the earliest in constant time.
    std::unordered_map<std::uint64_t, std::deque<OpenNote>> open;
    std::uint64_t opened = 0;
    std::uint64_t tick = 0;
    std::optional<std::uint8_t> running;
    while (!cursor.at_end()) {
      if (++events_ > kMaxMidiEvents) return fail("MIDI file has too many events");
      auto delta = cursor.variable_length();
      if (!delta) return std::unexpected(std::move(delta.error()));
      tick += *delta;
      auto first = cursor.byte();
      if (!first) return std::unexpected(std::move(first.error()));
      std::uint8_t status = *first;
      // A first byte below 0x80 is already data under running status. It is put back so that the
      // code below reads it as data1.
      if ((status & 0x80u) == 0) {
        if (!running) return fail("MIDI data without a status byte");
        cursor.put_back();
        status = *running;
      }
      if (status >= 0x80 && status <= 0xEF) {
        auto data1 = cursor.byte();
        if (!data1) return std::unexpected(std::move(data1.error()));
        std::uint8_t data2 = 0;
        // Messages 0xC0 to 0xDF carry one data byte, the other channel messages two. Reading the
        // wrong number would misalign every later event in the track.
        if (status < 0xC0 || status > 0xDF) {
          auto second = cursor.byte();
          if (!second) return std::unexpected(std::move(second.error()));
          data2 = *second;
        }
        running = status;
        // Everything above the note messages has had its data consumed by now and is otherwise
        // ignored.
        if (status > 0x9F) continue;
        const std::size_t part = part_of(track, static_cast<std::uint8_t>(status & 0x0F));
        const int note = *data1 & 0x7F;
        // The note fills the low seven bits, so part 3 with note 60 gives 444. The clean-up after
        // the loop takes the key apart the same way.
        const std::uint64_t key = (static_cast<std::uint64_t>(part) << 7) | static_cast<std::uint64_t>(note);
        // A note-on with velocity zero counts as a note-off and falls through to the closing code.
        if ((status & 0xF0) == 0x90 && data2 > 0) {
          open[key].push_back({tick, opened++});
          continue;
        }
        const auto found = open.find(key);
        // A note-off with nothing open is ignored, not treated as an error.
        if (found == open.end() || found->second.empty()) continue;
        finish(part, note, found->second.front(), tick);
        found->second.pop_front();
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        auto length = cursor.variable_length();
        if (!length) return std::unexpected(std::move(length.error()));
        if (auto skipped = cursor.skip(*length); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      if (status == 0xFF) {
        auto type = cursor.byte();
        if (!type) return std::unexpected(std::move(type.error()));
        auto length = cursor.variable_length();
        if (!length) return std::unexpected(std::move(length.error()));
        auto begin = cursor.skip(*length);
        if (!begin) return std::unexpected(std::move(begin.error()));
        // The skip above has proved that the whole payload lies in the chunk; the length tests
        // below keep each index inside that payload.
        const auto data = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes_[*begin + index]); };
        if (*type == 0x51 && *length == 3 && !content_.tempo) {
          // Three bytes, high first: 07 A1 20 gives 500000.
          content_.tempo = (std::uint32_t{data(0)} << 16) | (std::uint32_t{data(1)} << 8) | data(2);
        } else if (*type == 0x58 && *length >= 2 && !content_.time_signature) {
          content_.time_signature = std::pair{data(0), data(1)};
        } else if (*type == 0x2F) {
          // Leaves the event loop, so bytes after the end-of-track event are not read. The current
          // tick then becomes the end of notes still open.
          break;
        }
        continue;
      }
      return Failure(fmt::format("unexpected MIDI status 0x{:02x}", status));
    }
    // The rest close at the track's end, in the order they were opened.
    struct Left {
      std::uint64_t order;
      std::size_t part;
      int note;
      OpenNote open;
    };
    std::vector<Left> left;
    for (const auto& [key, notes] : open) {
      for (const OpenNote& note : notes) {
        left.push_back({note.order, static_cast<std::size_t>(key >> 7), static_cast<int>(key & 0x7F), note});
      }
    }
    // Iteration order of an unordered_map is unspecified; sorting by opening order gives the same
    // note list on every run.
    std::sort(left.begin(), left.end(), [](const Left& a, const Left& b) { return a.order < b.order; });
    for (const Left& note : left) finish(note.part, note.note, note.open, tick);
    return {};
  }

  std::string_view bytes_;
  MidiContent content_;
  std::unordered_map<std::uint64_t, std::size_t> parts_;
  std::uint64_t events_ = 0;
};

// 1.3 beats becomes 5.2, rounds to 5 and gives 1.25.
float quarter_round(float beats) { return std::round(beats * 4.0f) / 4.0f; }

// Beats rounded to a quarter: "4", "3.5", "1.25".
std::string beat_text(float beats) { return shortest_f32_text(quarter_round(beats)); }

// One note at a time: a later start cuts the kept note short; notes shorter than a sixteenth go.
std::vector<BeatNote> monophonic(std::vector<BeatNote> notes, bool highest_first) {
  // At equal starts the preferred pitch sorts first, and the loop below keeps the first note of
  // each start. The lead therefore keeps the highest note of a chord and the bass the lowest.
  std::stable_sort(notes.begin(), notes.end(), [highest_first](const BeatNote& a, const BeatNote& b) {
    if (a.start != b.start) return a.start < b.start;
    return highest_first ? a.pitch > b.pitch : a.pitch < b.pitch;
  });
  std::vector<BeatNote> kept;
  for (const BeatNote& note : notes) {
    if (!kept.empty()) {
      if (std::fabs(note.start - kept.back().start) < kTolerance) continue;
      kept.back().end = std::min(kept.back().end, note.start);
    }
    kept.push_back(note);
  }
  // The limit sits just below 0.25 so that float error does not remove a note of exactly a quarter
  // beat.
  std::erase_if(kept, [](const BeatNote& note) { return note.end - note.start < 0.2499f; });
  return kept;
}

// Folds percussion keys onto four pitches: 35 becomes 36, 39 becomes 38 and 51 becomes 46. Keys
// named in no test, such as 45, end up as 42.
int drum_pitch(int pitch) {
  if (pitch == 35 || pitch == 36) return 36;
  if (pitch >= 37 && pitch <= 40) return 38;
  if (pitch == 46 || pitch == 49 || (pitch >= 51 && pitch <= 59)) return 46;
  return 42;
}

struct LineText {
  std::string text;
  std::size_t notes = 0;
};

// Expects notes sorted by start and not overlapping, since only gaps are written, as rests. Pitch
// 60 takes name 0 and octave 60 / 12 - 1 = 4. Notes starting at or after the length are dropped
// and one crossing it is cut; the text is empty when no note starts before it.
LineText line_text(const std::vector<BeatNote>& notes, float length) {
  LineText line;
  float previous_end = 0.0f;
  const auto append = [&](std::string_view token) {
    if (!line.text.empty()) line.text.push_back(' ');
    line.text.append(token);
  };
  for (const BeatNote& note : notes) {
    if (note.start >= length) break;
    if (note.start > previous_end + kTolerance) append(fmt::format("r:{}", beat_text(note.start - previous_end)));
    const float end = std::min(note.end, length);
    append(fmt::format("{}{}:{}", song::kSharpNoteNames[static_cast<std::size_t>(note.pitch % 12)],
                       note.pitch / 12 - 1, beat_text(end - note.start)));
    previous_end = end;
    ++line.notes;
  }
  return line;
}

// Sums sounding time per pitch class and correlates it with each profile turned to the 12 tonics,
// in major and minor. The result is the tonic as a pitch class and whether it is minor.
std::pair<int, bool> find_key(const std::vector<std::vector<BeatNote>>& melodic) {
  static constexpr std::array<float, 12> kMajor{6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                                2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
  static constexpr std::array<float, 12> kMinor{6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f,
                                                2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};
  std::array<float, 12> histogram{};
  for (const auto& part : melodic) {
    for (const BeatNote& note : part) histogram[static_cast<std::size_t>(note.pitch % 12)] += note.end - note.start;
  }
  const auto mean = [](const std::array<float, 12>& values) {
    float sum = 0.0f;
    for (float value : values) sum += value;
    return sum / 12.0f;
  };
  const float histogram_mean = mean(histogram);
  const auto score = [&](const std::array<float, 12>& profile, int tonic) {
    const float profile_mean = mean(profile);
    float product = 0.0f;
    float histogram_squares = 0.0f;
    float profile_squares = 0.0f;
    for (int step = 0; step < 12; ++step) {
      const float h = histogram[static_cast<std::size_t>((tonic + step) % 12)] - histogram_mean;
      const float p = profile[static_cast<std::size_t>(step)] - profile_mean;
      product += h * p;
      histogram_squares += h * h;
      profile_squares += p * p;
    }
    // The floor avoids dividing by zero when the histogram is flat. With no melodic notes every
    // score is 0 and, as only a strictly better score replaces the best, tonic 0 in major wins.
    return product / std::max(std::sqrt(histogram_squares * profile_squares), 1e-9f);
  };
  int best_tonic = 0;
  bool best_minor = false;
  float best = -std::numeric_limits<float>::infinity();
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (bool minor : {false, true}) {
      const float candidate = score(minor ? kMinor : kMajor, tonic);
      if (candidate > best) {
        best = candidate;
        best_tonic = tonic;
        best_minor = minor;
      }
    }
  }
  return {best_tonic, best_minor};
}

std::string chord_line(const std::vector<std::vector<BeatNote>>& melodic, float length, float beats_per_bar) {
  // The length is a whole number of bars, as the caller keeps it; rounding only removes float
  // error from the division.
  const auto bars = static_cast<int>(std::lround(length / beats_per_bar));
  const std::string bar_text = beat_text(beats_per_bar);
  std::string line;
  for (int bar = 0; bar < bars; ++bar) {
    const float bar_start = static_cast<float>(bar) * beats_per_bar;
    const float bar_end = bar_start + beats_per_bar;
    std::array<float, 12> histogram{};
    float total = 0.0f;
    for (const auto& part : melodic) {
      for (const BeatNote& note : part) {
        // A held note counts in each bar it touches, by the time it sounds there: from beat 3 to 6
        // in 4-beat bars it adds 1 to the first and 2 to the second.
        const float overlap = std::min(note.end, bar_end) - std::max(note.start, bar_start);
        if (overlap > 0.0f) {
          histogram[static_cast<std::size_t>(note.pitch % 12)] += overlap;
          total += overlap;
        }
      }
    }
    if (!line.empty()) line.push_back(' ');
    if (total <= 0.0f) {
      line.append("N:").append(bar_text);
      continue;
    }
    const auto h = [&](int index) { return histogram[static_cast<std::size_t>(index % 12)]; };
    float best = std::numeric_limits<float>::lowest();
    int best_root = 0;
    bool best_minor = false;
    for (int root = 0; root < 12; ++root) {
      // Root, third and fifth add to the score, with the root slightly favoured, and the other
      // mode's third counts against it. One beat each of C, E and G scores 3.2 for C major, 2.2
      // for E minor and 1.7 for C minor. On a tie the lower root wins, and major wins over minor.
      const float major = 1.2f * h(root) + h(root + 4) + h(root + 7) - 0.5f * h(root + 3);
      const float minor = 1.2f * h(root) + h(root + 3) + h(root + 7) - 0.5f * h(root + 4);
      if (major > best) {
        best = major;
        best_root = root;
        best_minor = false;
      }
      if (minor > best) {
        best = minor;
        best_root = root;
        best_minor = true;
      }
    }
    line.append(song::kSharpNoteNames[static_cast<std::size_t>(best_root)]);
    if (best_minor) line.push_back('m');
    line.append(":").append(bar_text);
  }
  return line;
}

}  // namespace

std::expected<SongDocument, std::string> SongDocument::from_midi(std::string_view bytes, std::string_view id,
                                                                 std::string_view title) {
  auto content = MidiReader(bytes).read();
  if (!content) return std::unexpected(std::move(content.error()));

  float tempo_bpm = 120.0f;
  // 500000 microseconds per quarter note gives 120 BPM. The floor of 1 avoids dividing by a tempo
  // of zero, and the clamp below then limits the result to 300.
  if (content->tempo) tempo_bpm = 60'000'000.0f / static_cast<float>(std::max<std::uint32_t>(*content->tempo, 1));
  tempo_bpm = std::clamp(tempo_bpm, 30.0f, 300.0f);
  float beats_per_bar = 4.0f;
  if (content->time_signature && content->time_signature->first != 0) {
    // Capping the power at 6 keeps the shift in range for any byte in the file. 6/8 becomes 6 * 4
    // / 8 = 3 quarter-note beats per bar.
    const auto power = std::min<int>(content->time_signature->second, 6);
    beats_per_bar = std::clamp(static_cast<float>(content->time_signature->first) * 4.0f /
                                   static_cast<float>(1 << power), 1.0f, 16.0f);
  }
  const auto ppq = static_cast<float>(content->division);
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (const FinishedNote& note : content->notes) earliest = std::min(earliest, note.start_tick);
  // Removes whole empty bars before the first note while keeping its place within the bar. With
  // 480 ticks per beat and 4 beats per bar, a first note at tick 4320 is beat 9, so the offset is
  // 8 and the note lands on beat 1.
  const float first_bar = std::floor(static_cast<float>(earliest) / ppq / beats_per_bar);
  const float offset = first_bar * beats_per_bar;

  std::vector<std::vector<BeatNote>> parts(content->part_is_drum.size());
  float last_end = 0.0f;
  for (const FinishedNote& note : content->notes) {
    const float start = quarter_round(static_cast<float>(note.start_tick) / ppq - offset);
    // Rounding can bring start and end together, so each note is given at least one grid step.
    const float end = std::max(quarter_round(static_cast<float>(note.end_tick) / ppq - offset), start + 0.25f);
    parts[note.part].push_back({start, end, note.note});
    last_end = std::max(last_end, end);
  }

  struct Melodic {
    std::size_t part;
    float mean;
  };
  std::vector<Melodic> order;
  std::vector<BeatNote> drums;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (parts[part].empty()) continue;
    if (content->part_is_drum[part]) {
      // Drum hits become one grid step long whatever their source length, so hits at different
      // starts cannot overlap in the line.
      for (const BeatNote& note : parts[part]) drums.push_back({note.start, note.start + 0.25f, drum_pitch(note.pitch)});
      continue;
    }
    float sum = 0.0f;
    for (const BeatNote& note : parts[part]) sum += static_cast<float>(note.pitch);
    order.push_back({part, sum / static_cast<float>(parts[part].size())});
  }
  // Highest mean pitch first, with equal means left in part order. strong_order gives a total
  // order over floats, which the sort requires.
  std::stable_sort(order.begin(), order.end(), [](const Melodic& a, const Melodic& b) {
    return std::strong_order(a.mean, b.mean) > 0;
  });
  // Histograms add the melodic parts in part order; the lines take the highest and lowest part.
  std::vector<std::vector<BeatNote>> melodic;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (!content->part_is_drum[part] && !parts[part].empty()) melodic.push_back(parts[part]);
  }
  // One melodic part is enough for a lead, but a bass needs a second, so the same part is never
  // used for both. Parts in between still shape the key and the chords.
  const std::vector<BeatNote> lead = order.empty() ? std::vector<BeatNote>{} : monophonic(parts[order.front().part], true);
  const std::vector<BeatNote> bass = order.size() < 2 ? std::vector<BeatNote>{} : monophonic(parts[order.back().part], false);
  // The lowest mapped pitch comes first at each start and the loop below keeps only that one: with
  // 36 and 42 together, 36 stays.
  std::stable_sort(drums.begin(), drums.end(), [](const BeatNote& a, const BeatNote& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.pitch < b.pitch;
  });
  std::vector<BeatNote> drum_line;
  for (const BeatNote& note : drums) {
    if (!drum_line.empty() && std::fabs(note.start - drum_line.back().start) < kTolerance) continue;
    drum_line.push_back(note);
  }

  // The largest whole number of bars within 512 beats: with 3 beats per bar, 512 - 2 = 510.
  const float max_length = 512.0f - std::fmod(512.0f, beats_per_bar);
  // Rounded up to full bars and never less than one: a last end of 9.5 with 4 beats per bar gives
  // 12.
  float length = std::min(std::max(1.0f, std::ceil(last_end / beats_per_bar)) * beats_per_bar, max_length);
  const auto [tonic, minor] = find_key(melodic);

  // White space is trimmed before the cut, so leading blanks do not use up the 64 characters.
  std::string trimmed(base::unicode::first_scalars(base::unicode::trim_white_space(title), 64));
  if (trimmed.empty()) trimmed = "Imported song";

  // Each pass tries one length. A failed pass halves it in whole bars, so the end of the song is
  // dropped while the tempo and the notes that remain stay as they were.
  for (;;) {
    const LineText lead_text = line_text(lead, length);
    const LineText bass_text = line_text(bass, length);
    const LineText drum_text = line_text(drum_line, length);
    // The note counts are tested first, which spares building and serialising a document that is
    // already too long.
    bool fits = lead_text.notes <= kMaxLineNotes && bass_text.notes <= kMaxLineNotes && drum_text.notes <= kMaxLineNotes;
    std::string written;
    if (fits) {
      SongDocument document;
      document.schema = "kivo.song";
      document.version = 1;
      document.id = std::string(id);
      document.title = trimmed;
      document.style = "midi";
      document.provenance = {"user", "User-supplied MIDI (local only, not shareable)", "user MIDI import",
                             SongOrigin::kMidiImport};
      document.key = std::string(song::kSharpNoteNames[static_cast<std::size_t>(tonic)]);
      document.scale = minor ? "minor" : "major";
      document.tempo_bpm = tempo_bpm;
      document.beats_per_bar = beats_per_bar;
      SongVariation main;
      main.id = "main";
      main.label = "Main";
      main.chords = chord_line(melodic, length, beats_per_bar);
      // Empty when there was no second melodic part, or when its notes all start beyond the
      // current length; a root pattern then takes the bass layer's place.
      if (bass_text.text.empty()) {
        main.bass = LayerSpec(std::in_place_index<1>, PatternSpec{"root", std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt});
      } else {
        main.bass = LayerSpec(std::in_place_index<0>, bass_text.text);
      }
      if (!lead_text.text.empty()) main.lead = LayerSpec(std::in_place_index<0>, lead_text.text);
      if (!drum_text.text.empty()) main.noise = LayerSpec(std::in_place_index<0>, drum_text.text);
      document.variations = {std::move(main), song::calm_variation(), song::parallel_mode_variation(minor)};
      document.serialize(written);
      // A validation failure counts as not fitting, just like too many bytes, and leads to a
      // shorter try. Its message is not passed on.
      fits = written.size() <= kMaxSongBytes && document.validate().has_value();
    }
    // The caller gets the document as the parser reads it from the written text, not the one built
    // above, so a refusal by the parser is returned as the import's error.
    if (fits) return parse_song_document(written);
    if (length <= beats_per_bar) return fail("the MIDI file is too dense to import");
    // Five bars become floor(2.5) = 2. The length shrinks on every pass down to a single bar,
    // where the check above ends the loop.
    length = std::max(1.0f, std::floor(length / 2.0f / beats_per_bar)) * beats_per_bar;
  }
}

}  // namespace kivo::dsp
