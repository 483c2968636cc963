// How the audio-passthrough thread waits between chunks, on the virtual host: it sleeps until the
// microphone completes a frame and runs that frame at once, whether the session's clock moves or
// not; a stop request ends the sleep; and on the real clock the sleep allocates nothing.
#include "app/live/voice_session/audio_thread.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/live/live_voice/live_voice_state.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/named_thread.h"
#include "kivo-dsp/effect_factory.h"
#include "support/callback_alloc_guard.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::app::passthrough_wait_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::session_clock;
using testing::session_state_at_launch;

constexpr std::size_t kChunk = 480;  // 10 ms at 48000 Hz

std::vector<float> tone(std::size_t frames, float amplitude) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0;
    out[i] = amplitude * static_cast<float>(std::sin(phase));
  }
  return out;
}

float peak(std::span<const float> samples) {
  float most = 0.0f;
  for (float s : samples) most = std::max(most, std::fabs(s));
  return most;
}

class PassthroughWaitTest : public audio::testing::VirtualRigTest {
 protected:
  void SetUp() override {
    VirtualRigTest::SetUp();
    clock_ = &session_state_at_launch();
    live_ = testing::make_session_live_voice();
    mic_ = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
    cable_ = add_output("Cable", 48000, 2, pa::SampleFormat::kF32);
    host_.set_default_input(mic_);
    *hold(testing::session_routing()->audio_host) = shared_host();
  }
  void TearDown() override {
    EXPECT_TRUE(testing::session_helpers_ended());
    VirtualRigTest::TearDown();
  }

  std::unique_ptr<AudioSession> opened(const base::Clock& clock) {
    SessionHandles handles = session_handles(*live_);
    handles.host = shared_host();
    live_->state().audio_running->store(true);
    auto running = std::make_unique<AudioSession>(
        std::move(handles),
        SessionSettings{.input_device = "Mic", .output_device = "Cable",
                        .virtual_cable_provider = std::string("linux_kivo_daze_sink"), .block_size = 6144,
                        .extra_samples = 4096, .crossfade_size = 4096},
        events_.sink(), clock, stop_.get_token());
    auto result = running->open();
    EXPECT_TRUE(result.has_value()) << result.error();
    return running;
  }

  // Runs one iteration on a thread of the session's name and returns once it has started to wait
  // (on the manual clock) or at once (on any other clock).
  struct Pass {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::optional<LoopEnd> end;
    std::uint64_t allocations = 0;
    std::optional<base::NamedThread> thread;
  };
  void start_pass(AudioSession& running, Pass& pass, bool counted) {
    auto thread = base::NamedThread::start("audio-passthrough", 0, [&running, &pass, counted] {
      pass.tid.store(gettid());
      const std::uint64_t before = audio::testing::callback_allocations();
      {
        std::optional<audio::testing::DeviceThreadScope> scope;
        if (counted) scope.emplace();
        pass.end = running.iterate();
      }
      pass.allocations = audio::testing::callback_allocations() - before;
      pass.returned.store(true);
    });
    ASSERT_TRUE(thread.has_value());
    pass.thread.emplace(std::move(*thread));
  }

  // Waits in real time, bounded, for the pass to return; on the manual clock a pass that never
  // returns by itself is let go by moving the clock, so that the test fails instead of hanging.
  bool finished(Pass& pass) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!pass.returned.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    const bool by_itself = pass.returned.load();
    while (!pass.returned.load()) {
      session_clock().advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    pass.thread->join();
    return by_itself;
  }

  // Whether the pass's thread sleeps in the kernel (state S), waited for in real time, bounded.
  static bool asleep(const Pass& pass) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (const pid_t tid = pass.tid.load(); tid != 0) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  const base::Clock* clock_ = nullptr;

  std::shared_ptr<LiveVoice> live_;
  pa::VirtualAudioHost::DeviceId mic_{};
  pa::VirtualAudioHost::DeviceId cable_{};
  testing::EventRecorder events_;
  std::stop_source stop_;
};

TEST_F(PassthroughWaitTest, AWaitingLoopPlaysTheFrameTheMicrophoneCompletesWithoutTheClockMoving) {
  auto running = opened(session_clock());
  EXPECT_EQ(peak(host_.render<float>(cable_, kChunk, pa::StreamInstant{})), 0.0f);

  Pass pass;
  start_pass(*running, pass, false);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (session_clock().waiter_count() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(session_clock().waiter_count(), 1u) << "the loop did not wait for the microphone";
  const std::vector<float> chunk = tone(kChunk, 0.3f);
  // Half a frame leaves it asleep; the second half wakes it.
  ASSERT_TRUE(host_.capture<float>(mic_, std::span(chunk).first(kChunk / 2), pa::StreamInstant{}));
  ASSERT_TRUE(host_.capture<float>(mic_, std::span(chunk).subspan(kChunk / 2), pa::StreamInstant{}));
  ASSERT_TRUE(finished(pass)) << "the completed frame did not end the wait";
  EXPECT_FALSE(pass.end.has_value());

  Pass next;
  start_pass(*running, next, false);
  ASSERT_TRUE(finished(next));
  EXPECT_FALSE(next.end.has_value());
  // The cable starts a little behind the microphone: the frame is heard within its first 20 ms.
  EXPECT_NEAR(peak(host_.render<float>(cable_, 2 * kChunk, pa::StreamInstant{})), 0.3f, 0.02f);
  running->teardown(LoopEnd::kStopRequested);
}

TEST_F(PassthroughWaitTest, AStopRequestEndsTheWaitAndTheSleepAllocatesNothing) {
  // The real clock, as in the program: the pass sleeps until woken, with an hour-long give-up
  // nowhere in sight, and must come back from the stop alone.
  auto running = opened(base::real_clock());
  Pass pass;
  start_pass(*running, pass, true);
  ASSERT_TRUE(asleep(pass));
  stop_.request_stop();
  ASSERT_TRUE(finished(pass));
  EXPECT_FALSE(pass.end.has_value()) << "the stop came before the pass slept";
  EXPECT_EQ(pass.allocations, 0u);
  running->teardown(LoopEnd::kStopRequested);
}

// The stretches of the cable where the tone is broken: a run of at least 8 samples below 1e-4 (a
// hole; a 440 Hz tone at 0.3 never rests that long), or a period between two upward zero
// crossings more than 2 % off the tone's (a cut or a jump), after the first sound.
std::vector<std::size_t> broken_periods(const std::vector<float>& heard) {
  std::vector<std::size_t> broken;
  std::size_t first = 0;
  while (first < heard.size() && std::fabs(heard[first]) < 1e-4f) ++first;
  std::size_t quiet = 0;
  for (std::size_t i = first; i < heard.size(); ++i) {
    quiet = std::fabs(heard[i]) < 1e-4f ? quiet + 1 : 0;
    if (quiet == 8) broken.push_back(i);
  }
  const double period = 48000.0 / 440.0;
  std::optional<double> last;
  for (std::size_t i = first + 1; i < heard.size(); ++i) {
    if (heard[i - 1] < 0.0f && heard[i] >= 0.0f) {
      const double at = static_cast<double>(i - 1) + heard[i - 1] / (heard[i - 1] - heard[i]);
      if (last && std::fabs(at - *last - period) > 0.02 * period) broken.push_back(i);
      last = at;
    }
  }
  return broken;
}

TEST_F(PassthroughWaitTest, TheCableCarriesTheToneUnbrokenAcrossAStartAPauseAndAResume) {
  live_->state().dsp_effects_enabled->store(true);
  auto running = opened(session_clock());
  std::vector<float> heard;
  std::size_t offset = 0;
  const auto passes = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<float> chunk(kChunk);
      for (std::size_t k = 0; k < kChunk; ++k) {
        chunk[k] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                        static_cast<double>(offset + k) / 48000.0));
      }
      offset += kChunk;
      ASSERT_TRUE(host_.capture<float>(mic_, chunk, pa::StreamInstant{}));
      ASSERT_FALSE(running->iterate().has_value());
      const auto rendered = host_.render<float>(cable_, kChunk, pa::StreamInstant{});
      for (std::size_t k = 0; k < rendered.size(); k += 2) heard.push_back(rendered[k]);
    }
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"start", [] {}},
      {"pause", [&] { live_->state().passthrough_active->store(true); }},
      {"resume", [&] { live_->state().passthrough_active->store(false); }},
      {"switch", [&] {
         dsp::EffectChain chain;
         auto gain = dsp::create_effect("gain");
         EXPECT_TRUE(gain->set_params(base::json::Value{{"gain_db", 0.0}}));
         chain.add_effect(std::move(gain));
         chain.prepare(48000);
         *live_->state().live_effect_chain->lock() = std::move(chain);
       }},
  };
  live_->state().passthrough_active->store(false);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::size_t from = heard.size();
    passes(100);
    const std::vector<float> stretch(heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end());
    EXPECT_EQ(broken_periods(stretch), std::vector<std::size_t>{});
  }
  running->teardown(LoopEnd::kStopRequested);
  live_->state().passthrough_active->store(true);
  live_->state().dsp_effects_enabled->store(false);
  *live_->state().live_effect_chain->lock() = dsp::EffectChain();
}

}  // namespace
}  // namespace kivo::app::passthrough_wait_test
