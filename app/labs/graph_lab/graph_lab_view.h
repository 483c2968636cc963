#pragma once
// The graph lab's view of the graph it edits: the root's stages as lanes, every effect and source
// node with its parameter rows, the macros at the lab's positions, the clarity level control, the
// output gain and the palette of effect types that can be added.
//
//   GraphLabView view = compose_graph_lab_view(document, {{"level", 0.25}});
//   TextWriter out(Layout::kCompact);
//   out.begin_object();  write_graph_lab_view(view, out);  ...  out.end_object();   // "view":{…}
//
// The view describes the document and owns its texts. Effects are instantiated one at a time (the
// factories tried in order: first-generation, second-generation, sources) and released at once.
// Pure apart from those instances; any thread, never the audio thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app {

struct GraphLabParam {
  std::string key;
  std::string label;
  float min = 0.0f;
  float max = 0.0f;
  float step = 0.0f;
  std::string unit;
  double value = 0.0;
};

struct GraphLabNode {
  std::string id;
  std::string kind;  // "effect" or "source"
  std::string type;
  std::string name;
  bool bypass = false;
  std::vector<GraphLabParam> params;
};

struct GraphLabBranch {
  std::string node;
  std::string label;
  double gain_db = 0.0;
};

struct GraphLabParallel {
  std::string id;
  std::vector<GraphLabBranch> branches;
};

struct GraphLabBlend {
  std::string id;
  std::string label;
  double mix = 0.0;
};

struct GraphLabLane {
  std::string id;
  std::string kind;  // a node kind, or "missing"
  std::string label;
  bool fixed = false;
  std::vector<std::string> nodes;
  std::vector<GraphLabParallel> parallels;
  std::vector<GraphLabBlend> blends;
};

struct GraphLabMacro {
  std::string id;
  std::string label;
  double value = 0.0;
  double default_value = 0.0;
};

struct GraphLabClarity {
  bool enabled = false;
  double level_db = 0.0;
  double min = 0.0;
  double max = 0.0;
};

struct GraphLabPaletteEntry {
  std::string type;
  std::string name;
  base::json::Value params;
};

struct GraphLabView {
  std::optional<std::vector<GraphLabLane>> lanes;
  std::vector<GraphLabNode> nodes;
  std::vector<GraphLabMacro> macros;
  std::optional<GraphLabClarity> clarity;
  double output_gain_db = 0.0;
  std::vector<GraphLabPaletteEntry> palette;
};

using MacroPositions = std::map<std::string, double, std::less<>>;

// Pieces split at "_" and "-", empty ones dropped, each with its first character upper-cased (full
// Unicode mapping), joined by single spaces: "kivo-input-level" gives "Kivo Input Level".
std::string title_case_id(std::string_view id);

GraphLabView compose_graph_lab_view(const dsp::DspPresetDocumentV2& document, const MacroPositions& positions);

// Writes the member "view" of the object open in `out`.
void write_graph_lab_view(const GraphLabView& view, base::json::TextWriter& out);

}  // namespace kivo::app
