// The page's .pth converter on a generated checkpoint of about 55 MB (the widths of a real 40 kHz
// voice, half precision, entries deflated) against node's zlib only inflating the same archive's
// entries, both in one run. Each round runs both sides, each in its own node process; the
// iteration time is the converter's, the counters give zlib's time, their ratio (converter /
// zlib) and both sides' peak resident memory.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

namespace {

struct Side {
  double ms = 0;
  double peakMb = 0;
  double baseMb = 0;
};

Side runSide(const char* mode) {
  const std::string command = std::string("cd '") + KIVO_FRONT_END_DIR + "' && node_modules/.bin/vite-node bench-fixtures/rvc-converter/run.ts " + mode + " '" +
                              KIVO_CONVERTER_BENCH_CHECKPOINT + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot start node");
  char line[512];
  Side side;
  double bytes = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, pipe.get()))
    if (std::sscanf(line, "{\"ms\":%lf,\"peakMb\":%lf,\"baseMb\":%lf,\"bytes\":%lf}", &side.ms, &side.peakMb, &side.baseMb, &bytes) == 4) found = true;
  if (!found) throw std::runtime_error(std::string("no result from the ") + mode + " side");
  return side;
}

void BM_ConverterAgainstZlib(benchmark::State& state) {
  double converterMs = 0;
  double zlibMs = 0;
  double converterPeak = 0;
  double zlibPeak = 0;
  double base = 0;
  for (auto _ : state) {
    const Side converter = runSide("convert");
    const Side zlib = runSide("zlib");
    state.SetIterationTime(converter.ms / 1000);
    converterMs += converter.ms;
    zlibMs += zlib.ms;
    converterPeak = std::max(converterPeak, converter.peakMb);
    zlibPeak = std::max(zlibPeak, zlib.peakMb);
    base = converter.baseMb;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["zlib_ms"] = zlibMs / rounds;
  state.counters["ratio"] = converterMs / zlibMs;
  state.counters["converter_peak_mb"] = converterPeak;
  state.counters["zlib_peak_mb"] = zlibPeak;
  state.counters["checkpoint_loaded_mb"] = base;
}
BENCHMARK(BM_ConverterAgainstZlib)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
