/*
 * Follows a song through its stages: JSON text is parsed into a SongDocument, which can be written
 * back as compact JSON or validated into a PreparedSong. Parsing checks types, names and number
 * ranges, and its errors carry a prefix and a position; validation checks the musical and length
 * limits and reports plain messages. Most tests start from one small valid song and change a
 * single thing, so that the expected message can only come from that change. The rest cover the
 * shared fallback song and the lookup of timbre and layer names.
 */
#include "kivo-dsp/song.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-dsp/song_json.h"
#include "songs/song_test_support.h"

namespace kivo::dsp::song_document_test {
namespace {

using testing::minimal_song;
using testing::song_text;

// Changes the first match only. `from` must occur in the text: otherwise find returns npos and
// replace throws, so a fixture that no longer matches fails loudly instead of testing an unchanged
// song.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

std::string written(const SongDocument& song) {
  std::string out;
  song.serialize(out);
  return out;
}

TEST(SongDocument, ReadsDefaultsAndBothLayerForms) {
  // The first argument of song_text adds keys to the variation, the second to the song itself. A
  // layer is either a pattern object, like the bass here, or a line of text, like the lead; null
  // counts as not set.
  auto song = parse_song_document(song_text(
      R"(,"bass":{"pattern":"root-8","octave":2},"lead":"C4 D4","pulse":null,"timbres":{"lead":"pad","noise":null})",
      R"(,"beats_per_bar":3.5)"));
  ASSERT_TRUE(song) << song.error();
  // Style and origin are absent from the text, so these are the defaults: an empty string and the
  // built-in origin.
  EXPECT_EQ(song->style, "");
  EXPECT_EQ(song->beats_per_bar, 3.5f);
  EXPECT_EQ(song->tempo_bpm, 120.0f);
  EXPECT_EQ(song->provenance.origin, SongOrigin::kKivo);
  const SongVariation& main = song->variations.front();
  ASSERT_TRUE(main.bass);
  EXPECT_EQ(std::get<PatternSpec>(*main.bass).octave, 2);
  EXPECT_EQ(std::get<std::string>(*main.lead), "C4 D4");
  EXPECT_FALSE(main.pulse);
  EXPECT_EQ(main.timbres.lead, Timbre::kPad);
  EXPECT_FALSE(main.timbres.noise);
}

TEST(SongDocument, RefusesWhatTheFormatDoesNotAllow) {
  // A layer may take two forms, and when neither fits, the reader reports this one message without
  // saying what was wrong inside the object. That is why a float octave, an unknown key and a
  // missing pattern name all give the same text.
  const std::string untagged = "data did not match any variant of untagged enum LayerSpec";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the start of the message after "invalid song: "
  };
  // Several texts hold just the faulty key and lack the required ones. They show that a bad value
  // or a repeated key is reported as soon as it is read, before the check for missing fields.
  // 2147483648 is one more than an i32 can hold, and 1e39 is beyond a 32-bit float, which is
  // answered with the tempo limits while still parsing.
  const Case cases[] = {
      {"version 1.0", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"version -1", R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {"style null", song_text("", R"(,"style":null)"), "invalid type: null, expected a string"},
      {"tempo as string", replaced(song_text(), R"("tempo_bpm":120)", R"("tempo_bpm":"120")"),
       "invalid type: string \"120\", expected f32"},
      {"extra key in song", song_text("", R"(,"extra":1)"), "unknown field `extra`, expected one of `schema`"},
      {"extra key in provenance",
       R"({"provenance":{"author":"a","licence":"b","melody":"c","x":1}})", "unknown field `x`"},
      {"extra key in variation", song_text(R"(,"x":1)"), "unknown field `x`"},
      {"extra key in timbres", song_text(R"(,"timbres":{"drums":"pad"})"), "unknown field `drums`"},
      {"bass as number", song_text(R"(,"bass":3)"), untagged},
      {"octave 2.0 in a pattern", song_text(R"(,"bass":{"pattern":"root-8","octave":2.0})"), untagged},
      {"unknown key in a pattern", song_text(R"(,"bass":{"pattern":"walk","x":1})"), untagged},
      {"pattern missing", song_text(R"(,"bass":{"rate":1})"), untagged},
      {"capitalised timbre", song_text(R"(,"timbres":{"lead":"Pad"})"), "unknown variant `Pad`, expected one of"},
      {"unknown origin",
       R"({"provenance":{"author":"a","licence":"b","melody":"c","origin":"user"}})", "unknown variant `user`"},
      {"transpose 2.0", song_text(R"(,"transpose":2.0)"), "invalid type: floating point `2.0`, expected i32"},
      {"transpose beyond i32", song_text(R"(,"transpose":2147483648)"), "invalid value: integer `2147483648`"},
      {"duplicate key", R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {"variation as array", replaced(song_text(), R"({"id":"main","label":"Main"})", R"(["main","Main"])"),
       "invalid type: sequence, expected struct SongVariation"},
      {"trailing text", song_text() + "x", "trailing characters at line 1"},
      {"tempo beyond the f32 range", replaced(song_text(), R"("tempo_bpm":120)", R"("tempo_bpm":1e39)"),
       "tempo_bpm must be 30..300"},
      {"tempo below the f32 range", replaced(song_text(), R"("tempo_bpm":120)", R"("tempo_bpm":-1e39)"),
       "tempo_bpm must be 30..300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto song = parse_song_document(c.text);
    ASSERT_FALSE(song);
    // Compares only the beginning, because some messages go on with a list of names and all of
    // them end with a position that depends on the fixture. The position is therefore looked for
    // separately.
    EXPECT_TRUE(song.error().starts_with("invalid song: " + c.want)) << song.error();
    EXPECT_NE(song.error().find(" at line "), std::string::npos) << song.error();
  }
}

// A missing field shows only once the object is complete, so the error points at the closing
// brace, the first character of the second line.
TEST(SongDocument, FaultsAfterParsingCarryTheEndOfTheText) {
  auto song = parse_song_document("{\"schema\":\"kivo.song\"\n}");
  ASSERT_FALSE(song);
  EXPECT_EQ(song.error(), "invalid song: missing field `version` at line 2 column 1");
}

TEST(SongDocument, LimitsTheTextTo32768Bytes) {
  const std::string base = written(minimal_song());
  // Takes off the closing brace, pads with spaces and puts the brace back: (size - 1) + (limit -
  // size) + 1 is exactly the limit, and the text stays valid JSON.
  std::string exact = base.substr(0, base.size() - 1) + std::string(kMaxSongBytes - base.size(), ' ') + "}";
  ASSERT_EQ(exact.size(), kMaxSongBytes);
  EXPECT_TRUE(parse_song_document(exact));
  const std::string over = exact + " ";
  // One more trailing space changes nothing in the JSON but is still refused, so the limit counts
  // raw bytes. This message has no "invalid song" prefix.
  EXPECT_EQ(parse_song_document(over).error(), "song exceeds 32768 bytes");
}

TEST(SongDocument, EmptyVariationsReadThenFailValidation) {
  std::string text = song_text();
  // Cuts the text from the variations key to its end, which works only while no required key
  // follows it.
  text = text.substr(0, text.find("\"variations\"")) + "\"variations\":[]}";
  auto song = parse_song_document(text);
  ASSERT_TRUE(song) << song.error();
  // The reader accepts an empty array; the number of variations is a rule of validation.
  EXPECT_EQ(song->validate().error(), "a song has 1..6 variations");
}

// First the smallest song, where unset options, an empty style and empty timbres leave no key
// behind, then one with nearly every option set. The order of the keys is fixed by the writer and
// does not depend on the order in which the fields were assigned.
TEST(SongDocument, WritesTheCompactFormInKeyOrderWithOmissions) {
  SongDocument song = minimal_song();
  EXPECT_EQ(written(song),
            R"({"schema":"kivo.song","version":1,"id":"test-song","title":"Test Song",)"
            R"("provenance":{"author":"Tester","licence":"CC0","melody":"original","origin":"kivo"},)"
            R"("key":"C","scale":"major","tempo_bpm":120.0,"beats_per_bar":4.0,)"
            R"("variations":[{"id":"main","label":"Main","chords":"C:4"}]})");

  song.style = "synth";
  song.timbres.lead = Timbre::kPad;
  song.title = "Tab\there \"q\" \x01 \xC3\xA9";
  SongVariation& main = song.variations.front();
  main.transpose = -2;
  // 0.1f must come out as 0.1, the shortest text that reads back as the same float, and not with
  // the digits it has as a double.
  main.tempo_scale = 0.1f;
  main.mode = VariationMode::kMinor;
  main.steps = VariationSteps::kBeats;
  main.timbres.noise = Timbre::kReed;
  // The index picks the form of the layer: 0 is a line of text, 1 is a pattern. Optional pattern
  // fields that are not set are left out of the output.
  main.bass = LayerSpec(std::in_place_index<1>, PatternSpec{"walk", std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt});
  main.lead = LayerSpec(std::in_place_index<0>, "C4");
  // The rate and the gate show where the exponent form begins. 1e13 and 1e-7 are written with an
  // exponent, while the 1e-6 of beats_per_bar below is written out as 0.000001.
  main.noise = LayerSpec(std::in_place_index<1>, PatternSpec{"drums", "k.h.", 1e13f, 3, 1e-7f, 2});
  song.beats_per_bar = 1e-6f;
  // JSON has no NaN, so the writer puts null in its place.
  song.tempo_bpm = std::numeric_limits<float>::quiet_NaN();
  const std::string text = written(song);
  EXPECT_EQ(text,
            R"({"schema":"kivo.song","version":1,"id":"test-song","title":"Tab\there \"q\" \u0001 )" "\xC3\xA9" R"(",)"
            R"("style":"synth","provenance":{"author":"Tester","licence":"CC0","melody":"original","origin":"kivo"},)"
            R"("key":"C","scale":"major","tempo_bpm":null,"beats_per_bar":0.000001,"timbres":{"lead":"pad"},)"
            R"("variations":[{"id":"main","label":"Main","transpose":-2,"tempo_scale":0.1,"mode":"minor",)"
            R"("timbres":{"noise":"reed"},"steps":"beats","chords":"C:4","bass":{"pattern":"walk"},"lead":"C4",)"
            R"("noise":{"pattern":"drums","rhythm":"k.h.","rate":1e+13,"octave":3,"gate":1e-7,"span":2}}]})");
}

TEST(SongDocument, ReadsBackWhatItWritesAndComparesFloatsByValue) {
  SongDocument song = minimal_song();
  song.variations.front().transpose = 0;
  // A lead of two spaces must survive the round trip unchanged: it is a layer that is set, not a
  // missing one.
  song.variations.front().lead = LayerSpec(std::in_place_index<0>, "  ");
  auto read = parse_song_document(written(song));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, song);
  // A transpose of 0 is the default, so it is not written, and the song read back still compares
  // equal.
  EXPECT_EQ(written(*read).find("transpose"), std::string::npos);

  SongDocument nan_song = song;
  nan_song.tempo_bpm = std::numeric_limits<float>::quiet_NaN();
  // NaN is unequal to itself, and as floats are compared by value, a song holding one differs even
  // from itself.
  EXPECT_NE(nan_song, nan_song);
}

TEST(SongDocument, ValueReaderTakesAnArrayOfSongsWithTheSameRules) {
  // Dereferences the parse result without a check, so each text given to it must be valid JSON.
  const auto one = [](const std::string& text) { return *base::json::parse(text); };
  auto songs = read_song_documents(one("[" + song_text() + "," + song_text() + "]"));
  ASSERT_TRUE(songs) << songs.error();
  EXPECT_EQ(songs->size(), 2u);
  // This reader starts from a parsed value and not from text, so its messages have neither the
  // prefix nor a line and column.
  EXPECT_EQ(read_song_documents(one("null")).error(), "invalid type: null, expected a sequence");
  // One bad song makes the whole array fail, even though the first one is valid.
  EXPECT_EQ(read_song_documents(one("[" + song_text() + "," + song_text(R"(,"bass":3)") + "]")).error(),
            "data did not match any variant of untagged enum LayerSpec");
  // 3.5e38 lies just above the largest 32-bit float, about 3.4e38.
  const std::string huge_tempo = replaced(song_text(), R"("tempo_bpm":120)", R"("tempo_bpm":3.5e38)");
  EXPECT_EQ(read_song_documents(one("[" + huge_tempo + "]")).error(), "tempo_bpm must be 30..300");
}

TEST(SongValidation, ChecksTheDocumentInOrder) {
  struct Case {
    std::string name;
    // A plain function pointer is enough, as none of the lambdas captures anything.
    void (*change)(SongDocument&);
    std::string want;  // empty: valid
  };
  // Limits are tried on both sides, such as 64 and 65 characters or tempo 30 and 29.99. Lengths
  // count characters and not bytes: the kana title has 64 characters in 192 bytes and is valid.
  // The bytes C2 85 are one control character, U+0085. The seven variations get ids of their own,
  // so that the count is reported and not a repeated id. The last case shows that a fault found
  // while compiling a variation carries that variation's id.
  const Case cases[] = {
      {"schema with a trailing space", [](SongDocument& s) { s.schema = "kivo.song "; }, "song schema must be 'kivo.song'"},
      {"version 0", [](SongDocument& s) { s.version = 0; }, "unsupported song version 0"},
      {"version 7", [](SongDocument& s) { s.version = 7; }, "song version 7 is newer than this build"},
      {"64-character id", [](SongDocument& s) { s.id = std::string(64, 'a'); }, ""},
      {"65-character id", [](SongDocument& s) { s.id = std::string(65, 'a'); }, "song id must be 1..64 characters a-z, 0-9, '-'"},
      {"upper-case id", [](SongDocument& s) { s.id = "Song"; }, "song id must be 1..64 characters a-z, 0-9, '-'"},
      {"underscore id", [](SongDocument& s) { s.id = "a_b"; }, "song id must be 1..64 characters a-z, 0-9, '-'"},
      {"blank title", [](SongDocument& s) { s.title = "   "; }, "song title is empty"},
      {"empty title", [](SongDocument& s) { s.title = ""; }, "song title is empty"},
      {"64 kana title", [](SongDocument& s) { s.title.clear(); for (int i = 0; i < 32; ++i) s.title += "\xE3\x81\x82\xE3\x81\x84"; }, ""},
      {"65-character title", [](SongDocument& s) { s.title = std::string(65, 'a'); }, "title must be at most 64 printable characters"},
      {"tab in title", [](SongDocument& s) { s.title = "a\tb"; }, "title must be at most 64 printable characters"},
      {"C1 control in title", [](SongDocument& s) { s.title = "a\xC2\x85"; }, "title must be at most 64 printable characters"},
      {"long style", [](SongDocument& s) { s.style = std::string(33, 's'); }, "style must be at most 32 printable characters"},
      {"long author", [](SongDocument& s) { s.provenance.author = std::string(65, 'a'); }, "author must be at most 64 printable characters"},
      {"long licence", [](SongDocument& s) { s.provenance.licence = std::string(97, 'l'); }, "licence must be at most 96 printable characters"},
      {"long melody", [](SongDocument& s) { s.provenance.melody = std::string(161, 'm'); }, "melody must be at most 160 printable characters"},
      {"key H", [](SongDocument& s) { s.key = "H"; }, "bad key 'H'"},
      {"key C##", [](SongDocument& s) { s.key = "C##"; }, "bad key 'C##'"},
      {"key Cm", [](SongDocument& s) { s.key = "Cm"; }, "bad key 'Cm'"},
      {"empty key", [](SongDocument& s) { s.key = ""; }, "bad key ''"},
      {"key bb", [](SongDocument& s) { s.key = "bb"; }, ""},
      {"capital scale", [](SongDocument& s) { s.scale = "Minor"; }, "bad scale 'Minor'"},
      {"tempo 30", [](SongDocument& s) { s.tempo_bpm = 30.0f; }, ""},
      {"tempo 300", [](SongDocument& s) { s.tempo_bpm = 300.0f; }, ""},
      {"tempo 29.99", [](SongDocument& s) { s.tempo_bpm = 29.99f; }, "tempo_bpm must be 30..300"},
      {"tempo 300.01", [](SongDocument& s) { s.tempo_bpm = 300.01f; }, "tempo_bpm must be 30..300"},
      {"tempo NaN", [](SongDocument& s) { s.tempo_bpm = std::numeric_limits<float>::quiet_NaN(); }, "tempo_bpm must be 30..300"},
      {"bar 1", [](SongDocument& s) { s.beats_per_bar = 1.0f; }, ""},
      {"bar 16", [](SongDocument& s) { s.beats_per_bar = 16.0f; }, ""},
      {"bar 0.5", [](SongDocument& s) { s.beats_per_bar = 0.5f; }, "beats_per_bar must be 1..16"},
      {"bar 16.5", [](SongDocument& s) { s.beats_per_bar = 16.5f; }, "beats_per_bar must be 1..16"},
      {"seven variations",
       [](SongDocument& s) { for (int i = 0; i < 6; ++i) s.variations.push_back(s.variations.front()), s.variations.back().id = "v" + std::to_string(i); },
       "a song has 1..6 variations"},
      {"repeated variation id", [](SongDocument& s) { s.variations.push_back(s.variations.front()); },
       "variation id 'main' must be unique (a-z, 0-9, '-')"},
      {"long label", [](SongDocument& s) { s.variations.front().label = std::string(33, 'l'); },
       "variation label must be at most 32 printable characters"},
      {"compile error in the second variation",
       [](SongDocument& s) { s.variations.push_back(s.variations.front()); s.variations.back().id = "b"; s.variations.back().chords = "H"; },
       "variation 'b': bad chord 'H'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh song for each case, so that no change carries over into the next.
    SongDocument song = minimal_song();
    c.change(song);
    auto prepared = song.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(prepared) << prepared.error();
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), c.want);
    }
  }
}

// The prepared song must carry the descriptive fields along with the compiled variations, so that
// a user of it does not need the document.
TEST(SongValidation, KeepsTheDocumentFieldsInThePreparedSong) {
  SongDocument song = minimal_song();
  song.style = "synth";
  song.beats_per_bar = 3.0f;
  auto prepared = song.validate();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ((*prepared)->id, "test-song");
  EXPECT_EQ((*prepared)->style, "synth");
  EXPECT_EQ((*prepared)->provenance, song.provenance);
  EXPECT_EQ((*prepared)->beats_per_bar, 3.0f);
  ASSERT_EQ((*prepared)->variations.size(), 1u);
}

// Two threads ask for the song at the same time and must get the very same object, so the pointers
// are compared and not the contents. Each thread writes its own array element, and both are joined
// before the results are read.
TEST(SongValidation, FallbackSongIsBuiltOnceAndShared) {
  std::shared_ptr<const PreparedSong> seen[2];
  std::thread first([&] { seen[0] = fallback_song(); });
  std::thread second([&] { seen[1] = fallback_song(); });
  first.join();
  second.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], fallback_song());
  const PreparedSong& song = *seen[0];
  EXPECT_EQ(song.id, "kivo-fallback");
  EXPECT_EQ(song.title, "Kivo Loop");
  ASSERT_EQ(song.variations.size(), 1u);
  const PreparedVariation& main = song.variations.front();
  EXPECT_EQ(main.chords.size(), 4u);
  // Four chords over 16 beats make four beats per chord on average.
  EXPECT_EQ(main.loop_beats, 16.0f);
  // Pitch classes count semitones up from C, so 9 is A.
  EXPECT_EQ(main.key_pc, 9);
  // Layer 4 is the noise layer, the index that parse_song_layer returns for that name.
  EXPECT_EQ(main.layers[4].kind, LayerEvents::Kind::kPattern);
  EXPECT_EQ(main.layers[4].hits.size(), 9u);
}

TEST(SongNames, TimbresAndLayersByExactName) {
  for (std::size_t index = 0; index < kTimbreCount; ++index) {
    // The position of a name in the table is the value of its enumerator, so the two orders must
    // stay in step. A timbre added to one of them in a different place breaks the lookup.
    EXPECT_EQ(parse_timbre_name(kTimbreNames[index]), static_cast<Timbre>(index));
  }
  // The names are case-sensitive, and an empty name matches nothing.
  EXPECT_FALSE(parse_timbre_name("Pad"));
  EXPECT_FALSE(parse_timbre_name(""));
  EXPECT_EQ(parse_song_layer("chords"), 0u);
  EXPECT_EQ(parse_song_layer("noise"), 4u);
  EXPECT_FALSE(parse_song_layer("Lead"));
}

}  // namespace
}  // namespace kivo::dsp::song_document_test
