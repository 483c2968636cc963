// What the audio-passthrough thread costs between chunks on a real sound server (the bench's own
// private PulseAudio, or PipeWire with the argument "pipewire"): a 440 Hz tone is played into
// "Kivo Test Mic" and the live session (app/live/voice_session/audio_session.h) carries "Monitor
// of Kivo Test Mic" to "Kivo Test Cable", paused (the dry voice), live with the effects voice (a
// gain chain) and live with the AI voice (the scripted stand-in worker, which echoes each window,
// through "rvc-bridge") and live with the fast voice (the "tone100" test voice), for
// KIVO_BENCH_SECONDS (default 10) each after warm-up: a second, and for a converting voice until two
// of its blocks have played (the first blocks size the session's buffers and build its resamplers).
// The baseline in the same run is the engine's own steps driven by a loop that polls: it reads a
// 10 ms frame and, when none is queued, sleeps 500 us, as a loop without the capture's signal must.
//
// Counters, per second of the measured stretch, for the loop's thread alone:
//   wakeups_per_s: its voluntary and involuntary context switches (each sleep ends in one);
//   wakeups_per_block: the same per 10 ms of captured audio;
//   cpu_percent: its time on a processor (schedstat) over wall time, in percent of one core;
//   allocations_per_s, locks_per_s: calls of operator new, and of pthread_mutex_lock and
//     pthread_mutex_trylock, made on it;
//   shared_mutexes: distinct mutexes it locked or tried in the stretch that another thread of the
//     process locked or tried at any time since the case's session started, the rate watch's
//     thread among them (threads are told apart by number, so the loop's own calls before its
//     stretch are not taken for another thread's);
// prefixed session_ or poll_, and x_wakeups = session / poll.
//
// BM_IdleVoiceCost is what the voice costs while nobody speaks through a converting voice: paused
// (the microphone passed through) and the dry voice (live, no effect and no AI voice), on the
// same servers and tone, beside the bare WebKitGTK page (bench/bare_webkit_window.cpp) measured
// right after it in the same run for as long. For every thread the session started (the
// passthrough loop, the capture's and the output's sound-server threads, the session's helpers),
// by its name as the kernel keeps it (a second thread of the same name gets "_2"):
//   <thread>_wakeups_per_s, <thread>_wakeups_per_block (per 10 ms block), <thread>_cpu_percent;
// the session's threads together (session_) and the bare page's processes with every thread
// (bare_page_), and x_cpu, x_wakeups = session / bare page. Needs an X display: with neither
// DISPLAY nor KIVO_TEST_DISPLAY_FILE set it starts its own (scripts/xvfb-test-display), and the
// built front end (KIVO_FRONT_END_DIST).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <new>
#include <numbers>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/dsp_rate_watch.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/state/app_state/backend_activation.h"
#include "app/state/app_state/live_parameters.h"
#include "app/state/app_state/loaded_voice_model.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"
#include "bare_page.h"
#include "engine_bench_support.h"
#include "own_display.h"
#include "process_tree.h"
#include "kivo_test_paths.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-audio/output_writer.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-audio/realtime_streams.h"
#include "kivo-dsp/effect_factory.h"
#include "support/signal_io.h"

// The C library's own lock and try, under their versioned names, for the counting ones below.
extern "C" int kivo_real_pthread_mutex_lock(pthread_mutex_t* mutex);
__asm__(".symver kivo_real_pthread_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
extern "C" int kivo_real_pthread_mutex_trylock(pthread_mutex_t* mutex);
__asm__(".symver kivo_real_pthread_mutex_trylock, __pthread_mutex_trylock@GLIBC_2.2.5");

namespace {

// The calls of the measured thread are counted: the session's "audio-passthrough" or the
// baseline's "bench-poll", found by name when its stretch begins and told by its number from then
// on (a thread starts with its creator's name, so a name seen at a call proves nothing).
struct ThreadCounters {
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> locks{0};
};
ThreadCounters g_counted;

// Every thread that calls in gets a number (0 is none), with its system thread id beside it.
constexpr std::size_t kThreadNumbers = 1 << 16;
std::atomic<std::uint32_t> g_next_thread_number{1};
std::atomic<pid_t> g_thread_ids[kThreadNumbers];
std::atomic<std::uint32_t> g_measured_number{0};

std::uint32_t thread_number() {
  thread_local const std::uint32_t number = [] {
    const std::uint32_t n = g_next_thread_number.fetch_add(1, std::memory_order_relaxed) & (kThreadNumbers - 1);
    g_thread_ids[n].store(gettid(), std::memory_order_relaxed);
    return n;
  }();
  return number;
}

bool counted_thread() {
  const std::uint32_t measured = g_measured_number.load(std::memory_order_relaxed);
  return measured != 0 && thread_number() == measured;
}

// The number of the thread with that id; 0 when it never called in.
std::uint32_t number_of(pid_t tid) {
  const std::uint32_t last = std::min<std::uint32_t>(g_next_thread_number.load(), kThreadNumbers);
  for (std::uint32_t n = last; n-- > 1;) {
    if (g_thread_ids[n].load() == tid) return n;
  }
  return 0;
}

// Open-addressed sets filled without allocating: the mutex addresses the measured thread locked in
// its stretch, and every other call's address with its thread's number, as (address << 16 | number).
constexpr int kSlotBits = 16;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
std::atomic<std::uintptr_t> g_loop_mutexes[kSlots];
std::atomic<std::uintptr_t> g_other_mutexes[kSlots];

void remember(std::atomic<std::uintptr_t>* set, std::uintptr_t address) {
  std::size_t slot = (address >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kSlotBits);
  for (std::size_t probe = 0; probe < 64; ++probe, slot = (slot + 1) & (kSlots - 1)) {
    std::uintptr_t seen = set[slot].load(std::memory_order_relaxed);
    if (seen == address) return;
    if (seen == 0 && set[slot].compare_exchange_strong(seen, address)) return;
    if (seen == address) return;
  }
}

bool contains(const std::atomic<std::uintptr_t>* set, std::uintptr_t address) {
  std::size_t slot = (address >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kSlotBits);
  for (std::size_t probe = 0; probe < 64; ++probe, slot = (slot + 1) & (kSlots - 1)) {
    const std::uintptr_t seen = set[slot].load(std::memory_order_relaxed);
    if (seen == address) return true;
    if (seen == 0) return false;
  }
  return false;
}

void count_lock(pthread_mutex_t* mutex) {
  const auto address = reinterpret_cast<std::uintptr_t>(mutex);
  if (counted_thread()) {
    g_counted.locks.fetch_add(1, std::memory_order_relaxed);
    remember(g_loop_mutexes, address);
  } else {
    remember(g_other_mutexes, address << 16 | thread_number());
  }
}

// The loop's mutexes of the stretch that a thread other than the loop's (`loop_number`) also took.
double count_shared_mutexes(std::uint32_t loop_number) {
  static std::atomic<std::uintptr_t> shared[kSlots];
  for (auto& slot : shared) slot.store(0, std::memory_order_relaxed);
  double count = 0.0;
  for (const auto& slot : g_other_mutexes) {
    const std::uintptr_t key = slot.load();
    if (key == 0 || (key & (kThreadNumbers - 1)) == loop_number) continue;
    const std::uintptr_t address = key >> 16;
    if (!contains(g_loop_mutexes, address) || contains(shared, address)) continue;
    remember(shared, address);
    count += 1.0;
  }
  return count;
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  count_lock(mutex);
  return kivo_real_pthread_mutex_lock(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  count_lock(mutex);
  return kivo_real_pthread_mutex_trylock(mutex);
}

namespace {

[[gnu::noinline]] void* counted_allocate(std::size_t size, std::size_t alignment) {
  if (counted_thread()) g_counted.allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
  if (void* p = counted_allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocate(size, alignof(std::max_align_t));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

namespace app = kivo::app;
namespace audio = kivo::audio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

std::chrono::seconds measured_seconds() {
  if (const char* text = std::getenv("KIVO_BENCH_SECONDS")) {
    if (const int seconds = std::atoi(text); seconds > 0) return std::chrono::seconds(seconds);
  }
  return 10s;
}

kivo::bench::PrivatePulseServer& server(bool pipewire) {
  static kivo::bench::PrivatePulseServer pulse("wakeups-bench", "pulseaudio");
  if (!pipewire) return pulse;
  static kivo::bench::PrivatePulseServer wire("wakeups-bench", "pipewire");
  return wire;
}

app::LiveVoice& bench_live() {
  static app::LiveVoice live(kivo::base::real_clock(), app::AudioRouting::create(kivo::base::real_clock()), app::VoiceSwitching::create(), app::PipelineSettings::create());
  return live;
}

// The first thread of this process with that system name.
std::optional<pid_t> thread_named(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return static_cast<pid_t>(std::stoi(task.path().filename()));
  }
  return std::nullopt;
}

struct ThreadSample {
  std::uint64_t switches = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
  std::chrono::steady_clock::time_point at;
};

ThreadSample sample_thread(pid_t tid) {
  ThreadSample sample;
  const fs::path task = fs::path("/proc/self/task") / std::to_string(tid);
  sample.switches = kivo::bench::process_tree::context_switches(task);
  std::ifstream schedstat(task / "schedstat");
  schedstat >> sample.cpu_ns;
  sample.allocations = g_counted.allocations.load();
  sample.locks = g_counted.locks.load();
  sample.at = std::chrono::steady_clock::now();
  return sample;
}

struct Figures {
  double wakeups_per_s = 0.0;
  double cpu_percent = 0.0;
  double allocations_per_s = 0.0;
  double locks_per_s = 0.0;
  double shared_mutexes = 0.0;
};

// Measures the thread over the stretch, after a second of warm-up and, given the count of a
// converting voice's played blocks, once two have played (at most 30 s more).
std::optional<Figures> measure(std::string_view name, const std::atomic<std::uint32_t>* converted_blocks = nullptr) {
  std::this_thread::sleep_for(1s);
  if (converted_blocks != nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (converted_blocks->load() < 2) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::optional<pid_t> tid = thread_named(name);
  if (!tid) return std::nullopt;
  const std::uint32_t number = number_of(*tid);
  if (number == 0) return std::nullopt;
  for (auto& slot : g_loop_mutexes) slot.store(0);
  g_measured_number.store(number);
  const ThreadSample before = sample_thread(*tid);
  std::this_thread::sleep_for(measured_seconds());
  const ThreadSample after = sample_thread(*tid);
  g_measured_number.store(0);
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  Figures figures;
  figures.wakeups_per_s = static_cast<double>(after.switches - before.switches) / seconds;
  figures.cpu_percent = 100.0 * static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9 / seconds;
  figures.allocations_per_s = static_cast<double>(after.allocations - before.allocations) / seconds;
  figures.locks_per_s = static_cast<double>(after.locks - before.locks) / seconds;
  figures.shared_mutexes = count_shared_mutexes(number);
  return figures;
}

// The tone, long enough for both stretches.
std::optional<audio::testing::SignalPlayer> play_tone(kivo::bench::PrivatePulseServer& pulse) {
  const std::size_t frames = static_cast<std::size_t>(measured_seconds().count() + 4) * kRate;
  std::vector<float> tone(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
  }
  auto mic = pulse.device("Kivo Test Mic", false);
  if (!mic) return std::nullopt;
  auto player = audio::testing::SignalPlayer::start(*mic, tone);
  if (!player) return std::nullopt;
  return std::move(*player);
}

// The baseline loop: the effects voice's own steps, polling for each frame.
void run_polling_loop(audio::RealtimeState& state, std::stop_token stop) {
  std::vector<float> frame;
  std::vector<float> converted;
  frame.reserve(4096);
  converted.reserve(4096);
  while (!stop.stop_requested()) {
    if (!audio::read_capture_frame(state, frame)) return;
    if (frame.empty()) {
      kivo::base::sleep_until(kivo::base::real_clock(), kivo::base::real_clock().now_monotonic() + 500us, stop);
      continue;
    }
    if (!audio::convert_to_output_rate(state, frame, converted)) return;
    audio::write_effects_block(state, converted);
  }
}

void set_counters(benchmark::State& state, const std::string& prefix, const Figures& figures) {
  state.counters[prefix + "wakeups_per_s"] = figures.wakeups_per_s;
  state.counters[prefix + "wakeups_per_block"] = figures.wakeups_per_s / 100.0;
  state.counters[prefix + "cpu_percent"] = figures.cpu_percent;
  state.counters[prefix + "allocations_per_s"] = figures.allocations_per_s;
  state.counters[prefix + "locks_per_s"] = figures.locks_per_s;
  state.counters[prefix + "shared_mutexes"] = figures.shared_mutexes;
}

// The scripted worker, started once; none when it does not start.
std::shared_ptr<app::InferenceWorkerClient> scripted_worker() {
  static const std::shared_ptr<app::InferenceWorkerClient> client = [] {
    app::WorkerSpawnOptions options;
    options.command = app::WorkerCommand{KIVO_SCRIPTED_WORKER, {"serve"}};
    app::WorkerLaunch launch;
    launch.request.pipeline.target_sr = 40000;
    launch.request.warmup = {1600, 8000, 1600};
    launch.backend_label = app::ExecutionBackend::Cpu;
    auto loaded = app::load_pipeline_in_worker(launch, 60s, options);
    if (!loaded) return std::shared_ptr<app::InferenceWorkerClient>();
    auto made = std::make_shared<app::InferenceWorkerClient>(std::move(*loaded), launch,
                                                             app::default_worker_launcher(options),
                                                             kivo::base::real_clock());
    app::reset_worker_bridge_generation(made->shares(), 1);
    return made;
  }();
  return client;
}

// The AI voice placed as voice loading places it, or taken away.
void place_ai_voice(std::shared_ptr<app::InferenceWorkerClient> client) {
  if (client) {
    auto activation = app::backend_activation_store(*bench_live().switching).lock();
    activation->active_backend =
        app::ActiveBackend{.requested_backend = "cpu", .active_backend = "CPU", .generation = 1};
    activation->last_generation = 1;
  }
  *app::hold(*bench_live().active_ai_model) =
      client ? std::make_shared<const app::LoadedVoiceModel>(
                   app::LoadedVoiceModel{"cpu", "rvc_v2", "rmvpe", app::VoiceSource::kCustom})
             : nullptr;
  const bool on = client != nullptr;
  *app::hold(*bench_live().inference_worker) = std::move(client);
  bench_live().ai_voice_generation->fetch_add(1);
  bench_live().ai_processing_enabled->store(on);
}

// Argument 0: paused; 1: the effects voice; 2: the AI voice; 3: the fast voice. Second argument
// 1: PipeWire.
void BM_PassthroughWakeups(benchmark::State& state) {
  const bool live = state.range(0) != 0;
  const bool ai_voice = state.range(0) == 2;
  const bool fast_voice = state.range(0) == 3;
  kivo::bench::PrivatePulseServer& pulse = server(state.range(1) == 1);
  if (pulse.error()) {
    state.SkipWithError(pulse.error()->c_str());
    return;
  }
  for (auto _ : state) {
    app::LiveVoice& live_voice = bench_live();
    *app::hold(bench_live().routing->audio_host) = pulse.shared_host();
    {
      auto settings = app::hold(bench_live().pipeline->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    kivo::dsp::EffectChain chain;
    auto gain = kivo::dsp::create_effect("gain");
    (void)gain->set_params(kivo::base::json::Value{{"gain_db", -6.0}});
    chain.add_effect(std::move(gain));
    chain.prepare(kRate);
    *live_voice.live_effect_chain->lock() = std::move(chain);
    live_voice.dsp_effects_enabled->store(live && !ai_voice && !fast_voice);
    live_voice.passthrough_active->store(!live);
    const std::uint32_t block_samples = bench_live().live_parameters->current().block_samples;
    if (fast_voice) {
      auto voice = app::load_hyperlite_voice_runtime(fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100", "tone", 1, 0);
      if (!voice) {
        state.SkipWithError(voice.error().c_str());
        return;
      }
      *live_voice.fast_voice_slot->lock() = std::move(*voice);
      bench_live().fast_voice_active->store(true);
      bench_live().ai_processing_enabled->store(true);
      bench_live().live_parameters->set(&app::LiveParameters::block_samples, app::kFastVoiceBlockSamples);
    }
    if (ai_voice) {
      auto client = scripted_worker();
      if (!client) {
        state.SkipWithError("the scripted worker did not start");
        return;
      }
      place_ai_voice(std::move(client));
      auto settings = app::hold(bench_live().pipeline->voice_pipeline_settings);
      settings->block_size_ms = 1600;
      settings->extra_samples = 8000;
      settings->crossfade_size = 1600;
    }
    bench_live().live_parameters->set(&app::LiveParameters::noise_suppression, false);
    bench_live().live_parameters->set(&app::LiveParameters::high_pass, false);

    // The counts the warm-up waits on start from this case's session.
    live_voice.engine.converted_frame_count->store(0);
    live_voice.engine.conversion_error_count->store(0);
    auto player = play_tone(pulse);
    if (!player) {
      state.SkipWithError("the tone could not be played into the mic");
      return;
    }
    // The application runs its rate watch beside every session; it reads the live chain twice a
    // second. Only what other threads take from the session's start counts: the case's set-up
    // before it cannot contend with the session's loop, and a freed mutex's address may come back.
    app::start_dsp_rate_watch(live_voice, kivo::base::real_clock(), kivo::platform::Paths::from_process(), {});
    for (auto& slot : g_other_mutexes) slot.store(0);
    if (auto started = app::start_audio_engine_thread(live_voice, kivo::base::real_clock(), {}); !started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    const std::optional<Figures> session =
        measure("audio-passthrou", ai_voice || fast_voice ? live_voice.engine.converted_frame_count.get() : nullptr);
    const bool converted = !(ai_voice || fast_voice) || live_voice.engine.conversion_error_count->load() == 0;
    app::stop_voice_conversion(live_voice, {});
    if (ai_voice) place_ai_voice(nullptr);
    if (fast_voice) {
      bench_live().fast_voice_active->store(false);
      bench_live().ai_processing_enabled->store(false);
      live_voice.fast_voice_slot->lock()->reset();
      bench_live().live_parameters->set(&app::LiveParameters::block_samples, block_samples);
    }
    live_voice.passthrough_active->store(true);
    live_voice.dsp_effects_enabled->store(false);

    std::optional<Figures> poll;
    {
      audio::RealtimeStateHandles handles;
      handles.host = pulse.shared_host();
      auto engine = audio::build_realtime_state(std::move(handles));
      if (audio::init(*engine, "Monitor of Kivo Test Mic", "Kivo Test Cable") && audio::start_audio_streams(*engine)) {
        std::stop_source stop;
        auto loop =
            kivo::base::NamedThread::start("bench-poll", 0, [&] { run_polling_loop(*engine, stop.get_token()); });
        if (loop) {
          poll = measure("bench-poll");
          stop.request_stop();
          loop->join();
        }
        audio::stop_audio_streams(*engine);
      }
      audio::drop_realtime_state(std::move(engine));
    }
    if (!session || !poll) {
      state.SkipWithError("a loop's thread was not found, or the voice played no block");
      return;
    }
    if (!converted) {
      state.SkipWithError("the voice's blocks failed");
      return;
    }
    set_counters(state, "session_", *session);
    set_counters(state, "poll_", *poll);
    state.counters["x_wakeups"] = session->wakeups_per_s / std::max(poll->wakeups_per_s, 1e-9);
  }
}
BENCHMARK(BM_PassthroughWakeups)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"live", "pipewire"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every thread of process `pid` with its name, context switches and processor time.
struct TaskCost {
  std::string name;
  std::uint64_t switches = 0;
  std::uint64_t cpu_ns = 0;
};

std::map<pid_t, TaskCost> task_costs(pid_t pid) {
  std::map<pid_t, TaskCost> costs;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    TaskCost cost;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, cost.name);
    cost.switches = kivo::bench::process_tree::context_switches(task.path());
    std::ifstream schedstat(task.path() / "schedstat");
    schedstat >> cost.cpu_ns;
    costs[static_cast<pid_t>(std::stoi(task.path().filename()))] = std::move(cost);
  }
  return costs;
}

// Wake-ups per second and percent of a core between two readings of the same threads.
struct Cost {
  double wakeups_per_s = 0.0;
  double cpu_percent = 0.0;
};

Cost cost_between(const TaskCost& before, const TaskCost& after, double seconds) {
  return {static_cast<double>(after.switches - before.switches) / seconds,
          100.0 * static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9 / seconds};
}

// What the bare page's processes (the program and the WebKit processes below it) cost over the
// measured stretch.
std::optional<Cost> bare_page_cost() {
  static kivo::bench::OwnDisplay display;
  if (std::getenv("DISPLAY") == nullptr) {
    const char* file = std::getenv("KIVO_TEST_DISPLAY_FILE");
    std::string name;
    if (file != nullptr) std::getline(std::ifstream(file) >> std::ws, name);
    if (name.empty()) return std::nullopt;
    ::setenv("DISPLAY", name.c_str(), 1);
  }
  return kivo::bench::bare_page::with_bare_page("wakeups", [](pid_t child) {
    const auto tree = [child] {
      std::map<pid_t, TaskCost> all;
      for (const auto& process :
           kivo::bench::process_tree::below(kivo::bench::process_tree::read_processes(), child, true)) {
        all.merge(task_costs(process.pid));
      }
      return all;
    };
    const auto before = tree();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured_seconds());
    const auto after = tree();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Cost total;
    for (const auto& [tid, late] : after) {
      const auto early = before.find(tid);
      if (early == before.end()) continue;
      const Cost one = cost_between(early->second, late, seconds);
      total.wakeups_per_s += one.wakeups_per_s;
      total.cpu_percent += one.cpu_percent;
    }
    return total;
  });
}

std::string counter_name(std::string name) {
  for (char& c : name) {
    if (c == '-' || c == ' ' || c == '.') c = '_';
  }
  return name;
}

// Argument 0: paused; 1: the dry voice. Second argument 1: PipeWire.
void BM_IdleVoiceCost(benchmark::State& state) {
  const bool paused = state.range(0) == 0;
  kivo::bench::PrivatePulseServer& pulse = server(state.range(1) == 1);
  if (pulse.error()) {
    state.SkipWithError(pulse.error()->c_str());
    return;
  }
  for (auto _ : state) {
    app::LiveVoice& live_voice = bench_live();
    *app::hold(live_voice.routing->audio_host) = pulse.shared_host();
    {
      auto settings = app::hold(live_voice.pipeline->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    *live_voice.live_effect_chain->lock() = kivo::dsp::EffectChain();
    live_voice.dsp_effects_enabled->store(false);
    live_voice.passthrough_active->store(paused);
    live_voice.live_parameters->set(&app::LiveParameters::noise_suppression, false);
    live_voice.live_parameters->set(&app::LiveParameters::high_pass, false);
    auto player = play_tone(pulse);
    if (!player) {
      state.SkipWithError("the tone could not be played into the mic");
      return;
    }
    // Threads that ran before the session (the bench's own, the tone's player) are not its cost.
    const auto before_session = task_costs(::getpid());
    app::start_dsp_rate_watch(live_voice, kivo::base::real_clock(), kivo::platform::Paths::from_process(), {});
    if (auto started = app::start_audio_engine_thread(live_voice, kivo::base::real_clock(), {}); !started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    std::this_thread::sleep_for(1s);
    const auto early = task_costs(::getpid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured_seconds());
    const auto late = task_costs(::getpid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    app::stop_voice_conversion(live_voice, {});
    live_voice.passthrough_active->store(true);
    player.reset();

    Cost session;
    std::map<std::string, int> seen_names;
    bool found_loop = false;
    for (const auto& [tid, after] : late) {
      const auto at_start = early.find(tid);
      if (before_session.contains(tid) || at_start == early.end()) continue;
      const Cost one = cost_between(at_start->second, after, seconds);
      session.wakeups_per_s += one.wakeups_per_s;
      session.cpu_percent += one.cpu_percent;
      found_loop = found_loop || after.name == "audio-passthrou";
      const int count = ++seen_names[after.name];
      const std::string name = counter_name(after.name) + (count > 1 ? "_" + std::to_string(count) : "");
      state.counters[name + "_wakeups_per_s"] = one.wakeups_per_s;
      state.counters[name + "_wakeups_per_block"] = one.wakeups_per_s / 100.0;
      state.counters[name + "_cpu_percent"] = one.cpu_percent;
    }
    if (!found_loop) {
      state.SkipWithError("the session's loop did not run");
      return;
    }
    const std::optional<Cost> bare = bare_page_cost();
    if (!bare) {
      state.SkipWithError("the bare page did not show (no display, or the front end is not built)");
      return;
    }
    state.counters["session_wakeups_per_s"] = session.wakeups_per_s;
    state.counters["session_cpu_percent"] = session.cpu_percent;
    state.counters["bare_page_wakeups_per_s"] = bare->wakeups_per_s;
    state.counters["bare_page_cpu_percent"] = bare->cpu_percent;
    state.counters["x_wakeups"] = session.wakeups_per_s / std::max(bare->wakeups_per_s, 1e-9);
    state.counters["x_cpu"] = session.cpu_percent / std::max(bare->cpu_percent, 1e-9);
  }
}
BENCHMARK(BM_IdleVoiceCost)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"dry", "pipewire"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
