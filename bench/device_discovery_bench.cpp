// A forced device discovery (device listing, endpoint properties, identities, cable inventory and
// hints) against the device layer's own listing of the same server with each device's default
// configuration, in the same run. Counter: x_layer_listing = discovery time over bare listing time.
// Needs a reachable PulseAudio server (PULSE_SERVER); skips without one.

#include <chrono>

#include <benchmark/benchmark.h>

#include "app/devices/device_routes/audio_devices.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/clock.h"
#include "platform/pulse_audio_host.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pa = kivo::platform::audio;

void BM_ForcedDiscoveryOverLayerListing(benchmark::State& state) {
  std::shared_ptr<pa::AudioHost> host = pa::make_pulse_audio_host();
  if (!host->devices()) {
    state.SkipWithError("no PulseAudio server reachable");
    return;
  }
  static std::shared_ptr<kivo::app::PipelineSettings> pipeline = kivo::app::PipelineSettings::create();
  static std::shared_ptr<kivo::app::AudioRouting> routing = kivo::app::AudioRouting::create(kivo::base::real_clock(), host);
  static kivo::app::DeviceCatalogue catalogue(kivo::base::real_clock());
  double discovery_s = 0.0;
  double listing_s = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto found = kivo::app::discover_audio_devices(catalogue, *pipeline, *routing, kivo::app::DiscoveryMode::kForced);
    const auto t1 = Clock::now();
    auto devices = host->devices();
    std::size_t configs = 0;
    if (devices) {
      for (const pa::AudioDevice& device : *devices) {
        auto config = device.is_capture() ? device.default_input_config() : device.default_output_config();
        configs += config.has_value() ? 1 : 0;
      }
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(configs);
    discovery_s += std::chrono::duration<double>(t1 - t0).count();
    listing_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["x_layer_listing"] = listing_s > 0 ? discovery_s / listing_s : 0.0;
}
BENCHMARK(BM_ForcedDiscoveryOverLayerListing)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
