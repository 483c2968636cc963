// Listing the effect preset library (`collect_dsp_presets`: list the folders, read and parse every
// file, convert the voice files, build the graph presets' faces, read the tombstones, merge and sort)
// over 525 preset files: 200 version-1 and 100 graph documents in the user store, 100 voice files in
// the older user folder and 100 factory voice files, 25 of them with a graph overlay. The baseline,
// timed in the same iteration, reads the same files and runs `parse_any_dsp_preset` on each. Run with
// repetitions; the median rows carry x_read_and_parse, the listing's time over the baseline's.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_store.h"
#include "kivo-base/files.h"
#include "kivo-base/uuid.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_parse.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Creates the parent folders first, so callers can name a path in a folder that does not exist
// yet.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it back.
  std::ofstream(path, std::ios::binary) << text;
}

// Doubled braces are literal JSON braces to fmt; single pairs take the arguments. The shift cycles
// through -6 to 5 semitones: index 17 gives 17 % 12 - 6 = -1.
std::string voice_text(int index) {
  return fmt::format(
      R"({{"name":"Voice {}","icon":"x","tags":["a","b"],"effects":[)"
      R"({{"type":"pitch_shift","enabled":true,"params":{{"semitones":{}}}}},)"
      R"({{"type":"chorus","enabled":true,"params":{{"rate":1.5,"depth":0.3,"mix":0.25}}}},)"
      R"({{"type":"reverb","enabled":true,"params":{{"room_size":0.5,"damping":0.5,"mix":0.2}}}}]}})",
      index, index % 12 - 6);
}

// A serial root "s" that names its children "c" and "g" by id, so those ids must match the nodes
// listed after it. The gain runs from 0 down to -9 dB: index 13 gives -3.
std::string graph_text(const std::string& id, int index) {
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"Graph {}"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":["gain","chorus"]}},)"
      R"("graph":{{"root":"s","nodes":[{{"kind":"serial","id":"s","children":["c","g"]}},)"
      R"({{"kind":"effect","id":"c","type":"chorus","params":{{"rate":1.5,"depth":0.3,"mix":0.3}}}},)"
      R"({{"kind":"effect","id":"g","type":"gain","params":{{"gain_db":{}}}}}]}}}})",
      id, index, -(index % 10));
}

// Owns the folder tree on disk for one benchmark run: the constructor fills it and the destructor
// deletes it. `dirs` tells the listing where to look, while `files` gives the baseline the same
// files one by one.
struct Library {
  fs::path root;
  kivo::app::DspPresetDirs dirs;
  std::vector<fs::path> files;

  // The fresh UUID keeps this tree apart from that of another run in the same temporary folder.
  Library() : root(fs::temp_directory_path() / ("kivo-presets-bench-" + kivo::base::uuid_v4())) {
    dirs.user_dir = root / "data" / "dsp-presets" / "v1";
    dirs.tombstones_dir = root / "data" / "dsp-presets" / "tombstones";
    dirs.legacy_dirs = {root / "data" / "presets"};
    dirs.factory_dirs = {root / "share" / "presets"};
    // These voices are imported and serialized as documents first, unlike the raw voice text
    // written to the older user folder and the factory folder below.
    for (int index = 0; index < 200; ++index) {
      auto legacy = kivo::dsp::LegacyVoicePreset::deserialize(voice_text(index));
      if (!legacy) throw std::runtime_error(legacy.error().message);
      auto document = kivo::dsp::import_legacy_voice_preset(*legacy, fmt::format("user-voice-{}", index), "1.0.0");
      if (!document) throw std::runtime_error(document.error().message);
      add(dirs.user_dir / fmt::format("user-voice-{}.json", index),
          document->serialize(kivo::base::json::Layout::kPretty));
    }
    for (int index = 0; index < 100; ++index) {
      add(dirs.user_dir / fmt::format("user-graph-{}.json", index), graph_text(fmt::format("user-graph-{}", index), index));
      add(dirs.legacy_dirs.front() / fmt::format("old-voice-{}.json", index), voice_text(index));
      add(dirs.factory_dirs.front() / fmt::format("factory-voice-{}.json", index), voice_text(index + 100));
    }
    // Each overlay shares its file name with a factory voice one folder up, but carries a document
    // id of its own.
    for (int index = 0; index < 25; ++index) {
      add(dirs.factory_dirs.front() / "graph" / fmt::format("factory-voice-{}.json", index),
          graph_text(fmt::format("factory-graph-{}", index), index));
    }
  }
  ~Library() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code error;
    fs::remove_all(root, error);
  }
  // Every file has to be written through here, or the baseline would read fewer files than the
  // listing finds.
  void add(const fs::path& path, const std::string& text) {
    write_file(path, text);
    files.push_back(path);
  }
};

void BM_CollectDspPresets(benchmark::State& state) {
  // Built before the loop, so writing the files counts towards neither time.
  const Library library;
  kivo::dsp::GuardedCarrierRegistry carriers;
  kivo::dsp::SongLibrary songs;
  // Holds the address of `carriers`, which must therefore outlive it.
  kivo::app::FactoryAssets assets{&carriers, songs};
  Clock::duration collect_time{};
  Clock::duration baseline_time{};
  std::size_t listed = 0;
  std::string first_issue;
  for (auto _ : state) {
    auto start = Clock::now();
    auto collected = kivo::app::collect_dsp_presets(library.dirs, assets);
    // The clock stops before the result is inspected; `collected` itself is freed at the end of
    // the iteration, outside both timed spans.
    collect_time += Clock::now() - start;
    listed = collected.presets.size();
    if (!collected.issues.empty()) first_issue = collected.issues.front().fileName + ": " + collected.issues.front().message;
    benchmark::DoNotOptimize(collected);

    start = Clock::now();
    for (const fs::path& path : library.files) {
      auto bytes = kivo::base::read_file_capped(path, kivo::app::kPresetFileReadCap);
      // A failed read is parsed as empty text, so the baseline goes on to the next file.
      auto parsed = kivo::dsp::parse_any_dsp_preset(bytes.value_or(std::string()));
      benchmark::DoNotOptimize(parsed);
    }
    baseline_time += Clock::now() - start;
  }
  // 200 + 100 + 100 + 100 = 500 presets from 525 files, as the 25 overlays add no entries of their
  // own. A different count in the last iteration, or an issue in any, marks the run as failed.
  if (listed != 500 || !first_issue.empty()) {
    state.SkipWithError(fmt::format("{} presets listed; {}", listed, first_issue).c_str());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["collect_ms"] = std::chrono::duration<double, std::milli>(collect_time).count() / iterations;
  state.counters["read_and_parse_ms"] = std::chrono::duration<double, std::milli>(baseline_time).count() / iterations;
  state.counters["files"] = static_cast<double>(library.files.size());
  state.counters["listed"] = static_cast<double>(listed);
  // Both totals cover the same iterations, so the count cancels out: 30 ms against 20 ms gives
  // 1.5.
  state.counters["x_read_and_parse"] = std::chrono::duration<double>(collect_time).count() /
                                       std::chrono::duration<double>(baseline_time).count();
}
BENCHMARK(BM_CollectDspPresets)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
