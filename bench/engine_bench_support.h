#pragma once
// What the engine's real-device benchmarks share: their own sound server (PulseAudio or PipeWire), a private one
// started with scripts/pulse-test-daemon in a temporary folder (null sinks "Kivo Test Mic",
// "Kivo Test Cable", "Kivo Test Headphones" at 48000 Hz, with their monitors) and stopped at exit,
// and the latency of clicks played into the mic sink and recorded from another sink's monitor.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-base/clock.h"
#include "kivo-audio/device_selection.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"

namespace kivo::bench {

class PrivatePulseServer {
 public:
  // `name` tells the temporary folders of concurrent benchmarks apart; `kind` is the server
  // scripts/pulse-test-daemon starts: "pulseaudio" or "pipewire" (PipeWire with pipewire-pulse).
  explicit PrivatePulseServer(const std::string& name, const std::string& kind = "pulseaudio") {
    dir_ = std::filesystem::temp_directory_path() / ("kivo-" + name + "-" + kind + "-" + std::to_string(::getpid()));
    // The bench asked for its server by name: the daemon's processor rule for test runs does not apply.
    run("KIVO_TEST_SOUND_SERVER='" + kind + "' KIVO_PIPEWIRE_MIN_PROCESSORS=1 '" + KIVO_PULSE_TEST_DAEMON + "' start '" +
        dir_.string() + "' >/dev/null");
    server_ = "unix:" + (dir_ / "native").string();
    host_ = platform::audio::make_pulse_audio_host(server_);
    if (auto devices = host_->devices(); !devices) error_ = "no private " + kind + " server: " + devices.error().text();
  }
  ~PrivatePulseServer() {
    run(std::string("'") + KIVO_PULSE_TEST_DAEMON + "' stop '" + dir_.string() + "' >/dev/null");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  base::audio::AudioHost& host() { return *host_; }
  std::shared_ptr<base::audio::AudioHost> shared_host() { return {host_.get(), [](base::audio::AudioHost*) {}}; }

  // The device of that name on this server; none when it is missing.
  std::optional<base::audio::AudioDevice> device(const char* name, bool input) {
    auto found = audio::find_audio_device(*host_, name, input);
    return found ? std::optional<base::audio::AudioDevice>(*found) : std::nullopt;
  }

  // Runs pactl against this server; its standard output.
  std::string pactl(const std::string& arguments) const {
    const std::string command = "PULSE_SERVER='" + server_ + "' pactl " + arguments;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    return out;
  }

 private:
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  }

  std::filesystem::path dir_;
  std::string server_;
  std::unique_ptr<base::audio::AudioHost> host_;
  std::optional<std::string> error_;
};

// The effects voice from "Monitor of Kivo Test Mic" to "Kivo Test Cable" with an empty live chain
// and no noise suppression, started; none, with `error` set, when it does not start.
inline std::unique_ptr<audio::testing::PassthroughDriver> start_mic_to_cable(PrivatePulseServer& server,
                                                                              std::string& error) {
  auto driver = std::make_unique<audio::testing::PassthroughDriver>(
      audio::testing::PassthroughSettings{.input_device = "Monitor of Kivo Test Mic",
                                          .output_device = "Kivo Test Cable",
                                          .noise_suppression = 0},
      server.shared_host(), base::real_clock(), std::make_shared<audio::ChainSlot>());
  if (auto started = driver->start(); !started) {
    error = started.error().text();
    return nullptr;
  }
  return driver;
}

// Where the clicks of a played signal are: `clicks` onsets `spacing_frames` apart from
// `first_click_frame`, at `rate`; an onset is recorded where |x| reaches `onset_level`.
struct ClickTrain {
  std::size_t first_click_frame = 0;
  std::size_t spacing_frames = 0;
  std::size_t clicks = 0;
  float onset_level = 0.1f;
  std::uint32_t rate = 48000;
};

// Median latency in milliseconds of the clicks whose onsets the recording shows within one click
// spacing after they were heard at the mic sink (instants of the two streams compared); none
// without any. `matched` receives the number of clicks found.
inline std::optional<double> median_click_latency_ms(const audio::testing::SignalPlayer& player,
                                                     const audio::testing::SignalRecorder& recorder,
                                                     const ClickTrain& train, std::size_t* matched) {
  using audio::testing::Nanoseconds;
  const std::vector<float> recording = recorder.samples();
  std::vector<Nanoseconds> onsets;
  for (std::size_t i = 0; i < recording.size(); ++i) {
    if (std::fabs(recording[i]) < train.onset_level) continue;
    if (auto at = recorder.instant_of(i)) onsets.push_back(*at);
    i += train.spacing_frames / 2;
  }
  const Nanoseconds spacing = static_cast<Nanoseconds>(train.spacing_frames) * 1'000'000'000 / train.rate;
  constexpr Nanoseconds kEarly = 5'000'000;  // instants of two streams may disagree by a little
  std::vector<double> latencies;
  for (std::size_t k = 0; k < train.clicks; ++k) {
    const auto played = player.instant_of(train.first_click_frame + k * train.spacing_frames);
    if (!played) continue;
    const auto onset = std::find_if(onsets.begin(), onsets.end(),
                                    [&](Nanoseconds t) { return t >= *played - kEarly && t < *played + spacing; });
    if (onset != onsets.end()) latencies.push_back(static_cast<double>(*onset - *played) / 1e6);
  }
  *matched = latencies.size();
  if (latencies.empty()) return std::nullopt;
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2),
                   latencies.end());
  return latencies[latencies.size() / 2];
}

}  // namespace kivo::bench
