#pragma once
// The checks a graph preset document passes before its graph is built: the node structure, the
// embedded songs, the output section, the control references, the control section and the stereo
// section. The preset validator runs them in that order and stops at the first failure:
//
//   if (auto ok = validate_graph_nodes(document.graph); !ok) return ok;
//   if (auto ok = validate_embedded_songs(document); !ok) return ok;
//   if (auto ok = validate_graph_output_section(document.output, document.graph); !ok) return ok;
//   if (auto ok = validate_control_references(document); !ok) return ok;
//   if (auto ok = validate_control_section(document); !ok) return ok;
//   if (auto paths = validate_stereo_section(document); !paths) return std::unexpected(paths.error());
//
// Each check returns success or the first failure as one `PresetValidationError` with a fixed
// message ("graph must contain 1 to 96 nodes", "unknown effect 'x'") or the unchanged error of a
// check it calls (parameter normalisation, the text rule, the control checks of
// control_validation.h). Kinds: `Invalid` for broken structure, limits and text rules,
// `UnknownEffect` for a type no factory knows (or a source type on an effect node),
// `InvalidParams` for values outside their range and side inputs an effect does not take.
//
// Everything after `validate_graph_nodes` relies on it having passed: the root exists, ids are
// unique and there are no cycles.
//
// Cost: `validate_graph_nodes` builds every effect and source node once with its parameters and
// drops it, so a check costs about as much as building the graph; each control target on an
// effect parameter builds its node up to three more times. Nothing is changed. Pure functions;
// any thread but the audio thread (they allocate).

#include <cstddef>
#include <expected>
#include <vector>

#include "kivo-dsp/graph_output.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/stereo_paths.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp {

// Limits of the node structure.
inline constexpr std::size_t kMaxGraphNodes = 96;
inline constexpr std::size_t kMaxGraphEffects = 66;  // effect and source nodes reached from the root
inline constexpr std::size_t kMaxParallelBranches = 8;
inline constexpr std::size_t kMaxGraphNesting = 7;   // containers inside one another, root included
inline constexpr std::size_t kMaxEmbeddedSongs = 4;

// Node count, ids, root, references (each node has at most one parent and none refers to the
// root), a depth-first walk from the root (cycles, nesting, each node by its kind with a trial
// instance of every effect and source), reachability, the effect and source count and the
// `v1_stages` rule. The walk takes a node's last reference first, so faults under the last child
// are reported before faults under the first.
std::expected<void, PresetValidationError> validate_graph_nodes(const VoiceGraph& graph);

// None, or 1 to 4 songs with schema_version 3, ids listed once, each passing its own check
// ("embedded song '{id}': {message}", always `Invalid`).
std::expected<void, PresetValidationError> validate_embedded_songs(const DspPresetDocumentV2& document);

// Output gain, limiter, clarity band, level and tap point; the limiter is checked whether or not it
// is in use and the clarity path whether or not it is enabled.
std::expected<void, PresetValidationError> validate_graph_output_section(const GraphOutput& output,
                                                                         const VoiceGraph& graph);

// `required_effects` name exactly the graph's effect types (as sets; sources do not count), and each
// preset control names a parameter its effect or source node writes in `params` and that does not
// rebuild the node.
std::expected<void, PresetValidationError> validate_control_references(const DspPresetDocumentV2& document);

// Tempo, macro and modulator counts, control ids, each macro and modulator with its targets (see
// control_validation.h), and the analysis tap: no node that reads the analysis bus may stand at or
// before it.
std::expected<void, PresetValidationError> validate_control_section(const DspPresetDocumentV2& document);

// Width, pan, side ratio, space and channel declarations, then the declared-stereo nodes against the
// stereo capability walk. On success, the walk's entries (also for a document without a stereo
// section).
std::expected<std::vector<StereoPathEntry>, PresetValidationError> validate_stereo_section(
    const DspPresetDocumentV2& document);

}  // namespace kivo::dsp
