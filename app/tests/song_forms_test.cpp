// The written forms of songs: the song document in both layouts and the song list entry.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/presets/songs/song_forms.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/song.h"

namespace kivo::app::song_forms_test {

using dsp::SongDocument;

// Style, timbres, transpose and tempo scale are left at their defaults, which is why the plain
// case must not write them. A test sets one of them to make its member appear.
SongDocument base_song() {
  SongDocument song;
  song.schema = "kivo.song";
  song.version = 1;
  song.id = "user-0123456789ab";
  song.title = "Night";
  song.provenance = {"Me", "CC0", "mine", dsp::SongOrigin::kInApp};
  song.key = "A";
  song.scale = "minor";
  song.tempo_bpm = 120.0f;
  dsp::SongVariation main;
  main.id = "main";
  main.label = "Main";
  main.chords = "Am:4";
  song.variations.push_back(main);
  return song;
}

// Goes through the text writer, while the cases below also call the overload that fills a string;
// the two have to agree.
std::string compact(const SongDocument& song) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  song.serialize(out);
  return out.take();
}

// Stops right after the title because style, when set, is written between title and provenance.
// The case that changes the title cannot use this and spells out its own start.
constexpr std::string_view kHead =
    R"({"schema":"kivo.song","version":1,"id":"user-0123456789ab","title":"Night",)";
constexpr std::string_view kProvenance = R"("provenance":{"author":"Me","licence":"CC0","melody":"mine","origin":"in_app"},)";

TEST(SongDocumentForm, MembersAreWrittenOnlyWhenSetInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(SongDocument&)> change;
    std::string want;
  };
  const std::string head(kHead);
  const std::string provenance(kProvenance);
  // base_song never sets beats_per_bar, so the 4.0 here is the default, which is written even when
  // untouched. Whole floats keep their ".0".
  const std::string rest = R"("key":"A","scale":"minor","tempo_bpm":120.0,"beats_per_bar":4.0,)";
  // The cases also fix where optional members go: song timbres stand before the variations, and a
  // variation's transpose, tempo scale, mode, steps and timbres stand before its chords. An
  // infinite tempo becomes null, since JSON has no number for it.
  const Case cases[] = {
      {"plain: no style, no timbres, no transpose or tempo scale", [](SongDocument&) {},
       head + provenance + rest + R"("variations":[{"id":"main","label":"Main","chords":"Am:4"}]})"},
      {"style", [](SongDocument& s) { s.style = "synth"; },
       head + R"("style":"synth",)" + provenance + rest + R"("variations":[{"id":"main","label":"Main","chords":"Am:4"}]})"},
      {"tempo scale 0.99 and transpose -2",
       [](SongDocument& s) {
         // 0.99f widened to double is 0.9900000095367432, so the expected 0.99 requires the number
         // to be written as a float in its shortest form.
         s.variations[0].tempo_scale = 0.99f;
         s.variations[0].transpose = -2;
       },
       head + provenance + rest +
           R"("variations":[{"id":"main","label":"Main","transpose":-2,"tempo_scale":0.99,"chords":"Am:4"}]})"},
      {"one song timbre and one variation timbre",
       [](SongDocument& s) {
         // Just the layer that was set appears in each timbres object; the other layers are left
         // out rather than written as defaults.
         s.timbres.lead = dsp::Timbre::kBell;
         s.variations[0].timbres.noise = dsp::Timbre::kReed;
       },
       head + provenance + rest + R"("timbres":{"lead":"bell"},)" +
           R"("variations":[{"id":"main","label":"Main","timbres":{"noise":"reed"},"chords":"Am:4"}]})"},
      {"layers as a name and as an object",
       [](SongDocument& s) {
         // A layer is either a bare name, written as a string, or a pattern, written as an object
         // holding the members that were set. Both forms stand in one variation to show that they
         // mix.
         s.variations[0].bass = dsp::LayerSpec(std::string("root-8"));
         dsp::PatternSpec lead;
         lead.pattern = "up-16";
         lead.octave = 5;
         s.variations[0].lead = dsp::LayerSpec(lead);
         s.variations[0].mode = dsp::VariationMode::kMajor;
         s.variations[0].steps = dsp::VariationSteps::kBeats;
       },
       head + provenance + rest +
           R"("variations":[{"id":"main","label":"Main","mode":"major","steps":"beats","chords":"Am:4",)"
           R"("bass":"root-8","lead":{"pattern":"up-16","octave":5}}]})"},
      {"tempo not finite", [](SongDocument& s) { s.tempo_bpm = std::numeric_limits<float>::infinity(); },
       head + provenance + R"("key":"A","scale":"minor","tempo_bpm":null,"beats_per_bar":4.0,)" +
           R"("variations":[{"id":"main","label":"Main","chords":"Am:4"}]})"},
      {"text outside ASCII stays UTF-8", [](SongDocument& s) { s.title = "Nuit \xC3\xA9t\xC3\xA9"; },
       R"({"schema":"kivo.song","version":1,"id":"user-0123456789ab","title":"Nuit été",)" + provenance + rest +
           R"("variations":[{"id":"main","label":"Main","chords":"Am:4"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh song for each case keeps one change from leaking into the next.
    SongDocument song = base_song();
    c.change(song);
    EXPECT_EQ(compact(song), c.want);
    std::string plain;
    song.serialize(plain);
    EXPECT_EQ(plain, c.want) << "the string form is the compact form";
  }
}

TEST(SongDocumentForm, IndentedFormNestsByTwoSpacesWithoutAFinalLineBreak) {
  SongDocument song = base_song();
  song.variations[0].bass = dsp::LayerSpec(std::string("root"));
  base::json::TextWriter out(base::json::Layout::kPretty);
  song.serialize(out);
  // The closing brace is the last character, so a caller that wants a final line break has to add
  // it. The bass is set to show a layer after the chords.
  EXPECT_EQ(out.take(), R"({
  "schema": "kivo.song",
  "version": 1,
  "id": "user-0123456789ab",
  "title": "Night",
  "provenance": {
    "author": "Me",
    "licence": "CC0",
    "melody": "mine",
    "origin": "in_app"
  },
  "key": "A",
  "scale": "minor",
  "tempo_bpm": 120.0,
  "beats_per_bar": 4.0,
  "variations": [
    {
      "id": "main",
      "label": "Main",
      "chords": "Am:4",
      "bass": "root"
    }
  ]
})");
  // Inside an array opened by the caller, each call writes one object at the current depth.
  base::json::TextWriter list(base::json::Layout::kPretty);
  // The writer carries the depth, not the song: within the array the object starts at two spaces
  // and its members at four. The second call relies on the writer to put the comma between the
  // objects.
  list.begin_array();
  song.serialize(list);
  song.serialize(list);
  list.end_array();
  auto parsed = base::json::parse(list.text());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_TRUE(list.text().starts_with("[\n  {\n    \"schema\": \"kivo.song\""));
}

TEST(SongListEntryForm, CamelCaseKeysInOrderWithAnEmptyStyle) {
  // Style stays unset on purpose. The list entry writes it as "", where the song document leaves
  // it out, and the entry uses tempoBpm where the document has tempo_bpm.
  dsp::SongSummary entry;
  entry.id = "user-0123456789ab";
  entry.title = "Night";
  entry.bundled = false;
  entry.origin = dsp::SongOrigin::kMidiImport;
  entry.author = "Me";
  entry.licence = "CC0";
  entry.melody = "mine";
  entry.key = "A";
  entry.scale = "minor";
  entry.tempo_bpm = 120.0f;
  entry.variations = {{"main", "Main"}, {"calm", "Calm"}};
  entry.timbres = {dsp::Timbre::kPad, dsp::Timbre::kBass, dsp::Timbre::kSquare, dsp::Timbre::kPulse, dsp::Timbre::kNoise};
  EXPECT_EQ(song_list_entry_json(entry),
            R"({"id":"user-0123456789ab","title":"Night","style":"","bundled":false,"origin":"midi_import",)"
            R"("author":"Me","licence":"CC0","melody":"mine","key":"A","scale":"minor","tempoBpm":120.0,)"
            R"("variations":[{"id":"main","label":"Main"},{"id":"calm","label":"Calm"}],)"
            R"("timbres":["pad","bass","square","pulse","noise"]})");
  // NaN has no JSON form either and is written as null, so a reader of the list must allow for a
  // tempo that is not a number.
  entry.tempo_bpm = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(song_list_entry_json(entry).find(R"("tempoBpm":null)"), std::string::npos);
  // No songs give an empty array, which a reader can loop over without a special case.
  EXPECT_EQ(song_list_json({}), "[]");
}

}  // namespace kivo::app::song_forms_test
