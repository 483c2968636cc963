/*
 * Reads a control section from a JSON value and writes it back, leaving out a tempo of 120, an
 * absent analysis and empty lists. Reading runs through one field table, which passes each
 * modulator on to Modulator::deserialize. Writing runs through templates over the output, so the
 * tree from to_value and the text from serialize come from the same code, with the same members in
 * the same order.
 */
#include <utility>

#include "kivo-base/json_record.h"
#include "kivo-base/json_tree_writer.h"
#include "params/record_fields.h"
#include "params/record_writer.h"
#include "preset/control_document/control_records.h"
#include "kivo-dsp/control_section.h"

namespace kivo::dsp::control {
namespace {

namespace json = base::json;
using document::RecordOutput;
using json::FieldTable;
using json::Value;

// The tempo a section without `tempo_bpm` runs at; written only when the tempo differs from it.
constexpr double kDefaultTempoBpm = 120.0;

// The fallbacks pair with the conditions in write_section: whatever the writer skips has to read
// back as the value that was skipped. Changing one of them alone would alter a section on its way
// through a write and a read.
const FieldTable<ControlSection>& section_fields() {
  static const FieldTable<ControlSection> table{
      json::field("tempo_bpm", &ControlSection::tempo_bpm, kDefaultTempoBpm),
      json::field("analysis", &ControlSection::analysis, std::optional<AnalysisConfig>()),
      json::field("macros", &ControlSection::macros, std::vector<Macro>()),
      document::list_field("modulators", &ControlSection::modulators, &Modulator::deserialize, true),
  };
  return table;
}

template <RecordOutput Out>
void write_macro_target(Out& out, const MacroTarget& target) {
  out.begin_object();
  write_target_place(out, target.node, target.branch, target.param);
  out.key("min");
  document::write_f64(out, target.min);
  out.key("max");
  document::write_f64(out, target.max);
  // Linear is left out because the reader fills it in. A curve with value 1 is written as "exp",
  // the name at that index.
  if (target.curve != TargetCurve::Linear) {
    out.key("curve");
    out.string(json::EnumTraits<TargetCurve>::kNames[static_cast<std::size_t>(target.curve)]);
  }
  out.end_object();
}

// `default` is written even when it equals the reader's fallback of 0.5, while `smoothing_ms`
// appears only when it is set.
template <RecordOutput Out>
void write_macro(Out& out, const Macro& macro) {
  out.begin_object();
  out.key("id");
  out.string(macro.id);
  out.key("label");
  out.string(macro.label);
  out.key("default");
  document::write_f64(out, macro.default_value);
  if (macro.smoothing_ms) {
    out.key("smoothing_ms");
    document::write_f64(out, *macro.smoothing_ms);
  }
  out.key("targets");
  out.begin_array();
  for (const MacroTarget& target : macro.targets) write_macro_target(out, target);
  out.end_array();
  out.end_object();
}

template <RecordOutput Out>
void write_section(Out& out, const ControlSection& section) {
  out.begin_object();
  // A NaN tempo differs from 120 and is written (as null).
  if (!(section.tempo_bpm == kDefaultTempoBpm)) {
    out.key("tempo_bpm");
    document::write_f64(out, section.tempo_bpm);
  }
  // An analysis without `tap_after` is still written, as {}, so that a section with an empty
  // analysis stays distinct from one with none.
  if (section.analysis) {
    out.key("analysis");
    out.begin_object();
    if (section.analysis->tap_after) {
      out.key("tap_after");
      out.string(*section.analysis->tap_after);
    }
    out.end_object();
  }
  if (!section.macros.empty()) {
    out.key("macros");
    out.begin_array();
    for (const Macro& macro : section.macros) write_macro(out, macro);
    out.end_array();
  }
  if (!section.modulators.empty()) {
    out.key("modulators");
    out.begin_array();
    for (const Modulator& modulator : section.modulators) document::write_record_member(out, modulator);
    out.end_array();
  }
  out.end_object();
}

}  // namespace

std::expected<std::optional<AnalysisConfig>, std::string> AnalysisConfig::deserialize(const Value& value) {
  return json::read_value<std::optional<AnalysisConfig>>(value);
}

std::expected<MacroTarget, std::string> MacroTarget::deserialize(const Value& value) {
  return json::read_record<MacroTarget>(value);
}

std::expected<Macro, std::string> Macro::deserialize(const Value& value) { return json::read_record<Macro>(value); }

std::expected<std::optional<ControlSection>, std::string> ControlSection::deserialize(const Value& value) {
  // Null is a success that holds no section. An empty object is different: {} gives a section with
  // a tempo of 120, no analysis and empty lists.
  if (value.is_null()) return std::optional<ControlSection>();
  auto section = json::read_record_with<ControlSection>(value, "ControlSection", section_fields(),
                                                        json::kControlRecordOptions);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::optional<ControlSection>(std::move(*section));
}

Value ControlSection::to_value() const {
  // The tree is taken only after write_section has closed the root object.
  json::TreeWriter tree;
  write_section(tree, *this);
  return tree.take();
}

void ControlSection::serialize(json::TextWriter& out) const { write_section(out, *this); }

}  // namespace kivo::dsp::control
