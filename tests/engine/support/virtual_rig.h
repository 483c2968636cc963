#pragma once
// A virtual host whose devices hand out allocation-guarded callbacks, and helpers to open the
// engine's streams on it. Every test using it checks on tear-down that no device callback
// allocated.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/virtual_audio_host.h"
#include "kivo-audio/capture.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/playback.h"
#include "support/callback_alloc_guard.h"

namespace kivo::audio::testing {

namespace pa = platform::audio;

class VirtualRigTest : public ::testing::Test {
 protected:
  void SetUp() override { allocations_before_ = callback_allocations(); }
  void TearDown() override {
    EXPECT_EQ(callback_allocations(), allocations_before_) << "a device callback allocated";
  }

  pa::VirtualAudioHost::DeviceId add_output(const std::string& name, std::uint32_t rate, std::uint16_t channels,
                                            pa::SampleFormat format) {
    return host_.add_device({.name = name, .direction = pa::Direction::kRender, .sample_rate = rate,
                             .channels = channels, .format = format});
  }
  pa::VirtualAudioHost::DeviceId add_input(const std::string& name, std::uint32_t rate, std::uint16_t channels,
                                           pa::SampleFormat format) {
    return host_.add_device({.name = name, .direction = pa::Direction::kCapture, .sample_rate = rate,
                             .channels = channels, .format = format});
  }

  pa::AudioDevice device(const std::string& name, bool input) {
    auto found = find_audio_device(*guarded_, name, input);
    if (!found) {
      ADD_FAILURE() << found.error();
      std::abort();
    }
    return *found;
  }

  // An output handle for the device, started.
  PlaybackStream started_output(const std::string& name) {
    auto output = open_output_device_stream(device(name, false));
    EXPECT_TRUE(output) << output.error().text();
    auto started = start_playback_stream(*output);
    EXPECT_TRUE(started) << started.error().text();
    return std::move(*output);
  }

  CaptureStream started_capture(const std::string& name) {
    auto capture = create_audio_ring(device(name, true));
    EXPECT_TRUE(capture) << capture.error().text();
    auto started = start_capture_stream(*capture);
    EXPECT_TRUE(started) << started.error().text();
    return std::move(*capture);
  }

  // The guarded host for the real-time state, which keeps a shared reference to its host; the
  // fixture outlives every state it builds.
  std::shared_ptr<pa::AudioHost> shared_host() {
    return std::shared_ptr<pa::AudioHost>(guarded_.get(), [](pa::AudioHost*) {});
  }

  pa::VirtualAudioHost host_;
  std::unique_ptr<pa::AudioHost> guarded_ = guard_callbacks(host_);

 private:
  std::uint64_t allocations_before_ = 0;
};

}  // namespace kivo::audio::testing
