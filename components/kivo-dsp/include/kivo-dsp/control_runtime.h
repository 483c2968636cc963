#pragma once
// Macros and modulators of a running graph. Every 32 samples (one control tick) while the controls
// animate, `control_tick` recomputes each controlled value from its base, the macro offsets and
// the modulator outputs and writes the changes into effect parameters, branch gains, blend mixes,
// the output gain and the clarity level.
//
//   plan.controls = compiled_runtime;              // the graph compiler builds it
//   run_plan(plan, effects, mid, side, 48000);     // ticks run inside, audio thread
//   std::vector<ControlTraceEntry> knobs = control_trace(plan);   // control thread
//
// Ticks allocate nothing. Whoever changes a macro value or a binding's base sets `dirty`, under the
// chain's exclusive access.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kivo::dsp {

struct GraphPlan;
class Effect;

// What a control moves, as resolved against a graph document: the kind, where it lives, its
// document value, its allowed range and whether it moves in whole steps.
enum class ControlTargetKind : std::uint8_t {
  EffectParam = 0,   // node id, effect type id, parameter key
  BlendMix = 1,      // blend node id
  BranchGain = 2,    // parallel node id, branch node id
  OutputGain = 3,    // "@output"
  ClarityLevel = 4,  // "@clarity"
};

struct ResolvedControlTarget {
  ControlTargetKind kind = ControlTargetKind::EffectParam;
  std::string node{};
  std::string branch{};       // BranchGain only
  std::string effect_type{};  // EffectParam only
  std::string param{};        // EffectParam only
  double value = 0.0;
  double min = 0.0;
  double max = 0.0;
  bool whole_step = false;

  friend bool operator==(const ResolvedControlTarget&, const ResolvedControlTarget&) = default;
};

// The display path of a target: "node.param", "blend.mix", "parallel/branch.gain_db",
// "@output.gain_db", "@clarity.level_db".
std::string format_param_target_path(const ResolvedControlTarget& target);

enum class ControlRoute : std::uint16_t {
  EffectParam = 0,   // `index` is the effect
  BranchGainDb = 1,  // `index` is the branch gain
  BlendMix = 2,      // `index` is the blend
  OutputGainDb = 3,
  ClarityLevelDb = 4,
  None = 5,
};

struct ControlBinding {
  ResolvedControlTarget target{};
  ControlRoute route = ControlRoute::None;
  std::uint16_t index = 0;
  std::string param_key{};  // EffectParam route
  std::uint64_t modulator_count = 0;
  std::optional<std::uint16_t> upstream_node{};  // plan node whose latency places the binding
  float base = 0.0f;
  float param_min = 0.0f;
  float param_max = 0.0f;
  float mod_min = 0.0f;
  float mod_max = 0.0f;
  float smoothing_ms = 0.0f;  // not applied while modulated
  float macro_value = 0.0f;   // base plus every macro offset
  float target_value = 0.0f;
  float current = 0.0f;  // smoothed
  float applied = 0.0f;  // last value written
  float mod_sum = 0.0f;
  bool whole_number = false;
};

enum class MacroCurve : std::uint8_t { Linear = 0, Exp = 1, Smooth = 2 };

struct MacroTarget {
  float min = 0.0f;
  float max = 0.0f;
  std::uint16_t binding = 0;
  MacroCurve curve = MacroCurve::Linear;
};

struct MacroRuntime {
  std::string id{};
  std::string label{};
  std::vector<MacroTarget> targets{};
  float default_value = 0.0f;
  float value = 0.0f;
  std::uint32_t step_count = 0;
};

enum class LfoShape : std::uint8_t { Sine = 0, Triangle = 1, Saw = 2, Square = 3 };
enum class ModPolarity : std::uint8_t { Bipolar = 0, Unipolar = 1 };
enum class ModTrigger : std::uint8_t { Clock = 0, Onset = 1 };
enum class AnalysisSignal : std::uint8_t { Vad = 0, Pitch = 1, Onset = 2, Level = 3 };

struct LfoState {
  std::optional<double> beats{};
  double rate_hz = 1.0;
  double start_phase = 0.0;
  double phase = 0.0;
  ModPolarity polarity = ModPolarity::Bipolar;
  LfoShape shape = LfoShape::Sine;
};

struct EnvelopeState {
  float attack_ms = 10.0f;
  float release_ms = 100.0f;
  float floor_db = -60.0f;
  float ceiling_db = 0.0f;
};

struct SampleHoldState {
  std::optional<double> beats{};
  double rate_hz = 1.0;
  double clock = 0.0;  // samples
  ModTrigger trigger = ModTrigger::Clock;
  float smooth_ms = 0.0f;
  std::uint32_t seed = 0;
  std::uint32_t generator = 1;  // the seed, 1 for seed 0
  float held = 0.0f;
};

struct StepState {
  std::optional<double> beats{};
  double rate_hz = 1.0;
  double clock = 0.0;
  ModTrigger trigger = ModTrigger::Clock;
  std::vector<float> steps{};  // never empty
  std::uint64_t position = 0;
  float glide_ms = 0.0f;
};

struct AnalysisFollowerState {
  float attack_ms = 10.0f;
  float release_ms = 100.0f;
  AnalysisSignal signal = AnalysisSignal::Vad;
  float held_pitch = 0.0f;
};

struct ModulatorTarget {
  float depth = 0.0f;
  std::uint16_t binding = 0;
};

struct ModulatorRuntime {
  std::variant<LfoState, EnvelopeState, SampleHoldState, StepState, AnalysisFollowerState> state{};
  std::vector<ModulatorTarget> targets{};
  float output = 0.0f;
  std::uint16_t first_binding = 0;
  std::string id{};  // the document's modulator id, for the control trace

  // Back to the start: output 0 (a step modulator: its first step), phases and clocks to their
  // starts, the generator to its seed.
  void reset() noexcept;
};

struct ControlRuntime {
  std::vector<ControlBinding> bindings{};
  std::vector<MacroRuntime> macros{};
  std::vector<ModulatorRuntime> modulators{};
  double tempo_bpm = 120.0;
  std::uint64_t last_tick_position = 0;  // analysis position at the previous tick
  bool dirty = true;

  // Whether ticks must run: dirty, any modulator, or a binding still gliding.
  bool animating() const noexcept;
  // Every modulator to its start, `last_tick_position` 0, dirty.
  void reset() noexcept;
};

struct ControlTraceEntry {
  std::string id{};
  std::string label{};
  float value = 0.0f;
  float default_value = 0.0f;
  std::uint32_t step_count = 0;

  friend bool operator==(const ControlTraceEntry&, const ControlTraceEntry&) = default;
};

// One control tick of 32 samples at `rate`. Audio thread.
void control_tick(GraphPlan& plan, std::span<const std::unique_ptr<Effect>> effects, std::uint32_t rate) noexcept;

std::vector<ControlTraceEntry> clone_control_trace_entries(std::span<const MacroRuntime> macros);
// The plan's macros, empty without controls.
std::vector<ControlTraceEntry> control_trace(const GraphPlan& plan);

}  // namespace kivo::dsp
