// Cost of stereo output and running controls on a graph chain: `EffectChain::process_into` of a
// 20-effect plan with its stereo plan, a stereo stage and one running LFO, against
// `process_in_place` of the same plan without them, in 480-sample blocks at 48 kHz.
//
// The plan opens with a panned parallel branch, so the side carries content through every level
// processor behind it (each then runs its linked-gain side step). Counters: realtime_fraction of
// each variant (time / audio time) and stereo_ratio = stereo time / mono time.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "effect_bench_support.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/stereo_stage.h"

namespace {

using kivo::bench::kRate;
namespace dsp = kivo::dsp;

constexpr std::size_t kBlock = 480;
// It also serves as a node index in graph_chain: the effects take nodes 0 to 19, so the next node
// pushed is number kEffects.
constexpr std::size_t kEffects = 20;

// Twenty first-generation effects, level processors among them, after one panned branch.
dsp::EffectChain graph_chain(bool stereo) {
  // Cycled by i % 5, so each type appears four times; gain lands at effects 3, 8, 13 and 18.
  const std::string_view types[] = {"noise_gate", "agc", "compressor", "gain", "deesser"};
  std::vector<std::unique_ptr<dsp::Effect>> effects;
  dsp::GraphPlan plan;
  dsp::PlanNode root{dsp::PlanNodeKind::Serial, 0, {}};
  for (std::size_t i = 0; i < kEffects; ++i) {
    std::unique_ptr<dsp::Effect> effect = dsp::create_effect(types[i % std::size(types)]);
    if (!effect) {
      std::fprintf(stderr, "unknown effect %zu\n", i);
      std::abort();
    }
    effects.push_back(std::move(effect));
    // Effect i is also node i, because the effect nodes are pushed first and in order. The child
    // indices below rely on this.
    plan.nodes.push_back({dsp::PlanNodeKind::EffectNode, static_cast<std::uint16_t>(i), {}});
    plan.tail_effects.push_back(static_cast<std::uint16_t>(i));
  }
  plan.nodes.push_back({dsp::PlanNodeKind::Empty, 0, {}});
  // The group's only child is node 20, the Empty node just pushed, and the group itself becomes
  // node 21.
  plan.nodes.push_back({dsp::PlanNodeKind::Group, 0, {kEffects}});
  root.children.push_back(kEffects + 1);
  for (std::size_t i = 0; i < kEffects; ++i) root.children.push_back(static_cast<std::uint16_t>(i));
  // Read before the push, so it is the index the root is about to get: 22.
  plan.root_node = static_cast<std::uint16_t>(plan.nodes.size());
  plan.nodes.push_back(std::move(root));
  // Sized after the root is in, giving one zero for each of the 23 nodes.
  plan.node_latency.assign(plan.nodes.size(), 0);
  plan.registers.assign(1, std::vector<float>(dsp::kRegisterSamples));
  plan.branch_gains.resize(1);
  plan.pans = {0.3f};
  // The copy has to come before the clear, which would otherwise wipe the input the branch is
  // summed from. The effects are appended after the sum, so they all run on the panned signal.
  plan.ops = {dsp::plan_op::Copy{0, 1}, dsp::plan_op::Clear{0}, dsp::plan_op::BranchSum{0, 1, 0}};
  for (std::size_t i = 0; i < kEffects; ++i) plan.ops.emplace_back(dsp::plan_op::RunEffect{static_cast<std::uint16_t>(i), 0});
  plan.output_limiter = dsp::create_effect("limiter");
  plan.track_latency = true;

  if (stereo) {
    dsp::ControlBinding binding;
    binding.route = dsp::ControlRoute::EffectParam;
    // Must point at a gain effect, as param_key names its parameter; reordering the type list
    // moves it.
    binding.index = 3;  // the first gain
    binding.param_key = "gain_db";
    binding.modulator_count = 1;
    binding.param_min = -40.0f;
    binding.param_max = 24.0f;
    binding.mod_min = -6.0f;
    binding.mod_max = 6.0f;
    dsp::ModulatorRuntime lfo;
    // At 2 Hz one cycle lasts 500 ms, or 50 blocks of 10 ms.
    lfo.state = dsp::LfoState{.rate_hz = 2.0};
    lfo.targets = {{3.0f, 0}};
    dsp::ControlRuntime controls;
    controls.bindings = {binding};
    controls.modulators = {lfo};
    plan.controls = std::move(controls);
    plan.modulator_offsets.assign(1, 0);
  }
  dsp::EffectChain chain(std::move(effects), std::move(plan));
  if (stereo) {
    // Works on the plan and effects the chain now owns, so it follows the construction that moved
    // both in.
    dsp::instantiate_graph_plan(*chain.plan(), chain.effects(), true);
    auto stage = dsp::make_stereo_stage({.width = 1.2, .pan = 0.1}, kRate);
    if (!stage) std::abort();
    chain.set_stereo_stage(std::move(*stage));
  }
  return chain;
}

void BM_GraphStereoAgainstMono(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Separate chains, built outside the loop: neither variant touches the other's effect state, and
  // setup stays out of the timings.
  dsp::EffectChain mono = graph_chain(false);
  dsp::EffectChain stereo = graph_chain(true);
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  std::vector<float> block(kBlock);
  std::vector<float> side(kBlock);
  Clock::duration mono_time{};
  Clock::duration stereo_time{};
  for (auto _ : state) {
    // Only whole blocks are processed; 1000 samples would give blocks at 0 and 480 and leave the
    // last 40 out.
    for (std::size_t offset = 0; offset + kBlock <= audio.size(); offset += kBlock) {
      const auto source = audio.begin() + static_cast<std::ptrdiff_t>(offset);
      std::copy_n(source, kBlock, block.begin());
      const Clock::time_point start = Clock::now();
      mono.process_in_place(block, kRate);
      // Together with the clobber, this keeps the compiler from dropping the output writes or
      // moving them past the clock read.
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point mono_done = Clock::now();
      // The mono run overwrote the block, so it is refilled for the stereo run to get the same
      // input. The copy falls between the two timed spans and counts for neither.
      std::copy_n(source, kBlock, block.begin());
      const Clock::time_point stereo_start = Clock::now();
      stereo.process_into(block, side, kRate);
      benchmark::DoNotOptimize(block.data());
      benchmark::DoNotOptimize(side.data());
      benchmark::ClobberMemory();
      const Clock::time_point stereo_done = Clock::now();
      mono_time += mono_done - start;
      stereo_time += stereo_done - stereo_start;
    }
  }
  const double audio_seconds = kivo::bench::kAudioSeconds * static_cast<double>(state.iterations());
  const double mono_seconds = std::chrono::duration<double>(mono_time).count();
  const double stereo_seconds = std::chrono::duration<double>(stereo_time).count();
  // 0.01 would mean 10 ms of work per second of audio.
  state.counters["mono_realtime_fraction"] = mono_seconds / audio_seconds;
  state.counters["stereo_realtime_fraction"] = stereo_seconds / audio_seconds;
  state.counters["stereo_ratio"] = mono_seconds > 0.0 ? stereo_seconds / mono_seconds : 0.0;
}

BENCHMARK(BM_GraphStereoAgainstMono)->Unit(benchmark::kMillisecond);

}  // namespace
