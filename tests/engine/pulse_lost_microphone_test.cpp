// The live session's loop (the passthrough stand-in) when its microphone goes away on a real sound
// server (PulseAudio or PipeWire, PULSE_SERVER): a null sink loaded for the test stands for the
// microphone and a null sink with a remap source over its monitor for our virtual cable. The
// microphone is unloaded while the loop captures from it; the loop must give up with the capture
// recovery failure and never capture from the virtual microphone, which the server may take as its
// next default source (the test makes it the default, as PulseAudio does when no other real source
// is left). Skips when no server is reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/clock.h"
#include "platform/audio_endpoints.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/capture_liveness.h"
#include "kivo-dsp/effect_chain.h"
#include "support/passthrough_driver.h"

namespace kivo::audio::pulse_lost_microphone_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

// The lines `pactl list short <what>` prints.
std::vector<std::string> pactl_lines(const char* what) {
  std::vector<std::string> lines;
  std::FILE* pipe = ::popen(("pactl list short " + std::string(what) + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) lines.emplace_back(line);
  ::pclose(pipe);
  return lines;
}

// The tab-separated column `column` (from 0) of a listed line.
std::string column_of(const std::string& line, int column) {
  std::size_t at = 0;
  for (int i = 0; i < column; ++i) {
    at = line.find('\t', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return line.substr(at, line.find('\t', at) - at);
}

class PulseLostMicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = pa::make_pulse_audio_host();
    if (auto probe = host_->devices(); !probe) GTEST_SKIP() << "no sound server reachable (" << probe.error().text() << ")";
    server_ = pa::make_pulse_sound_server();
    auto before = server_->default_source();
    ASSERT_TRUE(before.has_value());
    default_before_ = *before;
    auto cable = server_->load_module("module-null-sink", "sink_name=kivo_lost_cable");
    ASSERT_TRUE(cable.has_value()) << cable.error().text();
    cable_ = *cable;
    auto virtual_mic = server_->load_module("module-remap-source", "source_name=kivo_lost_cable_mic master=kivo_lost_cable.monitor");
    ASSERT_TRUE(virtual_mic.has_value()) << virtual_mic.error().text();
    virtual_mic_ = *virtual_mic;
    auto mic = server_->load_module("module-null-sink",
                                    "sink_name=kivo_lost_mic sink_properties='device.description=\"Kivo Lost Mic\"'");
    ASSERT_TRUE(mic.has_value()) << mic.error().text();
    mic_ = *mic;
    ASSERT_TRUE(wait_for_source("kivo_lost_mic.monitor"));
    ASSERT_TRUE(wait_for_source("kivo_lost_cable_mic"));
  }
  void TearDown() override {
    if (!server_) return;
    if (!default_before_.empty()) (void)server_->set_default_source(default_before_);
    for (auto module : {mic_, virtual_mic_, cable_}) {
      if (module) (void)server_->unload_module(*module);
    }
  }

  bool wait_for_source(const std::string& id) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto devices = host_->devices()) {
        for (const auto& device : *devices) {
          if (device.id() == id) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The server reports a new default once it (WirePlumber under PipeWire) has taken it up.
  bool make_default(const std::string& id) {
    if (!server_->set_default_source(id)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (server_->default_source().value_or("") == id) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::string virtual_mic_index() {
    for (const std::string& line : pactl_lines("sources")) {
      if (column_of(line, 1) == "kivo_lost_cable_mic") return column_of(line, 0);
    }
    return {};
  }

  std::shared_ptr<pa::AudioHost> host_;
  std::unique_ptr<pa::SoundServer> server_;
  std::string default_before_;
  std::optional<std::uint32_t> cable_;
  std::optional<std::uint32_t> virtual_mic_;
  std::optional<std::uint32_t> mic_;
  base::ManualClock clock_;
};

TEST_F(PulseLostMicrophoneTest, TheLoopGivesUpInsteadOfRecordingTheVirtualMicrophone) {
  struct Case {
    const char* what;
    std::optional<std::string> input_device;  // none: the server's default source
  };
  const Case cases[] = {{"a chosen microphone", "Monitor of Kivo Lost Mic"}, {"the default microphone", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!mic_) {
      auto mic = server_->load_module("module-null-sink",
                                      "sink_name=kivo_lost_mic sink_properties='device.description=\"Kivo Lost Mic\"'");
      ASSERT_TRUE(mic.has_value()) << mic.error().text();
      mic_ = *mic;
      ASSERT_TRUE(wait_for_source("kivo_lost_mic.monitor"));
    }
    ASSERT_TRUE(make_default("kivo_lost_mic.monitor"));
    testing::PassthroughDriver driver(
        {.input_device = c.input_device, .output_device = "Kivo Test Cable", .noise_suppression = 0, .monitor_opener = false},
        host_, clock_, std::make_shared<ChainSlot>(dsp::EffectChain()));
    auto started = driver.start();
    ASSERT_TRUE(started) << started.error().text();
    // The loop captures real blocks before the microphone goes.
    int written = 0;
    for (int i = 0; i < 3000 && written < 20; ++i) {
      if (driver.step().block_written) {
        ++written;
        clock_.advance(10ms);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_GE(written, 20) << "the loop captured nothing from the test microphone";

    ASSERT_TRUE(server_->unload_module(*mic_).has_value());
    mic_.reset();
    ASSERT_TRUE(make_default("kivo_lost_cable_mic"));
    const std::string virtual_index = virtual_mic_index();
    ASSERT_FALSE(virtual_index.empty());
    // The reopen's 1 s pause waits on the clock: move it whenever the loop waits on it.
    std::jthread advancer([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (clock_.waiter_count() > 0) clock_.advance(25ms);
        std::this_thread::yield();
      }
    });
    bool recorded_virtual = false;
    for (int i = 0; i < 400 && !driver.stop_code(); ++i) {
      clock_.advance(100ms);
      driver.step();
      for (const std::string& line : pactl_lines("source-outputs")) {
        if (column_of(line, 1) == virtual_index) recorded_virtual = true;
      }
    }
    advancer.request_stop();
    advancer.join();
    EXPECT_FALSE(recorded_virtual) << "the loop opened the virtual microphone";
    ASSERT_TRUE(driver.stop_code().has_value()) << "the loop kept running without its microphone";
    EXPECT_EQ(*driver.stop_code(), kCaptureRecoveryFailedCode);
    driver.stop();
  }
}

}  // namespace
}  // namespace kivo::audio::pulse_lost_microphone_test
