// Every check of a graph preset at the limits (96 nodes, 66 effects and sources, 8 macros and 8
// modulators with 8 targets each, 4 songs, a stereo section), run in the preset validator's order,
// against building each effect and source node of the same preset once with its parameters, which
// is what the node check's trial instances amount to. Both run inside every iteration. Counters:
// x_build is the checks' time over the builds' time; control_share is the part of the checks'
// time spent in the control references and control section (each effect-parameter target builds
// its node up to three more times).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "kivo-base/json.h"
#include "kivo-dsp/control_target.h"
#include "kivo-dsp/graph_validation.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::dsp::graph_checks_bench {
namespace {

using Clock = std::chrono::steady_clock;

std::expected<DspPresetDocumentV2, std::string> maximal_preset() {
  const std::filesystem::path path =
      std::filesystem::path(KIVO_PRESET_FIXTURE_DIR) / "graph_checks_maximal.json";
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(value.error().text());
  return DspPresetDocumentV2::deserialize(*value);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_GraphChecksOfTheMaximalPreset(benchmark::State& state) {
  auto document = maximal_preset();
  if (!document) {
    state.SkipWithError(document.error().c_str());
    return;
  }
  Clock::duration checks_time{};
  Clock::duration control_time{};
  Clock::duration build_time{};
  // The two halves take turns going first, so neither always finds the other's freed memory and
  // warmed caches.
  bool checks_first = true;
  for (auto _ : state) {
    const auto run_checks = [&] {
      const auto start = Clock::now();
      bool ok = validate_graph_nodes(document->graph).has_value() && validate_embedded_songs(*document).has_value() &&
                validate_graph_output_section(document->output, document->graph).has_value();
      const auto control_start = Clock::now();
      ok = ok && validate_control_references(*document).has_value() && validate_control_section(*document).has_value();
      const auto control_end = Clock::now();
      ok = ok && validate_stereo_section(*document).has_value();
      checks_time += Clock::now() - start;
      control_time += control_end - control_start;
      if (!ok) state.SkipWithError("the maximal preset fails a check");
    };
    const auto run_builds = [&] {
      const auto start = Clock::now();
      for (const GraphNode& node : document->graph.nodes) {
        auto built = build_node_effect(node);
        benchmark::DoNotOptimize(built);
      }
      build_time += Clock::now() - start;
    };
    if (checks_first) {
      run_checks();
      run_builds();
    } else {
      run_builds();
      run_checks();
    }
    checks_first = !checks_first;
  }
  state.counters["x_build"] = seconds(checks_time) / seconds(build_time);
  state.counters["control_share"] = seconds(control_time) / seconds(checks_time);
}
BENCHMARK(BM_GraphChecksOfTheMaximalPreset)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::dsp::graph_checks_bench
