// Reading a preset file of the largest chain a version-1 preset allows (64 effects) through
// `parse_any_dsp_preset` (cap, JSON, probe, members, every effect built and its params applied and
// read back, compact re-serialisation, content hash) against `base::json::parse` of the same bytes.
// Both run inside every iteration; the counter x_json_parse is the preset read's time over the bare
// parse's time.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"

namespace {

using Clock = std::chrono::steady_clock;

// 64 effects of eight everyday types, each with its full parameter object, and a stored hash.
std::string generated_preset() {
  static constexpr const char* kTypes[] = {"noise_gate", "compressor", "equalizer", "gain",
                                           "pitch_shift_psola", "chorus", "delay", "limiter"};
  kivo::dsp::DspPresetDocumentV1 document;
  document.document_id = "bench.preset";
  document.revision = 1;
  document.metadata.name = "Sixty-four effects";
  for (const char* type : kTypes) document.compatibility.required_effects.emplace_back(type);
  for (int i = 0; i < 64; ++i) {
    const char* type = kTypes[i % 8];
    document.chain.push_back(kivo::dsp::DspEffectDocument{"fx" + std::to_string(i), type, true,
                                                          kivo::dsp::create_effect(type)->params()});
  }
  document.content_hash = kivo::dsp::preset_content_hash_v1(document).value();
  return document.serialize(kivo::base::json::Layout::kPretty);
}

void BM_ParseAnyDspPreset(benchmark::State& state) {
  const std::string bytes = generated_preset();
  Clock::duration preset_time{};
  Clock::duration parse_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto preset = kivo::dsp::parse_any_dsp_preset(bytes);
    preset_time += Clock::now() - start;
    if (!preset) state.SkipWithError(preset.error().message.c_str());
    benchmark::DoNotOptimize(preset);

    start = Clock::now();
    auto value = kivo::base::json::parse(bytes);
    parse_time += Clock::now() - start;
    benchmark::DoNotOptimize(value);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["x_json_parse"] = std::chrono::duration<double>(preset_time).count() /
                                   std::chrono::duration<double>(parse_time).count();
}
BENCHMARK(BM_ParseAnyDspPreset)->Unit(benchmark::kMillisecond);

}  // namespace
