// Dropouts of the real program's voice on a busy machine, counted from outside beside the sound
// server's own loopback: the rig of desktop_voice_rig.h (a desktop-style private server, the built
// kivo-daze with a fresh profile, the server's module-loopback from the microphone into a cable of
// our cable's shape), the factory preset Deep Voice, and a steady 200 Hz sine played into the
// microphone while one thread (the row's `spinners` 1) or two (`spinners` 2: twice a desktop's load,
// as `stress-ng --cpu` with two workers per processor makes it) spin at nice 0 on every processor
// this process may use, started by the benchmark itself. The
// microphone, the virtual microphone and the reference cable's microphone are each recorded
// straight from their source by a recorder of their own. The
// program raises its own audio threads to SCHED_FIFO as a desktop's rtkit lets it (as root it may
// do so here directly); the threads it got, and the server's, are printed. The tone's player and
// the recorder run at SCHED_FIFO 3 with 100 ms buffers, as a sound card's reader and writer are not
// starved by a busy machine.
//
// Each channel's defects are counted by dropout_counter.h (holes of at least 1 ms of zeros, dips,
// lost or repeated stretches). `own_defects` = the virtual microphone's defects beyond the larger
// of the microphone's and the loopback's: what the program adds. Before the load, a self-test
// plays the same tone with four defects written into it (a hole, a cut, a repeat and a dip) and
// prints how many of them each channel shows; the run is marked failed unless the microphone and
// the loopback show all four (the virtual microphone hears them through the preset).
//
// To line the defects up with a trace of the run (perf sched record -a -k CLOCK_MONOTONIC), it
// prints where the recordings under load start on CLOCK_MONOTONIC (the recorders' first sample
// comes about 0.2 s later, while they connect) and every defect of the virtual microphone with its
// kind and length: a hole of a whole graph cycle (2.7 ms at 128 frames) is a cycle the program's
// stream missed.
//
// Arguments: 0 PulseAudio, 1 PipeWire (with pipewire-pulse); the spinning threads per processor. KIVO_DROPOUT_SECONDS sets the tone's
// length under load (300 by default, the figure's run); KIVO_DROPOUT_PRESET names another factory
// preset, or "dry" for the passthrough; KIVO_BENCH_SHOW_LOG prints the end of the program's log;
// KIVO_BENCH_KEEP_LOG copies the program's log to the file it names; KIVO_BENCH_PROGRAM runs another
// build's kivo-daze (an older build beside this one's figures).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "desktop_voice_rig.h"
#include "dropout_counter.h"

namespace {

using namespace kivo_bench_rig;

constexpr double kToneHz = 200.0;
constexpr float kToneLevel = 0.3f;
constexpr double kSelfTestSeconds = 16.0;
constexpr double kInjectedSeconds[] = {3.0, 6.0, 9.0, 12.0};  // hole, cut, repeat, dip

// How many of the self-test's four defects `count` shows: an event from 100 ms before to 400 ms
// after each defect's time in the tone plus the second the recorder runs before the tone starts.
std::size_t found_injected(const DefectCount& count) {
  std::size_t found = 0;
  for (const double at : kInjectedSeconds) {
    const double from = at + 1.0;
    found += std::any_of(count.at_seconds.begin(), count.at_seconds.end(),
                         [&](double t) { return t >= from - 0.1 && t < from + 0.4; });
  }
  return found;
}

// Whether a thread of `pid` is named `name` (its comm, at most 15 characters).
bool thread_named(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

void BM_VoiceDropouts(benchmark::State& state) {
  const std::string kind = state.range(0) == 0 ? "pulseaudio" : "pipewire";
  const int per_processor = static_cast<int>(state.range(1));
  state.SetLabel(fmt::format("{}, {} spinning per processor", kind, per_processor));
  const char* seconds_text = std::getenv("KIVO_DROPOUT_SECONDS");
  const double seconds = seconds_text != nullptr ? std::atof(seconds_text) : 300.0;
  const char* preset_text = std::getenv("KIVO_DROPOUT_PRESET");
  const std::string preset = preset_text != nullptr ? preset_text : "Deep Voice";
  const fs::path dir = fresh_run_folder("kivo-voice-dropouts", kind);
  for (auto _ : state) {
    DesktopRig rig;
    if (const auto failed = rig.start(dir, kind)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    rig.program->perform(Value{{"action", "set_noise_suppression"}, {"enabled", false}});
    if (preset != "dry") {
      std::optional<Value> target;
      for (const auto& [name, voice] : rig.program->voices()) {
        if (name == preset) target = voice;
      }
      if (!target) {
        state.SkipWithError("the preset is not in the catalogue");
        break;
      }
      rig.program->perform(Value{{"action", "select_voice"}, {"target", *target}});
    }
    std::this_thread::sleep_for(2s);
    // A busy machine may start the voice's threads later than that: the list waits for the
    // passthrough thread (up to 20 s), so that it tells which of the audio threads run real-time.
    std::string threads = realtime_threads(rig.program->pid());
    for (int wait = 0; wait < 40 && !thread_named(rig.program->pid(), "audio-passthrou"); ++wait) {
      std::this_thread::sleep_for(500ms);
      threads = realtime_threads(rig.program->pid());
    }
    std::printf("%s: %s; real-time threads of the program: %s\n", kind.c_str(), preset.c_str(), threads.c_str());
    for (const pid_t pid : rig.server->pids()) {
      std::printf("  server process %d: %s\n", pid, realtime_threads(pid).c_str());
    }

    std::vector<float> tone = steady_tone(kToneHz, kToneLevel, kSelfTestSeconds, kRate);
    // From the end, so that each defect lands at its stated time.
    inject_defect(tone, Injected::kDip, kInjectedSeconds[3], kRate);
    inject_defect(tone, Injected::kRepeat, kInjectedSeconds[2], kRate);
    inject_defect(tone, Injected::kCut, kInjectedSeconds[1], kRate);
    inject_defect(tone, Injected::kHole, kInjectedSeconds[0], kRate);
    const auto self_test = play_and_count(*rig.server, dir, tone);
    if (!self_test) {
      state.SkipWithError("the self-test's recording failed");
      break;
    }
    print_counts("self-test, four defects written into the tone at 3, 6, 9 and 12 s:", *self_test);
    const std::size_t found_mic = found_injected(self_test->mic);
    const std::size_t found_voice = found_injected(self_test->voice);
    const std::size_t found_loopback = found_injected(self_test->loopback);
    std::printf("  found of the four: microphone %zu, virtual microphone %zu, loopback %zu\n", found_mic, found_voice,
                found_loopback);
    // The virtual microphone hears them through the preset, which may smooth one over; the
    // program's own defects there reach the cable as they are, as on the other two.
    if (found_mic != 4 || found_loopback != 4) {
      state.SkipWithError("the counter did not find the self-test's four defects on the microphone and the loopback");
      break;
    }

    std::optional<ChannelCounts> loaded;
    std::size_t spinners = 0;
    {
      CpuLoad load(per_processor);
      spinners = load.threads();
      // Where the recordings start on CLOCK_MONOTONIC (a trace's clock with perf -k CLOCK_MONOTONIC):
      // a defect's time plus this is the moment to look at in a trace of the run.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("  the recordings under load start at monotonic %.3f s (program pid %d)\n",
                  static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9, rig.program->pid());
      std::fflush(stdout);
      loaded = play_and_count(*rig.server, dir, steady_tone(kToneHz, kToneLevel, seconds, kRate));
    }
    if (!loaded) {
      state.SkipWithError("the recording under load failed");
      break;
    }
    print_counts(fmt::format("{:.0f} s under load ({} spinning threads at nice 0):", seconds, spinners), *loaded);
    {
      std::string at;
      const DefectCount& voice = loaded->voice;
      for (std::size_t i = 0; i < voice.at_seconds.size(); ++i) {
        at += fmt::format(" {:.3f}{}{:.1f}", voice.at_seconds[i], voice.kinds[i], voice.lengths_ms[i]);
      }
      std::printf("  every defect of the virtual microphone, s from its recording's start, kind (h hole, d dip, j jump) "
                  "and ms:%s\n", at.c_str());
    }
    const fs::path log = rig.program->log_file();
    rig.program.reset();
    const auto health = logged_health(log);
    if (std::getenv("KIVO_BENCH_SHOW_LOG") != nullptr) {
      std::printf("%s\n", run_output("tail -n 60 " + quoted(log.string())).c_str());
    }
    if (const char* keep = std::getenv("KIVO_BENCH_KEEP_LOG"); keep != nullptr && *keep != '\0') {
      std::error_code copy_error;
      fs::copy_file(log, keep, fs::copy_options::overwrite_existing, copy_error);
    }
    if (health) {
      std::printf("  the program's cable stream: %llu underrun callbacks, %llu starved frames, %llu frames dropped "
                  "(%llu trimmed, %llu quiet shaved), %llu frames written as silence, %s server underflows\n",
                  health->underruns, health->starved_frames, health->drops, health->drops - health->quiet_shaved,
                  health->quiet_shaved, health->silence_frames,
                  health->server_underflows ? std::to_string(*health->server_underflows).c_str() : "no count of");
    } else {
      std::printf("  the program logged no playback health\n");
    }
    state.counters["mic_defects"] = static_cast<double>(loaded->mic.total());
    state.counters["voice_defects"] = static_cast<double>(loaded->voice.total());
    state.counters["loopback_defects"] = static_cast<double>(loaded->loopback.total());
    state.counters["own_defects"] = static_cast<double>(loaded->own());
    if (health) state.counters["underrun_callbacks"] = static_cast<double>(health->underruns);
    if (health) state.counters["trimmed_frames"] = static_cast<double>(health->drops - health->quiet_shaved);
    if (health && health->server_underflows) {
      state.counters["server_underflows"] = static_cast<double>(*health->server_underflows);
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_VoiceDropouts)
    ->ArgNames({"pipewire", "spinners"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
