// Loading and saving a full settings document (every section filled, a lab draft with its source
// preset) against the bare steps underneath: `read_file_capped` + `json::parse` of the same bytes,
// and `write_file_atomic` of the same bytes. Counters: x_read_parse = load time over bare read and
// parse time, x_write_atomic = save time over bare atomic write time, both from the same run.

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/base/config/app_config.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds the document that is saved and loaded. Its values are fixed, so every run handles the
// same content, and the loops give it enough entries for the per-entry work to show.
kivo::app::AppConfig full_config() {
  kivo::app::AppConfig config;
  config.audio.input_device = "USB Microphone";
  config.audio.output_device = "CABLE Input (VB-Audio Virtual Cable)";
  config.audio.preferred_monitor_device = "Headphones";
  config.audio.scene_id = "rain";
  config.audio.scene_volume_db = -12.5;
  config.voice.last_model_path = "/home/user/.local/share/daze.marlquist.app/models/voice.onnx";
  config.voice.gpu_adapter_identity = kivo::app::GpuHardwareIdentity{4318, 8708, "GPU"};
  for (int preset = 0; preset < 20; ++preset) {
    for (int param = 0; param < 8; ++param) {
      // Indexing creates a preset's entry at its first parameter and then adds to it, ending with
      // 20 presets of 8 values, 160 numbers in all, from 0 to 0.7 in each preset.
      config.voice.dsp_calibration["preset " + std::to_string(preset)]["param_" + std::to_string(param)] = 0.1 * param;
    }
  }
  config.ui.window_behavior.tray_labels = kivo::app::TrayLabels{"Open", "Settings", "Quit"};
  kivo::app::LabDraftSnapshot draft;
  kivo::dsp::DspPresetDocumentV1 source;
  source.document_id = "bench.preset";
  source.revision = 1;
  source.metadata.name = "Bench";
  for (int i = 0; i < 16; ++i) {
    const std::string id = "fx" + std::to_string(i);
    kivo::base::json::Value params{{"gain_db", -1.5 * i}, {"mix", 0.25}};
    source.chain.push_back({id, "gain", true, params});
    // The draft gets the same effects as its source preset, with gains from 0 down to -22.5 dB. As
    // `lab.effects` takes them too, the document holds the chain of 16 three times.
    draft.effects.push_back({id, "gain", true, params});
  }
  // Assigned only after the loop, since the draft takes the source as it stands at this point;
  // effects added to `source` later would not reach it.
  draft.source_document = source;
  config.lab.effects = draft.effects;
  config.lab.draft = draft;
  return config;
}

void BM_SettingsLoadAndSave(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("kivo-settings-bench-" + kivo::base::uuid_v4());
  fs::create_directories(folder);
  const fs::path path = folder / "config.json";
  // The bare write has a file of its own, so it never replaces the one that the load and the bare
  // read open.
  const fs::path bare = folder / "bare.json";
  const kivo::app::AppConfig config = full_config();
  if (!config.save_to(path)) state.SkipWithError("save failed");
  // These are the bytes that `save_to` produced, so the bare write handles the same content as a
  // real save. The read needs the saved file, and `value()` throws if it failed.
  const std::string bytes = kivo::base::read_file_capped(path, kivo::app::CONFIG_READ_LIMIT).value();

  // Each iteration runs the four steps once and in the same order, adding to one sum per step. The
  // sums therefore cover equal numbers of calls and can be divided directly.
  Clock::duration load{}, read_parse{}, save{}, write{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(kivo::app::AppConfig::load_from(path));
    load += Clock::now() - start;

    // Reads the same file under the same size limit as the setup did, so what the load costs
    // beyond this pair is its own work on the parsed document.
    start = Clock::now();
    auto read = kivo::base::read_file_capped(path, kivo::app::CONFIG_READ_LIMIT);
    benchmark::DoNotOptimize(kivo::base::json::parse(*read));
    read_parse += Clock::now() - start;

    start = Clock::now();
    benchmark::DoNotOptimize(config.save_to(path));
    save += Clock::now() - start;

    start = Clock::now();
    benchmark::DoNotOptimize(kivo::base::write_file_atomic(bare, bytes, 0600));
    write += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["bytes"] = static_cast<double>(bytes.size());
  // A load of 3 ms against 2 ms for the bare read and parse gives 1.5, meaning half as much again
  // on top of the bare steps.
  state.counters["x_read_parse"] = seconds(load) / seconds(read_parse);
  state.counters["x_write_atomic"] = seconds(save) / seconds(write);
  fs::remove_all(folder);
}
BENCHMARK(BM_SettingsLoadAndSave)->Unit(benchmark::kMillisecond);

}  // namespace
