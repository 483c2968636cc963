#pragma once
// The control section of a graph preset document (its `control` member): the graph's tempo, where
// the analysis signal is taken, the macros (named controls that move parameters of the graph) and
// the modulators (LFO, envelope follower, sample-and-hold, step sequencer, analysis follower).
//
//   auto control = control::ControlSection::deserialize(document["control"]);   // none for null
//   if (!control) return fail(control.error());               // "missing field `targets`"
//
// Reading: records come as objects or as arrays of their members in declared order; unknown keys
// are refused and name the record's members in declared order; the first fault in key order wins
// and missing required members come after it. A modulator names its variant in "type", anywhere in
// the object or first in the array. `analysis`, `tap_after`, `smoothing_ms`, `branch` and `beats`
// read null as absent; every defaulted member refuses null. A macro target's `curve` takes a name
// or {"name": null}; the modulators' enumerations also take {"name": {}}. `seed` takes an integer
// 0..4294967295 written without fraction or exponent. Targets are resolved and values checked by
// the control validation, never here.
//
// Writing: `tempo_bpm` unless exactly 120, `analysis` when present ({} without `tap_after`),
// `macros` and `modulators` when not empty; a macro always writes `default` and `targets`, a
// macro target its `curve` only when not linear; a modulator writes `type` first and every member
// except an absent `beats`; an absent optional member is left out, never null. Floats as in
// voice_graph.h. Writers check nothing.
//
// The records live in `kivo::dsp::control`, beside the running form of the controls
// (control_runtime.h), whose names they would otherwise share. Plain values: a copy is a deep
// copy. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/control_runtime.h"

namespace kivo::dsp::control {

// How a macro target follows the macro between `min` and `max`: "linear", "exp", "smooth".
enum class TargetCurve : std::uint8_t { Linear = 0, Exp = 1, Smooth = 2 };

struct AnalysisConfig {
  std::optional<std::string> tap_after;  // graph node id; absent: the graph's own choice

  // Null gives none.
  static std::expected<std::optional<AnalysisConfig>, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const AnalysisConfig&, const AnalysisConfig&) = default;
};

struct MacroTarget {
  std::string node;                   // a node id, "@output" or "@clarity"
  std::optional<std::string> branch;  // a branch of `node`
  std::string param;
  double min = 0.0;
  double max = 0.0;
  TargetCurve curve = TargetCurve::Linear;

  static std::expected<MacroTarget, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const MacroTarget&, const MacroTarget&) = default;
};

struct Macro {
  std::string id;
  std::string label;
  double default_value = 0.5;  // key "default"
  std::optional<double> smoothing_ms;
  std::vector<MacroTarget> targets;

  static std::expected<Macro, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const Macro&, const Macro&) = default;
};

struct ModTarget {
  std::string node;
  std::optional<std::string> branch;
  std::string param;
  double depth = 0.0;
  double min = 0.0;
  double max = 0.0;

  static std::expected<ModTarget, std::string> deserialize(const base::json::Value& value);
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const ModTarget&, const ModTarget&) = default;
};

// The five modulator variants, named Modulator::Lfo ... Modulator::Analysis.
// `beats`, where present, times the modulator in beats of the section's tempo instead of `rate_hz`.
struct LfoModulator {
  std::string id;
  LfoShape shape = LfoShape::Sine;
  double rate_hz = 1.0;
  std::optional<double> beats;
  double phase = 0.0;  // fraction of a cycle
  ModPolarity polarity = ModPolarity::Bipolar;
  std::vector<ModTarget> targets;

  friend bool operator==(const LfoModulator&, const LfoModulator&) = default;
};

struct EnvelopeModulator {
  std::string id;
  double attack_ms = 10.0;
  double release_ms = 150.0;
  double floor_db = -50.0;
  double ceiling_db = -10.0;
  std::vector<ModTarget> targets;

  friend bool operator==(const EnvelopeModulator&, const EnvelopeModulator&) = default;
};

struct SampleHoldModulator {
  std::string id;
  double rate_hz = 1.0;
  std::optional<double> beats;
  ModTrigger trigger = ModTrigger::Clock;
  double smooth_ms = 0.0;
  std::uint32_t seed = 1;
  std::vector<ModTarget> targets;

  friend bool operator==(const SampleHoldModulator&, const SampleHoldModulator&) = default;
};

struct StepModulator {
  std::string id;
  std::vector<double> steps;  // step values in playing order
  double rate_hz = 1.0;
  std::optional<double> beats;
  ModTrigger trigger = ModTrigger::Clock;
  double glide_ms = 0.0;
  std::vector<ModTarget> targets;

  friend bool operator==(const StepModulator&, const StepModulator&) = default;
};

struct AnalysisModulator {
  std::string id;
  AnalysisSignal signal = AnalysisSignal::Vad;
  double attack_ms = 20.0;
  double release_ms = 200.0;
  std::vector<ModTarget> targets;

  friend bool operator==(const AnalysisModulator&, const AnalysisModulator&) = default;
};

struct Modulator {
  using Lfo = LfoModulator;
  using Envelope = EnvelopeModulator;
  using SampleHold = SampleHoldModulator;
  using Step = StepModulator;
  using Analysis = AnalysisModulator;

  // Variant index = the tag's number: "lfo" 0, "envelope" 1, "sample_hold" 2, "step" 3, "analysis" 4.
  std::variant<Lfo, Envelope, SampleHold, Step, Analysis> modulator;

  const std::string& id() const noexcept;
  const std::vector<ModTarget>& targets() const noexcept;

  static std::expected<Modulator, std::string> deserialize(const base::json::Value& value);
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const Modulator&, const Modulator&) = default;
};

struct ControlSection {
  double tempo_bpm = 120.0;
  std::optional<AnalysisConfig> analysis;
  std::vector<Macro> macros;
  std::vector<Modulator> modulators;

  // Null gives none.
  static std::expected<std::optional<ControlSection>, std::string> deserialize(const base::json::Value& value);
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const ControlSection&, const ControlSection&) = default;
};

}  // namespace kivo::dsp::control
