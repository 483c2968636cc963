// A graph preset near the 64 KiB file limit (a serial chain of 65 effects, each with its full
// parameter object, and a stored content hash): reading it with `parse_graph_preset_document`
// (cap, JSON, probe, members, validation with every effect built, compact size check, content
// hash), writing it with `to_saved_text` and checking a stored copy with
// `verify_stored_graph_preset`, against `base::json::parse` and `base::json::write_pretty` of the
// same value. Each runs with its baseline inside every iteration; the counters x_json_parse,
// x_write_pretty and x_verify_parse are our time over the baseline's.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "rvc-dsp/effect_factory.h"
#include "rvc-dsp/graph_preset_store.h"
#include "rvc-dsp/preset_parse.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::dsp::DspPresetDocumentV2;
using kivo::dsp::GraphNode;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

DspPresetDocumentV2 generated_preset() {
  static constexpr const char* kTypes[] = {"noise_gate", "compressor", "equalizer", "gain", "chorus", "delay",
                                           "limiter", "tremolo"};
  DspPresetDocumentV2 document;
  document.schema = std::string(kivo::dsp::kPresetSchema);
  document.schema_version = 3;
  document.document_id = "bench-graph";
  document.revision = 1;
  document.metadata.name = "Sixty-five effects";
  for (const char* type : kTypes) document.compatibility.required_effects.emplace_back(type);
  GraphNode::Serial root{"main", false, {}};
  for (int i = 0; i < 65; ++i) {
    const char* type = kTypes[i % 8];
    const std::string id = "effect-" + std::to_string(i);
    root.children.push_back(id);
    document.graph.nodes.push_back(
        GraphNode{GraphNode::Effect{id, false, type, kivo::dsp::create_effect(type)->params(), {}}});
  }
  document.graph.root = "main";
  document.graph.nodes.insert(document.graph.nodes.begin(), GraphNode{std::move(root)});
  document.content_hash = kivo::dsp::encode_preset_canonical(document).value();
  return document;
}

void BM_GraphPresetReadWriteVerify(benchmark::State& state) {
  const DspPresetDocumentV2 document = generated_preset();
  const std::string bytes = document.to_saved_text();
  Clock::duration read_time{}, parse_time{}, write_time{}, pretty_time{}, verify_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto read = kivo::dsp::parse_graph_preset_document(bytes);
    read_time += Clock::now() - start;
    if (!read) state.SkipWithError(read.error().message.c_str());
    benchmark::DoNotOptimize(read);

    start = Clock::now();
    auto value = kivo::base::json::parse(bytes);
    parse_time += Clock::now() - start;
    benchmark::DoNotOptimize(value);

    start = Clock::now();
    std::string text = document.to_saved_text();
    write_time += Clock::now() - start;
    benchmark::DoNotOptimize(text);

    start = Clock::now();
    std::string pretty = kivo::base::json::write_pretty(*value);
    pretty_time += Clock::now() - start;
    benchmark::DoNotOptimize(pretty);

    start = Clock::now();
    const bool verified = kivo::dsp::verify_stored_graph_preset(document, document.content_hash, bytes);
    verify_time += Clock::now() - start;
    if (!verified) state.SkipWithError("stored preset did not match the requested document");
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["x_json_parse"] = seconds(read_time) / seconds(parse_time);
  state.counters["x_write_pretty"] = seconds(write_time) / seconds(pretty_time);
  state.counters["x_verify_parse"] = seconds(verify_time) / seconds(parse_time);
}
BENCHMARK(BM_GraphPresetReadWriteVerify)->Unit(benchmark::kMillisecond);

}  // namespace
