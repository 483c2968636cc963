// Cost of the device callbacks per buffer: capture (stereo i16 -> mono ring) and playback (ring
// -> mono widened or mid/side stereo, i16), at 48 kHz for 128-, 480- (10 ms) and 960-frame
// buffers, each driven through the virtual host exactly as a device thread would.
//
// Counters: rtf = seconds of audio handled per second of CPU; x_copy = time per callback over the
// time of a plain copy of the same buffer, measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/virtual_audio_host.h"
#include "rvc-audio/capture.h"
#include "rvc-audio/device_selection.h"
#include "rvc-audio/playback.h"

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

void run_playback(benchmark::State& state, bool stereo) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  pa::VirtualAudioHost host;
  auto id = host.add_device({.name = "Cable", .direction = pa::Direction::kRender, .sample_rate = kRate,
                             .channels = kChannels, .format = pa::SampleFormat::kI16});
  auto output = audio::open_output_device_stream(*audio::find_audio_device(host, "Cable", false));
  (void)audio::start_playback_stream(*output);
  output->cells.stereo_output_enabled->store(stereo);
  output->cells.widener_enabled->store(!stereo);
  // Below the default maximum fill, so the callback plays without trimming.
  constexpr std::size_t kBatch = 19200;
  std::vector<float> main(kBatch);
  std::vector<float> side(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    main[i] = 0.4f * static_cast<float>((i % 97)) / 97.0f;
    side[i] = 0.1f * static_cast<float>((i % 31)) / 31.0f;
  }
  auto refill = [&] {
    audio::push_playback_block(*output, main, std::span<const float>(side),
                               audio::CapturePair{pa::StreamInstant{1, 0}, pa::StreamInstant{1, 0}});
  };
  refill();
  const double baseline = copy_ns(frames * kChannels * sizeof(std::int16_t));
  double total_ns = 0.0;
  std::size_t queued = kBatch;
  for (auto _ : state) {
    if (queued < frames) {
      state.PauseTiming();
      refill();
      queued += kBatch;
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    auto heard = host.render_bytes(id, frames, pa::StreamInstant{2, 0});
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    benchmark::DoNotOptimize(heard.data());
    queued -= frames;
  }
  report(state, frames, total_ns, baseline);
}

void BM_PlaybackCallbackMonoWidened(benchmark::State& state) { run_playback(state, false); }
void BM_PlaybackCallbackStereo(benchmark::State& state) { run_playback(state, true); }

BENCHMARK(BM_CaptureCallback)->Arg(128)->Arg(480)->Arg(960);
BENCHMARK(BM_PlaybackCallbackMonoWidened)->Arg(128)->Arg(480)->Arg(960);
BENCHMARK(BM_PlaybackCallbackStereo)->Arg(128)->Arg(480)->Arg(960);

}  // namespace
