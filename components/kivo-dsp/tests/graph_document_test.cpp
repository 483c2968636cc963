/*
 * Runs JSON text through the readers of the voice graph and the output section, then through their
 * writers, and compares exact results. The refusal tests pin the full error message, so they also
 * fix which of several faults in one document is reported first. The reading tests compare whole
 * structs, which fixes the defaults and shows that the object form and the positional array form
 * give the same value. The writer tests fix member order, which members are left out, and how
 * numbers look. Apart from the tests that build a non-finite number by hand, the inputs are tables
 * of rows checked in a loop.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kivo-dsp/graph_output.h"
#include "kivo-dsp/voice_graph.h"
#include "support/document_forms.h"

namespace kivo::dsp::graph_document_test {
namespace {

using base::json::Layout;
using base::json::Value;
using testing::expect_written_forms_read_back;
using testing::parse_value;
using testing::Refusal;
using testing::read_ok;
using testing::refusal_of;
using testing::written_text;

// Members are visited in sorted key order, not in the order they are written, and a failing member
// stops the read. With nodes set to 3, the later key zeta sorts after nodes, so the type error is
// reported; alpha sorts before it, so the unknown field is. Missing members are looked for after
// the present ones have been checked, which is why a bad ordering is reported ahead of the absent
// root.
TEST(VoiceGraphReader, RefusalsFollowKeyOrderAndNameTheRecord) {
  // In the array form the positions are root, ordering, nodes. For a short array the length in the
  // message is the position that could not be filled, not the array's size: ["r"] has one element,
  // ordering at index 1 may be absent, nodes at index 2 may not, so the text says 2. For a long
  // array it is the real size, 4 in the row with a trailing 1.
  const Refusal cases[] = {
      {"nodes wrong beside a later unknown key", R"({"root": "r", "nodes": 3, "zeta": 1})",
       "invalid type: integer `3`, expected a sequence"},
      {"unknown key before nodes", R"({"root": "r", "nodes": 3, "alpha": 1})",
       "unknown field `alpha`, expected one of `root`, `ordering`, `nodes`"},
      {"unknown ordering before the missing root", R"({"nodes": [], "ordering": "staged"})",
       "unknown variant `staged`, expected `authored` or `v1_stages`"},
      {"version is no member", R"({"root": "r", "nodes": [], "version": 2})",
       "unknown field `version`, expected one of `root`, `ordering`, `nodes`"},
      {"root missing first", R"({})", "missing field `root`"},
      {"then nodes", R"({"root": "r"})", "missing field `nodes`"},
      {"ordering null", R"({"root": "r", "nodes": [], "ordering": null})",
       "invalid type: null, expected string or map"},
      {"ordering takes no empty map", R"({"root": "r", "nodes": [], "ordering": {"v1_stages": {}}})",
       "invalid type: map, expected unit"},
      {"capital V", R"({"root": "r", "nodes": [], "ordering": "V1_stages"})",
       "unknown variant `V1_stages`, expected `authored` or `v1_stages`"},
      {"array without ordering", R"(["r", []])", "invalid type: sequence, expected string or map"},
      {"array ending before ordering misses nodes", R"(["r"])", "invalid length 2, expected struct VoiceGraph with 3 elements"},
      {"array too long", R"(["r", "authored", [], 1])", "invalid length 4, expected fewer elements in array"},
      {"a string", R"("graph")", "invalid type: string \"graph\", expected struct VoiceGraph"},
      {"a bad node ends the read", R"({"root": "r", "nodes": [{"kind": "serial", "id": "r"}]})",
       "missing field `children`"},
  };
  // The expectation in the loop is non-fatal, so one bad row does not hide the rows after it, and
  // the trace tells which row failed.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so a change in wording, quoting or the order of the listed
    // names fails here.
    EXPECT_EQ(refusal_of(&VoiceGraph::deserialize, c.json), c.message);
  }
}

// Covers the defaults of the object form and the nesting of arrays: a graph written as an array
// may hold nodes that are arrays too.
TEST(VoiceGraphReader, ReadsBothFormsWithTheirDefaults) {
  // The assertion after each read is fatal because the lines below it dereference the result,
  // which holds an error instead of a graph when the read fails.
  auto graph = VoiceGraph::deserialize(parse_value(R"({"root": "r", "nodes": []})"));
  ASSERT_TRUE(graph.has_value()) << graph.error();
  EXPECT_EQ(*graph, (VoiceGraph{"r", GraphOrdering::Authored, {}}));
  // An enumeration value can be a plain string or a map with one key whose value is null; this
  // input uses the map form for the ordering. The inner array starts with the kind, followed by
  // id, bypass and children.
  graph = VoiceGraph::deserialize(parse_value(R"(["r", {"v1_stages": null}, [["serial", "r", false, []]]])"));
  ASSERT_TRUE(graph.has_value()) << graph.error();
  EXPECT_EQ(graph->ordering, GraphOrdering::V1Stages);
  ASSERT_EQ(graph->nodes.size(), 1U);
  EXPECT_EQ(graph->nodes[0], (GraphNode{GraphNode::Serial{"r", false, {}}}));
}

// The kind is settled before the other members are looked at: in the row with aaa and kind nope,
// the kind is reported although aaa sorts first. It then decides which members are allowed, so
// inputs is accepted on an effect but refused on a source.
TEST(GraphNodeReader, RefusalsNameTheKindAndTheVariantsMembers) {
  // Missing members are reported in declared order, not sorted order: a blend with just an id
  // lacks both wet and mix, and wet is named. In array rows the leading kind is not counted. The
  // long blend array has eight elements, and the message says 7 against the six members id,
  // bypass, dry, wet, mix and curve. Positions cannot be skipped either, so an effect array
  // without bypass has its type text read as the boolean.
  const Refusal cases[] = {
      {"effect with label", R"({"kind": "effect", "id": "a", "type": "gain", "params": {}, "label": "x"})",
       "unknown field `label`, expected one of `id`, `bypass`, `type`, `params`, `inputs`"},
      {"children on an effect", R"({"kind": "effect", "id": "a", "type": "gain", "params": {}, "children": []})",
       "unknown field `children`, expected one of `id`, `bypass`, `type`, `params`, `inputs`"},
      {"mix on a serial", R"({"kind": "serial", "id": "s", "children": [], "mix": 1})",
       "unknown field `mix`, expected one of `id`, `bypass`, `children`"},
      {"capital kind", R"({"kind": "Effect", "id": "a", "type": "gain", "params": {}})",
       "unknown variant `Effect`, expected one of `effect`, `source`, `serial`, `parallel`, `blend`"},
      {"numeric kind", R"({"kind": 3, "id": "a"})", "invalid type: integer `3`, expected variant identifier"},
      {"kind checked before every member", R"({"aaa": 1, "kind": "nope"})",
       "unknown variant `nope`, expected one of `effect`, `source`, `serial`, `parallel`, `blend`"},
      {"no kind", R"({"id": "a"})", "missing field `kind`"},
      {"empty array", "[]", "missing field `kind`"},
      {"a string", R"("effect")", "invalid type: string \"effect\", expected internally tagged enum GraphNode"},
      {"params missing", R"({"kind": "effect", "id": "a", "type": "gain"})", "missing field `params`"},
      {"wet before mix", R"({"kind": "blend", "id": "b"})", "missing field `wet`"},
      {"serial without children", R"({"kind": "serial", "id": "s"})", "missing field `children`"},
      {"bypass 1", R"({"kind": "serial", "id": "s", "children": [], "bypass": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {"bypass null", R"({"kind": "serial", "id": "s", "children": [], "bypass": null})",
       "invalid type: null, expected a boolean"},
      {"mix as text", R"({"kind": "blend", "id": "b", "wet": "w", "mix": "1"})",
       "invalid type: string \"1\", expected f64"},
      {"input not a string", R"({"kind": "effect", "id": "a", "type": "x", "params": {}, "inputs": {"carrier": 3}})",
       "invalid type: integer `3`, expected a string"},
      {"branch with gain", R"({"kind": "parallel", "id": "p", "branches": [{"node": "a", "gain": 1}]})",
       "unknown field `gain`, expected one of `node`, `gain_db`, `pan`"},
      {"branch array without node", R"({"kind": "parallel", "id": "p", "branches": [[]]})",
       "invalid length 0, expected struct ParallelBranch with 3 elements"},
      {"branch as text", R"({"kind": "parallel", "id": "p", "branches": ["a"]})",
       "invalid type: string \"a\", expected struct ParallelBranch"},
      {"curve null", R"({"kind": "blend", "id": "b", "wet": "w", "mix": 1, "curve": null})",
       "invalid type: null, expected string or map"},
      {"curve empty map", R"({"kind": "blend", "id": "b", "wet": "w", "mix": 1, "curve": {}})",
       "invalid value: map, expected map with a single key"},
      {"curve capitalised", R"({"kind": "blend", "id": "b", "wet": "w", "mix": 1, "curve": "Linear"})",
       "unknown variant `Linear`, expected `linear` or `equal_power`"},
      {"serial array too short", R"(["serial", "s1"])",
       "invalid length 2, expected struct variant GraphNode::Serial with 3 elements"},
      {"effect array without bypass", R"(["effect", "a", "gain", {}])",
       "invalid type: string \"gain\", expected a boolean"},
      {"blend array too long", R"(["blend", "b", false, null, "w", 1, "linear", 1])",
       "invalid length 7, expected fewer elements in array"},
      {"source as a map member", R"({"kind": "source", "id": "s", "type": "synth", "params": 1, "inputs": {}})",
       "unknown field `inputs`, expected one of `id`, `bypass`, `type`, `params`"},
  };
  // Rows are independent, since each one parses its own text.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(&GraphNode::deserialize, c.json), c.message);
  }
}

// The kind may stand anywhere in an object, but comes first in an array.
TEST(GraphNodeReader, ReadsEveryKindInBothForms) {
  // The expected node is held as a full value, so a member that is read wrongly shows up even if
  // the row was written to check another one.
  struct Case {
    std::string_view json;
    GraphNode want;
  };
  // The parallel row mixes branch forms in one list: {"node": "b"} gives gain and pan 0.0, ["c",
  // -6] sets the gain and leaves pan at 0.0, and ["d", 1, -0.5] sets both. An explicit null for
  // dry reads the same as no dry, while null params are kept as a null value. Inside an object
  // node the curve map also accepts an empty map as its payload, a form that the graph's ordering
  // refuses.
  const Case cases[] = {
      {R"({"kind": "effect", "id": "a", "type": "gain", "params": {}})",
       GraphNode{GraphNode::Effect{"a", false, "gain", Value::object(), {}}}},
      {R"({"id": "a", "type": "gain", "params": {}, "kind": "effect"})",
       GraphNode{GraphNode::Effect{"a", false, "gain", Value::object(), {}}}},
      {R"(["effect", "a", false, "gain", {}])", GraphNode{GraphNode::Effect{"a", false, "gain", Value::object(), {}}}},
      {R"({"kind": "effect", "id": "v", "type": "vocoder_v2", "params": null, "inputs": {"carrier": "c"}})",
       GraphNode{GraphNode::Effect{"v", false, "vocoder_v2", Value(), {{"carrier", "c"}}}}},
      {R"(["source", "s", true, "synth", [1, 2.5]])",
       GraphNode{GraphNode::Source{"s", true, "synth", parse_value("[1, 2.5]")}}},
      {R"(["serial", "s1", false, ["a", "b"]])", GraphNode{GraphNode::Serial{"s1", false, {"a", "b"}}}},
      {R"({"kind": "parallel", "id": "p", "branches": [{"node": "b"}, ["c", -6], ["d", 1, -0.5]]})",
       GraphNode{GraphNode::Parallel{"p", false, {{"b", 0.0, 0.0}, {"c", -6.0, 0.0}, {"d", 1.0, -0.5}}}}},
      {R"({"kind": "blend", "id": "m", "wet": "w", "mix": 1, "dry": null})",
       GraphNode{GraphNode::Blend{"m", false, std::nullopt, "w", 1.0, BlendCurve::Linear}}},
      {R"({"kind": "blend", "id": "m", "dry": "d", "wet": "w", "mix": 0.5, "curve": {"equal_power": {}}})",
       GraphNode{GraphNode::Blend{"m", false, "d", "w", 0.5, BlendCurve::EqualPower}}},
      {R"(["blend", "m", false, "d", "w", 0.5, {"equal_power": null}])",
       GraphNode{GraphNode::Blend{"m", false, "d", "w", 0.5, BlendCurve::EqualPower}}},
  };
  for (const Case& c : cases) {
    // These rows have no name, so the JSON text itself identifies a failing one.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_ok<GraphNode>(&GraphNode::deserialize, c.json), c.want);
  }
}

// Params are carried as a raw JSON value, so 3 and 3.0 must stay distinct; turning every number
// into a double would lose that.
TEST(GraphNodeReader, ParamsKeepTheirNumberKinds) {
  const GraphNode node = read_ok<GraphNode>(&GraphNode::deserialize, R"({"kind": "effect", "id": "a", "type": "gain", "params": {"n": 3, "f": 3.0}})");
  // The get throws if the node holds another kind, which fails the test. The reference points into
  // the node, so the node has to stay alive while it is used.
  const Value& params = std::get<GraphNode::Effect>(node.node).params;
  EXPECT_TRUE(params["n"].is_number_unsigned());
  EXPECT_TRUE(params["f"].is_number_float());
  // The node's own members come out in declared order, but the keys inside params come out sorted,
  // so f precedes n although the input had n first.
  EXPECT_EQ(written_text(node, Layout::kCompact),
            R"({"kind":"effect","id":"a","type":"gain","params":{"f":3.0,"n":3}})");
}

// Left out are a false bypass, empty inputs and an absent dry. Other defaults are still written:
// the curve when it is linear, and a branch's gain and pan when they are 0.0. Params are written
// even when null, because the reader requires the member.
TEST(VoiceGraphWriter, LeavesOutDefaultsAndKeepsDeclaredOrder) {
  struct Case {
    std::string_view name;
    std::string_view json;   // a node
    std::string_view text;   // written compact
  };
  // Inputs are deliberately given in another order or form than the expected text. Guide before
  // carrier comes out sorted, a bypass given last moves to just after id, a whole-number mix of 1
  // becomes 1.0, and a small exponent is written without a padding zero, as 1e-7.
  const Case cases[] = {
      {"effect with four members", R"({"kind": "effect", "id": "a", "type": "gain", "params": {}, "bypass": false, "inputs": {}})",
       R"({"kind":"effect","id":"a","type":"gain","params":{}})"},
      {"bypass only when true, inputs sorted", R"({"kind": "effect", "id": "x", "type": "cross_synth", "params": [], "bypass": true, "inputs": {"guide": "g", "carrier": "c"}})",
       R"({"kind":"effect","id":"x","bypass":true,"type":"cross_synth","params":[],"inputs":{"carrier":"c","guide":"g"}})"},
      {"params null as it is", R"({"kind": "source", "id": "s", "type": "song", "params": null})",
       R"({"kind":"source","id":"s","type":"song","params":null})"},
      {"blend keeps curve, drops dry", R"({"kind": "blend", "id": "m", "wet": "w", "mix": 1})",
       R"({"kind":"blend","id":"m","wet":"w","mix":1.0,"curve":"linear"})"},
      {"blend with dry", R"(["blend", "m", false, "d", "w", 0.25, "equal_power"])",
       R"({"kind":"blend","id":"m","dry":"d","wet":"w","mix":0.25,"curve":"equal_power"})"},
      {"branch writes all three", R"({"kind": "parallel", "id": "p", "branches": [{"node": "b"}]})",
       R"({"kind":"parallel","id":"p","branches":[{"node":"b","gain_db":0.0,"pan":0.0}]})"},
      {"empty children", R"({"kind": "serial", "id": "s", "children": []})",
       R"({"kind":"serial","id":"s","children":[]})"},
      {"exponent forms", R"({"kind": "blend", "id": "m", "wet": "w", "mix": 1e-7})",
       R"({"kind":"blend","id":"m","wet":"w","mix":1e-7,"curve":"linear"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows start from JSON, so each passes through the reader before the writer; a failure
    // here can come from either side.
    testing::expect_written_as<GraphNode>(&GraphNode::deserialize, c.json, c.text);
  }
}

TEST(VoiceGraphWriter, OrderingOnlyWhenStagedAndNanMixAsNull) {
  // The authored ordering is the default, so the first expected text has no ordering member at
  // all.
  VoiceGraph graph{"r", GraphOrdering::Authored, {}};
  EXPECT_EQ(written_text(graph, Layout::kCompact), R"({"root":"r","nodes":[]})");
  graph.ordering = GraphOrdering::V1Stages;
  // JSON has no literal for NaN, so this mix has to be set in code and cannot come from a table
  // row.
  graph.nodes.push_back(GraphNode{GraphNode::Blend{"m", false, std::nullopt, "w", std::nan(""), BlendCurve::Linear}});
  // The raw string is compared byte for byte: two spaces per level, the ordering between root and
  // nodes, and no newline after the last brace.
  EXPECT_EQ(written_text(graph, Layout::kPretty), R"({
  "root": "r",
  "ordering": "v1_stages",
  "nodes": [
    {
      "kind": "blend",
      "id": "m",
      "wet": "w",
      "mix": null,
      "curve": "linear"
    }
  ]
})");
  // The null is already present in the value tree, before any text is produced.
  EXPECT_TRUE(graph.to_value()["nodes"][0]["mix"].is_null());
  // Writing and reading are not symmetric here: mix requires a number, so a graph with a NaN mix
  // can be written but its text is refused.
  EXPECT_EQ(refusal_of(&VoiceGraph::deserialize, written_text(graph, Layout::kCompact)), "invalid type: null, expected f64");
}

// Every member of this section has a default, so an empty object, an empty array and an array cut
// short are all accepted, unlike for the graph, where root and nodes are required.
TEST(GraphOutputReader, ReadsDefaultsArraysAndEnumerationForms) {
  struct Case {
    std::string_view json;
    GraphOutput want;
  };
  // Matches the nested array ["always", "true_peak", -1, 80], whose order is mode, kind, ceiling,
  // release.
  const OutputLimiter always_true_peak{LimiterMode::Always, LimiterKind::TruePeak, -1.0, 80.0};
  // Result of the short array [false, 100, 4000]: the first three positions are given, while the
  // level of -12.0, the relative mode and the missing tap come from the defaults.
  const ClarityPath disabled_band{false, 100.0, 4000.0, -12.0, ClarityLevelMode::Relative, std::nullopt};
  // For clarity, null and an empty map differ: null means no clarity path, an empty map means one
  // with all defaults. A gain of 100 is taken as it stands, so this reader does not limit it to a
  // smaller range.
  const Case cases[] = {
      {"{}", GraphOutput{}},
      {"[]", GraphOutput{}},
      {"[-3]", GraphOutput{-3.0, std::nullopt, OutputLimiter{}}},
      {R"([0, null, ["always", "true_peak", -1, 80]])", GraphOutput{0.0, std::nullopt, always_true_peak}},
      {R"({"gain_db": 3, "clarity": [false, 100, 4000]})", GraphOutput{3.0, disabled_band, OutputLimiter{}}},
      {R"({"clarity": {}, "limiter": {}})", GraphOutput{0.0, ClarityPath{}, OutputLimiter{}}},
      {R"({"clarity": null, "limiter": {"mode": {"always": null}, "kind": "lookahead"}})",
       GraphOutput{0.0, std::nullopt, OutputLimiter{LimiterMode::Always, LimiterKind::Lookahead, -0.5, 150.0}}},
      {R"({"clarity": {"level_mode": "fixed", "tap_after": null}, "gain_db": 100})",
       GraphOutput{100.0, ClarityPath{true, 200.0, 5000.0, -12.0, ClarityLevelMode::Fixed, std::nullopt}, OutputLimiter{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_ok<GraphOutput>(&GraphOutput::deserialize, c.json), c.want);
  }
}

// The sorted visiting order applies here as well: beside a null limiter, aaa is reported before it
// and zzz is not reached.
TEST(GraphOutputReader, RefusalsFollowKeyOrder) {
  // Clarity may be null, but the limiter may not; leaving it out is the way to get its defaults.
  // An enumeration map must have exactly one key, so both the empty map and the one naming auto
  // and always get the same message, and its payload must be null, so an empty map is refused. The
  // over-long arrays show the limits: three positions for the section, four for the limiter, six
  // for clarity.
  const Refusal cases[] = {
      {"null limiter", R"({"limiter": null})", "invalid type: null, expected struct OutputLimiter"},
      {"unknown key sorting before limiter", R"({"limiter": null, "aaa": 1})",
       "unknown field `aaa`, expected one of `gain_db`, `clarity`, `limiter`"},
      {"unknown key sorting after limiter", R"({"limiter": null, "zzz": 1})",
       "invalid type: null, expected struct OutputLimiter"},
      {"wet_mix", R"({"wet_mix": 1})", "unknown field `wet_mix`, expected one of `gain_db`, `clarity`, `limiter`"},
      {"limiter has no enabled", R"({"limiter": {"enabled": true}})",
       "unknown field `enabled`, expected one of `mode`, `kind`, `ceiling_db`, `release_ms`"},
      {"gain as text", R"({"gain_db": "3"})", "invalid type: string \"3\", expected f64"},
      {"gain null", R"({"gain_db": null})", "invalid type: null, expected f64"},
      {"mode capitalised", R"({"limiter": {"mode": "Always"}})", "unknown variant `Always`, expected `auto` or `always`"},
      {"mode with an empty map", R"({"limiter": {"mode": {"always": {}}}})", "invalid type: map, expected unit"},
      {"mode empty map", R"({"limiter": {"mode": {}}})", "invalid value: map, expected map with a single key"},
      {"mode naming both", R"({"limiter": {"mode": {"auto": null, "always": null}}})",
       "invalid value: map, expected map with a single key"},
      {"mode null", R"({"limiter": {"mode": null}})", "invalid type: null, expected string or map"},
      {"tap_after a number", R"({"clarity": {"tap_after": 3}})", "invalid type: integer `3`, expected a string"},
      {"enabled 1", R"({"clarity": {"enabled": 1}})", "invalid type: integer `1`, expected a boolean"},
      {"section array too long", "[0, null, [], 1]", "invalid length 4, expected fewer elements in array"},
      {"limiter array too long", "[0, null, [\"auto\", \"lookahead\", 0, 1, 2]]",
       "invalid length 5, expected fewer elements in array"},
      {"clarity array too long", "[0, [true, 1, 2, 3, \"fixed\", null, 7]]",
       "invalid length 7, expected fewer elements in array"},
      {"a string", R"("loud")", "invalid type: string \"loud\", expected struct GraphOutput"},
      {"clarity a number", R"({"clarity": 1})", "invalid type: integer `1`, expected struct ClarityPath"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(&GraphOutput::deserialize, c.json), c.message);
  }
}

// Gain and limiter are written even when the input was empty. Clarity appears when it is present,
// and its tap when one is set.
TEST(GraphOutputWriter, WritesFixedMembersAndOnlyThePresentOptionalOnes) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view text;
  };
  // The limiter's kind is absent from the text when the input gave none, but true_peak is written,
  // between mode and ceiling even though the input put kind first. In the last row, the six array
  // positions become named members and {"fixed": null} is written back as the plain string.
  const Case cases[] = {
      {"empty section", "{}", R"({"gain_db":0.0,"limiter":{"mode":"auto","ceiling_db":-0.5,"release_ms":150.0}})"},
      {"empty clarity", R"({"clarity": {}})",
       R"({"gain_db":0.0,"clarity":{"enabled":true,"low_hz":200.0,"high_hz":5000.0,"level_db":-12.0,"level_mode":"relative"},"limiter":{"mode":"auto","ceiling_db":-0.5,"release_ms":150.0}})"},
      {"true peak between mode and ceiling", R"({"gain_db": 3, "limiter": {"kind": "true_peak", "mode": "always"}})",
       R"({"gain_db":3.0,"limiter":{"mode":"always","kind":"true_peak","ceiling_db":-0.5,"release_ms":150.0}})"},
      {"fixed level and tap", R"({"clarity": [false, 100, 4000, -6, {"fixed": null}, "n1"]})",
       R"({"gain_db":0.0,"clarity":{"enabled":false,"low_hz":100.0,"high_hz":4000.0,"level_db":-6.0,"level_mode":"fixed","tap_after":"n1"},"limiter":{"mode":"auto","ceiling_db":-0.5,"release_ms":150.0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_written_as<GraphOutput>(&GraphOutput::deserialize, c.json, c.text);
  }
}

// A non-finite gain is treated like a NaN mix, shown here with infinity.
TEST(GraphOutputWriter, NonFiniteGainIsNullAndNoLongerReads) {
  GraphOutput output;
  output.gain_db = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(output.to_value()["gain_db"].is_null());
  // The gain may be left out but not be null, so the written text is refused rather than read back
  // as the default 0.0.
  EXPECT_EQ(refusal_of(&GraphOutput::deserialize, written_text(output, Layout::kCompact)), "invalid type: null, expected f64");
}

}  // namespace
}  // namespace kivo::dsp::graph_document_test
