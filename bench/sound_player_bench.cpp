// Eight soundboard players' device callbacks for one 480-frame block of 48 kHz stereo, as a
// fraction of the block's 10 ms ("block_fraction") and against a bare sum of eight buffers of the
// same size measured in the same run ("x_bare_sum").
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/virtual_audio_host.h"
#include "kivo-audio/sound_player.h"

namespace {

namespace pa = kivo::platform::audio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPlayers = 8;
constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;
constexpr double kBlockNs = 10e6;

// The bare work: eight buffers × gain summed into one block.
double bare_sum_ns() {
  std::array<std::vector<float>, kPlayers> buffers;
  for (auto& b : buffers) b.assign(kFrames * kChannels, 0.25f);
  std::vector<float> out(kFrames * kChannels);
  constexpr int kReps = 20000;
  const auto start = Clock::now();
  for (int r = 0; r < kReps; ++r) {
    std::fill(out.begin(), out.end(), 0.0f);
    for (const auto& b : buffers) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] += b[i] * 0.8f;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

void BM_EightPlayerCallbacks(benchmark::State& state) {
  const double baseline = bare_sum_ns();
  pa::VirtualAudioHost host;
  std::vector<pa::VirtualAudioHost::DeviceId> ids;
  for (std::size_t p = 0; p < kPlayers; ++p) {
    ids.push_back(host.add_device({.name = "Out " + std::to_string(p), .sample_rate = 48000, .channels = kChannels}));
  }
  auto devices = host.devices().value();
  std::vector<std::unique_ptr<kivo::audio::SoundPlayer>> players;
  for (std::size_t p = 0; p < kPlayers; ++p) {
    auto player = kivo::audio::SoundPlayer::open(devices[p]);
    if (!player) {
      state.SkipWithError("no player");
      return;
    }
    (*player)->set_gain(0.8f);
    // A minute of sound: the queue does not run dry while the benchmark runs.
    (void)(*player)->append({std::vector<float>(48000 * 60 * kChannels, 0.25f), 48000, kChannels});
    players.push_back(std::move(*player));
  }
  double total_ns = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (auto id : ids) benchmark::DoNotOptimize(host.render<float>(id, kFrames, {}).data());
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["block_fraction"] = total_ns / iterations / kBlockNs;
  state.counters["x_bare_sum"] = total_ns / iterations / baseline;
}
BENCHMARK(BM_EightPlayerCallbacks)->Iterations(2000);

}  // namespace
