// Mic-to-virtual-microphone latency of the real program, per voice mode, on a sound server set up
// as a desktop's, measured on the rig of desktop_voice_rig.h: the built kivo-daze with a fresh
// profile on a private display, a private server started as a user's session starts it (its
// default script and defaults), "Kivo Test Mic" as the microphone, our cable loaded as its
// installer loads it, and one recording of the microphone, the virtual microphone and the
// server's own module-loopback into a cable of our cable's shape (a sink the program does not
// use, so the program's own monitor route into the default sink cannot reach that channel). The
// three channels share one clock; before the modes run, the recorder's own skew between channels
// is measured with the server's loopback on two channels at once, printed and subtracted.
//
// The modes: the dry passthrough (the fresh profile's voice, noise suppression off), one factory
// preset per pitch method (Deep Voice: pitch_shift, Bounty Hunter: formant_shift, Chord Singer:
// harmonizer, Robot: robotifier) and the fast voice, the generated bench bundle installed as a voice
// copy that comes with the program (see install_program); then the High Quality voice at each of the
// window's response modes, the program started again with that mode saved (see
// prepare_high_quality for the core models and the voice, and the rows' own comment for how a
// block's latency is taken). Bursts of a 200 Hz square wave are played into the mic sink; an onset
// is a burst's first sample at a quarter of the channel's peak (for the High Quality voice, the
// bursts ride on a quieter continuous carrier and the voice's onset is where a louder block begins).
//
// Per mode: `latency_ms` (mic -> virtual microphone), `loopback_ms` (mic -> the server's
// module-loopback, in the same recording), `added_ms` = latency - loopback, the label the
// window shows for that mode (read from its English catalogue), added / label, and `floor_ms`:
// what the engine's own numbers add for that mode (the capture frame, the output queue's fill
// target, the fast voice's input block, and the preset's effects' own latency as they report it
// with the chain's lookahead limiter behind them);
// for the High Quality rows `expected_ms` in its place: the response mode's block + one inference
// + the crossfade. Each mode then plays a steady tone under load (KIVO_MODE_DROPOUT_SECONDS, 30 s
// by default) and counts its own defects as voice_dropouts_bench does; each server ends with its
// table, which KIVO_MODE_LATENCY_TABLE names a file for.
//
// BM_ModeLatencyStarts measures the dry voice and Robot again across many starts of the program
// (rounds of four; KIVO_MODE_LATENCY_ROUNDS), each with the loopback in the same recording: how far
// the latency moves from one start to the next and within a start (see its comment).
//
// KIVO_MODE_LATENCY_MODES limits the run to the modes it names (see mode_wanted); KIVO_BENCH_PROGRAM
// runs another build's kivo-daze on the same rig (desktop_voice_rig.h's install_program), and
// KIVO_BENCH_BASELINE_PROGRAM runs one beside this build's in BM_ModeLatencyStarts, round by round.
//
// Arguments: 0 PulseAudio, 1 PipeWire (the program's streams are PipeWire's own; the rig's tools
// use pipewire-pulse). Each runs once.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/inference/core_models/core_models.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/tests/full_size_model_files.h"
#include "desktop_voice_rig.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "platform/picked_files.h"
#include "kivo-core/pipeline.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_factory.h"

namespace {

using namespace kivo_bench_rig;

constexpr float kClickLevel = 0.5f;
constexpr float kOnsetLevel = 0.05f;

std::vector<float> click_train(int clicks, int spacing_frames, int lead_frames) {
  std::vector<float> signal(static_cast<std::size_t>(lead_frames + clicks * spacing_frames + kRate / 2), 0.0f);
  // 40 ms bursts of a 200 Hz square wave: an onset every voice mode passes (a lone 1 ms click is
  // what the pitch methods' analysis windows spread below any threshold).
  for (int k = 0; k < clicks; ++k) {
    for (int i = 0; i < kRate / 25; ++i) {
      signal[static_cast<std::size_t>(lead_frames + k * spacing_frames + i)] =
          kClickLevel * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * i / kRate) >= 0 ? 1.0 : -1.0);
    }
  }
  return signal;
}

// The High Quality rows' input: the same bursts riding on a continuous voice, a 200 Hz square
// wave at kCarrierLevel from the first sample to the last, so that the voice never pauses and
// every block after the first follows a sounding one, as in continuous speech.
constexpr float kCarrierLevel = 0.05f;
std::vector<float> bursts_on_carrier(int clicks, int spacing_frames, int lead_frames) {
  std::vector<float> signal = click_train(clicks, spacing_frames, lead_frames);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    if (signal[i] == 0.0f) {
      signal[i] = kCarrierLevel * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / kRate) >= 0
                                                         ? 1.0
                                                         : -1.0);
    }
  }
  return signal;
}

// Where the bursts begin: the first sample of each that reaches a quarter of the channel's peak
// (at least kOnsetLevel), since an effect may change a burst's level. With `quiet_frames`, only a
// sample after that many quiet ones begins a burst (a converted block may sound for longer than
// half a spacing).
std::vector<std::size_t> onsets(const std::vector<float>& channel, int spacing_frames, std::size_t quiet_frames = 0) {
  std::vector<std::size_t> found;
  float peak = 0.0f;
  for (const float v : channel) peak = std::max(peak, std::fabs(v));
  const float level = std::max(kOnsetLevel, 0.25f * peak);
  std::optional<std::size_t> last_loud;
  for (std::size_t i = 0; i < channel.size(); ++i) {
    if (std::fabs(channel[i]) < level) continue;
    const bool after_quiet = !last_loud || i - *last_loud > quiet_frames;
    last_loud = i;
    if (quiet_frames > 0 && !after_quiet) continue;
    found.push_back(i);
    if (quiet_frames == 0) i += static_cast<std::size_t>(spacing_frames) / 2;
  }
  return found;
}

// The delays in milliseconds from the onsets of `from` to the first onset of `to` within one click
// spacing after each, in click order; clicks with no arrival are left out.
std::vector<double> delays_ms(const Recording& recording, int from, int to, int spacing_frames,
                              std::size_t quiet_frames = 0) {
  const auto starts = onsets(recording.channels[static_cast<std::size_t>(from)], spacing_frames);
  const auto arrivals = onsets(recording.channels[static_cast<std::size_t>(to)], spacing_frames, quiet_frames);
  std::vector<double> delays;
  constexpr std::size_t kEarlyFrames = kRate / 200;  // the channels' own skew may put one a little ahead
  for (const std::size_t start : starts) {
    const auto arrival = std::find_if(arrivals.begin(), arrivals.end(), [&](std::size_t t) {
      return t + kEarlyFrames >= start && t < start + static_cast<std::size_t>(spacing_frames);
    });
    if (arrival != arrivals.end()) {
      delays.push_back((static_cast<double>(*arrival) - static_cast<double>(start)) * 1000.0 / kRate);
    }
  }
  return delays;
}

// The level of a steady tone around each sample: the largest magnitude within half a period of
// 440 Hz either side, every kEnvelopeStep samples.
constexpr std::size_t kEnvelopeStep = 24;
std::vector<float> envelope(const std::vector<float>& channel) {
  constexpr std::size_t kHalf = kRate / 440 / 2 + 1;
  std::vector<float> out(channel.size() / kEnvelopeStep, 0.0f);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::size_t at = k * kEnvelopeStep;
    const std::size_t from = at > kHalf ? at - kHalf : 0;
    const std::size_t to = std::min(channel.size(), at + kHalf + 1);
    float peak = 0.0f;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(channel[i]));
    out[k] = peak;
  }
  return out;
}

// The High Quality voice's answer to bursts on the carrier: per burst of `from` (in order), the
// delay in milliseconds to where the first louder block on `to` begins. The voice plays each
// block at one level, and a louder block comes in through the crossfade that joins it to the
// carrier's block before it: its level rises from the carrier's to its own between a tenth and
// nine tenths of the crossfade (the raised-cosine windows of crossfade.cpp), through the middle
// of the two levels at half the crossfade. The block begins half a crossfade before that middle:
// the first sample of the louder block, the sample a continuous voice hears the block's content
// from (blended with the same stretch of the block before, which the carrier keeps at its own
// level). The carrier's level is the median level over the `carrier_frames` before the first
// burst begins on `from` (the input must lead with the carrier alone for longer than the voice's
// latency and a block more); a block counts as louder 15 % above it.
// Bursts with no louder block within a spacing are left out.
struct CarrierRise {
  std::vector<double> delays_ms;
  float carrier = 0;
  std::vector<float> raised;  // each found block's level over the carrier's
};
CarrierRise rises_on_carrier(const Recording& recording, int from, int to, int spacing_frames, double crossfade_frames,
                             std::size_t carrier_frames) {
  CarrierRise found;
  const auto starts = onsets(recording.channels[static_cast<std::size_t>(from)], spacing_frames);
  if (starts.empty()) return found;
  const std::vector<float> level = envelope(recording.channels[static_cast<std::size_t>(to)]);
  std::vector<float> quiet;
  const std::size_t quiet_from = starts.front() > carrier_frames ? starts.front() - carrier_frames : 0;
  for (std::size_t k = quiet_from / kEnvelopeStep; k < std::min(level.size(), starts.front() / kEnvelopeStep); ++k) {
    quiet.push_back(level[k]);
  }
  if (quiet.empty()) return found;
  std::nth_element(quiet.begin(), quiet.begin() + static_cast<std::ptrdiff_t>(quiet.size() / 2), quiet.end());
  found.carrier = quiet[quiet.size() / 2];
  if (!(found.carrier > kOnsetLevel / 10)) return found;
  const float louder = 1.15f * found.carrier;
  const std::size_t ramp = static_cast<std::size_t>(crossfade_frames) / kEnvelopeStep;
  constexpr std::size_t kEarlyFrames = kRate / 200;  // the channels' own skew may put one a little ahead
  for (const std::size_t start : starts) {
    const std::size_t first = (start > kEarlyFrames ? start - kEarlyFrames : 0) / kEnvelopeStep;
    const std::size_t last = std::min(level.size(), (start + static_cast<std::size_t>(spacing_frames)) / kEnvelopeStep);
    std::size_t k = first;
    while (k < last && level[k] < louder) ++k;
    if (k >= last || k + ramp >= level.size()) continue;
    // The block's own level, past the crossfade; the middle, searched back from where it was louder.
    const float own = level[k + ramp];
    const float middle = 0.5f * (found.carrier + own);
    std::size_t m = k;
    while (m > first && level[m - 1] >= middle) --m;
    while (m < k + ramp && level[m] < middle) ++m;
    const double begins = static_cast<double>(m * kEnvelopeStep) - crossfade_frames / 2.0;
    found.delays_ms.push_back((begins - static_cast<double>(start)) * 1000.0 / kRate);
    found.raised.push_back(own / found.carrier);
  }
  return found;
}

// The median of delays_ms; none without any. `matched` receives how many clicks were found.
std::optional<double> median_delay_ms(const Recording& recording, int from, int to, int spacing_frames,
                                      std::size_t* matched) {
  std::vector<double> delays = delays_ms(recording, from, to, spacing_frames);
  *matched = delays.size();
  if (delays.empty()) return std::nullopt;
  std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2), delays.end());
  return delays[delays.size() / 2];
}


// The recorder's own skew between the virtual microphone's channel and the loopback's: the
// server's loopback fed to both channels for one recording of bursts, printed; none when the
// recording showed no bursts. The extra feed is taken down again.
std::optional<double> recorder_skew_ms(DesktopServer& server, const fs::path& dir, const std::string& kind) {
  std::vector<std::string> alignment;
  feed_channel(server, kReferenceCableSource, false, kVoiceChannel, "align", alignment);
  std::this_thread::sleep_for(2s);
  const int spacing = kRate / 4;
  const auto recording = record_while_playing(server, dir, click_train(20, spacing, kRate));
  for (auto it = alignment.rbegin(); it != alignment.rend(); ++it) server.unload(*it);
  std::size_t matched = 0;
  std::size_t matched_mic = 0;
  const auto on_voice =
      recording ? median_delay_ms(*recording, kMicChannel, kVoiceChannel, spacing, &matched) : std::nullopt;
  const auto on_loopback =
      recording ? median_delay_ms(*recording, kMicChannel, kLoopbackChannel, spacing, &matched_mic) : std::nullopt;
  if (!on_voice || !on_loopback) return std::nullopt;
  std::printf("%s alignment: the server's loopback on both channels %.2f / %.2f ms, skew %.2f ms (%zu, %zu clicks)\n",
              kind.c_str(), *on_voice, *on_loopback, *on_voice - *on_loopback, matched, matched_mic);
  return *on_voice - *on_loopback;
}

struct Mode {
  std::string name;
  Value target;        // the voice to select; null for the dry passthrough
  double label_ms;     // the added latency the window's mode table promises
  std::string label;
  int spacing_frames;  // longer than the mode's latency
  int clicks;
  double floor_ms;     // what the design's own values add (see the constants below)
};

// The engine's own numbers for the added latency's floor: the 10 ms capture frame and the output
// queue's fill target (20 ms for the effects voice; for the fast voice a fixed 40 ms plus the same
// 20 ms, less the 10 ms of the sound server's buffer that output_latency.cpp counts inside it),
// and the fast voice's 40 ms input block (640 samples at 16 kHz).
constexpr double kCaptureFrameMs = 10.0;
constexpr double kEffectsFillTargetMs = 20.0;
constexpr double kFastVoiceFillTargetMs = 40.0 + 20.0 - 10.0;
constexpr double kFastVoiceBlockMs = 40.0;

// The algorithmic latency of a factory preset's enabled effects at kRate, in milliseconds, as the
// effects report it once they ran a block, and of the lookahead limiter the chain puts after them
// when the preset has no limiter of its own (5 ms; the dry voice has none); none when the preset
// cannot be read.
std::optional<double> preset_latency_ms(const std::string& file_name) {
  const fs::path file = fs::path(KIVO_DAZE_EXECUTABLE).parent_path().parent_path() / "share" / "kivo-daze" / "presets" /
                        file_name;
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto preset = kivo::base::json::parse(text);
  if (!preset || !preset->is_object() || !preset->contains("effects")) return std::nullopt;
  std::uint64_t samples = 0;
  std::vector<float> block(static_cast<std::size_t>(kRate / 100), 0.0f);
  bool limited = false;
  for (const Value& entry : (*preset)["effects"]) {
    if (!entry.value("enabled", true)) continue;
    const std::string type = entry.value("type", "");
    limited = limited || type == "limiter" || type == "true_peak_limiter";
    auto effect = kivo::dsp::create_effect(type);
    if (!effect) return std::nullopt;
    if (entry.contains("params") && !effect->set_params(entry["params"])) return std::nullopt;
    effect->process(block, kRate);
    samples += effect->latency_samples();
  }
  if (!limited) {
    auto protection = kivo::dsp::create_effect("limiter");
    if (!protection) return std::nullopt;
    protection->process(block, kRate);
    samples += protection->latency_samples();
  }
  return static_cast<double>(samples) * 1000.0 / kRate;
}

// The response modes the window offers a High Quality voice, fastest first, as
// app/frontend/ai/responseModes.ts gives them: the block (samples at 16 kHz), the extra context
// and the crossfade (samples at the voice's rate).
struct ResponseMode {
  const char* name;
  std::uint32_t block;
  std::uint32_t extra;
  std::uint32_t crossfade;
};
constexpr ResponseMode kResponseModes[] = {
    {"Minimum delay", 2048, 8192, 1024}, {"Very fast", 3072, 8192, 2048}, {"Responsive", 4096, 4096, 2048},
    {"Balanced", 6144, 4096, 4096},      {"Stable", 8192, 4096, 4096},    {"Smooth", 10240, 4096, 4096},
    {"Maximum stability", 16384, 4096, 2048},
};
constexpr double kVoiceRate = 48000.0;   // the bench voice's samplingRate
constexpr double kSolaSearchMs = 12.0;   // the crossfade's search range
constexpr int kHighQualityBursts = 12;   // one per twelfth of a block (see the High Quality rows)

// The profile's High Quality set-up: the core models where a user places them, at the published
// files' sizes (the real-width content encoder of the bench and the RMVPE-contract fixture, grown
// as app/tests/full_size_model_files.h grows them), and the bench's voice imported into the
// library by the library's own import (the probe's facts given for the file, which is the bench
// voice's graph). Its voice id; none on a failure, printed.
std::optional<std::string> prepare_high_quality(const fs::path& executable, const fs::path& home) {
  const kivo::platform::Paths paths = profile_paths(executable, home);
  const auto models = kivo::app::app_models_dir(paths);
  if (!models) {
    std::printf("High Quality: %s\n", models.error().c_str());
    return std::nullopt;
  }
  for (const kivo::app::CoreModel& row : kivo::app::CORE_MODELS) {
    if (!row.required_by_default) continue;
    const fs::path source = row.filename == "contentvec.onnx"
                                ? fs::path(KIVO_CORE_BENCH_MODEL_DIR) / "bench_contentvec.onnx"
                                : fs::path(KIVO_CORE_FIXTURE_DIR) / "rmvpe_constant.onnx";
    auto written = kivo::app::testing::write_full_size_onnx(source, *models / row.filename, row.expected_size);
    if (!written) {
      std::printf("High Quality: %s\n", written.error().c_str());
      return std::nullopt;
    }
  }
  const kivo::app::CustomVoiceProbe probe = [](const std::string&) {
    return std::expected<kivo::core::WorkerModelInfo, std::string>(kivo::core::WorkerModelInfo{.sample_rate = 48000,
                                                                                               .is_half = false,
                                                                                               .emb_channels = 768,
                                                                                               .requires_f0 = true,
                                                                                               .rvc_version = "v2",
                                                                                               .input_style = "okada",
                                                                                               .input_count = 5,
                                                                                               .output_count = 1});
  };
  // As the window's file dialog leaves a chosen file.
  kivo::platform::remember_picked_file(KIVO_MODE_LATENCY_VOICE, kivo::platform::PickedFor::kReading);
  auto entry = kivo::app::import_custom_voice(paths, kivo::base::real_clock(), probe, "Bench Tone",
                                              KIVO_MODE_LATENCY_VOICE, std::nullopt, std::nullopt);
  if (!entry) {
    std::printf("High Quality: the voice's import failed: %s\n", entry.error().c_str());
    return std::nullopt;
  }
  return entry->id;
}

// One inference of the High Quality voice at a response mode, in this process on the same three
// graphs: the pipeline's conversion of the mode's window (16 kHz samples of block + extra context +
// crossfade + search, sized as the worker's warm-up sizes it) with the live path's streaming hint,
// the median of three runs after a first one. Its time in milliseconds and the window's length,
// with the first run and the three runs' range (what the same conversion costs from one moment to
// the next on this machine).
struct Inference {
  double ms = 0;
  std::uint64_t window = 0;
  double first_ms = 0;
  double fastest_ms = 0;
  double slowest_ms = 0;
};
std::optional<Inference> one_inference(const ResponseMode& response) {
  static std::unique_ptr<kivo::core::RvcPipeline> pipeline = [] {
    kivo::core::RvcPipelineConfig config;
    config.pitch_model = (fs::path(KIVO_CORE_FIXTURE_DIR) / "rmvpe_constant.onnx").string();
    config.embedder_model = (fs::path(KIVO_CORE_BENCH_MODEL_DIR) / "bench_contentvec.onnx").string();
    config.rvc_model = KIVO_MODE_LATENCY_VOICE;
    config.rvc_version = "v2";
    config.execution_backend = kivo::core::ExecutionBackend::Cpu;
    config.gpu_preference = kivo::core::GpuPreference::CpuOnly;
    auto created = kivo::core::RvcPipeline::create(config);
    if (!created) std::printf("High Quality: the inference pipeline: %s\n", created.error().display().c_str());
    return created ? std::move(*created) : nullptr;
  }();
  if (!pipeline) return std::nullopt;
  constexpr std::uint64_t kHop = 160;
  const std::uint64_t search = static_cast<std::uint64_t>(kVoiceRate * kSolaSearchMs / 1000.0);
  const std::uint64_t total = (search + response.extra + response.crossfade + response.block * 3 + 127) / 128 * 128;
  const std::uint64_t window = total / 3 / kHop * kHop;
  const std::uint64_t reuse = std::min(window - kHop, response.extra / 3 / kHop * kHop);
  std::vector<float> audio(window);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
  }
  std::vector<double> times;
  for (int run = 0; run < 4; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = pipeline->convert_chunk(
        audio, 0, 0, kivo::core::StreamingHint{.reuse_samples = reuse, .advance_samples = response.block});
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) return std::nullopt;
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  pipeline->reset();
  const double first = times.front();
  times.erase(times.begin());
  std::sort(times.begin(), times.end());
  return Inference{times[times.size() / 2], window, first, times.front(), times.back()};
}

// The window's latency label of a mode (voiceModes.<key>.latency in the English catalogue) and the
// figure it states in milliseconds: the bound of "<20 ms", the value of "≈60 ms", the upper end of
// "≈400–700 ms".
struct Label {
  std::string text;
  double ms = 0;
};
Label window_label(const char* key) {
  std::ifstream in(KIVO_FRONT_END_CATALOGUE);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto catalogue = kivo::base::json::parse(text);
  if (!catalogue || !catalogue->contains("voiceModes")) return {};
  const Value& modes = (*catalogue)["voiceModes"];
  if (!modes.contains(key) || !modes[key].contains("latency")) return {};
  Label label{modes[key]["latency"].get<std::string>(), 0};
  double last = 0;
  for (std::size_t i = 0; i < label.text.size();) {
    if (label.text[i] >= '0' && label.text[i] <= '9') {
      std::size_t used = 0;
      last = std::stod(label.text.substr(i), &used);
      i += used;
    } else {
      ++i;
    }
  }
  label.ms = last;
  return label;
}

// One row of the table this benchmark leaves in KIVO_MODE_LATENCY_TABLE (when set): every mode of
// every server of the run, merged into the file after each server (see write_table). bench/baseline/mode_latency_linux.json is
// that file of a full run; the window's latency labels are tested against it.
struct TableRow {
  std::string server;
  std::string mode;
  double latency_ms = 0;
  double loopback_ms = 0;
  double added_ms = 0;
  double ratio = 0;
  std::optional<std::size_t> own_defects;
  double defect_seconds = 0;
  std::optional<double> expected_ms;  // High Quality: block + one inference + crossfade
};
std::vector<TableRow>& table_rows() {
  static std::vector<TableRow> rows;
  return rows;
}
// The file's rows that this run measured again are replaced in their places, the rest kept as they
// are and this run's new rows added after them, so that a run of a few modes (KIVO_MODE_LATENCY_MODES)
// updates the baseline's rows of those modes alone.
void write_table() {
  const char* path = std::getenv("KIVO_MODE_LATENCY_TABLE");
  if (path == nullptr) return;
  std::vector<Value> measured;
  for (const TableRow& row : table_rows()) {
    const auto hundredths = [](double v) { return std::round(v * 100.0) / 100.0; };
    measured.push_back(Value{{"server", row.server},
                         {"mode", row.mode},
                         {"latency_ms", hundredths(row.latency_ms)},
                         {"loopback_ms", hundredths(row.loopback_ms)},
                         {"added_ms", hundredths(row.added_ms)},
                         {"ratio", hundredths(row.ratio)},
                         {"own_defects", row.own_defects ? Value(*row.own_defects) : Value()},
                         {"defect_seconds", row.defect_seconds},
                         {"expected_ms", row.expected_ms ? Value(hundredths(*row.expected_ms)) : Value()}});
  }
  const auto same = [](const Value& a, const Value& b) {
    return a.value("server", "") == b.value("server", "") && a.value("mode", "") == b.value("mode", "");
  };
  Value rows = Value::array();
  std::vector<bool> placed(measured.size(), false);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (const auto existing = kivo::base::json::parse(text); existing && existing->contains("rows")) {
    for (const Value& old_row : (*existing)["rows"]) {
      const auto again = std::find_if(measured.begin(), measured.end(), [&](const Value& v) { return same(v, old_row); });
      if (again == measured.end()) {
        rows.push_back(old_row);
      } else {
        rows.push_back(*again);
        placed[static_cast<std::size_t>(again - measured.begin())] = true;
      }
    }
  }
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (!placed[i]) rows.push_back(measured[i]);
  }
  std::ofstream(path) << Value{{"rows", rows}}.dump(2) << "\n";
}

// How long each mode plays the steady tone under load for its own defects
// (KIVO_MODE_DROPOUT_SECONDS, 0 to leave them out); voice_dropouts_bench makes the 5-minute figure.
double defect_seconds() {
  const char* text = std::getenv("KIVO_MODE_DROPOUT_SECONDS");
  return text != nullptr ? std::atof(text) : 30.0;
}

// Whether the mode `name` is measured: every mode, or with KIVO_MODE_LATENCY_MODES (names or parts
// of names, apart by commas: "dry,Robot") only those it names.
bool mode_wanted(const std::string& name) {
  const char* text = std::getenv("KIVO_MODE_LATENCY_MODES");
  if (text == nullptr || *text == '\0') return true;
  const std::string list(text);
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string part = list.substr(at, comma - at);
    if (!part.empty() && name.find(part) != std::string::npos) return true;
    at = comma + 1;
  }
  return false;
}

// The mode's own defects under load, into `row`: a steady tone played into the microphone for
// defect_seconds() while every processor spins, counted as voice_dropouts_bench counts them.
void count_own_defects(DesktopServer& server, const fs::path& dir, TableRow& row) {
  const double seconds = defect_seconds();
  if (seconds <= 0) return;
  std::optional<ChannelCounts> counts;
  {
    CpuLoad load;
    counts = play_and_count(server, dir, steady_tone(200.0, 0.3f, seconds, kRate));
  }
  if (!counts) return;
  row.own_defects = counts->own();
  row.defect_seconds = seconds;
  print_counts(fmt::format("    {} s of a steady tone under load:", seconds), *counts);
}

// Stretches of at least 10 ms in which `to` stays below `level`, from the carrier's last half
// second before the first burst of `from` to half a spacing after the last one.
std::size_t quiet_stretches(const Recording& recording, int from, int to, int spacing_frames, float level,
                            int lead_frames) {
  const auto starts = onsets(recording.channels[static_cast<std::size_t>(from)], spacing_frames);
  if (starts.empty()) return 0;
  const std::vector<float> env = envelope(recording.channels[static_cast<std::size_t>(to)]);
  const std::size_t before = std::min<std::size_t>(static_cast<std::size_t>(lead_frames), kRate / 2);
  const std::size_t first = (starts.front() > before ? starts.front() - before : 0) / kEnvelopeStep;
  const std::size_t last =
      std::min(env.size(), (starts.back() + static_cast<std::size_t>(spacing_frames) / 2) / kEnvelopeStep);
  constexpr std::size_t kLongest = kRate / 100 / kEnvelopeStep;
  std::size_t stretches = 0;
  std::size_t run = 0;
  for (std::size_t k = first; k < last; ++k) {
    run = env[k] < level ? run + 1 : 0;
    if (run == kLongest) ++stretches;
  }
  return stretches;
}

// The program's own figures for the High Quality voice's output, from the OUTPUT_LATENCY lines its
// log gets with every 16th output block that is speech (output_block.cpp): the medians over the
// lines after line `from` of the output queue's target, the held latencies' median and maximum
// (capture of a block's last sample to its conversion's end: the capture's backlog, the worker
// round trip and the crossfade), a block's own latency, its processing (the block taken to its output written)
// and the output queue when it was written, in milliseconds. No lines: an older build.
struct LatencyFigures {
  std::size_t lines = 0;
  double target = 0, median = 0, maximum = 0, latency = 0, processing = 0, queue = 0;
  double caught_up = 0;  // left out of speech blocks to come down to the target, by the last line
};
std::size_t log_lines(const fs::path& log) {
  std::ifstream in(log);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}
LatencyFigures latency_figures(const fs::path& log, std::size_t from) {
  std::ifstream in(log);
  std::vector<std::vector<double>> fields(7);
  constexpr const char* kNames[] = {"target_us=",     "median_us=", "max_us=",      "latency_us=",
                                    "processing_us=", "queue_us=",  "caught_up_us="};
  std::size_t index = 0;
  LatencyFigures figures;
  for (std::string line; std::getline(in, line); ++index) {
    if (index < from || line.find("OUTPUT_LATENCY ") == std::string::npos) continue;
    ++figures.lines;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const auto at = line.find(kNames[f]);
      if (at != std::string::npos) fields[f].push_back(std::atof(line.c_str() + at + std::strlen(kNames[f])) / 1000.0);
    }
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  figures.target = median(fields[0]);
  figures.median = median(fields[1]);
  figures.maximum = median(fields[2]);
  figures.latency = median(fields[3]);
  figures.processing = median(fields[4]);
  figures.queue = median(fields[5]);
  figures.caught_up = fields[6].empty() ? 0.0 : fields[6].back();
  return figures;
}

// Where a High Quality row's added latency goes: the block the capture fills, the crossfade the
// last block's tail is held for, the output queue's target from a block's capture (its median
// latency and the margin above it), and what is left: the capture frame a block waits for, the
// output's device buffer beyond the loopback's, and the rest.
void print_breakdown(const LatencyFigures& f, double added_ms, double block_ms, double crossfade_ms,
                     double inference_ms) {
  if (f.lines == 0) {
    std::printf("    the program logged no OUTPUT_LATENCY figures\n");
    return;
  }
  // A block plays its latency and the queue it finds after its capture ends; in a voice that does
  // not pause that is where the queue was primed, which the target need not be.
  const double held = f.latency + f.queue;
  std::printf("    program (%zu lines): block %.1f + crossfade %.1f + held from a block's capture to its playing "
              "%.1f (latency %.1f + queue at write %.1f; the target %.1f = latency median %.1f + margin %.1f, max "
              "%.1f; %.1f over the target; %.1f ms left out so far to come down to it) = %.1f; left %.1f ms (the "
              "output's and capture's device buffers over the loopback's); the worker's processing %.1f vs one "
              "inference here %.1f\n",
              f.lines, block_ms, crossfade_ms, held, f.latency, f.queue, f.target, f.median, f.target - f.median,
              f.maximum, held - f.target, f.caught_up, block_ms + crossfade_ms + held,
              added_ms - block_ms - crossfade_ms - held, f.processing, inference_ms);
}

void print_table(const std::string& kind) {
  std::printf("%s, in one run:\n%-32s %10s %11s %9s %6s %s\n", kind.c_str(), "mode", "latency_ms", "loopback_ms",
              "added_ms", "ratio", "own defects under load");
  for (const TableRow& row : table_rows()) {
    if (row.server != kind) continue;
    std::printf("%-32s %10.2f %11.2f %9.2f %6.2f %s\n", row.mode.c_str(), row.latency_ms, row.loopback_ms, row.added_ms,
                row.ratio,
                row.own_defects ? fmt::format("{} in {:.0f} s", *row.own_defects, row.defect_seconds).c_str() : "-");
  }
  std::fflush(stdout);
}

void BM_ModeLatency(benchmark::State& state) {
  const std::string kind = state.range(0) == 0 ? "pulseaudio" : "pipewire";
  state.SetLabel(kind);
  const fs::path dir = fresh_run_folder("kivo-mode-latency", kind);
  for (auto _ : state) {
    DesktopRig rig;
    if (const auto failed = rig.start(dir, kind)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    DesktopServer& server = *rig.server;
    std::optional<Program>& program = rig.program;
    const std::string& display = rig.display;
    const std::optional<fs::path>& executable = rig.executable;
    const auto skew = recorder_skew_ms(server, dir, kind);
    if (!skew) {
      state.SkipWithError("the alignment recording showed no clicks");
      break;
    }
    const double skew_ms = *skew;
    state.counters["alignment_skew_ms"] = skew_ms;
    rig.feed_voice();

    program->perform(Value{{"action", "set_noise_suppression"}, {"enabled", false}});
    const auto voices = program->voices();
    const auto target_named = [&](const std::string& name) -> std::optional<Value> {
      for (const auto& [voice, target] : voices)
        if (voice == name) return target;
      return std::nullopt;
    };
    const Label effects_label = window_label("effects");
    const Label fast_label = window_label("hyperlite");
    std::vector<Mode> modes = {{"dry passthrough", nullptr, effects_label.ms, effects_label.text, kRate / 4, 30,
                                kCaptureFrameMs + kEffectsFillTargetMs}};
    // One factory preset per pitch method.
    for (const auto& [name, file] : {std::pair{"Deep Voice", "deep_voice.json"}, {"Bounty Hunter", "bounty_hunter.json"},
                                     {"Chord Singer", "chord_singer.json"}, {"Robot", "robot.json"}}) {
      const auto target = target_named(name);
      const auto effects_ms = preset_latency_ms(file);
      if (!target || !effects_ms) {
        std::printf("%s: the factory preset \"%s\" is not in the catalogue or its file\n", kind.c_str(), name);
        continue;
      }
      modes.push_back({fmt::format("effects: {}", name), *target, effects_label.ms, effects_label.text, kRate / 4, 30,
                       kCaptureFrameMs + kEffectsFillTargetMs + *effects_ms});
    }
    modes.push_back({"fast voice (bench bundle)", Value{{"kind", "hyperlite"}, {"id", "jett"}}, fast_label.ms, fast_label.text,
                     kRate / 2, 20, kCaptureFrameMs + kFastVoiceBlockMs + kFastVoiceFillTargetMs});

    std::printf("%-32s %10s %11s %9s %9s %6s %9s %7s\n", "mode", "latency_ms", "loopback_ms", "added_ms", "label",
                "ratio", "floor_ms", "clicks");
    for (const Mode& mode : modes) {
      if (!mode_wanted(mode.name)) continue;
      if (!mode.target.is_null()) {
        const Value reply = program->perform(Value{{"action", "select_voice"}, {"target", mode.target}});
        if (!reply.contains("result")) std::printf("%s: %s: %s\n", kind.c_str(), mode.name.c_str(), reply.dump().c_str());
      }
      // A voice that loads a model answers "accepted" and loads in the background.
      const bool loads_model = mode.target.is_object() && mode.target.value("kind", "dsp") != "dsp";
      std::this_thread::sleep_for(loads_model ? 8s : 2s);
      const auto recording = record_while_playing(server, dir, click_train(mode.clicks, mode.spacing_frames, kRate));
      std::size_t voice_clicks = 0;
      std::size_t loopback_clicks = 0;
      const auto latency =
          recording ? median_delay_ms(*recording, kMicChannel, kVoiceChannel, mode.spacing_frames, &voice_clicks)
                    : std::nullopt;
      const auto loopback =
          recording ? median_delay_ms(*recording, kMicChannel, kLoopbackChannel, mode.spacing_frames, &loopback_clicks)
                    : std::nullopt;
      if (!latency || !loopback) {
        float peak = 0.0f;
        if (recording) {
          for (const float v : recording->channels[kVoiceChannel]) peak = std::max(peak, std::fabs(v));
        }
        std::printf("%-32s no click came back (%zu on the virtual microphone, peak %.3f; %zu on the loopback)\n",
                    mode.name.c_str(), voice_clicks, peak, loopback_clicks);
        if (std::getenv("KIVO_BENCH_SHOW_LOG") != nullptr) {
          std::printf("%s\n", run_output("tail -n 30 " + quoted(program->log_file().string())).c_str());
        }
        continue;
      }
      const double voice_ms = *latency - skew_ms;
      const double added_ms = voice_ms - *loopback;
      std::printf("%-32s %10.2f %11.2f %9.2f %9s %6.2f %9.2f %3zu/%-3d\n", mode.name.c_str(), voice_ms, *loopback,
                  added_ms, mode.label.c_str(), added_ms / mode.label_ms, mode.floor_ms, voice_clicks, mode.clicks);
      TableRow row{kind, mode.name, voice_ms, *loopback, added_ms, added_ms / mode.label_ms, std::nullopt, 0, std::nullopt};
      count_own_defects(server, dir, row);
      table_rows().push_back(row);
      std::string key = mode.name;
      std::replace_if(key.begin(), key.end(), [](char c) { return c == ' ' || c == ':'; }, '_');
      state.counters[key + "_added_ms"] = added_ms;
      state.counters[key + "_ratio"] = added_ms / mode.label_ms;
      state.counters[key + "_floor_ms"] = mode.floor_ms;
    }
    std::fflush(stdout);
    if (!program->running()) std::printf("%s: the program ended during the run; see %s\n", kind.c_str(),
                                         program->log_file().c_str());

    // The High Quality voice at each response mode: the program started again for each, with the
    // mode saved in its settings as the window saves it (a row is that mode's only while the live
    // voice starts with the saved mode; the window otherwise hands it over before a load), and the
    // voice selected through select_voice, which must switch it on. The voice converts whole
    // blocks and a converted block sounds from its first sample, so a burst comes out when the block that holds
    // its start comes out: `latency_ms` is that of a block's first sample (what a continuous voice
    // hears at every sample), taken as the mean burst delay plus half a block over bursts that
    // fall at every twelfth of a block (spaced a whole number of blocks and a twelfth apart;
    // +-1/24 block). The bursts ride on a continuous carrier (bursts_on_carrier), so the voice
    // runs as it does for a speaker who does not pause: no block comes in from silence, the output
    // queue holds what it holds in speech, and a burst's block is found where it begins under the
    // crossfade from the carrier's (rises_on_carrier); a recording in which the voice paused does
    // not count. `expected_ms` is the design's block + one inference + crossfade, the
    // inference timed in this process on the same graphs and window (one_inference); the row's
    // breakdown gives the program's own figures beside it (print_breakdown).
    // A fresh profile of its own, with the High Quality set-up as its only voice.
    program.reset();
    const Label hq_label = window_label("highQuality");
    const fs::path hq_home = dir / "high-quality-home";
    const bool any_high_quality = std::any_of(std::begin(kResponseModes), std::end(kResponseModes), [](const ResponseMode& r) {
      return mode_wanted(fmt::format("high quality: {}", r.name));
    });
    const auto hq_voice = any_high_quality ? prepare_high_quality(*executable, hq_home) : std::nullopt;
    for (const ResponseMode& response : hq_voice ? std::span(kResponseModes) : std::span<const ResponseMode>()) {
      const std::string name = fmt::format("high quality: {}", response.name);
      if (!mode_wanted(name)) continue;
      const auto inference = one_inference(response);
      program.emplace(*executable, hq_home, display, server,
                      Value{{"block_size", response.block},
                            {"extra_samples", response.extra},
                            {"crossfade_size", response.crossfade}});
      if (!program->wait_ready(60s)) {
        std::printf("%-32s the program's control connection did not come up\n", name.c_str());
        program.reset();
        continue;
      }
      program->perform(Value{{"action", "set_noise_suppression"}, {"enabled", false}});
      const Value selected =
          program->perform(Value{{"action", "select_voice"}, {"target", Value{{"kind", "rvc"}, {"id", *hq_voice}}}});
      const Value loaded = program->wait_voice_loaded("rvc", 180s);
      if (!loaded.contains("ai") || !loaded["ai"].is_object() || loaded["ai"].value("engine", "") != "rvc") {
        if (loaded.contains("aiEnabled") && !loaded.value("aiEnabled", false) && !loaded.value("loading", true)) {
          // The program loads a High Quality voice that select_voice names but switches the AI
          // layer on only for a fast voice; the window switches it on itself (set_rvc_enabled).
          std::printf("%-32s loaded, but the AI layer stayed off after select_voice (state: ai %s, aiEnabled false)\n",
                      name.c_str(), loaded.value("ai", Value()).dump().c_str());
        } else {
          std::printf("%-32s the voice did not load: %s / %s\n", name.c_str(), selected.dump().c_str(),
                      loaded.dump().c_str());
        }
        std::fflush(stdout);
        if (std::getenv("KIVO_BENCH_SHOW_LOG") != nullptr) {
          std::printf("%s\n", run_output("tail -n 30 " + quoted(program->log_file().string())).c_str());
        }
        program.reset();
        continue;
      }
      std::this_thread::sleep_for(3s);
      const int block_frames = static_cast<int>(response.block) * kRate / 16000;
      const double block_ms = response.block / 16.0;
      const double crossfade_ms = response.crossfade * 1000.0 / kVoiceRate;
      const double crossfade_frames = response.crossfade * kRate / kVoiceRate;
      // Room for two blocks and more after each burst, and a twelfth of a block more; the carrier
      // alone first for 20 blocks and 1.5 s: longer than the voice takes to come out, and than the
      // output queue takes to come down from the start's margin to its target (8 blocks at the
      // start's, then at most 10 ms a block), so that the bursts meet the voice as it runs on.
      const int cycles = (2 * block_frames + kRate * 6 / 10 + block_frames - 1) / block_frames;
      const int spacing = cycles * block_frames + block_frames / kHighQualityBursts;
      const int lead = 20 * block_frames + kRate * 3 / 2;
      const std::size_t log_mark = log_lines(program->log_file());
      const auto recording =
          record_while_playing(server, dir, bursts_on_carrier(kHighQualityBursts, spacing, lead));
      const LatencyFigures figures = latency_figures(program->log_file(), log_mark);
      // The same inference again right after the recording, the program still running (its voice
      // idle once the input ends): the worker converts at a moment between the two, and on a busy
      // machine the conversion's own time moves by more than the program adds around it.
      const auto again = recording ? one_inference(response) : std::nullopt;
      const CarrierRise rise = recording ? rises_on_carrier(*recording, kMicChannel, kVoiceChannel, spacing,
                                                            crossfade_frames, static_cast<std::size_t>(kRate / 2))
                                         : CarrierRise{};
      const std::vector<double>& voice = rise.delays_ms;
      std::size_t loopback_clicks = 0;
      const auto loopback =
          recording ? median_delay_ms(*recording, kMicChannel, kLoopbackChannel, spacing, &loopback_clicks)
                    : std::nullopt;
      // The voice must have sounded throughout: a stretch below half the carrier's level between
      // the first burst and the last one's block is a pause (the gate, an underrun), and a rise
      // after a pause would come in from silence instead of from a sounding block.
      const std::size_t pauses = recording ? quiet_stretches(*recording, kMicChannel, kVoiceChannel, spacing,
                                                             0.5f * rise.carrier, lead)
                                           : 0;
      if (voice.size() != static_cast<std::size_t>(kHighQualityBursts) || !loopback || pauses > 0) {
        std::printf("%-32s %zu of %d bursts came back on the carrier (carrier level %.3f, %zu pauses; %zu on the "
                    "loopback)\n",
                    name.c_str(), voice.size(), kHighQualityBursts, rise.carrier, pauses, loopback_clicks);
        program.reset();
        continue;
      }
      const double loopback_ms = loopback.value_or(0.0);
      double mean = 0;
      for (const double d : voice) mean += d;
      mean /= static_cast<double>(voice.size());
      const auto [shortest, longest] = std::minmax_element(voice.begin(), voice.end());
      const auto [softest, loudest] = std::minmax_element(rise.raised.begin(), rise.raised.end());
      const double voice_ms = mean - skew_ms + block_ms / 2.0;
      const double added_ms = voice_ms - loopback_ms;
      const double inference_ms = inference ? inference->ms : 0.0;
      const double expected_ms = block_ms + inference_ms + crossfade_ms;
      std::printf("%-32s %10.2f %11.2f %9.2f %9s %6.2f %9.2f %3zu/%-3d\n", name.c_str(), voice_ms, loopback_ms,
                  added_ms, hq_label.text.c_str(), added_ms / hq_label.ms, expected_ms, voice.size(), kHighQualityBursts);
      std::printf("    design: block %.1f + inference %.1f (in this process, a window of %llu samples) + crossfade "
                  "%.1f = %.1f; within expected + 10 %% (%.1f): %s; burst delays %.1f-%.1f ms, the bursts' blocks "
                  "%.2f-%.2f x the carrier's level (%.3f)\n",
                  block_ms, inference_ms, static_cast<unsigned long long>(inference ? inference->window : 0),
                  crossfade_ms, expected_ms, 1.1 * expected_ms, added_ms <= 1.1 * expected_ms ? "yes" : "no",
                  *shortest - skew_ms, *longest - skew_ms, *softest, *loudest, rise.carrier);
      print_breakdown(figures, added_ms, block_ms, crossfade_ms, inference_ms);
      if (inference && again) {
        std::printf("    one inference here: before the program started %.1f (runs %.1f-%.1f after a first of %.1f); "
                    "again after the recording, the program running, %.1f (runs %.1f-%.1f after a first of %.1f)\n",
                    inference->ms, inference->fastest_ms, inference->slowest_ms, inference->first_ms, again->ms,
                    again->fastest_ms, again->slowest_ms, again->first_ms);
      }
      std::fflush(stdout);
      TableRow row{kind, name, voice_ms, loopback_ms, added_ms, added_ms / hq_label.ms, std::nullopt, 0, expected_ms};
      count_own_defects(server, dir, row);
      table_rows().push_back(row);
      std::string key = name;
      std::replace_if(key.begin(), key.end(), [](char c) { return c == ' ' || c == ':'; }, '_');
      state.counters[key + "_added_ms"] = added_ms;
      state.counters[key + "_ratio"] = added_ms / hq_label.ms;
      state.counters[key + "_expected_ms"] = expected_ms;
      program.reset();
    }
    print_table(kind);
    write_table();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_ModeLatency)->ArgNames({"pipewire"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);


// The latency across starts: KIVO_MODE_LATENCY_ROUNDS rounds (15 by default) of four program
// starts each, per mode (the dry voice and Robot, the effect with the least latency of its own:
// its chain's 5 ms lookahead limiter), on the same rig as the rows above. A start is the program
// started afresh on its saved profile, its voice running from the start; the mode is chosen right
// after (Robot through select_voice, so that the start itself is the dry voice's), and two
// seconds later twelve bursts are recorded with the server's loopback in the same recording. Per
// start: the added latency (the median over its bursts, over the loopback), the spread of its
// bursts (p10 .. p90, what a session moved by), and what the server held of the program's cable
// stream then (its buffer and its sink's latency, from the server's own listing); per round the
// median over its starts' bursts. The mode's line gives the rounds' median, their range and how
// many went over +10 ms, and the widest spread within a start. With KIVO_BENCH_BASELINE_PROGRAM
// each round measures that build's starts beside this one's, the two taking turns to go first,
// and with KIVO_MODE_LATENCY_SERVER_STALL_MS a PulseAudio server's main thread is held up during
// every start's bursts (server_stall_ms).
constexpr int kStartsPerRound = 4;
constexpr int kBurstsPerStart = 12;

int rounds_of_starts() {
  const char* text = std::getenv("KIVO_MODE_LATENCY_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 15;
  return std::max(rounds, 1);
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

// What the server holds of the program's stream into our cable, as "buffer X ms + sink Y ms";
// "-" when its listing shows none (a native PipeWire stream has no such entry).
std::string server_held(DesktopServer& server) {
  std::istringstream sinks(server.pactl("list short sinks"));
  std::string cable_index;
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    if (name == kivo::app::kKivoCableSinkId) cable_index = index;
  }
  if (cable_index.empty()) return "-";
  std::istringstream lines(server.pactl("list sink-inputs"));
  double buffer_ms = -1, sink_ms = -1;  // below zero: not listed
  bool on_cable = false, ours = false;
  std::string found = "-";
  const auto close_entry = [&] {
    if (on_cable && ours && buffer_ms >= 0 && sink_ms >= 0) {
      found = fmt::format("buffer {:.1f} + sink {:.1f} ms", buffer_ms, sink_ms);
    }
  };
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find_first_not_of(" \t");
    const std::string text = first == std::string::npos ? std::string() : line.substr(first);
    if (text.starts_with("Sink Input #")) {
      close_entry();
      buffer_ms = sink_ms = -1;
      on_cable = ours = false;
    } else if (text.starts_with("Sink: ")) {
      on_cable = text.substr(6) == cable_index;
    } else if (text.starts_with("Buffer Latency: ")) {
      buffer_ms = std::atof(text.c_str() + 16) / 1000.0;
    } else if (text.starts_with("Sink Latency: ")) {
      sink_ms = std::atof(text.c_str() + 14) / 1000.0;
    } else if (text.find("application.name = \"Kivo Daze\"") != std::string::npos) {
      ours = true;
    }
  }
  close_entry();
  return found;
}

// The mean of what the server lists as the sink-input latency (buffer and sink) of the recording
// feed whose name ends in `source_description` over five readings 0.2 s apart (one reading moves
// with its source's blocks); below zero when the feed is not listed.
double feed_latency_ms(DesktopServer& server, const std::string& source_description) {
  double sum = 0;
  int found = 0;
  for (int reading = 0; reading < 5; ++reading) {
    if (reading > 0) std::this_thread::sleep_for(200ms);
    std::istringstream lines(server.pactl("list sink-inputs"));
    double buffer_ms = -1, sink_ms = -1;
    bool wanted = false;
    const auto close_entry = [&] {
      if (wanted && buffer_ms >= 0 && sink_ms >= 0) {
        sum += buffer_ms + sink_ms;
        ++found;
      }
    };
    for (std::string line; std::getline(lines, line);) {
      const std::size_t first = line.find_first_not_of(" \t");
      const std::string text = first == std::string::npos ? std::string() : line.substr(first);
      if (text.starts_with("Sink Input #")) {
        close_entry();
        buffer_ms = sink_ms = -1;
        wanted = false;
      } else if (text.starts_with("Buffer Latency: ")) {
        buffer_ms = std::atof(text.c_str() + 16) / 1000.0;
      } else if (text.starts_with("Sink Latency: ")) {
        sink_ms = std::atof(text.c_str() + 14) / 1000.0;
      } else if (text.starts_with("media.name = ") && text.ends_with(source_description + "\"")) {
        wanted = true;
      }
    }
    close_entry();
  }
  return found > 0 ? sum / found : -1;
}

// KIVO_MODE_LATENCY_SERVER_STALL_MS: how long a PulseAudio server's main thread is held still every
// two seconds while a start's bursts are recorded (0, the default: never). A loaded machine holds
// that thread up now and then (it has no real-time priority), and the server, which relays a
// client's streams there, then finds them empty; held on purpose, every start meets such a stall
// at the same moments of its bursts, so that what a program keeps of it shows start by start.
double server_stall_ms() {
  const char* text = std::getenv("KIVO_MODE_LATENCY_SERVER_STALL_MS");
  return text != nullptr ? std::max(std::atof(text), 0.0) : 0.0;
}

// Holds the thread `tid` still for `stall` every `period` from construction to destruction
// (ptrace: the thread stops where it is, the rest of its process runs on). Nothing when the
// thread cannot be traced, printed once.
class ThreadStall {
 public:
  ThreadStall(pid_t tid, std::chrono::microseconds stall, std::chrono::microseconds period)
      : thread_([tid, stall, period](std::stop_token stop) {
          if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            std::printf("the server's main thread could not be held: %s\n", std::strerror(errno));
            return;
          }
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(period - stall);
            if (stop.stop_requested() || ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) break;
            int status = 0;
            if (::waitpid(tid, &status, __WALL) < 0) break;
            std::this_thread::sleep_for(stall);
            if (::ptrace(PTRACE_CONT, tid, nullptr, nullptr) != 0) break;
          }
          ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        }) {}

 private:
  std::jthread thread_;
};

// The PulseAudio server's process of `server` (its main thread has the process's id); none for
// another server.
std::optional<pid_t> pulseaudio_pid(const DesktopServer& server) {
  for (const pid_t pid : server.pids()) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    in >> name;
    if (name == "pulseaudio") return pid;
  }
  return std::nullopt;
}

void BM_ModeLatencyStarts(benchmark::State& state) {
  const std::string kind = state.range(0) == 0 ? "pulseaudio" : "pipewire";
  state.SetLabel(kind);
  const fs::path dir = fresh_run_folder("kivo-mode-latency-starts", kind);
  const int rounds = rounds_of_starts();
  for (auto _ : state) {
    DesktopRig rig;
    if (const auto failed = rig.start(dir, kind)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    DesktopServer& server = *rig.server;
    rig.program->perform(Value{{"action", "set_noise_suppression"}, {"enabled", false}});
    std::optional<Value> robot;
    for (const auto& [name, target] : rig.program->voices()) {
      if (name == "Robot") robot = target;
    }
    rig.program.reset();
    // The virtual microphone's channel is fed once for the run, and the cable keeps a stream of
    // silence of its own that asks the sink the latency the program's stream asks (20 ms, requests
    // of 5 ms): the cable's sink then renders the same blocks with and without the program, and
    // the feed holds its latency from one start to the next (without it the feed moved by up to
    // 2 ms a second for tens of seconds after each start and stop). What the feed itself adds is
    // measured on the cable, the program stopped: a second module-loopback of the microphone,
    // like the reference's, into our cable, against the reference on its own channel; the
    // program's rows are taken over that. (A feed's module-loopback may hold its latency 10 ms
    // off from one run to the next; the skew of rows above, taken on a feed of its own, does not
    // see that.)
    const pid_t keeper = spawn({"/usr/bin/pacat", "-d", std::string(kivo::app::kKivoCableSinkId), "--format=s16le",
                                "--rate=44100", "--channels=2", "--raw", "--latency-msec=20", "/dev/zero"},
                               {"PULSE_SERVER=" + server.address(), "PATH=/usr/bin:/bin"}, dir / "keeper.log");
    rig.feed_voice();
    const std::string into_cable = server.load(
        "module-loopback", fmt::format("source=kivo_test_mic.monitor sink={} latency_msec={}",
                                       kivo::app::kKivoCableSinkId, kLoopbackLatencyMs));
    std::this_thread::sleep_for(15s);
    std::optional<double> skew;
    {
      const int spacing = kRate / 4;
      const auto recording = record_while_playing(server, dir, click_train(20, spacing, kRate));
      std::size_t on_voice_clicks = 0, on_loopback_clicks = 0;
      const auto on_voice =
          recording ? median_delay_ms(*recording, kMicChannel, kVoiceChannel, spacing, &on_voice_clicks) : std::nullopt;
      const auto on_loopback =
          recording ? median_delay_ms(*recording, kMicChannel, kLoopbackChannel, spacing, &on_loopback_clicks)
                    : std::nullopt;
      if (on_voice && on_loopback) {
        skew = *on_voice - *on_loopback;
        std::printf("%s: a loopback into our cable %.2f ms, the reference %.2f ms: the feed's skew %.2f ms (%zu, %zu "
                    "bursts)\n",
                    kind.c_str(), *on_voice, *on_loopback, *skew, on_voice_clicks, on_loopback_clicks);
      }
    }
    server.unload(into_cable);
    if (!skew) {
      state.SkipWithError("the feed's alignment recording showed no bursts");
      if (keeper > 0) end_group(keeper);
      break;
    }
    // The programs measured: this build's, and a baseline's beside it when one is named, each on a
    // profile of its own set up alike (noise suppression off), their starts alternating round by
    // round which goes first.
    struct StartsProgram {
      std::string name;
      fs::path executable;
      fs::path home;
    };
    std::vector<StartsProgram> programs{{"this build", *rig.executable, dir / "home"}};
    if (const char* baseline = std::getenv("KIVO_BENCH_BASELINE_PROGRAM"); baseline != nullptr && *baseline != '\0') {
      const auto installed = install_program(dir / "baseline-prefix", baseline);
      if (!installed) {
        state.SkipWithError("the baseline program could not be installed into the bench's folder");
        if (keeper > 0) end_group(keeper);
        break;
      }
      Program setting_up(*installed, dir / "baseline-home", rig.display, server);
      if (setting_up.wait_ready(60s)) {
        setting_up.perform(Value{{"action", "set_noise_suppression"}, {"enabled", false}});
        programs.push_back({"baseline", *installed, dir / "baseline-home"});
      } else {
        std::printf("%s: the baseline's control connection did not come up; this build alone\n", kind.c_str());
      }
    }
    const double stall_ms = kind == "pulseaudio" ? server_stall_ms() : 0.0;
    const std::optional<pid_t> server_pid = stall_ms > 0 ? pulseaudio_pid(server) : std::nullopt;
    if (stall_ms > 0) {
      std::printf("%s: the server's main thread held still %.0f ms every 2 s while each start records\n", kind.c_str(),
                  stall_ms);
    }
    struct StartsMode {
      std::string name;
      std::optional<Value> target;
      std::string program;
      std::vector<double> round_medians;
      std::vector<double> start_medians;
      double widest_spread = 0;
    };
    std::vector<StartsMode> modes;
    for (const StartsProgram& program : programs) {
      if (mode_wanted("dry passthrough")) modes.push_back({"dry passthrough", std::nullopt, program.name, {}, {}, 0});
      if (robot && mode_wanted("effects: Robot")) modes.push_back({"effects: Robot", robot, program.name, {}, {}, 0});
    }
    const int spacing = kRate / 4;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t turn = 0; turn < modes.size(); ++turn) {
        // Round by round the programs take turns to go first, each mode's starts in a row.
        const std::size_t per_program = modes.size() / programs.size();
        const std::size_t program_turn = (turn / per_program + static_cast<std::size_t>(round)) % programs.size();
        StartsMode& mode = modes[program_turn * per_program + turn % per_program];
        const StartsProgram& program = programs[program_turn];
        std::vector<double> round_delays;
        std::string starts;
        for (int start = 0; start < kStartsPerRound; ++start) {
          std::optional<Program> running(std::in_place, program.executable, program.home, rig.display, server);
          if (!running->wait_ready(60s)) {
            starts += " (no control connection)";
            continue;
          }
          if (mode.target) running->perform(Value{{"action", "select_voice"}, {"target", *mode.target}});
          std::this_thread::sleep_for(2s);
          const double voice_feed = feed_latency_ms(server, "Kivo Daze Virtual Microphone");
          const double loopback_feed = feed_latency_ms(server, "Kivo Bench Cable Microphone");
          const double feed_gap_ms = voice_feed >= 0 && loopback_feed >= 0 ? voice_feed - loopback_feed : 0.0;
          const std::string held = server_held(server);
          std::optional<Recording> recording;
          {
            std::optional<ThreadStall> stall;
            if (server_pid) {
              stall.emplace(*server_pid, std::chrono::microseconds(static_cast<std::int64_t>(stall_ms * 1000)), 2s);
            }
            recording = record_while_playing(server, dir, click_train(kBurstsPerStart, spacing, kRate));
          }
          if (!recording) {
            starts += " (no recording)";
            continue;
          }
          const std::vector<double> voice = delays_ms(*recording, kMicChannel, kVoiceChannel, spacing);
          std::size_t loopback_clicks = 0;
          const auto loopback = median_delay_ms(*recording, kMicChannel, kLoopbackChannel, spacing, &loopback_clicks);
          if (voice.empty() || !loopback) {
            starts += fmt::format(" (no bursts: {} on the voice, {} on the loopback)", voice.size(), loopback_clicks);
            continue;
          }
          std::vector<double> added;
          for (const double d : voice) added.push_back(d - *skew - *loopback);
          const double p10 = quantile(added, 0.1);
          const double p90 = quantile(added, 0.9);
          mode.widest_spread = std::max(mode.widest_spread, p90 - p10);
          const double start_median = quantile(added, 0.5);
          mode.start_medians.push_back(start_median);
          // The program's own account of the start, logged as its voice stopped.
          const fs::path log = running->log_file();
          running.reset();
          const auto health = logged_health(log);
          starts += fmt::format(" {:+.1f} ({:+.1f}..{:+.1f}; {}; feeds {:+.1f} ms apart; {})", start_median, p10, p90, held,
                                feed_gap_ms,
                                health ? fmt::format("{} underruns, {} dropped ({} quiet), {} server underflows",
                                                     health->underruns, health->drops, health->quiet_shaved,
                                                     health->server_underflows.value_or(0))
                                       : std::string("no health logged"));
          // A start whose bursts moved: where, in burst order.
          if (p90 - p10 > 3.0) {
            std::string order;
            for (const double d : added) order += fmt::format(" {:+.1f}", d);
            starts += fmt::format(" [bursts:{}]", order);
          }
          round_delays.insert(round_delays.end(), added.begin(), added.end());
        }
        const std::string label = fmt::format("{} ({})", mode.name, mode.program);
        if (round_delays.empty()) {
          std::printf("%s round %2d %-29s no start came back:%s\n", kind.c_str(), round + 1, label.c_str(),
                      starts.c_str());
          continue;
        }
        const double median = quantile(round_delays, 0.5);
        mode.round_medians.push_back(median);
        std::printf("%s round %2d %-29s added %+6.2f ms; per start, median (p10..p90; the server's hold):%s\n",
                    kind.c_str(), round + 1, label.c_str(), median, starts.c_str());
        std::fflush(stdout);
      }
    }
    if (keeper > 0) end_group(keeper);
    std::printf("%s, %d rounds of %d starts (added over the server's loopback, ms; rounds, then starts):\n"
                "%-31s %8s %8s %8s %12s %14s %16s\n",
                kind.c_str(), rounds, kStartsPerRound, "mode (program)", "median", "lowest", "highest", "over +10 ms",
                "highest start", "starts over +10");
    for (const StartsMode& mode : modes) {
      if (mode.round_medians.empty()) continue;
      const auto over = std::count_if(mode.round_medians.begin(), mode.round_medians.end(), [](double v) { return v > 10.0; });
      const auto [lowest, highest] = std::minmax_element(mode.round_medians.begin(), mode.round_medians.end());
      const auto starts_over =
          std::count_if(mode.start_medians.begin(), mode.start_medians.end(), [](double v) { return v > 10.0; });
      const double highest_start = *std::max_element(mode.start_medians.begin(), mode.start_medians.end());
      const std::string label = fmt::format("{} ({})", mode.name, mode.program);
      std::printf("%-31s %8.2f %8.2f %8.2f %7td of %-3zu %14.2f %9td of %-3zu (widest p10-p90 in a start %.2f)\n",
                  label.c_str(), quantile(mode.round_medians, 0.5), *lowest, *highest, over, mode.round_medians.size(),
                  highest_start, starts_over, mode.start_medians.size(), mode.widest_spread);
      std::string key = mode.program == "baseline" ? "baseline_" + mode.name : mode.name;
      std::replace_if(key.begin(), key.end(), [](char c) { return c == ' ' || c == ':'; }, '_');
      state.counters[key + "_median_ms"] = quantile(mode.round_medians, 0.5);
      state.counters[key + "_highest_ms"] = *highest;
      state.counters[key + "_rounds_over_10ms"] = static_cast<double>(over);
      state.counters[key + "_starts_over_10ms"] = static_cast<double>(starts_over);
    }
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_ModeLatencyStarts)->ArgNames({"pipewire"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
