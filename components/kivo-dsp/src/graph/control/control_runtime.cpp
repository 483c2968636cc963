/*
 * Turns macro positions and modulator outputs into parameter values and writes the changed ones
 * into the effects and gains of a plan. control_tick drives it: it recomputes the macro part of
 * the bindings when the runtime is dirty, runs the modulators on analysis data shifted by latency,
 * adds their output to the bindings, then limits, smooths and writes. ControlRuntime carries the
 * modulators, bindings and last tick position from one tick to the next. The caller has to call it
 * once per 32 samples, as clocks, smoothing and ramps are computed for that step.
 */
#include "kivo-dsp/control_runtime.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "kivo-dsp/graph_plan.h"

namespace kivo::dsp {
namespace {

constexpr std::uint32_t kTick = 32;

// A macro target's curve from p (r = 0) to q (r = 1).
double curve_between(MacroCurve curve, double p, double q, double r) noexcept {
  // With r = 0.25 the Smooth weight is 0.0625 * 2.5, about 0.156; its slope is zero at both ends.
  switch (curve) {
    case MacroCurve::Smooth:
      return p + (q - p) * r * r * (3.0 - 2.0 * r);
    case MacroCurve::Exp:
      // A ratio works only when both ends are nonzero and share a sign: 100 to 400 at r = 0.5
      // gives 200. Other pairs fall back to a straight line.
      if (p != 0.0 && q != 0.0 && (p > 0.0) == (q > 0.0)) return p * std::pow(q / p, r);
      return p + (q - p) * r;
    case MacroCurve::Linear:
      break;
  }
  return p + (q - p) * r;
}

// Sets macro_value to the base plus one offset per macro target, so several macros on one binding
// add up. A macro at its default is skipped and leaves the base exactly as it was.
void apply_macros(ControlRuntime& controls) noexcept {
  for (ControlBinding& binding : controls.bindings) binding.macro_value = binding.base;
  for (const MacroRuntime& macro : controls.macros) {
    if (macro.value == macro.default_value) continue;
    const double d = macro.default_value;
    const double v = std::clamp(static_cast<double>(macro.value), 0.0, 1.0);
    for (const MacroTarget& target : macro.targets) {
      ControlBinding& binding = controls.bindings[target.binding];
      const double b = binding.base;
      double mapped = b;
      if (v < d) {
        // Below the default the travel runs from target.min at 0 to the base at the default; above
        // it, from the base to target.max at 1. With default 0.5, value 0.75, base 0 and max 6, r
        // is 0.5 and a linear curve adds 3.
        const double r = std::clamp(d > 0.0 ? v / d : 1.0, 0.0, 1.0);
        mapped = curve_between(target.curve, target.min, b, r);
      } else if (v > d) {
        const double r = std::clamp(d < 1.0 ? (v - d) / (1.0 - d) : 0.0, 0.0, 1.0);
        mapped = curve_between(target.curve, b, target.max, r);
      }
      binding.macro_value += static_cast<float>(mapped - b);
    }
  }
  controls.dirty = false;
}

// Fraction of the remaining distance that a one-pole smoother covers in one tick. At 10 ms and
// 48000 Hz it is 1 - exp(-32 / 480), about 0.065. Zero, negative and NaN times give 1, an
// immediate jump.
float smoothing_coef(float ms, std::uint32_t rate) noexcept {
  if (!(ms > 0.0f)) return 1.0f;
  return 1.0f - std::exp(-static_cast<float>(kTick) / (ms * 0.001f * static_cast<float>(rate)));
}

void smooth_toward(float& output, float raw, float ms, std::uint32_t rate) noexcept {
  output += (raw - output) * smoothing_coef(ms, rate);
}

// beats is the length of one period, so 0.5 at 120 bpm gives 2 / 0.5 = 4 Hz and rate_hz is
// ignored.
double frequency(const std::optional<double>& beats, double rate_hz, double tempo_bpm) noexcept {
  return beats ? (tempo_bpm / 60.0) / *beats : rate_hz;
}

// Periods of `f` elapsed over one tick of the clock.
std::uint64_t clock_periods(double& clock, double f, std::uint32_t rate) noexcept {
  // The remainder stays in clock, so periods that aren't a multiple of the tick don't drift: 48
  // samples yields 0, 1, 1 over three ticks from zero.
  clock += kTick;
  // The floor keeps the period finite and positive when the frequency is zero or negative.
  const double period = static_cast<double>(rate) / std::max(f, 0.001);
  std::uint64_t count = 0;
  while (clock >= period) {
    clock -= period;
    ++count;
  }
  return count;
}

// A xorshift step. A zero state would stay zero forever, which is why reset swaps a zero seed for
// 1. The top 24 bits map to -1 inclusive up to 1 exclusive.
float draw(std::uint32_t& state) noexcept {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return static_cast<float>(static_cast<double>(state >> 8) * 0x1p-24 * 2.0 - 1.0);
}

// What one modulator sees of the analysis for this tick.
struct TickInputs {
  bool event = false;
  AnalysisSnapshot snapshot{};
};

std::uint64_t round_down_tick(std::uint64_t position) noexcept { return position / kTick * kTick; }

TickInputs tick_inputs(const GraphPlan& plan, const ControlRuntime& controls, std::uint64_t offset) noexcept {
  TickInputs inputs;
  if (!plan.analysis) return inputs;
  const GraphAnalysis& analysis = *plan.analysis;
  const std::uint64_t position = analysis.total_samples();
  // The window [w0, w1) is the analysis since the last tick, moved back by offset and aligned to
  // ticks. With position 1000, last 968 and offset 100 it is [864, 896); a voice start at 896
  // belongs to the next window.
  const std::uint64_t w1 = round_down_tick(position > offset ? position - offset : 0);
  const std::uint64_t last = controls.last_tick_position;
  // The cap at w1 gives an empty window instead of a reversed one if the last tick position lies
  // ahead of the analysis position.
  const std::uint64_t w0 = std::min(round_down_tick(last > offset ? last - offset : 0), w1);
  const auto& starts = analysis.voice_starts();
  for (std::size_t k = 0; k < starts.count && !inputs.event; ++k) {
    const std::uint64_t at = starts.at(k).position;
    inputs.event = at >= w0 && at < w1;
  }
  const auto& snapshots = analysis.snapshots();
  // Searches from the highest index down for a snapshot not past the window end; if none
  // qualifies, the default one stays.
  for (std::size_t k = snapshots.count; k-- > 0;) {
    if (snapshots.at(k).position <= w1) {
      inputs.snapshot = snapshots.at(k);
      break;
    }
  }
  return inputs;
}

void run_modulator(ModulatorRuntime& modulator, const TickInputs& in, double tempo_bpm, std::uint32_t rate) noexcept {
  std::visit(
      [&](auto& s) noexcept {
        using State = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<State, LfoState>) {
          // The output uses the phase before it advances, so the first tick after a reset shows
          // start_phase.
          const double x = s.phase;
          double value = 0.0;
          switch (s.shape) {
            case LfoShape::Sine: value = std::sin(2.0 * std::numbers::pi * x); break;
            case LfoShape::Triangle: value = 1.0 - 4.0 * std::fabs(x - 0.5); break;
            case LfoShape::Saw: value = 2.0 * x - 1.0; break;
            case LfoShape::Square: value = x < 0.5 ? 1.0 : -1.0; break;
          }
          modulator.output = static_cast<float>(s.polarity == ModPolarity::Bipolar ? value : (value + 1.0) / 2.0);
          s.phase += frequency(s.beats, s.rate_hz, tempo_bpm) * kTick / rate;
          // Subtracting the floor wraps the phase even when more than a whole cycle passes in one
          // tick.
          s.phase -= std::floor(s.phase);
        } else if constexpr (std::is_same_v<State, EnvelopeState>) {
          const float raw = std::clamp((in.snapshot.level_db - s.floor_db) / (s.ceiling_db - s.floor_db), 0.0f, 1.0f);
          smooth_toward(modulator.output, raw, raw > modulator.output ? s.attack_ms : s.release_ms, rate);
        } else if constexpr (std::is_same_v<State, SampleHoldState>) {
          const bool fresh = s.trigger == ModTrigger::Clock
                                 ? clock_periods(s.clock, frequency(s.beats, s.rate_hz, tempo_bpm), rate) > 0
                                 : in.event;
          // Several periods within one tick still cost a single draw.
          if (fresh) s.held = draw(s.generator);
          smooth_toward(modulator.output, s.held, s.smooth_ms, rate);
        } else if constexpr (std::is_same_v<State, StepState>) {
          // An empty list would make the modulo below divide by zero; the output keeps its last
          // value.
          if (s.steps.empty()) return;
          const std::uint64_t advance = s.trigger == ModTrigger::Clock
                                            ? clock_periods(s.clock, frequency(s.beats, s.rate_hz, tempo_bpm), rate)
                                            : (in.event ? 1 : 0);
          s.position = (s.position + advance) % s.steps.size();
          smooth_toward(modulator.output, s.steps[s.position], s.glide_ms, rate);
        } else {
          static_assert(std::is_same_v<State, AnalysisFollowerState>);
          float raw = 0.0f;
          switch (s.signal) {
            case AnalysisSignal::Vad:
              raw = in.snapshot.voiced ? 1.0f : 0.0f;
              break;
            case AnalysisSignal::Pitch:
              // Without a usable pitch the last one is held. The log scale maps 80 Hz to 0, 160 Hz
              // to about 0.43 and 400 Hz to 1.
              if (in.snapshot.pitch_state == 1 && in.snapshot.pitch_hz > 0.0f) {
                s.held_pitch = std::clamp(std::log2(in.snapshot.pitch_hz / 80.0f) / 2.321928f, 0.0f, 1.0f);
              }
              raw = s.held_pitch;
              break;
            case AnalysisSignal::Onset:
              raw = in.event ? 1.0f : 0.0f;
              // An event jumps to full at once, bypassing the attack; later ticks without one fall
              // at the release rate.
              if (raw == 1.0f) {
                modulator.output = 1.0f;
                return;
              }
              break;
            case AnalysisSignal::Level:
              raw = std::clamp((in.snapshot.level_db + 60.0f) / 60.0f, 0.0f, 1.0f);
              break;
          }
          smooth_toward(modulator.output, raw, raw > modulator.output ? s.attack_ms : s.release_ms, rate);
        }
      },
      modulator.state);
}

// Gains get a ramp of one tick, so a change has landed by the time the next tick may set a new
// one.
void write_binding(GraphPlan& plan, std::span<const std::unique_ptr<Effect>> effects, const ControlBinding& binding) noexcept {
  const float value = binding.applied;
  switch (binding.route) {
    case ControlRoute::EffectParam:
      static_cast<void>(effects[binding.index]->set_param(binding.param_key, value));
      break;
    case ControlRoute::BranchGainDb: {
      RampedGain& gain = plan.branch_gains[binding.index];
      const float target = std::pow(10.0f, value / 20.0f);
      if (target != gain.target || gain.remaining > 0) gain.ramp_to(target, kTick);
      break;
    }
    case ControlRoute::BlendMix: {
      BlendGains& blend = plan.blends[binding.index];
      blend.mix = value;
      // Used only to work out the new targets; the ramps start from the gains now in use.
      const BlendGains fresh = make_blend_gains(value, blend.curve);
      if (fresh.dry.target != blend.dry.target) blend.dry.ramp_to(fresh.dry.target, kTick);
      if (fresh.wet.target != blend.wet.target) blend.wet.ramp_to(fresh.wet.target, kTick);
      break;
    }
    case ControlRoute::OutputGainDb: {
      // Unity has to be exactly 1.0, as plan_needs_protection compares the gain with that value.
      const float target = value == 0.0f ? 1.0f : std::pow(10.0f, value / 20.0f);
      if (target != plan.output_gain.target) plan.output_gain.ramp_to(target, kTick);
      break;
    }
    case ControlRoute::ClarityLevelDb:
      if (plan.clarity) plan.clarity->level_db = value;
      break;
    case ControlRoute::None:
      break;
  }
}

}  // namespace

std::string format_param_target_path(const ResolvedControlTarget& target) {
  switch (target.kind) {
    case ControlTargetKind::EffectParam:
      return target.node + "." + target.param;
    case ControlTargetKind::BlendMix:
      return target.node + ".mix";
    case ControlTargetKind::BranchGain:
      return target.node + "/" + target.branch + ".gain_db";
    case ControlTargetKind::OutputGain:
      return "@output.gain_db";
    case ControlTargetKind::ClarityLevel:
      return "@clarity.level_db";
  }
  return {};
}

// Restores the starting state so that the random sequence repeats from its seed; seeds, steps and
// rates are kept.
void ModulatorRuntime::reset() noexcept {
  output = 0.0f;
  std::visit(
      [&](auto& s) noexcept {
        using State = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<State, LfoState>) {
          s.phase = s.start_phase;
        } else if constexpr (std::is_same_v<State, SampleHoldState>) {
          s.clock = 0.0;
          s.generator = s.seed == 0 ? 1 : s.seed;
          s.held = 0.0f;
        } else if constexpr (std::is_same_v<State, StepState>) {
          s.clock = 0.0;
          s.position = 0;
          // Starting on the first step avoids a glide from zero.
          if (!s.steps.empty()) output = s.steps.front();
        } else if constexpr (std::is_same_v<State, AnalysisFollowerState>) {
          s.held_pitch = 0.0f;
        }
      },
      state);
}

// Tells run_sub_blocks whether ticks are needed. The exact comparison can settle because
// control_tick snaps current onto the target.
bool ControlRuntime::animating() const noexcept {
  if (dirty || !modulators.empty()) return true;
  return std::any_of(bindings.begin(), bindings.end(),
                     [](const ControlBinding& b) { return b.current != b.target_value; });
}

void ControlRuntime::reset() noexcept {
  for (ModulatorRuntime& modulator : modulators) modulator.reset();
  last_tick_position = 0;
  // Makes the next tick rebuild the macro values; the current and applied values of the bindings
  // are left alone.
  dirty = true;
}

void control_tick(GraphPlan& plan, std::span<const std::unique_ptr<Effect>> effects, std::uint32_t rate) noexcept {
  if (!plan.controls) return;
  ControlRuntime& controls = *plan.controls;

  const auto latency = [&](std::uint16_t node) noexcept {
    return node < plan.node_latency.size() ? plan.node_latency[node] : 0;
  };
  const std::uint64_t tap_latency = latency(plan.analysis_tap_node);
  const std::size_t offset_count = std::min(controls.modulators.size(), plan.modulator_offsets.size());
  for (std::size_t m = 0; m < offset_count; ++m) {
    const std::uint16_t first = controls.modulators[m].first_binding;
    // A target further down the path than the analysis tap must look back by the extra latency:
    // 512 samples against 128 at the tap gives 384. The first binding decides for all targets of
    // the modulator.
    std::uint64_t offset = 0;
    if (first < controls.bindings.size() && controls.bindings[first].upstream_node) {
      const std::uint64_t own = latency(*controls.bindings[first].upstream_node);
      offset = own > tap_latency ? own - tap_latency : 0;
    }
    plan.modulator_offsets[m] = offset;
  }

  if (controls.dirty) apply_macros(controls);
  for (ControlBinding& binding : controls.bindings) binding.mod_sum = 0.0f;

  for (std::size_t m = 0; m < controls.modulators.size(); ++m) {
    ModulatorRuntime& modulator = controls.modulators[m];
    const std::uint64_t offset = m < plan.modulator_offsets.size() ? plan.modulator_offsets[m] : 0;
    run_modulator(modulator, tick_inputs(plan, controls, offset), controls.tempo_bpm, rate);
    for (const ModulatorTarget& target : modulator.targets) {
      controls.bindings[target.binding].mod_sum += target.depth * modulator.output;
    }
  }
  // Stored after the loop because each modulator reads the old value as the start of its window.
  controls.last_tick_position = plan.analysis ? plan.analysis->total_samples() : 0;

  for (ControlBinding& binding : controls.bindings) {
    float v = binding.macro_value + binding.mod_sum;
    if (binding.modulator_count > 0) v = std::clamp(v, binding.mod_min, binding.mod_max);
    // A value equal to the base skips the parameter limits, so an untouched base passes unchanged
    // even outside them.
    if (v != binding.base) v = std::clamp(v, binding.param_min, binding.param_max);
    if (binding.whole_number) v = std::round(v);
    binding.target_value = v;
    // Modulated values follow directly, as smoothing would add lag, and whole numbers must not
    // pass through fractions.
    if (binding.modulator_count == 0 && !binding.whole_number) {
      float n = binding.current + (v - binding.current) * smoothing_coef(binding.smoothing_ms, rate);
      const float span = std::max(binding.param_max - binding.param_min, 0.001f);
      // Snaps once within 0.00001 of the span (0.00048 for a span of 48) or when the step is too
      // small to change the float. Otherwise current might never equal the target and animating
      // would stay true.
      if (n == binding.current || std::fabs(n - v) <= span * 0.00001f) n = v;
      binding.current = n;
    } else {
      binding.current = v;
    }
    // Writing only on change avoids needless set_param calls.
    if (binding.current != binding.applied) {
      binding.applied = binding.current;
      write_binding(plan, effects, binding);
    }
  }
}

std::vector<ControlTraceEntry> clone_control_trace_entries(std::span<const MacroRuntime> macros) {
  std::vector<ControlTraceEntry> entries;
  entries.reserve(macros.size());
  for (const MacroRuntime& macro : macros) {
    entries.push_back({macro.id, macro.label, macro.value, macro.default_value, macro.step_count});
  }
  return entries;
}

std::vector<ControlTraceEntry> control_trace(const GraphPlan& plan) {
  if (!plan.controls) return {};
  return clone_control_trace_entries(plan.controls->macros);
}

}  // namespace kivo::dsp
