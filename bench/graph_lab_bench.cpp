// What a graph lab edit costs on its live path against a rebuild. One edit of a gain value in an
// eight-node graph with a macro, measured in the same run both ways:
//   daze     the comparison with the previous document, the plan applied to the running chain and
//            the view composed and written (what graph_lab_update does when it replies "daze")
//   compile  compile_preset_graph of the same edited document (what a rebuild starts with)
// Each side is timed over the same number of alternating single edits; the counters give the
// medians in microseconds, their ratio (daze over compile) and the median of the view's share of
// the daze side (it instantiates one effect per node row and per palette entry).

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/labs/graph_lab/graph_lab_view.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/daze_edit_plan.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app::graph_lab_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDocument = R"({
  "schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"bench-graph","revision":1,
  "metadata":{"name":"Bench"},"compatibility":{"minimum_app_version":"1.0.0",
    "required_effects":["chorus","delay","gain","parametric_eq","pitch_v2","tremolo"]},
  "graph":{"root":"chain","nodes":[
    {"kind":"serial","id":"chain","children":["trim","pitch","eq","chorus","delay","tremolo","level"]},
    {"kind":"effect","id":"trim","type":"gain","params":{"gain_db":0.0}},
    {"kind":"effect","id":"pitch","type":"pitch_v2","params":{}},
    {"kind":"effect","id":"eq","type":"parametric_eq","params":{}},
    {"kind":"effect","id":"chorus","type":"chorus","params":{}},
    {"kind":"effect","id":"delay","type":"delay","params":{}},
    {"kind":"effect","id":"tremolo","type":"tremolo","params":{}},
    {"kind":"effect","id":"level","type":"gain","params":{"gain_db":-3.0}}]},
  "control":{"macros":[{"id":"level","label":"Level","default":1.0,
    "targets":[{"node":"level","param":"gain_db","min":-24.0,"max":0.0}]}]}})";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_GraphLabUpdateDazeAgainstCompile(benchmark::State& state) {
  auto base = dsp::DspPresetDocumentV2::deserialize(base::json::Value::parse(kDocument));
  if (!base) {
    state.SkipWithError(base.error().c_str());
    return;
  }
  // Nodes written with empty parameters start from their effect's defaults.
  for (dsp::GraphNode& node : base->graph.nodes) {
    auto* effect = std::get_if<dsp::GraphNode::Effect>(&node.node);
    if (effect == nullptr || !effect->params.empty()) continue;
    auto instance = dsp::create_effect(effect->type);
    if (!instance) instance = dsp::create_v2_effect(effect->type);
    if (instance) effect->params = instance->params();
  }
  auto running = dsp::compile_preset_graph(*base);
  if (!running) {
    state.SkipWithError(running.error().message.c_str());
    return;
  }
  running->prepare(48000);
  const MacroPositions positions{{"level", 0.5}};
  dsp::DspPresetDocumentV2 previous = *base;
  std::vector<double> daze;
  std::vector<double> view;  // the view's share of `daze`
  std::vector<double> compile;
  int step = 0;
  for (auto _ : state) {
    dsp::DspPresetDocumentV2 edited = previous;
    std::get<dsp::GraphNode::Effect>(edited.graph.nodes[7].node).params["gain_db"] = -1.0 - (step++ % 10);

    auto start = Clock::now();
    const dsp::DazeGraphDiff diff = dsp::diff_graph_presets_for_daze_edit(previous, edited);
    auto planned = dsp::plan_daze_graph_edit(*running, diff);
    const auto planned_at = Clock::now();
    base::json::TextWriter out(base::json::Layout::kCompact);
    out.begin_object();
    write_graph_lab_view(compose_graph_lab_view(edited, positions), out);
    out.end_object();
    benchmark::DoNotOptimize(out.text().data());
    const auto viewed_at = Clock::now();
    daze.push_back(std::chrono::duration<double, std::micro>(viewed_at - start).count());
    view.push_back(std::chrono::duration<double, std::micro>(viewed_at - planned_at).count());
    if (!planned || diff.rebuild_reason) {
      state.SkipWithError("the edit was not a live edit");
      return;
    }

    start = Clock::now();
    auto compiled = dsp::compile_preset_graph(edited);
    benchmark::DoNotOptimize(compiled);
    compile.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    previous = std::move(edited);
  }
  const double daze_median = median(daze);
  const double compile_median = median(compile);
  state.counters["daze_median_us"] = daze_median;
  state.counters["compile_median_us"] = compile_median;
  state.counters["daze_over_compile"] = daze_median / compile_median;
  state.counters["view_median_us"] = median(view);
}
BENCHMARK(BM_GraphLabUpdateDazeAgainstCompile)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kivo::app::graph_lab_bench
