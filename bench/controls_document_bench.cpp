// The controls document at its largest: 256 combinations, each with a DSP snapshot, padded to
// just under 1 MiB. load_voice_controls (capped read, strict parse, the record readers and the
// validation) against a bare strict parse of the same bytes, and ControlsDocument::serialize
// against the pretty writer of the same document as a stored value. Counters: x_load_over_parse
// and x_serialize_over_pretty, both from the same run.

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/live/voice_controls/controls_document.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kivo::app;

ControlsDocument largest_document() {
  ControlsDocument document;
  for (int i = 0; i < 256; ++i) {
    SavedCombination combination;
    combination.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    combination.name = fmt::format("Combination {}", i);
    combination.selection.ai = {LayerMode::kSelect, AiVoice{AiVoice::Engine::kRvc, "voice"}};
    combination.selection.dsp = {LayerMode::kSelect, std::string("preset")};
    combination.tuning = VoiceTuning{i % 50, -(i % 200)};
    SavedDsp snapshot;
    snapshot.preset.name = "Preset";
    snapshot.preset.tags = {"a", "b"};
    for (int e = 0; e < 8; ++e) {
      kivo::base::json::Value params{{"gain_db", -1.5 * e}, {"mix", 0.25}, {"mode", "soft"}};
      snapshot.preset.effects.push_back({fmt::format("fx{}", e), "gain", true, params});
    }
    snapshot.stereo_enabled = true;
    snapshot.stereo_delay_ms = 15.0f;
    snapshot.stereo_width = 0.75f;
    combination.dsp_snapshot = snapshot;
    document.combinations[combination.id] = combination;
  }
  // Pads every description alike so that the whole text is just under 1 MiB.
  const std::size_t bare = document.serialize().value().size();
  const std::size_t pad = (kVoiceControlsByteLimit - 4096 - bare) / document.combinations.size();
  for (auto& [id, combination] : document.combinations) combination.dsp_snapshot->preset.description.assign(pad, 'd');
  return document;
}

void BM_ControlsDocumentLoadAndWrite(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("kivo-controls-bench-" + kivo::base::uuid_v4());
  fs::create_directories(folder);
  const fs::path path = folder / "voice-controls-v1.json";
  const ControlsDocument document = largest_document();
  const std::string text = document.serialize().value();
  if (text.size() > kVoiceControlsByteLimit) state.SkipWithError("document over 1 MiB");
  if (!kivo::base::write_file_atomic(path, text, 0600)) state.SkipWithError("write failed");
  const kivo::base::json::Value stored = kivo::base::json::parse(text).value();
  if (!load_voice_controls(path)) state.SkipWithError("load failed");

  Clock::duration load{}, parse{}, serialize{}, pretty{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(load_voice_controls(path));
    load += Clock::now() - start;

    start = Clock::now();
    benchmark::DoNotOptimize(
        kivo::base::json::parse(text, kivo::base::json::ReadOptions(kivo::base::json::DuplicateKeys::kRefuse)));
    parse += Clock::now() - start;

    start = Clock::now();
    benchmark::DoNotOptimize(document.serialize());
    serialize += Clock::now() - start;

    start = Clock::now();
    benchmark::DoNotOptimize(kivo::base::json::write_pretty(stored));
    pretty += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["x_load_over_parse"] = seconds(load) / seconds(parse);
  state.counters["x_serialize_over_pretty"] = seconds(serialize) / seconds(pretty);
  fs::remove_all(folder);
}
BENCHMARK(BM_ControlsDocumentLoadAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace
