// Studio recording on the in-process audio host: chunk and limit sizes, the samples as 16-bit PCM,
// a stop before any sample leaving no file, and a microphone that cannot be opened.
#include "app/studio/studio_recording.h"

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"
#include "app/tests/config_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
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
  void SetUp() override {
    TempFolderTest::SetUp();
    microphone_ = host_.add_device({.name = "Test Microphone", .direction = pa::Direction::kCapture,
                                    .sample_rate = 48000, .channels = 1, .format = pa::SampleFormat::kF32});
    host_.set_default_input(microphone_);
  }
  // Starts the recording thread; returns once it reported.
  std::expected<void, std::string> start(std::optional<std::string> device = std::nullopt) {
    auto thread = base::NamedThread::start("test-recording", 0, [this, device] {
      result_ = record_microphone_to_wav(
          host_,
          [this](const std::expected<void, std::string>& value) {
            reported_.set_value(value);
            return true;
          },
          final_path(), staging_path(), device, stop_, base::real_clock());
    });
    EXPECT_TRUE(thread.has_value());
    thread_ = std::move(*thread);
    return reported_.get_future().get();
  }
  std::expected<StudioMediaInfo, std::string> finish() {
    stop_.store(true);
    thread_.join();
    return result_;
  }
  fs::path final_path() const { return folder_ / "recording.wav"; }
  fs::path staging_path() const { return folder_ / "recording.wav.partial"; }

  pa::VirtualAudioHost host_;
  pa::VirtualAudioHost::DeviceId microphone_ = 0;
  std::atomic<bool> stop_{false};
  std::promise<std::expected<void, std::string>> reported_;
  base::NamedThread thread_;
  std::expected<StudioMediaInfo, std::string> result_ = std::unexpected(std::string("not run"));
};

TEST_F(StudioRecordingTest, SamplesBecome16BitPcmInTheFinalFile) {
  ASSERT_TRUE(start().has_value());
  std::vector<float> samples(1920, 0.0f);
  samples[0] = 1.0f;
  samples[1] = -1.0f;
  samples[2] = 0.5f;
  samples[3] = 3.0f;
  ASSERT_TRUE(host_.capture<float>(microphone_, samples, pa::StreamInstant{1, 0}));
  // Both chunks reach the staging file before the stop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code error;
    if (fs::file_size(staging_path(), error) >= 44 + 1920 * 2 && !error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto info = finish();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->path, final_path().string());
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 1u);
  EXPECT_EQ(info->source_format, "recording");
  EXPECT_EQ(info->file_name, "recording.wav");
  EXPECT_FLOAT_EQ(info->duration_secs, 0.04f);
  EXPECT_FALSE(fs::exists(staging_path()));

  SF_INFO format{};
  SNDFILE* file = sf_open(final_path().c_str(), SFM_READ, &format);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(format.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<short> pcm(4);
  sf_read_short(file, pcm.data(), 4);
  sf_close(file);
  EXPECT_EQ(pcm, (std::vector<short>{32767, -32767, 16384, 32767}));
}

TEST_F(StudioRecordingTest, AStopBeforeAnySampleLeavesNoFile) {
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

// The commands through the dispatcher on the process's AppState with the in-process host.
class StudioRecordingCommandsTest : public testing::TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    host_ = std::make_shared<pa::VirtualAudioHost>();
    host_->set_default_input(host_->add_device({.name = "Test Microphone", .direction = pa::Direction::kCapture,
                                                .sample_rate = 48000, .channels = 1,
                                                .format = pa::SampleFormat::kF32}));
    previous_host_ = *hold(state_->audio_host);
    *hold(state_->audio_host) = host_;
    state_->listen_active->store(false);
    state_->audio_running->store(false);
    state_->studio_conversion_active.store(false);
  }
  void TearDown() override {
    *hold(state_->audio_host) = previous_host_;
    state_->listen_active->store(false);
    state_->studio_conversion_active.store(false);
    TaskCommandTest::TearDown();
  }
  std::shared_ptr<pa::VirtualAudioHost> host_;
  std::shared_ptr<pa::AudioHost> previous_host_;
};

TEST_F(StudioRecordingCommandsTest, RefusalsThenAStartAndAStopWithoutSound) {
  state_->studio_conversion_active.store(true);
  auto answer = call("studio_start_recording");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, R"("Wait for the Studio conversion to finish before recording.")");
  state_->studio_conversion_active.store(false);
  state_->listen_active->store(true);
  answer = call("studio_start_recording");
  EXPECT_EQ(answer->json, R"("Pause voice effects before recording in Studio.")");
  state_->listen_active->store(false);
  answer = call("studio_stop_recording");
  EXPECT_EQ(answer->json, R"("Studio is not recording.")");

  answer = call("studio_start_recording");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json, "null");
  EXPECT_TRUE(hold(state_->studio_recording)->has_value()) << "other parts see the recording";
  answer = call("studio_start_recording");
  EXPECT_EQ(answer->json, R"("Studio is already recording.")");
  answer = call("studio_stop_recording");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"("No microphone audio was recorded.")");
  EXPECT_FALSE(hold(state_->studio_recording)->has_value());

  answer = call("studio_convert_file", R"({"request":{"inputPath":"x","useRvc":false,"useDsp":false,"pitchShift":0,"outputFormat":"wav","other":1}})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(answer->json, StartsWith(R"("invalid args `request` for command `studio_convert_file`: unknown field `other`)"));
}

}  // namespace kivo::app::studio_recording_test
