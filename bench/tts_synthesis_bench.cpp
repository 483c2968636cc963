// Cost of the speech engine's synthesis over bare runs of the same graphs, per model family.
//
// Models: the benchmark folders of tests/fixtures/make_tts_models.py --bench (fixed-seed random
// convolutions of realistic widths with each family's contract), loaded through TtsEngine::load.
// Each iteration runs, for a 200-character English text, the family's graphs directly with input
// tensors prepared before timing (the baseline), then `synthesize_speech` of the text, and times
// both. Counters: overhead_ratio = synthesis time / bare time (text front end, tensor building,
// output reading), and the real-time factor of each (seconds of audio per second of work).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "kivo-tts/engine.h"
#include "kivo-tts/supertonic.h"
#include "kivo-core/session.h"
#include "kivo-core/tensors.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kivo;
using namespace kivo::tts;

// Loads one engine per family, builds by hand the graph inputs for a fixed text, and times those
// graph runs and a full synthesis one after the other. spec_for and folder_for decide what is
// loaded; style_runs, piper_runs or supertonic_runs then turn the text into BareRun entries
// holding finished tensors. These entries borrow the engine's sessions, so the engine must outlive
// them. The must helpers abort on a failed step, so the benchmark has no error path of its own.
const std::string kModels = KIVO_TTS_BENCH_MODEL_DIR;
// 200 characters of ordinary English.
const std::string kText =
    "The quick brown fox jumps over the lazy dog while the small voice changer keeps every word clear. "
    "Speech should sound natural, so each sentence is read with care and a steady pace for the listeners.";

// Unwraps a result or ends the process with its message on stderr, so a failed load or run can't
// show up as a fast timing.
template <class T>
T must(base::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    std::abort();
  }
  return std::move(*result);
}
template <class T>
T must(core::RvcResult<T> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text.c_str());
    std::abort();
  }
  return std::move(*result);
}

// Kokoro and Supertonic replace the whole entry made here with one from the catalogue. Kitten and
// Piper keep it and fill in what differs, so the 24,000 Hz default reaches Kitten alone.
TtsModelSpec spec_for(TtsEngineKind kind) {
  TtsModelSpec model_entry{.id = "bench", .engine = kind, .sampleRateHz = 24000};
  switch (kind) {
    case TtsEngineKind::Kokoro:
      // Picked by position: a change in the catalogue's order would load the wrong family's entry
      // here, and likewise for index 1 below.
      model_entry = tts_model_catalogue("")[0];
      break;
    case TtsEngineKind::Supertonic:
      model_entry = tts_model_catalogue("")[1];
      break;
    case TtsEngineKind::Kitten:
      model_entry.artifacts = {{.filename = "model.onnx", .url = "", .sizeBytes = 0, .sha256 = "", .kind = "onnx"}};
      break;
    case TtsEngineKind::Piper:
      model_entry.sampleRateHz = 22050;
      model_entry.artifacts = {{.filename = "voice.onnx", .url = "", .sizeBytes = 0, .sha256 = "", .kind = "onnx"},
                        {.filename = "voice.onnx.json", .url = "", .sizeBytes = 0, .sha256 = "", .kind = "config"}};
      break;
  }
  return model_entry;
}

std::string folder_for(TtsEngineKind kind) { return kModels + "/" + std::string(to_string(kind)); }

// One bare run of a graph with inputs built beforehand.
struct BareRun {
  core::Session* session = nullptr;
  // names[i] belongs to values[i]; run() counts by names, so both lists must have the same length.
  std::vector<std::string> names;
  std::vector<core::Value> values;

  void run() const {
    std::vector<core::NamedValue> inputs;
    for (std::size_t i = 0; i < names.size(); ++i) inputs.push_back({names[i], &values[i]});
    benchmark::DoNotOptimize(must(session->run(inputs)).size());
  }
};

// Kokoro and Kitten differ here in their symbol table and in one closing id. For symbol ids a and
// b the graph gets 0 a b 0 with Kokoro and 0 a b 10 0 with Kitten.
std::vector<BareRun> style_runs(const TtsEngine& engine, bool kitten) {
  const auto tokens = phoneme_tokens(kText);
  const std::string joined = std::accumulate(tokens.begin(), tokens.end(), std::string());
  std::vector<std::int64_t> ids = kitten ? kitten_symbol_ids(joined) : kokoro_symbol_ids(joined);
  ids.insert(ids.begin(), 0);
  if (kitten) ids.push_back(10);
  ids.push_back(0);
  // Taken now because ids is moved into the tensor below and its size can't be relied on
  // afterwards.
  const auto count = static_cast<std::int64_t>(ids.size());
  BareRun run{engine.session.get(), {"input_ids", "style", "speed"}, {}};
  run.values.push_back(must(core::Value::i64(std::move(ids), {1, count})));
  run.values.push_back(must(core::Value::f32(std::vector<float>(256, 0.1f), {1, 256})));
  run.values.push_back(must(core::Value::f32({1.0f}, {1})));
  std::vector<BareRun> runs;
  runs.push_back(std::move(run));
  return runs;
}

// Needs an engine loaded as Piper, since piper_config is dereferenced at once. The sequence is
// start, pad, then each piece followed by a pad, then end: pieces a and b give ^ _ a _ b _ $,
// seven ids if every symbol maps to one.
std::vector<BareRun> piper_runs(const TtsEngine& engine) {
  const PiperConfig& config = *engine.piper_config;
  const auto pad = piper_symbol_ids(config, "_");
  std::vector<std::int64_t> ids = piper_symbol_ids(config, "^");
  ids.insert(ids.end(), pad.begin(), pad.end());
  for (const std::string& token : phoneme_tokens(kText)) {
    for (const std::string& piece : split_piper_phoneme(token)) {
      const auto more = piper_symbol_ids(config, piece);
      ids.insert(ids.end(), more.begin(), more.end());
      ids.insert(ids.end(), pad.begin(), pad.end());
    }
  }
  const auto end = piper_symbol_ids(config, "$");
  ids.insert(ids.end(), end.begin(), end.end());
  const auto count = static_cast<std::int64_t>(ids.size());
  BareRun run{engine.session.get(), {"input", "input_lengths", "scales"}, {}};
  run.values.push_back(must(core::Value::i64(std::move(ids), {1, count})));
  run.values.push_back(must(core::Value::i64({count}, {1})));
  run.values.push_back(must(core::Value::f32({0.667f, 1.0f, 0.8f}, {3})));
  std::vector<BareRun> runs;
  runs.push_back(std::move(run));
  return runs;
}

// Lists the runs in the order duration, encoder, eight estimator steps, vocoder: eleven in all. No
// output is passed on; each graph gets inputs made here, which lets all tensors exist before
// timing starts.
std::vector<BareRun> supertonic_runs(const TtsEngine& engine) {
  const SupertonicModel& model = *engine.supertonic;
  // The first style in the map's order serves all runs, so the model must hold at least one.
  const VoiceStyle& style = model.voice_styles.begin()->second;
  const auto prepared = must(prepare_supertonic_text(model.unicode_indexer, kText, "en"));
  const auto length = static_cast<std::int64_t>(prepared.text_ids.size());
  const auto shape = [](const StyleArray& a) { return std::vector<std::int64_t>(a.dims.begin(), a.dims.end()); };
  // The fixture bundle speaks 0.02 s per text id in frames of base_chunk_size x compress_factor.
  const std::int64_t chunk = std::int64_t{model.base_chunk_size} * model.chunk_compress_factor;
  const std::int64_t channels = std::int64_t{model.latent_dim} * model.chunk_compress_factor;
  // Whole chunks plus one, so even a very short text gets a frame. With 200 ids, 24,000 Hz and a
  // chunk of 2,400 samples: 200 x 0.02 x 24,000 = 96,000, divided by 2,400 is 40, plus 1 gives 41.
  const auto frames = static_cast<std::int64_t>(static_cast<float>(length) * 0.02f * static_cast<float>(model.sample_rate)) / chunk + 1;
  std::vector<BareRun> runs;
  BareRun duration{model.duration_predictor.get(), {"text_ids", "style_dp", "text_mask"}, {}};
  duration.values.push_back(must(core::Value::i64(prepared.text_ids, {1, length})));
  duration.values.push_back(must(core::Value::f32(style.style_dp.values, shape(style.style_dp))));
  duration.values.push_back(must(core::Value::f32(prepared.text_mask, {1, 1, length})));
  runs.push_back(std::move(duration));
  BareRun encoder{model.text_encoder.get(), {"text_ids", "style_ttl", "text_mask"}, {}};
  encoder.values.push_back(must(core::Value::i64(prepared.text_ids, {1, length})));
  encoder.values.push_back(must(core::Value::f32(style.style_ttl.values, shape(style.style_ttl))));
  encoder.values.push_back(must(core::Value::f32(prepared.text_mask, {1, 1, length})));
  runs.push_back(std::move(encoder));
  // Each step has tensors of its own, but only current_step differs, running from 0 to 7 against a
  // total_step of 8.
  for (int step = 0; step < 8; ++step) {
    BareRun estimator{model.vector_estimator.get(),
                      {"noisy_latent", "text_emb", "style_ttl", "latent_mask", "text_mask", "current_step", "total_step"},
                      {}};
    estimator.values.push_back(must(core::Value::f32(std::vector<float>(static_cast<std::size_t>(channels * frames), 0.1f),
                                                     {1, channels, frames})));
    // text_emb is filled with ones in a single channel, since the encoder has not run when the
    // tensors are built.
    estimator.values.push_back(must(core::Value::f32(std::vector<float>(static_cast<std::size_t>(length), 1.0f), {1, 1, length})));
    estimator.values.push_back(must(core::Value::f32(style.style_ttl.values, shape(style.style_ttl))));
    estimator.values.push_back(must(core::Value::f32(std::vector<float>(static_cast<std::size_t>(frames), 1.0f), {1, 1, frames})));
    estimator.values.push_back(must(core::Value::f32(prepared.text_mask, {1, 1, length})));
    estimator.values.push_back(must(core::Value::f32({static_cast<float>(step)}, {1})));
    estimator.values.push_back(must(core::Value::f32({8.0f}, {1})));
    runs.push_back(std::move(estimator));
  }
  BareRun vocoder{model.vocoder.get(), {"latent"}, {}};
  vocoder.values.push_back(must(core::Value::f32(std::vector<float>(static_cast<std::size_t>(channels * frames), 0.1f),
                                                 {1, channels, frames})));
  runs.push_back(std::move(vocoder));
  return runs;
}

void BM_SynthesisOverBareRuns(benchmark::State& state) {
  const auto kind = static_cast<TtsEngineKind>(state.range(0));
  state.SetLabel(std::string(to_string(kind)));
  const TtsEngine engine = must(TtsEngine::load(spec_for(kind), folder_for(kind)));
  // Declared after the engine and so destroyed before it, which the borrowed session pointers rely
  // on.
  const std::vector<BareRun> bare = kind == TtsEngineKind::Supertonic ? supertonic_runs(engine)
                                    : kind == TtsEngineKind::Piper    ? piper_runs(engine)
                                                                      : style_runs(engine, kind == TtsEngineKind::Kitten);
  const std::string voice = kind == TtsEngineKind::Kokoro ? "af_heart" : kind == TtsEngineKind::Supertonic ? "F1" : "";
  for (const BareRun& run : bare) run.run();  // first runs size the runtime's buffers
  // Runs synthesis once outside the timing and keeps the sample count, which audio_s below takes
  // as the same for every iteration.
  const std::size_t samples = must(synthesize_speech(engine, kText, voice, 1.0f, "en")).samples.size();

  Clock::duration bare_time{};
  Clock::duration synthesis_time{};
  for (auto _ : state) {
    // t1 both ends the bare runs and starts the synthesis. speech is freed after t2, so its
    // release isn't counted.
    const auto t0 = Clock::now();
    for (const BareRun& run : bare) run.run();
    const auto t1 = Clock::now();
    auto speech = must(synthesize_speech(engine, kText, voice, 1.0f, "en"));
    benchmark::DoNotOptimize(speech.samples.data());
    const auto t2 = Clock::now();
    bare_time += t1 - t0;
    synthesis_time += t2 - t1;
  }
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  const double synthesis_s = std::chrono::duration<double>(synthesis_time).count();
  // Audio from all iterations together: 48,000 samples at 24,000 Hz over 5 iterations make 10 s.
  const double audio_s =
      static_cast<double>(samples) / static_cast<double>(engine.sample_rate) * static_cast<double>(state.iterations());
  // A value of 1.25 means synthesis took a quarter longer than the bare runs. In the two factors
  // below, above 1 is faster than real time.
  state.counters["overhead_ratio"] = synthesis_s / bare_s;
  state.counters["bare_realtime_factor"] = audio_s / bare_s;
  state.counters["synthesis_realtime_factor"] = audio_s / synthesis_s;
}
// The time the library prints per iteration covers bare runs and synthesis together; the counters
// separate them.
BENCHMARK(BM_SynthesisOverBareRuns)
    ->Arg(static_cast<int>(TtsEngineKind::Kokoro))
    ->Arg(static_cast<int>(TtsEngineKind::Kitten))
    ->Arg(static_cast<int>(TtsEngineKind::Piper))
    ->Arg(static_cast<int>(TtsEngineKind::Supertonic))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
