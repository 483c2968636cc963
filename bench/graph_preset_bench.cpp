// A graph preset near the 64 KiB file limit (generated from the graph-check fixture at every limit,
// with long songs and a stored content hash): reading it with `parse_graph_preset_document`
// (cap, JSON, probe, members, validation with every effect built, compact size check, content
// hash), writing it with `to_saved_text` and checking a stored copy with
// `verify_stored_graph_preset`, against `base::json::parse` and `base::json::write_pretty` of the
// same value. Each runs with its baseline inside every iteration; the counters x_json_parse,
// x_write_pretty and x_verify_parse are our time over the baseline's.

#include <chrono>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/files.h"
#include "kivo-dsp/graph_preset_store.h"
#include "kivo-dsp/preset_parse.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::dsp::DspPresetDocumentV2;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The preset of the graph-check fixture at every limit (96 nodes, 66 effects and sources, full
// control section, stereo section, four songs), each song given six variations whose lead lines
// grow until the saved text is just under the file limit.
DspPresetDocumentV2 song_preset(std::size_t notes) {
  auto bytes = kivo::base::read_file_capped(KIVO_PRESET_FIXTURE_DIR "/graph_checks_maximal.json", 1 << 20);
  kivo::base::json::Value value = kivo::base::json::parse(bytes.value()).value();
  std::string lead = "c#4";
  for (std::size_t n = 1; n < notes; ++n) lead += " c#4";
  for (auto& song : value["songs"]) {
    kivo::base::json::Value variations = kivo::base::json::Value::array();
    for (int v = 0; v < 6; ++v) {
      variations.push_back({{"id", "v" + std::to_string(v)}, {"label", "V"}, {"chords", "C:4 F:4"}, {"lead", lead}});
    }
    song["variations"] = std::move(variations);
  }
  DspPresetDocumentV2 document = DspPresetDocumentV2::deserialize(value).value();
  document.content_hash = kivo::dsp::encode_preset_canonical(document).value();
  return document;
}

DspPresetDocumentV2 generated_preset() {
  constexpr std::size_t kNearLimitBytes = kivo::dsp::MAX_PRESET_BYTES - 512;
  std::size_t notes = 1;
  while (song_preset(notes + 4).to_saved_text().size() <= kNearLimitBytes) notes += 4;
  return song_preset(notes);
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
