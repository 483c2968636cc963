// Studio recording on the in-process audio host and a manual clock: chunk and limit sizes, the
// samples as 16-bit PCM, stretches the server does not deliver kept at their place, a backlog the
// server hands over late in a quick run of deliveries placed by its first sample, a source that
// delivers nothing, a stop with no span and a microphone that cannot be opened.
#include "app/speech/studio/studio_recording.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/tests/command_test_support.h"
#include "app/tests/config_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/uuid.h"
#include "platform/virtual_audio_host.h"

namespace kivo::app::studio_recording_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using ::testing::StartsWith;

TEST(StudioRecordingSizesTest, ChunksAndLimit) {
  EXPECT_EQ(studio_recording_chunk(8000), 256u);
  EXPECT_EQ(studio_recording_chunk(12800), 256u);
  EXPECT_EQ(studio_recording_chunk(48000), 960u);
  EXPECT_EQ(studio_recording_chunk(44100), 882u);
  EXPECT_EQ(studio_recording_limit(48000), 14'400'000u);
  EXPECT_EQ(studio_recording_limit(0), 0u);
}

class StudioRecordingTest : public testing::TempFolderTest {
 protected:
  static constexpr std::size_t kFragment = 480;  // 10 ms at 48 kHz, as a server delivers them

  void SetUp() override {
    TempFolderTest::SetUp();
    microphone_ = host_.add_device({.name = "Test Microphone", .direction = pa::Direction::kCapture,
                                    .sample_rate = 48000, .channels = 1, .format = pa::SampleFormat::kF32});
    host_.set_default_input(microphone_);
  }
  // Starts the recording thread, Record pressed `opening` before; returns its start report.
  std::expected<void, std::string> start(std::optional<std::string> device = std::nullopt,
                                         std::chrono::milliseconds opening = std::chrono::milliseconds(0)) {
    span_.start = clock_.now_monotonic();
    clock_.advance(opening);
    auto thread = base::NamedThread::start("test-recording", 0, [this, device] {
      result_ = record_microphone_to_wav(
          host_,
          [this](const std::expected<void, std::string>& value) {
            reported_.set_value(value);
            return true;
          },
          final_path(), staging_path(), RecordingMicrophone{.device = std::nullopt, .name = device}, span_, stop_, clock_);
    });
    EXPECT_TRUE(thread.has_value());
    thread_ = std::move(*thread);
    return reported_.get_future().get();
  }
  // The test clock's `at` as a stream instant.
  static pa::StreamInstant instant_at(base::Clock::MonotonicTime at) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return {nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000)};
  }
  // Delivers `samples` as the server does, one 10 ms fragment at a time at the end of the 10 ms it
  // was captured in, stamped with its capture instant, with a moment for the thread to take it.
  void deliver(const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += kFragment) {
      const std::size_t n = std::min(kFragment, samples.size() - at);
      const pa::StreamInstant captured = instant_at(clock_.now_monotonic());
      clock_.advance(std::chrono::milliseconds(10));
      ASSERT_TRUE(host_.capture<float>(microphone_, std::span(samples).subspan(at, n), captured));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // A stretch in which the server delivers nothing.
  void nothing_for(std::chrono::milliseconds span) {
    for (auto passed = std::chrono::milliseconds(0); passed < span; passed += std::chrono::milliseconds(10)) {
      clock_.advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::expected<StudioMediaInfo, std::string> finish() {
    stop_.store(true);
    thread_.join();
    return result_;
  }
  std::vector<short> recorded() const {
    SF_INFO format{};
    SNDFILE* file = sf_open(final_path().c_str(), SFM_READ, &format);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    EXPECT_EQ(format.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<short> pcm(static_cast<std::size_t>(format.frames));
    sf_read_short(file, pcm.data(), format.frames);
    sf_close(file);
    return pcm;
  }
  fs::path final_path() const { return folder_ / "recording.wav"; }
  fs::path staging_path() const { return folder_ / "recording.wav.partial"; }

  base::ManualClock clock_;
  pa::VirtualAudioHost host_;
  pa::VirtualAudioHost::DeviceId microphone_ = 0;
  RecordingSpan span_;
  std::atomic<bool> stop_{false};
  std::promise<std::expected<void, std::string>> reported_;
  base::NamedThread thread_;
  std::expected<StudioMediaInfo, std::string> result_ = std::unexpected(std::string("not run"));
};

TEST_F(StudioRecordingTest, SamplesBecome16BitPcmInTheFinalFile) {
  std::vector<float> samples(1920, 0.0f);
  samples[0] = 1.0f;
  samples[1] = -1.0f;
  samples[2] = 0.5f;
  samples[3] = 3.0f;
  ASSERT_TRUE(start().has_value());
  ASSERT_NO_FATAL_FAILURE(deliver(samples));
  const auto info = finish();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->path, final_path().string());
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 1u);
  EXPECT_EQ(info->source_format, "recording");
  EXPECT_EQ(info->file_name, "recording.wav");
  EXPECT_FLOAT_EQ(info->duration_secs, 0.04f);
  EXPECT_FALSE(fs::exists(staging_path()));
  const auto pcm = recorded();
  ASSERT_EQ(pcm.size(), 1920u);
  EXPECT_EQ(std::vector<short>(pcm.begin(), pcm.begin() + 4), (std::vector<short>{32767, -32767, 16384, 32767}));
}

// Two bursts with stretches between them in which the server delivers nothing: the file holds the
// whole span from the start to the stop, each burst at its place, the rest silence.
TEST_F(StudioRecordingTest, StretchesTheServerDoesNotDeliverKeepTheirPlace) {
  const std::vector<float> burst(14400, 0.5f);  // 300 ms
  ASSERT_TRUE(start().has_value());
  ASSERT_NO_FATAL_FAILURE(deliver(burst));
  ASSERT_NO_FATAL_FAILURE(nothing_for(std::chrono::milliseconds(700)));
  ASSERT_NO_FATAL_FAILURE(deliver(burst));
  ASSERT_NO_FATAL_FAILURE(nothing_for(std::chrono::milliseconds(700)));
  const auto info = finish();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_FLOAT_EQ(info->duration_secs, 2.0f);
  const auto pcm = recorded();
  ASSERT_EQ(pcm.size(), 96000u);
  const auto sounding = [&](std::size_t from, std::size_t to) {
    return std::all_of(pcm.begin() + from, pcm.begin() + to, [](short s) { return s == 16384; });
  };
  const auto silent = [&](std::size_t from, std::size_t to) {
    return std::all_of(pcm.begin() + from, pcm.begin() + to, [](short s) { return s == 0; });
  };
    // Two fragments (20 ms) of slack at each edge of the second burst, which arrives after a silent
  // stretch and is placed by when the thread finds it.
  constexpr std::size_t slack = 2 * kFragment;
  EXPECT_TRUE(sounding(0, 14400));
  EXPECT_TRUE(silent(14400, 48000 - slack));
  EXPECT_TRUE(sounding(48000 + slack, 62400 - slack));
  EXPECT_TRUE(silent(62400 + slack, 96000));
}

// A server that sends nothing while the source is quiet and then, 2 s in, hands over its backlog
// ending now, each fragment stamped with its capture instant, a burst in it captured 0.3 s in: the
// burst keeps the place it was captured at, whether the backlog comes in a quick run or in pieces
// further apart than the recording waits for a run to come in whole, and what the backlog holds
// from before the press of Record (a stream opened at once after another) stays out.
TEST_F(StudioRecordingTest, ABacklogHandedOverLateKeepsThePlaceItWasCapturedAt) {
  struct Case {
    const char* name;
    std::chrono::microseconds apart;  // between the backlog's fragments, on the real clock
    int from_ms;                      // the backlog's first sample, captured this long after the press
  };
  const Case cases[] = {
      {"in a quick run", std::chrono::microseconds(500), 300},
      {"in pieces", std::chrono::milliseconds(40), 300},
      {"in pieces, from before the press", std::chrono::milliseconds(40), -200},
  };
  constexpr std::size_t kPerMs = 48;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_.store(false);
    reported_ = {};
    // Up to now, 2 s in: 0.25 before the press, silence, the burst (100 ms) at 0.3 s, silence.
    std::vector<float> backlog(static_cast<std::size_t>(2000 - c.from_ms) * kPerMs, 0.0f);
    const std::size_t before_press = c.from_ms < 0 ? static_cast<std::size_t>(-c.from_ms) * kPerMs : 0;
    std::fill_n(backlog.begin(), before_press, 0.25f);
    std::fill_n(backlog.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(300 - c.from_ms) * kPerMs), 4800,
                0.5f);
    ASSERT_TRUE(start().has_value());
    const auto first = span_.start + std::chrono::milliseconds(c.from_ms);
    ASSERT_NO_FATAL_FAILURE(nothing_for(std::chrono::milliseconds(2000)));
    constexpr std::size_t kBacklogFragment = 4800;
    for (std::size_t at = 0; at < backlog.size(); at += kBacklogFragment) {
      const auto captured = first + std::chrono::microseconds(static_cast<std::int64_t>(at) * 1000 / kPerMs);
      const auto fragment = std::span(backlog).subspan(at, std::min(kBacklogFragment, backlog.size() - at));
      ASSERT_TRUE(host_.capture<float>(microphone_, fragment, instant_at(captured)));
      std::this_thread::sleep_for(c.apart);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NO_FATAL_FAILURE(nothing_for(std::chrono::milliseconds(200)));
    const auto info = finish();
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_FLOAT_EQ(info->duration_secs, 2.2f);
    const auto pcm = recorded();
    ASSERT_EQ(pcm.size(), 105600u);
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.begin() + 14400, [](short s) { return s == 0; }))
        << "something before the burst";
    EXPECT_TRUE(std::all_of(pcm.begin() + 14400, pcm.begin() + 19200, [](short s) { return s == 16384; }))
        << "the burst is not at 0.3 s";
    EXPECT_TRUE(std::all_of(pcm.begin() + 19200, pcm.end(), [](short s) { return s == 0; }));
  }
}

// The span runs from the press of Record to the press of Stop: the time the stream took to open is
// silence at the start, and what the microphone delivered after Stop was pressed, before the
// recording saw the stop, stays out.
TEST_F(StudioRecordingTest, TheSpanRunsFromThePressOfRecordToThePressOfStop) {
  const std::vector<float> tone(4800, 0.5f);  // 100 ms
  ASSERT_TRUE(start(std::nullopt, std::chrono::milliseconds(200)).has_value());
  ASSERT_NO_FATAL_FAILURE(deliver(tone));
  span_.stop_ticks.store(clock_.now_monotonic().time_since_epoch().count());
  ASSERT_NO_FATAL_FAILURE(deliver(tone));
  const auto info = finish();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_FLOAT_EQ(info->duration_secs, 0.3f);
  const auto pcm = recorded();
  ASSERT_EQ(pcm.size(), 14400u);
  constexpr std::size_t slack = 2 * kFragment;
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.begin() + 9600 - slack, [](short s) { return s == 0; }));
  EXPECT_TRUE(std::all_of(pcm.begin() + 9600 + slack, pcm.end(), [](short s) { return s == 16384; }));
}

// A source that sends nothing at all while it is quiet still gives a file of the span's length; a
// stop at the very start, with no span, leaves no file.
TEST_F(StudioRecordingTest, NoSoundAtAllGivesSilenceOfTheSpan) {
  ASSERT_TRUE(start().has_value());
  ASSERT_NO_FATAL_FAILURE(nothing_for(std::chrono::milliseconds(3000)));
  const auto info = finish();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_FLOAT_EQ(info->duration_secs, 3.0f);
  const auto pcm = recorded();
  EXPECT_EQ(pcm.size(), 144000u);
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](short s) { return s == 0; }));
}

TEST_F(StudioRecordingTest, AStopBeforeAnyTimePassedLeavesNoFile) {
  ASSERT_TRUE(start().has_value());
  const auto info = finish();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "No microphone audio was recorded.");
  EXPECT_FALSE(fs::exists(staging_path()));
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(StudioRecordingTest, AMicrophoneThatCannotBeOpenedIsReportedAtTheStart) {
  const auto started = start(std::string("No Such Microphone"));
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error(), StartsWith("Failed to open the selected microphone: "));
  const auto info = finish();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), started.error());
  EXPECT_FALSE(fs::exists(staging_path()));
}

// A take killed with SIGKILL mid-recording (a child process recording from the in-process host)
// leaves its staging file; the next run's first preparation of the workspace removes it, and
// nothing is published.
TEST_F(StudioRecordingTest, ATakeKilledMidRecordingIsRemovedAtTheNextStart) {
  const platform::Paths paths = testing::paths_under(folder_);
  const auto studio = folder_ / "data" / "daze.marlquist.app" / "studio";
  const std::string id = base::uuid_v4();
  const fs::path staging = studio / "partial" / ("recording_" + id + ".wav.partial");
  const fs::path final = studio / "inputs" / ("recording_" + id + ".wav");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(ready[0]);
    if (!fs::create_directories(staging.parent_path()) || !fs::create_directories(final.parent_path())) ::_exit(2);
    pa::VirtualAudioHost host;
    const auto mic = host.add_device({.name = "Killed Microphone", .direction = pa::Direction::kCapture,
                                      .sample_rate = 48000, .channels = 1, .format = pa::SampleFormat::kF32});
    host.set_default_input(mic);
    RecordingSpan span;
    span.start = base::real_clock().now_monotonic();
    std::atomic<bool> stop{false};
    std::thread recorder([&] {
      (void)record_microphone_to_wav(
          host, [](const std::expected<void, std::string>&) { return true; }, final, staging, RecordingMicrophone{}, span, stop,
          base::real_clock());
    });
    for (int fragment = 0;; ++fragment) {
      (void)host.capture<float>(mic, std::vector<float>(480, 0.25f), pa::StreamInstant::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Half a second in, the take is well under way: more than the writer's buffer is on disk.
      if (fragment == 50) (void)!::write(ready[1], "r", 1);
    }
  }
  ::close(ready[1]);
  pollfd waiting{ready[0], POLLIN, 0};
  const bool recording = ::poll(&waiting, 1, 20'000) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(recording) << "the child did not start its take";
  ASSERT_TRUE(WIFSIGNALED(status));
  std::error_code error;
  ASSERT_GT(fs::file_size(staging, error), 8192u) << "the killed take left no staging file";

  auto workspace = prepare_studio_workspace(paths);
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  EXPECT_FALSE(fs::exists(staging)) << "the interrupted take was kept";
  EXPECT_TRUE(fs::is_empty(workspace->partial));
  EXPECT_TRUE(fs::is_empty(workspace->inputs)) << "an interrupted take was published";
  // A staging file of this run stays while the run prepares the workspace again.
  const fs::path current = workspace->partial / "recording_current.wav.partial";
  { std::ofstream(current) << "x"; }
  ASSERT_TRUE(prepare_studio_workspace(paths).has_value());
  EXPECT_TRUE(fs::exists(current));
}

// The commands through the dispatcher on the process's managed states with the in-process host.
class StudioRecordingCommandsTest : public testing::TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    host_ = std::make_shared<pa::VirtualAudioHost>();
    microphone_ = host_->add_device({.name = "Test Microphone", .direction = pa::Direction::kCapture,
                                     .sample_rate = 48000, .channels = 1, .format = pa::SampleFormat::kF32});
    host_->set_default_input(microphone_);
    previous_host_ = *hold(testing::process_audio_routing()->audio_host);
    *hold(testing::process_audio_routing()->audio_host) = host_;
  }
  void TearDown() override {
    *hold(testing::process_audio_routing()->audio_host) = previous_host_;
    live_->state().listen_active->store(false);
    live_->state().studio_conversion_active->store(false);
    TaskCommandTest::TearDown();
  }
  std::shared_ptr<pa::VirtualAudioHost> host_;
  pa::VirtualAudioHost::DeviceId microphone_ = 0;
  std::shared_ptr<pa::AudioHost> previous_host_;
};

TEST_F(StudioRecordingCommandsTest, RefusalsThenAStartAndAStop) {
  live_->state().studio_conversion_active->store(true);
  auto answer = call("studio_start_recording");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, R"("Wait for the Studio conversion to finish before recording.")");
  live_->state().studio_conversion_active->store(false);
  live_->state().listen_active->store(true);
  answer = call("studio_start_recording");
  EXPECT_EQ(answer->json, R"("Pause voice effects before recording in Studio.")");
  live_->state().listen_active->store(false);
  answer = call("studio_stop_recording");
  EXPECT_EQ(answer->json, R"("Studio is not recording.")");

  answer = call("studio_start_recording");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json, "null");
  EXPECT_TRUE(hold(*studio_->recording)->has_value()) << "other parts see the recording";
  ASSERT_TRUE(host_->capture<float>(microphone_, std::vector<float>(480, 0.25f), pa::StreamInstant{1, 0}));
  testing::process_clock().advance(std::chrono::milliseconds(10));
  answer = call("studio_start_recording");
  EXPECT_EQ(answer->json, R"("Studio is already recording.")");
  answer = call("studio_stop_recording");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(testing::json(answer->json)["duration_secs"], 0.01);
  EXPECT_FALSE(hold(*studio_->recording)->has_value());

  answer = call("studio_convert_file", R"({"request":{"inputPath":"x","useRvc":false,"useDsp":false,"pitchShift":0,"outputFormat":"wav","other":1}})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(answer->json, StartsWith(R"("invalid args `request` for command `studio_convert_file`: unknown field `other`)"));
}

}  // namespace kivo::app::studio_recording_test
