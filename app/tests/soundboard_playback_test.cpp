// Soundboard playback on the virtual host and a manual clock: routes, sessions, stops, events and
// the playback commands as the bridge calls them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/command_test_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-audio/sound_player.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "kivo_test_paths.h"
#include "platform/event_payload.h"
#include "platform/virtual_audio_host.h"

namespace kivo::app::soundboard_playback_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;

struct Heard {
  std::string event;
  base::json::Value payload;
};

// Two sounds in the library: "user-tone" (the half-second fixture tone) and "user-bad" (not audio).
class PlaybackTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  // The sound files and the saved library have to be on disk before a play, which is given only
  // the data paths and a sound id.
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[],"boards":["default"]})");
    fs::create_directories(user_dir() / "imports");
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", user_dir() / "imports/tone.wav");
    soundboard_testing::write_file(user_dir() / "imports/bad.wav", "not audio at all");
    SoundboardOverlayV2 document = soundboard_testing::empty_document();
    document.user_sounds.push_back(soundboard_testing::user_sound("user-tone", "imports/tone.wav"));
    document.user_sounds.push_back(soundboard_testing::user_sound("user-bad", "imports/bad.wav"));
    ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());

    speakers_ = host_->add_device({.name = "Speakers", .sample_rate = 48000, .channels = 2});
    // The tests ask for "Kivo Test Cable"; this longer name matches because the wanted name only
    // has to occur in it.
    cable_ = host_->add_device({.name = "Kivo Test Cable Sink", .sample_rate = 48000, .channels = 2});
    host_->set_default_output(speakers_);
    // The audio host and the settings belong to the whole test process, so they are kept here and
    // put back in TearDown; otherwise the next test would run with this one's virtual host and
    // cable.
    saved_host_ = *hold(testing::process_audio_routing()->audio_host);
    saved_settings_ = *hold(testing::process_pipeline_settings()->voice_pipeline_settings);
    *hold(testing::process_audio_routing()->audio_host) = host_;
  }
  // The order matters: the play threads call the sink, which uses this fixture's mutex and list,
  // and play to its host, so they have to be gone before the old host is put back and the members
  // are destroyed.
  void TearDown() override {
    soundboard_.reset();  // stops and joins every play
    *hold(testing::process_audio_routing()->audio_host) = saved_host_;
    *hold(testing::process_pipeline_settings()->voice_pipeline_settings) = saved_settings_;
    SoundboardFolderTest::TearDown();
  }

  // Both fields change under one hold of the settings, so no reader that takes the lock sees a
  // cable name without its provider.
  void use_cable(std::string name) {
    auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
    settings->output_device = std::move(name);
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  BackendEventSink sink() {
    // Plays report from their own threads while the test reads, so the list changes under the
    // mutex, and the inner block releases it before the wake-up. The sink holds `this` and must
    // not be called after the fixture is gone.
    return [this](std::string event, base::json::Value payload) {
      {
        const std::lock_guard lock(mutex_);
        heard_.push_back({std::move(event), platform::shell::event_payload_value(payload)});
      }
      changed_.notify_all();
    };
  }
  // Passes the stop generation of this moment, so the request counts as later than every stop-all
  // so far and is not refused as cancelled.
  base::Result<SoundPlaybackStart> play(std::string_view id) {
    return start_sound_playback(paths(), sink(), id, *soundboard_, *testing::process_pipeline_settings(), *testing::process_audio_routing(), soundboard_->stop_generation.load());
  }
  std::vector<Heard> heard() {
    const std::lock_guard lock(mutex_);
    return heard_;
  }
  std::vector<base::json::Value> playback_events() {
    std::vector<base::json::Value> out;
    for (const Heard& h : heard()) {
      if (h.event == "soundboard-playback-state") out.push_back(h.payload);
    }
    return out;
  }
  // Every phase but "started" ends a play: "completed", "failed" or "stopped".
  std::size_t finals() {
    std::size_t count = 0;
    for (const auto& e : playback_events()) count += e["phase"] != "started" ? 1 : 0;
    return count;
  }
  // Moves the clock on in small steps, giving the threads time to react, until `done` holds.
  template <class Done>
  bool advance_until(Done done) {
    // At most 4000 steps of 10 ms, 40 s on the manual clock and at least 4 s of real time. The
    // condition is checked before each step, so the clock stops where it is first seen to hold.
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      clock_.advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // Waits in real time, at least 10 s before it gives up, and leaves the manual clock alone: for
  // what threads do without the clock, such as decoding or starting a route.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }
  // Draws audio from the device in blocks of 480 frames and discards it. A remainder is rounded up
  // to a whole block: 24,000 frames are 50 blocks, 500 frames would be two.
  void render(pa::VirtualAudioHost::DeviceId device, std::size_t frames) {
    for (std::size_t at = 0; at < frames; at += 480) host_->render<float>(device, 480, {});
  }

  // Declared before soundboard_, which is built on it: members are destroyed in reverse order, so
  // the clock outlives the state.
  base::ManualClock clock_;
  std::shared_ptr<pa::VirtualAudioHost> host_ = std::make_shared<pa::VirtualAudioHost>();
  pa::VirtualAudioHost::DeviceId speakers_ = 0;
  pa::VirtualAudioHost::DeviceId cable_ = 0;
  std::unique_ptr<SoundboardState> soundboard_ = std::make_unique<SoundboardState>(clock_);
  std::shared_ptr<pa::AudioHost> saved_host_;
  MarlquistSettings saved_settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Heard> heard_;
};

TEST_F(PlaybackTest, WithoutACableOneRoutePlaysAndCompletes) {
  auto started = play("user-tone");
  ASSERT_TRUE(started.has_value()) << started.error().message;
  // The fixture has 22,050 frames at 44.1 kHz, which is 500 ms. The 36 characters below are the
  // length of a UUID with its hyphens.
  EXPECT_EQ(started->duration_ms, 500u);
  EXPECT_EQ(started->session_id.size(), 36u);
  ASSERT_TRUE(host_->wait_for_playing_stream(speakers_, 10s));
  // The start is waited for before the clock moves, since the session's deadline is on that clock.
  ASSERT_TRUE(wait_for([&] { return !playback_events().empty(); }));
  std::vector<float> loud;
  // 60 blocks of 480 frames are 28,800 frames, 0.6 s at 48 kHz, enough to hold the whole
  // half-second tone.
  for (int i = 0; i < 60; ++i) {
    auto block = host_->render<float>(speakers_, 480, {});
    loud.insert(loud.end(), block.begin(), block.end());
  }
  float peak = 0.0f;
  for (float x : loud) peak = std::max(peak, std::abs(x));
  EXPECT_NEAR(peak, 0.5f * 0.8f, 0.02f);  // the tone at the playback gain
  ASSERT_TRUE(advance_until([&] { return finals() == 1; }));
  const auto events = playback_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "started");
  EXPECT_EQ(events[0]["durationMs"], 500);
  EXPECT_EQ(events[1]["phase"], "completed");
  EXPECT_EQ(events[1]["failureRoutes"], base::json::Value::array());
  EXPECT_TRUE(events[1]["durationMs"].is_null());
  EXPECT_EQ(host_->streams_built(cable_), 0u);
  EXPECT_TRUE(hold(*soundboard_->sessions)->empty());
  EXPECT_EQ(heard().front().event, "control-state-changed");
}

TEST_F(PlaybackTest, AnUnpluggedCableFailsItsRouteWhileTheSpeakersPlay) {
  use_cable("Kivo Test Cable");
  // The cable goes before the play starts. The speakers still start, hence the "started" event,
  // but one failed route makes the session's final phase "failed", with just that route named.
  host_->unplug(cable_);
  ASSERT_TRUE(play("user-tone").has_value());
  ASSERT_TRUE(wait_for([&] { return !playback_events().empty(); }));
  ASSERT_TRUE(advance_until([&] { return finals() == 1; }));
  const auto events = playback_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "started");
  EXPECT_EQ(events[1]["phase"], "failed");
  EXPECT_EQ(events[1]["failureRoutes"], base::json::Value::array({"virtual_cable"}));
  EXPECT_EQ(host_->streams_built(speakers_), 1u);
}

TEST_F(PlaybackTest, ACableRoutePlaysOnTheCable) {
  use_cable("Kivo Test Cable");
  ASSERT_TRUE(play("user-tone").has_value());
  ASSERT_TRUE(host_->wait_for_playing_stream(cable_, 10s));
  ASSERT_TRUE(host_->wait_for_playing_stream(speakers_, 10s));
  // The clock moves on only once each route has queued the tone (its device starts to carry it):
  // a route still converting the sound on a busy machine would otherwise meet the session's end.
  for (const auto device : {cable_, speakers_}) {
    ASSERT_TRUE(wait_for([&] {
      // The threshold of 0.1 is well below the tone's peak of 0.4 at the playback gain and above
      // silence, so a block over it holds the tone.
      const auto block = host_->render<float>(device, 480, {});
      return std::ranges::any_of(block, [](float x) { return std::abs(x) > 0.1f; });
    }));
  }
  // 24,000 frames are half a second at 48 kHz, so each device has drawn the whole tone before the
  // clock moves.
  render(cable_, 24000);
  render(speakers_, 24000);
  // A route reports its start just after it queues the sound; the session's watcher gives up at its
  // deadline on the clock, so the clock waits for that report as well.
  ASSERT_TRUE(wait_for([&] { return !playback_events().empty(); }));
  ASSERT_TRUE(advance_until([&] { return finals() == 1; }));
  EXPECT_EQ(playback_events().back()["phase"], "completed");
  EXPECT_EQ(playback_events().back()["failureRoutes"], base::json::Value::array());
}

// The fixture tone is 44.1 kHz stereo: the speakers (48 kHz) play it from one converted form that
// every play shares and the cache counts; a cable in the sound's own format plays the decoded
// buffer itself. Plays after the first add nothing to the cache.
TEST_F(PlaybackTest, PlaysShareOneConvertedFormPerOutputFormatAndTheCacheCountsIt) {
  host_->add_device({.name = "Kivo Native Cable", .sample_rate = 44100, .channels = 2});
  use_cable("Kivo Native Cable");
  DecodedSoundCache& cache = *soundboard_->decoded_sounds;
  // 22,050 stereo frames of 4-byte floats are 176,400 bytes decoded; at 48 kHz the same half
  // second has 24,000 frames, 192,000 bytes. The cache has to hold 368,400 bytes after each round.
  const std::uint64_t decoded_bytes = 22050 * 2 * sizeof(float);
  const std::uint64_t speakers_form_bytes = 24000 * 2 * sizeof(float);
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(play("user-tone").has_value());
    ASSERT_TRUE(play("user-tone").has_value());
    // Events that are not final are starts, and both numbers are totals over the rounds: in round
    // 2 four starts are expected, two of them from round 1.
    ASSERT_TRUE(wait_for([&] { return playback_events().size() - finals() == 2 * round; }));  // both started
    ASSERT_TRUE(wait_for([&] {
      const auto block = host_->render<float>(speakers_, 480, {});
      return std::ranges::any_of(block, [](float x) { return std::abs(x) > 0.1f; });
    }));
    ASSERT_TRUE(advance_until([&] { return finals() == 2 * round; }));
    EXPECT_EQ(cache.stored_bytes(), decoded_bytes + speakers_form_bytes);
    // Nothing remains charged once the plays have ended, and the size of 1 below means that the
    // converted form belongs to the sound's own entry.
    EXPECT_EQ(cache.charged_bytes(), 0u);
    EXPECT_EQ(cache.size(), 1u);
  }
  for (const auto& event : playback_events()) {
    if (event["phase"] != "started") {
      EXPECT_EQ(event["phase"], "completed");
    }
  }
}

TEST(CableDevice, NameMatchesAsACaseSensitiveSubstring) {
  pa::VirtualAudioHost host;
  // Two devices that must not be found: this one captures rather than plays, and the next one's
  // name cannot be read. An empty wanted name occurs in any name, so that case shows that both are
  // passed over and the third device is taken.
  host.add_device({.name = "Microphone", .direction = pa::Direction::kCapture});
  host.add_device({.name = "Unreadable", .name_readable = false});
  host.add_device({.name = "Kivo Daze Cable Sink"});
  struct Case {
    const char* name;
    std::string wanted;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"Prefix", "Kivo Daze", "Kivo Daze Cable Sink"},
      {"Inside", "Cable", "Kivo Daze Cable Sink"},
      {"OtherCase", "kivo daze", std::nullopt},
      {"EmptyMatchesTheFirstReadableRender", "", "Kivo Daze Cable Sink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = find_cable_device(host, c.wanted);
    EXPECT_EQ(device ? std::optional<std::string>(device->name().value()) : std::nullopt, c.found);
  }
}

TEST_F(PlaybackTest, SessionTableLimitsAndStopGenerations) {
  // The sessions are registered without a play behind them, so no thread removes them and the
  // table stays full at its limit of 32.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(register_sound_session(*soundboard_, "user-tone", std::nullopt, 0).has_value());
  auto refused = register_sound_session(*soundboard_, "user-tone", std::nullopt, 0);
  EXPECT_EQ(refused.error().message, "[CONTROL_SOUNDS_BUSY] Stop some sounds before playing more.");
  {
    // The hold ends with this block, because registering works on the same table. One free place
    // is enough for the next session.
    auto table = hold(*soundboard_->sessions);
    table->erase(table->begin());
  }
  EXPECT_TRUE(register_sound_session(*soundboard_, "user-tone", std::nullopt, 0).has_value());

  // A request that began before a stop-all and registers after it is refused; a later one is not.
  const std::uint64_t seen = soundboard_->stop_generation.load();
  EXPECT_EQ(stop_all_sound_sessions(*soundboard_), 32u);
  EXPECT_EQ(register_sound_session(*soundboard_, "x", std::nullopt, seen).error().message,
            "[CONTROL_SOUND_CANCELLED] A stop request cancelled this sound.");
  // A stop only raises the flags: sessions stay in the table until their plays end, and here there
  // are no plays, so the test clears the table before it registers again.
  hold(*soundboard_->sessions)->clear();
  EXPECT_TRUE(register_sound_session(*soundboard_, "x", std::nullopt, soundboard_->stop_generation.load()).has_value());
}

TEST_F(PlaybackTest, StoppingASoundLeavesItsSituationPlay) {
  ASSERT_TRUE(register_sound_session(*soundboard_, "user-tone", std::nullopt, 0).has_value());
  ASSERT_TRUE(register_sound_session(*soundboard_, "user-tone", std::string("rain"), 0).has_value());
  // The session with a situation id is neither counted nor flagged, although it plays the same
  // sound; an id without sessions gives 0 rather than an error.
  EXPECT_EQ(stop_playing_sound(*soundboard_->sessions, "user-tone"), 1u);
  EXPECT_EQ(stop_playing_sound(*soundboard_->sessions, "unknown"), 0u);
  std::size_t raised = 0;
  for (const auto& [id, session] : *hold(*soundboard_->sessions)) {
    raised += *session.stop_requested ? 1 : 0;
    if (session.situation_id) {
      EXPECT_FALSE(*session.stop_requested);
    }
  }
  EXPECT_EQ(raised, 1u);
}

TEST_F(PlaybackTest, StopAllEndsTwoPlaysWithOneStoppedEventEach) {
  ASSERT_TRUE(play("user-tone").has_value());
  ASSERT_TRUE(play("user-tone").has_value());
  // Waiting for both starts makes sure that the stop meets two running plays, each of which then
  // has one start and one final event.
  ASSERT_TRUE(wait_for([&] { return playback_events().size() == 2; }));  // both started
  EXPECT_EQ(stop_all_sound_sessions(*soundboard_), 2u);
  ASSERT_TRUE(advance_until([&] { return finals() == 2; }));
  std::size_t stopped = 0;
  for (const auto& e : playback_events()) stopped += e["phase"] == "stopped" ? 1 : 0;
  EXPECT_EQ(stopped, 2u);
  EXPECT_TRUE(hold(*soundboard_->sessions)->empty());
}

TEST_F(PlaybackTest, AnUndecodableFileFailsEveryRouteWithoutStarting) {
  use_cable("Kivo Test Cable");
  // The start succeeds although the file cannot be decoded; the missing length is the only sign of
  // it in the reply. The failure follows as an event.
  auto started = play("user-bad");
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->duration_ms.has_value());
  ASSERT_TRUE(advance_until([&] { return finals() == 1; }));
  const auto all = heard();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].event, "control-state-changed");
  EXPECT_EQ(all[1].payload["phase"], "failed");
  auto routes = all[1].payload["failureRoutes"].get<std::vector<std::string>>();
  // The routes may fail in either order, so the names are sorted before the comparison.
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"default_output", "virtual_cable"}));
}

// Eight different sounds played at once with a budget that holds two and a half of them (or one
// and a half with its conversion): every
// buffer a play holds counts, and the room to convert a sound for the output is reserved at its
// start, so the plays that fit play and the rest are refused at the start with the memory text,
// registering nothing, rather than failing on their routes; the bytes held stay within the budget
// the whole time, and a play that ends makes room again.
TEST_F(PlaybackTest, PlaysThatDoNotFitBesideThoseThatPlayAreRefused) {
  const std::uint64_t sound_bytes = 22050 * 2 * sizeof(float);
  const std::uint64_t conversion_bytes = audio::sound_conversion_peak_bytes(22050, 44100, 2, 48000, 2);
  const auto desk = host_->add_device({.name = "Desk", .sample_rate = 44100, .channels = 2});
  struct Case {
    const char* name;
    pa::VirtualAudioHost::DeviceId output;
    std::uint64_t budget;
    std::size_t fit;
  };
  // In the first case the budget is 441,000 bytes: two sounds of 176,400 take 352,800, and a third
  // would need 529,200. In the second a play needs its sound plus the conversion, and the half
  // sound left over does not fit another play.
  const Case cases[] = {
      {"an output in the sounds' own format", desk, sound_bytes * 5 / 2, 2},
      {"48 kHz speakers: each play also converts", speakers_, sound_bytes + conversion_bytes + sound_bytes / 2, 1},
  };
  SoundboardOverlayV2 document = soundboard_testing::empty_document();
  // Eight ids with files of their own but the same content: each counts as a separate sound, so no
  // play can share another's buffer.
  for (int n = 0; n < 8; ++n) {
    const std::string file = fmt::format("imports/tone-{}.wav", n);
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", user_dir() / file);
    document.user_sounds.push_back(soundboard_testing::user_sound(fmt::format("user-{}", n), file));
  }
  ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plays of the case before have to be gone before the events are cleared and the cache is
    // replaced, or their last events and buffers would count in this case.
    stop_all_sound_sessions(*soundboard_);
    ASSERT_TRUE(advance_until([&] { return hold(*soundboard_->sessions)->empty(); }));
    {
      const std::lock_guard lock(mutex_);
      heard_.clear();
    }
    host_->set_default_output(c.output);
    const std::uint64_t budget = c.budget;
    soundboard_->decoded_sounds = std::make_shared<DecodedSoundCache>(budget);
    // Read after the stop-all above, which raised the generation; an older value would get the
    // starts refused as cancelled.
    const std::uint64_t seen = soundboard_->stop_generation.load();
    std::vector<std::string> answers;
    for (int n = 0; n < 8; ++n) {
      auto started = start_sound_playback(paths(), sink(), fmt::format("user-{}", n), *soundboard_,
                                          *testing::process_pipeline_settings(), *testing::process_audio_routing(), seen);
      answers.push_back(started ? "started" : started.error().text());
      EXPECT_LE(soundboard_->decoded_sounds->held_bytes() + soundboard_->decoded_sounds->charged_bytes(), budget);
    }
    std::vector<std::string> want(8, std::string(kSoundsMemoryFull));
    // The first plays get the room and the later ones are refused: with a fit of 2 the list is
    // "started" twice, then the memory text six times.
    std::fill_n(want.begin(), c.fit, "started");
    EXPECT_EQ(answers, want);
    EXPECT_EQ(hold(*soundboard_->sessions)->size(), c.fit);
    ASSERT_TRUE(wait_for([&] { return playback_events().size() == c.fit; }));
    for (const auto& event : playback_events()) EXPECT_EQ(event["phase"], "started");
    EXPECT_LE(soundboard_->decoded_sounds->held_bytes() + soundboard_->decoded_sounds->charged_bytes(), budget);

    // "user-0" was started first, so it is playing in both cases; its stop makes room for
    // "user-7", which was refused before.
    EXPECT_EQ(stop_playing_sound(*soundboard_->sessions, "user-0"), 1u);
    ASSERT_TRUE(advance_until([&] { return finals() == 1; }));
    // The route lets the play's buffers go just after its final event.
    bool played = false;
    // A refused try registers nothing, so it can be repeated; once one succeeds, `played ||` keeps
    // the loop from starting another.
    ASSERT_TRUE(wait_for([&] { return played = played || play("user-7").has_value(); }));
    EXPECT_LE(soundboard_->decoded_sounds->held_bytes() + soundboard_->decoded_sounds->charged_bytes(), budget);
  }
}

TEST_F(PlaybackTest, UnknownSoundRegistersNothing) {
  EXPECT_EQ(play("user-none").error().message, "Sound 'user-none' not found");
  EXPECT_TRUE(hold(*soundboard_->sessions)->empty());
}

TEST(PlaybackStateJson, KeysInTheEventsOrder) {
  // Compares the text rather than a parsed value, since the order of the members is what counts
  // here. Absent optional values are written as null.
  EXPECT_EQ(playback_state_json("s", "user-x", std::string("rain"), "failed", {"virtual_cable"}, std::nullopt),
            R"({"situationId":"rain","sessionId":"s","soundId":"user-x","phase":"failed","failureRoutes":["virtual_cable"],"durationMs":null})");
  EXPECT_EQ(sound_playback_start_json({"s", 500}), R"({"sessionId":"s","durationMs":500})");
}

// What a page's listener receives: the envelope text of each event, members in the event's order.
TEST(PlaybackStateEvent, ThePageGetsTheMembersInTheEventsOrder) {
  std::vector<std::string> written;
  const BackendEventSink sink = [&](std::string event, base::json::Value payload) {
    written.push_back(platform::shell::event_envelope_text(event, 7, payload));
  };
  // Each emit writes two events: the change notice with a null payload first, then the playback
  // state.
  emit_soundboard_playback_state(sink, "s-1", "user-x", std::nullopt, "started", {}, 500);
  emit_soundboard_playback_state(sink, "s-1", "user-x", std::string("rain"), "failed", {"default_output", "virtual_cable"},
                                 std::nullopt);
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"event":"control-state-changed","id":7,"payload":null})",
                         R"({"event":"soundboard-playback-state","id":7,"payload":{"situationId":null,"sessionId":"s-1",)"
                         R"("soundId":"user-x","phase":"started","failureRoutes":[],"durationMs":500}})",
                         R"({"event":"control-state-changed","id":7,"payload":null})",
                         R"({"event":"soundboard-playback-state","id":7,"payload":{"situationId":"rain","sessionId":"s-1",)"
                         R"("soundId":"user-x","phase":"failed","failureRoutes":["default_output","virtual_cable"],)"
                         R"("durationMs":null}})",
                     }));
}

// The commands through the dispatcher, with the process's managed states and the virtual host.
class PlaybackCommandsTest : public testing::TaskCommandTest {
 protected:
  // Of the four sounds only two can be decoded: "user-bad" is not audio, and "user-gone" has an
  // entry but no file. The count after the warm-up rests on this.
  void SetUp() override {
    TaskCommandTest::SetUp();
    soundboard_testing::write_file(folder_ / "share" / "kivo-daze" / "sounds" / "library.json",
                                   R"({"sounds":[],"boards":["default"]})");
    const fs::path user = folder_ / "data" / "daze.marlquist.app" / "sounds";
    fs::create_directories(user / "imports");
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", user / "imports/tone.wav");
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.mp3", user / "imports/tone.mp3");
    soundboard_testing::write_file(user / "imports/bad.wav", "not audio");
    SoundboardOverlayV2 document = soundboard_testing::empty_document();
    document.user_sounds.push_back(soundboard_testing::user_sound("user-tone", "imports/tone.wav"));
    document.user_sounds.push_back(soundboard_testing::user_sound("user-mp3", "imports/tone.mp3"));
    document.user_sounds.push_back(soundboard_testing::user_sound("user-bad", "imports/bad.wav"));
    document.user_sounds.push_back(soundboard_testing::user_sound("user-gone", "imports/gone.wav"));
    ASSERT_TRUE(save_soundboard_library(soundboard_library_paths(*paths_).value(), document).has_value());
    host_->set_default_output(host_->add_device({.name = "Speakers"}));
    saved_host_ = *hold(testing::process_audio_routing()->audio_host);
    *hold(testing::process_audio_routing()->audio_host) = host_;
    // Registered by type for the commands, so the test and the commands work on the same object.
    states_.add(typeid(SoundboardState), "SoundboardState", soundboard_);
  }
  void TearDown() override {
    soundboard_.reset();
    *hold(testing::process_audio_routing()->audio_host) = saved_host_;
    TaskCommandTest::TearDown();
  }

  // Outlives the state, which the dispatcher's registry keeps until the fixture goes.
  static inline base::ManualClock clock_{base::Clock::WallTime{}};
  std::shared_ptr<pa::VirtualAudioHost> host_ = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<pa::AudioHost> saved_host_;
  std::shared_ptr<SoundboardState> soundboard_ = std::make_shared<SoundboardState>(clock_);
};

TEST_F(PlaybackCommandsTest, PlayStopAndWarmUp) {
  auto unknown = call("sb_play_sound", R"({"soundId":"user-none"})");
  // A refused command still counts as answered: the call has a value, `ok` is false and the JSON
  // is the error text.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->json, R"("Sound 'user-none' not found")");

  auto played = call("sb_play_sound", R"({"soundId":"user-tone"})");
  ASSERT_TRUE(played && played->ok);
  const auto reply = base::json::parse(played->json).value();
  EXPECT_EQ(reply["durationMs"], 500);
  EXPECT_EQ(call("sb_stop_sound", R"({"soundId":"user-none"})")->json, "0");
  EXPECT_EQ(call("sb_stop_sound", R"({"soundId":"user-tone"})")->json, "1");
  // The sound just stopped is counted again, because its session is still in the table.
  EXPECT_EQ(call("sb_stop_all")->json, "1");

  // A stop-all with nothing playing still raises the generation.
  hold(*soundboard_->sessions)->clear();
  const std::uint64_t before = soundboard_->stop_generation.load();
  EXPECT_EQ(call("sb_stop_all")->json, "0");
  // The raise cancels requests that read the generation earlier but have not registered yet, which
  // the table cannot show.
  EXPECT_EQ(soundboard_->stop_generation.load(), before + 1);

  // Warm-up: every sound that resolves and decodes ends up in the cache.
  auto warmed = call("sb_warmup_sounds");
  ASSERT_TRUE(warmed && warmed->ok);
  EXPECT_EQ(warmed->json, "null");
  // The command answers null without waiting for the decoding, which goes on in a thread, so the
  // cache is polled for at least 10 s.
  for (int i = 0; i < 10000 && soundboard_->decoded_sounds->size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(soundboard_->decoded_sounds->size(), 2u);
}

// A sound whose header claims 4,294,967,294 frames of 8 channels (220 bytes): the warm-up that the
// page starts by itself skips it and says which, the other sounds are decoded, and a play of it
// fails on its route instead of ending the process.
TEST_F(PlaybackCommandsTest, ASoundClaimingYearsIsSkippedAndNamed) {
  const std::string flac = soundboard_testing::flac_claiming_years_of_eight_channels();
  ASSERT_EQ(flac.size(), 220u);
  const fs::path user = folder_ / "data" / "daze.marlquist.app" / "sounds";
  soundboard_testing::write_file(user / "imports/years.flac", flac);
  // Replaces the library from SetUp, leaving only the oversized sound and one good one, so a cache
  // size of 1 means that just the latter was decoded.
  SoundboardOverlayV2 document = soundboard_testing::empty_document();
  document.user_sounds.push_back(soundboard_testing::user_sound("user-years", "imports/years.flac"));
  document.user_sounds.push_back(soundboard_testing::user_sound("user-tone", "imports/tone.wav"));
  ASSERT_TRUE(save_soundboard_library(soundboard_library_paths(*paths_).value(), document).has_value());

  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  log->set_pattern("%l|%v");
  base::set_log_sinks({log});
  auto warmed = call("sb_warmup_sounds");
  ASSERT_TRUE(warmed && warmed->ok);
  EXPECT_TRUE(soundboard_->threads.wait_until_idle(10s)) << "the warm-up never ended";
  EXPECT_EQ(soundboard_->decoded_sounds->size(), 1u);
  auto played = call("sb_play_sound", R"({"soundId":"user-years"})");
  ASSERT_TRUE(played && played->ok) << (played ? played->json : "no answer");
  EXPECT_EQ(base::json::parse(played->json).value()["durationMs"], base::json::Value());
  // The clock is not moved here: the play has to end by itself when its route fails.
  EXPECT_TRUE(soundboard_->threads.wait_until_idle(10s)) << "the play never ended";
  EXPECT_TRUE(hold(*soundboard_->sessions)->empty());
  base::set_log_sinks({});
  const std::vector<std::string> lines = log->last_formatted();
  const auto has = [&](std::string_view text) {
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("warning|[soundboard] warm-up skipped sound 'user-years' (user-years, imports/years.flac): Decode failed: " +
                  std::string(kSoundTooLong)))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("warning|[soundboard] route default_output of sound 'user-years' failed: Decode failed: " +
                  std::string(kSoundTooLong)))
      << ::testing::PrintToString(lines);
}

// Nothing a soundboard thread throws ends the process: the thread ends and is reaped.
TEST(SoundboardThreadEdge, AThrowingBodyEndsOnlyItsThread) {
  SoundboardThreads threads;
  // An exception that leaves a thread's function calls std::terminate. One body throws a
  // std::exception type and the other an int, so a handler for std::exception alone would not
  // pass.
  ASSERT_TRUE(threads.start([](std::stop_token) { throw std::bad_alloc(); }).has_value());
  ASSERT_TRUE(threads.start([](std::stop_token) { throw 7; }).has_value());
  EXPECT_TRUE(threads.wait_until_idle(10s)) << threads.running() << " still running";
}

}  // namespace kivo::app::soundboard_playback_test
