/*
 * Feeds small hand-built voice graphs to validate_graph_nodes and compares the result, a pass or
 * one particular error, with the expected outcome. The builders at the top take the property under
 * test as an argument, and run() walks a table of rows, calling each row's factory and handing the
 * validator's answer to expect_outcome. Several graphs break two rules at once, and there the
 * expected message fixes which check comes first, such as node count before effect count or finite
 * numbers before ranges. Reordering checks in the validator can therefore fail a test even when
 * the same graphs are still refused.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/graph_validation.h"
#include "support/graph_builders.h"

namespace kivo::dsp::graph_node_validation_test {
namespace {

using base::json::Value;
using testing::blend_node;
using testing::bypassed;
using testing::effect_node;
using testing::graph_of;
using testing::invalid;
using testing::invalid_params;
using testing::Outcome;
using testing::parallel_node;
using testing::pass;
using testing::serial_node;
using testing::source_node;
using testing::unknown_effect;

// NaN compares false with every number, so a plain test for below minimum or above maximum would
// let it through. The rows using it expect the finite-number message, which needs a check of its
// own ahead of the range check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A serial root "root" over gain effects g0..g{n-1}.
VoiceGraph gain_chain(std::size_t effects) {
  // The root counts as a node but not as an effect, so n gains make n + 1 nodes. It stays at index
  // 0 with g0 at index 1, and the v1_stages rows rely on those positions when they bypass a node.
  std::vector<GraphNode> nodes{serial_node("root", {})};
  for (std::size_t i = 0; i < effects; ++i) {
    const std::string id = "g" + std::to_string(i);
    // The root is looked up through nodes[0] on each pass because the push_back below may move the
    // elements.
    std::get<GraphNode::Serial>(nodes[0].node).children.push_back(id);
    nodes.push_back(effect_node(id, "gain"));
  }
  return graph_of("root", std::move(nodes));
}

// `levels` serial containers nested inside one another ("s1" the root), the innermost holding one gain.
VoiceGraph nested_serials(std::size_t levels) {
  // The nodes are stored from the outside in with the gain last, so for 6 levels s6 is nodes[5]
  // and the gain is nodes.back(). levels must be at least 1, since with 0 the root name s1 would
  // match no node.
  std::vector<GraphNode> nodes;
  for (std::size_t level = 1; level <= levels; ++level) {
    const std::string child = level == levels ? "g" : "s" + std::to_string(level + 1);
    nodes.push_back(serial_node("s" + std::to_string(level), {child}));
  }
  nodes.push_back(effect_node("g", "gain"));
  return graph_of("s1", std::move(nodes));
}

// p is both the root and the owner of the single branch, so the range messages name 'p' and not
// the branch's target g.
VoiceGraph with_branch(double gain_db, double pan) {
  return graph_of("p", {parallel_node("p", {ParallelBranch{"g", gain_db, pan}}), effect_node("g", "gain")});
}

// The blend has no dry input and takes g as its wet one, which leaves mix as the only value that
// varies.
VoiceGraph with_mix(double mix) {
  return graph_of("b", {blend_node("b", std::nullopt, "g", mix), effect_node("g", "gain")});
}

// The same id names the root and the node, so the root lookup matches and only the id's length and
// characters can fail.
VoiceGraph with_id(std::string id) { return graph_of(id, {effect_node(id, "gain")}); }

// A row holds a factory instead of a finished graph, so it can build its graph in several steps,
// and nothing is built until run() reaches the row.
struct Case {
  std::string name;
  std::function<VoiceGraph()> graph;
  Outcome want;
};

// The trace adds the row's name to failures reported from expect_outcome, which would otherwise
// look alike for all rows.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_outcome(validate_graph_nodes(c.graph()), c.want);
  }
}

// gain_chain(96) breaks both limits, with 97 nodes and 96 effects, and must report the nodes;
// gain_chain(95) has exactly 96 nodes, so the effect limit shows instead. Sources count together
// with effects, so a lone source passes, while a lone empty serial has neither and misses the
// lower bound of 1.
TEST(ValidateGraphNodes, CountsNodesAndEffects) {
  run({
      {"95 effects under a root are 96 nodes but too many effects", [] { return gain_chain(95); },
       invalid("graph must contain 1 to 66 effects and sources")},
      {"97 nodes", [] { return gain_chain(96); }, invalid("graph must contain 1 to 96 nodes")},
      {"no nodes", [] { return graph_of("root", {}); }, invalid("graph must contain 1 to 96 nodes")},
      {"66 effects", [] { return gain_chain(66); }, pass()},
      {"67 effects", [] { return gain_chain(67); }, invalid("graph must contain 1 to 66 effects and sources")},
      {"an empty serial alone", [] { return graph_of("s", {serial_node("s", {})}); },
       invalid("graph must contain 1 to 66 effects and sources")},
      {"a single source", [] { return graph_of("src", {source_node("src", "synth")}); }, pass()},
  });
}

// Effects alone cannot fill the node limit, as 95 of them would exceed 66. gain_chain(66) gives 67
// nodes, and 29 more serials bring that to 96, the root being the thirtieth serial. Empty serials
// are accepted here because the graph has effects elsewhere.
TEST(ValidateGraphNodes, NinetySixNodesPassTheCount) {
  // 66 effects and 30 empty serials hung under the root.
  VoiceGraph graph = gain_chain(66);
  auto& root = std::get<GraphNode::Serial>(graph.nodes[0].node);
  for (int i = 0; i < 29; ++i) {
    const std::string id = "e" + std::to_string(i);
    root.children.push_back(id);
    graph.nodes.push_back(serial_node(id, {}));
  }
  // Stops the test if the graph is not exactly at the limit, because a smaller one would pass
  // without exercising it.
  ASSERT_EQ(graph.nodes.size(), 96U);
  EXPECT_TRUE(validate_graph_nodes(graph).has_value());
}

// A tab gets the same message as an empty or overlong id, while a space or a non-ASCII byte gets
// the one for unsupported characters. The last two rows each hold a bad id and a duplicate in
// opposite orders; whichever comes first in the node list is reported, so ids are checked in one
// pass over the list.
TEST(ValidateGraphNodes, ChecksIdsNodeByNode) {
  const std::string visible = "node id must contain 1 to 64 visible characters";
  const std::string unsupported = "node id contains unsupported characters";
  run({
      {"64 characters", [] { return with_id(std::string(64, 'a')); }, pass()},
      {"65 characters", [] { return with_id(std::string(65, 'a')); }, invalid(visible)},
      {"empty", [] { return with_id(""); }, invalid(visible)},
      {"a tab", [] { return with_id("a\tb"); }, invalid(visible)},
      {"a space", [] { return with_id("a b"); }, invalid(unsupported)},
      {"a non-ASCII letter", [] { return with_id("caf\xC3\xA9"); }, invalid(unsupported)},
      {"every allowed character", [] { return with_id("AZaz09-./:_"); }, pass()},
      {"a duplicate is reported at the second node before later ids",
       [] { return graph_of("s", {serial_node("s", {"g"}), effect_node("g", "gain"), effect_node("g", "gain"),
                                  effect_node("bad id", "gain")}); },
       invalid("duplicate node id 'g'")},
      {"a bad id before a duplicate",
       [] { return graph_of("s", {serial_node("s", {"g"}), effect_node("bad id", "gain"), effect_node("s", "gain")}); },
       invalid(unsupported)},
  });
}

// The rows cover a root or reference that names nothing, a reference back to the root, a node used
// twice and a node out of the root's reach. Using a node twice is refused even when both uses come
// from one parent, as with children g, g under s.
TEST(ValidateGraphNodes, ChecksTheRootAndEveryReference) {
  run({
      {"root names no node", [] { return graph_of("missing", {effect_node("g", "gain")}); },
       invalid("graph root 'missing' does not exist")},
      {"a missing child", [] { return graph_of("s", {serial_node("s", {"g", "nope"}), effect_node("g", "gain")}); },
       invalid("node 's' references missing node 'nope'")},
      {"a missing side input",
       [] { return graph_of("v", {effect_node("v", "vocoder_v2", std::nullopt, {{"carrier", "pad"}})}); },
       invalid("node 'v' references missing node 'pad'")},
      {"a reference to the root",
       [] { return graph_of("s", {serial_node("s", {"t"}), serial_node("t", {"s"})}); },
       invalid("node 't' references the root (cycle)")},
      {"a child listed twice", [] { return graph_of("s", {serial_node("s", {"g", "g"}), effect_node("g", "gain")}); },
       invalid("node 'g' is used by both 's' and 's'; nodes cannot be shared")},
      {"a node with two parents",
       [] {
         // b takes g as its dry input and t holds it as a child. b precedes t in the list and in
         // the message.
         return graph_of("s", {serial_node("s", {"b"}), blend_node("b", "g", "t"), serial_node("t", {"g"}),
                               effect_node("g", "gain")});
       },
       invalid("node 'g' is used by both 'b' and 't'; nodes cannot be shared")},
      {"a detached pair names the first of them in the list",
       [] {
         // x and y each have exactly one parent and neither points at the root g, so the checks on
         // single references find nothing wrong. Only the search from the root shows that the pair
         // is detached.
         return graph_of("g", {effect_node("g", "gain"), serial_node("y", {"x"}), serial_node("x", {"y"})});
       },
       invalid("node 'y' is not reachable from the root (or is part of a detached cycle)")},
      {"a node nobody refers to",
       [] { return graph_of("s", {serial_node("s", {"g"}), effect_node("g", "gain"), effect_node("h", "gain")}); },
       invalid("node 'h' is not reachable from the root (or is part of a detached cycle)")},
  });
}

// The root is not counted among the 6 levels, so seven nested containers pass and eight fail. The
// gain inside the seventh adds nothing, being a plain effect without inputs.
TEST(ValidateGraphNodes, LimitsNesting) {
  run({
      {"seven nested containers", [] { return nested_serials(7); }, pass()},
      {"eight nested containers", [] { return nested_serials(8); }, invalid("graph nests deeper than 6 levels")},
      {"a side input adds a level and hands it to the input",
       [] {
         VoiceGraph graph = nested_serials(6);
         // The innermost serial holds a vocoder whose carrier is a serial with a gain: 8 levels.
         std::get<GraphNode::Serial>(graph.nodes[5].node).children = {"v"};
         // back() is still the gain made by the helper. Overwriting it with v frees the id g for
         // the gain pushed below, which would otherwise be a duplicate. v is the seventh level and
         // c the eighth; if v did not count, c would be the seventh and the graph would pass.
         graph.nodes.back() = effect_node("v", "vocoder_v2", std::nullopt, {{"carrier", "c"}});
         graph.nodes.push_back(serial_node("c", {"g"}));
         graph.nodes.push_back(effect_node("g", "gain"));
         return graph;
       },
       invalid("graph nests deeper than 6 levels")},
      {"a side input at the seventh level with a source input",
       [] {
         // Again v sits at the seventh level, the deepest allowed, but its input is now a source,
         // which does not count as a further level.
         VoiceGraph graph = nested_serials(6);
         std::get<GraphNode::Serial>(graph.nodes[5].node).children = {"v"};
         graph.nodes.back() = effect_node("v", "vocoder_v2", std::nullopt, {{"carrier", "pad"}});
         graph.nodes.push_back(source_node("pad", "synth"));
         return graph;
       },
       pass()},
  });
}

// Both branch numbers are tested for being finite before either range: gain 13 is out of range,
// yet the infinite pan is reported. A gain of 2000000 is finite but still gets the finite-number
// message, so that check has a size bound too. Values merely out of range, such as 12.5, give the
// parameter kind of error. In the row without branches g is unreachable, but the branch count is
// reported first.
TEST(ValidateGraphNodes, ChecksBranchesAndBlends) {
  run({
      {"branch gain_db -60", [] { return with_branch(-60, 0); }, pass()},
      {"branch gain_db 12 and pan -1", [] { return with_branch(12, -1); }, pass()},
      {"branch pan 1", [] { return with_branch(0, 1); }, pass()},
      {"branch gain_db NaN", [] { return with_branch(kNaN, 0); },
       invalid("branch gain_db is not a bounded finite number")},
      {"branch gain_db 2000000", [] { return with_branch(2000000, 0); },
       invalid("branch gain_db is not a bounded finite number")},
      {"branch pan infinite before gain range", [] { return with_branch(13, INFINITY); },
       invalid("branch pan is not a bounded finite number")},
      {"branch gain_db 12.5", [] { return with_branch(12.5, 0); },
       invalid_params("branch gain_db on 'p' must be between -60 and 12")},
      {"branch pan -1.01", [] { return with_branch(0, -1.01); },
       invalid_params("branch pan on 'p' must be between -1 and 1")},
      {"no branches", [] { return graph_of("p", {parallel_node("p", {}), effect_node("g", "gain")}); },
       invalid("parallel node 'p' must have 1 to 8 branches")},
      {"nine branches",
       [] {
         // Each branch gets its own gain, so the ninth breaks only the branch limit and not the
         // rule against sharing nodes.
         std::vector<GraphNode> nodes{parallel_node("p", {})};
         for (int i = 0; i < 9; ++i) {
           const std::string id = "g" + std::to_string(i);
           std::get<GraphNode::Parallel>(nodes[0].node).branches.push_back(ParallelBranch{id, 0, 0});
           nodes.push_back(effect_node(id, "gain"));
         }
         return graph_of("p", std::move(nodes));
       },
       invalid("parallel node 'p' must have 1 to 8 branches")},
      {"blend mix 0", [] { return with_mix(0); }, pass()},
      {"blend mix 1", [] { return with_mix(1); }, pass()},
      {"blend mix NaN", [] { return with_mix(kNaN); }, invalid("blend mix is not a bounded finite number")},
      {"blend mix 1.5", [] { return with_mix(1.5); }, invalid_params("blend mix on 'b' must be between 0 and 1")},
  });
}

// A source type on an effect node gets a hint to use a source node, but an effect type on a source
// node is just unknown. In the last row guide is not an input of vocoder_v2, yet the error is
// about having two inputs, so the count is checked before the names.
TEST(ValidateGraphNodes, BuildsEveryEffectAndSource) {
  // The inner lambda keeps its own copy of the node, so the factory remains valid after single()
  // has returned. The node's id doubles as the root name.
  const auto single = [](GraphNode node) {
    return [node] { return graph_of(node.id(), {node}); };
  };
  run({
      {"a source type on an effect node", single(effect_node("x", "song")),
       unknown_effect("'song' is a source; use a source node")},
      {"an unknown effect", single(effect_node("x", "gainz")), unknown_effect("unknown effect 'gainz'")},
      {"a second-generation effect", single(effect_node("x", "parametric_eq", Value{{"bell1_db", 3.0}})), pass()},
      {"an effect type on a source node", single(source_node("x", "gain")), unknown_effect("unknown source 'gain'")},
      {"params not an object", single(effect_node("x", "gain", Value())),
       invalid_params("parameters for 'gain' must be an object")},
      {"an unknown parameter", single(effect_node("x", "gain", Value{{"gain", 1.0}})),
       invalid_params("unknown parameter 'gain' for effect 'gain'")},
      {"an unknown source parameter", single(source_node("x", "synth", Value{{"colour", 1.0}})),
       invalid_params("unknown parameter 'colour' for effect 'synth'")},
      {"a side input on an effect that takes none",
       [] { return graph_of("x", {effect_node("x", "gain", std::nullopt, {{"carrier", "pad"}}),
                                  source_node("pad", "synth")}); },
       invalid_params("effect 'x' (gain) has no 'carrier' input (accepts: none)")},
      {"a side input of another name",
       [] { return graph_of("x", {effect_node("x", "vocoder_v2", std::nullopt, {{"guide", "pad"}}),
                                  source_node("pad", "synth")}); },
       invalid_params("effect 'x' (vocoder_v2) has no 'guide' input (accepts: carrier)")},
      {"two side inputs",
       [] { return graph_of("x", {effect_node("x", "vocoder_v2", std::nullopt, {{"carrier", "a"}, {"guide", "b"}}),
                                  source_node("a", "synth"), source_node("b", "synth")}); },
       invalid("effect 'x' has more than 1 side input")},
  });
}

// Both children fail in the same way under different names, so the message reveals which was
// examined first. A change to the visiting order shows up here.
TEST(ValidateGraphNodes, ReportsTheLastChildsFaultFirst) {
  run({{"faults under both children",
        [] {
          return graph_of("s", {serial_node("s", {"first", "last"}), effect_node("first", "nope1"),
                                effect_node("last", "nope2")});
        },
        unknown_effect("unknown effect 'nope2'")}});
}

TEST(ValidateGraphNodes, HoldsV1StagesGraphsToAFlatActiveChain) {
  // Takes the graph by value and changes only its ordering, so a row can reuse the ordinary
  // builders and then opt in to the stricter rules.
  const auto v1 = [](VoiceGraph graph) {
    graph.ordering = GraphOrdering::V1Stages;
    return graph;
  };
  run({
      {"a flat chain with a bypassed child", [&] {
         VoiceGraph graph = gain_chain(2);
         graph.nodes[1] = bypassed(graph.nodes[1]);
         return v1(graph);
       }, pass()},
      {"a bypassed root", [&] {
         VoiceGraph graph = gain_chain(2);
         graph.nodes[0] = bypassed(graph.nodes[0]);
         return v1(graph);
       }, invalid("v1_stages graphs must be a flat, active serial chain of effects")},
      {"a bypassed root in an authored graph", [&] {
         // The same bypassed root that was refused above passes when the ordering is left alone,
         // so the restriction belongs to V1Stages and not to graphs in general.
         VoiceGraph graph = gain_chain(2);
         graph.nodes[0] = bypassed(graph.nodes[0]);
         return graph;
       }, pass()},
      {"a parallel root", [&] { return v1(with_branch(0, 0)); }, invalid("v1_stages graphs must have a serial root")},
      {"a source child", [&] {
         return v1(graph_of("s", {serial_node("s", {"g", "src"}), effect_node("g", "gain"), source_node("src", "synth")}));
       }, invalid("v1_stages graphs must be a flat, active serial chain of effects")},
  });
}

}  // namespace
}  // namespace kivo::dsp::graph_node_validation_test
