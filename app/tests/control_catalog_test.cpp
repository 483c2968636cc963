// The control catalogue over a temporary home: presets and their compatibility, library voices
// with and without their model, combinations and their availability rules, sounds by their own
// file metadata and built-in ids, and situations by their pools.

#include "app/control/control_server/control_catalog.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/control_test_support.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/uuid.h"

namespace kivo::app::control_catalog_test {
namespace {

namespace fs = std::filesystem;

// Tests arrange the catalogue's sources on disk or in the live state, then call build() and look
// up entries by id. Settings, library and combinations are saved through the same functions the
// app uses, so a test has to finish saving before it builds; a catalogue built earlier does not
// change afterwards.
class ControlCatalogTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  // The built-in sound needs two parts, its entry in the bundled catalogue and the file that the
  // entry points to. Without bell.wav the entry would have no file behind it, and the test
  // expecting builtin-bell to be available would fail.
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[{"id":"builtin-bell","name":"Bell","path":"bell.wav"}],"boards":["default"]})");
    soundboard_testing::write_file(bundled_dir() / "bell.wav", "bell");
  }

  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed build is
  // recorded and an empty catalogue handed back, and lookups in it give null.
  ControlCatalog build() {
    auto catalog = build_control_catalog(*live_, situations_, paths());
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    return catalog.value_or(ControlCatalog{});
  }
  // Matches kind and id together, since an id is only meaningful within its kind. The pointer
  // refers into the catalogue passed in, so that catalogue must be kept in a variable for as long
  // as the result is used.
  const ControlCatalogVoice* voice(const ControlCatalog& catalog, VoiceTarget::Kind kind, std::string_view id) {
    for (const ControlCatalogVoice& v : catalog.voices) {
      if (v.target.kind == kind && v.target.id == id) return &v;
    }
    return nullptr;
  }
  const ControlCatalogItem* sound(const ControlCatalog& catalog, std::string_view id) {
    for (const ControlCatalogItem& s : catalog.sounds) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  // Loads the saved config, changes the one field and writes the whole back, so other settings
  // keep their values. A failed ASSERT in here leaves this helper only; the calling test runs on.
  void set_pitch_range(std::int32_t range) {
    AppConfig config = read_app_config_locked(paths());
    config.voice.pitch_range_max = range;
    ASSERT_TRUE(config.save_to(config_path(paths())).has_value());
  }
  // Takes the combination by value, so the fresh id and the default name do not reach the caller's
  // object. The document stores it under the same id that it carries inside, and the returned id
  // is what the test later looks up.
  std::string add_combination(SavedCombination combination) {
    combination.id = base::uuid_v4();
    if (combination.name.empty()) combination.name = "Mix";
    EXPECT_TRUE(save_voice_controls(paths(), [&](ControlsDocument& document) {
                  document.combinations.insert_or_assign(combination.id, combination);
                }).has_value());
    return combination.id;
  }

  // Members are initialised in the order they are declared, so the control state is set up before
  // the live voice is made.
  const base::Clock* clock_ = &control_testing::control_state_at_launch();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice();
  SituationState situations_;
};

// Things that cannot be used must still be listed, with a reason, not dropped. The test sets up
// one usable and one unusable entry for presets and again for library voices.
TEST_F(ControlCatalogTest, PresetsAndLibraryVoicesSayWhyTheyCannotBeUsed) {
  const fs::path user_presets = paths().roaming_data_dir().value() / "dsp-presets" / "v1";
  // The late preset carries 9.0.0 as its last argument, which the fine one leaves out. It has to
  // appear in the catalogue as unavailable, with a reason that is not empty.
  testing::write_file(user_presets / "late.json", testing::v1_text("late-voice", 1, "Late", -3.0, "9.0.0"));
  testing::write_file(user_presets / "fine.json", testing::v1_text("fine-voice", 1, "Fine"));

  VoiceLibrary library;
  VoiceEntry alto;
  alto.id = "alto";
  alto.name = "Alto";
  alto.model_path = "alto/model.onnx";
  alto.source = VoiceSource::kBundled;
  // Starts as a copy of alto, then gets its own id, name, model path and source. Being custom
  // where alto is bundled is also what the portable checks below look at.
  VoiceEntry gone = alto;
  gone.id = "gone";
  gone.name = "Gone";
  gone.model_path = "gone/model.onnx";
  gone.source = VoiceSource::kCustom;
  library.voices = {alto, gone};
  ASSERT_TRUE(save_voice_library(library, voice_library_path(paths())).has_value());
  // Only alto gets a model file. The library lists both voices with a path, so the difference in
  // availability has to come from looking at the disk.
  soundboard_testing::write_file(voices_dir(paths()) / "alto" / "model.onnx", "model");

  const ControlCatalog catalog = build();
  const ControlCatalogVoice* late = voice(catalog, VoiceTarget::Kind::kDsp, "late-voice");
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(late->available());
  EXPECT_FALSE(late->reason->empty());
  EXPECT_FALSE(late->portable);
  const ControlCatalogVoice* fine = voice(catalog, VoiceTarget::Kind::kDsp, "fine-voice");
  ASSERT_NE(fine, nullptr);
  EXPECT_TRUE(fine->available());

  const ControlCatalogVoice* ready = voice(catalog, VoiceTarget::Kind::kRvc, "alto");
  ASSERT_NE(ready, nullptr);
  EXPECT_TRUE(ready->available());
  EXPECT_TRUE(ready->portable);
  const ControlCatalogVoice* missing = voice(catalog, VoiceTarget::Kind::kRvc, "gone");
  ASSERT_NE(missing, nullptr);
  // Compares an optional with a string, which is false when the optional is empty. The one line
  // therefore checks both that a reason is present and that it is the right one.
  EXPECT_EQ(missing->reason, std::string(kVoicePrepareReasonText));
  EXPECT_FALSE(missing->portable);

  // The order of kinds: presets, library voices, fast voices, combinations.
  std::vector<VoiceTarget::Kind> kinds;
  for (const ControlCatalogVoice& v : catalog.voices) kinds.push_back(v.target.kind);
  // Sorting uses the numeric order of the enumerators, so the listing order and the declaration
  // order of Kind have to agree. Neighbours of equal kind are fine, and a kind with no entries
  // does not disturb the check.
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
}

TEST_F(ControlCatalogTest, CombinationsNeedAPitchInRangeAndAvailableLayers) {
  SavedCombination keep;
  keep.selection.ai.mode = LayerMode::kOff;  // the other layer kept
  const std::string keep_id = add_combination(keep);
  SavedCombination missing_ai;
  // No library voice named nobody exists here, so the combination depends on a layer that cannot
  // be loaded.
  missing_ai.selection.ai = Layer<AiVoice>{LayerMode::kSelect, AiVoice{AiVoice::Engine::kRvc, "nobody"}};
  const std::string missing_id = add_combination(missing_ai);
  SavedCombination high;
  high.selection.ai.mode = LayerMode::kOff;
  // A pitch of 20 is the value that the three ranges below are measured against.
  high.tuning = VoiceTuning{20, 0};
  const std::string high_id = add_combination(high);

  struct Case {
    std::int32_t range;
    bool high_available;
  };
  // With a range of 12 the pitch of 20 is too high; with 25 it fits. With 30 it is unavailable
  // again although 20 is below 30, so a configured range of 30 is not simply taken as the limit.
  // The other two combinations must keep their state throughout.
  for (const Case& c : {Case{12, false}, Case{25, true}, Case{30, false}}) {
    SCOPED_TRACE(c.range);
    set_pitch_range(c.range);
    const ControlCatalog catalog = build();
    EXPECT_TRUE(voice(catalog, VoiceTarget::Kind::kCombination, keep_id)->available());
    EXPECT_EQ(voice(catalog, VoiceTarget::Kind::kCombination, missing_id)->reason,
              std::string(kCombinationUnavailableText));
    EXPECT_EQ(voice(catalog, VoiceTarget::Kind::kCombination, high_id)->available(), c.high_available);
    EXPECT_FALSE(voice(catalog, VoiceTarget::Kind::kCombination, keep_id)->portable);
  }
}

TEST_F(ControlCatalogTest, SoundsAreAvailableOnlyAsRegularFilesAndBuiltInIdsArePortable) {
  // A directory with a sound file's name: the path exists and the extension fits, yet it is not a
  // regular file.
  fs::create_directories(user_dir() / "imports" / "folder.wav");
  soundboard_testing::write_file(user_dir() / "imports" / "real.wav", "sound");
  // The link leads to a good sound file and must still count as unavailable, so the check has to
  // look at the link itself instead of following it.
  fs::create_symlink(user_dir() / "imports" / "real.wav", user_dir() / "imports" / "link.wav");
  SoundboardOverlayV2 document = soundboard_testing::empty_document();
  document.user_sounds.push_back(soundboard_testing::user_sound("user-real", "imports/real.wav"));
  document.user_sounds.push_back(soundboard_testing::user_sound("user-folder", "imports/folder.wav"));
  document.user_sounds.push_back(soundboard_testing::user_sound("user-link", "imports/link.wav"));
  document.user_sounds.push_back(soundboard_testing::user_sound("user-missing", "imports/missing.wav"));
  ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());

  const ControlCatalog catalog = build();
  struct Case {
    const char* id;
    bool available;
    bool portable;
  };
  for (const Case& c : {Case{"user-real", true, false}, Case{"user-folder", false, false},
                        Case{"user-link", false, false}, Case{"user-missing", false, false},
                        Case{"builtin-bell", true, true}}) {
    SCOPED_TRACE(c.id);
    const ControlCatalogItem* item = sound(catalog, c.id);
    // Unavailable sounds stay in the list, so a missing file shows as available being false and
    // not as a missing entry.
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->available, c.available);
    EXPECT_EQ(item->portable, c.portable);
  }
}

TEST_F(ControlCatalogTest, TheBuiltInSituationsAreListedAndTheJsonKeepsItsShape) {
  const ControlCatalog catalog = build();
  ASSERT_FALSE(catalog.situations.empty());
  for (const ControlCatalogItem& situation : catalog.situations) EXPECT_FALSE(situation.portable) << situation.id;
  auto parsed = base::json::parse(catalog.to_json());
  ASSERT_TRUE(parsed.has_value());
  const std::string json = catalog.to_json();
  // Key order is checked on the text, because a lookup by key in the parsed value would succeed in
  // any order.
  EXPECT_TRUE(json.starts_with(R"({"voices":[)"));
  EXPECT_LT(json.find(R"("sounds":[)"), json.find(R"("situations":[)"));
  for (const auto& entry : (*parsed)["voices"]) {
    // The two fields have to agree in the JSON: an available voice has a null reason, and an
    // unavailable one has a reason that is not null.
    EXPECT_EQ(entry["available"].get<bool>(), entry["reason"].is_null());
  }
}

}  // namespace
}  // namespace kivo::app::control_catalog_test
