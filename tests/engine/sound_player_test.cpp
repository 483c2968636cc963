// The soundboard's player on the virtual host: conversion to the device's rate, channels and
// format, gain, the end of the queue, stopping, and a device thread that neither allocates nor frees.
#include "kivo-audio/sound_player.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "platform/virtual_audio_host.h"
#include "support/callback_alloc_guard.h"

namespace kivo::audio::sound_player_test {
namespace {

namespace pa = platform::audio;

// Samples are interleaved: frame f, channel c holds 0.001 * (f % 500) + 0.1 * c, so frame 3 of
// channel 1 is 0.103. Frame 0 of channel 0 is zero, so a test that checks the first frame has to
// overwrite it.
std::vector<float> ramp(std::size_t frames, std::uint16_t channels) {
  std::vector<float> samples(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] = 0.001f * static_cast<float>(f % 500) + 0.1f * static_cast<float>(c);
  }
  return samples;
}

class SoundPlayerTest : public ::testing::Test {
 protected:
  // The device is added to host_ but fetched through guarded_, so the player's callbacks run under
  // the allocation guard. This relies on the newest device being listed last. id_ is overwritten,
  // so render() plays the device added most recently.
  pa::AudioDevice device(pa::VirtualDeviceSpec description) {
    id_ = host_.add_device(std::move(description));
    return guarded_->devices().value().back();
  }
  // The counters are compared with their values at the start of the test, not with zero, so counts
  // left by earlier tests do not matter.
  void SetUp() override { frees_before_ = testing::callback_frees(); allocations_before_ = testing::callback_allocations(); }
  void TearDown() override {
    EXPECT_EQ(testing::callback_allocations(), allocations_before_);
    EXPECT_EQ(testing::callback_frees(), frees_before_);
  }
  template <class T>
  std::vector<T> render(std::size_t frames) {
    auto heard = host_.render<T>(id_, frames, {});
    return std::vector<T>(heard.begin(), heard.end());
  }

  pa::VirtualAudioHost host_;
  // Built from host_, so it must be declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  std::unique_ptr<pa::AudioHost> guarded_ = testing::guard_callbacks(host_);
  pa::VirtualAudioHost::DeviceId id_ = 0;
  std::uint64_t allocations_before_ = 0;
  std::uint64_t frees_before_ = 0;
};

TEST_F(SoundPlayerTest, ChannelLayouts) {
  struct Case {
    const char* name;
    std::uint16_t sound_channels;
    std::uint16_t device_channels;
    std::vector<float> want_first_frame;  // of ramp() at gain 0.5
  };
  const Case cases[] = {
      {"MonoToEveryChannel", 1, 2, {0.05f, 0.05f}},
      {"StereoKept", 2, 2, {0.05f, 0.1f}},
      {"StereoAveragedToMono", 2, 1, {0.075f}},
      {"ThreeAveragedToStereo", 3, 2, {0.1f, 0.1f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto player = SoundPlayer::open(device({.name = c.name, .sample_rate = 48000, .channels = c.device_channels}));
    ASSERT_TRUE(player.has_value());
    (*player)->set_gain(0.5f);
    std::vector<float> samples = ramp(100, c.sound_channels);
    // The first frame becomes 0.1, 0.2, 0.3 by channel. At gain 0.5, stereo to mono gives (0.1 +
    // 0.2) / 2 * 0.5 = 0.075, and three channels average to 0.2 * 0.5 = 0.1 on both sides.
    for (std::size_t i = 0; i < c.sound_channels; ++i) samples[i] = 0.1f + 0.1f * static_cast<float>(i);
    ASSERT_TRUE((*player)->append({samples, 48000, c.sound_channels}).has_value());
    EXPECT_TRUE((*player)->has_queued_sound());
    const auto heard = render<float>(64);
    for (std::size_t i = 0; i < c.device_channels; ++i) EXPECT_NEAR(heard[i], c.want_first_frame[i], 1e-6f);
    // The sound has 100 frames at the device's own rate, so two renders of 64 run past its end.
    render<float>(64);
    EXPECT_FALSE((*player)->has_queued_sound());
    const auto after = render<float>(8);
    for (const float x : after) EXPECT_EQ(x, 0.0f);
  }
}

TEST_F(SoundPlayerTest, SixteenBitDeviceGetsCleanedScaledSamples) {
  auto player = SoundPlayer::open(device({.name = "Speakers", .sample_rate = 48000, .channels = 1, .format = pa::SampleFormat::kI16}));
  ASSERT_TRUE(player.has_value());
  (*player)->set_gain(2.0f);
  ASSERT_TRUE((*player)->append({{0.25f, 0.75f, NAN, -1.0f}, 48000, 1}).has_value());
  // With gain 2, 0.25 becomes 0.5 and so 16384, 0.75 becomes 1.5 and clamps to 32767, NAN becomes
  // 0, and -1.0 clamps to -32768. The fifth sample lies past the end and is silence.
  EXPECT_EQ(render<std::int16_t>(5), (std::vector<std::int16_t>{16384, 32767, 0, -32768, 0}));
}

TEST_F(SoundPlayerTest, ResampledToTheDeviceRateWithTheWholeTail) {
  auto player = SoundPlayer::open(device({.name = "Speakers", .sample_rate = 48000, .channels = 1}));
  ASSERT_TRUE(player.has_value());
  // A quarter second is 11025 frames at 44100 Hz and 12000 at 48000 Hz; the render asks for 480
  // more to see the silence after it.
  const std::size_t frames = 44100 / 4;
  std::vector<float> tone(frames);
  for (std::size_t i = 0; i < frames; ++i) tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i) / 44100.0f);
  ASSERT_TRUE((*player)->append({tone, 44100, 1}).has_value());
  const auto heard = render<float>(12000 + 480);
  EXPECT_FALSE((*player)->has_queued_sound());
  double energy = 0.0;
  // The first 1000 and last 1000 frames are left out, so the edges of the resampled tone do not
  // affect the level. A sine of amplitude 0.5 has an RMS of about 0.354.
  for (std::size_t i = 1000; i < 11000; ++i) energy += static_cast<double>(heard[i]) * heard[i];
  EXPECT_NEAR(std::sqrt(energy / 10000.0), 0.5 / std::sqrt(2.0), 0.01);
  // A 1 kHz tone crosses zero every 24 frames at 48000 Hz, here at 11976 and 12000, so frame 11990
  // falls well away from a crossing.
  EXPECT_GT(std::abs(heard[11990]), 0.0f);  // the last frames of 12000 are heard
  for (std::size_t i = 12000; i < heard.size(); ++i) EXPECT_EQ(heard[i], 0.0f);
}

TEST_F(SoundPlayerTest, StopSilencesTheNextBuffer) {
  auto player = SoundPlayer::open(device({.name = "Speakers", .sample_rate = 48000, .channels = 2}));
  ASSERT_TRUE(player.has_value());
  // One second is queued and 480 frames are played before stop(), so the silence that follows
  // cannot come from the queue running out.
  ASSERT_TRUE((*player)->append({std::vector<float>(48000 * 2, 0.5f), 48000, 2}).has_value());
  EXPECT_NE(render<float>(480)[0], 0.0f);
  (*player)->stop();
  for (const float x : render<float>(480)) EXPECT_EQ(x, 0.0f);
  EXPECT_FALSE((*player)->has_queued_sound());
}

TEST_F(SoundPlayerTest, UnpluggedDeviceDoesNotOpen) {
  // The handle is taken while the device is still plugged in, so the failure comes from opening it
  // and not from looking it up.
  auto cable = device({.name = "Cable"});
  host_.unplug(id_);
  auto player = SoundPlayer::open(cable);
  ASSERT_FALSE(player.has_value());
  EXPECT_EQ(player.error().kind, pa::DeviceErrorKind::kDeviceNotAvailable);
  // A sound with a sample rate of 0 is refused by the conversion itself, with no device involved.
  EXPECT_FALSE(convert_sound_for_device({{0.1f}, 0, 1}, 48000, 2).has_value());
}

}  // namespace
}  // namespace kivo::audio::sound_player_test
