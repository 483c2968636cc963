#pragma once
// Where a graph preset's signal is stereo: for every node reached from the root, whether the signal
// entering and leaving it carries side content and whether the node would fold a stereo input down
// to mono. The stereo checks of graph_validation.h hold the section's "stereo" declarations against
// this walk.
//
//   StereoPaths paths = plan_stereo_paths(document);
//   for (const StereoPathEntry& entry : paths.entries) ...   // children before their parent
//
// The walk decides from each effect's type id alone (`effect_type_stereo_class`) and the section's
// channel map, without building anything; an effect with a side input is mono only. It expects a
// graph that passed `validate_graph_nodes` (no cycles); on a cyclic graph it stops descending once
// it is deeper than the graph has nodes instead of running out of stack.
//
// Pure functions; any thread but the audio thread (they allocate).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-dsp/effect.h"
#include "kivo-dsp/stereo_section.h"

namespace kivo::dsp {

struct DspPresetDocumentV2;

// One visit of a node, appended when the visit finishes.
struct StereoPathEntry {
  std::string node;
  bool stereo_in = false;   // the signal entering the node is stereo
  bool stereo_out = false;  // the signal leaving it carries side content
  bool downmix = false;     // it receives stereo but is mono only (only with `stereo_in`)

  friend bool operator==(const StereoPathEntry&, const StereoPathEntry&) = default;
};

struct StereoPaths {
  std::vector<StereoPathEntry> entries;
  bool root_stereo_out = false;

  friend bool operator==(const StereoPaths&, const StereoPaths&) = default;
};

// The walk from the root with a mono input; a document without a stereo section has an empty
// channel map. A root that names no node gives no entries and a mono result.
StereoPaths plan_stereo_paths(const DspPresetDocumentV2& document);

// Visits node `id` with the incoming flag `stereo_in`, appends its entry (after those of the nodes
// below it) and returns its `stereo_out`; an id that names no node appends nothing and returns
// `stereo_in`.
bool walk_stereo_node(const DspPresetDocumentV2& document,
                      const std::map<std::string, StereoChannelMode>& channels, std::string_view id,
                      bool stereo_in, std::vector<StereoPathEntry>& entries);

// Level and dynamics types (agc, gain, leveler, limiter, tremolo, gate_v2, deesser, compressor,
// noise_gate, deesser_v2, opto_compressor, true_peak_limiter, loudness_normalizer) carry stereo
// through: `LinkedGain`; reverb_ir_v2 makes stereo: `NativeStereo`; every other id: `MonoOnly`.
// Byte-for-byte comparison.
StereoClass effect_type_stereo_class(std::string_view type_id) noexcept;

}  // namespace kivo::dsp
