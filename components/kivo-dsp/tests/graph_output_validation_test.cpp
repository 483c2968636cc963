/*
 * Checks the parts of a preset document around its graph: embedded songs, the output section, the
 * stereo section, and the plan of where the signal is stereo. Most tests are tables whose rows
 * change one default object and name the outcome, with a fresh object for each row. The stereo
 * validator returns the same entries that plan_stereo_paths computes, so the two groups of stereo
 * tests depend on each other: the plan decides whether a node really produces stereo, and the
 * validator compares that with what the document declares. The functions are called directly, so
 * some graphs here would be refused by validate_graph_nodes.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/graph_validation.h"
#include "kivo-dsp/stereo_paths.h"
#include "songs/song_test_support.h"
#include "support/graph_builders.h"

namespace kivo::dsp::graph_output_validation_test {
namespace {

using base::json::Value;
using testing::blend_node;
using testing::bypassed;
using testing::document_of;
using testing::effect_node;
using testing::graph_of;
using testing::invalid;
using testing::invalid_params;
using testing::minimal_song;
using testing::Outcome;
using testing::parallel_node;
using testing::pass;
using testing::serial_node;
using testing::source_node;

// The output section answers NaN with its finite-number message, whereas the stereo section
// answers with the ordinary range message. The stereo range test must therefore be written so that
// NaN fails it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// root: serial [a, mid], mid: serial [b].
VoiceGraph two_level_chain() {
  // mid is a direct child of the root and b is a grandchild, which gives the clarity tap one
  // accepted and one refused target.
  return graph_of("root", {serial_node("root", {"a", "mid"}), effect_node("a", "gain"), serial_node("mid", {"b"}),
                           effect_node("b", "gain")});
}

// gain -> reverb_ir_v2 -> `last` under a serial root "chain".
DspPresetDocumentV2 reverb_chain(std::string last_type) {
  // The nodes are chain, gain, verb and last at indices 0 to 3, and the bypass row below relies on
  // verb being nodes[2]. The reverb turns the mono signal stereo, so last_type decides whether
  // stereo survives to the end: a compressor keeps it and parametric_eq reduces it to mono.
  return document_of(graph_of("chain", {serial_node("chain", {"gain", "verb", "last"}), effect_node("gain", "gain"),
                                        effect_node("verb", "reverb_ir_v2"), effect_node("last", std::move(last_type))}));
}

// The version is checked first, so five songs in a version-2 document get the version message and
// not the limit of 4. An empty list needs no particular version. Songs are then checked in order,
// each for its own validity before a repeat further on is noticed.
TEST(ValidateEmbeddedSongs, CountsAndChecksEachSong) {
  struct Case {
    std::string name;
    std::uint32_t schema_version;
    std::vector<SongDocument> songs;
    Outcome want;
  };
  SongDocument broken = minimal_song("broken");
  // 10 is below the lowest accepted tempo of 30. Listing this song twice gives the document two
  // faults, and the tempo of the first copy is the one reported.
  broken.tempo_bpm = 10.0f;
  const std::vector<Case> cases{
      {"no songs in a version-2 document", 2, {}, pass()},
      {"one song in a version-2 document", 2, {minimal_song("a")}, invalid("embedded songs need schema_version 3")},
      {"five songs in a version-2 document", 2,
       {minimal_song("a"), minimal_song("b"), minimal_song("c"), minimal_song("d"), minimal_song("e")},
       invalid("embedded songs need schema_version 3")},
      {"four songs", 3, {minimal_song("a"), minimal_song("b"), minimal_song("c"), minimal_song("d")}, pass()},
      {"five songs", 3, {minimal_song("a"), minimal_song("b"), minimal_song("c"), minimal_song("d"), minimal_song("e")},
       invalid("a voice embeds at most 4 songs")},
      {"a repeated id", 3, {minimal_song("a"), minimal_song("b"), minimal_song("a")},
       invalid("embedded song 'a' is listed twice")},
      {"a repeated id of an invalid song is seen after the first fails", 3, {broken, broken},
       invalid("embedded song 'broken': tempo_bpm must be 30..300")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The graph is the smallest usable one, as only the version and the songs matter to this
    // validator.
    DspPresetDocumentV2 document = document_of(graph_of("g", {effect_node("g", "gain")}));
    document.schema_version = c.schema_version;
    document.songs = c.songs;
    testing::expect_outcome(validate_embedded_songs(document), c.want);
  }
}

// As with branches, numbers are tested for being finite before ranges: a ceiling of 3 is out of
// range, but the NaN release is reported. Gain and limiter ranges give the general error, clarity
// ranges the parameter one.
TEST(ValidateGraphOutputSection, ChecksGainLimiterAndClarity) {
  struct Case {
    std::string name;
    std::function<void(GraphOutput&)> change;
    Outcome want;
  };
  // Creates the clarity section on first use and afterwards returns the existing one, so a row can
  // call it several times and keep its earlier edits. If it made a new section each time, the row
  // that sets low_hz to 1 and then level_db to NaN would lose the first value.
  const auto clarity = [](GraphOutput& o) -> ClarityPath& {
    if (!o.clarity) o.clarity = ClarityPath{};
    return *o.clarity;
  };
  // The rows try values on and just past each limit. For the frequency ratio, low 1000 needs high
  // to be at least 1.5 x 1000 = 1500, so 1499 fails and 1500 passes. A level of 3 fits the fixed
  // range up to 6 but not the relative one up to 0, and relative is the default, since that row
  // sets no mode. Disabling clarity does not exempt its numbers.
  const std::vector<Case> cases{
      {"defaults", [](GraphOutput&) {}, pass()},
      {"gain -60, ceiling 0, release 10", [](GraphOutput& o) { o.gain_db = -60; o.limiter.ceiling_db = 0; o.limiter.release_ms = 10; }, pass()},
      {"gain 24, ceiling -12, release 1000", [](GraphOutput& o) { o.gain_db = 24; o.limiter.ceiling_db = -12; o.limiter.release_ms = 1000; }, pass()},
      {"gain NaN", [](GraphOutput& o) { o.gain_db = kNaN; }, invalid("output gain_db is not a bounded finite number")},
      {"gain 24.5", [](GraphOutput& o) { o.gain_db = 24.5; }, invalid("output gain_db must be between -60 and 24")},
      {"release NaN before ceiling range", [](GraphOutput& o) { o.limiter.ceiling_db = 3; o.limiter.release_ms = kNaN; },
       invalid("limiter release_ms is not a bounded finite number")},
      {"ceiling 0.5", [](GraphOutput& o) { o.limiter.ceiling_db = 0.5; }, invalid("limiter ceiling_db must be between -12 and 0")},
      {"release 9", [](GraphOutput& o) { o.limiter.release_ms = 9; }, invalid("limiter release_ms must be between 10 and 1000")},
      {"disabled clarity still checked", [&](GraphOutput& o) { clarity(o).enabled = false; clarity(o).low_hz = 30; },
       invalid_params("clarity low_hz must be between 40 and 2000")},
      {"level NaN after low and high", [&](GraphOutput& o) { clarity(o).low_hz = 1; clarity(o).level_db = kNaN; },
       invalid("clarity level_db is not a bounded finite number")},
      {"high 16001", [&](GraphOutput& o) { clarity(o).high_hz = 16001; }, invalid_params("clarity high_hz must be between 1000 and 16000")},
      {"low 1000 high 1499", [&](GraphOutput& o) { clarity(o).low_hz = 1000; clarity(o).high_hz = 1499; },
       invalid_params("clarity high_hz must be at least 1.5 times low_hz")},
      {"low 1000 high 1500", [&](GraphOutput& o) { clarity(o).low_hz = 1000; clarity(o).high_hz = 1500; }, pass()},
      {"level 3 fixed", [&](GraphOutput& o) { clarity(o).level_db = 3; clarity(o).level_mode = ClarityLevelMode::Fixed; }, pass()},
      {"level 3 relative", [&](GraphOutput& o) { clarity(o).level_db = 3; },
       invalid_params("clarity level_db is outside its range (relative -48..0, fixed -48..6)")},
      {"level -48.5 fixed", [&](GraphOutput& o) { clarity(o).level_db = -48.5; clarity(o).level_mode = ClarityLevelMode::Fixed; },
       invalid_params("clarity level_db is outside its range (relative -48..0, fixed -48..6)")},
      {"tap on a direct child", [&](GraphOutput& o) { clarity(o).tap_after = "mid"; }, pass()},
      {"tap on a grandchild", [&](GraphOutput& o) { clarity(o).tap_after = "b"; },
       invalid("clarity tap_after 'b' must be a direct child of the root")},
  };
  // One graph serves all rows because they change only the output section.
  const VoiceGraph graph = two_level_chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new section for each row keeps one row's edits from reaching the next, and lets the first
    // row test the untouched defaults.
    GraphOutput output;
    c.change(output);
    testing::expect_outcome(validate_graph_output_section(output, graph), c.want);
  }
}

// g hangs directly under the parallel root, so being a direct child is not enough: the tap is
// accepted only below a serial root.
TEST(ValidateGraphOutputSection, NeedsASerialRootForTheClarityTap) {
  GraphOutput output;
  output.clarity = ClarityPath{};
  output.clarity->tap_after = "g";
  const VoiceGraph parallel = graph_of("p", {parallel_node("p", {ParallelBranch{"g", 0, 0}}), effect_node("g", "gain")});
  testing::expect_outcome(validate_graph_output_section(output, parallel), invalid("clarity tap_after needs a serial root"));
  VoiceGraph rootless = parallel;
  // The nodes are unchanged but the root name now matches none of them. The different message
  // shows that the root must be found before its kind can be judged.
  rootless.root = "gone";
  testing::expect_outcome(validate_graph_output_section(output, rootless), invalid("graph root is missing"));
}

// Covers the numeric ranges, the room names and the per-node channel declarations. A declaration
// of stereo is checked against the plan: the reverb may claim it, but the gain ahead of it gets
// mono and passes mono on, so its claim is refused. Mono can be declared on effects and sources,
// not on a container.
TEST(ValidateStereoSection, ChecksNumbersRoomsAndChannels) {
  struct Case {
    std::string name;
    std::function<void(DspPresetDocumentV2&)> change;
    Outcome want;
  };
  // Builds the message shared by the range rows; min and max are strings so that they appear
  // exactly as the validator prints them.
  const auto range = [](std::string field, std::string min, std::string max) {
    return invalid("stereo." + field + " must be between " + min + " and " + max);
  };
  // Negative zero equals zero and so lies inside the width range. Room names are matched with
  // their case, which is why "Room" fails although "room" is in the list.
  const std::vector<Case> cases{
      {"no section in a version-2 document", [](DspPresetDocumentV2& d) { d.stereo.reset(); d.schema_version = 2; }, pass()},
      {"a section in a version-2 document", [](DspPresetDocumentV2& d) { d.schema_version = 2; },
       invalid("the stereo section needs schema_version 3")},
      {"width -0", [](DspPresetDocumentV2& d) { d.stereo->width = -0.0; }, pass()},
      {"width 1.5", [](DspPresetDocumentV2& d) { d.stereo->width = 1.5; }, pass()},
      {"width -0.1", [](DspPresetDocumentV2& d) { d.stereo->width = -0.1; }, range("width", "0", "1.5")},
      {"width 1.6", [](DspPresetDocumentV2& d) { d.stereo->width = 1.6; }, range("width", "0", "1.5")},
      {"width NaN", [](DspPresetDocumentV2& d) { d.stereo->width = kNaN; }, range("width", "0", "1.5")},
      {"pan -1.5", [](DspPresetDocumentV2& d) { d.stereo->pan = -1.5; }, range("pan", "-1", "1")},
      {"side ratio 1.1", [](DspPresetDocumentV2& d) { d.stereo->max_side_ratio = 1.1; }, range("max_side_ratio", "0", "1")},
      {"room \"Room\"", [](DspPresetDocumentV2& d) { d.stereo->space = SpaceConfig{"Room", 0.5, 1.0}; },
       invalid("stereo.space.room must be one of booth, room, hall, plate, garage, helmet, cathedral")},
      {"room cathedral", [](DspPresetDocumentV2& d) { d.stereo->space = SpaceConfig{"cathedral", 1.0, 0.25}; }, pass()},
      {"amount 1.2", [](DspPresetDocumentV2& d) { d.stereo->space = SpaceConfig{"hall", 1.2, 1.0}; },
       range("space.amount", "0", "1")},
      {"decay 2.5", [](DspPresetDocumentV2& d) { d.stereo->space = SpaceConfig{"hall", 0.5, 2.5}; },
       range("space.decay_scale", "0.25", "2")},
      {"97 channel entries, all unknown", [](DspPresetDocumentV2& d) {
         // None of these names exists in the graph, yet the error is about their number, so the
         // size is checked before any name is looked up.
         for (int i = 0; i < 97; ++i) d.stereo->channels["n" + std::to_string(i)] = StereoChannelMode::kStereo;
       }, invalid("stereo.channels lists more entries than a graph has nodes")},
      {"96 unknown channel entries", [](DspPresetDocumentV2& d) {
         // 96 entries get past the size check although this graph has only 4 nodes, so the limit
         // is the fixed maximum for a graph and not its actual node count. n0 is both the first
         // inserted and the lowest in string order.
         for (int i = 0; i < 96; ++i) d.stereo->channels["n" + std::to_string(i)] = StereoChannelMode::kStereo;
       }, invalid("stereo.channels names unknown node 'n0'")},
      {"a serial declared stereo", [](DspPresetDocumentV2& d) { d.stereo->channels["chain"] = StereoChannelMode::kStereo; }, pass()},
      {"a serial declared mono", [](DspPresetDocumentV2& d) { d.stereo->channels["chain"] = StereoChannelMode::kMono; },
       invalid("stereo.channels: 'chain' can only be declared stereo (mono applies to effect and source nodes)")},
      {"an effect declared mono", [](DspPresetDocumentV2& d) { d.stereo->channels["gain"] = StereoChannelMode::kMono; }, pass()},
      {"the reverb declared stereo", [](DspPresetDocumentV2& d) { d.stereo->channels["verb"] = StereoChannelMode::kStereo; }, pass()},
      {"the gain before the reverb declared stereo",
       [](DspPresetDocumentV2& d) { d.stereo->channels["gain"] = StereoChannelMode::kStereo; },
       invalid("stereo.channels: 'gain' is declared stereo but produces no side content")},
      {"a stereo node the walk never reaches is skipped",
       [](DspPresetDocumentV2& d) {
         // No parent refers to spare, so the plan has no entry for it and its declaration is
         // compared with nothing. A gain that the walk does reach with a mono input is refused for
         // the same declaration.
         d.graph.nodes.push_back(effect_node("spare", "gain"));
         d.stereo->channels["spare"] = StereoChannelMode::kStereo;
       }, pass()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV2 document = reverb_chain("compressor");
    // The section must exist before change() runs, because most rows write through d.stereo
    // without testing it. The row that wants no section removes it again.
    document.stereo = StereoSection{};
    c.change(document);
    testing::expect_outcome(validate_stereo_section(document), c.want);
  }
}

// Undeclared, an equaliser after the reverb is simply planned as a downmix. Once the reverb is
// explicitly declared stereo, losing that stereo without saying so becomes an error, and declaring
// the equaliser mono accepts the loss.
TEST(ValidateStereoSection, RefusesAMonoOnlyNodeAfterADeclaredStereoNodeUntilDeclaredMono) {
  DspPresetDocumentV2 document = reverb_chain("parametric_eq");
  document.stereo = StereoSection{};
  document.stereo->channels["verb"] = StereoChannelMode::kStereo;
  testing::expect_outcome(validate_stereo_section(document),
                          invalid("STEREO_INTO_MONO_ONLY: 'last' is mono-only and would downmix the stereo output of "
                                  "'verb' (declare it \"mono\" to accept)"));
  document.stereo->channels["last"] = StereoChannelMode::kMono;
  auto entries = validate_stereo_section(document);
  // Ends the test here on an error, since the next line reads the value through entries.
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  // One entry for each of the three effects and one for the chain itself.
  EXPECT_EQ(entries->size(), 4U);
}

// Without a stereo section there is nothing to refuse, but callers still get the full plan.
TEST(ValidateStereoSection, ReturnsTheWalkWithoutASection) {
  const DspPresetDocumentV2 document = reverb_chain("compressor");
  auto entries = validate_stereo_section(document);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, plan_stereo_paths(document).entries);
  EXPECT_EQ(entries->size(), 4U);
}

// Entries as (node, in, out, downmix).
std::vector<StereoPathEntry> entries(std::initializer_list<StereoPathEntry> list) { return list; }

// An entry is written when its node is finished, so children come before their container and the
// root is last. Each child of a serial receives the previous child's output, and the container's
// output is that of its last child. The downmix flag is set on the node where stereo goes in and
// mono comes out, and is not repeated on the container, whose own input was mono.
TEST(PlanStereoPaths, WalksEachKindOfNode) {
  // root_out is kept apart from the entries because the plan reports it separately, and it must be
  // false when the root is missing and there are no entries at all.
  struct Case {
    std::string name;
    std::function<DspPresetDocumentV2()> document;
    std::vector<StereoPathEntry> want;
    bool root_out;
  };
  const std::vector<Case> cases{
      {"gain, reverb, compressor", [] { return reverb_chain("compressor"); },
       entries({{"gain", false, false, false}, {"verb", false, true, false}, {"last", true, true, false},
                {"chain", false, true, false}}),
       true},
      {"an equaliser after the reverb downmixes", [] { return reverb_chain("parametric_eq"); },
       entries({{"gain", false, false, false}, {"verb", false, true, false}, {"last", true, false, true},
                {"chain", false, false, false}}),
       false},
      {"a gain-type effect declared mono downmixes",
       [] {
         // Shows that a declaration can override the type: the compressor would pass stereo on,
         // but declared mono it gets the same entries as the equaliser above.
         DspPresetDocumentV2 d = reverb_chain("compressor");
         d.stereo = StereoSection{};
         d.stereo->channels["last"] = StereoChannelMode::kMono;
         return d;
       },
       entries({{"gain", false, false, false}, {"verb", false, true, false}, {"last", true, false, true},
                {"chain", false, false, false}}),
       false},
      {"a bypassed reverb passes mono through",
       [] {
         DspPresetDocumentV2 d = reverb_chain("compressor");
         // nodes[2] is the reverb. Bypassed it still gets an entry but hands on its mono input, so
         // everything after it stays mono too.
         d.graph.nodes[2] = bypassed(d.graph.nodes[2]);
         return d;
       },
       entries({{"gain", false, false, false}, {"verb", false, false, false}, {"last", false, false, false},
                {"chain", false, false, false}}),
       false},
      {"a panned mono branch makes stereo",
       [] {
         // Both branches deliver mono, and the stereo arises in p itself because b is panned to
         // 0.3. With both pans at 0 the branches would have no left-right difference.
         return document_of(graph_of("p", {parallel_node("p", {{"a", 0, 0}, {"b", 0, 0.3}}), effect_node("a", "gain"),
                                           effect_node("b", "pitch_v2")}));
       },
       entries({{"a", false, false, false}, {"b", false, false, false}, {"p", false, true, false}}), true},
      {"a vocoder with a carrier is mono only and its carrier is walked mono",
       [] {
         // The carrier's entry comes before that of the vocoder that uses it. Its input is mono
         // even though the vocoder receives stereo from the reverb, so the main signal's state is
         // not handed to the side input.
         return document_of(graph_of("s", {serial_node("s", {"verb", "voc"}), effect_node("verb", "reverb_ir_v2"),
                                           effect_node("voc", "vocoder_v2", std::nullopt, {{"carrier", "pad"}}),
                                           source_node("pad", "synth")}));
       },
       entries({{"verb", false, true, false}, {"pad", false, false, false}, {"voc", true, false, true},
                {"s", false, false, false}}),
       false},
      {"a gain with a side input is mono only",
       [] {
         // gain normally keeps stereo, but having any side input makes the node mono only. The
         // node check would refuse x on a gain; the plan looks only at the input being there.
         return document_of(graph_of("s", {serial_node("s", {"verb", "g"}), effect_node("verb", "reverb_ir_v2"),
                                           effect_node("g", "gain", std::nullopt, {{"x", "pad"}}),
                                           source_node("pad", "synth")}));
       },
       entries({{"verb", false, true, false}, {"pad", false, false, false}, {"g", true, false, true},
                {"s", false, false, false}}),
       false},
      {"a blend with a stereo wet and no dry",
       [] {
         // With no dry input named, the wet side alone is enough to make the blend's output
         // stereo.
         return document_of(graph_of("b", {blend_node("b", std::nullopt, "verb"), effect_node("verb", "reverb_ir_v2")}));
       },
       entries({{"verb", false, true, false}, {"b", false, true, false}}), true},
      {"a source after the reverb downmixes",
       [] {
         // The source comes after a stereo signal but puts out mono, so it counts as the place of
         // the downmix.
         return document_of(graph_of("s", {serial_node("s", {"verb", "src"}), effect_node("verb", "reverb_ir_v2"),
                                           source_node("src", "song")}));
       },
       entries({{"verb", false, true, false}, {"src", true, false, true}, {"s", false, false, false}}), false},
      {"a bypassed serial is not entered",
       [] {
         // verb has no entry at all because the bypassed container is skipped as a whole. That
         // differs from a bypassed effect, which keeps its entry.
         return document_of(graph_of("s", {bypassed(serial_node("s", {"verb"})), effect_node("verb", "reverb_ir_v2")}));
       },
       entries({{"s", false, false, false}}), false},
      {"a root that names no node", [] { return document_of(graph_of("gone", {effect_node("g", "gain")})); },
       entries({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StereoPaths paths = plan_stereo_paths(c.document());
    EXPECT_EQ(paths.entries, c.want);
    EXPECT_EQ(paths.root_stereo_out, c.root_out);
  }
}

// The class comes from the type id alone, before inputs, bypass or declarations are considered.
// LinkedGain types keep whatever channel layout they receive, and NativeStereo makes stereo from
// mono.
TEST(PlanStereoPaths, ClassifiesTypesByIdAlone) {
  for (const char* type : {"agc", "gain", "leveler", "limiter", "tremolo", "gate_v2", "deesser", "compressor",
                           "noise_gate", "deesser_v2", "opto_compressor", "true_peak_limiter", "loudness_normalizer"}) {
    EXPECT_EQ(effect_type_stereo_class(type), StereoClass::LinkedGain) << type;
  }
  EXPECT_EQ(effect_type_stereo_class("reverb_ir_v2"), StereoClass::NativeStereo);
  // MonoOnly is also the answer for ids that are not recognised. Matching is exact, so a capital
  // letter or a trailing space is enough to lose the LinkedGain class of gain.
  for (const char* type : {"reverb", "parametric_eq", "Gain", "gain ", "", "not_a_type"}) {
    EXPECT_EQ(effect_type_stereo_class(type), StereoClass::MonoOnly) << type;
  }
}

// a holds b and b holds a, so a walk that simply followed children would never return.
TEST(PlanStereoPaths, StopsOnACyclicGraph) {
  // Never accepted by the node check; the walk must still end.
  const DspPresetDocumentV2 document =
      document_of(graph_of("a", {serial_node("a", {"b"}), serial_node("b", {"a"})}));
  // Getting past this call is the main point. No effect here could produce stereo, so the root
  // flag must be false; the entries of a cyclic graph are deliberately left unchecked.
  const StereoPaths paths = plan_stereo_paths(document);
  EXPECT_FALSE(paths.root_stereo_out);
}

}  // namespace
}  // namespace kivo::dsp::graph_output_validation_test
