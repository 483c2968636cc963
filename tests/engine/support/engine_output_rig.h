#pragma once
// A real-time state on the virtual host with primary and monitor outputs installed, for the tests
// of the output paths: what each output was pushed and what its device then plays.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/realtime_state.h"
#include "support/virtual_rig.h"

namespace kivo::audio::testing {

class EngineOutputRig : public VirtualRigTest {
 protected:
  static constexpr std::size_t kPreroll = 64;  // the output callback fades in over its first 64 samples

  void SetUp() override {
    VirtualRigTest::SetUp();
    state_ = make_state(0);
  }

  std::unique_ptr<RealtimeState> make_state(std::uint8_t jitter_setting) {
    RealtimeStateHandles h;
    h.config.block_size = 8000;
    h.jitter_mode_setting = std::make_shared<std::atomic<std::uint8_t>>(jitter_setting);
    h.clock = &clock_;
    h.host = shared_host();
    return build_realtime_state(std::move(h));
  }

  // The f32 device `name`, added on first use.
  const std::string& add_output_once(const std::string& name, std::uint32_t rate = 48000, std::uint16_t channels = 1) {
    if (!devices_.contains(name)) devices_[name] = add_output(name, rate, channels, base::audio::SampleFormat::kF32);
    return name;
  }

  // A started f32 output, decoding stereo while the state's stereo switch is on as the engine's
  // outputs do, whose rings start with the callback's fade-in span of zeros.
  platform::audio::VirtualAudioHost::DeviceId install(Locked<std::optional<PlaybackStream>>& slot,
                                                      const std::string& name, std::uint32_t rate = 48000,
                                                      std::uint16_t channels = 1) {
    auto opened = open_output_device_stream(device(add_output_once(name, rate, channels), false));
    EXPECT_TRUE(opened.has_value());
    PlaybackStream output = std::move(*opened);
    output.cells.stereo_output_enabled = state_->stereo_output;
    EXPECT_TRUE(start_playback_stream(output).has_value());
    const std::vector<float> zeros(kPreroll, 0.0f);
    std::optional<std::span<const float>> side;
    if (channels > 1) side = zeros;
    push_playback_block(output, zeros, side, std::nullopt);
    *slot.lock() = std::move(output);
    return devices_.at(name);
  }
  platform::audio::VirtualAudioHost::DeviceId install_primary(std::uint16_t channels = 1) {
    return install(state_->primary_output, "Cable", 48000, channels);
  }
  platform::audio::VirtualAudioHost::DeviceId install_monitor(std::uint32_t rate = 48000, std::uint16_t channels = 1) {
    const auto id = install(state_->monitor_output, "Phones", rate, channels);
    *state_->monitor_rate.lock() = rate;
    state_->monitor_enabled->store(true);
    return id;
  }

  // What the device plays after the preroll, `frames` frames (interleaved).
  std::vector<float> heard(platform::audio::VirtualAudioHost::DeviceId id, std::size_t frames,
                           std::size_t channels = 1) {
    auto all = host_.render<float>(id, kPreroll + frames, {});
    return {all.begin() + static_cast<std::ptrdiff_t>(kPreroll * channels), all.end()};
  }

  static std::uint64_t pushed(Locked<std::optional<PlaybackStream>>& slot) { return (*slot.lock())->pushed_position; }

  std::vector<std::string> drain_log() {
    std::vector<std::string> lines;
    auto receiver = state_->shared->realtime_log.lock();
    while (auto record = receiver->pop()) lines.emplace_back(record->message());
    return lines;
  }

  base::ManualClock clock_;
  std::unique_ptr<RealtimeState> state_;
  std::map<std::string, platform::audio::VirtualAudioHost::DeviceId> devices_;
};

}  // namespace kivo::audio::testing
