// What the audio-passthrough thread costs between chunks on a real sound server (the bench's own
// private PulseAudio, or PipeWire with the argument "pipewire"): a 440 Hz tone is played into
// "Kivo Test Mic" and the live session (app/live/voice_session/audio_session.h) carries "Monitor
// of Kivo Test Mic" to "Kivo Test Cable", paused, live with the effects voice (a gain chain), live
// with the AI voice (the scripted stand-in worker, which echoes each window, through "rvc-bridge"),
// live with the fast voice (the "tone100" test voice), live with the dry voice (no effect) and live
// with Deep Voice (its pitch shift, picked again once a second from another thread), for
// KIVO_BENCH_SECONDS (default 10) each after warm-up: a second, and for a converting voice until
// two of its blocks have played (the first blocks size the session's buffers and build its
// resamplers). The baseline in the same run is the engine's own steps driven by a loop that polls:
// it reads a 10 ms frame and, when none is queued, sleeps 500 us, as a loop without the capture's
// signal must.
//
// Counters, per second of the measured stretch, for the loop's thread, and the same with the
// thread's label after the prefix for the streams' device threads ("capture", "output"; a second
// thread of the same name gets "_2": on PipeWire the stream's loop thread beside its data thread):
//   wakeups_per_s: its voluntary and involuntary context switches (each sleep ends in one);
//   wakeups_per_block: the same per 10 ms of captured audio;
//   cpu_percent: its time on a processor (schedstat) over wall time, in percent of one core;
//   allocations_per_s, locks_per_s: calls of operator new, and of pthread_mutex_lock and
//     pthread_mutex_trylock, made on it;
//   shared_mutexes: distinct mutexes it locked or tried in the stretch that another thread of the
//     process locked or tried at any time since the case's session started, the rate watch's
//     thread, the stream openers and the other audio threads among them (threads are told apart
//     by number, so the thread's own calls before its stretch are not taken for another thread's);
//   shared_locks_per_s: its calls on those mutexes;
//   library_shared_mutexes: those of them it took from within a shared library (the sound
//     server's client library), not from the program's own code;
//   chain_slot_shared_locks_per_s: its calls on a shared mutex first taken in the effect chain's
//     slot (the chain's lock);
// prefixed session_ or poll_, and x_wakeups = session / poll for the loop. Each shared mutex is
// printed with where the thread first took it (function, file and line through addr2line) and the
// names of the other threads that took it.
//
// BM_IdleVoiceCost is what the voice costs while nobody speaks through a converting voice: paused
// (the microphone passed through) and the dry voice (live, no effect and no AI voice), on the
// same servers and tone, beside the bare WebKitGTK page (bench/bare_webkit_window.cpp) measured
// right after it in the same run for as long. The tone plays on a deep queue (a tenth of a second,
// asked for every 25 ms): a microphone's source sends what it captured as often as its fastest
// client asks, and a microphone has no client faster than the capture stream, so the pace at which
// its sound reaches the capture is the stream's own. For every thread the session started (the
// passthrough loop, the capture's and the output's sound-server threads, the session's helpers),
// by its name as the kernel keeps it (a second thread of the same name gets "_2"):
//   <thread>_wakeups_per_s, <thread>_wakeups_per_block (per 10 ms block), <thread>_cpu_percent;
// the session's threads together (session_) and the bare page's processes with every thread
// (bare_page_), and x_cpu, x_wakeups = session / bare page. Needs an X display: with neither
// DISPLAY nor KIVO_TEST_DISPLAY_FILE set it starts its own (scripts/xvfb-test-display), and the
// built front end (KIVO_FRONT_END_DIST).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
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
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/dsp_rate_watch.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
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

// Every thread that calls in gets a number (0 is none), with its system thread id beside it.
constexpr std::size_t kThreadNumbers = 1 << 16;
std::atomic<std::uint32_t> g_next_thread_number{1};
std::atomic<pid_t> g_thread_ids[kThreadNumbers];

struct CallingThread {
  std::uint32_t number = 0;
  pid_t tid = 0;
};

const CallingThread& calling_thread() {
  thread_local const CallingThread me = [] {
    CallingThread made;
    made.number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed) & (kThreadNumbers - 1);
    made.tid = static_cast<pid_t>(gettid());
    g_thread_ids[made.number].store(made.tid, std::memory_order_relaxed);
    return made;
  }();
  return me;
}

// Open-addressed sets filled without allocating. `remember` gives the slot of `key`, claimed when
// it was not there yet; none when its probes found no room.
constexpr int kSlotBits = 16;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

std::optional<std::size_t> remember(std::atomic<std::uintptr_t>* set, std::size_t slots, std::uintptr_t key) {
  std::size_t slot = ((key >> 4) * 0x9E3779B97F4A7C15ull) % slots;
  for (std::size_t probe = 0; probe < 64; ++probe, slot = (slot + 1) % slots) {
    std::uintptr_t seen = set[slot].load(std::memory_order_relaxed);
    if (seen == key) return slot;
    if (seen == 0 && set[slot].compare_exchange_strong(seen, key)) return slot;
    if (seen == key) return slot;
  }
  return std::nullopt;
}

std::optional<std::size_t> find(const std::atomic<std::uintptr_t>* set, std::size_t slots, std::uintptr_t key) {
  std::size_t slot = ((key >> 4) * 0x9E3779B97F4A7C15ull) % slots;
  for (std::size_t probe = 0; probe < 64; ++probe, slot = (slot + 1) % slots) {
    const std::uintptr_t seen = set[slot].load(std::memory_order_relaxed);
    if (seen == key) return slot;
    if (seen == 0) return std::nullopt;
  }
  return std::nullopt;
}

// Every call's mutex with its thread's number, as (address << 16 | number), since the case's
// session started.
std::atomic<std::uintptr_t> g_callers_of_mutexes[kSlots];

// A thread whose calls are counted over a stretch, told by its system thread id (a thread starts
// with its creator's name, so a name seen at a call proves nothing): its allocations and locks,
// and per mutex it locked, where it first locked it and how often.
constexpr std::size_t kWatchedSlots = 4096;
struct WatchedThread {
  std::atomic<pid_t> tid{0};
  std::atomic<std::uint32_t> number{0};  // its calling number, once it called in the stretch
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> locks{0};
  std::atomic<std::uintptr_t> mutexes[kWatchedSlots];
  std::atomic<std::uintptr_t> first_callers[kWatchedSlots];
  std::atomic<std::uint64_t> lock_counts[kWatchedSlots];
};
// The loop and the streams' device threads (on PipeWire a stream's loop thread and its data thread
// carry its name).
constexpr std::size_t kWatchedThreads = 8;
WatchedThread g_watched[kWatchedThreads];
std::atomic<std::size_t> g_watched_count{0};

WatchedThread* watched_caller(pid_t tid) {
  const std::size_t count = g_watched_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (g_watched[i].tid.load(std::memory_order_relaxed) == tid) return &g_watched[i];
  }
  return nullptr;
}

void count_lock(pthread_mutex_t* mutex, const void* caller) {
  const auto address = reinterpret_cast<std::uintptr_t>(mutex);
  const CallingThread& me = calling_thread();
  (void)remember(g_callers_of_mutexes, kSlots, address << 16 | me.number);
  WatchedThread* watched = watched_caller(me.tid);
  if (watched == nullptr) return;
  watched->number.store(me.number, std::memory_order_relaxed);
  watched->locks.fetch_add(1, std::memory_order_relaxed);
  const std::optional<std::size_t> slot = remember(watched->mutexes, kWatchedSlots, address);
  if (!slot) return;
  std::uintptr_t none = 0;
  watched->first_callers[*slot].compare_exchange_strong(none, reinterpret_cast<std::uintptr_t>(caller));
  watched->lock_counts[*slot].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  count_lock(mutex, __builtin_return_address(0));
  return kivo_real_pthread_mutex_lock(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  count_lock(mutex, __builtin_return_address(0));
  return kivo_real_pthread_mutex_trylock(mutex);
}

namespace {

[[gnu::noinline]] void* counted_allocate(std::size_t size, std::size_t alignment) {
  if (WatchedThread* watched = watched_caller(calling_thread().tid)) {
    watched->allocations.fetch_add(1, std::memory_order_relaxed);
  }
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

// The threads of this process with that system name, oldest first.
std::vector<pid_t> threads_named(std::string_view name) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      found.push_back(static_cast<pid_t>(std::stoi(task.path().filename())));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string thread_name(pid_t tid) {
  std::ifstream comm(fs::path("/proc/self/task") / std::to_string(tid) / "comm");
  std::string line;
  if (!std::getline(comm, line)) return fmt::format("ended thread {}", tid);
  return line;
}

struct ThreadSample {
  std::uint64_t switches = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
  std::chrono::steady_clock::time_point at;
};

ThreadSample sample_thread(pid_t tid, const WatchedThread& watched) {
  ThreadSample sample;
  const fs::path task = fs::path("/proc/self/task") / std::to_string(tid);
  sample.switches = kivo::bench::process_tree::context_switches(task);
  std::ifstream schedstat(task / "schedstat");
  schedstat >> sample.cpu_ns;
  sample.allocations = watched.allocations.load();
  sample.locks = watched.locks.load();
  sample.at = std::chrono::steady_clock::now();
  return sample;
}

struct Figures {
  double wakeups_per_s = 0.0;
  double cpu_percent = 0.0;
  double allocations_per_s = 0.0;
  double locks_per_s = 0.0;
  // Mutexes the thread locked in the stretch that another thread locked since the session began,
  // and its locks of them per second; of those, the ones the thread took from within a shared
  // library (the sound server's client library), and the effect chain slot's lock.
  double shared_mutexes = 0.0;
  double shared_locks_per_s = 0.0;
  double library_shared_mutexes = 0.0;
  double chain_slot_shared_locks_per_s = 0.0;
};

// Where a return address lies, as addr2line tells it for the executable (function, file and
// line, inlined callers included) or as the shared library and offset.
std::string describe_caller(std::uintptr_t caller, bool& in_library) {
  Dl_info own{};
  Dl_info info{};
  (void)dladdr(reinterpret_cast<void*>(&describe_caller), &own);
  if (dladdr(reinterpret_cast<void*>(caller), &info) == 0) {
    in_library = true;
    return fmt::format("{:#x}", caller);
  }
  const std::uintptr_t offset = caller - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  in_library = info.dli_fbase != own.dli_fbase;
  if (in_library) return fmt::format("{}+{:#x}", info.dli_fname, offset);
  // The call's own line: one byte before the return address.
  const std::string command = fmt::format("addr2line -Cfip -e /proc/{}/exe {:#x}", ::getpid(), offset - 1);
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  return text.empty() ? fmt::format("executable+{:#x}", offset) : text;
}

// The shared mutexes of one watched thread over its stretch, each printed with where the thread
// first locked it and which other threads locked it.
void count_shared(const std::string& label, const WatchedThread& watched, double seconds, Figures& figures) {
  const std::uint32_t own_number = watched.number.load();
  std::map<std::size_t, std::set<std::uint32_t>> others;  // watched slot -> other thread numbers
  for (const auto& entry : g_callers_of_mutexes) {
    const std::uintptr_t key = entry.load();
    if (key == 0) continue;
    const auto number = static_cast<std::uint32_t>(key & (kThreadNumbers - 1));
    if (number == own_number) continue;
    if (const std::optional<std::size_t> slot = find(watched.mutexes, kWatchedSlots, key >> 16)) {
      others[*slot].insert(number);
    }
  }
  for (const auto& [slot, numbers] : others) {
    const double locks_per_s = static_cast<double>(watched.lock_counts[slot].load()) / seconds;
    bool in_library = false;
    const std::string caller = describe_caller(watched.first_callers[slot].load(), in_library);
    std::string names;
    for (const std::uint32_t number : numbers) {
      if (!names.empty()) names += ", ";
      names += thread_name(g_thread_ids[number].load());
    }
    std::printf("  %s shares mutex %#lx (%.0f locks/s), first locked at %s with: %s\n", label.c_str(),
                static_cast<unsigned long>(watched.mutexes[slot].load()), locks_per_s, caller.c_str(), names.c_str());
    figures.shared_mutexes += 1.0;
    figures.shared_locks_per_s += locks_per_s;
    if (in_library) figures.library_shared_mutexes += 1.0;
    if (caller.find("chain_slot") != std::string::npos) figures.chain_slot_shared_locks_per_s += locks_per_s;
  }
}

// One measured thread: its label in the counters (empty for the loop) and its figures.
struct ThreadFigures {
  std::string label;
  Figures figures;
};

// The audio threads a case watches: the loop by its name, and the device threads of its capture
// and output streams.
constexpr std::string_view kCaptureThread = "audio-capture";
constexpr std::string_view kOutputThread = "audio-output";

// Measures the loop `loop_name` and the streams' device threads over the stretch, after a second of
// warm-up and, given the count of a converting voice's played blocks, once two have played (at
// most 30 s more). The loop's figures come first; none without the loop.
std::optional<std::vector<ThreadFigures>> measure(std::string_view loop_name, const std::set<pid_t>& not_session,
                                                  const std::atomic<std::uint32_t>* converted_blocks = nullptr) {
  std::this_thread::sleep_for(1s);
  if (converted_blocks != nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (converted_blocks->load() < 2) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::vector<pid_t> loop = threads_named(loop_name);
  if (loop.empty()) return std::nullopt;
  std::vector<std::pair<std::string, pid_t>> threads{{"", loop.front()}};
  for (const auto& [label, name] : {std::pair{"capture", kCaptureThread}, {"output", kOutputThread}}) {
    std::vector<pid_t> named = threads_named(name);
    std::erase_if(named, [&](pid_t tid) { return not_session.contains(tid); });
    for (std::size_t i = 0; i < named.size() && threads.size() < kWatchedThreads; ++i) {
      threads.emplace_back(i == 0 ? std::string(label) : fmt::format("{}_{}", label, i + 1), named[i]);
    }
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    WatchedThread& watched = g_watched[i];
    watched.number.store(0);
    watched.allocations.store(0);
    watched.locks.store(0);
    for (std::size_t slot = 0; slot < kWatchedSlots; ++slot) {
      watched.mutexes[slot].store(0);
      watched.first_callers[slot].store(0);
      watched.lock_counts[slot].store(0);
    }
    watched.tid.store(threads[i].second);
  }
  g_watched_count.store(threads.size(), std::memory_order_release);
  std::vector<ThreadSample> before;
  for (std::size_t i = 0; i < threads.size(); ++i) before.push_back(sample_thread(threads[i].second, g_watched[i]));
  std::this_thread::sleep_for(measured_seconds());
  std::vector<ThreadSample> after;
  for (std::size_t i = 0; i < threads.size(); ++i) after.push_back(sample_thread(threads[i].second, g_watched[i]));
  g_watched_count.store(0, std::memory_order_release);
  std::vector<ThreadFigures> measured;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const double seconds = std::chrono::duration<double>(after[i].at - before[i].at).count();
    Figures figures;
    figures.wakeups_per_s = static_cast<double>(after[i].switches - before[i].switches) / seconds;
    figures.cpu_percent = 100.0 * static_cast<double>(after[i].cpu_ns - before[i].cpu_ns) / 1e9 / seconds;
    figures.allocations_per_s = static_cast<double>(after[i].allocations - before[i].allocations) / seconds;
    figures.locks_per_s = static_cast<double>(after[i].locks - before[i].locks) / seconds;
    count_shared(threads[i].first.empty() ? std::string(loop_name) : threads[i].first, g_watched[i], seconds, figures);
    measured.push_back({threads[i].first, figures});
  }
  return measured;
}

std::set<pid_t> tasks_of_process() {
  std::set<pid_t> tasks;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) tasks.insert(std::stoi(task.path().filename()));
  return tasks;
}

// The tone, long enough for both stretches.
std::optional<audio::testing::SignalPlayer> play_tone(kivo::bench::PrivatePulseServer& pulse,
                                                     audio::testing::PlayerQueue queue = audio::testing::PlayerQueue::kShort) {
  const std::size_t frames = static_cast<std::size_t>(measured_seconds().count() + 4) * kRate;
  std::vector<float> tone(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
  }
  auto mic = pulse.device("Kivo Test Mic", false);
  if (!mic) return std::nullopt;
  auto player = audio::testing::SignalPlayer::start(*mic, tone, queue);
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

void set_counters(benchmark::State& state, const std::string& prefix, const std::vector<ThreadFigures>& threads) {
  for (const auto& [label, figures] : threads) {
    const std::string name = label.empty() ? prefix : prefix + label + "_";
    state.counters[name + "wakeups_per_s"] = figures.wakeups_per_s;
    state.counters[name + "wakeups_per_block"] = figures.wakeups_per_s / 100.0;
    state.counters[name + "cpu_percent"] = figures.cpu_percent;
    state.counters[name + "allocations_per_s"] = figures.allocations_per_s;
    state.counters[name + "locks_per_s"] = figures.locks_per_s;
    state.counters[name + "shared_mutexes"] = figures.shared_mutexes;
    state.counters[name + "shared_locks_per_s"] = figures.shared_locks_per_s;
    state.counters[name + "library_shared_mutexes"] = figures.library_shared_mutexes;
    state.counters[name + "chain_slot_shared_locks_per_s"] = figures.chain_slot_shared_locks_per_s;
  }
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
    auto activation = app::backend_activation_store(*bench_live().state().switching).lock();
    activation->active_backend =
        app::ActiveBackend{.requested_backend = "cpu", .active_backend = "CPU", .generation = 1};
    activation->last_generation = 1;
  }
  *app::hold(*bench_live().state().active_ai_model) =
      client ? std::make_shared<const app::LoadedVoiceModel>(
                   app::LoadedVoiceModel{"cpu", "rvc_v2", "rmvpe", app::VoiceSource::kCustom})
             : nullptr;
  const bool on = client != nullptr;
  *app::hold(*bench_live().state().inference_worker) = std::move(client);
  bench_live().state().ai_voice_generation->fetch_add(1);
  bench_live().state().ai_processing_enabled->store(on);
}

// The factory preset Deep Voice's chain: its one effect, a pitch shift of -4 semitones.
kivo::dsp::EffectChain deep_voice_chain() {
  kivo::dsp::EffectChain chain;
  auto shift = kivo::dsp::create_effect("pitch_shift");
  (void)shift->set_params(kivo::base::json::Value{{"semitones", -4.0}});
  chain.add_effect(std::move(shift));
  return chain;
}

// Argument 0: paused; 1: the effects voice; 2: the AI voice; 3: the fast voice; 4: the dry voice
// (live, no effect); 5: Deep Voice (the factory preset's one effect, pitch_shift at -4 semitones).
// Second argument 1: PipeWire.
void BM_PassthroughWakeups(benchmark::State& state) {
  const bool live = state.range(0) != 0;
  const bool ai_voice = state.range(0) == 2;
  const bool fast_voice = state.range(0) == 3;
  const bool dry_voice = state.range(0) == 4;
  const bool deep_voice = state.range(0) == 5;
  kivo::bench::PrivatePulseServer& pulse = server(state.range(1) == 1);
  if (pulse.error()) {
    state.SkipWithError(pulse.error()->c_str());
    return;
  }
  for (auto _ : state) {
    app::LiveVoice& live_voice = bench_live();
    *app::hold(bench_live().state().routing->audio_host) = pulse.shared_host();
    {
      auto settings = app::hold(bench_live().state().pipeline->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    kivo::dsp::EffectChain chain = deep_voice ? deep_voice_chain() : kivo::dsp::EffectChain();
    if (!deep_voice) {
      auto gain = kivo::dsp::create_effect("gain");
      (void)gain->set_params(kivo::base::json::Value{{"gain_db", -6.0}});
      chain.add_effect(std::move(gain));
    }
    chain.prepare(kRate);
    *live_voice.state().live_effect_chain->lock() = std::move(chain);
    live_voice.state().dsp_effects_enabled->store(live && !ai_voice && !fast_voice && !dry_voice);
    live_voice.state().passthrough_active->store(!live);
    const std::uint32_t block_samples = bench_live().state().live_parameters->current().block_samples;
    if (fast_voice) {
      auto voice = app::load_hyperlite_voice_runtime(fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100", "tone", 1, 0);
      if (!voice) {
        state.SkipWithError(voice.error().c_str());
        return;
      }
      *live_voice.state().fast_voice_slot->lock() = std::move(*voice);
      bench_live().state().fast_voice_active->store(true);
      bench_live().state().ai_processing_enabled->store(true);
      bench_live().state().live_parameters->set(&app::LiveParameters::block_samples, app::kFastVoiceBlockSamples);
    }
    if (ai_voice) {
      auto client = scripted_worker();
      if (!client) {
        state.SkipWithError("the scripted worker did not start");
        return;
      }
      place_ai_voice(std::move(client));
      auto settings = app::hold(bench_live().state().pipeline->voice_pipeline_settings);
      settings->block_size_ms = 1600;
      settings->extra_samples = 8000;
      settings->crossfade_size = 1600;
    }
    bench_live().state().live_parameters->set(&app::LiveParameters::noise_suppression, false);
    bench_live().state().live_parameters->set(&app::LiveParameters::high_pass, false);

    // The counts the warm-up waits on start from this case's session.
    live_voice.state().engine.converted_frame_count->store(0);
    live_voice.state().engine.conversion_error_count->store(0);
    auto player = play_tone(pulse);
    if (!player) {
      state.SkipWithError("the tone could not be played into the mic");
      return;
    }
    // The application runs its rate watch beside every session; it reads the live chain twice a
    // second. Only what other threads take from the session's start counts: the case's set-up
    // before it cannot contend with the session's loop, and a freed mutex's address may come back.
    // Threads that ran before it (the bench's own, the tone's player) are not the session's.
    const std::set<pid_t> before_session = tasks_of_process();
    app::start_dsp_rate_watch(live_voice, kivo::base::real_clock(), kivo::platform::Paths::from_process(), {});
    for (auto& slot : g_callers_of_mutexes) slot.store(0);
    if (auto started = app::start_audio_engine_thread(live_voice, kivo::base::real_clock(), {}); !started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    // While Deep Voice plays it is picked again once a second, as the voice commands publish a
    // preset the user picks: whether the control side then takes a lock the loop takes (the chain
    // slot's among them) shows in the loop's shared mutexes.
    std::optional<std::jthread> picks;
    if (deep_voice) {
      picks.emplace([&live_voice](std::stop_token stop) {
        (void)pthread_setname_np(pthread_self(), "bench-presets");
        while (kivo::base::sleep_until(kivo::base::real_clock(), kivo::base::real_clock().now_monotonic() + 1s, stop)) {
          app::apply_preset_to_daze_graph(live_voice, deep_voice_chain(), true);
        }
      });
    }
    const std::optional<std::vector<ThreadFigures>> session =
        measure("audio-passthrou", before_session,
                ai_voice || fast_voice ? live_voice.state().engine.converted_frame_count.get() : nullptr);
    picks.reset();
    const bool converted = !(ai_voice || fast_voice) || live_voice.state().engine.conversion_error_count->load() == 0;
    app::stop_voice_conversion(live_voice, {});
    if (ai_voice) place_ai_voice(nullptr);
    if (fast_voice) {
      bench_live().state().fast_voice_active->store(false);
      bench_live().state().ai_processing_enabled->store(false);
      live_voice.state().fast_voice_slot->lock()->reset();
      bench_live().state().live_parameters->set(&app::LiveParameters::block_samples, block_samples);
    }
    live_voice.state().passthrough_active->store(true);
    live_voice.state().dsp_effects_enabled->store(false);

    std::optional<std::vector<ThreadFigures>> poll;
    {
      const std::set<pid_t> before_poll = tasks_of_process();
      for (auto& slot : g_callers_of_mutexes) slot.store(0);
      audio::RealtimeStateHandles handles;
      handles.host = pulse.shared_host();
      auto engine = audio::build_realtime_state(std::move(handles));
      if (audio::init(*engine, "Monitor of Kivo Test Mic", "Kivo Test Cable") && audio::start_audio_streams(*engine)) {
        std::stop_source stop;
        auto loop =
            kivo::base::NamedThread::start("bench-poll", 0, [&] { run_polling_loop(*engine, stop.get_token()); });
        if (loop) {
          poll = measure("bench-poll", before_poll);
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
    state.counters["x_wakeups"] =
        session->front().figures.wakeups_per_s / std::max(poll->front().figures.wakeups_per_s, 1e-9);
  }
}
BENCHMARK(BM_PassthroughWakeups)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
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
    *app::hold(live_voice.state().routing->audio_host) = pulse.shared_host();
    {
      auto settings = app::hold(live_voice.state().pipeline->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    *live_voice.state().live_effect_chain->lock() = kivo::dsp::EffectChain();
    live_voice.state().dsp_effects_enabled->store(false);
    live_voice.state().passthrough_active->store(paused);
    live_voice.state().live_parameters->set(&app::LiveParameters::noise_suppression, false);
    live_voice.state().live_parameters->set(&app::LiveParameters::high_pass, false);
    // On a deep queue: the microphone's pace is the capture stream's own (see the top).
    auto player = play_tone(pulse, audio::testing::PlayerQueue::kDeep);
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
    live_voice.state().passthrough_active->store(true);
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
