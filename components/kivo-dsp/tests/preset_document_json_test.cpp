/*
 * Builds version 3 preset documents from pieces of JSON text, reads them, and compares what the
 * writer gives back byte for byte; the last two tests follow the node references of such
 * documents. document_of supplies the read document, json_of runs the writer on it, and
 * expected_text builds the text to compare with from the same graph, output and tail pieces.
 * Because a document first has to be read, the writer tests depend on the reader as well. A failed
 * read is recorded and the test then goes on with a default document.
 */
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo-dsp/graph_references.h"
#include "kivo-dsp/preset_document_v2.h"
#include "support/document_forms.h"

namespace kivo::dsp::preset_document_json_test {
namespace {

using testing::parse_value;

// The comma at the end belongs to the piece, since expected_text puts it straight before
// kCompatibility with nothing between. The input names just `name`, so the empty members here show
// that the writer fills in metadata defaults rather than leaving them out.
constexpr std::string_view kMetadata =
    R"("metadata":{"name":"N","description":"","icon":"","category":"","tags":[],"content_language":"","cpu_tier":"","controls":[]},)";
constexpr std::string_view kCompatibility =
    R"("compatibility":{"minimum_app_version":"","required_effects":[],"required_capabilities":[]},)";
// Numbers stand in the form the writer uses, 0.0 and 150.0 rather than 0 and 150, so the same text
// can serve as input and as expectation.
constexpr std::string_view kDefaultOutput = R"({"gain_db":0.0,"limiter":{"mode":"auto","ceiling_db":-0.5,"release_ms":150.0}})";
constexpr std::string_view kGainGraph =
    R"({"root":"g","nodes":[{"kind":"effect","id":"g","type":"gain","params":{"gain_db":0.1}}]})";

// A document read from its parts: the graph, the output and further members, as JSON text.
DspPresetDocumentV2 document_of(std::string_view graph, std::string_view output, std::string_view tail) {
  // Doubled braces are fmt's escape for one literal brace. No comma stands between output and
  // tail, so a tail that is not empty has to bring its own, as in `,"songs":[]`.
  const std::string text = fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"d","revision":1,"metadata":{{"name":"N"}},)"
      R"("compatibility":{{}},"graph":{},"output":{}{}}})",
      graph, output, tail);
  auto document = DspPresetDocumentV2::deserialize(parse_value(text));
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error()) << "\n" << text;
  // EXPECT_TRUE records a failure without leaving the function, and the ASSERT macros cannot be
  // used where a value is returned, so a fallback document is needed here.
  return document.value_or(DspPresetDocumentV2{});
}

std::string expected_text(std::string_view graph, std::string_view output, std::string_view tail,
                          std::string_view metadata = kMetadata, std::string_view revision = "1") {
  return fmt::format(R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"d","revision":{},{}{})"
                     R"("graph":{},"output":{}{}}})",
                     revision, metadata, kCompatibility, graph, output, tail);
}

std::string json_of(const DspPresetDocumentV2& document) {
  // The writer has to append to the string it is given. The seven characters of the prefix show
  // that earlier content survives, and substr(7) then cuts them off again.
  std::string out = "prefix:";
  const auto written = preset_document_to_json(document, out);
  EXPECT_TRUE(written.has_value());
  EXPECT_TRUE(out.starts_with("prefix:"));
  return out.substr(7);
}

TEST(PresetDocumentJson, WritesEveryMemberByItsOmissionRules) {
  struct Case {
    std::string name;
    std::string graph;
    std::string output;
    std::string tail;
    std::string want_graph;   // empty: as given
    std::string want_output;  // empty: as given
    // Optional, unlike the two fields above, because the empty string is itself an expected tail:
    // `,"songs":[]` is read and then left out entirely.
    std::optional<std::string> want_tail;  // none: as given
  };
  // rate_hz and phase are given as integers and come back as 2.0 and 0.0. The params of an effect
  // behave differently: a gain_db of -6 stays -6 there.
  const std::string lfo =
      R"({"type":"lfo","id":"l","shape":"sine","rate_hz":2,"phase":0,"polarity":"bipolar","targets":[]})";
  // A section that is present stays present even when its members are all left out: tempo 120
  // alone gives `"control":{}`, while 120.5 is written. Numbers change to exponent form at the
  // ends of the range: 1e15 is written as 1000000000000000.0 but 1e16 as 1e+16, and 0.00001 stays
  // plain while 0.000001 becomes 1e-6.
  const std::vector<Case> cases = {
      {"plain gain node", std::string(kGainGraph), std::string(kDefaultOutput), "", "", "", std::nullopt},
      {"bypass right after the id",
       R"({"root":"s","nodes":[{"kind":"serial","id":"s","children":["a","b"]},)"
       R"({"kind":"effect","id":"a","bypass":true,"type":"gain","params":{"gain_db":0.1}},)"
       R"({"kind":"effect","id":"b","bypass":false,"type":"gain","params":{"gain_db":-6}}]})",
       std::string(kDefaultOutput), "",
       R"({"root":"s","nodes":[{"kind":"serial","id":"s","children":["a","b"]},)"
       R"({"kind":"effect","id":"a","bypass":true,"type":"gain","params":{"gain_db":0.1}},)"
       R"({"kind":"effect","id":"b","type":"gain","params":{"gain_db":-6}}]})",
       "", std::nullopt},
      {"side inputs in byte order",
       R"({"root":"v","nodes":[{"kind":"effect","id":"v","type":"gain","params":{},"inputs":{"guide":"a","carrier":"b"}}]})",
       std::string(kDefaultOutput), "",
       R"({"root":"v","nodes":[{"kind":"effect","id":"v","type":"gain","params":{},"inputs":{"carrier":"b","guide":"a"}}]})",
       "", std::nullopt},
      {"ordering between root and nodes",
       R"({"nodes":[{"kind":"effect","id":"g","type":"gain","params":{"gain_db":0.1}}],"ordering":"v1_stages","root":"g"})",
       std::string(kDefaultOutput), "",
       R"({"root":"g","ordering":"v1_stages","nodes":[{"kind":"effect","id":"g","type":"gain","params":{"gain_db":0.1}}]})",
       "", std::nullopt},
      {"authored ordering left out", R"({"root":"g","ordering":"authored","nodes":[]})", std::string(kDefaultOutput), "",
       R"({"root":"g","nodes":[]})", "", std::nullopt},
      {"numbers of the output", std::string(kGainGraph),
       R"({"gain_db":-6,"limiter":{"mode":"always","ceiling_db":-1,"release_ms":0.000001}})", "", "",
       R"({"gain_db":-6.0,"limiter":{"mode":"always","ceiling_db":-1.0,"release_ms":1e-6}})", std::nullopt},
      {"true-peak limiter", std::string(kGainGraph),
       R"({"gain_db":1e16,"limiter":{"mode":"auto","kind":"true_peak","ceiling_db":0.00001,"release_ms":1e15}})", "", "",
       R"({"gain_db":1e+16,"limiter":{"mode":"auto","kind":"true_peak","ceiling_db":0.00001,"release_ms":1000000000000000.0}})",
       std::nullopt},
      {"tempo 120 alone", std::string(kGainGraph), std::string(kDefaultOutput), R"(,"control":{"tempo_bpm":120})", "", "",
       R"(,"control":{})"},
      {"tempo 120.5", std::string(kGainGraph), std::string(kDefaultOutput), R"(,"control":{"tempo_bpm":120.5})", "", "",
       std::nullopt},
      {"modulators without macros", std::string(kGainGraph), std::string(kDefaultOutput),
       R"(,"control":{"macros":[],"modulators":[)" + lfo + "]}", "", "",
       R"(,"control":{"modulators":[{"type":"lfo","id":"l","shape":"sine","rate_hz":2.0,"phase":0.0,"polarity":"bipolar","targets":[]}]})"},
      {"stereo pan 0", std::string(kGainGraph), std::string(kDefaultOutput),
       R"(,"stereo":{"width":1,"pan":0,"max_side_ratio":0.5})", "", "", R"(,"stereo":{"width":1.0,"max_side_ratio":0.5})"},
      {"stereo pan -0.25", std::string(kGainGraph), std::string(kDefaultOutput),
       R"(,"stereo":{"width":1,"pan":-0.25,"max_side_ratio":0.5})", "", "",
       R"(,"stereo":{"width":1.0,"pan":-0.25,"max_side_ratio":0.5})"},
      {"empty songs", std::string(kGainGraph), std::string(kDefaultOutput), R"(,"songs":[])", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DspPresetDocumentV2 document = document_of(c.graph, c.output, c.tail);
    const std::string want_tail = c.want_tail.value_or(c.tail);
    EXPECT_EQ(json_of(document), expected_text(c.want_graph.empty() ? c.graph : c.want_graph,
                                               c.want_output.empty() ? c.output : c.want_output, want_tail));
  }
}

TEST(PresetDocumentJson, WritesTextsAndSpecialNumbersAsTheyAre) {
  DspPresetDocumentV2 document = document_of(kGainGraph, kDefaultOutput, "");
  document.revision = 7;
  document.metadata.name = "Line\nbreak \xC3\xA9 \"q\" \\ / \x01";
  // JSON text has no way to write NaN, so it is set on the struct after reading. The writer turns
  // it into null.
  document.output.gain_db = std::nan("");
  const std::string metadata =
      R"("metadata":{"name":"Line\nbreak )" "\xC3\xA9" R"( \"q\" \\ / \u0001","description":"","icon":"","category":"","tags":[],"content_language":"","cpu_tier":"","controls":[]},)";
  EXPECT_EQ(json_of(document),
            expected_text(kGainGraph, R"({"gain_db":null,"limiter":{"mode":"auto","ceiling_db":-0.5,"release_ms":150.0}})",
                          "", metadata, "7"));
}

TEST(GraphReferences, WalksEffectsDepthFirstWithSideInputsFirst) {
  // The nodes are listed in another order than they are visited, so the list order cannot pass for
  // the walk. The node `unused` is reachable from nowhere and has to stay out of the result.
  const DspPresetDocumentV2 document = document_of(
      R"({"root":"top","nodes":[)"
      R"({"kind":"serial","id":"top","children":["split","voc","mix"]},)"
      R"({"kind":"parallel","id":"split","branches":[{"node":"a","gain_db":0,"pan":0},{"node":"b","gain_db":0,"pan":0}]},)"
      R"({"kind":"effect","id":"a","type":"gain","params":{}},)"
      R"({"kind":"effect","id":"b","type":"gain","params":{}},)"
      R"({"kind":"effect","id":"voc","type":"gain","params":{},"inputs":{"guide":"g","carrier":"c"}},)"
      R"({"kind":"source","id":"c","type":"synth","params":{}},)"
      R"({"kind":"effect","id":"g","type":"gain","params":{}},)"
      R"({"kind":"blend","id":"mix","dry":"d","wet":"w","mix":0.5,"curve":"linear"},)"
      R"({"kind":"effect","id":"d","type":"gain","params":{}},)"
      R"({"kind":"effect","id":"w","type":"gain","params":{}},)"
      R"({"kind":"effect","id":"unused","type":"gain","params":{}}]})",
      kDefaultOutput, "");
  std::vector<std::string> ids;
  for (const GraphNode* node : collect_graph_effects(document)) ids.emplace_back(node->id());
  // Side inputs come before the effect that uses them, in order of input name: carrier `c`, then
  // guide `g`, then `voc`, although the text names guide first. The source `c` is collected along
  // with the effects, while serial, parallel and blend nodes add just what they lead to. A blend
  // gives dry before wet.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "g", "voc", "d", "w"}));

  // Gives the direct references of one node, without following them further. The index is the
  // place in the `nodes` list above: 0 is `top`, 4 is `voc`, 5 is the source `c`, 7 is `mix`.
  const auto references = [&](std::size_t index) {
    std::vector<std::string> out;
    for (const std::string_view id : node_references(document.graph.nodes[index])) out.emplace_back(id);
    return out;
  };
  EXPECT_EQ(references(0), (std::vector<std::string>{"split", "voc", "mix"}));
  EXPECT_EQ(references(1), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(references(4), (std::vector<std::string>{"c", "g"}));
  EXPECT_TRUE(references(5).empty());
  EXPECT_EQ(references(7), (std::vector<std::string>{"d", "w"}));
}

TEST(GraphReferences, ACycleOrAMissingIdStillEnds) {
  // `s` leads to `t` and `t` back to `s`, and `missing` names no node. The reader accepts both, so
  // the walk itself has to end on a cycle and pass over an id it cannot find.
  const DspPresetDocumentV2 document = document_of(
      R"({"root":"s","nodes":[{"kind":"serial","id":"s","children":["t","missing"]},)"
      R"({"kind":"serial","id":"t","children":["s","e"]},{"kind":"effect","id":"e","type":"gain","params":{}}]})",
      kDefaultOutput, "");
  const auto effects = collect_graph_effects(document);
  // Has to stop the test on a wrong size, because indexing an empty result on the next line would
  // be undefined.
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0]->id(), "e");
}

}  // namespace
}  // namespace kivo::dsp::preset_document_json_test
