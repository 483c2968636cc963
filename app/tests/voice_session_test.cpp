// The audio-passthrough thread's steps on the virtual host and the session's manual clock: start-up
// with its output choice and capture-only fallback, the block loop on the effects path with its
// counters, capture recovery and its end, the teardown's events, and the real-time rules (no
// allocation, no log record, no uncounted wait on the chain's lock, no lock of the engine state or
// the monitor opener shared with another thread).
#include "app/live/voice_session/audio_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "app/labs/lab/lab_draft.h"
#include "app/labs/lab/lab_edits.h"
#include "app/labs/lab/lab_preview.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/hear_yourself_commands.h"
#include "app/live/voice_session/session_metrics.h"
#include "app/live/voice_session/volume_appliers.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-audio/capture_liveness.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_factory.h"
#include "support/callback_alloc_guard.h"
#include "support/lock_recorder.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::app::voice_session_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::session_clock;
using testing::session_state_at_launch;

constexpr std::size_t kChunk = 480;  // 10 ms at 48000 Hz
constexpr std::string_view kProvider = "linux_kivo_daze_sink";

std::vector<float> tone(std::size_t frames, float amplitude, double hz = 440.0, std::size_t offset = 0) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i + offset) / 48000.0));
  }
  return out;
}

float peak(std::span<const float> samples) {
  float most = 0.0f;
  for (float s : samples) most = std::max(most, std::fabs(s));
  return most;
}

dsp::EffectChain gain_chain(double gain_db) {
  dsp::EffectChain chain;
  auto gain = dsp::create_effect("gain");
  EXPECT_TRUE(gain->set_params(base::json::Value{{"gain_db", gain_db}}));
  chain.add_effect(std::move(gain));
  return chain;
}

class VoiceSessionTest : public audio::testing::VirtualRigTest {
 protected:
  void SetUp() override {
    VirtualRigTest::SetUp();
    clock_ = &session_state_at_launch();
    live_ = testing::make_session_live_voice(lab_);
    mic_ = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
    cable_ = add_output("Cable", 48000, 2, pa::SampleFormat::kF32);
    host_.set_default_input(mic_);
    *hold(testing::session_routing()->audio_host) = shared_host();
  }
  void TearDown() override {
    EXPECT_TRUE(testing::session_helpers_ended());
    VirtualRigTest::TearDown();
  }

  std::unique_ptr<AudioSession> session(SessionSettings settings) {
    SessionHandles handles = session_handles(*live_);
    handles.host = shared_host();
    live_->state().audio_running->store(true);
    return std::make_unique<AudioSession>(std::move(handles), std::move(settings), events_.sink(), session_clock(),
                                          stop_.get_token());
  }

  // Ends a fast-voice session and puts back what it changed: the voice paused, no AI layer, no
  // fast voice loaded, the block settings it started from.
  void end_fast_voice_session(AudioSession& running, SampleCounts counts_before) {
    running.teardown(LoopEnd::kStopRequested);
    live_->state().passthrough_active->store(true);
    live_->state().ai_processing_enabled->store(false);
    live_->state().fast_voice_active->store(false);
    live_->state().fast_voice_slot->lock()->reset();
    live_->state().live_parameters->update([&](LiveParameters& values) { set_sample_counts(values, counts_before); });
  }

  // Sets the sample counts of `settings` and returns those they replace.
  SampleCounts exchange_sample_counts(const SessionSettings& settings) {
    return live_->state().live_parameters->update([&](LiveParameters& values) {
      const SampleCounts before = sample_counts(values);
      set_sample_counts(values, {settings.block_size, settings.extra_samples, settings.crossfade_size});
      return before;
    });
  }

  SessionSettings cable_settings() {
    return {.input_device = "Mic", .output_device = "Cable", .virtual_cable_provider = std::string(kProvider),
            .block_size = 6144, .extra_samples = 4096, .crossfade_size = 4096};
  }

  std::unique_ptr<AudioSession> opened(SessionSettings settings) {
    auto running = session(std::move(settings));
    auto result = running->open();
    EXPECT_TRUE(result.has_value()) << result.error();
    return running;
  }

  // One chunk captured, one iteration, one chunk rendered from the cable.
  std::vector<float> pass(AudioSession& running, std::span<const float> chunk) {
    EXPECT_TRUE(host_.capture<float>(mic_, chunk, pa::StreamInstant{}));
    EXPECT_FALSE(running.iterate().has_value());
    auto heard = host_.render<float>(cable_, kChunk, pa::StreamInstant{});
    return {heard.begin(), heard.end()};
  }

  // Runs `chunks` iterations on a thread of the session's name while this thread feeds the
  // microphone and plays the cable, the two taking turns one chunk at a time; `before_chunk` runs
  // on this thread before each chunk is fed. Returns what the loop allocated after `warm_up`, and
  // leaves in `frees` (when given) what it freed, and in `loop_thread` the loop's thread.
  std::uint64_t counted_loop(AudioSession& running, std::size_t chunks, std::size_t warm_up,
                             const std::function<void(std::size_t)>& before_chunk = {},
                             std::uint64_t* frees = nullptr, std::atomic<pthread_t>* loop_thread = nullptr) {
    std::atomic<std::uint64_t> loop_allocations{0};
    std::atomic<std::uint64_t> loop_frees{0};
    std::mutex turn;
    std::condition_variable changed;
    std::size_t iterated = 0;
    std::size_t fed = 0;
    auto loop = base::NamedThread::start("audio-passthrough", 0, [&] {
      if (loop_thread != nullptr) loop_thread->store(pthread_self());
      for (std::size_t i = 0; i < chunks; ++i) {
        {
          std::unique_lock lock(turn);
          changed.wait(lock, [&] { return fed > i; });
        }
        const std::uint64_t before = audio::testing::callback_allocations();
        const std::uint64_t freed_before = audio::testing::callback_frees();
        {
          std::optional<audio::testing::DeviceThreadScope> scope;
          if (i >= warm_up) scope.emplace();
          EXPECT_FALSE(running.iterate().has_value());
        }
        if (i >= warm_up) loop_allocations += audio::testing::callback_allocations() - before;
        if (i >= warm_up) loop_frees += audio::testing::callback_frees() - freed_before;
        {
          std::lock_guard lock(turn);
          iterated = i + 1;
        }
        changed.notify_all();
      }
    });
    EXPECT_TRUE(loop.has_value());
    if (!loop) return 0;
    for (std::size_t i = 0; i < chunks; ++i) {
      if (before_chunk) before_chunk(i);
      EXPECT_TRUE(host_.capture<float>(mic_, tone(kChunk, 0.3f, 440.0, i * kChunk), pa::StreamInstant{}));
      {
        std::lock_guard lock(turn);
        fed = i + 1;
      }
      changed.notify_all();
      {
        std::unique_lock lock(turn);
        changed.wait(lock, [&] { return iterated > i; });
      }
      host_.render<float>(cable_, kChunk, pa::StreamInstant{});
    }
    loop->join();
    if (frees != nullptr) *frees = loop_frees.load();
    return loop_allocations.load();
  }

  const base::Clock* clock_ = nullptr;

  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_;
  pa::VirtualAudioHost::DeviceId mic_{};
  pa::VirtualAudioHost::DeviceId cable_{};
  testing::EventRecorder events_;
  std::stop_source stop_;
};

TEST_F(VoiceSessionTest, StartUpChoosesThePrimaryOutputAndFallsBackToCaptureOnly) {
  constexpr std::string_view kNoPrimary = "No selected virtual audio output is available.";
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<std::string> provider;
    bool cable_fails_to_play;
    std::optional<std::string_view> reason_prefix;
    bool cable_playing;
  };
  const Case cases[] = {
      {"DefaultInputWhenNoneNamed", std::nullopt, "Cable", std::string(kProvider), false, std::nullopt, true},
      {"OutputWithoutProviderIsNotLookedUp", "Mic", "Cable", std::nullopt, false, kNoPrimary, false},
      {"ProviderWithAnUnlistedOutput", "Mic", "Nowhere", std::string(kProvider), false, kNoPrimary, false},
      {"NoOutputChosen", "Mic", std::nullopt, std::nullopt, false, std::nullopt, false},
      {"PrimaryThatCannotPlay", "Mic", "Cable", std::string(kProvider), true, "[AUDIO_ROUTE_ROLE=primary_output]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cable_fails_to_play) host_.fail_next_play(cable_, pa::DeviceError{pa::DeviceErrorKind::kStreamDeviceNotAvailable, {}});
    SessionSettings settings = cable_settings();
    settings.input_device = c.input;
    settings.output_device = c.output;
    settings.virtual_cable_provider = c.provider;
    auto running = session(settings);
    const auto opened = running->open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->has_value(), c.reason_prefix.has_value());
    if (c.reason_prefix && *opened) {
      EXPECT_TRUE((*opened)->starts_with(*c.reason_prefix)) << **opened;
    }
    EXPECT_EQ(live_->state().primary_output_degraded->load(), c.reason_prefix.has_value());
    EXPECT_TRUE(host_.has_playing_stream(mic_));
    EXPECT_EQ(host_.has_playing_stream(cable_), c.cable_playing);
    running->teardown(LoopEnd::kStopRequested);
    EXPECT_FALSE(live_->state().primary_output_degraded->load());
    EXPECT_EQ(host_.live_streams(mic_), 0u);
    EXPECT_EQ(host_.live_streams(cable_), 0u);
  }
}

TEST_F(VoiceSessionTest, AMicrophoneFailureEndsTheStartWithoutAFallback) {
  host_.fail_next_build(mic_, pa::DeviceError{pa::DeviceErrorKind::kDeviceNotAvailable, {}});
  auto running = session(cable_settings());
  const auto opened = running->open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("Failed to start audio: [AUDIO_ROUTE_ROLE=input]")) << opened.error();
  EXPECT_FALSE(live_->state().audio_running->load());
  EXPECT_EQ(host_.live_streams(cable_), 0u);
}

TEST_F(VoiceSessionTest, ChunksReachTheCableThroughTheLiveChainWhileEffectsAreOnAndNotPaused) {
  *live_->state().live_effect_chain->lock() = gain_chain(-20.0);
  auto running = opened(cable_settings());
  const std::vector<float> chunk = tone(kChunk, 0.5f);
  float heard_off = 0.0f;
  float heard_on = 0.0f;
  for (int i = 0; i < 30; ++i) heard_off = peak(pass(*running, tone(kChunk, 0.5f, 440.0, i * kChunk)));
  // Effects on with the bypass still on (paused): the dry voice.
  float heard_paused = 0.0f;
  live_->state().dsp_effects_enabled->store(true);
  for (int i = 30; i < 60; ++i) heard_paused = peak(pass(*running, tone(kChunk, 0.5f, 440.0, i * kChunk)));
  live_->state().passthrough_active->store(false);
  for (int i = 60; i < 90; ++i) heard_on = peak(pass(*running, tone(kChunk, 0.5f, 440.0, i * kChunk)));
  EXPECT_NEAR(heard_off, 0.5f, 0.05f);
  EXPECT_NEAR(heard_paused, 0.5f, 0.05f);
  EXPECT_NEAR(heard_on, 0.05f, 0.01f);
  live_->state().passthrough_active->store(true);

  // The input level of a full-scale square wave is full scale.
  std::vector<float> square(kChunk);
  for (std::size_t i = 0; i < kChunk; ++i) square[i] = (i / 24) % 2 == 0 ? 1.0f : -1.0f;
  pass(*running, square);
  EXPECT_EQ(live_->state().engine.input_level->load(), 10000u);
  // The capture's progress reaches the session's counters, until the session stops.
  const SessionPlaybackCounters& counters = *live_->state().session_playback_counters;
  EXPECT_TRUE(counters.capture_alive.load());
  EXPECT_GT(counters.capture_callback_count.load(), 0u);
  running->teardown(LoopEnd::kStopRequested);
  EXPECT_EQ(live_->state().engine.input_level->load(), 0u);
  EXPECT_FALSE(counters.capture_alive.load());
  // The effects-only stretch was a segment of its own, ended when the bypass came back on; its
  // steps wait for the reports' drain, which "rt-log" does when the helpers run.
  EXPECT_EQ(events_.take_names(), (std::vector<std::string>{"control-state-changed"}));
  EXPECT_EQ(running->drain_reports(), 2u);
  EXPECT_EQ(events_.take_names(), (std::vector<std::string>{"hardware-voice-session-started",
                                                            "hardware-voice-segment-summary"}));
}

// The output volume as the volume command sets it while the session runs: within three chunks the
// cable's level has gone at least a quarter of the way to the new one (what the output queue
// already held plays out first, then the gain glides), and it settles there, capped at 400 %.
TEST_F(VoiceSessionTest, AnOutputVolumeSetWhileRunningReachesTheCableWithinThreeChunks) {
  auto running = opened(cable_settings());
  std::size_t offset = 0;
  const auto next = [&] {
    const float heard = peak(pass(*running, tone(kChunk, 0.1f, 440.0, offset)));
    offset += kChunk;
    return heard;
  };
  float before = 0.0f;
  for (int i = 0; i < 30; ++i) before = next();
  struct Case {
    const char* name;
    std::uint32_t percent;
    float want_peak;
  };
  const Case cases[] = {
      {"half", 50, 0.05f},   {"double", 200, 0.2f}, {"beyond the cap", 1000, 0.4f},
      {"muted", 0, 0.0f},    {"unity", 100, 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply_output_volume(*live_->state().live_parameters, {}, c.percent);
    std::vector<float> heard;
    for (int i = 0; i < 12; ++i) heard.push_back(next());
    const float moved = heard[2] - before;
    EXPECT_GT(moved * (c.want_peak - before), 0.0f) << "moved away from the new level";
    EXPECT_GE(std::fabs(moved), 0.25f * std::fabs(c.want_peak - before));
    EXPECT_NEAR(heard.back(), c.want_peak, 0.005f + 0.05f * c.want_peak);
    before = heard.back();
  }
  running->teardown(LoopEnd::kStopRequested);
  (void)running->drain_reports();
  (void)events_.take_names();
}

// A fast voice that answers every 16 kHz sample with 1.5 samples of a steady level at 24 kHz.
class SteadyVoice final : public audio::FastVoice {
 public:
  void set_pitch_shift(float) override {}
  void set_formant_shift(float) override {}
  std::expected<void, std::string> process(std::span<const float> samples, std::vector<float>& out) override {
    out.assign(samples.size() * 3 / 2, 0.4f);
    return {};
  }
};

// Pause and Resume with the fast voice (converted on the loop's thread, 40 ms blocks), heard on
// the cable chunk by chunk while a 440 Hz tone at 0.3 is captured: over the second after either
// the cable never falls silent, never steps further between two samples than the tone itself
// does, and holds the new sound (the tone from two chunks after Pause, the voice's level from a
// block and two chunks after Resume on).
TEST_F(VoiceSessionTest, PauseAndResumeWithTheFastVoiceKeepTheCablePlaying) {
  live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
  live_->state().live_parameters->set(&LiveParameters::high_pass, false);
  *live_->state().fast_voice_slot->lock() = std::make_unique<SteadyVoice>();
  live_->state().fast_voice_active->store(true);
  live_->state().ai_processing_enabled->store(true);
  live_->state().passthrough_active->store(false);
  SessionSettings settings = cable_settings();
  settings.block_size = 640;
  const SampleCounts counts_before = exchange_sample_counts(settings);
  auto running = opened(settings);
  std::vector<float> heard;
  std::size_t chunks = 0;
  const auto run_for = [&](int n) {
    for (int i = 0; i < n; ++i, ++chunks) {
      const std::vector<float> played = pass(*running, tone(kChunk, 0.3f, 440.0, chunks * kChunk));
      for (std::size_t k = 0; k < played.size(); k += 2) heard.push_back(played[k]);
    }
  };
  run_for(40);
  const std::size_t paused_at = heard.size();
  live_->state().passthrough_active->store(true);
  run_for(100);
  const std::size_t resumed_at = heard.size();
  live_->state().passthrough_active->store(false);
  run_for(100);
  end_fast_voice_session(*running, counts_before);

  const float steepest = 1.15f * static_cast<float>(2.0 * std::numbers::pi * 440.0 / 48000.0) * 0.4f;
  const struct {
    const char* name;
    std::size_t at;
    std::size_t end;
    std::size_t settled;  // from here on the new sound plays
    bool voice;           // the new sound is the voice's level, not the tone
  } switches[] = {
      {"pause", paused_at, resumed_at, paused_at + 2 * kChunk, false},
      {"resume", resumed_at, heard.size(), resumed_at + 1920 + 2 * kChunk, true},
  };
  for (const auto& change : switches) {
    SCOPED_TRACE(change.name);
    std::size_t quiet = 0;
    std::size_t longest = 0;
    float steepest_heard = 0.0f;
    for (std::size_t i = change.at; i < change.end; ++i) {
      quiet = std::fabs(heard[i]) < 1e-4f ? quiet + 1 : 0;
      longest = std::max(longest, quiet);
      steepest_heard = std::max(steepest_heard, std::fabs(heard[i] - heard[i - 1]));
    }
    EXPECT_LT(longest, 8u) << "a hole of " << static_cast<double>(longest) / 48.0 << " ms";
    EXPECT_LE(steepest_heard, steepest);
    for (std::size_t from = change.settled; from + kChunk <= change.end; from += kChunk) {
      const auto [low, high] = std::minmax_element(heard.begin() + from, heard.begin() + from + kChunk);
      if (change.voice) {
        EXPECT_NEAR(*low, 0.4f, 0.01f) << "at " << (from - change.at) / 48 << " ms";
        EXPECT_NEAR(*high, 0.4f, 0.01f) << "at " << (from - change.at) / 48 << " ms";
      } else {
        EXPECT_NEAR(*high, 0.3f, 0.01f) << "at " << (from - change.at) / 48 << " ms";
      }
    }
  }
}

TEST_F(VoiceSessionTest, WithTheVoicePathOnAndNoVoiceTheOutputsStaySilent) {
  auto running = opened(cable_settings());
  live_->state().passthrough_active->store(false);
  live_->state().ai_processing_enabled->store(true);
  float heard = 0.0f;
  for (int i = 0; i < 20; ++i) heard = std::max(heard, peak(pass(*running, tone(kChunk, 0.5f, 440.0, i * kChunk))));
  EXPECT_EQ(heard, 0.0f);
  EXPECT_GT(live_->state().engine.input_level->load(), 3000u);
  running->teardown(LoopEnd::kStopRequested);
}

// The marker names the muted pipeline and voice revision; a new session clears a marker an
// earlier session left, even though its own loop never saw a fault.
TEST_F(VoiceSessionTest, TheFaultMarkerNamesTheMutedVoiceAndANewSessionClearsAStaleOne) {
  struct Case {
    bool fault;
    std::uint64_t generation;
    std::uint64_t revision;
    std::uint64_t marker;
  };
  for (const Case& c : {Case{false, 7, 9, 0}, Case{true, 0, 0, 0x8000'0000'0000'0000u},
                        Case{true, 3, 0x1'0000'0002u, 0x8000'0003'0000'0002u},
                        Case{true, 0x8000'0001u, 5, 0x8000'0001'0000'0005u}}) {
    EXPECT_EQ(rvc_fault_marker(c.fault, c.generation, c.revision), c.marker) << c.generation << " " << c.revision;
  }

  live_->state().rvc_fault_marker->store(rvc_fault_marker(true, 2, 1));
  auto running = opened(cable_settings());
  pass(*running, tone(kChunk, 0.1f));
  EXPECT_EQ(live_->state().rvc_fault_marker->load(), 0u);
  running->teardown(LoopEnd::kStopRequested);
}

TEST_F(VoiceSessionTest, TheLoopCountsBlocksStallsAndLoads) {
  auto running = opened(cable_settings());
  take_realtime_counters();
  pass(*running, tone(kChunk, 0.1f));
  session_clock().advance(25ms);
  pass(*running, tone(kChunk, 0.1f));
  session_clock().advance(19ms);
  pass(*running, tone(kChunk, 0.1f));
  const RealtimeCountersSnapshot taken = take_realtime_counters();
  EXPECT_EQ(taken.blocks, 3u);
  EXPECT_EQ(taken.stalls, 1u);
  EXPECT_EQ(taken.longest_loop_gap_us, 25000u);
  running->teardown(LoopEnd::kStopRequested);

  struct Case {
    const char* name;
    std::uint64_t processing_us;
    std::uint64_t audio_us;
    std::uint64_t overruns;
    std::uint64_t misses;
    std::uint64_t load;
  };
  const Case cases[] = {
      {"HalfTheBudget", 5000, 10000, 0, 0, 500},
      {"SixOfTenMilliseconds", 6000, 10000, 1, 0, 600},
      {"ElevenOfTen", 11000, 10000, 1, 1, 1100},
      {"NoDuration", 5, 0, 1, 1, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    take_realtime_counters();
    count_processed_block(c.processing_us, c.audio_us);
    const RealtimeCountersSnapshot one = take_realtime_counters();
    EXPECT_EQ(one.budget_overruns, c.overruns);
    EXPECT_EQ(one.deadline_misses, c.misses);
    EXPECT_EQ(one.worst_load_permille, c.load);
    EXPECT_EQ(one.mean_load_permille, c.load);
  }
  for (const auto& [wait_us, long_waits] : {std::pair<std::uint64_t, std::uint64_t>{1000, 1}, {999, 0}}) {
    count_lock_wait(wait_us);
    const RealtimeCountersSnapshot waited = take_realtime_counters();
    EXPECT_EQ(waited.lock_waits, 1u);
    EXPECT_EQ(waited.long_lock_waits, long_waits) << wait_us;
    EXPECT_EQ(waited.longest_lock_wait_us, wait_us);
  }
}

TEST_F(VoiceSessionTest, AChangedBlockConfigurationIsAppliedOnceAndLogged) {
  auto running = opened(cable_settings());
  audio::RealtimeLogReceiver& log = running->log_receiver();
  while (log.pop()) {
  }
  pass(*running, tone(kChunk, 0.1f));
  EXPECT_FALSE(log.pop().has_value());
  const std::uint32_t before = live_->state().live_parameters->current().block_samples;
  live_->state().live_parameters->set(&LiveParameters::block_samples, 9600);
  pass(*running, tone(kChunk, 0.1f));
  pass(*running, tone(kChunk, 0.1f));
  std::vector<std::string> lines;
  while (auto record = log.pop()) lines.emplace_back(record->message());
  EXPECT_EQ(lines, std::vector<std::string>{"RVC config updated: (6144, 4096, 4096) -> (9600, 4096, 4096) samples"});
  EXPECT_EQ(running->state()->shared->block_size.load(), 9600u);
  live_->state().live_parameters->set(&LiveParameters::block_samples, before);
  running->teardown(LoopEnd::kStopRequested);
}

// Capture that stops delivering and cannot be reopened: the first reopen fails and waits 1 s
// before the second.
class CaptureRecoveryTest : public VoiceSessionTest {
 protected:
  std::unique_ptr<AudioSession> stalled_session() {
    auto running = opened(cable_settings());
    pass(*running, tone(kChunk, 0.1f));
    host_.unplug(mic_);
    session_clock().advance(3s);
    return running;
  }

  // The session's loop on a thread of its own, iterated until it ends. Leaving the scope early (a
  // failed assertion) asks the session to stop and joins the thread, so a failure is reported as
  // one rather than ending the program with the thread still running.
  class Loop {
   public:
    Loop(AudioSession& session, CaptureRecoveryTest& test)
        : test_(test), thread_([this, &session] {
            std::optional<LoopEnd> end;
            while (!end) end = session.iterate();
            end_ = end;
            ended_.store(true, std::memory_order_release);
          }) {}
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() {
      if (!thread_.joinable()) return;
      test_.request_stop();
      thread_.join();
    }
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    std::optional<LoopEnd> join() {
      thread_.join();
      return end_;
    }

   private:
    CaptureRecoveryTest& test_;
    std::atomic<bool> ended_{false};
    std::optional<LoopEnd> end_;  // written by the loop's thread before `ended_`, read after the join
    std::thread thread_;
  };

  void request_stop() {
    live_->state().audio_stop_requested->store(true);
    stop_.request_stop();
  }
};

TEST_F(CaptureRecoveryTest, AStopDuringTheReopenWaitIsANormalStop) {
  auto running = stalled_session();
  Loop loop(*running, *this);
  // The opener's pause between its two calls; the loop's own frame waits come and go beside it.
  ASSERT_TRUE(session_clock().wait_for_waiter_until(
      session_clock().now_monotonic() + audio::CaptureLiveness::kAttemptSpacing, 20s))
      << "the reopen did not wait";
  request_stop();
  const std::optional<LoopEnd> end = loop.join();
  ASSERT_EQ(end, LoopEnd::kStopRequested);
  running->teardown(*end);
  EXPECT_EQ(events_.take_names(), std::vector<std::string>{"control-state-changed"});
  const MonitorRouteStatus route = live_->state().monitor_route->status();
  EXPECT_FALSE(route.failure_code.has_value());
  EXPECT_EQ(route.phase, MonitorRoutePhase::kDisabled);
}

TEST_F(CaptureRecoveryTest, ACaptureThatCannotBeRestoredEndsTheSessionWithTheRecoveryError) {
  auto running = stalled_session();
  Loop loop(*running, *this);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!loop.ended() && std::chrono::steady_clock::now() < give_up) {
    if (session_clock().waiter_count() > 0) session_clock().advance(25ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(loop.ended()) << "the session did not give up on the microphone";
  const std::optional<LoopEnd> end = loop.join();
  ASSERT_EQ(end, LoopEnd::kCaptureRecoveryFailed);
  EXPECT_EQ(running->capture_reopens(), 2u);
  EXPECT_FALSE(live_->state().session_playback_counters->capture_alive.load())
      << "the lost microphone still counts as delivering";
  running->teardown(*end);
  const std::vector<testing::RecordedEvent> events = events_.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "control-action-error");
  EXPECT_EQ(events[0].payload, base::json::Value(std::string(kCaptureRecoveryFailedText)));
  EXPECT_EQ(events[1].name, "control-state-changed");
  const MonitorRouteStatus route = live_->state().monitor_route->status();
  EXPECT_EQ(route.failure_code, "AUDIO_CAPTURE_RECOVERY_FAILED");
  EXPECT_EQ(route.phase, MonitorRoutePhase::kFailed);
  EXPECT_FALSE(live_->state().audio_running->load());
}

// Keeps the text of every log record.
class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The first record holding `marker`; empty when none does.
  std::string record_with(std::string_view marker) {
    std::lock_guard lock(mutex_);
    for (const std::string& text : texts_) {
      if (text.find(marker) != std::string::npos) return text;
    }
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { texts_.emplace_back(msg.payload.begin(), msg.payload.end()); }
  void flush_() override {}

 private:
  std::vector<std::string> texts_;
};

// The health line a session logs when it stops tells what the cable met: a cable that asked for
// more than the voice brought is reported with the silence it played, not as a run without requests.
TEST_F(VoiceSessionTest, TheHealthLineAtStopReportsWhatTheCableMet) {
  // The effects voice, whose session keeps a telemetry segment open until the stop.
  *live_->state().live_effect_chain->lock() = gain_chain(0.0);
  live_->state().live_effect_chain->lock()->prepare(48000);
  live_->state().dsp_effects_enabled->store(true);
  live_->state().passthrough_active->store(false);
  auto running = opened(cable_settings());
  for (std::size_t i = 0; i < 20; ++i) pass(*running, tone(kChunk, 0.1f, 440.0, i * kChunk));
  // The cable asks for three chunks the microphone never brought.
  for (int i = 0; i < 3; ++i) host_.render<float>(cable_, kChunk, pa::StreamInstant{});
  auto sink = std::make_shared<TextSink>();
  base::set_log_sinks({sink});
  running->teardown(LoopEnd::kStopRequested);
  base::set_log_sinks({});
  (void)running->drain_reports();
  const std::string line = sink->record_with("SESSION_PLAYBACK_HEALTH");
  ASSERT_NE(line.find("primary=Some("), std::string::npos) << line;
  // 23 requests, two of them with nothing to play.
  EXPECT_NE(line.find("callback_count: 23,"), std::string::npos) << line;
  EXPECT_NE(line.find("total_silence_frames: 960,"), std::string::npos) << line;
}

// Records the logical name of every thread that writes a log record.
class ThreadNameSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { names_.push_back(base::current_thread_name()); }
  void flush_() override {}

 private:
  std::vector<std::string> names_;
};

TEST_F(VoiceSessionTest, TheLoopAllocatesNothingLogsNothingAndNeverWaitsForAFreeChain) {
  *live_->state().live_effect_chain->lock() = gain_chain(-6.0);
  live_->state().live_effect_chain->lock()->prepare(48000);
  live_->state().dsp_effects_enabled->store(true);
  live_->state().live_parameters->set(&LiveParameters::noise_suppression, true);
  auto running = opened(cable_settings());
  running->start_helpers();
  auto sink = std::make_shared<ThreadNameSink>();
  base::set_log_sinks({sink});
  base::set_log_filter(*base::LogFilter::parse("trace"));
  take_realtime_counters();

  constexpr std::size_t kWarmUp = 60;
  constexpr std::size_t kChunks = kWarmUp + 500;
  const std::uint64_t loop_allocations = counted_loop(*running, kChunks, kWarmUp);
  const RealtimeCountersSnapshot taken = take_realtime_counters();
  const std::vector<std::string> writers = sink->names();
  base::set_log_sinks({});
  base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter));
  running->teardown(LoopEnd::kStopRequested);

  EXPECT_EQ(loop_allocations, 0u);
  EXPECT_EQ(std::count(writers.begin(), writers.end(), "audio-passthrough"), 0);
  EXPECT_EQ(taken.blocks, kChunks);
  EXPECT_EQ(taken.lock_waits, 0u);
}

// The live values the commands change while the loop runs (volumes, pitch, formant, preprocessing
// switches) reach the loop without an allocation on its thread.
TEST_F(VoiceSessionTest, LiveParameterChangesAllocateNothingOnTheLoop) {
  *live_->state().live_effect_chain->lock() = gain_chain(-6.0);
  live_->state().live_effect_chain->lock()->prepare(48000);
  live_->state().dsp_effects_enabled->store(true);
  const LiveParameters before = live_->state().live_parameters->current();
  auto running = opened(cable_settings());
  running->start_helpers();

  constexpr std::size_t kWarmUp = 20;
  const std::uint64_t allocations = counted_loop(*running, 200, kWarmUp, [&](std::size_t i) {
    if (i < kWarmUp) return;
    const auto step = static_cast<std::uint32_t>(i % 7);
    apply_output_volume(*live_->state().live_parameters, {}, 60 + 10 * step);
    apply_monitor_volume(*live_->state().live_parameters, {}, 50 + 5 * step);
    live_->state().live_parameters->update([&](LiveParameters& values) {
      values.pitch_semitones = static_cast<std::int32_t>(step) - 3;
      values.formant_hundredths = 10 * static_cast<std::int32_t>(step);
      values.high_pass = step % 2 == 0;
      values.silence_threshold_e4 = 100 * step;
    });
  });
  running->teardown(LoopEnd::kStopRequested);
  ASSERT_TRUE(testing::session_helpers_ended());
  live_->state().live_parameters->update([&](LiveParameters& values) { values = before; });
  live_->state().dsp_effects_enabled->store(false);

  EXPECT_EQ(allocations, 0u);
}

// Typed edits streamed into the live slot's edit queue while the loop runs are applied at block
// start without an allocation on the loop, and the last one stands.
TEST_F(VoiceSessionTest, TypedChainEditsStreamedIntoTheLiveChainAllocateNothingOnTheLoop) {
  *live_->state().live_effect_chain->lock() = gain_chain(-6.0);
  live_->state().live_effect_chain->lock()->prepare(48000);
  live_->state().dsp_effects_enabled->store(true);
  const bool bypass = live_->state().passthrough_active->load();
  live_->state().passthrough_active->store(false);
  dsp::ChainEdit edit;
  {
    auto chain = live_->state().live_effect_chain->lock();
    edit.chain_id = chain->id();
    edit.effect = chain->effects()[0].get();
  }
  auto running = opened(cable_settings());
  running->start_helpers();

  constexpr std::size_t kWarmUp = 20;
  const std::uint64_t stale = dsp::live_chain_edits().stale_count();
  float last = 0.0f;
  const std::uint64_t allocations = counted_loop(*running, 200, kWarmUp, [&](std::size_t i) {
    if (i < kWarmUp) return;
    edit.value_count = 0;
    last = -1.0f * static_cast<float>(i % 13);
    edit.add(0, last);
    EXPECT_TRUE(dsp::live_chain_edits().push(edit));
  });
  running->teardown(LoopEnd::kStopRequested);
  ASSERT_TRUE(testing::session_helpers_ended());
  live_->state().dsp_effects_enabled->store(false);
  live_->state().passthrough_active->store(bypass);

  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(dsp::live_chain_edits().pending(), 0u) << "the loop drains the queue at block start";
  auto chain = live_->state().live_effect_chain->lock();
  dsp::apply_pending_daze_edits(*chain);
  EXPECT_FLOAT_EQ(chain->effects()[0]->params()["gain_db"].get<float>(), last);
  EXPECT_EQ(dsp::live_chain_edits().stale_count(), stale);
}

// A Voice Lab preview is edited while the loop runs it: typed values of a gain, a pitch shift's
// whole setting, a switch and a reset (both rebuilds). The edits run on a thread of their own. Over
// those blocks the loop allocates and frees nothing, the editor never takes the live chain's lock,
// and no lock the editor takes is one the loop takes.
TEST_F(VoiceSessionTest, LabEditsDuringASessionAllocateNothingOnTheLoopAndShareNoLockWithIt) {
  if (!audio::testing::kLockRecordingAvailable) GTEST_SKIP() << "no lock recording under a sanitizer";
  LabWorkspace& lab = *lab_;
  *hold(lab.draft) = empty_lab_draft();
  const auto index_of = [&lab](std::string_view type) {
    auto draft = hold(lab.draft);
    for (std::size_t i = 0; i < draft->effects.size(); ++i) {
      if (draft->effects[i].effect->type_id() == type) return i;
    }
    ADD_FAILURE() << "no " << type;
    return std::size_t{0};
  };
  const std::size_t gain = index_of("gain");
  const std::size_t shift = index_of("pitch_shift");
  const std::size_t tremolo = index_of("tremolo");
  ASSERT_TRUE(set_lab_effect_enabled(lab, *live_, gain, true));
  ASSERT_TRUE(set_lab_effect_enabled(lab, *live_, shift, true));
  ASSERT_TRUE(apply_lab_draft_to_engine(lab, *live_, true).has_value());
  live_->state().dsp_effects_enabled->store(true);
  const bool bypass = live_->state().passthrough_active->load();
  live_->state().passthrough_active->store(false);
  const std::uint64_t previewed = live_->state().live_effect_chain->held_id();
  const std::uint64_t stale = live_->state().live_effect_chain->stale_count();
  auto running = opened(cable_settings());
  running->start_helpers();

  const std::vector<std::function<bool()>> edits = {
      [&] {
        const base::json::Value params{{"gain_db", -4.0}};
        return edit_lab_effect(lab, *live_, gain, LabEffectEdit{LabEffectEdit::Params{params}}).has_value();
      },
      [&] {
        const base::json::Value params{{"semitones", 3.0}, {"grain_size_ms", 50.0}, {"transient_preserve", 0.5}};
        return edit_lab_effect(lab, *live_, shift, LabEffectEdit{LabEffectEdit::Params{params}}).has_value();
      },
      [&] { return set_lab_effect_enabled(lab, *live_, tremolo, true).has_value(); },
      [&] { return edit_lab_effect(lab, *live_, tremolo, LabEffectEdit{LabEffectEdit::Reset{}}).has_value(); },
      [&] { return set_lab_effect_enabled(lab, *live_, tremolo, false).has_value(); },
  };
  // The editor: one thread for every edit, so that the recording tells its locks.
  std::mutex asked;
  std::condition_variable wake;
  std::optional<std::size_t> request;
  std::size_t done = 0;
  bool ended = false;
  std::atomic<pthread_t> editor{};
  std::atomic<std::size_t> refused{0};
  std::thread edits_thread([&] {
    editor.store(pthread_self());
    std::unique_lock lock(asked);
    for (;;) {
      wake.wait(lock, [&] { return request.has_value() || ended; });
      if (ended) return;
      const std::size_t which = *std::exchange(request, std::nullopt);
      lock.unlock();
      if (!edits[which % edits.size()]()) refused.fetch_add(1);
      lock.lock();
      ++done;
      wake.notify_all();
    }
  });

  constexpr std::size_t kWarmUp = 20;
  std::atomic<pthread_t> loop_thread{};
  std::uint64_t frees = 0;
  std::size_t asked_for = 0;
  std::optional<audio::testing::LockRecording> recording;
  const std::uint64_t allocations = counted_loop(*running, 200, kWarmUp, [&](std::size_t i) {
    if (i == kWarmUp) recording.emplace();
    if (i < kWarmUp || i % 6 != 0) return;
    std::unique_lock lock(asked);
    request = asked_for++;
    wake.notify_all();
    wake.wait(lock, [&] { return done == asked_for; });
  }, &frees, &loop_thread);
  recording->stop();
  {
    std::lock_guard lock(asked);
    ended = true;
  }
  wake.notify_all();
  edits_thread.join();
  running->teardown(LoopEnd::kStopRequested);
  ASSERT_TRUE(testing::session_helpers_ended());
  EXPECT_TRUE(stop_lab_preview(lab, *live_));
  live_->state().dsp_effects_enabled->store(false);
  live_->state().passthrough_active->store(bypass);

  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_GE(asked_for, 25u);
  // The loop took every edit: the rebuilds put chains of their own in, and none was refused.
  EXPECT_NE(live_->state().live_effect_chain->held_id(), previewed);
  EXPECT_EQ(live_->state().live_effect_chain->stale_count(), stale);
  const void* chain_lock = live_->state().live_effect_chain.get();  // the slot begins with its lock
  EXPECT_TRUE(recording->locked_by(chain_lock, loop_thread.load())) << "the loop runs the chain under its lock";
  EXPECT_FALSE(recording->locked_by(chain_lock, editor.load())) << "a lab edit took the live chain's lock";
  for (const audio::testing::SharedLock& lock : recording->shared_with(editor.load())) {
    if (lock.mutex == &asked) continue;
    EXPECT_FALSE(recording->locked_by(lock.mutex, loop_thread.load()))
        << "a lock the lab edits take, first taken by them from " << lock.first_caller << ", is the loop's too";
  }
  EXPECT_EQ(recording->dropped(), 0u);
}

// While the loop plays the fast voice, Hear Yourself goes on, off and on again (opened on
// "monitor-opener"), the voice is paused and resumed (the outputs' latency mode changes with it)
// and the status readers read the figures. Over those blocks the loop takes the engine state's
// locks alone and shares no lock with the monitor opener; the only locks it shares are the
// route's, which a transition's steps take, and this test's own (the turn and the manual clock).
// The headphones hear the voice while the route is on.
TEST_F(VoiceSessionTest, TheLoopSharesNoLockOfTheEngineStateOrTheMonitorOpener) {
  if (!audio::testing::kLockRecordingAvailable) GTEST_SKIP() << "no lock recording under a sanitizer";
  const pa::VirtualAudioHost::DeviceId phones = add_output("Phones", 48000, 2, pa::SampleFormat::kF32);
  const std::uint32_t monitor_volume_before = live_->state().live_parameters->current().monitor_volume_percent;
  live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, 100);
  *live_->state().fast_voice_slot->lock() = std::make_unique<SteadyVoice>();
  live_->state().fast_voice_active->store(true);
  live_->state().ai_processing_enabled->store(true);
  live_->state().passthrough_active->store(false);
  SessionSettings settings = cable_settings();
  settings.block_size = 640;
  const SampleCounts counts_before = exchange_sample_counts(settings);
  auto running = opened(settings);
  running->start_helpers();
  audio::RealtimeState& engine = *running->state();
  ASSERT_TRUE(engine.monitor_opener.has_value()) << "monitors open on their own thread";
  // A `Locked` field begins with its mutex.
  const struct {
    const char* name;
    const void* mutex;
  } members[] = {
      {"capture", &engine.capture},
      {"primary_output", &engine.primary_output},
      {"monitor_output", &engine.monitor_output},
      {"latency_mode", &engine.latency_mode},
      {"monitor_rate", &engine.monitor_rate},
      {"monitor_resampler", &engine.monitor_resampler},
      {"retired_monitor_health", &engine.retired_monitor_health},
      {"pending_capture_samples", &engine.shared->pending_capture_samples},
  };
  const auto inside = [](const void* at, const auto& object) {
    const auto* begin = reinterpret_cast<const std::byte*>(&object);
    const auto* byte = static_cast<const std::byte*>(at);
    return byte >= begin && byte < begin + sizeof(object);
  };
  const auto offset = [](const void* at, const auto& object) {
    return static_cast<const std::byte*>(at) - reinterpret_cast<const std::byte*>(&object);
  };
  MonitorRouteState& route = *live_->state().monitor_route;
  const auto stage = [&](bool enabled) {
    std::unique_lock lock(route.mutex());
    (void)route.begin_transition(lock, MonitorRouteRequest{"Phones", std::nullopt, enabled});
  };

  // Each phase holds for `chunks` chunks, counted once a route switched on plays.
  const struct {
    bool monitor;
    bool paused;  // the dry voice: the outputs' latency mode leaves the fast voice's
    std::size_t chunks;
  } phases[] = {{false, false, 10}, {true, false, 40}, {true, true, 30}, {false, true, 20},
                {false, false, 20}, {true, false, 40}, {true, true, 30}, {false, true, 40}};
  constexpr std::size_t kMostChunksToOpen = 2000;
  std::optional<audio::testing::LockRecording> recording;
  std::atomic<pthread_t> loop_thread{};
  std::mutex turn;
  std::condition_variable changed;
  std::size_t iterated = 0;
  std::size_t fed = 0;
  bool done = false;
  auto loop = base::NamedThread::start("audio-passthrough", 0, [&] {
    loop_thread.store(pthread_self());
    for (std::size_t i = 0;; ++i) {
      {
        std::unique_lock lock(turn);
        changed.wait(lock, [&] { return fed > i || done; });
        if (done) return;
      }
      EXPECT_FALSE(running->iterate().has_value());
      {
        std::lock_guard lock(turn);
        iterated = i + 1;
      }
      changed.notify_all();
    }
  });
  ASSERT_TRUE(loop.has_value());
  std::size_t chunk = 0;
  bool active = false;
  std::size_t activations = 0;
  float heard_on = 0.0f;
  // One chunk captured, one pass of the loop, one chunk rendered from the cable and the phones.
  const auto play_chunk = [&] {
    if (chunk % 7 == 0) {
      (void)read_output_level(*live_);
      (void)session_quality_metrics_json(*live_);
      (void)route.status();
    }
    EXPECT_TRUE(host_.capture<float>(mic_, tone(kChunk, 0.3f, 440.0, chunk * kChunk), pa::StreamInstant{}));
    session_clock().advance(10ms);
    {
      std::lock_guard lock(turn);
      fed = ++chunk;
    }
    changed.notify_all();
    {
      std::unique_lock lock(turn);
      changed.wait(lock, [&] { return iterated == chunk; });
    }
    host_.render<float>(cable_, kChunk, pa::StreamInstant{});
    const auto heard = host_.render<float>(phones, kChunk, pa::StreamInstant{});
    const MonitorRouteStatus status = route.status();
    const bool now_active = status.phase == MonitorRoutePhase::kActive && status.active_enabled;
    if (now_active && !active) ++activations;
    if (now_active) heard_on = std::max(heard_on, peak(heard));
    active = now_active;
  };
  bool monitor_on = false;
  for (const auto& phase : phases) {
    if (phase.monitor != monitor_on) stage(phase.monitor);
    monitor_on = phase.monitor;
    live_->state().passthrough_active->store(phase.paused);
    for (std::size_t waited = 0; phase.monitor && !active && waited < kMostChunksToOpen; ++waited) play_chunk();
    for (std::size_t i = 0; i < phase.chunks; ++i) play_chunk();
    EXPECT_EQ(active, phase.monitor);
    // Recorded from the second phase on: the first one's passes pick up the voice.
    if (!recording) recording.emplace();
  }
  {
    std::lock_guard lock(turn);
    done = true;
  }
  changed.notify_all();
  recording->stop();
  loop->join();
  const pthread_t loop_id = loop_thread.load();
  for (const auto& member : members) {
    EXPECT_TRUE(recording->locked_by(member.mutex, loop_id)) << member.name << " is taken by the loop";
    EXPECT_FALSE(recording->locked_by_other_than(member.mutex, loop_id)) << member.name;
  }
  for (const audio::testing::SharedLock& lock : recording->shared_with(loop_id)) {
    if (lock.mutex == &route.mutex() || lock.mutex == &turn || inside(lock.mutex, session_clock())) continue;
    std::string what = fmt::format("a lock first taken from {}", lock.first_caller);
    if (inside(lock.mutex, engine)) what = fmt::format("RealtimeState+{}", offset(lock.mutex, engine));
    if (inside(lock.mutex, *engine.shared)) what = fmt::format("RealtimeShared+{}", offset(lock.mutex, *engine.shared));
    ADD_FAILURE() << what << " is taken by the loop and " << lock.other_threads << " other thread(s)";
  }
  EXPECT_EQ(recording->dropped(), 0u);
  end_fast_voice_session(*running, counts_before);
  live_->state().live_parameters->set(&LiveParameters::monitor_volume_percent, monitor_volume_before);
  (void)running->drain_reports();
  (void)events_.take_names();

  EXPECT_EQ(activations, 2u);
  EXPECT_GT(heard_on, 0.01f) << "the headphones hear the voice";
}

// A setting changed mid-session rolls the segment: the loop only queues the step, and "rt-log"
// builds the summary and emits it, so the audio thread allocates nothing and never calls the
// window's event sink (which takes the main loop's lock).
TEST_F(VoiceSessionTest, ASegmentRollIsReportedByTheLogThreadWithoutAllocatingOnTheAudioThread) {
  *live_->state().live_effect_chain->lock() = gain_chain(-6.0);
  live_->state().live_effect_chain->lock()->prepare(48000);
  live_->state().dsp_effects_enabled->store(true);
  live_->state().passthrough_active->store(false);
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> emitted;  // event, thread
  std::vector<base::json::Value> summaries;
  SessionHandles handles = session_handles(*live_);
  handles.host = shared_host();
  live_->state().audio_running->store(true);
  auto running = std::make_unique<AudioSession>(
      std::move(handles), cable_settings(),
      [&](std::string name, base::json::Value payload) {
        std::lock_guard lock(mutex);
        if (name == "hardware-voice-segment-summary") summaries.push_back(payload);
        emitted.emplace_back(std::move(name), base::current_thread_name());
      },
      session_clock(), stop_.get_token());
  ASSERT_TRUE(running->open().has_value());
  running->start_helpers();
  const bool limited = live_->state().live_parameters->current().output_volume_mode != 0;

  constexpr std::size_t kWarmUp = 20;
  constexpr std::size_t kRollAt = 60;
  const std::uint64_t allocations = counted_loop(*running, 120, kWarmUp, [&](std::size_t i) {
    if (i == kRollAt) live_->state().live_parameters->set(&LiveParameters::output_volume_mode, limited ? 0 : 1);
  });
  running->teardown(LoopEnd::kStopRequested);
  ASSERT_TRUE(testing::session_helpers_ended());
  live_->state().live_parameters->set(&LiveParameters::output_volume_mode, limited ? 1 : 0);
  live_->state().passthrough_active->store(true);
  live_->state().dsp_effects_enabled->store(false);

  EXPECT_EQ(allocations, 0u);
  std::lock_guard lock(mutex);
  std::vector<std::string> telemetry;
  for (const auto& [name, thread] : emitted) {
    EXPECT_NE(thread, "audio-passthrough") << name;
    if (name.starts_with("hardware-voice-")) {
      telemetry.push_back(name);
      EXPECT_EQ(thread, "rt-log") << name;
    }
  }
  EXPECT_EQ(telemetry, (std::vector<std::string>{"hardware-voice-session-started", "hardware-voice-segment-summary",
                                                 "hardware-voice-segment-summary"}));
  ASSERT_EQ(summaries.size(), 2u) << base::json::Value(summaries).dump();
  EXPECT_EQ(summaries[0]["end_reason"], "settings_changed");
  EXPECT_EQ(summaries[0]["segment_sequence"], 1);
  EXPECT_EQ(summaries[0]["session_path"], "dsp");
  EXPECT_EQ(summaries[0]["output_volume_mode"], limited ? "limited" : "previous");
  EXPECT_EQ(summaries[1]["end_reason"], "stopped");
  EXPECT_EQ(summaries[1]["segment_sequence"], 2);
  EXPECT_EQ(summaries[1]["output_volume_mode"], limited ? "previous" : "limited");
  EXPECT_EQ(summaries[0]["rt_blocks"].get<int>() + summaries[1]["rt_blocks"].get<int>(), 120);
  EXPECT_EQ(summaries[1]["voice_session_id"], summaries[0]["voice_session_id"]);
}

// A block change made by the automatic block step-up ends the AI voice's segment as automatically
// adjusted; the same change made by hand ends it as a settings change. The two arrive with the
// block settings in one published record, which the loop takes whole.
TEST_F(VoiceSessionTest, ABlockChangeEndsTheVoicesSegmentAsItsSourceSays) {
  const struct {
    const char* name;
    bool automatic;
    const char* reason;
  } cases[] = {
      {"the automatic step-up", true, "auto_adjusted"},
      {"by hand", false, "settings_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *live_->state().fast_voice_slot->lock() = std::make_unique<SteadyVoice>();
    live_->state().fast_voice_active->store(true);
    live_->state().ai_processing_enabled->store(true);
    live_->state().passthrough_active->store(false);
    SessionSettings settings = cable_settings();
    settings.block_size = 640;
    const SampleCounts counts_before = exchange_sample_counts(settings);
    std::mutex mutex;
    std::vector<base::json::Value> summaries;
    SessionHandles handles = session_handles(*live_);
    handles.host = shared_host();
    live_->state().audio_running->store(true);
    auto running = std::make_unique<AudioSession>(
        std::move(handles), settings,
        [&](std::string name, base::json::Value payload) {
          std::lock_guard lock(mutex);
          if (name == "hardware-voice-segment-summary") summaries.push_back(std::move(payload));
        },
        session_clock(), stop_.get_token());
    ASSERT_TRUE(running->open().has_value());
    running->start_helpers();
    for (std::size_t i = 0; i < 60; ++i) {
      if (i == 30) {
        live_->state().live_parameters->update([&](LiveParameters& values) {
          values.block_samples = 960;
          values.sample_counts_automatic = c.automatic;
        });
      }
      pass(*running, tone(kChunk, 0.3f, 440.0, i * kChunk));
    }
    end_fast_voice_session(*running, counts_before);
    ASSERT_TRUE(testing::session_helpers_ended());
    live_->state().live_parameters->set(&LiveParameters::sample_counts_automatic, false);

    std::lock_guard lock(mutex);
    ASSERT_EQ(summaries.size(), 2u) << base::json::Value(summaries).dump();
    EXPECT_EQ(summaries[0]["end_reason"], c.reason);
    EXPECT_EQ(summaries[1]["end_reason"], "stopped");
  }
}

// A manual clock that counts its readings: the runner reads the clock only when it must wait.
class ReadCountingClock final : public base::Clock {
 public:
  MonotonicTime now_monotonic() const override {
    const MonotonicTime now = inner.now_monotonic();
    {
      std::lock_guard lock(read_mutex);
      reads.fetch_add(1);
    }
    was_read.notify_all();
    return now;
  }
  // Waits, at most `limit` in real time, until the clock has been read since `reads` was last 0.
  bool wait_for_a_read(std::chrono::seconds limit) const {
    std::unique_lock lock(read_mutex);
    return was_read.wait_for(lock, limit, [&] { return reads.load() != 0; });
  }
  WallTime now_wall() const override { return inner.now_wall(); }
  void block_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition, MonotonicTime deadline,
                   std::stop_token stop) const override {
    inner.block_until(lock, condition, deadline, stop);
  }
  base::ManualClock inner;
  mutable std::atomic<int> reads{0};
  mutable std::mutex read_mutex;
  mutable std::condition_variable was_read;
};

TEST(EffectChainRunnerTest, AWaitForTheChainIsCountedOnlyWhenACommandHoldsIt) {
  ReadCountingClock clock;
  EffectChainRunner runner{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<ChainSlot>(gain_chain(0.0)), std::make_shared<ChainSlot>(), &clock};
  std::vector<float> block(kChunk, 0.1f);
  take_realtime_counters();
  run_daze_effects_mono(runner, block, 48000);
  EXPECT_EQ(clock.reads.load(), 0);
  EXPECT_EQ(take_realtime_counters().lock_waits, 0u);

  for (const auto& [held_us, long_waits] : {std::pair<std::int64_t, std::uint64_t>{1500, 1}, {999, 0}}) {
    SCOPED_TRACE(held_us);
    clock.reads.store(0);
    std::optional<ChainSlot::Guard> held(runner.live_chain->lock());
    std::thread audio([&] { run_daze_effects_mono(runner, block, 48000); });
    ASSERT_TRUE(clock.wait_for_a_read(20s));
    clock.inner.advance(std::chrono::microseconds(held_us));
    held.reset();
    audio.join();
    const RealtimeCountersSnapshot taken = take_realtime_counters();
    EXPECT_EQ(taken.lock_waits, 1u);
    EXPECT_EQ(taken.long_lock_waits, long_waits);
    EXPECT_EQ(taken.longest_lock_wait_us, static_cast<std::uint64_t>(held_us));
  }
}

}  // namespace
}  // namespace kivo::app::voice_session_test
