// The start-up steps on a temporary data folder: the community pitch defaults and the selected
// voice's pitch restore, the fast-voice artwork folder in the asset scope, the deep-link handler
// slot and the model-load phase.

#include "app/shell/application/start_steps.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/base/context/asset_scope.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/log.h"
#include "preset_test_support.h"

namespace kivo::app::start_steps_test {
namespace {

namespace fs = std::filesystem;

// The name repeats the id and the source is community unless a test says otherwise, because only
// community voices can receive a pitch default.
VoiceEntry voice(std::string id, std::int32_t pitch, VoiceSource source = VoiceSource::kCommunity) {
  VoiceEntry entry;
  entry.id = std::move(id);
  entry.name = entry.id;
  entry.model_path = entry.id + "/model.onnx";
  entry.pitch_shift = pitch;
  entry.source = source;
  return entry;
}

class StartSteps : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
    // A known start of 0 means that a different live pitch later on can only come from the restore
    // under test.
    live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 0);
  }
  void TearDown() override {
    // The sink writes into log_ by reference, so it has to be taken out of the logger before the
    // fixture and its stream are destroyed.
    base::set_log_sinks({});
    CommandTest::TearDown();
  }

  fs::path library_file() const { return voice_library_path(*paths_); }
  // ASSERT_TRUE in a helper returns from the helper only: a failed save marks the test as failed,
  // but the test body still runs on.
  void write_library(const VoiceLibrary& library) { ASSERT_TRUE(save_voice_library(library, library_file())); }
  AppConfig config_with_range(std::int32_t range) {
    AppConfig config;
    config.voice.pitch_range_max = range;
    return config;
  }
  std::string log_text() const { return log_.str(); }

  std::ostringstream log_;
};

TEST_F(StartSteps, ListedCommunityVoicesAtZeroGetTheirDefaultOnceAndTheSelectedPitchIsRestored) {
  // The last value is pitch_defaults_version, and 0 means the defaults were not applied yet. The
  // three voices cover the choices: a community voice at 0 gets its default, one at -3 keeps what
  // was set, and a custom voice at 0 is left alone.
  write_library({{voice("vexa-v1", 0), voice("ahri-v1", -3), voice("mine", 0, VoiceSource::kCustom)}, "vexa-v1", 0});
  restore_voice_pitch(*paths_, *live_->state().live_parameters, *pipeline_, config_with_range(12));
  const VoiceLibrary migrated = load_voice_library(library_file());
  EXPECT_EQ(migrated.pitch_defaults_version, 1u);
  EXPECT_EQ(migrated.voices[0].pitch_shift, 9);
  EXPECT_EQ(migrated.voices[1].pitch_shift, -3);
  EXPECT_EQ(migrated.voices[2].pitch_shift, 0);
  // The restored pitch has to arrive in two places, the live parameters and the voice pipeline's
  // settings; updating one alone would leave them in disagreement.
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 9);
  EXPECT_EQ(hold(pipeline_->voice_pipeline_settings)->pitch_shift, 9);
  EXPECT_NE(log_text().find("Applied community pitch defaults to 1 legacy voice(s)"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("Restored selected RVC voice pitch: 9 (saved: 9)"), std::string::npos);

  // The user sets it back to 0: a second start leaves it so and writes nothing.
  VoiceLibrary changed = migrated;
  // The copy keeps version 1 from the first start. That number, not the pitch, stops the default
  // from coming back, since 0 looks the same as a voice that was never set.
  changed.voices[0].pitch_shift = 0;
  write_library(changed);
  // Emptying the stream is what lets the search below speak for the second start alone; the first
  // start's message would still be found otherwise.
  log_.str("");
  restore_voice_pitch(*paths_, *live_->state().live_parameters, *pipeline_, config_with_range(12));
  EXPECT_EQ(load_voice_library(library_file()), changed);
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 0);
  EXPECT_EQ(log_text().find("Applied community pitch defaults"), std::string::npos);
}

TEST_F(StartSteps, TheRestoredPitchIsClampedToTheSavedRange) {
  struct Case {
    std::int32_t saved;
    std::int32_t range;
    std::int32_t live;
  };
  // The upper limit follows the configured range: 30 with a range of 25 becomes 25, while 40 with
  // a range of 50 passes unchanged. The lower limit does not mirror it: -30 with a range of 24
  // ends at -12, not at -24.
  for (const Case c : {Case{30, 25, 25}, Case{-30, 24, -12}, Case{40, 50, 40}}) {
    SCOPED_TRACE(c.saved);
    // Version 1 and a custom source keep the default migration out of this test, so the saved
    // pitch reaches the clamp as written.
    write_library({{voice("mine", c.saved, VoiceSource::kCustom)}, "mine", 1});
    log_.str("");
    restore_voice_pitch(*paths_, *live_->state().live_parameters, *pipeline_, config_with_range(c.range));
    EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, c.live);
    // The message gives the clamped pitch first and the stored one second, for example "25 (saved:
    // 30)".
    EXPECT_NE(log_text().find(fmt::format("Restored selected RVC voice pitch: {} (saved: {})", c.live, c.saved)),
              std::string::npos)
        << log_text();
  }
}

TEST_F(StartSteps, NoLibraryIsMigratedEmptyAndASelectionOfNoVoiceLeavesThePitch) {
  // The value 4 stands in both places as a marker: a restore that wrongly ran would replace it
  // with 0 or with the 7 of the voice below.
  live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 4);
  hold(pipeline_->voice_pipeline_settings)->pitch_shift = 4;
  restore_voice_pitch(*paths_, *live_->state().live_parameters, *pipeline_, config_with_range(12));
  // Without a file the migration still runs over no voices and saves an empty library at version
  // 1, with nothing selected.
  EXPECT_EQ(load_voice_library(library_file()), (VoiceLibrary{{}, std::nullopt, 1}));
  EXPECT_NE(log_text().find("Applied community pitch defaults to 0 legacy voice(s)"), std::string::npos);

  // The selected id "gone" matches no voice in the list, and the restore must not fall back to the
  // 7 of the only voice there is.
  write_library({{voice("mine", 7)}, "gone", 1});
  restore_voice_pitch(*paths_, *live_->state().live_parameters, *pipeline_, config_with_range(12));
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 4);
  EXPECT_EQ(hold(pipeline_->voice_pipeline_settings)->pitch_shift, 4);
  // The log was not emptied between the two starts, so this covers both: neither had a selected
  // voice to restore.
  EXPECT_EQ(log_text().find("Restored selected RVC voice pitch"), std::string::npos) << log_text();
}

TEST_F(StartSteps, AnUnreadableLibraryWhoseCopyCannotBeKeptStays) {
  // The entry has an id and nothing else, which is enough for the load below to treat the file as
  // unreadable and put a copy beside it.
  const std::string broken = R"({"voices":[{"id":"a"}]})";
  testing::write_file(library_file(), broken);
  (void)load_voice_library(library_file());
  // The copy's full name is not known here, so it is found by the ".unreadable-" part. The next
  // attempt has to use the same name for the obstacle below to be in its way.
  std::vector<fs::path> copies;
  for (const auto& item : fs::directory_iterator(library_file().parent_path())) {
    if (item.path().filename().string().find(".unreadable-") != std::string::npos) copies.push_back(item.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  // Something that is no file stands where the copy must go.
  fs::remove(copies[0]);
  // A folder with something in it cannot be replaced by copying or renaming a file onto its path,
  // so keeping the copy fails.
  fs::create_directories(copies[0] / "x");
  restore_voice_pitch(*paths_, *live_->state().live_parameters, *pipeline_, config_with_range(12));
  EXPECT_NE(log_text().find("Failed to persist community pitch default migration: Failed to keep a copy"),
            std::string::npos)
      << log_text();
  // The contents are compared byte for byte: with no copy kept, the migration must not write over
  // the only remaining data.
  std::ifstream in(library_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}

TEST_F(StartSteps, TheArtworkFolderIsCreatedAndOnlyItsDirectFilesAreServed) {
  const fs::path art = folder_ / "data" / "daze.marlquist.app" / "beatrice-catalogue" / "art";
  prepare_fast_voice_artwork(*paths_);
  ASSERT_TRUE(fs::is_directory(art));
  prepare_fast_voice_artwork(*paths_);  // an existing folder is fine
  EXPECT_EQ(log_text().find("Hyperlite artwork cache unavailable"), std::string::npos) << log_text();
  const context::AssetScope none({}, folder_);
  // The scope is asked about the resolved path, so a symbolic link in the temporary folder's path
  // makes no difference. No jett.webp is ever created; the answer depends on the path alone.
  const fs::path real = fs::canonical(art);
  EXPECT_TRUE(none.allows(real / "jett.webp"));
  EXPECT_FALSE(none.allows(real / "deeper" / "jett.webp"));
  EXPECT_FALSE(none.allows(real.parent_path() / "catalogue.json"));
}

TEST_F(StartSteps, ArtworkFailuresLogOneWarningWithTheirCode) {
  testing::write_file(folder_ / "data" / "daze.marlquist.app" / "beatrice-catalogue" / "art", "a file");
  prepare_fast_voice_artwork(*paths_);
  EXPECT_NE(log_text().find("Hyperlite artwork cache unavailable: [HYPERLITE_ARTWORK_STORAGE_UNAVAILABLE] "),
            std::string::npos)
      << log_text();

  log_.str("");
  // An empty environment gives no data folder to start from, which has a code of its own, apart
  // from the one for an artwork folder that cannot be created.
  prepare_fast_voice_artwork(platform::Paths(platform::PathEnvironment{}));
  EXPECT_NE(log_text().find("Hyperlite artwork cache unavailable: [HYPERLITE_STORAGE_UNAVAILABLE] "), std::string::npos)
      << log_text();
}

TEST_F(StartSteps, DeepLinksReachTheInstalledHandlerInOrder) {
  std::vector<std::string> seen;
  // The handler slot outlives this test while the lambda refers to the local vector, so the slot
  // must be emptied before the test returns.
  install_deep_link_handler([&seen](const std::string& url) { seen.push_back(url); });
  // Two of the six pass. "kivorvc:/bad" has one slash where "://" is needed, and the https address
  // has another scheme.
  const std::vector<std::string> arguments = {"kivo-daze", "--autostart", "kivorvc://auth?token=1", "kivorvc:/bad",
                                              "kivorvc://effect/abc", "https://example.com"};
  handle_launch_deep_links(arguments);
  EXPECT_EQ(seen, (std::vector<std::string>{"kivorvc://auth?token=1", "kivorvc://effect/abc"}));

  seen.clear();
  on_deep_link_urls(base::json::Value::array({"kivorvc://a/1", "kivorvc://b/2"}));
  on_deep_link_urls(base::json::Value::array({"kivorvc://c/3", 4}));  // not an array of texts: ignored whole
  on_deep_link_urls(base::json::Value("kivorvc://d/4"));
  EXPECT_EQ(seen, (std::vector<std::string>{"kivorvc://a/1", "kivorvc://b/2"}));

  // An empty handler clears the slot; a link that arrives afterwards is dropped, so the count
  // stays at 2.
  install_deep_link_handler({});
  handle_deep_link_url("kivorvc://dropped/1");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(StartSteps, OnlyAChangeOfTheModelLoadPhaseTellsTheWindow) {
  // The phase is shared by the whole process, so a value left by another test would change the
  // count of the first step.
  model_load_phase().store(0);
  int changes = 0;
  const EventSink events = [&changes](std::string name, base::json::Value) {
    if (name == "control-state-changed") ++changes;
  };
  // The second "loading" changes nothing, so four reports give three events; "ready" brings the
  // phase back to 0.
  for (const char* stage : {"loading", "loading", "warming", "ready"}) track_model_load_phase(base::json::Value(stage), events);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(model_load_phase().load(), 0);
  track_model_load_phase(base::json::Value("warming"), events);
  EXPECT_EQ(model_load_phase().load(), 2);
  track_model_load_phase(base::json::Value(5), events);  // not a text: idle
  EXPECT_EQ(model_load_phase().load(), 0);
  // Three from the loop, one for 0 to 2 and one for 2 back to 0 make five.
  EXPECT_EQ(changes, 5);
}

}  // namespace
}  // namespace kivo::app::start_steps_test
