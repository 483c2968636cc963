// The live effect chains:
//   - BM_FlatPresetGraphAgainstClassic: a flat ten-effect preset run as a graph
//     (`build_runtime_preset_graph`, the default engine) against the same preset as a classic chain,
//     per 480-frame block at 48 kHz; reports both times and graph/classic.
//   - BM_AudioLockWaitWhileChainsSwap: the audio thread's longest counted wait for the live slot's
//     lock while the rate watch rebuilds a graph voice and the output-channel switch rebuilds the
//     live chain, against one 10 ms block; reports the wait, its ratio to 10 ms and the swaps done.
//     The audio thread runs its blocks back to back, the worst case for meeting a swap.
//   - BM_AudioLockWaitWhilePresetSwitchesCommit: the same wait while 100 voice switches
//     (`apply_dsp_chain_state`, alternating two graph presets) prepare and commit,
//     against one 10 ms block; reports the wait, its ratio to 10 ms and the switch time.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_apply.h"
#include "app/live/voice_session/dsp_rate_watch.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/realtime_counters.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"
#include "effect_bench_support.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/input_level_agc.h"

namespace {

namespace fs = std::filesystem;
using kivo::bench::kRate;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 480;

// Builds the preset in the order of the table, which is the order of its effects. Each type named
// there must be known to the effect factory, since the created effect is used without a check.
kivo::dsp::VoicePreset ten_effect_preset() {
  using kivo::base::json::Value;
  // Null params mean that the effect keeps its own defaults.
  struct Setting {
    const char* type;
    Value params;
  };
  const std::vector<Setting> settings = {
      {"noise_gate", nullptr}, {"noise_gate", nullptr}, {"agc", nullptr},
      {"agc", nullptr},        {"formant_shift", Value{{"shift_semitones", 3.0}, {"mix", 1.0}}},
      {"gain", Value{{"gain_db", 3.0}}}, {"gain", Value{{"gain_db", -2.0}}}, {"gain", Value{{"gain_db", 1.5}}},
      {"gain", Value{{"gain_db", -1.0}}}, {"limiter", nullptr},
  };
  kivo::dsp::VoicePreset preset;
  preset.name = "Ten";
  for (const Setting& s : settings) {
    // Starting from the effect's own params gives a full set; the table then replaces single keys.
    // The gain entry with 3.0 changes gain_db and leaves any other key as it was.
    Value params = kivo::dsp::create_effect(s.type)->params();
    if (s.params.is_object()) {
      for (auto it = s.params.begin(); it != s.params.end(); ++it) params[it.key()] = *it;
    }
    preset.effects.push_back(kivo::dsp::EffectConfig{std::nullopt, s.type, true, params});
  }
  return preset;
}

// Microseconds per block of running `chain` over one second of audio.
double time_per_block(kivo::dsp::EffectChain& chain, const std::vector<float>& audio) {
  // The chain overwrites what it is given, so each block is copied here first and the source audio
  // stays the same for both chains and for every run. The copy is part of the measured time.
  std::vector<float> block(kBlock);
  std::size_t blocks = 0;
  const auto start = Clock::now();
  // Only whole blocks run: 1000 frames would give blocks at 0 and 480, and the last 40 frames
  // would be left out. The audio must hold at least one block, or the division below has no count
  // to divide by.
  for (std::size_t at = 0; at + kBlock <= audio.size(); at += kBlock, ++blocks) {
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), kBlock, block.begin());
    chain.process_in_place(block, kRate);
    benchmark::DoNotOptimize(block.data());
  }
  const std::chrono::duration<double, std::micro> took = Clock::now() - start;
  return took.count() / static_cast<double>(blocks);
}

void BM_FlatPresetGraphAgainstClassic(benchmark::State& state) {
  const kivo::dsp::VoicePreset preset = ten_effect_preset();
  // Both chains come from the same preset, so the ratio shows the cost of the graph form alone.
  // Either build can fail, and then there is nothing to compare.
  auto graph = kivo::app::build_runtime_preset_graph(preset);
  auto classic = kivo::dsp::build_input_level_agc(preset.effects);
  if (!graph || !classic) {
    state.SkipWithError("the preset did not build");
    return;
  }
  graph->prepare(kRate);
  classic->prepare(kRate);
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  time_per_block(*graph, audio);  // warm-up
  time_per_block(*classic, audio);
  double graph_us = 0.0;
  double classic_us = 0.0;
  for (auto _ : state) {
    // The two chains take turns within each iteration, so a slow spell of the machine tends to
    // touch both sums.
    graph_us += time_per_block(*graph, audio);
    classic_us += time_per_block(*classic, audio);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["graph_us_per_block"] = graph_us / n;
  state.counters["classic_us_per_block"] = classic_us / n;
  // A ratio of sums over the same iterations, so it needs no division by n.
  state.counters["graph_over_classic"] = graph_us / classic_us;
  // The divisor is the microseconds of audio in a block: 1e6 x 480 / 48000 = 10000, so 250 us per
  // block gives 0.025. Beginning with 1e6 keeps the arithmetic in floating point.
  state.counters["graph_realtime_fraction"] = graph_us / n / (1e6 * kBlock / kRate);
}
BENCHMARK(BM_FlatPresetGraphAgainstClassic)->Unit(benchmark::kMillisecond);

// A graph preset whose reverb is rebuilt for every new rate.
constexpr char kRoomGraph[] =
    R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"room-graph","revision":1,)"
    R"("metadata":{"name":"Room"},"compatibility":{"minimum_app_version":"1.0.0","required_effects":["gain","reverb_ir_v2"]},)"
    R"("graph":{"root":"root","nodes":[{"kind":"serial","id":"root","children":["g","space"]},)"
    R"({"kind":"effect","id":"g","type":"gain","params":{"gain_db":-3.0}},)"
    R"({"kind":"effect","id":"space","type":"reverb_ir_v2","params":{"ir_preset":"room","mix":0.3}}]}})";

// Home and the XDG folders all point below the given folder, so the presets written there are
// found and the user's own are left alone.
kivo::platform::Paths paths_under(const fs::path& folder) {
  kivo::platform::PathEnvironment environment;
  environment.home = folder.string();
  environment.xdg_data_home = (folder / "data").string();
  environment.xdg_state_home = (folder / "state").string();
  environment.xdg_config_home = (folder / "config").string();
  environment.executable = folder / "bin" / "kivo-daze";
  return kivo::platform::Paths(environment);
}

// A process makes one LiveVoice; both lock-wait benchmarks share it, and each gives back what it
// switched on.
const std::shared_ptr<kivo::app::LiveVoice>& bench_live_voice() {
  // Made on the first call and kept until the process ends, so whatever one benchmark leaves in
  // its state is seen by the next.
  static const std::shared_ptr<kivo::app::LiveVoice> live =
      std::make_shared<kivo::app::LiveVoice>(kivo::base::real_clock(), kivo::app::AudioRouting::create(kivo::base::real_clock()), kivo::app::VoiceSwitching::create(), kivo::app::PipelineSettings::create());
  return live;
}

void BM_AudioLockWaitWhileChainsSwap(benchmark::State& state) {
  using namespace kivo::app;
  LiveVoice& live = *bench_live_voice();
  // The process id in the name keeps two runs at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("kivo-live-chains-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "data" / "daze.marlquist.app" / "dsp-presets" / "v1");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the loop loads it. The preset is later asked for by its document_id, room-graph, not by the
  // file name.
  std::ofstream(root / "data" / "daze.marlquist.app" / "dsp-presets" / "v1" / "room.json") << kRoomGraph;
  const kivo::platform::Paths paths = paths_under(root);
  dsp_graph_engine_switch().store(true);
  live.state().audio_running->store(true);
  live.state().dsp_effects_enabled->store(true);
  *kivo::app::hold(*live.state().live_voice_id) = "room-graph";
  // No thread is started for the watch here; the loop calls its pass by hand, so a rebuild falls
  // at a known point of each iteration.
  DspRateWatch watch(live, kivo::base::real_clock(), paths, {});
  // The runner is given the live state's own chain slots, so the audio thread competes for the
  // very lock that the swaps take.
  const EffectChainRunner runner{live.state().dsp_effects_enabled, live.state().engine.effect_chain_selector,
                                 live.state().live_effect_chain, live.state().alternate_effect_chain,
                                 &kivo::base::real_clock()};

  // The audio thread: 10 ms blocks at 44100 Hz back to back, so that every swap meets a block.
  std::atomic<bool> running{true};
  // The lambda borrows running and runner from this function, so the thread must be joined before
  // they go.
  std::thread audio([&] {
    std::vector<float> block(441, 0.1f);
    while (running.load()) run_daze_effects_mono(runner, block, 44100);
  });

  // Stands in for the process environment: it answers for the channel setting alone and reports
  // every other name as unset. The captured pointer must outlive the lookup, which the string
  // literals passed below do.
  const auto env_with = [](const char* channels) {
    return [channels](std::string_view name) -> std::optional<std::string> {
      if (name == "KIVO_OUTPUT_CHANNELS") return std::string(channels);
      return std::nullopt;
    };
  };
  std::uint64_t longest_us = 0;
  std::uint64_t swaps = 0;
  // The result is dropped on purpose: waits counted before the loop are not part of the measure.
  take_realtime_counters();
  for (auto _ : state) {
    // The chain is prepared for 48000 while the audio thread runs at 44100. Without that
    // difference the rate watch would have no reason to rebuild.
    daze_dsp_rate().store(48000);
    auto loaded = load_daze_dsp_preset(paths, "room-graph");
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      break;
    }
    auto chain = prepare_daze_dsp_chain(paths, loaded->entry, loaded->preset);
    if (!chain) {
      state.SkipWithError(chain.error().c_str());
      break;
    }
    // The loop after this swap polls until the chain in the slot reports a sample rate, so that
    // the watch's pass has one to look at. Each poll takes the slot's lock as well, so the audio
    // thread may wait for it too.
    swap_into_slot(*live.state().live_effect_chain, std::move(*chain), true, std::nullopt);
    while (live.state().live_effect_chain->lock()->sample_rate() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watch.run_pass();  // the rate watch rebuilds the voice for 44100 Hz
    // The count grows by 3 each time, 0, 3, 6, 9, so its parity flips and the setting alternates
    // between stereo and mono. With an even step it would stay at stereo and give the switch
    // nothing to change.
    apply_audio_runtime_switches(live, paths, {}, env_with(swaps % 2 == 0 ? "stereo" : "mono"));
    // One for the swap made here, one for the watch's rebuild and one for the channel switch.
    swaps += 3;
    // The largest wait is kept, not a sum or a mean, since a single long wait is enough to make a
    // block late.
    longest_us = std::max(longest_us, take_realtime_counters().longest_lock_wait_us);
  }
  // The audio thread stops first; only then are the voice's state, the chain and the folder put
  // away, so no block runs in the middle of it.
  running.store(false);
  audio.join();
  live.state().audio_running->store(false);
  live.state().dsp_effects_enabled->store(false);
  kivo::app::hold(*live.state().live_voice_id)->reset();
  *live.state().live_effect_chain->lock() = kivo::dsp::EffectChain();
  fs::remove_all(root);
  state.counters["longest_lock_wait_us"] = static_cast<double>(longest_us);
  // 10000 us is one 10 ms block, so a wait of 50 us gives 0.005.
  state.counters["wait_over_10ms_block"] = static_cast<double>(longest_us) / 10000.0;
  state.counters["swaps"] = static_cast<double>(swaps);
}
// A fixed count makes runs comparable: 40 iterations of 3 swaps are 120 when nothing is skipped.
BENCHMARK(BM_AudioLockWaitWhileChainsSwap)->Iterations(40)->Unit(benchmark::kMillisecond);

// A second graph preset: one gain node.
constexpr char kGainGraph[] =
    R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"gain-graph","revision":1,)"
    R"("metadata":{"name":"Gain"},"compatibility":{"minimum_app_version":"1.0.0","required_effects":["gain"]},)"
    R"("graph":{"root":"g","nodes":[{"kind":"effect","id":"g","type":"gain","params":{"gain_db":-2.0}}]}})";

void BM_AudioLockWaitWhilePresetSwitchesCommit(benchmark::State& state) {
  using namespace kivo::app;
  // Held as a shared pointer, because the apply context below takes one.
  const std::shared_ptr<LiveVoice>& live = bench_live_voice();
  const fs::path root = fs::temp_directory_path() / ("kivo-voice-apply-bench-" + std::to_string(::getpid()));
  const fs::path presets = root / "data" / "daze.marlquist.app" / "dsp-presets" / "v1";
  fs::create_directories(presets);
  std::ofstream(presets / "room.json") << kRoomGraph;
  std::ofstream(presets / "gain.json") << kGainGraph;
  dsp_graph_engine_switch().store(true);
  // The same rate as the audio thread's below, so the waits come from the voice switches and not
  // from a change of rate.
  daze_dsp_rate().store(48000);
  live->state().audio_running->store(true);
  VoiceApplyContext context;
  context.clock = &kivo::base::real_clock();
  context.live = live;
  context.paths = paths_under(root);
  const EffectChainRunner runner{live->state().dsp_effects_enabled, live->state().engine.effect_chain_selector,
                                 live->state().live_effect_chain, live->state().alternate_effect_chain,
                                 &kivo::base::real_clock()};
  std::atomic<bool> running{true};
  // Blocks of 480 frames at 48000 Hz, again 10 ms, run without a pause between them.
  std::thread audio([&] {
    std::vector<float> block(480, 0.1f);
    while (running.load()) run_daze_effects_mono(runner, block, 48000);
  });

  constexpr int kSwitches = 100;
  std::uint64_t longest_us = 0;
  double switch_ms = 0.0;
  take_realtime_counters();
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kSwitches; ++i) {
      // Even steps pick the room and odd ones the gain, so each switch asks for a different voice
      // than the one before. The last, 99, is the gain, so a further iteration would still begin
      // with a change.
      const std::string id = i % 2 == 0 ? "room-graph" : "gain-graph";
      auto applied = apply_dsp_chain_state(context, {VoiceTarget::Kind::kDsp, id}, std::nullopt, false);
      if (!applied) {
        state.SkipWithError(applied.error().c_str());
        break;
      }
    }
    // The clock covers the whole batch, preparing included, and is divided down to one switch: 500
    // ms for the 100 gives 5 ms.
    switch_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kSwitches;
    longest_us = std::max(longest_us, take_realtime_counters().longest_lock_wait_us);
  }
  // Joined before the chain is replaced and the folder removed, as the thread still uses the slot
  // until then.
  running.store(false);
  audio.join();
  live->state().audio_running->store(false);
  *live->state().live_effect_chain->lock() = kivo::dsp::EffectChain();
  fs::remove_all(root);
  state.counters["longest_lock_wait_us"] = static_cast<double>(longest_us);
  state.counters["wait_over_10ms_block"] = static_cast<double>(longest_us) / 10000.0;
  // The sum holds one mean per iteration, so dividing by the iterations gives the mean over all of
  // them.
  state.counters["ms_per_switch"] = switch_ms / static_cast<double>(state.iterations());
}
// One iteration is enough, as it already contains 100 switches.
BENCHMARK(BM_AudioLockWaitWhilePresetSwitchesCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
