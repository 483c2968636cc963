// Compiling a 30-node graph preset (a serial root over effects, two parallels and a blend, a
// clarity path and an LFO) against building the same 26 effects with their parameters through the
// factories alone, both inside every iteration. Counters: x_build is the whole compile
// (`compile_preset_graph`: validation, which builds every effect once more, then the plan) over
// the builds; x_build_plan is `build_graph_plan` alone over the builds, the compile's own cost.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo-dsp/control_section.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::dsp::graph_compile_bench {
namespace {

using Clock = std::chrono::steady_clock;
using base::json::Value;

GraphNode effect(std::string id, std::string type) {
  std::unique_ptr<Effect> made = create_effect(type);
  if (!made) made = create_v2_effect(type);
  return GraphNode{GraphNode::Effect{std::move(id), false, std::move(type), made->params(), {}}};
}

// 26 effects (19 in the root, 3 + 2 in the parallels, 2 in the blend), 2 parallels, a blend and the
// serial root.
DspPresetDocumentV2 thirty_node_document() {
  const std::vector<std::string> serial_types{"gain",    "biquad",   "compressor",    "parametric_eq", "gate_v2",
                                              "leveler", "deesser",  "saturator",     "chorus",        "delay",
                                              "phaser",  "flanger",  "opto_compressor", "gain",        "biquad",
                                              "tremolo", "compressor", "gain",    "limiter"};
  DspPresetDocumentV2 document;
  document.schema = "kivo-live:dsp-preset";
  document.schema_version = 3;
  document.document_id = "compile-bench";
  document.revision = 1;
  document.metadata.name = "Compile bench";
  std::vector<std::string> children;
  for (std::size_t i = 0; i < serial_types.size(); ++i) {
    const std::string id = "s" + std::to_string(i);
    document.graph.nodes.push_back(effect(id, serial_types[i]));
    children.push_back(id);
    if (i == 5) children.push_back("par1");
    if (i == 11) children.push_back("par2");
    if (i == 14) children.push_back("mix");
  }
  for (const char* id : {"a1", "a2", "a3"}) document.graph.nodes.push_back(effect(id, "gain"));
  for (const char* id : {"b1", "b2"}) document.graph.nodes.push_back(effect(id, "biquad"));
  document.graph.nodes.push_back(effect("d1", "gain"));
  document.graph.nodes.push_back(effect("w2", "saturator"));
  document.graph.nodes.push_back(GraphNode{GraphNode::Parallel{
      "par1", false, {ParallelBranch{"a1", -6.0, 0.0}, ParallelBranch{"a2", -6.0, 0.0}, ParallelBranch{"a3", -9.0, 0.0}}}});
  document.graph.nodes.push_back(
      GraphNode{GraphNode::Parallel{"par2", false, {ParallelBranch{"b1", -3.0, 0.0}, ParallelBranch{"b2", -3.0, 0.0}}}});
  document.graph.nodes.push_back(GraphNode{GraphNode::Blend{"mix", false, "d1", "w2", 0.4, BlendCurve::EqualPower}});
  document.graph.nodes.push_back(GraphNode{GraphNode::Serial{"root", false, children}});
  document.graph.root = "root";
  for (const GraphNode& node : document.graph.nodes) {
    if (const auto* e = std::get_if<GraphNode::Effect>(&node.node)) {
      auto& required = document.compatibility.required_effects;
      if (std::ranges::find(required, e->type) == required.end()) required.push_back(e->type);
    }
  }
  document.output.clarity = ClarityPath{};
  control::Modulator::Lfo lfo;
  lfo.id = "sway";
  lfo.targets = {control::ModTarget{"par1", "a1", "gain_db", 1.0, -12.0, 0.0}};
  document.control = control::ControlSection{};
  document.control->modulators = {control::Modulator{lfo}};
  return document;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_CompileThirtyNodeGraph(benchmark::State& state) {
  const DspPresetDocumentV2 document = thirty_node_document();
  if (auto valid = validate_dsp_preset_v2(document); !valid) {
    state.SkipWithError(valid.error().message.c_str());
    return;
  }
  Clock::duration compile_time{};
  Clock::duration plan_time{};
  Clock::duration build_time{};
  std::size_t effects = 0;
  // Each result is dropped outside its measured stretch, and the three take turns going first, so
  // that none always finds the others' freed memory and warmed caches.
  const auto run_compile = [&] {
    const auto start = Clock::now();
    auto chain = compile_preset_graph(document);
    benchmark::DoNotOptimize(chain);
    compile_time += Clock::now() - start;
    if (!chain) state.SkipWithError(chain.error().message.c_str());
  };
  const auto run_plan = [&] {
    const auto start = Clock::now();
    auto plan = build_graph_plan(document);
    benchmark::DoNotOptimize(plan);
    plan_time += Clock::now() - start;
  };
  const auto run_builds = [&] {
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Effect>> built;
    for (const GraphNode& node : document.graph.nodes) {
      const auto* e = std::get_if<GraphNode::Effect>(&node.node);
      if (!e) continue;
      std::unique_ptr<Effect> made = create_effect(e->type);
      if (!made) made = create_v2_effect(e->type);
      static_cast<void>(made->set_params(e->params));
      built.push_back(std::move(made));
    }
    benchmark::DoNotOptimize(built);
    build_time += Clock::now() - start;
    effects = built.size();
  };
  std::size_t turn = 0;
  for (auto _ : state) {
    switch (turn++ % 3) {
      case 0: run_compile(); run_plan(); run_builds(); break;
      case 1: run_plan(); run_builds(); run_compile(); break;
      default: run_builds(); run_compile(); run_plan(); break;
    }
  }
  state.counters["effects"] = static_cast<double>(effects);
  state.counters["compile_ms"] = 1e3 * seconds(compile_time) / static_cast<double>(state.iterations());
  state.counters["build_ms"] = 1e3 * seconds(build_time) / static_cast<double>(state.iterations());
  state.counters["x_build"] = seconds(compile_time) / seconds(build_time);
  state.counters["x_build_plan"] = seconds(plan_time) / seconds(build_time);
}
BENCHMARK(BM_CompileThirtyNodeGraph)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::dsp::graph_compile_bench
