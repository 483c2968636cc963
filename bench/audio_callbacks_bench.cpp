// Cost of the device callbacks per buffer: capture (stereo i16 -> mono ring) and playback (ring
// -> mono widened or mid/side stereo, i16, without and with an ambient scene), at 48 kHz for 128-,
// 480- (10 ms) and 960-frame buffers, each driven through the virtual host exactly as a device
// thread would.
//
// Counters: rtf = seconds of audio handled per second of CPU; x_copy = time per callback over the
// time of a plain copy of the same buffer; x_no_scene = time per callback with a scene playing over
// the same callback without one; each measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <cstring>
#include <vector>

#include "platform/virtual_audio_host.h"
#include "kivo-audio/capture.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/scene_route.h"
#include "kivo-dsp/scene_renderer.h"

namespace {

namespace pa = kivo::platform::audio;
namespace audio = kivo::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;

// Nanoseconds of one memcpy of `bytes`, the baseline every callback is compared with.
double copy_ns(std::size_t bytes) {
  std::vector<std::byte> from(bytes, std::byte{1});
  std::vector<std::byte> to(bytes);
  constexpr int kReps = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

void report(benchmark::State& state, std::size_t frames, double callback_ns_total, double baseline_ns) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rtf"] =
      benchmark::Counter(iterations * static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
  state.counters["x_copy"] = callback_ns_total / iterations / baseline_ns;
}

void BM_CaptureCallback(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  pa::VirtualAudioHost host;
  auto id = host.add_device({.name = "Mic", .direction = pa::Direction::kCapture, .sample_rate = kRate,
                             .channels = kChannels, .format = pa::SampleFormat::kI16});
  auto capture = audio::create_audio_ring(*audio::find_audio_device(host, "Mic", true));
  (void)audio::start_capture_stream(*capture);
  std::vector<std::int16_t> buffer(frames * kChannels);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::int16_t>(i * 37);
  std::vector<float> drained;
  drained.reserve(kRate * 4);
  const double baseline = copy_ns(buffer.size() * sizeof(std::int16_t));
  double total_ns = 0.0;
  std::size_t since_drain = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    host.capture<std::int16_t>(id, buffer, {});
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (++since_drain * frames >= kRate) {
      state.PauseTiming();
      audio::read_capture(*capture, kRate * 4, drained);
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  report(state, frames, total_ns, baseline);
}

// One output on the virtual host, its ring kept fed with a voice-like ramp.
class PlaybackRig {
 public:
  PlaybackRig(const char* name, bool stereo)
      : id_(host_.add_device({.name = name, .direction = pa::Direction::kRender, .sample_rate = kRate,
                              .channels = kChannels, .format = pa::SampleFormat::kI16})),
        output_(*audio::open_output_device_stream(*audio::find_audio_device(host_, name, false))),
        main_(kBatch),
        side_(kBatch) {
    (void)audio::start_playback_stream(output_);
    output_.cells.stereo_output_enabled->store(stereo);
    output_.cells.widener_enabled->store(!stereo);
    for (std::size_t i = 0; i < kBatch; ++i) {
      main_[i] = 0.4f * static_cast<float>((i % 97)) / 97.0f;
      side_[i] = 0.1f * static_cast<float>((i % 31)) / 31.0f;
    }
    refill();
  }

  audio::PlaybackStream& output() { return output_; }

  // Tops the ring up (untimed) when it would run dry during the next `frames`.
  void keep_fed(benchmark::State& state, std::size_t frames) {
    if (queued_ >= frames) return;
    state.PauseTiming();
    refill();
    state.ResumeTiming();
  }

  // Nanoseconds of one callback of `frames` frames.
  double render(std::size_t frames) {
    const auto start = Clock::now();
    auto heard = host_.render_bytes(id_, frames, pa::StreamInstant{2, 0});
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    benchmark::DoNotOptimize(heard.data());
    queued_ -= frames;
    return ns;
  }

 private:
  // Below the default maximum fill, so the callback plays without trimming.
  static constexpr std::size_t kBatch = 19200;

  void refill() {
    audio::push_playback_block(output_, main_, std::span<const float>(side_),
                               audio::CapturePair{pa::StreamInstant{1, 0}, pa::StreamInstant{1, 0}});
    queued_ += kBatch;
  }

  pa::VirtualAudioHost host_;
  pa::VirtualAudioHost::DeviceId id_;
  audio::PlaybackStream output_;
  std::vector<float> main_;
  std::vector<float> side_;
  std::size_t queued_ = 0;
};

void run_playback(benchmark::State& state, bool stereo) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  PlaybackRig rig("Cable", stereo);
  const double baseline = copy_ns(frames * kChannels * sizeof(std::int16_t));
  double total_ns = 0.0;
  for (auto _ : state) {
    rig.keep_fed(state, frames);
    total_ns += rig.render(frames);
  }
  report(state, frames, total_ns, baseline);
}

// A looping two-second bed of seeded noise, as a recorded scene would be.
std::shared_ptr<const kivo::dsp::SceneBed> noise_bed() {
  auto bed = std::make_shared<kivo::dsp::SceneBed>();
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < 2 * kRate; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bed->left.push_back(0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f));
    bed->right.push_back(bed->left.back() * -0.5f);
  }
  bed->frame_count = 2 * kRate;
  bed->crossfade = kRate / 10;
  bed->rate = kRate;
  return bed;
}

// The same callback with a scene playing (its voice analysis, rendering, ducking and limiting)
// against one without, both in this run: x_no_scene = time with the scene over time without.
void run_playback_with_scene(benchmark::State& state, bool stereo) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  PlaybackRig plain("Plain", stereo);
  PlaybackRig scened("Scene", stereo);
  kivo::dsp::SceneSpec scene;
  scene.id = "bench";
  (void)scened.output().scene_route_link->commands.push(
      audio::SceneCommand::install(kivo::dsp::make_bed_player(noise_bed(), scene, -70.0)));
  double plain_ns = 0.0;
  double scene_ns = 0.0;
  for (auto _ : state) {
    plain.keep_fed(state, frames);
    scened.keep_fed(state, frames);
    plain_ns += plain.render(frames);
    scene_ns += scened.render(frames);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rtf"] = iterations * static_cast<double>(frames) / kRate / (scene_ns * 1e-9);
  state.counters["x_no_scene"] = scene_ns / plain_ns;
}

void BM_PlaybackCallbackMonoWidened(benchmark::State& state) { run_playback(state, false); }
void BM_PlaybackCallbackStereo(benchmark::State& state) { run_playback(state, true); }

BENCHMARK(BM_CaptureCallback)->Arg(128)->Arg(480)->Arg(960);
BENCHMARK(BM_PlaybackCallbackMonoWidened)->Arg(128)->Arg(480)->Arg(960);
BENCHMARK(BM_PlaybackCallbackStereo)->Arg(128)->Arg(480)->Arg(960);

void BM_PlaybackCallbackMonoWithScene(benchmark::State& state) { run_playback_with_scene(state, false); }
void BM_PlaybackCallbackStereoWithScene(benchmark::State& state) { run_playback_with_scene(state, true); }

BENCHMARK(BM_PlaybackCallbackMonoWithScene)->Arg(128)->Arg(480)->Arg(960);
BENCHMARK(BM_PlaybackCallbackStereoWithScene)->Arg(128)->Arg(480)->Arg(960);

}  // namespace
