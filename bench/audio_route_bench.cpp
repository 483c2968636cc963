// Two costs of the audio route and the scenes, each against its baseline in the same run:
// - preparing a scene for one output (bed render, measurement, preview and player) against
//   rendering the bed alone; counter x_bed_render = preparation time over render time;
// - rebuilding an unchanged route (one forced discovery, resolution, nothing applied or saved)
//   against one forced discovery; counter x_forced_discovery = rebuild time over discovery time.
//   Needs a reachable PulseAudio server (PULSE_SERVER); skips without one.

#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "app/devices/device_routes/audio_devices.h"
#include "app/devices/device_routes/audio_route.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_route_steps.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "app/voice_setup/stereo_output/scene_beds.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "platform/pulse_audio_host.h"
#include "kivo-dsp/procedural_beds.h"
#include "kivo-dsp/scene_catalogue.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pa = kivo::platform::audio;
namespace app = kivo::app;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_ScenePreparationOverBedRender(benchmark::State& state) {
  auto catalogue = kivo::dsp::load_builtin_scene_catalogue();
  if (!catalogue) {
    state.SkipWithError("no scene catalogue");
    return;
  }
  const kivo::dsp::SceneSpec& rain = catalogue->scenes.front();
  double prepare_s = 0.0;
  double render_s = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto bed = app::prepare_scene_bed(rain.bed.procedural, 48000, kivo::dsp::render_procedural_bed);
    auto player = bed ? app::make_scene_player(*bed, rain) : nullptr;
    const auto t1 = Clock::now();
    auto bare = kivo::dsp::render_procedural_bed(rain.bed.procedural, 48000);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(player);
    benchmark::DoNotOptimize(bare);
    prepare_s += seconds_between(t0, t1);
    render_s += seconds_between(t1, t2);
  }
  state.counters["x_bed_render"] = render_s > 0 ? prepare_s / render_s : 0.0;
}
BENCHMARK(BM_ScenePreparationOverBedRender)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnchangedRebuildOverForcedDiscovery(benchmark::State& state) {
  std::shared_ptr<pa::AudioHost> host = pa::make_pulse_audio_host();
  if (!host->devices()) {
    state.SkipWithError("no PulseAudio server reachable");
    return;
  }
  static const std::shared_ptr<app::AudioRouting> routing = app::AudioRouting::create(kivo::base::real_clock(), host);
  static app::LiveVoice live(kivo::base::real_clock(), routing, app::VoiceSwitching::create(), app::PipelineSettings::create());
  static app::DeviceCatalogue devices(kivo::base::real_clock());
  const auto config = std::filesystem::temp_directory_path() / "kivo-audio-route-bench-config.json";
  const app::AudioRouteContext context = app::audio_route_context(devices, live, kivo::base::real_clock(), {}, config);
  // The route as it stands: no microphone chosen, no output; rebuilding it changes nothing.
  app::store_daze_audio_route(*live.state().pipeline, {});
  double rebuild_s = 0.0;
  double discovery_s = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto outcome = app::rebuild_audio_route(devices, *live.state().pipeline, *routing, context, std::nullopt, std::nullopt, std::nullopt);
    const auto t1 = Clock::now();
    auto found = app::discover_audio_devices(devices, *live.state().pipeline, *routing, app::DiscoveryMode::kForced);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(found);
    rebuild_s += seconds_between(t0, t1);
    discovery_s += seconds_between(t1, t2);
  }
  std::filesystem::remove(config);
  state.counters["x_forced_discovery"] = discovery_s > 0 ? rebuild_s / discovery_s : 0.0;
}
BENCHMARK(BM_UnchangedRebuildOverForcedDiscovery)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
