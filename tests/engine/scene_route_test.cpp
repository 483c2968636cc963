/*
 * Exercises a scene route from both of its ends: a test pushes commands into the link's ring, runs
 * simulated output callbacks that poll and mix on the route, then inspects the renderer, the
 * counters and the players that come back through the retire ring. Commands take effect at a poll,
 * so each check follows a callback. Building players and buffers happens outside the device-thread
 * scope, because the fixture's teardown compares allocation and free counts from inside it. The
 * last test feeds the same rings through started outputs on a virtual rig and measures the
 * rendered sound.
 */
#include "scene_route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "kivo-audio/playback.h"
#include "support/callback_alloc_guard.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::scene_route_test {
namespace {

namespace pa = platform::audio;

// Frame counts in the tests are fractions of this rate, so kRate / 4 is a quarter of a second and
// one default callback of 480 frames lasts 10 ms.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kCallbackFrames = 480;

// One second of a looping bed: a sine of `hz`, or a constant when `hz` is 0, on both channels.
std::shared_ptr<const dsp::SceneBed> make_bed(float amplitude, double hz, std::uint32_t rate = kRate) {
  auto bed = std::make_shared<dsp::SceneBed>();
  bed->frame_count = rate;
  bed->rate = rate;
  bed->left.resize(rate);
  for (std::size_t i = 0; i < rate; ++i) {
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    // A whole number of hertz ends the one-second loop on a full cycle, so the bed repeats without
    // a jump: 200 Hz at 48000 is 200 cycles of 240 frames.
    bed->left[i] = hz == 0.0 ? amplitude : amplitude * static_cast<float>(std::sin(phase));
  }
  bed->right = bed->left;
  return bed;
}

// A player at unit level without a presence dip, with the default duck.
std::unique_ptr<dsp::BedPlayer> make_player(std::shared_ptr<const dsp::SceneBed> bed) {
  // The duck depth is left at its default; the ducking test below relies on it being 8 dB.
  dsp::SceneSpec scene;
  scene.id = "test";
  scene.presence_dip_db = 0.0;
  return dsp::make_bed_player(std::move(bed), scene, /*bed_loudness_lufs=*/-70.0);
}

// The phase starts at zero and the rate is fixed at kRate, so two calls with the same arguments
// give identical samples.
std::vector<float> tone(std::size_t frames, float amplitude, double hz) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return x;
}

// Sums in double so that long windows keep their precision. The span must not be empty: zero
// samples would give 0 / 0, which is NaN.
double rms(std::span<const float> x) {
  double energy = 0.0;
  for (float v : x) energy += static_cast<double>(v) * v;
  return std::sqrt(energy / static_cast<double>(x.size()));
}

// A route driven as the output callback drives it, with nothing it does on the device thread
// allowed to allocate or free.
class SceneRouteTest : public ::testing::Test {
 protected:
  // The guard's counts are compared with a snapshot rather than with zero, so whatever was counted
  // before this test does not matter.
  void SetUp() override {
    allocations_before_ = testing::callback_allocations();
    frees_before_ = testing::callback_frees();
  }
  void TearDown() override {
    EXPECT_EQ(testing::callback_allocations(), allocations_before_) << "the route allocated on the device thread";
    EXPECT_EQ(testing::callback_frees(), frees_before_) << "the route freed on the device thread";
    // Reads the counters of the link held at the end of the test; where a test has replaced ends_,
    // earlier routes are not covered by this line.
    EXPECT_EQ(counters().retired_in_callback.load(), 0u);
  }

  SceneRoute& route() { return ends_.route; }
  SceneRouteLink& link() { return ends_.link; }
  SceneRouteCounters& counters() { return *ends_.link.counters; }

  // ASSERT_TRUE needs a void function and returns only from this one, so after a failed push the
  // calling test carries on.
  void send(SceneCommand command) { ASSERT_TRUE(link().commands.push(std::move(command))); }
  // Returns the address of the player just handed over, for identity checks against the renderer's
  // slots and the retired records. It does not own the player. The variant comes back as the tag
  // of the retired record.
  dsp::BedPlayer* send_install(std::shared_ptr<const dsp::SceneBed> bed, std::uint64_t variant = kSceneInstall) {
    auto player = make_player(std::move(bed));
    // Taken before the move, which leaves `player` null.
    dsp::BedPlayer* raw = player.get();
    send(SceneCommand::install(std::move(player), variant));
    return raw;
  }

  // One callback: a poll, then the mono mix in chunks of at most 1024 frames while a scene is active.
  void callback(std::span<float> voice) {
    // Marks everything up to the end of this function as device-thread work for the guard, so
    // buffers have to be ready before the call.
    testing::DeviceThreadScope device_thread;
    // Polling first lets a command sent before the callback shape the whole buffer. With an empty
    // voice the loop below does not run, which makes callback({}) a way to apply commands without
    // mixing a frame.
    route().poll();
    for (std::size_t begin = 0; begin < voice.size(); begin += SceneRoute::kMaxChunkFrames) {
      const std::size_t n = std::min(SceneRoute::kMaxChunkFrames, voice.size() - begin);
      // Asked again for each chunk, since a fade can end within a callback and leave the route
      // inactive for the rest. A 3000-frame callback is mixed as 1024, 1024 and 952 frames, in
      // place.
      if (route().active()) route().mix_mono(voice.subspan(begin, n), n, kRate);
    }
  }
  // Callbacks of `frames` frames over `voice`, which receives the mix.
  void play(std::vector<float>& voice, std::size_t frames = kCallbackFrames) {
    for (std::size_t begin = 0; begin < voice.size(); begin += frames) {
      callback(std::span<float>(voice).subspan(begin, std::min(frames, voice.size() - begin)));
    }
  }
  // The buffer is allocated here, outside the device-thread scope, and the mix in it is thrown
  // away; callers want only the time to pass.
  void play_silence(std::size_t frames) {
    std::vector<float> voice(frames, 0.0f);
    play(voice);
  }

  // Both ends of one route with no gain cell. Assigning a new pair replaces route, rings and
  // counters together, so every count starts again.
  SceneRoute::Ends ends_ = SceneRoute::create(nullptr);

 private:
  std::uint64_t allocations_before_ = 0;
  std::uint64_t frees_before_ = 0;
};

TEST_F(SceneRouteTest, ASceneInstalledFromNoneStartsFromACleanAnalyserASecondOneDoesNot) {
  const auto bed = make_bed(0.1f, 200.0);
  std::vector<float> voice = tone(kRate, 0.3f, 1000.0);
  send_install(bed);
  play(voice);
  ASSERT_TRUE(route().last_voice_active()) << "a 1 kHz tone at 0.3 is voice";
  ASSERT_TRUE(route().renderer().ducking);

  // The first scene is still current, so this is a crossfade and the analyser keeps its history.
  // The empty callback shows the state straight after the install, before any new frame is
  // analysed.
  send_install(bed);
  callback({});
  EXPECT_TRUE(route().last_voice_active()) << "a crossfade keeps following the voice";
  EXPECT_GT(route().analyser().total_samples(), 0u);

  send(SceneCommand::remove());
  // One second of tone outlasts the 0.6 s fade, so the route goes inactive while the voice is
  // still sounding and the renderer's voice flag stays set. That stale state is what the next
  // install must not inherit.
  voice = tone(kRate, 0.3f, 1000.0);
  play(voice);
  ASSERT_FALSE(route().active());

  ASSERT_TRUE(route().renderer().voice_active) << "the voice still spoke when the scene ended";

  send_install(bed);
  callback({});
  EXPECT_TRUE(route().active());
  EXPECT_FALSE(route().last_voice_active());
  EXPECT_EQ(route().analyser().total_samples(), 0u);
  EXPECT_FALSE(route().analyser().latest_snapshot().voiced);
  play_silence(kRate / 2);
  EXPECT_FALSE(route().renderer().voice_active);
  EXPECT_FALSE(route().renderer().ducking) << "the new scene is not held down by a voice that has stopped";
}

TEST_F(SceneRouteTest, ASecondSceneCrossfadesAndTheFadedOneIsRetiredWithItsTag) {
  // The two installs carry different variants, 1 and 0, so a record tagged with the incoming
  // scene's variant instead of the retired one's would show.
  dsp::BedPlayer* first = send_install(make_bed(0.1f, 200.0), 1);
  play_silence(kRate / 4);
  dsp::BedPlayer* second = send_install(make_bed(0.1f, 300.0), 0);
  callback({});

  EXPECT_EQ(route().renderer().current.get(), second);
  EXPECT_EQ(route().renderer().previous.get(), first);
  EXPECT_EQ(route().renderer().previous->fade_target, 0.0f);
  EXPECT_TRUE(route().fading());
  EXPECT_FALSE(link().retired.pop()) << "the fading scene still plays";

  play_silence(kRate * 7 / 10);  // past the 0.6 s fade
  EXPECT_EQ(route().renderer().previous, nullptr);
  EXPECT_FALSE(route().fading());
  EXPECT_TRUE(route().active());
  auto retired = link().retired.pop();
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->tag, 1u);
  EXPECT_EQ(retired->player.get(), first);
}

TEST_F(SceneRouteTest, AThirdSceneRetiresTheOneStillFadingAtOnce) {
  dsp::BedPlayer* first = send_install(make_bed(0.1f, 200.0));
  play_silence(kRate / 10);
  dsp::BedPlayer* second = send_install(make_bed(0.1f, 300.0));
  play_silence(kRate / 10);
  // The first scene is only 0.1 s into its 0.6 s fade and still holds the previous slot. The
  // second scene needs that slot, so the first is cut and retired by the poll alone.
  dsp::BedPlayer* third = send_install(make_bed(0.1f, 400.0));
  callback({});

  auto retired = link().retired.pop();
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->player.get(), first);
  EXPECT_EQ(retired->tag, 0u);
  EXPECT_EQ(route().renderer().previous.get(), second);
  EXPECT_EQ(route().renderer().current.get(), third);
  EXPECT_EQ(counters().retire_ring_full.load(), 0u);
}

TEST_F(SceneRouteTest, RemovalKeepsTheRouteActiveUntilTheFadeEnds) {
  dsp::BedPlayer* player = send_install(make_bed(0.1f, 200.0));
  play_silence(kRate);
  send(SceneCommand::remove());
  // Starts the fade without advancing it, so the times below count from zero: 0.5 s leaves the
  // route active, and 0.7 s is past the 0.6 s fade.
  callback({});
  EXPECT_TRUE(route().active());
  EXPECT_TRUE(route().fading());
  EXPECT_EQ(route().renderer().current, nullptr);

  play_silence(kRate / 2);
  EXPECT_TRUE(route().active()) << "0.5 s into a 0.6 s fade";
  play_silence(kRate / 5);
  EXPECT_FALSE(route().active());
  const std::uint64_t mixed = counters().mixed_frames.load();
  play_silence(kRate / 10);
  EXPECT_EQ(counters().mixed_frames.load(), mixed) << "an inactive route is not mixed";

  auto retired = link().retired.pop();
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->player.get(), player);
  EXPECT_FALSE(link().retired.pop());
}

TEST_F(SceneRouteTest, LevelCommandsAreClampedAndScaleTheBedWithTheGainCell) {
  auto gain_percent = std::make_shared<std::atomic<std::uint32_t>>(100);
  // The gain cell is given at creation, so the fixture's route is replaced before anything is
  // installed in it.
  ends_ = SceneRoute::create(gain_percent);
  send_install(make_bed(0.1f, 200.0));
  struct Case {
    const char* name;
    float level;
    std::uint32_t percent;
    float want_level;
    float want_bed_gain;
  };
  // The level is clamped to 0..2, with NaN taken as 0, then scaled by percent / 100 and clamped
  // again. 1.5 at 50 percent gives 0.75; 2.0 at 150 percent would give 3.0 and is held at 2.0.
  const Case cases[] = {
      {"above 2", 5.0f, 100, 2.0f, 2.0f},
      {"negative", -1.0f, 100, 0.0f, 0.0f},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 100, 0.0f, 0.0f},
      {"infinite", std::numeric_limits<float>::infinity(), 100, 2.0f, 2.0f},
      {"within range, half volume", 1.5f, 50, 1.5f, 0.75f},
      {"the product is clamped too", 2.0f, 150, 2.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gain_percent->store(c.percent);
    send(SceneCommand::set_level(c.level));
    play_silence(kCallbackFrames);
    EXPECT_EQ(route().scene_level(), c.want_level);
    // Checks the target rather than the gain reached so far, so one callback is enough for each
    // case.
    EXPECT_FLOAT_EQ(route().renderer().master_target, c.want_bed_gain);
  }
}

TEST_F(SceneRouteTest, PauseCommandsSetTheRenderersPause) {
  send_install(make_bed(0.1f, 200.0));
  // Pausing comes first so that the second pass has a set flag to clear.
  for (bool paused : {true, false}) {
    send(SceneCommand::set_paused(paused));
    callback({});
    EXPECT_EQ(route().renderer().paused, paused);
  }
}

TEST_F(SceneRouteTest, TheBedOnlyFillsTheRoomTheVoiceLeavesBelowTheCeiling) {
  send_install(make_bed(0.5f, 0.0));
  play_silence(kRate);  // the bed at full level

  struct Case {
    const char* name;
    float voice;
    bool stereo;
  };
  const Case cases[] = {
      {"full-scale voice, mono", 1.0f, false},
      {"voice at the ceiling, stereo", -0.999f, true},
      {"voice below the ceiling, mono", 0.9f, false},
      {"voice below the ceiling, stereo", -0.9f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kFrames = 256;
    std::vector<float> left(kFrames, c.voice);
    // The right channel has the opposite sign, so in the stereo cases the positive bed pushes one
    // channel towards the ceiling and the other towards zero. Both must get the same headroom,
    // which depends on the magnitude only.
    std::vector<float> right(kFrames, -c.voice);
    // Passed as its own signal; averaging these two channels would give zero instead of the voice.
    const std::vector<float> mid(kFrames, c.voice);
    // The counter runs on across the cases, so each one checks the difference: 256 samples for
    // mono, 512 for stereo.
    const std::uint64_t limited_before = counters().limited_samples.load();
    {
      testing::DeviceThreadScope device_thread;
      route().poll();
      if (c.stereo) {
        route().mix_stereo(left, right, mid, kFrames, kRate);
      } else {
        route().mix_mono(left, kFrames, kRate);
      }
    }
    const std::uint64_t channels = c.stereo ? 2 : 1;
    // The bed is a positive constant: every sample is non-zero and would pass the ceiling.
    EXPECT_EQ(counters().limited_samples.load() - limited_before, kFrames * channels);
    // The positive bed adds the headroom, which is nothing at or above the ceiling.
    const float headroom = std::max(SceneRoute::kHeadroomCeiling - std::fabs(c.voice), 0.0f);
    for (std::size_t i = 0; i < kFrames; ++i) {
      ASSERT_NEAR(left[i], c.voice + headroom, 1e-6) << i;
      if (c.stereo) {
        ASSERT_NEAR(right[i], -c.voice + headroom, 1e-6) << i;
      }
    }
  }
}

TEST_F(SceneRouteTest, AFullRetireRingParksRecordsAndHoldsCommandsBack) {
  // Installs without mixing in between: each from the third on cuts the one still fading, so
  // installs 2..9 fill the ring of 8.
  std::vector<dsp::BedPlayer*> players;
  const auto bed = make_bed(0.1f, 200.0);
  // Counting from 0, install 2 retires player 0 and install 9 retires player 7. That is eight
  // records, so the ring is exactly full and nothing has been refused yet.
  for (int i = 0; i < 10; ++i) {
    players.push_back(send_install(bed));
    callback({});
  }
  EXPECT_EQ(counters().retire_ring_full.load(), 0u);
  // Player 10 cuts player 8, whose record finds no room and is parked. Player 9 is now the fading
  // one.
  players.push_back(send_install(bed));
  callback({});
  EXPECT_EQ(counters().retire_ring_full.load(), 1u);
  EXPECT_EQ(route().parked_records(), 1u) << "the ninth retired player waits";

  // Kept out of `players` because this one is still playing at the end. Its install stays in the
  // command ring while player 9 finishes fading and becomes the second parked record.
  dsp::BedPlayer* held = send_install(bed);
  play_silence(kRate / 10);  // the fading player ends its short fade-out
  EXPECT_EQ(counters().retire_ring_full.load(), 2u);
  EXPECT_EQ(route().parked_records(), 2u);
  EXPECT_EQ(route().renderer().previous, nullptr);
  EXPECT_EQ(route().renderer().current.get(), players.back()) << "the install waits while records are parked";

  // One free place lets one parked record through. The held install needs none parked, so it goes
  // ahead only after the second pop, in the same poll that empties the parking place.
  ASSERT_TRUE(link().retired.pop());
  callback({});
  EXPECT_EQ(route().parked_records(), 1u);
  EXPECT_EQ(route().renderer().current.get(), players.back()) << "still one parked";

  ASSERT_TRUE(link().retired.pop());
  callback({});
  EXPECT_EQ(route().parked_records(), 0u);
  EXPECT_EQ(route().renderer().current.get(), held);
  EXPECT_EQ(route().renderer().previous.get(), players.back());

  std::vector<dsp::BedPlayer*> retired;
  while (auto record = link().retired.pop()) retired.push_back(record->player.get());
  // Players 0 and 1 were popped above, player 10 is still fading and the held one is current,
  // which leaves 2 to 9.
  const std::vector<dsp::BedPlayer*> want(players.begin() + 2, players.end() - 1);
  EXPECT_EQ(retired, want) << "every cut or faded player comes back, in order";
  // Still 2 after many polls with records waiting: a refusal is counted once per record, not once
  // per retry.
  EXPECT_EQ(counters().retire_ring_full.load(), 2u);
}

TEST_F(SceneRouteTest, AStereoMixOfUnequalBuffersMixesTheShortest) {
  send_install(make_bed(0.2f, 0.0));
  play_silence(kRate / 2);
  std::vector<float> left(100, 0.0f);
  std::vector<float> right(80, 0.0f);
  const std::vector<float> mid(120, 0.0f);
  const std::uint64_t mixed = counters().mixed_frames.load();
  {
    testing::DeviceThreadScope device_thread;
    // The frame count of 200 exceeds every buffer; the mix stops at the shortest, the 80 frames of
    // the right channel. No poll is needed, as the scene is already installed.
    route().mix_stereo(left, right, mid, 200, kRate);
  }
  EXPECT_EQ(counters().mixed_frames.load() - mixed, 80u);
  EXPECT_EQ(route().route_position(), mixed + 80);
  EXPECT_GT(left[79], 0.0f);
  EXPECT_GT(right[79], 0.0f);
  // The bed is a non-zero constant, so a sample mixed past frame 80 would show here.
  for (std::size_t i = 80; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
}

TEST_F(SceneRouteTest, TheVoiceDucksTheBedByTheScenesDepthAndReleasesItAfterwardsWhateverTheCallbackSize) {
  // Silence, 1.5 s of a 1 kHz voice, then silence again; the bed is what the mix added. With
  // 32-frame callbacks every voice change falls at the end of a chunk.
  for (std::size_t frames : {kCallbackFrames, std::size_t{32}, std::size_t{1000}, std::size_t{3000}}) {
    SCOPED_TRACE(frames);
    // A new route for each callback size starts ducked_frames at zero and carries no duck over
    // from the previous pass.
    ends_ = SceneRoute::create(nullptr);
    const std::size_t voice_begin = kRate;
    const std::size_t voice_end = voice_begin + kRate * 3 / 2;
    std::vector<float> voice(5 * kRate, 0.0f);
    const std::vector<float> spoken = tone(voice_end - voice_begin, 0.3f, 1000.0);
    std::copy(spoken.begin(), spoken.end(), voice.begin() + voice_begin);
    // The mix is made in a copy so that subtracting the voice leaves the bed. This works because
    // the peaks, 0.3 + 0.1, stay below the ceiling and the bed is not limited.
    std::vector<float> mixed = voice;
    send_install(make_bed(0.1f, 200.0));
    play(mixed, frames);
    std::vector<float> bed(mixed.size());
    for (std::size_t i = 0; i < bed.size(); ++i) bed[i] = mixed[i] - voice[i];

    // The three windows avoid the transitions: the first ends 0.05 s before the voice, the second
    // starts 1 s into it, and the third starts more than 2 s after it. Each holds whole cycles of
    // the 200 Hz bed, so the phase does not affect the rms.
    const double before = rms(std::span<const float>(bed).subspan(voice_begin - kRate / 4, kRate / 5));
    const double during = rms(std::span<const float>(bed).subspan(voice_end - kRate / 2, kRate / 2));
    const double after = rms(std::span<const float>(bed).subspan(bed.size() - kRate / 4, kRate / 4));
    // A drop of 8 dB is a ratio of about 0.4 between the two levels.
    EXPECT_NEAR(20.0 * std::log10(during / before), -8.0, 0.5);
    EXPECT_NEAR(20.0 * std::log10(after / before), 0.0, 0.5);
    const std::uint64_t ducked = counters().ducked_frames.load();
    EXPECT_GT(ducked, voice_end - voice_begin) << "the hold keeps the bed down after the voice";
    // In frames, the count must lie between 72000, the length of the voice, and 96000, which
    // allows the hold and release half a second.
    EXPECT_LT(ducked, voice_end - voice_begin + kRate / 2);
  }
}

// The route inside a started output, fed through the handle's ring ends.
class SceneOutputTest : public testing::VirtualRigTest {
 protected:
  void TearDown() override {
    // Checked before the base class tears down the rig, so only frees made up to the end of the
    // test body count.
    EXPECT_EQ(testing::callback_frees(), frees_before_) << "an output callback freed";
    VirtualRigTest::TearDown();
  }

  std::uint64_t frees_before_ = testing::callback_frees();
};

TEST_F(SceneOutputTest, EachStartGivesTheOutputAFreshSceneRouteThatMixesUnderItsVolume) {
  const auto full = add_output("Full", kRate, 2, pa::SampleFormat::kF32);
  const auto half = add_output("Half", kRate, 1, pa::SampleFormat::kF32);
  auto opened_half = open_output_device_stream(device("Half", false));
  ASSERT_TRUE(opened_half);
  EXPECT_FALSE(opened_half->scene_route_link) << "no scene rings before the first start";
  // Set between opening and starting, because the route is created by the start and takes its gain
  // cell then.
  opened_half->cells.scene_gain_percent = std::make_shared<std::atomic<std::uint32_t>>(50);
  ASSERT_TRUE(start_playback_stream(*opened_half));
  PlaybackStream half_output = std::move(*opened_half);
  PlaybackStream full_output = started_output("Full");

  const auto bed = make_bed(0.2f, 200.0);
  for (PlaybackStream* output : {&full_output, &half_output}) {
    ASSERT_TRUE(output->scene_route_link);
    // Each output gets its own player, while both players share the one immutable bed.
    ASSERT_TRUE(output->scene_route_link->commands.push(SceneCommand::install(make_player(bed))));
  }
  std::vector<float> heard_full;
  std::vector<float> heard_half;
  for (int call = 0; call < 100; ++call) {
    auto left_right = host_.render<float>(full, kCallbackFrames, {});
    // The stereo output is interleaved, so every second sample is the left channel and both
    // recordings end up with one sample per frame.
    for (std::size_t i = 0; i < left_right.size(); i += 2) heard_full.push_back(left_right[i]);
    auto mono = host_.render<float>(half, kCallbackFrames, {});
    heard_half.insert(heard_half.end(), mono.begin(), mono.end());
  }
  // The hundred calls render one second; measuring only the second half skips the scene's fade-in.
  const auto last_half_second = [](const std::vector<float>& x) {
    return rms(std::span<const float>(x).subspan(x.size() - kRate / 2));
  };
  // A sine of amplitude 0.2 has an rms of about 0.141. The half output, at 50 percent, should give
  // about 0.071, hence the ratio of 0.5 below.
  EXPECT_NEAR(last_half_second(heard_full), 0.2 / std::numbers::sqrt2, 0.01) << "the bed under a silent voice";
  EXPECT_NEAR(last_half_second(heard_half) / last_half_second(heard_full), 0.5, 0.01);
  // Frames are counted once whatever the channel count: 48000 for this stereo output, not 96000.
  EXPECT_EQ(full_output.scene_route_link->counters->mixed_frames.load(), 100 * kCallbackFrames);

  // A restart replaces the rings: the old scene goes with the old device stream.
  SceneRouteCounters* old_counters = full_output.scene_route_link->counters.get();
  ASSERT_TRUE(start_playback_stream(full_output));
  EXPECT_NE(full_output.scene_route_link->counters.get(), old_counters);
  auto left_right = host_.render<float>(full, kCallbackFrames, {});
  // Nothing has been installed in the new route, so any sound here would be the old scene
  // surviving the restart.
  EXPECT_EQ(rms(left_right), 0.0);
}

}  // namespace
}  // namespace kivo::audio::scene_route_test
