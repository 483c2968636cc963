// Offline conversion through the worker: the windows, their timeouts, the kept parts and the
// crossfade, on a recording request function and on the scripted worker; the clean session on the
// scripted worker and on the real worker with the tone voice.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "app/speech/offline_voice/offline_conversion.h"
#include "app/tests/worker_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::offline_conversion_test {

using namespace std::chrono_literals;

// The samples are an owned copy, because the span handed to the request function owns nothing and
// may refer to storage that is gone or reused by the time a test looks at it.
struct Sent {
  std::vector<float> samples;
  std::chrono::seconds timeout;
};

// Records every request and answers with `answer(request index, samples)`.
struct Recorder {
  std::vector<Sent> sent;
  std::function<std::expected<std::vector<std::int16_t>, std::string>(std::size_t, std::span<const float>)> answer;

  // The returned function captures `this`, so the Recorder must stay alive and in place while a
  // conversion uses it. Each call stores its request before answering, which is why `sent.size() -
  // 1` is the zero-based index of the current request.
  StudioWindowRequest request() {
    return [this](std::span<const float> samples, std::chrono::seconds timeout) {
      sent.push_back({std::vector<float>(samples.begin(), samples.end()), timeout});
      return answer(sent.size() - 1, samples);
    };
  }
};

// Sample i has the value i + 1, so a zero in a recorded window can only be padding, and any other
// value tells which input position it came from. Floats hold whole numbers exactly up to
// 16,777,216, far above the lengths used here, so exact comparisons are sound.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i + 1);
  return out;
}

std::vector<std::int16_t> filled(std::size_t n, std::int16_t value) { return std::vector<std::int16_t>(n, value); }

TEST(StudioWindows, ShortInputGoesOutWholeWithItsTimeout) {
  struct Case {
    std::size_t n;
    std::chrono::seconds timeout;
  };
  // The timeout is 60 s plus 2 s for each started second of 16 kHz input: 480,000 samples are 30 s
  // and give 120 s, while 16,001 samples start a second second and give 64 s. 480,000 is also the
  // longest input that still goes out as a single request, and an empty input is sent too, with
  // the bare 60 s.
  for (const Case& c : {Case{480'000, 120s}, Case{16'000, 62s}, Case{16'001, 64s}, Case{1, 62s}, Case{0, 60s}}) {
    SCOPED_TRACE(c.n);
    Recorder recorder;
    recorder.answer = [](std::size_t, std::span<const float> s) { return filled(s.size() * 3, 7); };
    auto out = convert_in_studio_windows(ramp(c.n), 48'000, recorder.request());
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0].samples, ramp(c.n)) << "unpadded";
    EXPECT_EQ(recorder.sent[0].timeout, c.timeout);
    EXPECT_EQ(out->size(), c.n * 3) << "returned as it came";
  }
}

TEST(StudioWindows, LongInputIsCutIntoPaddedWindowsOfFixedSize) {
  Recorder recorder;
  recorder.answer = [](std::size_t, std::span<const float> s) { return filled(s.size(), 1); };
  // One sample more than the single-request limit is enough to switch to windows.
  const std::vector<float> input = ramp(480'001);
  ASSERT_TRUE(convert_in_studio_windows(input, 16'000, recorder.request()).has_value());
  ASSERT_EQ(recorder.sent.size(), 2u);
  for (const Sent& sent : recorder.sent) {
    EXPECT_EQ(sent.samples.size(), kStudioWindowSamples);
    // The timeout follows the padded window and not the input left in it: 384,000 samples are 24
    // s, so 60 + 2 × 24 = 108 s, even for the second window, which is partly silence.
    EXPECT_EQ(sent.timeout, 108s);
  }
  const std::vector<float>& first = recorder.sent[0].samples;
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 32'000, [](float s) { return s == 0.0f; }))
      << "the first window starts with 2 s of silence";
  EXPECT_EQ(first[32'000], 1.0f) << "input sample 0";
  // A window is 32,000 samples of lead-in, a core of 320,000 and 32,000 of lead-out. The first
  // window's last input sample is therefore 320,000 + 32,000 - 1 = 351,999, whose ramp value is
  // 352,000.
  EXPECT_EQ(first.back(), 352'000.0f) << "input sample 351,999";
  const std::vector<float>& second = recorder.sent[1].samples;
  // Cores overlap by 4,000 samples, so the second begins at 320,000 - 4,000 = 316,000 and its
  // window 32,000 earlier, at 284,000. Here the lead-in is real input instead of silence.
  EXPECT_EQ(second[0], 284'001.0f) << "input[284,000) at offset 0";
  EXPECT_EQ(second[32'000], 316'001.0f) << "the second core starts at 316,000";
  // Input index 480,000 lands at 480,000 - 284,000 = 196,000. Everything after it is padding up to
  // the fixed window size.
  EXPECT_EQ(second[196'000], 480'001.0f) << "the input's last sample";
  EXPECT_TRUE(std::all_of(second.begin() + 196'001, second.end(), [](float s) { return s == 0.0f; }));
}

TEST(StudioWindows, KeptPartsJoinWithALinearCrossfade) {
  // Two full cores (636,000 samples); every reply is 2.5 times its window, the first all 1000, the
  // second all 3000, both with -1 outside the part that answers their core.
  Recorder recorder;
  recorder.answer = [](std::size_t index, std::span<const float>) {
    // The -1 marks output that belongs to the lead-in and lead-out. Scaled by 2.5, the core at
    // [32,000, 352,000) becomes [80,000, 880,000), so a wrongly placed cut lets a -1 through to
    // the count at the end of the test.
    std::vector<std::int16_t> out(960'000, -1);
    std::fill(out.begin() + 80'000, out.begin() + 880'000, static_cast<std::int16_t>(index == 0 ? 1000 : 3000));
    return out;
  };
  // 636,000 is 316,000 + 320,000, so the second core is exactly full and neither core is shortened
  // by the end of the input.
  auto out = convert_in_studio_windows(ramp(636'000), 40'000, recorder.request());
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(recorder.sent.size(), 2u);
  // result[80,000, 880,000) of the first, then 10,000 crossfaded and result[90,000, 880,000).
  ASSERT_EQ(out->size(), 800'000u + 790'000u);
  EXPECT_EQ((*out)[0], 1000);
  EXPECT_EQ((*out)[789'999], 1000);
  // The 4,000 shared input samples become 10,000 output samples at 2.5 times the length. The
  // weight (k + 1) / 10,001 reaches neither 0 nor 1 inside the fade: k = 0 gives about 1000.2,
  // stored as 1000, k = 4,999 about 1999.9, stored as 2000, and k = 9,999 about 2999.8, stored as
  // 3000.
  for (std::size_t k : {std::size_t{0}, std::size_t{4'999}, std::size_t{9'999}}) {
    const float w = static_cast<float>(k + 1) / 10'001.0f;
    EXPECT_EQ((*out)[790'000 + k], static_cast<std::int16_t>(std::lround(1000.0f * (1.0f - w) + 3000.0f * w))) << k;
  }
  EXPECT_EQ((*out)[800'000], 3000);
  EXPECT_EQ(out->back(), 3000);
  EXPECT_EQ(std::count(out->begin(), out->end(), -1), 0);
}

TEST(StudioWindows, FailuresEndTheWholeConversion) {
  struct Case {
    const char* name;
    std::size_t n;
    std::function<std::expected<std::vector<std::int16_t>, std::string>(std::size_t)> answer;
    std::string want;
  };
  const Case cases[] = {
      {"whole request fails", 16'000, [](std::size_t) -> std::expected<std::vector<std::int16_t>, std::string> {
         return std::unexpected(std::string("[WORKER_CONVERT_FAILED] boom"));
       }, "RVC conversion failed: [WORKER_CONVERT_FAILED] boom"},
      {"second window fails", 480'001, [](std::size_t i) -> std::expected<std::vector<std::int16_t>, std::string> {
         if (i == 1) return std::unexpected(std::string("[WORKER_TIMEOUT] late"));
         return filled(384'000, 1);
       }, "RVC conversion failed: [WORKER_TIMEOUT] late"},
      {"empty window", 480'001, [](std::size_t) -> std::expected<std::vector<std::int16_t>, std::string> {
         return std::vector<std::int16_t>{};
       }, "RVC returned an empty Studio window."},
      // One sample per window keeps one of the first core and none of the short last core.
      {"last core rounds to nothing", 480'001, [](std::size_t) -> std::expected<std::vector<std::int16_t>, std::string> {
         // The reply is 1 output sample for 384,000 of input. The first core's end, 352,000 /
         // 384,000 = 0.92, rounds to 1 and its start, 0.08, to 0, which keeps one sample. The last
         // core has only 164,001 samples, about 0.43 of an output sample, and rounds to none.
         return filled(1, 5);
       }, "RVC returned an invalid Studio window length."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.answer = [&](std::size_t i, std::span<const float>) { return c.answer(i); };
    auto out = convert_in_studio_windows(ramp(c.n), 40'000, recorder.request());
    // A failure in the second window discards the first window's good audio as well: the caller
    // gets either the whole conversion or an error, never a part.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.want);
  }
  // An empty answer is an error only on the windowed path, where there must be something to cut
  // and join. A single request passes it through.
  Recorder empty_whole;
  empty_whole.answer = [](std::size_t, std::span<const float>) { return std::vector<std::int16_t>{}; };
  auto whole = convert_in_studio_windows(ramp(100), 40'000, empty_whole.request());
  ASSERT_TRUE(whole.has_value()) << "a whole request's empty answer is returned as it is";
  EXPECT_TRUE(whole->empty());
}

// ---- On the scripted worker ----------------------------------------------------------------------

WorkerSpawnOptions scripted(std::vector<std::string> arguments) {
  WorkerSpawnOptions options;
  options.command = {KIVO_SCRIPTED_WORKER, std::move(arguments)};
  options.clock = &worker_testing::still_clock();
  return options;
}

// The backend is set both in the pipeline request and in the label kept beside it. The default
// rate of 40,000 Hz is 2.5 times the 16 kHz input and is what the clean session test later reads
// back as the model's rate.
WorkerLaunch cpu_launch(std::uint32_t rate = 40'000) {
  WorkerLaunch launch;
  launch.request.pipeline.target_sr = rate;
  launch.request.pipeline.execution_backend = ExecutionBackend::Cpu;
  launch.backend_label = ExecutionBackend::Cpu;
  return launch;
}

// True once the child has exited, whether or not it has been reaped. WNOHANG makes waitid return 0
// with si_pid still 0 while the process runs, and WNOWAIT leaves an exited child for its owner to
// reap. A failing waitid, as for a child already reaped, also counts as ended, so callers need a
// pid known to be real.
bool has_ended(int pid) {
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

class ScriptedStudioClient : public ::testing::Test {
 protected:
  void start(std::vector<std::string> arguments) {
    auto options = scripted(arguments);
    auto worker = load_pipeline_in_worker(cpu_launch(), 180s, options);
    ASSERT_TRUE(worker.has_value()) << format_worker_error(worker.error());
    // The first worker is loaded outside the launcher, so `launches_` counts replacements only.
    // The launcher copies `options` because it is called after this function has returned.
    client_ = std::make_unique<InferenceWorkerClient>(
        std::move(*worker), cpu_launch(),
        [this, options](const WorkerLaunch& launch, std::chrono::nanoseconds timeout) {
          ++launches_;
          return load_pipeline_in_worker(launch, timeout, options);
        },
        worker_testing::still_clock());
  }
  // Takes the slot's lock for the length of the call, so don't call it while holding a slot guard.
  // The result is -1 when no worker is active.
  int active_pid() {
    auto slot = lock_taking_back(*client_->shares().slot);
    return slot->active ? slot->active->channel->pid() : -1;
  }

  std::unique_ptr<InferenceWorkerClient> client_;
  int launches_ = 0;
};

TEST_F(ScriptedStudioClient, WindowsOfAWorkerAnsweringTwoAndAHalfTimesTheirLength) {
  start({"serve", "scale=2.5"});
  struct Case {
    std::size_t n;
    std::size_t want;
  };
  // 480,000: one request, answered whole. 480,001: 800,000 of the first window, then the second
  // window's kept round(164,001 × 2.5) = 410,003 of which 10,000 fade into the first.
  for (const Case& c : {Case{480'000, 1'200'000}, Case{480'001, 1'200'003}}) {
    SCOPED_TRACE(c.n);
    std::vector<float> input(c.n, 0.25f);
    auto out = convert_audio_in_chunks(*client_, input, 0);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), c.want);
    // 0.25 × 32,767 is 8191.75, and 8191 is that without its fraction. Both sides of the crossfade
    // hold the same value, so the blend must give it back unchanged, which would show weights that
    // don't add up to one.
    EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](std::int16_t s) { return s == 8191; }));
  }
}

TEST_F(ScriptedStudioClient, AWorkerFailureIsWrapped) {
  start({"serve", "fail_at=1:WORKER_AUDIO_INVALID"});
  // 1,600 samples go out as one request, so this covers the wrapping of a worker's own error code
  // on the single-request path.
  auto out = convert_audio_in_chunks(*client_, std::vector<float>(1600, 0.1f), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "RVC conversion failed: [WORKER_AUDIO_INVALID] scripted failure");
}

TEST_F(ScriptedStudioClient, ACleanSessionReplacesTheWorkerAndClearsTheRestartMarks) {
  start({"serve"});
  const int old_pid = active_pid();
  {
    auto slot = lock_taking_back(*client_->shares().slot);
    // All three marks are raised first, so that finding them lowered afterwards proves the session
    // cleared them. The block releases the guard before the session starts, since the client
    // shares this slot.
    slot->primary_attempted = slot->fallback_attempted = slot->fallback_without_primary_attempted = true;
  }
  ASSERT_TRUE(prepare_clean_worker_session(*client_).has_value());
  EXPECT_EQ(launches_, 1);
  const int new_pid = active_pid();
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(has_ended(old_pid)) << "the old worker is ended";
  {
    auto slot = lock_taking_back(*client_->shares().slot);
    EXPECT_FALSE(slot->primary_attempted || slot->fallback_attempted || slot->fallback_without_primary_attempted);
  }
  EXPECT_EQ(client_->reported_model_rate(), 40'000u);
}

TEST_F(ScriptedStudioClient, ACleanSessionRefusesAClientThatCannotGiveAWorker) {
  struct Case {
    const char* name;
    std::function<void(InferenceWorkerClient&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"recovering", [](InferenceWorkerClient& c) { lock_taking_back(*c.shares().slot)->recovering = 7; },
       "[WORKER_RECOVERING] inference worker is recovering"},
      {"no worker",
       [](InferenceWorkerClient& c) {
         auto slot = lock_taking_back(*c.shares().slot);
         slot->active->terminate();
         slot->active.reset();
       },
       "[WORKER_NOT_READY] inference worker is unavailable"},
      {"stopping", [](InferenceWorkerClient& c) { c.shares().stop->store(true); },
       "[WORKER_NOT_READY] inference worker is shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({"serve"});
    // Each case starts a new client in the same fixture, so the count is set back to check this
    // case alone.
    launches_ = 0;
    c.arrange(*client_);
    auto clean = prepare_clean_worker_session(*client_);
    ASSERT_FALSE(clean.has_value());
    EXPECT_EQ(clean.error(), c.want);
    EXPECT_EQ(launches_, 0) << "no second worker is started";
    client_->shares().stop->store(false);
  }
}

TEST_F(ScriptedStudioClient, ACleanSessionEndsAFreshWorkerWhenTheClientChangedMeanwhile) {
  struct Case {
    const char* name;
    // Runs inside the launcher, after the session has accepted the client and the fresh worker has
    // loaded but before the session receives it. That is the gap in which the client can change
    // unnoticed unless it is checked again.
    std::function<void(WorkerClientShares&)> meanwhile;
    std::string want;
  };
  const Case cases[] = {
      {"recovery began", [](WorkerClientShares& s) { lock_taking_back(*s.slot)->recovering = 3; },
       "[WORKER_NOT_READY] inference worker changed during Studio preparation"},
      {"stop raised", [](WorkerClientShares& s) { s.stop->store(true); },
       "[WORKER_NOT_READY] inference worker changed during Studio preparation"},
      {"worker gone",
       [](WorkerClientShares& s) {
         auto slot = lock_taking_back(*s.slot);
         slot->active->terminate();
         slot->active.reset();
       },
       "[WORKER_NOT_READY] inference worker disappeared during Studio preparation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = scripted({"serve"});
    auto worker = load_pipeline_in_worker(cpu_launch(), 180s, options);
    ASSERT_TRUE(worker.has_value());
    int fresh_pid = -1;
    // The launcher needs the shares, but they exist only once the client has been built with that
    // launcher. The pointer is therefore filled in after construction and must be set before the
    // session makes the first launch.
    WorkerClientShares* shares = nullptr;
    InferenceWorkerClient client(
        std::move(*worker), cpu_launch(),
        [&](const WorkerLaunch& launch, std::chrono::nanoseconds timeout) {
          auto fresh = load_pipeline_in_worker(launch, timeout, options);
          // The pid is noted before the client is changed, because the session ends this worker
          // and the test has no other hold on it.
          if (fresh) fresh_pid = (*fresh)->channel->pid();
          c.meanwhile(*shares);
          return fresh;
        },
        worker_testing::still_clock());
    shares = const_cast<WorkerClientShares*>(&client.shares());
    auto clean = prepare_clean_worker_session(client);
    ASSERT_FALSE(clean.has_value());
    EXPECT_EQ(clean.error(), c.want);
    // Needed before the next check: waitid fails for a pid of -1, and `has_ended` would report
    // that as an ended worker.
    ASSERT_GT(fresh_pid, 0);
    EXPECT_TRUE(has_ended(fresh_pid)) << "the fresh worker is ended";
    shares->stop->store(false);
  }
}

TEST_F(ScriptedStudioClient, AFreshWorkerThatFailsToLoadLeavesTheOldOne) {
  start({"serve"});
  const int old_pid = active_pid();
  auto failing = std::make_shared<const WorkerLauncher>(
      [](const WorkerLaunch& launch, std::chrono::nanoseconds timeout) {
        return load_pipeline_in_worker(launch, timeout, scripted({"serve", "load_fail=WORKER_PIPELINE_FAILED"}));
      });
  // The launcher is swapped only after `start`, so the first worker loads normally and just the
  // replacement fails. The slot must still hold the old worker afterwards, so it can't be given up
  // before a new one has loaded.
  const_cast<WorkerClientShares&>(client_->shares()).launcher = failing;
  auto clean = prepare_clean_worker_session(*client_);
  ASSERT_FALSE(clean.has_value());
  EXPECT_EQ(clean.error(), "[WORKER_PIPELINE_FAILED] scripted load failure");
  EXPECT_EQ(active_pid(), old_pid);
}

// ---- On the real worker with the generated tone voice ----------------------------------------------

TEST(RealWorkerStudio, ACleanSessionThenSixtySecondsInFourWindows) {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  WorkerLaunch launch;
  launch.request = worker_testing::tone_voice_load();
  launch.backend_label = ExecutionBackend::Cpu;
  auto worker = load_pipeline_in_worker(launch, 180s, options);
  ASSERT_TRUE(worker.has_value()) << format_worker_error(worker.error());
  // Read before the worker is moved into the client on the next line.
  const int old_pid = (*worker)->channel->pid();
  InferenceWorkerClient client(std::move(*worker), launch, default_worker_launcher(options), base::real_clock());

  ASSERT_TRUE(prepare_clean_worker_session(client).has_value());
  {
    auto slot = lock_taking_back(*client.shares().slot);
    ASSERT_TRUE(slot->active);
    EXPECT_NE(slot->active->channel->pid(), old_pid);
  }
  EXPECT_TRUE(has_ended(old_pid));

  // 960,000 samples are 60 s. Cores start at 0, 316,000, 632,000 and 948,000; the third ends at
  // 952,000, which leaves a fourth of only 12,000 samples.
  std::vector<float> input(960'000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16'000.0f);
  auto out = convert_audio_in_chunks(client, input, 0);
  ASSERT_TRUE(out.has_value()) << out.error();
  const std::uint32_t rate = client.reported_model_rate();
  EXPECT_EQ(rate, 48'000u);
  // The comparison above doesn't stop the test when it fails, and the rate is a divisor below.
  ASSERT_GT(rate, 0u);
  const double seconds = static_cast<double>(out->size()) / rate;
  // Four windows, each kept part rounded to whole output samples.
  EXPECT_NEAR(seconds, 60.0, 4.0 / rate + 1e-9) << out->size() << " samples at " << rate << " Hz";
}

}  // namespace kivo::app::offline_conversion_test
