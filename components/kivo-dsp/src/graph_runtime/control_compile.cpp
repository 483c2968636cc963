/*
 * Turns a preset's control section into the runtime's macros, modulators and a shared list of
 * bindings. Each target is resolved against the document and then looked up in that list, so a
 * macro and a modulator aimed at the same parameter meet in one binding and refer to it by index.
 * The route of a new binding comes from the records the node compiler left in the builder, so the
 * nodes must be compiled first. Macros are handled before modulators, and the first target that
 * can't be resolved ends the work with its error.
 */
#include "graph_runtime/graph_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kivo-dsp/control_section.h"
#include "kivo-dsp/control_target.h"

namespace kivo::dsp::runtime {
namespace {

constexpr double kDefaultMacroSmoothingMs = 30.0;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Two targets are one binding when they name the same thing: the kind and its texts.
bool same_key(const ResolvedControlTarget& a, const ResolvedControlTarget& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ControlTargetKind::EffectParam:
      return a.node == b.node && a.param == b.param;
    case ControlTargetKind::BranchGain:
      return a.node == b.node && a.branch == b.branch;
    case ControlTargetKind::BlendMix:
      return a.node == b.node;
    // These two are told apart by kind alone; no node or text is compared, so all targets of one
    // such kind share a binding.
    case ControlTargetKind::OutputGain:
    case ControlTargetKind::ClarityLevel:
      return true;
  }
  return false;
}

struct Route {
  ControlRoute route = ControlRoute::None;
  std::uint16_t index = 0;
  std::optional<std::uint16_t> upstream;
};

// Finds what a target drives by scanning the builder's records; the first match wins. Without a
// match the result is the default route: None, index 0 and no upstream node. The caller still
// creates a binding from that.
Route route_of(const ResolvedControlTarget& target, const GraphBuilder& b, std::uint16_t root_node) {
  switch (target.kind) {
    case ControlTargetKind::EffectParam:
      for (const NodeBinding& n : b.node_bindings) {
        if (n.node == target.node) return {ControlRoute::EffectParam, n.effect, n.upstream};
      }
      break;
    case ControlTargetKind::BranchGain:
      for (const BranchBinding& n : b.branch_bindings) {
        if (n.parallel == target.node && n.branch == target.branch) return {ControlRoute::BranchGainDb, n.gain, n.upstream};
      }
      break;
    case ControlTargetKind::BlendMix:
      for (const BlendBinding& n : b.blend_bindings) {
        if (n.blend == target.node) return {ControlRoute::BlendMix, n.gains, n.upstream};
      }
      break;
    case ControlTargetKind::OutputGain:
      // The output gain has the whole graph before it, hence the root as its upstream node.
      return {ControlRoute::OutputGainDb, 0, root_node};
    case ControlTargetKind::ClarityLevel:
      return {ControlRoute::ClarityLevelDb, 0, std::nullopt};
  }
  return {};
}

std::uint16_t find_or_add_control_binding(std::vector<ControlBinding>& bindings, ResolvedControlTarget target,
                                          const GraphBuilder& b, std::uint16_t root_node) {
  // Returns an index and not a reference because later additions can reallocate the vector.
  // Bindings are only appended, so an index handed out earlier stays valid.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (same_key(bindings[i].target, target)) return static_cast<std::uint16_t>(i);
  }
  const Route route = route_of(target, b, root_node);
  ControlBinding binding;
  binding.route = route.route;
  binding.index = route.index;
  binding.upstream_node = route.upstream;
  if (route.route == ControlRoute::EffectParam) binding.param_key = target.param;
  const auto value = static_cast<float>(target.value);
  binding.base = value;
  binding.param_min = static_cast<float>(target.min);
  binding.param_max = static_cast<float>(target.max);
  // Starting values for a running minimum and maximum: the first real bound replaces them.
  // Smoothing works the same way, so a binding that only modulators reach keeps an infinite
  // smoothing_ms.
  binding.mod_min = kInfinity;
  binding.mod_max = -kInfinity;
  binding.smoothing_ms = kInfinity;
  // All the value stages start at the document's value, so they agree with base before any control
  // moves.
  binding.macro_value = value;
  binding.target_value = value;
  binding.current = value;
  binding.applied = value;
  binding.whole_number = target.whole_step;
  // Moved last, since the param, value, limits and step flag are read from target above.
  binding.target = std::move(target);
  bindings.push_back(std::move(binding));
  return static_cast<std::uint16_t>(bindings.size() - 1);
}

MacroCurve macro_curve(control::TargetCurve curve) {
  switch (curve) {
    case control::TargetCurve::Exp: return MacroCurve::Exp;
    case control::TargetCurve::Smooth: return MacroCurve::Smooth;
    case control::TargetCurve::Linear: break;
  }
  return MacroCurve::Linear;
}

// Whole-number targets moved linearly make a stepped macro with as many positions as the widest
// target has values; any other target makes it continuous (0).
std::uint32_t step_count(const control::Macro& macro, const std::vector<ControlBinding>& bindings,
                         const std::vector<MacroTarget>& targets) {
  // For example, whole-number targets running 0 to 3 and 10 to 4 have spans 3 and 6, so 4 and 7
  // values, and the macro gets 7 positions.
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < macro.targets.size(); ++i) {
    const control::MacroTarget& target = macro.targets[i];
    // macro.targets and targets run in parallel, so the same i names the document's target and its
    // binding. One unsuitable target is enough to make the macro continuous.
    if (!bindings[targets[i].binding].target.whole_step || target.curve != control::TargetCurve::Linear) return 0;
    const double span = std::round(std::fabs(target.max - target.min));
    // Capped before the cast, because converting a double outside the integer's range is
    // undefined. The count is 64 bits wide because adding 1 to the cap would wrap to 0 in 32 bits.
    const double capped = std::min(span, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    // A NaN span counts as no span.
    const std::uint64_t k = (capped >= 0.0 ? static_cast<std::uint64_t>(capped) : 0) + 1;
    count = std::max(count, k);
  }
  // A macro without targets, or whose targets have a single value, has nothing to step through and
  // counts as continuous.
  if (count < 2) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// The runtime keeps a modulator's numbers at 32-bit precision.
double f32(double value) { return static_cast<float>(value); }

std::optional<double> f32(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return f32(*value);
}

// Copies the document's settings into the state type that matches the modulator's kind. Id and
// targets are left for the caller to fill in.
ModulatorRuntime modulator_state(const control::Modulator& modulator) {
  ModulatorRuntime runtime;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, control::Modulator::Lfo>) {
          LfoState s;
          s.beats = f32(m.beats);
          s.rate_hz = f32(m.rate_hz);
          s.start_phase = f32(m.phase);
          s.phase = s.start_phase;
          s.polarity = m.polarity;
          s.shape = m.shape;
          runtime.state = s;
        } else if constexpr (std::is_same_v<M, control::Modulator::Envelope>) {
          runtime.state = EnvelopeState{static_cast<float>(m.attack_ms), static_cast<float>(m.release_ms),
                                        static_cast<float>(m.floor_db), static_cast<float>(m.ceiling_db)};
        } else if constexpr (std::is_same_v<M, control::Modulator::SampleHold>) {
          SampleHoldState s;
          s.beats = f32(m.beats);
          s.rate_hz = f32(m.rate_hz);
          s.trigger = m.trigger;
          s.smooth_ms = static_cast<float>(m.smooth_ms);
          s.seed = m.seed;
          // The generator never starts from 0: seed 0 starts it at 1, just as seed 1 does, while
          // s.seed keeps the configured number.
          s.generator = m.seed == 0 ? 1 : m.seed;
          runtime.state = s;
        } else if constexpr (std::is_same_v<M, control::Modulator::Step>) {
          StepState s;
          s.beats = f32(m.beats);
          s.rate_hz = f32(m.rate_hz);
          s.trigger = m.trigger;
          s.steps.reserve(m.steps.size());
          for (const double step : m.steps) s.steps.push_back(static_cast<float>(step));
          s.glide_ms = static_cast<float>(m.glide_ms);
          // The output begins on the first step, or at 0 when there are none. It has to be read
          // before s is moved away on the next line.
          runtime.output = s.steps.empty() ? 0.0f : s.steps.front();
          runtime.state = std::move(s);
        } else {
          // The remaining kind lands here. A new modulator kind would too, and would compile only
          // if it had these same fields.
          AnalysisFollowerState s;
          s.signal = m.signal;
          s.attack_ms = static_cast<float>(m.attack_ms);
          s.release_ms = static_cast<float>(m.release_ms);
          runtime.state = s;
        }
      },
      modulator.modulator);
  return runtime;
}

}  // namespace

std::expected<CompiledControls, PresetValidationError> compile_control_section(const DspPresetDocumentV2& document,
                                                                               const GraphBuilder& builder,
                                                                               std::uint16_t root_node) {
  // The caller must have checked that the document has a control section; it is dereferenced
  // without a test.
  const control::ControlSection& section = *document.control;
  CompiledControls compiled;
  ControlRuntime& runtime = compiled.runtime;
  runtime.tempo_bpm = section.tempo_bpm;

  for (const control::Macro& macro : section.macros) {
    const auto smoothing = static_cast<float>(macro.smoothing_ms.value_or(kDefaultMacroSmoothingMs));
    std::vector<MacroTarget> targets;
    for (const control::MacroTarget& target : macro.targets) {
      auto resolved = resolve_control_target(document, target.node, target.branch, target.param);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      const std::uint16_t index = find_or_add_control_binding(runtime.bindings, std::move(*resolved), builder, root_node);
      // This reference holds only until the next find_or_add_control_binding call, which may
      // reallocate the list.
      ControlBinding& binding = runtime.bindings[index];
      // When several macros share a binding the shortest smoothing wins: 30 ms and 5 ms give 5 ms.
      binding.smoothing_ms = std::min(binding.smoothing_ms, smoothing);
      targets.push_back(
          MacroTarget{static_cast<float>(target.min), static_cast<float>(target.max), index, macro_curve(target.curve)});
    }
    // Needs the macro's complete target list, and must come before that list is moved into the
    // MacroRuntime.
    const std::uint32_t steps = step_count(macro, runtime.bindings, targets);
    const auto value = static_cast<float>(macro.default_value);
    runtime.macros.push_back(MacroRuntime{macro.id, macro.label, std::move(targets), value, value, steps});
  }

  for (const control::Modulator& modulator : section.modulators) {
    ModulatorRuntime state = modulator_state(modulator);
    state.id = modulator.id();
    for (const control::ModTarget& target : modulator.targets()) {
      auto resolved = resolve_control_target(document, target.node, target.branch, target.param);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      const std::uint16_t index = find_or_add_control_binding(runtime.bindings, std::move(*resolved), builder, root_node);
      ControlBinding& binding = runtime.bindings[index];
      // Counts targets, not modulators: one modulator aimed twice at the same parameter adds 2.
      binding.modulator_count += 1;
      // Comparisons with NaN are false, so a NaN bound never replaces a stored one.
      const auto min = static_cast<float>(target.min);
      const auto max = static_cast<float>(target.max);
      // The stored range becomes the union of the modulators' ranges: -6 to 0 and -3 to 6 give -6
      // to 6.
      if (min < binding.mod_min) binding.mod_min = min;
      if (max > binding.mod_max) binding.mod_max = max;
      state.targets.push_back(ModulatorTarget{static_cast<float>(target.depth), index});
    }
    if (!state.targets.empty()) state.first_binding = state.targets.front().binding;
    runtime.modulators.push_back(std::move(state));
  }

  // Looks at the finished list, so macros and modulators count alike. The graph compile uses the
  // answer to set limiter_forced_by_control.
  compiled.drives_output_gain = std::ranges::any_of(
      runtime.bindings, [](const ControlBinding& b) { return b.route == ControlRoute::OutputGainDb; });
  return compiled;
}

}  // namespace kivo::dsp::runtime
