// The live path end to end on the private PulseAudio server of scripts/pulse-test-daemon: the
// loop stand-in's conversion pass hands every block to "rvc-bridge", which converts it in a real
// kivo-daze worker loaded with the generated tone voice (a 440 Hz tone at 48000 Hz for any
// input). A tone played into "Kivo Test Mic" must reach "Kivo Test Cable"; a SIGKILL to the worker
// mid-stream must leave the loop writing blocks within their deadlines, the cable silent while a
// new worker starts, then the tone again, with one Recovered report and no child left unwaited.
// Skips when no server is reachable.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/rvc_bridge/rvc_bridge.h"
#include "app/tests/worker_test_support.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/rvc_block.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::worker_bridge_pulse_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kToneFrames = 14 * kRate;
constexpr std::size_t kWindowFrames = kRate / 50;  // 20 ms
constexpr std::uint64_t kBlock16k = 1600;  // 100 ms
// How long each stage may take: the recorder's first window, the voice before the kill, the tone
// after the recovery.
constexpr auto kRecorderStartLimit = 5000ms;
constexpr auto kVoiceLimit = 8000ms;
// The recovery starts when the block after the kill finds the worker gone, at most one block
// deadline later, and then has its own budget.
const auto kRecoveryLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
    kWorkerRecoveryBudget + audio::bridge_deadline(kBlock16k));
// The recording covers every stage at its limit, so a slow recovery is judged by its budget and
// never by the recorder running full.
const std::size_t kRecordFrames = static_cast<std::size_t>(
    (kRecorderStartLimit + kVoiceLimit + kRecoveryLimit + kVoiceLimit + 1000ms).count() * kRate / 1000);
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr float kAudible = 0.05f;

float rms(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

// The 20 ms windows of x, each audible or not.
std::vector<bool> audible_windows(const std::vector<float>& x) {
  std::vector<bool> out;
  for (std::size_t at = 0; at + kWindowFrames <= x.size(); at += kWindowFrames) {
    out.push_back(rms(std::span<const float>(x).subspan(at, kWindowFrames)) >= kAudible);
  }
  return out;
}

// The children of this process that are still there (running or not yet reaped), in order.
std::vector<int> children_of_this_process() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    int pid = 0;
    while (in >> pid) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Polls `ready` every `period` until it holds or `limit` has passed.
// What each child of this process is doing: pid, state, CPU ticks and the kernel function it
// waits in, for the message of a recovery that never ended.
std::string children_state() {
  std::string out;
  for (const int pid : children_of_this_process()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
    std::string state;
    std::string skip;
    unsigned long long user_ticks = 0;
    unsigned long long system_ticks = 0;
    fields >> state;
    for (int i = 0; i < 10; ++i) fields >> skip;
    fields >> user_ticks >> system_ticks;
    std::ifstream wchan_file(proc + "/wchan");
    std::string wchan;
    wchan_file >> wchan;
    out += "child " + std::to_string(pid) + " state " + state + " cpu ticks " + std::to_string(user_ticks + system_ticks) +
           " waiting in " + (wchan.empty() ? "-" : wchan) + "\n";
  }
  return out;
}

// How long the calling thread has waited, runnable, for a CPU (the kernel's run delay): time the
// machine's load took from it, as opposed to time it spent working or asleep.
std::chrono::microseconds run_delay_of_this_thread() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long on_cpu_ns = 0;
  long long run_delay_ns = 0;
  in >> on_cpu_ns >> run_delay_ns;
  return std::chrono::microseconds(run_delay_ns / 1000);
}

template <class Ready>
bool wait_for(Ready ready, std::chrono::milliseconds limit, std::chrono::milliseconds period = 10ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

// The audible 20 ms windows of the recording from frame `from` on.
std::ptrdiff_t audible_since(const audio::testing::SignalRecorder& recorder, std::size_t from) {
  const std::vector<float> recording = recorder.samples();
  if (recording.size() <= from) return 0;
  const auto heard = audible_windows(std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(from), recording.end()));
  return std::count(heard.begin(), heard.end(), true);
}

TEST(WorkerBridgePulseTest, KilledWorkerIsReplacedWhileTheLoopKeepsItsDeadlines) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable";
  auto mic = audio::find_audio_device(*pulse, kMicSink, false);
  auto mic_monitor = audio::find_audio_device(*pulse, kMicSource, true);
  auto cable_monitor = audio::find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !mic_monitor || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  const std::vector<int> children_before = children_of_this_process();

  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  WorkerLaunch launch;
  launch.request = worker_testing::tone_voice_load();
  launch.request.warmup = {1600, 8000, 1600};
  launch.backend_label = ExecutionBackend::Cpu;
  auto loaded = load_pipeline_in_worker(launch, 180s, options);
  ASSERT_TRUE(loaded.has_value()) << format_worker_error(loaded.error());
  const int first_pid = (*loaded)->channel->pid();
  auto client = std::make_shared<InferenceWorkerClient>(std::move(*loaded), launch, default_worker_launcher(options),
                                                        base::real_clock());

  std::mutex reports_mutex;
  std::vector<WorkerFaultReport> reports;
  auto audio_wake = std::make_shared<WakeToken>(base::real_clock());
  auto bridge = RvcBridgeHandle::start(
      [&](audio::InferenceWorkerClient&, std::unique_ptr<audio::WorkerFault> fault) {
        std::lock_guard lock(reports_mutex);
        reports.push_back(*static_cast<WorkerFaultReport*>(fault.get()));
      },
      audio_wake);
  ASSERT_TRUE(bridge.has_value());
  audio::BridgeState bridge_state;
  prepare_bridge_state(bridge_state, *bridge);

  audio::testing::ConversionSettings conversion;
  conversion.config.block_size = kBlock16k;
  conversion.config.extra_samples = 8000;
  conversion.config.crossfade_samples = 1600;
  conversion.config.target_sample_rate = 40000;
  conversion.worker = std::make_shared<audio::WorkerSlot>(client);
  conversion.bridge = &bridge_state;
  auto driver = std::make_unique<audio::testing::PassthroughDriver>(audio::testing::PassthroughSettings{.input_device = kMicSource,
                                            .output_device = kCable,
                                            .noise_suppression = 0,
                                            .high_pass = 0,
                                            .monitor_opener = false,
                                            .conversion = conversion},
                                           std::shared_ptr<pa::AudioHost>(std::move(pulse)), base::real_clock(),
                                           std::make_shared<audio::ChainSlot>());
  auto started = driver->start();
  ASSERT_TRUE(started) << started.error().text();

  // The loop, timing every pass that converted a block: on the wall clock, and without the time the
  // loop waited for a CPU while a loaded machine ran others. The second is what the loop's own
  // waiting and work cost, and what its deadline bounds.
  std::atomic<std::int64_t> longest_block_us{0};
  std::atomic<std::int64_t> longest_block_own_us{0};
  std::atomic<std::uint64_t> blocks_written{0};
  std::jthread loop([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto delayed_before = run_delay_of_this_thread();
      const audio::testing::PassOutcome outcome = driver->step(stop);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      const auto own = took - (run_delay_of_this_thread() - delayed_before);
      if (outcome.block_written) {
        blocks_written.fetch_add(1);
        if (took.count() > longest_block_us.load()) longest_block_us.store(took.count());
        if (own.count() > longest_block_own_us.load()) longest_block_own_us.store(own.count());
      }
      if (!outcome.block_written && !outcome.frame_gathered) std::this_thread::sleep_for(1ms);
    }
  });

  auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(wait_for([&] { return recorder->recorded_frames() >= kWindowFrames; }, kRecorderStartLimit));
  auto started_player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(1000.0, 0.25f, kToneFrames, kRate));
  ASSERT_TRUE(started_player) << started_player.error();
  std::optional<audio::testing::SignalPlayer> player(std::move(*started_player));

  // The voice reaches the cable.
  ASSERT_TRUE(wait_for([&] { return audible_since(*recorder, 0) > 50; }, kVoiceLimit))  // a second of it
      << "the voice did not reach the cable";

  const std::uint64_t written_before_kill = blocks_written.load();
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  // A recovery ends, one way or the other, within its budget.
  ASSERT_TRUE(wait_for([&] { std::lock_guard lock(reports_mutex); return !reports.empty(); }, kRecoveryLimit))
      << "no recovery report; recovery status " << static_cast<int>(client->shares().status()) << "\n"
      << children_state();
  const std::uint64_t written_during_recovery = blocks_written.load() - written_before_kill;
  const std::size_t recovered_at = recorder->recorded_frames() / kWindowFrames * kWindowFrames;
  // The tone again, after the recovery: played afresh, since a slow recovery may outlast the first.
  player.reset();
  started_player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(1000.0, 0.25f, kToneFrames, kRate));
  ASSERT_TRUE(started_player) << started_player.error();
  player.emplace(std::move(*started_player));
  const bool tone_again = wait_for([&] { return audible_since(*recorder, recovered_at) > 25; }, kVoiceLimit, 100ms);
  player.reset();
  loop.request_stop();
  loop.join();
  recorder->stop();
  const std::vector<float> recording = recorder->samples();

  int second_pid = -1;
  {
    auto slot = client->shares().slot->lock();
    ASSERT_TRUE((*slot)->active) << "a new worker runs";
    second_pid = (*slot)->active->channel->pid();
  }
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(::kill(second_pid, 0), 0);

  driver->stop();
  driver.reset();
  bridge_state.endpoint.reset();
  bridge->reset();
  conversion.worker.reset();
  client.reset();

  EXPECT_TRUE(tone_again) << "the cable did not carry the tone after the recovery";
  EXPECT_GT(written_during_recovery, 0u) << "the loop stopped writing blocks during the recovery";
  const auto deadline = audio::bridge_deadline(kBlock16k);
  EXPECT_LT(std::chrono::microseconds(longest_block_own_us.load()), deadline + 150ms)
      << "a block waited past its deadline";
  {
    std::lock_guard lock(reports_mutex);
    ASSERT_EQ(reports.size(), 1u);
    const auto* recovered = std::get_if<WorkerFaultReport::Recovered>(&reports[0].value);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->mode, WorkerFaultReport::Mode::kCpuRestart);
    EXPECT_EQ(execution_backend_label(recovered->from), "CPU");
    EXPECT_EQ(execution_backend_label(recovered->to), "CPU");
  }
  // Silence between the voice before the kill and the voice after it: the recovery's gap, the
  // longest silent stretch inside the voice (a loaded machine may drop a window elsewhere).
  const auto heard = audible_windows(recording);
  const auto first_voice = std::find(heard.begin(), heard.end(), true);
  const auto after_last_voice = std::find(heard.rbegin(), heard.rend(), true).base();
  std::size_t gap = 0;
  std::size_t run = 0;
  for (auto it = first_voice; it < after_last_voice; ++it) {
    run = *it ? 0 : run + 1;
    gap = std::max(gap, run);
  }
  // A restart that ends within one block still leaves that block's fallback silence, 100 ms, and a
  // stretch of 100 ms holds at least four whole windows wherever it falls among them.
  constexpr std::size_t kBlockWindows = kBlock16k * kRate / 16000 / kWindowFrames;
  EXPECT_GE(gap, kBlockWindows - 1) << "no silent stretch while the worker restarted";
  std::printf(
      "silent during the recovery: %zu ms; blocks written meanwhile: %llu; longest block: %lld us (%lld us without "
      "waiting for a CPU)\n",
      gap * 20, static_cast<unsigned long long>(written_during_recovery), static_cast<long long>(longest_block_us.load()),
      static_cast<long long>(longest_block_own_us.load()));
  EXPECT_TRUE(wait_for([&] { return children_of_this_process() == children_before; }, 5000ms))
      << "a child was left unwaited";
}

}  // namespace kivo::app::worker_bridge_pulse_test
