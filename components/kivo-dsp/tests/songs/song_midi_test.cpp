/*
 * Feeds MIDI bytes to SongDocument::from_midi and checks either the exact refusal text or the song
 * that comes out. Most inputs are assembled in memory: a MidiTrack collects events, end() closes
 * it into a chunk, and a header goes in front. The last test reads a fixture file instead. Layers
 * are compared as notation text through text_of, which makes rests, cuts and minimum lengths
 * visible.
 */
#include "kivo-dsp/song.h"

#include <gtest/gtest.h>

#include "kivo-base/files.h"
#include "songs/midi_builder.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::song_midi_test {
namespace {

using testing::midi_chunk;
using testing::midi_header;
using testing::MidiTrack;

using namespace std::string_literals;

// Ticks per quarter note. Quarter notes are the beats of the expected texts, so kPpq is one beat
// and kPpq / 4 a sixteenth.
constexpr int kPpq = 480;

std::string type0(MidiTrack track) { return midi_header(0, 1, kPpq) + track.end(); }

const SongVariation& main_of(const SongDocument& song) { return song.variations.front(); }

// Keeps an unset layer apart from one holding empty text: the first inherits from the first
// variation, the second is silent. A pattern without an octave prints -1.
std::string text_of(const std::optional<LayerSpec>& layer) {
  if (!layer) return "<unset>";
  if (const auto* text = std::get_if<std::string>(&*layer)) return *text;
  const PatternSpec& pattern = std::get<PatternSpec>(*layer);
  return "pattern " + pattern.pattern + " " + std::to_string(pattern.octave.value_or(-1));
}

// The title has spaces on both sides so that the tests can see them trimmed.
std::expected<SongDocument, std::string> import(const std::string& bytes) {
  return SongDocument::from_midi(bytes, "imported", "  Imported tune  ");
}

TEST(MidiImport, RefusesMalformedFiles) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::string header = midi_header(0, 1, kPpq);
  // Literals with zero bytes need the s suffix, or they would end at the first zero. The 2 MiB
  // case is one byte too large and also lacks an MThd tag, so the size is checked first. 0xE728
  // has its top bit set, which marks SMPTE timing; a division of 0 gets the same message. In the
  // five-byte delta case all four leading bytes have the continuation bit, one more than the
  // format allows.
  const Case cases[] = {
      {"larger than 2 MiB", std::string(2'097'153, '\0'), "MIDI file larger than 2 MB"},
      {"three bytes", "MTh", "truncated MIDI file"},
      {"not MThd", "RIFF0000", "not a Standard MIDI File"},
      {"header cut short", "MThd\0\0\0\6\0\0"s, "truncated MIDI file"},
      {"header length 5", midi_chunk("MThd", std::string(5, '\0')), "bad MIDI header"},
      {"format 2", midi_header(2, 1, kPpq), "only MIDI file types 0 and 1 are supported"},
      {"SMPTE division", midi_header(0, 1, 0xE728), "SMPTE time division is not supported"},
      {"division 0", midi_header(0, 1, 0), "SMPTE time division is not supported"},
      {"chunk longer than the file", header + "MTrk" + testing::midi_u32(0xFFFFFFFF), "truncated MIDI file"},
      {"five-byte delta", header + midi_chunk("MTrk", "\xFF\xFF\xFF\xFF\x00"s), "bad variable-length quantity"},
      {"data without status", header + midi_chunk("MTrk", "\x00\x40\x40"s), "MIDI data without a status byte"},
      {"status f4", header + MidiTrack().event(0, {0xF4}).end(), "unexpected MIDI status 0xf4"},
      {"note cut short", header + midi_chunk("MTrk", "\x00\x90\x40"s), "truncated MIDI file"},
      {"no notes", header + MidiTrack().tempo(0, 500000).end(), "the MIDI file has no notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto song = import(c.bytes);
    ASSERT_FALSE(song);
    EXPECT_EQ(song.error(), c.want);
  }
}

TEST(MidiImport, CountsEventsAcrossTheFile) {
  std::string body;
  // The explicit length of 4 is needed because the literal starts with a zero byte. 400,001 events
  // of four bytes make 1,600,004 bytes, which stays below the file size limit and lets the event
  // count decide.
  for (int index = 0; index < 400'001; ++index) body += std::string("\x00\x80\x40\x00", 4);
  auto song = import(midi_header(0, 1, kPpq) + midi_chunk("MTrk", body));
  ASSERT_FALSE(song);
  EXPECT_EQ(song.error(), "MIDI file has too many events");
}

TEST(MidiImport, TakesTempoAndBarLengthFromTheFirstMetaEvents) {
  struct Case {
    std::uint32_t tempo;
    int numerator;
    int power;
    float want_tempo;
    float want_bar;
    std::string want_chord;
  };
  // Tempo is 60,000,000 divided by the microseconds per quarter: 500,000 gives 120, while 100,000
  // would give 600 and is held at 300, as is 0. The bar is numerator * 4 / 2^power beats, so 5 and
  // 4 give 20 / 16 = 1.25.
  const Case cases[] = {
      {500'000, 4, 2, 120.0f, 4.0f, "A:4"},
      {2'000'000, 6, 3, 30.0f, 3.0f, "A:3"},
      {100'000, 5, 4, 300.0f, 1.25f, "A:1.25"},
      {0, 7, 3, 300.0f, 3.5f, "A:3.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_chord);
    MidiTrack track;
    // The second tempo and time signature sit on the same tick and must be ignored.
    track.tempo(0, c.tempo).time_signature(0, c.numerator, c.power).tempo(0, 1'000'000).time_signature(0, 2, 2);
    track.note(0, 0, 69, kPpq / 4);
    auto song = import(type0(track));
    ASSERT_TRUE(song) << song.error();
    EXPECT_EQ(song->tempo_bpm, c.want_tempo);
    EXPECT_EQ(song->beats_per_bar, c.want_bar);
    EXPECT_EQ(main_of(*song).chords, c.want_chord);
  }
}

TEST(MidiImport, Type0MelodyAndDrums) {
  MidiTrack track;
  // A4 fills beat 0 to 1; then a drum on channel 10 and C5 start together at beat 1. C5 ends one
  // beat later through a note-on with velocity 0, which counts as a note-off.
  track.note(0, 0, 69, kPpq).event(0, {0x99, 36, 100}).event(0, {0x90, 72, 100});
  // Running status after a meta event continues the last channel message (note-on, channel 1).
  track.event(0, {0xFF, 0x01, 1, 'x'}).event(kPpq, {72, 0});
  track.event(0, {0x89, 36, 0}).event(0, {0x80, 50, 0});  // a note-off with no open note
  // The delta counts from beat 2, so G4 starts at beat 4 and leaves the rest of two beats in the
  // lead.
  track.note(kPpq * 2, 0, 67, kPpq);
  auto song = import(type0(track));
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(song->title, "Imported tune");
  EXPECT_EQ(song->style, "midi");
  EXPECT_EQ(song->provenance.origin, SongOrigin::kMidiImport);
  EXPECT_EQ(text_of(main_of(*song).lead), "A4:1 C5:1 r:2 G4:1");
  // With no bass part in the file, the importer fills in a root pattern.
  EXPECT_EQ(text_of(main_of(*song).bass), "pattern root 2");
  // Drum hits become a quarter of a beat long, whatever their length in the file.
  EXPECT_EQ(text_of(main_of(*song).noise), "r:1 C2:0.25");
  ASSERT_EQ(song->variations.size(), 3u);
  EXPECT_EQ(song->variations[1].id, "calm");
  EXPECT_EQ(song->variations[1].tempo_scale, 0.85f);
  // The noise layer is set to empty text; left unset, it would inherit the drums of the main
  // variation.
  EXPECT_EQ(text_of(song->variations[1].noise), "");
}

TEST(MidiImport, SameKeyNotesCloseOldestFirstAndTheRestAtTrackEnd) {
  MidiTrack track;
  track.event(0, {0x90, 60, 100}).event(kPpq, {0x90, 60, 100}).event(kPpq, {0x90, 60, 0});
  // E4 starts at beat 4, where the track also ends. Its length would be zero and is raised to
  // 0.25. Velocity 1 still counts as a note.
  track.event(kPpq * 2, {0x90, 64, 1});
  auto song = import(type0(track));
  ASSERT_TRUE(song) << song.error();
  // The note-off closes the first C4 (0..2, cut to 1 by the second); the second runs to the track end.
  EXPECT_EQ(text_of(main_of(*song).lead), "C4:1 C4:3 E4:0.25");
}

TEST(MidiImport, DropsLeadingEmptyBarsAndSkipsForeignChunks) {
  MidiTrack lead;
  // Beat 16 is the start of the fifth bar, as a file without a time signature gets four beats per
  // bar. The four empty bars are dropped for both tracks together, so lead and bass stay aligned.
  lead.note(kPpq * 16, 0, 76, kPpq).note(0, 0, 79, kPpq);
  MidiTrack bass;
  bass.note(kPpq * 16, 1, 40, kPpq * 2);
  const std::string bytes =
      midi_header(1, 2, kPpq) + lead.end() + midi_chunk("XFIH", "junk") + bass.end();
  auto song = import(bytes);
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(text_of(main_of(*song).lead), "E5:1 G5:1");
  EXPECT_EQ(text_of(main_of(*song).bass), "E2:2");
  EXPECT_EQ(main_of(*song).chords, "Em:4");
}

TEST(MidiImport, DrumsOnlyGiveCMajorAndNoChords) {
  MidiTrack track;
  // A delta of 0 counts from the end of the note before, so the four hits fall one beat apart.
  // Keys 49 and 81 come out as A#2 and F#2, not at their own pitches.
  track.note(0, 9, 36, kPpq).note(0, 9, 42, kPpq).note(0, 9, 49, kPpq).note(0, 9, 81, kPpq);
  auto song = import(type0(track));
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(song->key, "C");
  EXPECT_EQ(song->scale, "major");
  EXPECT_EQ(main_of(*song).chords, "N:4");
  EXPECT_FALSE(main_of(*song).lead);
  EXPECT_EQ(text_of(main_of(*song).noise), "C2:0.25 r:0.75 F#2:0.25 r:0.75 A#2:0.25 r:0.75 F#2:0.25");
  EXPECT_EQ(song->variations[2].id, "minor");
}

TEST(MidiImport, EqualChordScoresGiveTheMajorChord) {
  MidiTrack track;
  // A and E without a third fit A major and A minor equally well, and the tie goes to major.
  track.event(0, {0x90, 69, 90}).event(0, {0x90, 76, 90}).event(kPpq * 4, {0x80, 69, 0}).event(0, {0x80, 76, 0});
  auto song = import(type0(track));
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(main_of(*song).chords, "A:4");
}

TEST(MidiImport, ShortensADenseSongUntilItFits) {
  MidiTrack track;
  // The notes follow each other without gaps: 2000 * 0.25 = 500 beats, or 125 bars.
  for (int index = 0; index < 2000; ++index) track.note(0, 0, 60 + index % 12, kPpq / 4);
  auto song = import(type0(track));
  ASSERT_TRUE(song) << song.error();
  // Compiling the result checks that the shortened song passes the same limits as any other.
  auto prepared = song->validate();
  ASSERT_TRUE(prepared) << prepared.error();
  // 500 beats of sixteenths: 2000 notes do not fit, 62 bars (992 notes) do.
  EXPECT_EQ(prepared->get()->variations.front().loop_beats, 248.0f);
}

TEST(MidiImport, GeneratedTypeOneFileGivesLeadBassAndDrums) {
  auto bytes = base::read_file_capped(std::string(KIVO_SONG_FIXTURES_DIR) + "/three_parts.mid", 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The empty title makes the importer use its default, checked below.
  auto song = SongDocument::from_midi(*bytes, "three-parts", "");
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(song->title, "Imported song");
  EXPECT_EQ(song->beats_per_bar, 3.0f);
  // MIDI stores whole microseconds per quarter, and 90 beats per minute needs 666,666.67, so the
  // tempo cannot be exact.
  EXPECT_NEAR(song->tempo_bpm, 90.0f, 0.001f);
  EXPECT_TRUE(text_of(main_of(*song).lead).starts_with("A4:1 C5:1 E5:1"));
  EXPECT_TRUE(text_of(main_of(*song).bass).starts_with("A2:1 A2:1 A2:1 F2:1"));
  EXPECT_TRUE(text_of(main_of(*song).noise).starts_with("C2:0.25 r:0.75 F#2:0.25 r:0.75 D2:0.25"));
}

}  // namespace
}  // namespace kivo::dsp::song_midi_test
