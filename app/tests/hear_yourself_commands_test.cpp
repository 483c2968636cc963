// Listen mode and the level and sound-check commands, on the virtual host and the session's manual
// clock: refusals that change nothing, a listen thread that cannot start, a 44100 Hz microphone
// carried to a 48000 Hz output without seams, and the output level record's route words.
#include "app/live/voice_session/hear_yourself_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/listen_mode.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/json.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::app::hear_yourself_commands_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::session_clock;
using testing::session_state_at_launch;

// The residual of `samples` after removing the best-fitting sine of `hz` at `rate`, in dBFS (RMS).
double residual_dbfs(std::span<const float> samples, double hz, double rate) {
  // These are the five sums of a least-squares fit of a*sin + b*cos to the samples. Fitting both
  // parts finds amplitude and phase together, so a delayed or scaled tone still fits and only what
  // is not the tone remains.
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, sc += s * c, cc += c * c, ys += samples[i] * s, yc += samples[i] * c;
  }
  // The 2x2 normal equations are solved by Cramer's rule. The determinant is near zero when the
  // span covers too little of a cycle to tell sine from cosine, so callers pass many cycles.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double energy = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    const double r = samples[i] - (a * std::sin(w) + b * std::cos(w));
    energy += r * r;
  }
  // Ten times the log of the mean square equals twenty times the log of the RMS. The 1e-30 floor
  // turns a perfect fit into -300 dB instead of the log of zero. For scale, a sine of amplitude
  // 0.25 has a mean square of 0.03125, about -15 dBFS.
  return 10.0 * std::log10(std::max(energy / static_cast<double>(samples.size()), 1e-30));
}

// Gives each test a session voice wired to a virtual microphone and output. Their rates differ on
// purpose, so sound that passes through listen mode has to be resampled.
class HearYourselfCommandsTest : public audio::testing::VirtualRigTest {
 protected:
  void SetUp() override {
    VirtualRigTest::SetUp();
    clock_ = &session_state_at_launch();
    live_ = testing::make_session_live_voice();
    mic_ = add_input("Mic 44k", 44100, 1, pa::SampleFormat::kF32);
    phones_ = add_output("Phones", 48000, 2, pa::SampleFormat::kF32);
    host_.set_default_input(mic_);
    host_.set_default_output(phones_);
    *hold(testing::session_routing()->audio_host) = shared_host();
    auto settings = hold(live_->state().pipeline->voice_pipeline_settings);
    // The devices are selected by name, so these strings must match the names given to add_input
    // and add_output above.
    settings->input_device = "Mic 44k";
    settings->output_device = "Phones";
  }
  // Listen mode is stopped before the base class takes the rig down, because a running listen
  // thread still uses its streams. The answer of stop_listen is ignored, since in most tests
  // nothing is running by now. The handle is cleared separately for a thread that ended by itself.
  void TearDown() override {
    stop_listen(*live_);
    hold(live_->state().listen_thread_handle)->reset();
    *hold(*live_->state().studio_recording) = std::nullopt;
    live_->state().listen_active->store(false);
    VirtualRigTest::TearDown();
  }

  // A stack size of 0 is the ordinary start. Only the test of a failing thread start passes
  // another value.
  std::expected<std::string, std::string> listen(std::size_t stack_bytes = 0) {
    return start_listen(*live_, *clock_, paths_, {}, stack_bytes);
  }
  // Lets the listen thread take its passes: the clock moves past its 5 ms pause a few times.
  void one_pass() {
    // Moving the manual clock gives the listen thread no processor time, so each step is followed
    // by a short real sleep. This is pacing and not a handshake: nothing here confirms that a pass
    // took place.
    for (int i = 0; i < 3; ++i) {
      session_clock().advance(kListenPollPause);
      std::this_thread::sleep_for(2ms);
    }
  }

  const base::Clock* clock_ = nullptr;
  std::shared_ptr<LiveVoice> live_;
  platform::Paths paths_{platform::PathEnvironment{}};
  pa::VirtualAudioHost::DeviceId mic_{}, phones_{};
};

// Each block raises one obstacle, checks its message and clears it again, so the next refusal can
// only come from its own cause.
TEST_F(HearYourselfCommandsTest, ListenRefusalsChangeNothing) {
  {
    SCOPED_TRACE("StudioRecording");
    *hold(*live_->state().studio_recording) = "/tmp/take.wav";
    EXPECT_EQ(listen().error(), "Stop the Studio recording before starting live mode.");
    *hold(*live_->state().studio_recording) = std::nullopt;
  }
  {
    SCOPED_TRACE("StudioConversion");
    live_->state().studio_conversion_active->store(true);
    EXPECT_EQ(listen().error(), "Wait for the Studio conversion to finish before starting live mode.");
    live_->state().studio_conversion_active->store(false);
  }
  {
    SCOPED_TRACE("AlreadyRunning");
    // Only the flag is raised here and no thread exists, which shows that the flag alone is enough
    // to refuse a second start.
    live_->state().listen_active->store(true);
    EXPECT_EQ(listen().error(), "Listen mode already running");
    live_->state().listen_active->store(false);
  }
  EXPECT_FALSE(live_->state().listen_active->load());
  // An empty handle shows that none of the three refused calls went as far as storing a thread.
  EXPECT_FALSE(hold(live_->state().listen_thread_handle)->has_value());
  EXPECT_EQ(stop_listen(*live_), "Listen mode not running");
}

TEST_F(HearYourselfCommandsTest, AListenThreadThatCannotStartLeavesListenModeFreeToStartAgain) {
  const auto refused = listen(1);  // no thread gets a one-byte stack
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is compared, because the reason after it can differ between systems.
  EXPECT_TRUE(refused.error().starts_with("Failed to spawn listen thread: ")) << refused.error();
  // The flag has to be down again after the failure. Left up, it would make the next start answer
  // that listen mode is already running.
  EXPECT_FALSE(live_->state().listen_active->load());
  EXPECT_EQ(listen(), std::string(kListenStartedText));
  EXPECT_EQ(stop_listen(*live_), "Listen mode stopped");
}

TEST_F(HearYourselfCommandsTest, AMissingMicrophoneEndsListenModeByItself) {
  // The start below still succeeds with this name. The missing device shows only afterwards, when
  // listen mode ends without a call to stop_listen.
  hold(live_->state().pipeline->voice_pipeline_settings)->input_device = "Nowhere";
  ASSERT_EQ(listen(), std::string(kListenStartedText));
  // The deadline uses real time because the session's clock stands still unless a test moves it. A
  // listen mode that never ends then fails the check below instead of hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (live_->state().listen_active->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(live_->state().listen_active->load());
  EXPECT_EQ(stop_listen(*live_), "Listen mode not running");
}

TEST_F(HearYourselfCommandsTest, A44100HzMicrophoneReachesA48000HzOutputWithoutSeams) {
  ASSERT_EQ(listen(), std::string(kListenStartedText));
  // The streams are opened after listen() has returned, so the test waits for both to play before
  // it feeds or drains them.
  ASSERT_TRUE(host_.wait_for_playing_stream(phones_, 5s)) << "the listen thread never opened the output";
  ASSERT_TRUE(host_.wait_for_playing_stream(mic_, 5s)) << "the listen thread never opened the microphone";
  constexpr std::size_t kInChunk = 441;  // 10 ms at 44100 Hz
  // 480 frames at 48000 Hz last 10 ms, as 441 do at 44100 Hz. Each pass therefore drains as much
  // time as it feeds, and 60 passes carry 600 ms.
  constexpr std::size_t kOutChunk = 480;
  std::vector<float> heard;
  std::size_t offset = 0;
  for (int pass = 0; pass < 60; ++pass) {
    std::vector<float> chunk(kInChunk);
    // The offset runs on across chunks. 10 ms hold 4.4 cycles of 440 Hz, so restarting the phase
    // with each chunk would put a jump into the input itself.
    for (std::size_t i = 0; i < kInChunk; ++i, ++offset) {
      chunk[i] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(offset) / 44100.0));
    }
    ASSERT_TRUE(host_.capture<float>(mic_, chunk, pa::StreamInstant{}));
    one_pass();
    auto rendered = host_.render<float>(phones_, kOutChunk * 2, pa::StreamInstant{});
    // The output is interleaved stereo, so 960 values hold 480 frames, and only the first channel
    // of each is kept.
    for (std::size_t i = 0; i + 1 < rendered.size(); i += 2) heard.push_back(rendered[i]);
  }
  EXPECT_EQ(stop_listen(*live_), "Listen mode stopped");
  EXPECT_FALSE(live_->state().listen_active->load());
  // Past the start-up, the stretch the output played holds the tone and nothing else.
  std::size_t first = 0;
  while (first < heard.size() && std::fabs(heard[first]) < 0.01f) ++first;
  ASSERT_LT(first + 9600, heard.size()) << "too little of the tone reached the output";
  const std::span<const float> steady(heard.data() + first + 2400, 9600);
  float peak = 0.0f;
  for (float s : steady) peak = std::max(peak, std::fabs(s));
  // The tone went in with an amplitude of 0.25, so the route must neither amplify nor weaken it
  // noticeably: 0.23 to 0.27 passes.
  EXPECT_NEAR(peak, 0.25f, 0.02f);
}

// Drives the resampler directly, without devices, threads or clock, so the result depends only on
// how it carries its state from one chunk to the next.
TEST(ListenResamplerTest, ChunkAfterChunkTheToneCarriesNoSeam) {
  // 10 ms chunks of a 44100 Hz tone, as the capture hands them over, carried to 48000 Hz.
  ListenResampler resampler(44100, 48000);
  std::vector<float> carried;
  std::vector<float> joined;
  std::size_t offset = 0;
  for (int pass = 0; pass < 100; ++pass) {
    std::vector<float> chunk(441);
    for (float& sample : chunk) {
      sample = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(offset++) / 44100.0));
    }
    ASSERT_TRUE(resampler.carry(chunk, carried));
    // The output vector is reused for every call and holds only that call's samples. If it kept
    // older ones, the joined length would far exceed the 48000 expected below.
    joined.insert(joined.end(), carried.begin(), carried.end());
  }
  // Every input sample but the filter's delay came out, and what came out is the tone alone.
  EXPECT_NEAR(static_cast<double>(joined.size()), 100 * 480.0, 200.0);
  // Skips the first 100 ms, where the filter is still filling, and measures the next 800 ms. The
  // stretch ends at sample 43200, below the 47800 that the length check allows at least.
  const std::span<const float> steady(joined.data() + 4800, 38400);
  // The tone itself lies near -15 dBFS, so everything else must stay about 45 dB below it. A click
  // at the chunk borders would not fit the sine and would raise this figure.
  EXPECT_LT(residual_dbfs(steady, 440.0, 48000.0), -60.0);
}

TEST_F(HearYourselfCommandsTest, TheOutputLevelNamesThePrimaryRoutesState) {
  struct Case {
    const char* name;
    bool running;
    bool degraded;
    std::uint32_t volume;
    bool delivered;
    std::uint64_t callbacks;
    std::uint64_t stall_ticks;
    std::uint32_t peak;
    const char* state;
  };
  // The first six rows each change one field of a healthy route, so the expected word comes from
  // that field alone. The last two mark the limit for a stall: three ticks count as stalled, two
  // do not, and then the peak decides between delivering and open_silent.
  const Case cases[] = {
      {"Stopped", false, false, 100, true, 10, 0, 5000, "inactive"},
      {"Degraded", true, true, 100, true, 10, 0, 5000, "unavailable"},
      {"Muted", true, false, 0, true, 10, 0, 5000, "muted"},
      {"NotDelivered", true, false, 100, false, 10, 0, 5000, "starting"},
      {"NoCallbacks", true, false, 100, true, 0, 0, 5000, "starting"},
      {"ThreeStallTicks", true, false, 100, true, 10, 3, 5000, "stalled"},
      {"TwoStallTicksLoud", true, false, 100, true, 10, 2, 5000, "delivering"},
      {"TwoStallTicksQuiet", true, false, 100, true, 10, 2, 0, "open_silent"},
  };
  SessionPlaybackCounters& counters = *live_->state().session_playback_counters;
  // Every row writes all of its inputs, so nothing carries over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().audio_running->store(c.running);
    live_->state().primary_output_degraded->store(c.degraded);
    live_->state().live_parameters->set(&LiveParameters::output_volume_percent, c.volume);
    counters.primary_present.store(c.delivered);
    counters.last_primary_callback_count.store(c.callbacks);
    counters.primary_stall_ticks.store(c.stall_ticks);
    live_->state().engine.output_peak->store(c.peak);
    live_->state().engine.output_rms->store(c.peak / 2);
    const OutputLevel level = read_output_level(*live_);
    EXPECT_EQ(level.primary_route_state, c.state);
  }
  // The last row left peak and RMS at 0, so this record shows how silence is written: as the
  // finite floor of -120 dB, since JSON has no number for minus infinity.
  const base::json::Value written = (*base::json::parse(read_output_level(*live_).written()));
  EXPECT_EQ(written.size(), 13u);
  EXPECT_DOUBLE_EQ(written["rmsDbfs"].get<double>(), -120.0);
  EXPECT_NEAR(written["peakDbfs"].get<double>(), -120.0, 1e-9);
  live_->state().engine.output_peak->store(5000);
  // The stored peak counts in steps of 1/10000 of full scale: 5000 is one half, and 20*log10(0.5)
  // is -6.0206 dB.
  EXPECT_NEAR((*base::json::parse(read_output_level(*live_).written()))["peakDbfs"].get<double>(), -6.0206,
              1e-3);
  live_->state().audio_running->store(false);
  live_->state().primary_output_degraded->store(false);
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 100);
  live_->state().engine.output_peak->store(0);
}

TEST_F(HearYourselfCommandsTest, TheSoundCheckIsPlacedOnlyForAnActiveAudibleHeadphoneRoute) {
  MonitorRouteState& route = *live_->state().monitor_route;
  // Without the commit the route stays in the middle of its transition, which is what the
  // StillOpening row needs. begin_transition is handed the held lock, and the inner block releases
  // it before the commit.
  auto stage = [&](std::string device, bool commit) {
    MonitorRouteTicket ticket;
    {
      std::unique_lock lock(route.mutex());
      ticket = route.begin_transition(lock, MonitorRouteRequest{device, std::nullopt, true});
    }
    if (commit) route.commit_transition(ticket);
  };
  struct Case {
    const char* name;
    std::string device;
    bool active;
    bool running;
    std::uint32_t volume;
    std::optional<std::string> error;
  };
  // Each refused row differs from Placed in a single condition: the device, the running audio, the
  // volume or the committed route.
  const Case cases[] = {
      {"Cable", "Kivo Daze Virtual Cable", true, true, 100,
       "[MONITOR_PHYSICAL_DEVICE_REQUIRED] Choose headphones or speakers to try the headphone sound."},
      {"AudioStopped", "Phones", true, false, 100, "[MONITOR_STREAM_FAILED] Start the sound check and try again."},
      {"Muted", "Phones", true, true, 0,
       "[MONITOR_MUTED] Your local preview volume is muted. Raise it to try the sound check."},
      {"StillOpening", "Phones", false, true, 100, "[MONITOR_DEVICE_REQUIRED] Connect your headphones and try again."},
      {"Placed", "Phones", true, true, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 0 lets a refused row prove that no tone was placed, even after an accepted
    // one.
    route.test_tone_revision.store(0);
    stage(c.device, c.active);
    live_->state().audio_running->store(c.running);
    live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, c.volume);
    const auto placed = play_monitor_test_tone(*live_);
    if (c.error) {
      ASSERT_FALSE(placed.has_value());
      EXPECT_EQ(placed.error(), *c.error);
      EXPECT_EQ(route.test_tone_revision.load(), 0u);
    } else {
      EXPECT_TRUE(placed.has_value());
      // An accepted tone is stamped with the route's current revision, which ties it to the route
      // that was active when it was asked for.
      EXPECT_EQ(route.test_tone_revision.load(), route.status().revision);
    }
  }
  live_->state().audio_running->store(false);
  live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, 100);
}

}  // namespace
}  // namespace kivo::app::hear_yourself_commands_test
