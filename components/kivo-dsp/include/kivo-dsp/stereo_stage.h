#pragma once
// Stereo output as mid plus side. The mono graph processes mid; side content arises only from a
// panned parallel branch, a `NativeStereo` effect or the chain's space send. Two pieces:
//   - the `StereoPlan` a `GraphPlan` gains while stereo output is on: side steps interleaved with
//     the mono operations (`instantiate_graph_plan`), side registers, side delay lines and the
//     linked-gain state of level processors;
//   - the chain's `StereoStage`, run after the plan: the space send and the `SideProcessor` (pan,
//     width, side-to-mid limit, peak guard keeping |mid| + |side| under the ceiling).
//
//   instantiate_graph_plan(plan, effects, true);                       // control thread
//   auto stage = make_stereo_stage(section, 48000);                    // control thread
//   chain.set_stereo_stage(std::move(*stage));
//   chain.process_into(mid, side, 48000);                              // audio thread
//
// Everything a block touches exists before the first block; the steps allocate nothing. Mid is
// never changed by the stage. One thread at a time, no locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/stereo_section.h"

namespace kivo::dsp {

struct GraphPlan;
using EffectList = std::span<const std::unique_ptr<Effect>>;

inline constexpr std::size_t kLinkedRingSamples = 8192;
inline constexpr std::size_t kSideLineSamples = 16384;

// Carries a level processor's gain onto the side: the side is delayed by the processor's latency
// and scaled by the ratio of its output level to its latency-aligned input level (at most 4).
struct LinkedGainState {
  std::vector<float> power_ring = std::vector<float>(kLinkedRingSamples);
  std::vector<float> side_ring = std::vector<float>(kLinkedRingSamples);
  std::uint64_t index = 0;
  float power_in = 0.0f;
  float power_out = 0.0f;
  float gain = 1.0f;
  std::uint32_t rate = 0;  // the rate the coefficients belong to
  float power_coef = 0.0f;
  float gain_coef = 0.0f;

  void reset() noexcept;
};

struct SideDelayLine {
  std::vector<float> buffer = std::vector<float>(kSideLineSamples);
  std::uint64_t write_index = 0;
  std::uint64_t delay = 0;
};

struct StereoPlan {
  std::vector<std::vector<float>> side_registers{};  // side of register r >= 1 is entry r - 1
  std::vector<float> scratch{};                       // mid of a register before an effect ran
  std::vector<std::optional<SideDelayLine>> side_delay_lines{};  // one per plan delay line
  std::vector<LinkedGainState> linked{};
  LinkedGainState output_linked{};                    // the protective output limiter's
  bool mid_has_side = false;                        // register 0 carries side at the end

  // Every ring, register and line back to silence, gains to 1.
  void reset() noexcept;
};

struct SideProcessor {
  std::uint32_t rate = 48000;
  float ceiling = 0.9660509f;  // -0.3 dBFS, the limit for |mid| + |side|
  float max_side_ratio = 0.5f;
  float width = 1.0f;
  float width_target = 1.0f;
  float width_coef = 0.0f;
  float pan = 0.0f;
  float power_mid = 0.0f;
  float power_side = 0.0f;
  float power_coef = 0.0f;
  float side_gain = 1.0f;
  float attack_coef = 0.0f;
  float release_coef = 0.0f;
  float peak_gain = 1.0f;
  float peak_release_coef = 0.0f;
  float min_side_gain = 1.0f;  // lowest gains since the caller last took them
  float min_peak_gain = 1.0f;

  // The coefficients for `new_rate`.
  void set_rate(std::uint32_t new_rate) noexcept;
  // Smoothed powers to 0, gains to 1, width to its target.
  void reset() noexcept;
};

// A processor with the section's width, pan and side ratio (clamped) at `rate`.
SideProcessor make_side_processor(const StereoSection& section, std::uint32_t rate) noexcept;

struct StereoSpace {
  std::vector<float> scratch = std::vector<float>(4096);
  std::unique_ptr<Effect> effect{};  // a `NativeStereo` effect switched to stereo
};

struct StereoStage {
  std::optional<StereoSpace> space{};
  float amount = 0.0f;  // the space send level
  SideProcessor side_processor{};

  void reset() noexcept;
};

// The stage for `section` at `rate` (48000 when 0): a space only when the section has one with an
// amount above 0, a reverb_ir_v2 set from the room and decay scale. A space whose parameters are
// refused fails the whole build.
base::Result<StereoStage> make_stereo_stage(const StereoSection& section, std::uint32_t rate);

// The lowest side and peak gains since the last call, both set back to 1.
struct SideGains {
  float min_side_gain = 1.0f;
  float min_peak_gain = 1.0f;
};
SideGains take_side_gains(SideProcessor& processor) noexcept;

// Gives the plan a stereo plan (enable) or removes it and switches the `NativeStereo` effects back
// (disable); nothing happens when the plan is already in that state. Allocates: control thread.
void instantiate_graph_plan(GraphPlan& plan, EffectList effects, bool enable);

// The linked-gain step over min(mid_before, mid_after, side) samples.
void linked_gain(LinkedGainState& state, std::span<const float> mid_before, std::span<const float> mid_after,
                 std::span<float> side, std::uint64_t latency, std::uint32_t rate) noexcept;
// Adds the space's side output, scaled by the send amount.
void space_send(StereoStage& stage, std::span<const float> mid, std::span<float> side, std::uint32_t rate) noexcept;
// Pan, width, side-to-mid limit and peak guard over min(mid, side) samples; mid is read only.
void process_side(SideProcessor& processor, std::span<const float> mid, std::span<float> side,
                  std::uint32_t rate) noexcept;

}  // namespace kivo::dsp
