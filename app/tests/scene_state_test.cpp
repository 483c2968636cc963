// Background scenes: the selection and the scene list, the worker's passes on a stand-in renderer,
// the real beds' sizes, and the worker thread feeding real scene routes through a test thread in
// the audio thread's place.
#include "app/voice_setup/stereo_output/scene_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "app/voice_setup/stereo_output/scene_beds.h"
#include "app/voice_setup/stereo_output/scene_worker.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-dsp/loudness.h"
#include "scene_route.h"

namespace kivo::app::scene_state_test {
namespace {

using namespace std::chrono_literals;

dsp::SceneCatalogue catalogue() {
  auto loaded = dsp::load_builtin_scene_catalogue();
  if (!loaded) ADD_FAILURE() << loaded.error().text();
  return *loaded;
}

// The reference points into the state's own catalogue, so the state must outlive it. An unknown id
// fails the test but still returns the first scene, since a function with a return value cannot
// use ASSERT.
const dsp::SceneSpec& scene_entry(const SceneState& state, std::string_view id) {
  for (const dsp::SceneSpec& scene : state.catalogue.scenes) {
    if (scene.id == id) return scene;
  }
  ADD_FAILURE() << "no scene " << id;
  return state.catalogue.scenes.front();
}

// Two seconds of seeded noise per channel: a bed the worker can measure, quick to make.
base::Result<dsp::StereoBed> small_bed(std::string_view, std::uint32_t rate) {
  dsp::StereoBed bed;
  // A fixed seed makes the noise the same on each call, and the name is ignored, so beds of one
  // rate have equal samples. The seed must not be 0: the shifts and xors below would then yield 0
  // for ever.
  std::uint32_t x = 12345;
  for (std::uint32_t i = 0; i < 2 * rate; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The upper 24 bits fit a float exactly and are mapped to -1 up to just below 1: 0 gives -1,
    // 8388608 gives 0.
    const float white = 2.0f * static_cast<float>(x >> 8) / 16777216.0f - 1.0f;
    bed.left.push_back(0.05f * white);
    bed.right.push_back(0.04f * white);
  }
  return bed;
}

TEST(SceneSelection, StoresAKnownIdAndALevelInRange) {
  struct Case {
    const char* name;
    std::optional<std::string_view> id;
    double level_db;
    std::optional<std::string> want_id;
    double want_level_db;
  };
  // Finite levels are clamped to -24 to 6 dB, while NaN and infinities become 0, so minus infinity
  // does not end up at -24. An id that is not matched exactly clears the selection, yet its level
  // is stored all the same.
  const Case cases[] = {
      {"known id", "rain", -6.0, "rain", -6.0},
      {"unknown id", "snow", -3.0, std::nullopt, -3.0},
      {"case differs", "Rain", 0.0, std::nullopt, 0.0},
      {"no id", std::nullopt, 2.0, std::nullopt, 2.0},
      {"too loud", "wind", 40.0, "wind", 6.0},
      {"too quiet", "wind", -100.0, "wind", -24.0},
      {"not a number", "cave", std::numeric_limits<double>::quiet_NaN(), "cave", 0.0},
      {"infinite", "cave", -std::numeric_limits<double>::infinity(), "cave", 0.0},
  };
  // The scene-prep thread may hold the state a moment after the test lets it go: the clock it
  // reads lives on.
  static const base::ManualClock clock;
  const auto state = SceneState::create(catalogue(), clock);
  // The cases share one state, so "unknown id" also shows that the "rain" chosen before it is
  // dropped and not kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    select_scene(state, c.id, c.level_db);
    const SceneSelection selection = current_scene_selection(*state);
    EXPECT_EQ(selection.scene_id, c.want_id);
    EXPECT_EQ(selection.level_db, c.want_level_db);
  }
}

TEST(SceneSelection, TheListNamesEveryScenePausedFollowsTheSwitch) {
  // The scene-prep thread may hold the state a moment after the test lets it go: the clock it
  // reads lives on.
  static const base::ManualClock clock;
  const auto state = SceneState::create(catalogue(), clock);
  select_scene(state, "city-night", -4.5);
  // Parsing proves that the text is valid JSON; the checks below compare the raw text, and with it
  // the order of keys and the form of numbers.
  auto list = base::json::parse(build_scene_list(*state));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(build_scene_list(*state).starts_with(
      R"({"scenes":[{"id":"rain","name":"Rain","category":"weather","chatSafe":)"));
  EXPECT_TRUE(build_scene_list(*state).ends_with(R"(],"selected":"city-night","volumeDb":-4.5,"paused":false})"));
  EXPECT_NE(build_scene_list(*state).find(R"({"id":"starship","name":"Starship Bridge","category":"sci_fi","chatSafe":true})"),
            std::string::npos);

  // "paused" is the inverse of this switch and does not depend on the selection.
  state->scenes_enabled.store(false);
  select_scene(state, std::nullopt, 0.0);
  // No selection is written as null, and a level of zero keeps its decimal as 0.0.
  EXPECT_TRUE(build_scene_list(*state).ends_with(R"(],"selected":null,"volumeDb":0.0,"paused":true})"));
}

// Passes of a worker on the stand-in renderer, with this test as the audio thread.
class SceneWorkerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so state_ exists before ends_ is taken
  // from it. worker_ is declared last and is destroyed first, while rendered_, which its renderer
  // fills, is still there.
  SceneWorkerTest() : state_(SceneState::create(catalogue(), clock_)), ends_(*state_->take_audio_ends()) {
    worker_.emplace(state_, [this](std::string_view name, std::uint32_t rate) {
      rendered_.emplace_back(std::string(name), rate);
      return small_bed(name, rate);
    });
  }

  // A stream at another rate is another stream: its token defaults to one made from the rate.
  void outputs(std::uint32_t primary_rate, std::uint32_t monitor_rate, std::optional<std::uint64_t> primary_token = {}) {
    // Each output is a token and a rate, and a rate of 0 means that it is not running. The added 1
    // keeps the two tokens apart when both rates are equal; outputs(48000, 44100) reports tokens
    // 48000 and 44101.
    report_scene_outputs(*state_, {{{primary_token.value_or(primary_rate), primary_rate}, {monitor_rate + 1u, monitor_rate}}});
  }
  // Selects without starting the worker thread: passes run here.
  void choose(std::optional<std::string> id, double level_db) {
    store_scene_selection(*state_, id, level_db);
  }
  std::vector<SceneDelivery> pass() {
    // Runs one pass on this thread and empties the command queue, so each call returns what that
    // pass alone sent.
    EXPECT_TRUE(worker_->pass());
    std::vector<SceneDelivery> sent;
    while (auto delivery = ends_.commands.pop()) sent.push_back(std::move(*delivery));
    return sent;
  }

  // Outlives the state: the scene-prep thread may hold the state a moment after the fixture.
  static inline base::ManualClock clock_{base::Clock::WallTime{}};
  std::shared_ptr<SceneState> state_;
  SceneAudioEnds ends_;
  std::vector<std::pair<std::string, std::uint32_t>> rendered_;
  std::optional<SceneWorker> worker_;
};

TEST_F(SceneWorkerTest, AnApplyIsFollowedByTheLevelALevelChangeSendsOnlyTheLevel) {
  outputs(48000, 44100);
  choose("rain", 0.0);
  std::vector<SceneDelivery> sent = pass();
  ASSERT_EQ(sent.size(), 4u);
  // Deliveries come in pairs per output: entries 0 and 1 are the install and level for slot 0,
  // entries 2 and 3 those for slot 1.
  for (std::uint32_t slot : {0u, 1u}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(sent[2 * slot].slot, slot);
    EXPECT_EQ(sent[2 * slot].identity, slot == 0 ? 48000u : 44101u);
    EXPECT_EQ(sent[2 * slot].command.kind(), audio::kSceneInstall);
    EXPECT_EQ(sent[2 * slot + 1].command.kind(), audio::kSceneSetLevel);
    // Levels travel as linear gain, so 0 dB arrives as 1.
    EXPECT_FLOAT_EQ(sent[2 * slot + 1].command.level(), 1.0f);
  }
  EXPECT_EQ(state_->active_scene_number.load(), 1u);
  EXPECT_TRUE(pass().empty()) << "nothing changed";

  choose("rain", -6.0);
  sent = pass();
  ASSERT_EQ(sent.size(), 2u);
  for (const SceneDelivery& d : sent) {
    EXPECT_EQ(d.command.kind(), audio::kSceneSetLevel);
    // 10^(-6/20) is 0.501187.
    EXPECT_NEAR(d.command.level(), 0.501187f, 1e-5f);
  }
}

TEST_F(SceneWorkerTest, ScenesSwitchedOffRemoveTheSceneAndKeepTheSelection) {
  outputs(48000, 0);
  choose("wind", -3.0);
  ASSERT_EQ(pass().size(), 2u);
  // Nothing is selected again here: the next pass notices the switch by itself.
  state_->scenes_enabled.store(false);
  const std::vector<SceneDelivery> sent = pass();
  // Taking a scene away also sends a pair, the removal and then the level, on the one running
  // output.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].command.kind(), audio::kSceneRemove);
  EXPECT_EQ(sent[1].command.kind(), audio::kSceneSetLevel);
  EXPECT_EQ(state_->active_scene_number.load(), 0u);
  EXPECT_EQ(current_scene_selection(*state_).scene_id, "wind");
  EXPECT_TRUE(build_scene_list(*state_).ends_with(R"("paused":true})"));
}

TEST_F(SceneWorkerTest, TwoRatesRenderTwoBedsAndTheFifthPairEvictsTheOldest) {
  outputs(48000, 44100);
  choose("rain", 0.0);
  pass();
  EXPECT_EQ(worker_->beds_rendered(), 2u) << "one bed per output rate";
  // Four further pairs one after the other on the primary output alone.
  outputs(8000, 0);
  choose("wind", 0.0);
  pass();
  choose("cave", 0.0);
  pass();
  EXPECT_EQ(worker_->beds_rendered(), 4u);
  // The scene and the rate both change before the next pass, so no (rain, 8000) bed is rendered in
  // between.
  choose("rain", 0.0);
  outputs(44100, 0);
  pass();
  EXPECT_EQ(worker_->beds_rendered(), 4u) << "(rain, 44100) is still cached";
  outputs(16000, 0);
  pass();
  EXPECT_EQ(worker_->beds_rendered(), 5u);
  // The cache now holds (wind, 8000), (cave, 8000), (rain, 44100), (rain, 16000): (rain, 48000) left.
  outputs(48000, 0);
  pass();
  EXPECT_EQ(worker_->beds_rendered(), 6u);
  EXPECT_EQ(rendered_.back(), (std::pair<std::string, std::uint32_t>{"rain", 48000}));
  outputs(44100, 0);
  // Shows that age counts from the last use. (rain, 44100) was rendered before the wind and cave
  // beds but used again after them, so rendering (rain, 48000) pushed out (wind, 8000). By order
  // of rendering it would have gone itself, and the count would now be 7.
  pass();
  EXPECT_EQ(worker_->beds_rendered(), 6u);
}

TEST_F(SceneWorkerTest, WindAndHauntedHallShareABedButStartApart) {
  outputs(48000, 0);
  choose("wind", 0.0);
  std::vector<SceneDelivery> wind = pass();
  choose("haunted-hall", 0.0);
  std::vector<SceneDelivery> hall = pass();
  ASSERT_EQ(wind.size(), 2u);
  ASSERT_EQ(hall.size(), 2u);
  // Moves the player out of the install command, so the test owns it and can compare the two.
  auto wind_player = wind[0].command.take_player();
  auto hall_player = hall[0].command.take_player();
  ASSERT_TRUE(wind_player && hall_player);
  EXPECT_EQ(worker_->beds_rendered(), 1u);
  // Compares pointers: both players refer to the same bed in memory, not to two equal copies.
  EXPECT_EQ(wind_player->bed, hall_player->bed);
  EXPECT_NE(wind_player->position, hall_player->position);
  EXPECT_EQ(wind_player->position, scene_start_frame("wind", *wind_player->bed));
  EXPECT_NE(wind_player->level, hall_player->level) << "each scene is calibrated to its own level";
}

TEST_F(SceneWorkerTest, AnOutputThatStopsOrGoesQuietIsSentTheSceneAgain) {
  outputs(48000, 0);
  choose("rain", 0.0);
  ASSERT_EQ(pass().size(), 2u);
  outputs(0, 0);
  // A stopped output gets no command, but the worker forgets what it had sent there. That is why
  // the same rate and token get a full pair again below.
  EXPECT_TRUE(pass().empty());
  outputs(48000, 0);
  EXPECT_EQ(pass().size(), 2u) << "the output came back";
  // The manual clock ages the last report by 1.5 s. The worker then treats the output as gone
  // until a new report arrives.
  clock_.advance(1500ms);
  EXPECT_TRUE(pass().empty()) << "no report for 1.5 s";
  outputs(48000, 0);
  EXPECT_EQ(pass().size(), 2u);
  // The rate stays at 48000 and only the token changes, which is enough to count as a new stream.
  outputs(48000, 0, 7);
  const std::vector<SceneDelivery> reopened = pass();
  ASSERT_EQ(reopened.size(), 2u) << "a reopened stream gets its own player";
  EXPECT_EQ(reopened[0].identity, 7u);
}

TEST_F(SceneWorkerTest, ABedThatFailsClearsTheOutputAndIsNotCached) {
  // The old worker is destroyed before its state is replaced, so that the new one works with the
  // new state's rings.
  worker_.reset();
  // A second worker would find the retired ring taken; give it back first.
  state_ = SceneState::create(catalogue(), clock_);
  ends_ = *state_->take_audio_ends();
  int calls = 0;
  // `calls` is a local captured by reference while worker_ outlives the test body, so no pass may
  // run after this test returns.
  worker_.emplace(state_, [&](std::string_view name, std::uint32_t rate) -> base::Result<dsp::StereoBed> {
    ++calls;
    return base::fail("bed 'procedural:" + std::string(name) + "': unsupported rate " + std::to_string(rate));
  });
  outputs(48000, 0);
  choose("rain", 0.0);
  const std::vector<SceneDelivery> sent = pass();
  // The output is told to play nothing instead of keeping an earlier scene, even though none was
  // installed on it yet.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].command.kind(), audio::kSceneRemove);
  EXPECT_TRUE(pass().empty()) << "tried again only on a change";
  // A level change alone does not make the worker render the failed bed again, so the count stays
  // at 1.
  choose("rain", -1.0);
  pass();
  EXPECT_EQ(calls, 1);
  // A new token makes the worker send the scene afresh. The renderer runs a second time, which
  // shows that the failure was not stored as a result.
  outputs(48000, 0, 9);
  pass();
  EXPECT_EQ(calls, 2);
}

TEST_F(SceneWorkerTest, RetiredPlayersAreFreedHereAndAGoneStateEndsTheWorker) {
  outputs(48000, 0);
  choose("rain", 0.0);
  std::vector<SceneDelivery> sent = pass();
  auto player = sent[0].command.take_player();
  sent.clear();
  // A weak pointer watches the count without adding to it.
  const std::weak_ptr<const dsp::SceneBed> bed = player->bed;
  const long held = bed.use_count();  // the cache and the player
  // Pushing moves the player into the ring, so its hold on the bed goes along and the count stays
  // the same.
  ASSERT_TRUE(ends_.retired.push(audio::SceneSlotRecord{0, std::move(player)}));
  EXPECT_EQ(bed.use_count(), held) << "waiting in the ring";
  // The pass empties the ring and destroys the player on this thread; the cache's own hold
  // remains.
  pass();
  EXPECT_EQ(bed.use_count(), held - 1);
  // The worker does not keep the state alive: once the last owner lets go, pass() returns false,
  // which is how the worker thread learns to stop.
  state_.reset();
  EXPECT_FALSE(worker_->pass());
}

TEST(SceneBeds, RealBedsHaveTheirLengthAndCrossfade) {
  // Both rows are 24 s of sound with a crossfade of 0.25 s: 44100 × 24 = 1058400 and 44100 / 4 =
  // 11025.
  for (auto [rate, frames, crossfade] : {std::tuple{44100u, 1058400u, 11025u}, std::tuple{48000u, 1152000u, 12000u}}) {
    SCOPED_TRACE(rate);
    auto bed = prepare_scene_bed("rain", rate, dsp::render_procedural_bed);
    ASSERT_TRUE(bed) << bed.error().text();
    EXPECT_EQ(bed->id, "procedural:rain");
    EXPECT_EQ(bed->bed->frame_count, frames);
    EXPECT_EQ(bed->bed->crossfade, crossfade);
    EXPECT_EQ(bed->bed->loop_start, 0u);
    EXPECT_NEAR(bed->level_lufs, -24.0, 0.5);
  }
  // The name is passed without the "procedural:" prefix, which is added for the bed's id and for
  // messages about a known bed.
  EXPECT_EQ(prepare_scene_bed("snow", 48000, dsp::render_procedural_bed).error().text(), "unknown procedural bed 'snow'");
  EXPECT_EQ(prepare_scene_bed("rain", 7999, dsp::render_procedural_bed).error().text(),
            "bed 'procedural:rain': unsupported rate 7999");
  const BedRenderer broken = [](std::string_view, std::uint32_t) -> base::Result<dsp::StereoBed> {
    // A single infinite sample in one channel is enough to refuse the whole bed.
    return dsp::StereoBed{{0.1f, std::numeric_limits<float>::infinity()}, {0.1f, 0.1f}};
  };
  EXPECT_EQ(prepare_scene_bed("rain", 48000, broken).error().text(), "bed 'procedural:rain': non-finite samples");
  const BedRenderer empty = [](std::string_view, std::uint32_t) -> base::Result<dsp::StereoBed> { return dsp::StereoBed{}; };
  EXPECT_EQ(prepare_scene_bed("rain", 48000, empty).error().text(),
            "bed 'procedural:rain': channels must be non-empty and equal length");
}

// The worker thread and two real scene routes at 48000 and 44100 Hz; this thread does what the
// audio thread does on its loop: reports the outputs, forwards records to the routes, renders
// output and hands retired players back.
class SceneOutputTest : public ::testing::Test {
 protected:
  // One output as the audio thread would hold it. The three counters grow over the whole test and
  // are not reset, while left and right hold the latest render only.
  struct Output {
    std::uint32_t rate;
    audio::SceneRoute::Ends ends;
    std::vector<float> left, right;
    std::uint64_t set_levels = 0, installs = 0, removes = 0;
  };

  SceneOutputTest() : state_(SceneState::create(catalogue(), clock_)), audio_(*state_->take_audio_ends()) {
    // The order matters: a delivery's slot is used as the index into outputs_, so 48000 Hz must be
    // slot 0 and 44100 Hz slot 1.
    outputs_.push_back(Output{48000, audio::SceneRoute::create(nullptr), {}, {}});
    outputs_.push_back(Output{44100, audio::SceneRoute::create(nullptr), {}, {}});
  }
  ~SceneOutputTest() override {
    state_.reset();  // ends the worker
  }

  // The tokens stay 11 and 12 in each report, so the worker sees two streams that remain open and
  // does not send the scene again.
  void report() { report_scene_outputs(*state_, {{{11, outputs_[0].rate}, {12, outputs_[1].rate}}}); }

  // Forwards what the worker sent until `done` holds (real time: the worker renders real beds).
  template <class Done>
  void forward_until(Done done) {
    // The limit uses the real clock, because clock_ is manual and stands still in these tests.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      report();
      bool any = false;
      while (auto delivery = audio_.commands.pop()) {
        any = true;
        Output& out = outputs_[delivery->slot];
        ASSERT_EQ(delivery->identity, delivery->slot == 0 ? 11u : 12u);
        // Read before the command is moved into the route's queue below.
        const std::uint64_t kind = delivery->command.kind();
        if (kind == audio::kSceneSetLevel) ++out.set_levels;
        // Kinds 0 and 1 both count as an install.
        if (kind <= 1) ++out.installs;
        if (kind == audio::kSceneRemove) ++out.removes;
        ASSERT_TRUE(out.ends.link.commands.push(std::move(delivery->command)));
      }
      if (!any) std::this_thread::sleep_for(2ms);
    }
    // As a fatal check inside a helper, this ends the helper and not the test that called it.
    ASSERT_TRUE(done()) << "the worker did not deliver in time";
  }

  // Renders `seconds` of scene alone (no voice) into each output's buffers.
  void render(double seconds) {
    for (Output& out : outputs_) {
      out.left.clear();
      out.right.clear();
      const auto frames = static_cast<std::size_t>(seconds * out.rate);
      std::vector<float> l(480), r(480), mid(480, 0.0f);
      // Works in blocks of 480 frames and rounds up to a whole block: one second at 44100 Hz is 92
      // blocks, or 44160 frames, and at 48000 Hz exactly 100.
      for (std::size_t done = 0; done < frames; done += 480) {
        // Commands forwarded earlier wait in the route's queue until this call takes them in, so
        // forward_until alone changes nothing that can be heard.
        out.ends.route.poll();
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        // An inactive route leaves the cleared buffers alone, so silence is appended and the
        // length stays as asked for.
        if (out.ends.route.active()) out.ends.route.mix_stereo(l, r, mid, 480, out.rate);
        out.left.insert(out.left.end(), l.begin(), l.end());
        out.right.insert(out.right.end(), r.begin(), r.end());
        // Players the route has finished with go back through the worker's ring, so they are freed
        // by the worker and not in the audio thread's place.
        while (auto retired = out.ends.link.retired.pop()) {
          ASSERT_TRUE(audio_.retired.push(std::move(*retired)));
        }
      }
    }
  }

  static double lufs(const Output& out) {
    const std::array<std::span<const float>, 2> channels{out.left, out.right};
    return dsp::measure_integrated_loudness(channels, out.rate);
  }

  // Outlives the state: the scene-prep thread may hold the state a moment after the fixture.
  static inline base::ManualClock clock_{base::Clock::WallTime{}};
  std::shared_ptr<SceneState> state_;
  SceneAudioEnds audio_;
  std::vector<Output> outputs_;
};

TEST_F(SceneOutputTest, RainAtMinusSixPlaysCalibratedOnBothOutputsUntilCleared) {
  const double level_lu = scene_entry(*state_, "rain").level_lu;
  select_scene(state_, "rain", -6.0);
  // The level follows the install, so once both levels have been forwarded the installs have been
  // too.
  forward_until([&] { return outputs_[0].set_levels == 1 && outputs_[1].set_levels == 1; });
  for (const Output& out : outputs_) EXPECT_EQ(out.installs, 1u);
  render(1.0);  // the fade-in and the level's glide
  // render() clears the buffers first, so the second with the fade-in is dropped and the loudness
  // is measured over these 8 s alone.
  render(8.0);
  for (const Output& out : outputs_) {
    SCOPED_TRACE(out.rate);
    // The target is -18 plus the scene's own offset plus the chosen level, so a scene with an
    // offset of 0 would measure -24 at -6 dB.
    EXPECT_NEAR(lufs(out), -18.0 + level_lu - 6.0, 0.75);
  }
  EXPECT_EQ(state_->active_scene_number.load(), 1u);

  select_scene(state_, "rain", -12.0);
  // The counters run on from the first selection, so the second level command brings each to 2.
  forward_until([&] { return outputs_[0].set_levels == 2 && outputs_[1].set_levels == 2; });
  for (const Output& out : outputs_) EXPECT_EQ(out.installs, 1u) << "a level change sends only the level";
  render(1.0);
  render(8.0);
  for (const Output& out : outputs_) EXPECT_NEAR(lufs(out), -18.0 + level_lu - 12.0, 0.75);

  select_scene(state_, std::nullopt, -12.0);
  forward_until([&] { return outputs_[0].removes == 1 && outputs_[1].removes == 1; });
  // Gives the route time to take in the removal and fade out; until then it could still be active.
  render(1.0);
  for (const Output& out : outputs_) {
    EXPECT_FALSE(out.ends.route.active());
    EXPECT_EQ(out.installs, 1u);
  }
  EXPECT_EQ(state_->active_scene_number.load(), 0u);
}

}  // namespace
}  // namespace kivo::app::scene_state_test
