// The sound server's own underflow notices, counted in an output's playback health, on the private
// servers of scripts/pulse-test-daemon (PulseAudio, and PipeWire with pipewire-pulse). The
// program's callback always answers the server with its whole request, so its own counters never
// see the server run dry; what starves the server is a stream thread that answers late, as a
// loaded machine keeps it from running. Here the device callback is held once for a few hundred
// milliseconds, far beyond the stream's 20 ms of buffer. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/playback.h"
#include "support/live_retry.h"

namespace kivo::audio::pulse_server_underflow_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;     // 10 ms
constexpr std::uint64_t kLeadFrames = 4800;   // 100 ms kept queued ahead of the device, below the trim level
constexpr auto kPlayFor = 1500ms;
constexpr auto kHoldAfter = 500ms;            // how long the stream plays before its thread is held
constexpr auto kHoldFor = 300ms;
constexpr auto kAskedAgainWithin = 4s;      // beyond a null sink's idle block (see the case's loop)

// A render device whose data callback can be held once, on the stream's own thread, before it
// answers: the server meanwhile plays what it has and then runs dry.
class HeldDevice final : public pa::DeviceBackend {
 public:
  HeldDevice(pa::AudioDevice inner, std::shared_ptr<std::atomic<bool>> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  pa::DeviceResult<std::string> name() const override { return inner_.name(); }
  std::string id() const override { return inner_.id(); }
  pa::Direction direction() const override { return inner_.direction(); }
  bool has_supported_config() const override { return inner_.has_supported_config(); }
  pa::DeviceResult<pa::SupportedStreamConfig> default_config() const override { return inner_.default_output_config(); }
  pa::DeviceResult<pa::AudioStream> build_input_stream(const pa::StreamConfig& config, pa::SampleFormat format,
                                                       pa::InputDataCallback data,
                                                       pa::StreamErrorCallback error) override {
    return inner_.build_input_stream(config, format, std::move(data), std::move(error));
  }
  pa::DeviceResult<pa::AudioStream> build_output_stream(const pa::StreamConfig& config, pa::SampleFormat format,
                                                        pa::OutputDataCallback data,
                                                        pa::StreamErrorCallback error) override {
    return inner_.build_output_stream(
        config, format,
        [data = std::move(data), hold = hold_](pa::OutputBuffer& buffer, const pa::OutputCallbackInfo& info) mutable {
          if (hold->exchange(false)) std::this_thread::sleep_for(kHoldFor);
          return data(buffer, info);
        },
        std::move(error));
  }

 private:
  pa::AudioDevice inner_;
  std::shared_ptr<std::atomic<bool>> hold_;
};

bool on_pipewire() {
  const char* server = std::getenv("KIVO_TEST_SOUND_SERVER");
  return server != nullptr && std::string(server) == "pipewire";
}

TEST(PulseServerUnderflow, AnOutputCountsTheServerRunningDryAndASteadyOneNothing) {
  auto host = pa::make_pulse_audio_host();
  if (auto probe = host->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  auto sink = find_audio_device(*host, "Kivo Test Sink", false);
  if (!sink) GTEST_SKIP() << "the server lacks the null sink of scripts/pulse-test-daemon";

  struct Case {
    const char* name;
    bool held;
  };
  const Case cases[] = {
      {"fed steadily", false},
      {"fed, then its thread held for 300 ms", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // How many notices one run of the case counted.
    const auto run = [&]() -> std::uint64_t {
      auto hold = std::make_shared<std::atomic<bool>>(false);
      auto output = open_output_device_stream(pa::AudioDevice(std::make_shared<HeldDevice>(*sink, hold)));
      EXPECT_TRUE(output) << output.error().text();
      if (!output) return 0;
      const auto started = start_playback_stream(*output);
      EXPECT_TRUE(started) << (started ? std::string() : started.error().text());
      if (!started) return 0;
      std::vector<float> block(kBlockFrames);
      std::uint64_t phase = 0;
      bool held = false;
      // The case's time runs from the server's second request on. A null sink that was idle
      // renders its next block only when its long idle block ends: PulseAudio's reaches up to 2 s
      // ahead and is rewound only as far as the new stream's short latency, so a stream opened
      // just after another one closed can wait that long after its first answer.
      const auto opened = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> playing;
      for (auto now = opened; !playing || now - *playing < kPlayFor; now = std::chrono::steady_clock::now()) {
        if (!playing && output->cells.health->callback_tally.load() >= 2) playing = now;
        if (!playing && now - opened >= kAskedAgainWithin) {
          ADD_FAILURE() << "the server never asked the stream again after its first answer";
          break;
        }
        if (c.held && playing && !held && now - *playing >= kHoldAfter) {
          hold->store(true);
          held = true;
        }
        if (output->pushed_position < output->cells.clock->requested_frames.load() + kLeadFrames) {
          for (float& x : block) {
            x = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(phase++) /
                                                   static_cast<double>(kRate)));
          }
          push_playback_block(*output, block, std::nullopt, std::nullopt);
          continue;
        }
        std::this_thread::sleep_for(2ms);
      }
      // The notices travel on the stream's connection behind the requests; let the last arrive.
      std::this_thread::sleep_for(100ms);
      const std::uint64_t counted = output->cells.health->server_underflows.load();
      output->device_stream.reset();
      return counted;
    };
    if (c.held) {
      const std::uint64_t counted = run();
      if (counted == 0 && on_pipewire()) GTEST_SKIP() << "pipewire-pulse sent no underflow notice for a stream it ran dry";
      EXPECT_GE(counted, 1u) << "the server ran dry unnoticed";
    } else {
      testing::run_live_once_more([&] { EXPECT_EQ(run(), 0u) << "a stream fed in time counted a server underflow"; });
    }
  }
}

}  // namespace
}  // namespace kivo::audio::pulse_server_underflow_test
