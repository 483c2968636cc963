/*
 * Validates the parts of a preset document that surround the graph: embedded songs, the output
 * section with its limiter and clarity path, and the stereo section. Each of the three public
 * functions stands alone and stops at its first failure. validate_stereo_section also yields a
 * result, the planned stereo paths, which it compares with the channel declarations when the
 * section is present. The output and stereo checks look up node ids in the graph, since tap points
 * and channel declarations refer to nodes by id.
 */
#include "kivo-dsp/graph_validation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "preset/graph_document/graph_checks.h"
#include "kivo-dsp/control_validation.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::dsp {
namespace {

using Check = std::expected<void, PresetValidationError>;
using document::refuse;
using document::within;

// The messages that go with this version write it as a plain 3, so a change here has to reach them
// too.
constexpr std::uint32_t kFirstSchemaWithSongsAndStereo = 3;
constexpr std::size_t kMaxChannelEntries = 96;
constexpr std::array<std::string_view, 7> kRooms{"booth", "room", "hall", "plate", "garage", "helmet", "cathedral"};

// One numeric member of the stereo section: "stereo.{field} must be between {min} and {max}".
struct StereoRange {
  std::string_view field;
  double value;
  std::string_view min;
  std::string_view max;
};

// The limits come twice, as numbers for the test and as text for the message, and each call must
// keep the two alike. A width of 1.6 gives: stereo.width must be between 0 and 1.5.
Check check_stereo_range(const StereoRange& range, double min, double max) {
  if (within(range.value, min, max)) return {};
  return refuse(fmt::format("stereo.{} must be between {} and {}", range.field, range.min, range.max));
}

// The enabled flag is not consulted: a switched-off clarity path has to meet the same rules as an
// active one.
Check check_clarity(const ClarityPath& clarity, const VoiceGraph& graph) {
  if (auto ok = bounded_value_error("clarity low_hz", clarity.low_hz); !ok) return ok;
  if (auto ok = bounded_value_error("clarity high_hz", clarity.high_hz); !ok) return ok;
  if (auto ok = bounded_value_error("clarity level_db", clarity.level_db); !ok) return ok;
  if (!within(clarity.low_hz, 40.0, 2000.0)) {
    return refuse(PresetErrorKind::InvalidParams, "clarity low_hz must be between 40 and 2000");
  }
  if (!within(clarity.high_hz, 1000.0, 16000.0)) {
    return refuse(PresetErrorKind::InvalidParams, "clarity high_hz must be between 1000 and 16000");
  }
  // The two ranges overlap between 1000 and 2000, so both frequencies can be valid alone while the
  // band is empty or upside down. A low_hz of 1000 needs a high_hz of at least 1500, and 2000
  // needs 3000.
  if (clarity.high_hz < 1.5 * clarity.low_hz) {
    return refuse(PresetErrorKind::InvalidParams, "clarity high_hz must be at least 1.5 times low_hz");
  }
  // A level of 3 is accepted for fixed and refused for relative, where 0 is the top.
  const double upper = clarity.level_mode == ClarityLevelMode::Fixed ? 6.0 : 0.0;
  if (!within(clarity.level_db, -48.0, upper)) {
    return refuse(PresetErrorKind::InvalidParams,
                  "clarity level_db is outside its range (relative -48..0, fixed -48..6)");
  }
  if (!clarity.tap_after) return {};
  const GraphNode* root = document::find_graph_node(graph.nodes, graph.root);
  if (!root) return std::unexpected(graph_root_missing_error());
  const auto* serial = std::get_if<GraphNode::Serial>(&root->node);
  if (!serial) return refuse("clarity tap_after needs a serial root");
  if (std::ranges::find(serial->children, *clarity.tap_after) == serial->children.end()) {
    return refuse(fmt::format("clarity tap_after '{}' must be a direct child of the root", *clarity.tap_after));
  }
  return {};
}

Check check_stereo_numbers(const StereoSection& stereo) {
  // No bounded_value_error call comes first, because within is already false for NaN and
  // infinities.
  if (auto ok = check_stereo_range({"width", stereo.width, "0", "1.5"}, 0.0, 1.5); !ok) return ok;
  if (auto ok = check_stereo_range({"pan", stereo.pan, "-1", "1"}, -1.0, 1.0); !ok) return ok;
  if (auto ok = check_stereo_range({"max_side_ratio", stereo.max_side_ratio, "0", "1"}, 0.0, 1.0); !ok) return ok;
  if (!stereo.space) return {};
  if (std::ranges::find(kRooms, stereo.space->room) == kRooms.end()) {
    return refuse(fmt::format("stereo.space.room must be one of {}", fmt::join(kRooms, ", ")));
  }
  if (auto ok = check_stereo_range({"space.amount", stereo.space->amount, "0", "1"}, 0.0, 1.0); !ok) return ok;
  return check_stereo_range({"space.decay_scale", stereo.space->decay_scale, "0.25", "2"}, 0.25, 2.0);
}

Check check_channel_declarations(const StereoSection& stereo, const VoiceGraph& graph) {
  // Tested before the loop, which searches the node list anew for each entry.
  if (stereo.channels.size() > kMaxChannelEntries) {
    return refuse("stereo.channels lists more entries than a graph has nodes");
  }
  for (const auto& [id, mode] : stereo.channels) {
    const GraphNode* node = document::find_graph_node(graph.nodes, id);
    if (!node) return refuse(fmt::format("stereo.channels names unknown node '{}'", id));
    const bool processes = std::holds_alternative<GraphNode::Effect>(node->node) ||
                           std::holds_alternative<GraphNode::Source>(node->node);
    // Mono is limited to effects and sources, while stereo can be declared on a container as well.
    if (mode == StereoChannelMode::kMono && !processes) {
      return refuse(fmt::format(
          "stereo.channels: '{}' can only be declared stereo (mono applies to effect and source nodes)", id));
    }
  }
  return {};
}

// Every node declared stereo must produce side content, and no mono-only node after it may fold
// that content down unless it is itself declared mono.
Check check_declared_stereo(const StereoSection& stereo, const std::vector<StereoPathEntry>& entries) {
  if (entries.empty()) return {};
  for (const auto& [id, mode] : stereo.channels) {
    if (mode != StereoChannelMode::kStereo) continue;
    const auto declared = std::ranges::find(entries, id, &StereoPathEntry::node);
    // A declared node that the plan does not list is passed over, not refused.
    if (declared == entries.end()) continue;
    if (!declared->stereo_out) {
      return refuse(fmt::format("stereo.channels: '{}' is declared stereo but produces no side content", id));
    }
    // If a is declared stereo and a later b downmixes, the section is refused unless b is declared
    // mono. The search goes on past an accepted b, so a second downmixing node further along needs
    // its own declaration.
    for (auto later = std::next(declared); later != entries.end(); ++later) {
      if (!later->downmix) continue;
      const auto declaration = stereo.channels.find(later->node);
      if (declaration != stereo.channels.end() && declaration->second == StereoChannelMode::kMono) continue;
      return refuse(fmt::format(
          "STEREO_INTO_MONO_ONLY: '{}' is mono-only and would downmix the stereo output of '{}' (declare it "
          "\"mono\" to accept)",
          later->node, id));
    }
  }
  return {};
}

}  // namespace

// A document without songs passes whatever its schema version. A repeated id is refused before
// that song is validated.
std::expected<void, PresetValidationError> validate_embedded_songs(const DspPresetDocumentV2& document) {
  if (document.songs.empty()) return {};
  if (document.schema_version < kFirstSchemaWithSongsAndStereo) return refuse("embedded songs need schema_version 3");
  if (document.songs.size() > kMaxEmbeddedSongs) {
    return refuse(fmt::format("a voice embeds at most {} songs", kMaxEmbeddedSongs));
  }
  std::set<std::string_view> seen;
  for (const SongDocument& song : document.songs) {
    if (!seen.insert(song.id).second) return refuse(fmt::format("embedded song '{}' is listed twice", song.id));
    if (auto prepared = song.validate(); !prepared) {
      return refuse(fmt::format("embedded song '{}': {}", song.id, prepared.error()));
    }
  }
  return {};
}

std::expected<void, PresetValidationError> validate_graph_output_section(const GraphOutput& output,
                                                                         const VoiceGraph& graph) {
  if (auto ok = bounded_value_error("output gain_db", output.gain_db); !ok) return ok;
  if (!within(output.gain_db, -60.0, 24.0)) return refuse("output gain_db must be between -60 and 24");
  if (auto ok = bounded_value_error("limiter ceiling_db", output.limiter.ceiling_db); !ok) return ok;
  if (auto ok = bounded_value_error("limiter release_ms", output.limiter.release_ms); !ok) return ok;
  if (!within(output.limiter.ceiling_db, -12.0, 0.0)) return refuse("limiter ceiling_db must be between -12 and 0");
  if (!within(output.limiter.release_ms, 10.0, 1000.0)) {
    return refuse("limiter release_ms must be between 10 and 1000");
  }
  // Clarity comes last and is the only part that needs the graph, to resolve its tap_after.
  if (!output.clarity) return {};
  return check_clarity(*output.clarity, graph);
}

std::expected<std::vector<StereoPathEntry>, PresetValidationError> validate_stereo_section(
    const DspPresetDocumentV2& document) {
  // Without a stereo section there is nothing to check, but the caller still gets the planned
  // paths.
  if (!document.stereo) return plan_stereo_paths(document).entries;
  const StereoSection& stereo = *document.stereo;
  if (document.schema_version < kFirstSchemaWithSongsAndStereo) {
    return refuse("the stereo section needs schema_version 3");
  }
  // The checks return an expected without a value, so the error has to be wrapped again for a
  // result that carries a vector.
  if (auto ok = check_stereo_numbers(stereo); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_channel_declarations(stereo, document.graph); !ok) return std::unexpected(std::move(ok.error()));
  // Planned only once the declarations are known to name existing nodes of a fitting kind.
  StereoPaths paths = plan_stereo_paths(document);
  if (auto ok = check_declared_stereo(stereo, paths.entries); !ok) return std::unexpected(std::move(ok.error()));
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(paths.entries);
}

}  // namespace kivo::dsp
