#pragma once
// The running form of a voice graph: a flat list of operations over numbered sample registers,
// with the state those operations need.
//
//   GraphPlan plan = build_serial_plan(effects);         // or the graph compiler's plan
//   bool ok = run_plan(plan, effects, block, 48000);     // audio thread
//   if (!ok) { zero the block; reset the chain; }         // a non-finite sample appeared
//
// Register 0 is the block being processed; register r >= 1 is `registers[r - 1]`. Effect indices
// refer to the owning chain's effect list. Blocks of any length run as sub-blocks of at most
// `kRegisterSamples`, so registers never overflow. Latency alignment: a `DelayLine` gives a
// parallel or blend branch the latency it lacks against the slowest branch of its group.
//
// Threads: a plan is used only by the thread that runs its chain; it holds no locks. Running a
// block allocates nothing: registers, delay lines and the clarity ring are allocated when the plan
// is made. A plan whose operands are out of range is a bug of whoever built it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/graph_analysis.h"
#include "kivo-dsp/stereo_section.h"

namespace kivo::dsp {

struct StereoPlan;

inline constexpr std::size_t kRegisterSamples = 4096;
inline constexpr std::size_t kDelayLineSamples = 16384;
inline constexpr std::uint64_t kMaxAlignmentDelaySamples = kDelayLineSamples - 1;

// A gain that moves linearly to its target over a number of samples. With `remaining` 0 the gain
// is constant.
struct RampedGain {
  float current = 1.0f;
  float target = 1.0f;
  float step = 0.0f;
  std::uint32_t remaining = 0;

  // Starts a ramp that lands exactly on `new_target` at the `samples`-th sample; 0 jumps.
  void ramp_to(float new_target, std::uint32_t samples) noexcept;
  // Advances one sample and returns the gain for it.
  float next() noexcept;
  bool is_unity() const noexcept { return current == 1.0f && target == 1.0f && remaining == 0; }
};

enum class BlendCurve : std::uint8_t {
  Linear = 0,      // dry = 1 - mix, wet = mix
  EqualPower = 1,  // dry = cos(mix * pi / 2), wet = sin(mix * pi / 2)
};

struct BlendGains {
  float mix = 0.0f;
  RampedGain dry;
  RampedGain wet;
  BlendCurve curve = BlendCurve::Linear;
};

// Constant blend gains for a mix, clamped to 0..1.
BlendGains make_blend_gains(float mix, BlendCurve curve) noexcept;

struct DelayLine {
  std::vector<float> buffer = std::vector<float>(kDelayLineSamples);
  std::uint64_t write_index = 0;
  std::uint64_t delay = 0;  // 0..kMaxAlignmentDelaySamples
  std::uint16_t from_node = 0;  // the branch's child node
  std::uint16_t to_node = 0;    // the parallel or blend node the branch joins
};

// The clarity path: a band-limited copy of the signal at a tap point, delayed to line up with the
// end of the graph and mixed back at a fixed level or relative to the output's power.
struct ClarityState {
  // One transposed-direct-form-II biquad section, normalised (a0 = 1).
  struct Section {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;
  };

  std::vector<float> ring = std::vector<float>(kDelayLineSamples);
  std::uint64_t write_index = 0;
  std::uint64_t delay = 0;
  double low_hz = 0.0;
  double high_hz = 0.0;
  double level_db = 0.0;
  bool enabled = false;
  bool fixed_level = false;  // true: fixed level; false: relative to the output's power
  // High-pass, high-pass, low-pass, low-pass: fourth-order Butterworth band limits.
  std::array<Section, 4> sections{};
  std::uint32_t rate = 0;  // the rate the sections were designed for; 0 before the first block
  float power_mid = 0.0f;
  float power_clarity = 0.0f;
  float gain = 0.0f;
  std::uint16_t tap_node = 0;
  std::uint8_t register_index = 0;  // the register that holds the band-limited copy
};

// Plan operations. Register numbers are u8; effect, delay-line, branch-gain and blend indices u16.
namespace plan_op {
// If the effect is enabled: `process` on the register; a non-finite output fails the run.
struct RunEffect {
  std::uint16_t effect;
  std::uint8_t reg;
  friend bool operator==(const RunEffect&, const RunEffect&) = default;
};
// If enabled: `process_with_side_input(main, side)`; a non-finite main output fails the run.
struct RunEffectWithSide {
  std::uint16_t effect;
  std::uint8_t main_reg;
  std::uint8_t side_reg;
  friend bool operator==(const RunEffectWithSide&, const RunEffectWithSide&) = default;
};
struct Copy {  // to := from
  std::uint8_t from_reg;
  std::uint8_t to_reg;
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Clear {  // register := zeros
  std::uint8_t reg;
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct Delay {  // the register passes through the delay line
  std::uint16_t line;
  std::uint8_t reg;
  friend bool operator==(const Delay&, const Delay&) = default;
};
struct BranchSum {  // sum += gain * branch, gain ramped per sample
  std::uint16_t gain;
  std::uint8_t branch_reg;
  std::uint8_t sum_reg;
  friend bool operator==(const BranchSum&, const BranchSum&) = default;
};
struct Blend {  // wet := dry_gain * dry + wet_gain * wet, both ramped
  std::uint16_t blend;
  std::uint8_t wet_reg;
  std::uint8_t dry_reg;
  friend bool operator==(const Blend&, const Blend&) = default;
};
struct ClarityTap {  // the clarity register := band-limited copy of the register
  std::uint8_t reg;
  friend bool operator==(const ClarityTap&, const ClarityTap&) = default;
};
// The analysis signals consume the register.
struct AnalysisTap {
  std::uint8_t reg;
  friend bool operator==(const AnalysisTap&, const AnalysisTap&) = default;
};
// If the effect is enabled and the plan has analysis: the plan's context for the effect's place
// (`context_nodes[slot]`) is filled and handed to the effect.
struct ContextFeed {
  std::uint16_t effect;
  std::uint16_t slot;
  friend bool operator==(const ContextFeed&, const ContextFeed&) = default;
};

// Side steps: they run only while a side output and a stereo plan exist, interleaved with the
// mono operations whose gains they share (see stereo_stage.h).
// If enabled: the stereo scratch := mid of the register.
struct SideSnapshot {
  std::uint16_t effect;
  std::uint8_t reg;
  friend bool operator==(const SideSnapshot&, const SideSnapshot&) = default;
};
// If enabled: the effect's level change (scratch -> mid) carried onto the register's side.
struct SideLinkedGain {
  std::uint16_t effect;
  std::uint8_t reg;
  std::uint16_t state;  // index into the stereo plan's `linked`
  friend bool operator==(const SideLinkedGain&, const SideLinkedGain&) = default;
};
// If enabled: `process_stereo(scratch, side of the register)`; a non-finite side fails the run.
struct SideNative {
  std::uint16_t effect;
  std::uint8_t reg;
  bool side_present;
  friend bool operator==(const SideNative&, const SideNative&) = default;
};
struct SideClear {
  std::uint8_t reg;
  friend bool operator==(const SideClear&, const SideClear&) = default;
};
struct SideCopy {
  std::uint8_t from_reg;
  std::uint8_t to_reg;
  friend bool operator==(const SideCopy&, const SideCopy&) = default;
};
// The register's side through the side line of the delay line, at that line's delay.
struct SideDelay {
  std::uint16_t line;
  std::uint8_t reg;
  friend bool operator==(const SideDelay&, const SideDelay&) = default;
};
// side(sum) += gain * (pan * mid(branch) + side(branch)), side(branch) only when present.
struct SideBranchSum {
  std::uint16_t gain;
  std::uint8_t branch_reg;
  std::uint8_t sum_reg;
  bool branch_side;
  float pan;
  friend bool operator==(const SideBranchSum&, const SideBranchSum&) = default;
};
// side(wet) := dry_gain * side(dry) + wet_gain * side(wet).
struct SideBlend {
  std::uint16_t blend;
  std::uint8_t wet_reg;
  std::uint8_t dry_reg;
  friend bool operator==(const SideBlend&, const SideBlend&) = default;
};
}  // namespace plan_op

using PlanOp = std::variant<plan_op::RunEffect, plan_op::RunEffectWithSide, plan_op::Copy,
                            plan_op::Clear, plan_op::Delay, plan_op::BranchSum, plan_op::Blend,
                            plan_op::ClarityTap, plan_op::AnalysisTap, plan_op::ContextFeed,
                            plan_op::SideSnapshot, plan_op::SideLinkedGain, plan_op::SideNative,
                            plan_op::SideClear, plan_op::SideCopy, plan_op::SideDelay,
                            plan_op::SideBranchSum, plan_op::SideBlend>;

enum class PlanNodeKind : std::uint16_t { Empty = 0, EffectNode = 1, Serial = 2, Group = 3 };

// One node of the latency tree; parallel and blend nodes are `Group` nodes. Children always have
// lower indices than their parent.
struct PlanNode {
  PlanNodeKind kind = PlanNodeKind::Empty;
  std::uint16_t effect = 0;              // for `EffectNode`
  std::vector<std::uint16_t> children;   // for `Serial` and `Group`
};

// Where the compiler placed a graph node's live state, so that controls, chain edits and live edits
// find it by the node ids of the document. `upstream` is the plan node that lists what precedes
// the node along its serial chains (present while the graph has a control section).
struct NodeBinding {  // an effect or source node
  std::string node;
  std::uint16_t effect = 0;
  std::optional<std::uint16_t> upstream;
};

struct BranchBinding {  // one branch of a parallel node
  std::string parallel;
  std::string branch;  // the branch's node id
  std::uint16_t gain = 0;  // index into `branch_gains`
  std::optional<std::uint16_t> upstream;
};

struct BlendBinding {
  std::string blend;
  std::uint16_t gains = 0;  // index into `blends`
  std::optional<std::uint16_t> upstream;
};

struct GraphPlan {
  GraphPlan();
  GraphPlan(GraphPlan&&) noexcept;
  GraphPlan& operator=(GraphPlan&&) noexcept;
  ~GraphPlan();

  std::vector<PlanOp> ops;
  std::vector<PlanNode> nodes;
  std::vector<std::uint64_t> node_latency;  // per node, samples
  std::vector<DelayLine> delay_lines;
  std::vector<std::vector<float>> registers;  // each kRegisterSamples long
  std::vector<std::uint16_t> tail_effects;    // the effects that end the root path, in order
  std::vector<RampedGain> branch_gains;
  std::vector<BlendGains> blends;
  std::vector<std::uint16_t> context_nodes;       // per context slot: the node that places it
  std::vector<std::uint64_t> modulator_offsets;   // per modulator, samples behind the analysis tap
  std::vector<float> pans;                        // per branch gain, -1..1
  std::vector<std::uint16_t> mono_effects;        // effects the stereo plan treats as mono only
  std::vector<NodeBinding> node_bindings;         // graph chains only, in creation order
  std::vector<BranchBinding> branch_bindings;
  std::vector<BlendBinding> blend_bindings;
  std::optional<StereoSection> stereo_section;    // the document's, when it has one
  std::optional<ClarityState> clarity;
  std::optional<GraphAnalysis> analysis;
  std::optional<ControlRuntime> controls;
  std::optional<std::vector<PlanOp>> mono_ops;    // the mono op list while a stereo plan is active
  std::unique_ptr<Effect> output_limiter;  // a limiter or true-peak limiter; never null when run
  GraphContext context{};
  RampedGain output_gain;
  std::uint64_t sample_counter = 0;
  std::unique_ptr<StereoPlan> stereo;
  std::uint16_t root_node = 0;
  std::uint16_t analysis_tap_node = 0;
  bool auto_ordered = false;
  bool limiter_forced_by_control = false;
  bool limiter_forced_by_container = false;
  bool limiter_always = false;
  bool protect = false;  // the protective decision of the last block
  bool track_latency = false;
};

using EffectList = std::span<const std::unique_ptr<Effect>>;

// A fresh serial plan over `effects` in list order: one effect step per effect on register 0, one
// serial root over all effect nodes, output gain 1, a default limiter as output limiter, marked
// auto-ordered, its protective decision computed.
GraphPlan build_serial_plan(EffectList effects);

// Runs one block of any length. False means a non-finite sample appeared; the caller silences the
// block and resets the chain. With a side block (at least as long as mid) and a stereo plan the
// side steps run and the side carries the output gain and the protective limiter's gain; with a
// side block and no side content the side is zeroed. While the controls animate, sub-blocks end
// at multiples of 32 samples of the plan's counter and a control tick starts each of them.
bool run_plan(GraphPlan& plan, EffectList effects, std::span<float> mid, std::uint32_t sample_rate) noexcept;
bool run_plan(GraphPlan& plan, EffectList effects, std::span<float> mid, std::optional<std::span<float>> side,
              std::uint32_t sample_rate) noexcept;

// Runs the sub-blocks of `run_plan` in the plan's place, so that the plan's owner can mix a sound of
// its own into the plan's output sample by sample (a chain's fading predecessor). Each call gets one
// sub-block after its control tick, `side` empty without a side output, and runs the plan's share
// with `run_plan_sub_block`, or leaves it out. Audio thread: allocates, locks and waits on nothing.
class SubBlockRunner {
 public:
  // False when a non-finite sample appeared; `run_plan` stops there and returns false.
  virtual bool run_sub_block(GraphPlan& plan, EffectList effects, std::span<float> block, std::span<float> side,
                             std::uint32_t sample_rate) noexcept = 0;

 protected:
  ~SubBlockRunner() = default;
};

// As `run_plan`, with every sub-block run through `runner`.
bool run_plan(GraphPlan& plan, EffectList effects, std::span<float> mid, std::optional<std::span<float>> side,
              std::uint32_t sample_rate, SubBlockRunner& runner) noexcept;

// The plan's own steps over one sub-block of `run_plan` (at most kRegisterSamples): its operations,
// the clarity mix, the output gain and the protective limiter. `side` is the side sub-block, empty
// without a side output. False when a non-finite sample appeared.
bool run_plan_sub_block(GraphPlan& plan, EffectList effects, std::span<float> block, std::span<float> side,
                        std::uint32_t sample_rate) noexcept;

// Latency of a node's subtree: `Empty` 0, `EffectNode` its effect's latency while enabled,
// `Serial` the sum over its children, `Group` the maximum.
std::uint64_t plan_latency(const GraphPlan& plan, EffectList effects, std::uint16_t node) noexcept;

// Whether `effect` keeps the output at or below full scale by itself: an enabled "limiter" whose
// ceiling is at most 0 dBFS, or an enabled "true_peak_limiter" whose ceiling is at most 0 dBTP. A
// stored document may give a limiter any ceiling; one above full scale lets its peaks through and
// protects nothing. The rule of both runtimes: flat chains and compiled graphs. Allocates nothing.
bool is_protective_limiter(const Effect& effect) noexcept;

// Whether the output limiter must run: any forcing flag, an output gain that is not exactly 1, an
// enabled clarity path, or a root path whose last enabled effect is no protective limiter.
bool plan_needs_protection(const GraphPlan& plan, EffectList effects) noexcept;

// Every state back to its start values: delay lines, registers, clarity, analysis, controls, the
// stereo plan's rings and registers, counter, output limiter. Allocates nothing.
void reset_plan(GraphPlan& plan) noexcept;

}  // namespace kivo::dsp
