#pragma once
// A graph preset with one node of each kind a control can move, for the control tests.
//
//   main: serial [in, eq, d, par, bl, pv, comp, tune]
//     in gain (gain_db -3), eq parametric_eq (bell1_db 3), d delay, par parallel [dry gain -6 dB,
//     wet tremolo], bl blend (wet verb reverb_ir_v2, mix 0.25), pv pitch_v2, comp compressor,
//     tune song source
//   output: gain -2 dB, clarity enabled, relative, level -12 dB

#include <optional>
#include <string>

#include "kivo-dsp/control_section.h"
#include "support/graph_builders.h"

namespace kivo::dsp::testing {

inline DspPresetDocumentV2 control_graph_document() {
  using base::json::Value;
  DspPresetDocumentV2 document = document_of(graph_of(
      "main", {serial_node("main", {"in", "eq", "d", "par", "bl", "pv", "comp", "tune"}),
               effect_node("in", "gain", Value{{"gain_db", -3.0}}),
               effect_node("eq", "parametric_eq", Value{{"bell1_db", 3.0}}), effect_node("d", "delay"),
               parallel_node("par", {ParallelBranch{"dry", -6.0, 0.0}, ParallelBranch{"wet", 0.0, 0.0}}),
               effect_node("dry", "gain"), effect_node("wet", "tremolo"), blend_node("bl", std::nullopt, "verb", 0.25),
               effect_node("verb", "reverb_ir_v2", Value{{"mix", 0.25}, {"decay_scale", 1.0}}),
               effect_node("pv", "pitch_v2"), effect_node("comp", "compressor"), source_node("tune", "song")}));
  document.output.gain_db = -2.0;
  document.output.clarity = ClarityPath{};
  return document;
}

inline control::MacroTarget macro_target(std::string node, std::string param, double min, double max,
                                         control::TargetCurve curve = control::TargetCurve::Linear,
                                         std::optional<std::string> branch = std::nullopt) {
  return control::MacroTarget{std::move(node), std::move(branch), std::move(param), min, max, curve};
}

inline control::Macro macro(std::string id, std::vector<control::MacroTarget> targets) {
  control::Macro m;
  m.id = std::move(id);
  m.label = "Macro";
  m.targets = std::move(targets);
  return m;
}

inline control::ModTarget mod_target(std::string node, std::string param, double min, double max, double depth = 1.0,
                                     std::optional<std::string> branch = std::nullopt) {
  return control::ModTarget{std::move(node), std::move(branch), std::move(param), depth, min, max};
}

inline control::Modulator lfo(std::string id, std::vector<control::ModTarget> targets) {
  control::Modulator::Lfo m;
  m.id = std::move(id);
  m.targets = std::move(targets);
  return control::Modulator{m};
}

}  // namespace kivo::dsp::testing
