/*
 * Covers the version 3 graph document and its parts in both directions: what the reader accepts,
 * defaults or refuses, and what the writers leave out. The reader tests change one member of
 * kRequiredOnly through required_only_with, then pass the value to read_document for a success or
 * to refusal for the message. The writer tests compare compact or pretty text and the Value from
 * to_value, and the fixture tests read whole files and send the document and its sections through
 * expect_written_forms_read_back. Songs store their tempos as float, which makes text and Value
 * differ in the digits they hold.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/song_json.h"
#include "support/document_forms.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::preset_document_v2_test {
namespace {

using base::json::Layout;
using base::json::Value;
using testing::expect_written_forms_read_back;
using testing::parse_value;
using testing::written_text;

// Holds exactly the members the reader insists on. Adding a required member to the document means
// extending this text, or the tests built on it fail.
constexpr std::string_view kRequiredOnly = R"({
  "schema": "kivo-live:dsp-preset", "schema_version": 3, "document_id": "d", "revision": 1,
  "metadata": {"name": "N"}, "compatibility": {}, "graph": {"root": "g", "nodes": []}})";

std::string fixture_text(std::string_view name) {
  // The directory comes from a macro and not from the working directory, and the file is opened in
  // binary mode so that its bytes arrive unchanged.
  const std::filesystem::path path = std::filesystem::path(KIVO_PRESET_FIXTURE_DIR) / name;
  std::ifstream in(path, std::ios::binary);
  // Records a missing file by its path. The function still returns, with an empty string, so a
  // parse failure follows this one.
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DspPresetDocumentV2 read_document(const Value& value) {
  auto document = DspPresetDocumentV2::deserialize(value);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error());
  // A refused document is recorded above and replaced by a default one, so the calling test goes
  // on and may report further differences.
  return document.value_or(DspPresetDocumentV2{});
}

// The required-only document with one member replaced (or added); a null `member_json` removes it.
Value required_only_with(std::string_view member, std::optional<std::string_view> member_json) {
  Value document = parse_value(kRequiredOnly);
  // The text "null" and std::nullopt are different requests: the first sets the member to JSON
  // null, the second takes the member out.
  if (member_json) {
    document[std::string(member)] = parse_value(*member_json);
  } else {
    document.erase(std::string(member));
  }
  return document;
}

// An accepted document gives the empty string, so comparing with an expected message also fails
// when nothing was refused.
std::string refusal(const Value& value) {
  auto document = DspPresetDocumentV2::deserialize(value);
  return document ? std::string() : document.error();
}

TEST(DspPresetDocumentV2Reader, SevenRequiredMembersGiveTheDefaults) {
  const DspPresetDocumentV2 document = read_document(parse_value(kRequiredOnly));
  EXPECT_EQ(document.schema_version, 3U);
  EXPECT_EQ(document.metadata.name, "N");
  EXPECT_EQ(document.output, GraphOutput{});
  EXPECT_FALSE(document.public_provenance.has_value());
  EXPECT_FALSE(document.content_hash.has_value());
  EXPECT_FALSE(document.control.has_value());
  EXPECT_TRUE(document.songs.empty());
  EXPECT_FALSE(document.stereo.has_value());
  // For these four members null means the same as absent. It does not for output and songs, where
  // the reader refuses null.
  for (const std::string_view member : {"content_hash", "public_provenance", "control", "stereo"}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(read_document(required_only_with(member, "null")), document);
  }
  // An empty hash is kept as a present but empty string and is not turned into none.
  EXPECT_EQ(read_document(required_only_with("content_hash", R"("")")).content_hash, "");
  EXPECT_TRUE(read_document(required_only_with("songs", "[]")).songs.empty());
  // The reader checks types, not meaning: revision 0 and a foreign schema name are both read as
  // they are.
  EXPECT_EQ(read_document(required_only_with("revision", "0")).revision, 0U);
  EXPECT_EQ(read_document(required_only_with("schema", R"("other")")).schema, "other");
  // In array form, elements missing at the end take their defaults. Even `[]` gives a provenance
  // that is present, whereas null gives none.
  for (const std::string_view provenance : {"[]", R"(["kivo"])", R"(["kivo", "p-1", null])"}) {
    SCOPED_TRACE(provenance);
    const auto read = read_document(required_only_with("public_provenance", provenance)).public_provenance;
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->community_revision.has_value());
    EXPECT_FALSE(read->forked_from.has_value());
  }
}

TEST(DspPresetDocumentV2Reader, ArrayFormNeedsSevenToThirteenElements) {
  // Seven elements are the required members in declared order; output and the rest fall back to
  // defaults. The nested arrays work the same way, with the graph given as root, ordering and
  // nodes.
  const Value array = parse_value(R"(["kivo-live:dsp-preset", 3, "d", 1, ["N"], [], ["g", "authored", []]])");
  EXPECT_EQ(read_document(array), read_document(parse_value(kRequiredOnly)));
  Value six = array;
  // Removes the seventh element, the graph, which is the last required one.
  six.erase(6);
  EXPECT_EQ(refusal(six), "invalid length 6, expected struct DspPresetDocumentV2 with 13 elements");
  Value fourteen = array;
  // Seven more elements make fourteen. The first six are acceptable values for output through
  // stereo, so the final 1 is the one too many, and the message differs from the one for a short
  // array.
  for (const char* extra : {"{}", "null", "null", "null", "[]", "null", "1"}) fourteen.push_back(parse_value(extra));
  EXPECT_EQ(refusal(fourteen), "invalid length 14, expected fewer elements in array");
}

// Each case changes a single member of an otherwise valid document and expects the full message,
// so the wording of the readers is fixed here as well.
TEST(DspPresetDocumentV2Reader, RefusalsNameTheMemberAtFault) {
  struct Case {
    std::string_view member;
    std::optional<std::string_view> json;  // none: the member removed
    std::string_view message;
  };
  // A version of 3.0 is refused by type although it is a whole number, and 4294967296 is refused
  // by value as one more than a u32 holds. In the array form, the length in the message need not
  // be the number of elements given: the macro `["m1", "Drive"]` has two and is reported with
  // length 4.
  const Case cases[] = {
      {"songs", "null", "invalid type: null, expected a sequence"},
      {"output", "null", "invalid type: null, expected struct GraphOutput"},
      {"graph", std::nullopt, "missing field `graph`"},
      {"schema_version", "3.0", "invalid type: floating point `3.0`, expected u32"},
      {"schema_version", "-3", "invalid value: integer `-3`, expected u32"},
      {"schema_version", R"("3")", "invalid type: string \"3\", expected u32"},
      {"schema_version", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"metadata", R"({"name": "N", "notes": "x"})",
       "unknown field `notes`, expected one of `name`, `description`, `icon`, `category`, `tags`, `content_language`, `cpu_tier`, `controls`"},
      {"metadata", R"({"name": "N", "description": null})", "invalid type: null, expected a string"},
      {"metadata", R"({"name": "N", "tags": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {"metadata", R"({"name": "N", "controls": [{"effect_instance_id": "e", "param": "p", "label": "L", "min": "0", "max": 1, "step": 1}]})",
       "invalid type: string \"0\", expected f64"},
      {"metadata", R"({"name": "N", "controls": [["e", "p", "L", 0, 1]]})",
       "invalid length 5, expected struct DspPresetControl with 6 elements"},
      {"metadata", R"({"name": "N", "controls": [["e", "p", "L", 0, 1, 1, 1]]})",
       "invalid length 7, expected fewer elements in array"},
      {"public_provenance", R"({"community_revision": -1})", "invalid value: integer `-1`, expected u32"},
      {"compatibility", R"({"required_effects": null})", "invalid type: null, expected a sequence"},
      {"extra", "1",
       "unknown field `extra`, expected one of `schema`, `schema_version`, `document_id`, `revision`, `metadata`, "
       "`compatibility`, `graph`, `output`, `public_provenance`, `content_hash`, `control`, `songs`, `stereo`"},
      {"graph", R"({"root": "g", "nodes": [{"kind": "Effect"}]})",
       "unknown variant `Effect`, expected one of `effect`, `source`, `serial`, `parallel`, `blend`"},
      {"control", R"({"macros": [["m1", "Drive"]]})", "invalid length 4, expected struct Macro with 5 elements"},
      {"stereo", R"({"depth": 1})",
       "unknown field `depth`, expected one of `width`, `pan`, `max_side_ratio`, `space`, `channels`"},
      {"songs", R"([{"schema": "kivo.song"}])", "missing field `version`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + std::string(c.json.value_or("absent")));
    EXPECT_EQ(refusal(required_only_with(c.member, c.json)), c.message);
  }
  EXPECT_EQ(refusal(parse_value("7")), "invalid type: integer `7`, expected struct DspPresetDocumentV2");
}

TEST(DspPresetDocumentV2Reader, FirstFaultInKeyOrderWins) {
  // Both faults are wrong types. Compatibility is reported although it was set later, because
  // members are read in sorted key order and `compatibility` comes before `output`.
  Value document = required_only_with("output", "null");
  document["compatibility"] = 1;
  EXPECT_EQ(refusal(document), "invalid type: integer `1`, expected struct DspPresetCompatibility");
  document = required_only_with("stereo", "1");
  // A missing member is noticed after all present ones have been read, so the wrong stereo value
  // wins over the absent graph.
  document.erase("graph");
  EXPECT_EQ(refusal(document), "invalid type: integer `1`, expected struct StereoSection");
}

TEST(DspPresetDocumentV2Writer, MembersInDeclaredOrderAbsentOnesLeftOut) {
  DspPresetDocumentV2 document = read_document(parse_value(kRequiredOnly));
  EXPECT_EQ(written_text(document, Layout::kCompact),
            R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"d","revision":1,)"
            R"("metadata":{"name":"N","description":"","icon":"","category":"","tags":[],"content_language":"","cpu_tier":"","controls":[]},)"
            R"("compatibility":{"minimum_app_version":"","required_effects":[],"required_capabilities":[]},)"
            R"("graph":{"root":"g","nodes":[]},)"
            R"("output":{"gain_db":0.0,"limiter":{"mode":"auto","ceiling_db":-0.5,"release_ms":150.0}}})");
  // Both sections are set but hold defaults. Being present is enough for them to be written, so
  // control appears as `{}`.
  document.stereo = StereoSection{};
  document.control = control::ControlSection{};
  const std::string text = written_text(document, Layout::kPretty);
  EXPECT_EQ(text.rfind("{\n  \"schema\": ", 0), 0U) << text;
  // Stereo follows control directly, although songs is declared between them: an empty song list
  // is left out.
  EXPECT_NE(text.find("\"control\": {},\n  \"stereo\": {\n    \"width\": 1.0,"), std::string::npos) << text;
  // The Value form keeps its keys sorted, so `compatibility` comes first there, while the text
  // begins with `schema` in declared order.
  EXPECT_EQ(document.to_value().begin().key(), "compatibility");
}

TEST(DspPresetDocumentV2EndToEnd, FixturesReadAndEveryWrittenFormReadsBack) {
  for (const std::string_view name : {"graph_every_kind.json", "graph_array_forms.json", "graph_required_only.json"}) {
    SCOPED_TRACE(name);
    const DspPresetDocumentV2 document = read_document(parse_value(fixture_text(name)));
    expect_written_forms_read_back(document, &DspPresetDocumentV2::deserialize);
    // The parts are checked on their own as well as within the document, so a failure points to
    // the section at fault.
    expect_written_forms_read_back(document.graph, &VoiceGraph::deserialize);
    expect_written_forms_read_back(document.output, &GraphOutput::deserialize);
    // Control and stereo may be absent, and dereferencing an empty optional would be undefined,
    // hence the conditions.
    if (document.control) expect_written_forms_read_back(*document.control, &control::ControlSection::deserialize);
    if (document.stereo) expect_written_forms_read_back(*document.stereo, &StereoSection::deserialize);
    for (const SongDocument& song : document.songs) expect_written_forms_read_back(song, &read_song_document);
  }
}

// Guards the fixture itself: if someone trims the file, the round-trip test above would still pass
// but cover less.
TEST(DspPresetDocumentV2EndToEnd, EveryKindFixtureHoldsWhatItSays) {
  const DspPresetDocumentV2 document = read_document(parse_value(fixture_text("graph_every_kind.json")));
  ASSERT_EQ(document.graph.nodes.size(), 10U);
  // One counter for each of the five node kinds, indexed by the position of the variant
  // alternative. A sixth kind needs a larger array, or the increment would write past the end.
  std::size_t kinds[5] = {};
  for (const GraphNode& node : document.graph.nodes) ++kinds[node.node.index()];
  for (const std::size_t count : kinds) EXPECT_GE(count, 1U);
  // The third node has to be the parallel one; std::get throws for any other kind, so reordering
  // the fixture breaks this line.
  const auto& split = std::get<GraphNode::Parallel>(document.graph.nodes[2].node);
  EXPECT_EQ(split.branches[2], (ParallelBranch{"tone", 0.0, 0.0}));
  ASSERT_TRUE(document.output.clarity.has_value());
  EXPECT_EQ(document.output.clarity->level_mode, ClarityLevelMode::Fixed);
  EXPECT_EQ(document.output.limiter.kind, LimiterKind::TruePeak);
  ASSERT_TRUE(document.control.has_value());
  ASSERT_EQ(document.control->modulators.size(), 5U);
  // The fixture lists one modulator of each type in the order of the variant's alternatives, so
  // place and index agree.
  for (std::size_t index = 0; index < 5; ++index) EXPECT_EQ(document.control->modulators[index].modulator.index(), index);
  // This is the largest value 32 unsigned bits can hold, which shows that the seed is not narrowed
  // or read as signed.
  EXPECT_EQ(std::get<control::Modulator::SampleHold>(document.control->modulators[2].modulator).seed, 4294967295U);
  ASSERT_EQ(document.songs.size(), 1U);
  // Compared as float on purpose. The double 0.1 is not equal to 0.1f once that is widened.
  EXPECT_EQ(document.songs[0].variations[1].tempo_scale, 0.1f);
  ASSERT_TRUE(document.stereo.has_value());
  // Channels are ordered by name, so `drive` is the first name in that order and not necessarily
  // the first in the file.
  EXPECT_EQ(document.stereo->channels.begin()->first, "drive");
  ASSERT_TRUE(document.public_provenance.has_value());
  EXPECT_FALSE(document.public_provenance->forked_from.has_value());
}

TEST(StereoSectionWriter, LeavesOutZeroPanAbsentSpaceAndEmptyChannels) {
  struct Case {
    std::string_view name;
    StereoSection section;
    std::string_view text;
  };
  StereoSection full{1.0, 0.25, 0.5, SpaceConfig{"hall", 0.3, 1.0}, {}};
  // Inserted as b, then a, and expected as a, b in the text.
  full.channels.emplace("b", StereoChannelMode::kStereo);
  full.channels.emplace("a", StereoChannelMode::kMono);
  // Pan is left out when it compares equal to zero, which holds for -0.0 too. NaN equals nothing,
  // so it is written, and like an infinite width it becomes null.
  const Case cases[] = {
      {"defaults", StereoSection{}, R"({"width":1.0,"max_side_ratio":0.5})"},
      {"pan 0", StereoSection{1.2, 0.0, 0.5, std::nullopt, {}}, R"({"width":1.2,"max_side_ratio":0.5})"},
      {"pan -0", StereoSection{1.0, -0.0, 0.5, std::nullopt, {}}, R"({"width":1.0,"max_side_ratio":0.5})"},
      {"pan NaN", StereoSection{1.0, std::nan(""), 0.5, std::nullopt, {}}, R"({"width":1.0,"pan":null,"max_side_ratio":0.5})"},
      {"width infinite", StereoSection{std::numeric_limits<double>::infinity(), 0.0, 0.5, std::nullopt, {}},
       R"({"width":null,"max_side_ratio":0.5})"},
      {"space and channels a, b", full,
       R"({"width":1.0,"pan":0.25,"max_side_ratio":0.5,"space":{"room":"hall","amount":0.3,"decay_scale":1.0},"channels":{"a":"mono","b":"stereo"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written_text(c.section, Layout::kCompact), c.text);
    // The text and the Value come from separate calls, so both are held to the same expectation,
    // including null for NaN and infinity.
    EXPECT_EQ(c.section.to_value(), parse_value(c.text));
  }
  // Uses the finite section, because a pan of NaN would not even compare equal to itself.
  expect_written_forms_read_back(full, &StereoSection::deserialize);
}

SongDocument minimal_song() {
  SongDocument song;
  song.schema = "kivo.song";
  song.version = 1;
  song.id = "s";
  song.title = "S";
  song.key = "C";
  song.scale = "major";
  song.tempo_bpm = 120.0f;
  SongVariation variation;
  variation.id = "main";
  variation.label = "Main";
  song.variations.push_back(variation);
  return song;
}

TEST(SongDocumentWriter, WritesDeclaredOrderWithItsOmissionsInEveryForm) {
  SongDocument song = minimal_song();
  const std::string plain =
      R"({"schema":"kivo.song","version":1,"id":"s","title":"S","provenance":{"author":"","licence":"","melody":"","origin":"kivo"},)"
      R"("key":"C","scale":"major","tempo_bpm":120.0,"beats_per_bar":4.0,"variations":[{"id":"main","label":"Main"}]})";
  // The string overload is a separate way to the compact text and has to give the same bytes as
  // the writer used by written_text.
  std::string compact;
  song.serialize(compact);
  EXPECT_EQ(compact, plain);
  EXPECT_EQ(written_text(song, Layout::kCompact), plain);
  EXPECT_EQ(song.to_value(), parse_value(plain));

  // A single blank is not empty, so the style is written; the omission rule does not trim.
  song.style = " ";
  // With one timbre set, the section appears holding just that one. Without any, as in the plain
  // text above, it is left out.
  song.timbres.lead = Timbre::kBell;
  SongVariation& variation = song.variations[0];
  variation.transpose = -2;
  variation.tempo_scale = 0.1f;
  // A layer is either note text, alternative 0, or a pattern, alternative 1; the index says
  // outright which one is built. Notes are written as a plain string, a pattern as an object
  // without its empty optionals. Bass is written before lead, in declared order, whatever the
  // order of assignment.
  variation.lead = LayerSpec(std::in_place_index<0>, "c4 e4");
  variation.bass = LayerSpec(std::in_place_index<1>, PatternSpec{"root-8", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  const std::string text = written_text(song, Layout::kCompact);
  EXPECT_NE(text.find(R"("title":"S","style":" ","provenance")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("beats_per_bar":4.0,"timbres":{"lead":"bell"},"variations")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"id":"main","label":"Main","transpose":-2,"tempo_scale":0.1,"bass":{"pattern":"root-8"},"lead":"c4 e4"})"),
            std::string::npos)
      << text;
  const Value value = song.to_value();
  // The Value holds the float widened to double, hence the long number, while the text gives the
  // short 0.1. Both narrow to the same float when read again.
  EXPECT_EQ(value["variations"][0]["tempo_scale"].get<double>(), 0.10000000149011612);
  EXPECT_EQ(value["tempo_bpm"].get<double>(), 120.0);
  // Transpose has to stay an integer in the Value: -2 and not -2.0.
  EXPECT_TRUE(value["variations"][0]["transpose"].is_number_integer());
  expect_written_forms_read_back(song, &read_song_document);

  const std::string pretty = written_text(song, Layout::kPretty);
  EXPECT_NE(pretty.find("\n  \"tempo_bpm\": 120.0,\n"), std::string::npos) << pretty;
}

TEST(SongDocumentWriter, WidenedTempoDiffersFromTheF64Reading) {
  SongDocument song = minimal_song();
  // 96.7 has no exact binary form, so the float and the double nearest to it differ. A tempo such
  // as 120 would be the same in both and show nothing.
  song.tempo_bpm = 96.7f;
  EXPECT_EQ(song.to_value()["tempo_bpm"].get<double>(), static_cast<double>(96.7f));
  EXPECT_NE(song.to_value()["tempo_bpm"].get<double>(), 96.7);
  // The text is written from the float's own shortest digits, so it says 96.7 and not the longer
  // digits of the widened double.
  EXPECT_NE(written_text(song, Layout::kCompact).find(R"("tempo_bpm":96.7,)"), std::string::npos);
}

}  // namespace
}  // namespace kivo::dsp::preset_document_v2_test
