/*
 * Runs the graph checks over presets read from JSON fixtures. One preset at the limits has to pass
 * them all; every case of the second fixture is a JSON patch on that preset and has to fail with
 * its own message and kind. Documents pass through deserialize first, and the tests require that
 * to succeed, so each failure comes from the checks themselves. run_graph_checks stops at the
 * first refusal, which makes the order of the checks part of what a case proves.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "kivo-dsp/graph_validation.h"
#include "kivo-dsp/preset_document_v2.h"
#include "support/document_forms.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::graph_checks_fixture_test {
namespace {

using base::json::Value;

Value read_fixture(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(KIVO_PRESET_FIXTURE_DIR) / name;
  std::ifstream in(path, std::ios::binary);
  // EXPECT records the failure and goes on, since ASSERT cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(in.good()) << path;
  return testing::parse_value(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// The graph checks in the order the preset validator runs them.
std::expected<void, PresetValidationError> run_graph_checks(const DspPresetDocumentV2& document) {
  if (auto ok = validate_graph_nodes(document.graph); !ok) return ok;
  if (auto ok = validate_embedded_songs(document); !ok) return ok;
  if (auto ok = validate_graph_output_section(document.output, document.graph); !ok) return ok;
  if (auto ok = validate_control_references(document); !ok) return ok;
  if (auto ok = validate_control_section(document); !ok) return ok;
  // This check returns the stereo paths instead of void, so only its error can be passed on.
  if (auto paths = validate_stereo_section(document); !paths) return std::unexpected(paths.error());
  return {};
}

PresetErrorKind kind_named(std::string_view name) {
  if (name == "Invalid") return PresetErrorKind::Invalid;
  if (name == "InvalidParams") return PresetErrorKind::InvalidParams;
  // A kind name that is none of the three fails the test here instead of passing quietly as
  // UnknownEffect.
  EXPECT_EQ(name, "UnknownEffect");
  return PresetErrorKind::UnknownEffect;
}

TEST(GraphChecksFixture, TheMaximalPresetPassesEveryCheck) {
  auto document = DspPresetDocumentV2::deserialize(read_fixture("graph_checks_maximal.json"));
  ASSERT_TRUE(document.has_value()) << document.error();

  // The fixture stands at the limits it claims.
  std::set<std::string> source_types;
  std::size_t processing = 0;
  bool first_generation = false;
  bool second_generation = false;
  for (const GraphNode& node : document->graph.nodes) {
    if (const auto* source = std::get_if<GraphNode::Source>(&node.node)) source_types.insert(source->type);
    if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) {
      first_generation = first_generation || effect->type == "delay";
      second_generation = second_generation || effect->type == "reverb_ir_v2";
    }
    // Each bool adds 0 or 1, so effects and sources count towards kMaxGraphEffects while container
    // nodes do not.
    processing += std::holds_alternative<GraphNode::Effect>(node.node) || std::holds_alternative<GraphNode::Source>(node.node);
  }
  EXPECT_EQ(document->graph.nodes.size(), kMaxGraphNodes);
  EXPECT_EQ(processing, kMaxGraphEffects);
  EXPECT_EQ(source_types, (std::set<std::string>{"loop_player", "song", "synth"}));
  EXPECT_TRUE(first_generation && second_generation);
  EXPECT_EQ(document->songs.size(), kMaxEmbeddedSongs);
  ASSERT_TRUE(document->control.has_value());
  ASSERT_EQ(document->control->macros.size(), 8U);
  ASSERT_EQ(document->control->modulators.size(), 8U);
  for (const auto& macro : document->control->macros) EXPECT_EQ(macro.targets.size(), 8U) << macro.id;
  for (const auto& modulator : document->control->modulators) EXPECT_EQ(modulator.targets().size(), 8U) << modulator.id();
  ASSERT_TRUE(document->stereo.has_value());

  auto checked = run_graph_checks(*document);
  EXPECT_TRUE(checked.has_value()) << checked.error().message;
  auto paths = validate_stereo_section(*document);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->back().node, "main");
  EXPECT_TRUE(paths->back().stereo_out);
}

TEST(GraphChecksFixture, EachFailureFixtureGivesExactlyItsMessage) {
  const Value maximal = read_fixture("graph_checks_maximal.json");
  const Value cases = read_fixture("graph_checks_failures.json");
  ASSERT_TRUE(cases.is_array());
  std::set<std::string> messages;
  for (const Value& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    const std::string message = c.at("message").get<std::string>();
    SCOPED_TRACE(name);
    // insert gives false for a message already seen, so no two cases can cover the same refusal.
    EXPECT_TRUE(messages.insert(message).second) << "two cases give " << message;
    // patch leaves maximal as it is and returns a changed copy, so no case sees another's changes.
    auto document = DspPresetDocumentV2::deserialize(maximal.patch(c.at("patch")));
    ASSERT_TRUE(document.has_value()) << document.error();
    auto checked = run_graph_checks(*document);
    // The error may only be read once the result is known to hold one.
    ASSERT_FALSE(checked.has_value()) << "passed, want: " << message;
    EXPECT_EQ(checked.error().message, message);
    EXPECT_EQ(checked.error().kind, kind_named(c.at("kind").get<std::string>())) << checked.error().message;
  }
}

}  // namespace
}  // namespace kivo::dsp::graph_checks_fixture_test
