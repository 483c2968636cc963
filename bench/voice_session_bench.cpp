// One iteration of the live session's block loop (app/live/voice_session/audio_thread.h) on the virtual
// host: a 10 ms capture chunk (480 samples at 48 kHz) through the housekeeping, input
// preprocessing, a 10-effect live chain and the output step to the primary output, beside one pass
// of the engine's stand-in loop (kivo-audio's PassthroughDriver) over the same chain and audio,
// measured in the same run.
//
// Counters: rt_fraction = time per session iteration over the chunk's 10 ms of audio (below 1 keeps
// up with real time); x_driver = time per session iteration over time per stand-in pass.
// The device side (delivering the chunk, draining the cable) runs between the timed calls.
//
// BM_BridgedRvcIteration: the same iteration with the AI voice on, its blocks (100 ms at 16 kHz)
// handed to "rvc-bridge" and converted by the scripted worker, which echoes each window at once;
// beside one conversion pass of the stand-in loop through its own "rvc-bridge" and the same
// client. Counters: rt_fraction and x_driver as above.
//
// BM_SessionMicToCable: mic-to-cable latency on the bench's private PulseAudio server (as
// BM_MicToCable of engine_latency_bench measures the stand-in): clicks played into "Kivo Test Mic"
// go through the session started as the window starts it (empty live chain, no noise suppression)
// to "Kivo Test Cable", while the server's module-loopback carries the same clicks to "Kivo Test
// Headphones"; then the same clicks through the stand-in loop. Counters: session_ms, driver_ms,
// loopback_ms (medians over the clicks) and the ratios session/loopback and session/driver.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/rvc_bridge/rvc_bridge.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/audio_thread.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-dsp/effect_chain.h"
#include "effect_bench_support.h"
#include "engine_bench_support.h"
#include "kivo-base/clock.h"
#include "kivo_test_paths.h"
#include "platform/virtual_audio_host.h"
#include "kivo-dsp/effect_factory.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"

namespace {

namespace app = kivo::app;
namespace audio = kivo::audio;
namespace pa = kivo::platform::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = 480;
constexpr double kFrameSeconds = static_cast<double>(kFrame) / kRate;
constexpr const char* kChain[] = {"noise_gate", "compressor", "equalizer", "pitch_shift", "deesser",
                                  "chorus",     "delay",      "reverb",    "gain",        "limiter"};

kivo::dsp::EffectChain ten_effect_chain() {
  kivo::dsp::EffectChain chain;
  for (const char* type : kChain) {
    auto effect = kivo::dsp::create_effect(type);
    if (!effect) {
      std::fprintf(stderr, "unknown effect %s\n", type);
      std::abort();
    }
    chain.add_effect(std::move(effect));
  }
  chain.prepare(kRate);
  return chain;
}

kivo::base::ManualClock& bench_clock() {
  static kivo::base::ManualClock clock;
  return clock;
}

app::LiveVoice& bench_live() {
  static app::LiveVoice live(kivo::base::real_clock(), app::AudioRouting::create(kivo::base::real_clock()), app::VoiceSwitching::create(), app::PipelineSettings::create());
  return live;
}

struct Rig {
  pa::VirtualAudioHost host;
  pa::VirtualAudioHost::DeviceId mic = host.add_device({.name = "Mic", .direction = pa::Direction::kCapture, .channels = 1});
  pa::VirtualAudioHost::DeviceId cable = host.add_device({.name = "Cable", .direction = pa::Direction::kRender});
  std::shared_ptr<pa::AudioHost> shared() { return {&host, [](pa::AudioHost*) {}}; }
};

template <class Step>
double time_passes(benchmark::State* state, Rig& rig, const std::vector<float>& audio, std::size_t passes, Step step) {
  std::size_t offset = 0;
  double total_ns = 0.0;
  std::size_t done = 0;
  const auto one = [&] {
    rig.host.capture<float>(rig.mic, std::span<const float>(audio).subspan(offset, kFrame), pa::StreamInstant{});
    offset = (offset + kFrame) % audio.size();
    const auto start = Clock::now();
    step();
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    rig.host.render<float>(rig.cable, kFrame, pa::StreamInstant{});
    ++done;
  };
  if (state != nullptr) {
    for (auto _ : *state) one();
  } else {
    for (std::size_t i = 0; i < passes; ++i) one();
  }
  return total_ns / static_cast<double>(done);
}

void BM_SessionIteration(benchmark::State& state) {
  const bool suppression = state.range(0) != 0;
  const std::vector<float> audio = kivo::bench::voice_like_audio();

  // The stand-in, first, over its own devices.
  double driver_ns = 0.0;
  {
    Rig rig;
    auto slot = std::make_shared<audio::ChainSlot>(ten_effect_chain());
    audio::testing::PassthroughDriver driver(
        {.input_device = "Mic", .output_device = "Cable", .noise_suppression = suppression ? 1u : 0u,
         .high_pass = suppression ? 1u : 0u, .monitor_opener = false},
        rig.shared(), bench_clock(), slot);
    if (auto started = driver.start(); !started) {
      state.SkipWithError(started.error().text().c_str());
      return;
    }
    driver_ns = time_passes(nullptr, rig, audio, 2000, [&] { benchmark::DoNotOptimize(driver.step().block_written); });
    driver.stop();
  }

  Rig rig;
  *bench_live().state().live_effect_chain->lock() = ten_effect_chain();
  bench_live().state().dsp_effects_enabled->store(true);
  // Passthrough (the state's default) is the dry voice, which the chain does not shape.
  bench_live().state().passthrough_active->store(false);
  bench_live().state().live_parameters->update([suppression](app::LiveParameters& values) {
    values.noise_suppression = suppression;
    values.high_pass = suppression;
  });
  app::SessionHandles handles = app::session_handles(bench_live());
  handles.host = rig.shared();
  app::AudioSession session(std::move(handles),
                            {.input_device = "Mic", .output_device = "Cable",
                             .virtual_cable_provider = "linux_kivo_daze_sink", .virtual_cable_output_id = {},
                             .block_size = 6144,
                             .extra_samples = 4096, .crossfade_size = 4096},
                            {}, bench_clock(), std::stop_token{});
  if (auto opened = session.open(); !opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  const double session_ns = time_passes(&state, rig, audio, 0, [&] { benchmark::DoNotOptimize(session.iterate()); });
  state.counters["rt_fraction"] = session_ns / (kFrameSeconds * 1e9);
  state.counters["x_driver"] = session_ns / driver_ns;
  session.teardown(app::LoopEnd::kStopRequested);
  bench_live().state().passthrough_active->store(true);
}

BENCHMARK(BM_SessionIteration)->ArgNames({"suppression"})->Arg(0)->Arg(1);

void BM_BridgedRvcIteration(benchmark::State& state) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kBlock16k = 1600;
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  app::WorkerSpawnOptions options;
  options.command = app::WorkerCommand{KIVO_SCRIPTED_WORKER, {"serve"}};
  app::WorkerLaunch launch;
  launch.request.pipeline.target_sr = 40000;
  launch.request.warmup = {kBlock16k, 8000, 1600};
  launch.backend_label = app::ExecutionBackend::Cpu;
  auto loaded = app::load_pipeline_in_worker(launch, 60s, options);
  if (!loaded) {
    state.SkipWithError(app::format_worker_error(loaded.error()).c_str());
    return;
  }
  auto client = std::make_shared<app::InferenceWorkerClient>(std::move(*loaded), launch,
                                                             app::default_worker_launcher(options),
                                                             kivo::base::real_clock());

  // The stand-in's conversion pass through its own bridge and the same client.
  double driver_ns = 0.0;
  {
    auto wake = std::make_shared<app::WakeToken>(kivo::base::real_clock());
    auto bridge = app::RvcBridgeHandle::start({}, wake);
    if (!bridge) {
      state.SkipWithError("the bridge did not start");
      return;
    }
    audio::BridgeState bridge_state;
    app::prepare_bridge_state(bridge_state, *bridge);
    audio::testing::ConversionSettings conversion;
    conversion.config.block_size = kBlock16k;
    conversion.config.extra_samples = 8000;
    conversion.config.crossfade_samples = 1600;
    conversion.config.target_sample_rate = 40000;
    conversion.worker = std::make_shared<audio::WorkerSlot>(client);
    conversion.bridge = &bridge_state;
    Rig rig;
    audio::testing::PassthroughDriver driver(
        {.input_device = "Mic", .output_device = "Cable", .noise_suppression = 0, .high_pass = 0,
         .monitor_opener = false, .conversion = conversion},
        rig.shared(), bench_clock(), std::make_shared<audio::ChainSlot>());
    if (auto started = driver.start(); !started) {
      state.SkipWithError(started.error().text().c_str());
      return;
    }
    driver_ns = time_passes(nullptr, rig, audio, 2000, [&] { benchmark::DoNotOptimize(driver.step().block_written); });
    driver.stop();
    bridge_state.endpoint.reset();
    bridge->reset();
  }

  // The session, with the client placed as voice loading places it.
  Rig rig;
  {
    auto activation = app::backend_activation_store(*bench_live().state().switching).lock();
    activation->active_backend = app::ActiveBackend{.requested_backend = "cpu", .active_backend = "CPU", .generation = 1};
    activation->last_generation = 1;
  }
  app::reset_worker_bridge_generation(client->shares(), 1);
  *app::hold(*bench_live().state().active_ai_model) = std::make_shared<const app::LoadedVoiceModel>(
      app::LoadedVoiceModel{"cpu", "rvc_v2", "rmvpe", app::VoiceSource::kCustom});
  *app::hold(*bench_live().state().inference_worker) = client;
  bench_live().state().ai_voice_generation->fetch_add(1);
  bench_live().state().dsp_effects_enabled->store(false);
  bench_live().state().ai_processing_enabled->store(true);
  bench_live().state().passthrough_active->store(false);
  app::LiveVoice& live = bench_live();
  app::SessionHandles handles = app::session_handles(live);
  handles.host = rig.shared();
  {
    app::AudioSession session(std::move(handles),
                              {.input_device = "Mic", .output_device = "Cable",
                               .virtual_cable_provider = "linux_kivo_daze_sink", .virtual_cable_output_id = {},
                               .block_size = kBlock16k, .extra_samples = 8000, .crossfade_size = 1600},
                              {}, bench_clock(), std::stop_token{});
    if (auto opened = session.open(); !opened) {
      state.SkipWithError(opened.error().c_str());
    } else {
      session.start_helpers();
      const double session_ns =
          time_passes(&state, rig, audio, 0, [&] { benchmark::DoNotOptimize(session.iterate()); });
      state.counters["rt_fraction"] = session_ns / (kFrameSeconds * 1e9);
      state.counters["x_driver"] = session_ns / driver_ns;
      if (live.state().engine.output_peak->load() == 0 || live.state().engine.conversion_error_count->load() != 0) {
        state.SkipWithError("the converted voice did not reach the cable");
      }
      session.teardown(app::LoopEnd::kStopRequested);
    }
  }
  *app::hold(*bench_live().state().inference_worker) = nullptr;
  *app::hold(*bench_live().state().active_ai_model) = nullptr;
  bench_live().state().ai_voice_generation->fetch_add(1);
  bench_live().state().ai_processing_enabled->store(false);
  bench_live().state().passthrough_active->store(true);
}
BENCHMARK(BM_BridgedRvcIteration)->Iterations(3000);

using namespace std::chrono_literals;

constexpr std::size_t kClicks = 40;
constexpr std::size_t kClickSpacingFrames = kRate / 4;  // 250 ms
constexpr std::size_t kClickFrames = 48;                // 1 ms
constexpr std::size_t kLeadFrames = 2 * kRate;          // silence while the recorders come up
constexpr std::uint32_t kLoopbackLatencyMs = 20;

kivo::bench::PrivatePulseServer& server() {
  static kivo::bench::PrivatePulseServer instance("session-bench");
  return instance;
}

std::vector<float> click_train() {
  std::vector<float> signal(kLeadFrames + kClicks * kClickSpacingFrames, 0.0f);
  for (std::size_t k = 0; k < kClicks; ++k) {
    std::fill_n(signal.begin() + static_cast<std::ptrdiff_t>(kLeadFrames + k * kClickSpacingFrames), kClickFrames, 0.5f);
  }
  return signal;
}

// Plays the clicks into the mic sink and returns the median latency to each monitor; none where no
// click came back.
std::vector<std::optional<double>> click_latencies(const std::vector<const char*>& monitors) {
  auto mic = server().device("Kivo Test Mic", false);
  std::vector<audio::testing::SignalRecorder> recorders;
  for (const char* monitor : monitors) {
    auto device = server().device(monitor, true);
    if (!device) return {};
    auto recorder = audio::testing::SignalRecorder::start(*device, 20 * kRate);
    if (!recorder) return {};
    recorders.push_back(std::move(*recorder));
  }
  if (!mic) return {};
  auto player = audio::testing::SignalPlayer::start(*mic, click_train());
  if (!player) return {};
  const auto deadline = Clock::now() + 30s;
  while (!player->finished() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  std::vector<std::optional<double>> latencies;
  for (auto& recorder : recorders) {
    recorder.stop();
    std::size_t matched = 0;
    latencies.push_back(kivo::bench::median_click_latency_ms(
        *player, recorder,
        {.first_click_frame = kLeadFrames, .spacing_frames = kClickSpacingFrames, .clicks = kClicks,
         .onset_level = 0.1f, .rate = kRate},
        &matched));
  }
  return latencies;
}

void BM_SessionMicToCable(benchmark::State& state) {
  if (server().error()) {
    state.SkipWithError(server().error()->c_str());
    return;
  }
  for (auto _ : state) {
    app::LiveVoice& live = bench_live();
    *kivo::app::hold(bench_live().state().routing->audio_host) = server().shared_host();
    {
      auto settings = kivo::app::hold(bench_live().state().pipeline->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    *bench_live().state().live_effect_chain->lock() = kivo::dsp::EffectChain();
    bench_live().state().dsp_effects_enabled->store(false);
    bench_live().state().live_parameters->update([](app::LiveParameters& values) {
      values.noise_suppression = false;
      values.high_pass = false;
    });

    const std::string module =
        server().pactl("load-module module-loopback source=kivo_test_mic.monitor sink=kivo_test_headphones "
                       "latency_msec=" + std::to_string(kLoopbackLatencyMs));
    if (auto started = app::start_audio_engine_thread(live, kivo::base::real_clock(), {}); !started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    std::this_thread::sleep_for(1s);
    const auto session = click_latencies({"Monitor of Kivo Test Cable", "Monitor of Kivo Test Headphones"});
    app::stop_voice_conversion(live, {});
    if (!module.empty()) server().pactl("unload-module " + module);

    std::string error;
    auto driver = kivo::bench::start_mic_to_cable(server(), error);
    if (!driver) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::optional<double> driver_ms;
    {
      std::jthread loop([&driver](std::stop_token stop) { driver->run(stop); });
      std::this_thread::sleep_for(1s);
      const auto through_driver = click_latencies({"Monitor of Kivo Test Cable"});
      if (!through_driver.empty()) driver_ms = through_driver[0];
    }
    driver->stop();

    if (session.size() != 2 || !session[0] || !session[1] || !driver_ms) {
      state.SkipWithError("no click came back on one of the paths");
      return;
    }
    state.counters["session_ms"] = *session[0];
    state.counters["loopback_ms"] = *session[1];
    state.counters["driver_ms"] = *driver_ms;
    state.counters["x_loopback"] = *session[0] / *session[1];
    state.counters["x_driver"] = *session[0] / *driver_ms;
  }
}
BENCHMARK(BM_SessionMicToCable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
