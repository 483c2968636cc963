// The outside catalogue, in the same run as its baselines:
//  - the first search of a process over a generated snapshot of 25,181 items (about 13 MB): the
//    store's first-use load (strict parse, every item check, the revision digest) plus that search,
//    against a bare strict-JSON parse of the same text. Counter x_bare_parse = load over parse.
//  - one search for "voice 4217" over 50,000 loaded items against a plain substring scan of their
//    search texts for the same words. Counter x_substring_scan = search over scan.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/library/vocarium_catalog/catalog_store.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/sha256.h"

namespace {

namespace fs = std::filesystem;
namespace vocarium = kivo::app::vocarium;
using Clock = std::chrono::steady_clock;

// Writes a catalogue snapshot as text, hands it to a store as its built-in one and times searches
// through that store against simpler work on the same data. Folder gives the store a directory
// whose refresh time is still ahead. The load benchmark makes a new store in each iteration, so
// its search includes the load; the search benchmark loads one store untimed and reuses it. The
// snapshot text has to outlive the settings built from it.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The revision is the SHA-256 of the items array exactly as written, brackets included, so the
// array is finished before the outer object is formatted around it.
std::string snapshot_of(std::size_t count) {
  std::string items = "[";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = fmt::format("Voice {} Ålto", i);
    // The index fills the first and last groups of the id, which keeps ids unique: item 255 gets
    // 000000ff-0000-4000-8000-0000000000ff. Studios repeat every 97 items, so item 100 belongs to
    // Studio 3.
    items += fmt::format(
        R"({}{{"catalogId":"{:08x}-0000-4000-8000-{:012x}","slug":"voice-{}","suggestedName":{},)"
        R"("creator":{{"name":"Studio {}","slug":"studio-{}"}},"framework":{{"family":"rvc","version":"v2"}},)"
        R"("languages":["en","ja"],"license":{{"label":"CC-BY-4.0","url":null}},)"
        R"("pageUrl":"https://voices.example/models/voice-{}","import":{{"state":"ready","reasonCode":null}},)"
        R"("searchText":"{}"}})",
        i ? "," : "", i, i, i, kivo::base::json::quote(name), i % 97, i % 97, i,
        vocarium::normalize_catalog_text(name + fmt::format(" studio {} trained on clean speech with breathy and "
                                                            "bright timbre for singing and talking",
                                                            i % 97)));
  }
  items += "]";
  return fmt::format(R"({{"schemaVersion":1,"revision":"{}","generatedAt":"2026-12-01T00:00:00.000Z","itemCount":{},"items":{}}})",
                     kivo::base::sha256_hex(kivo::base::sha256(items)), count, items);
}

// The process id in the name keeps parallel runs apart, and the destructor deletes the folder with
// whatever was left in it.
struct Folder {
  Folder() {
    path = fs::temp_directory_path() / fmt::format("kivo-vocarium-bench-{}", ::getpid());
    fs::create_directories(path);
    // Not due: the bench measures no network.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // One hour ahead: at 1,000 s the file says 4600. The temporary stream closes at the end of the
    // statement, so the file is complete before a search starts.
    std::ofstream(path / "refresh-state.json") << fmt::format(R"({{"nextCheckAt":{}}})", now.count() + 3600);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

vocarium::CatalogSearchSettings settings_with(std::string_view snapshot) {
  return vocarium::CatalogSearchSettings{
      .network = vocarium::CatalogNetwork{.catalog_host = "", .site_host = "voices.example"}, .builtin_snapshot = snapshot};
}

void BM_FirstUseLoadOfTheBuiltInSnapshot(benchmark::State& state) {
  const std::string snapshot = snapshot_of(25'181);
  const Folder folder;
  Clock::duration load{}, parse{};
  for (auto _ : state) {
    vocarium::CatalogStore store;
    auto start = Clock::now();
    auto page = vocarium::search_vocarium_catalog(store, settings_with(snapshot), folder.path, {});
    if (!page) state.SkipWithError(std::string(page.error()).c_str());
    benchmark::DoNotOptimize(page);
    load += Clock::now() - start;

    start = Clock::now();
    // The parsed value is destroyed within this statement, so its release counts as parse time.
    benchmark::DoNotOptimize(kivo::base::json::parse(
        snapshot, kivo::base::json::ReadOptions(kivo::base::json::DuplicateKeys::kRefuse)));
    parse += Clock::now() - start;
  }
  state.counters["bytes"] = static_cast<double>(snapshot.size());
  state.counters["x_bare_parse"] = seconds(load) / seconds(parse);
}
BENCHMARK(BM_FirstUseLoadOfTheBuiltInSnapshot)->Unit(benchmark::kMillisecond);

void BM_SearchOverFiftyThousandItems(benchmark::State& state) {
  const std::string snapshot = snapshot_of(50'000);
  const Folder folder;
  vocarium::CatalogStore store;
  const auto settings = settings_with(snapshot);
  // This untimed search loads the store; the scan below reads store.snapshot directly and depends
  // on it.
  if (!vocarium::search_vocarium_catalog(store, settings, folder.path, {})) state.SkipWithError("load failed");
  Clock::duration search{}, scan{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto page = vocarium::search_vocarium_catalog(store, settings, folder.path, {.query = "Voice 4217"});
    benchmark::DoNotOptimize(page);
    search += Clock::now() - start;

    start = Clock::now();
    std::size_t hits = 0;
    for (const auto& item : store.snapshot->items) {
      // Both words may occur anywhere in the text. The digits 4217 appear in 15 of the 50,000
      // indices: 4217, 14217 to 44217 in steps of 10,000, and 42170 to 42179.
      hits += item.search_text.find("voice") != std::string::npos && item.search_text.find("4217") != std::string::npos;
    }
    benchmark::DoNotOptimize(hits);
    scan += Clock::now() - start;
  }
  state.counters["x_substring_scan"] = seconds(search) / seconds(scan);
}
BENCHMARK(BM_SearchOverFiftyThousandItems)->Unit(benchmark::kMillisecond);

}  // namespace
