/*
 * Checks that collecting presets from the built program's resource folder and a user's data folder
 * gives one list, with user presets first and factory voices after. The fixture derives its paths
 * from the build's resource folder and a temporary home. Each test resolves the preset folders
 * from those paths, then collects the library with the shared asset objects. The first test fills
 * the user folders beforehand with a store, a tombstone, a broken file and an older voice file,
 * while the second leaves them empty. User files must be written before the collection, which
 * reads them.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/presets/preset_library/preset_store.h"
#include "config_test_support.h"
#include "kivo-base/files.h"
#include "kivo_test_paths.h"
#include "preset_test_support.h"

namespace kivo::app::factory_presets_test {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

// The program as built: its resource folder holds the factory presets; its user data is a
// temporary folder with a store, a tombstone and an older folder of voice files.
class FactoryPresets : public testing::TempFolderTest {
 protected:
  // The executable path goes two levels up from the resource folder and then into app/. With a
  // resource folder of /b/x/res it becomes /b/app/kivo-daze. The first test checks that the
  // factory folder found from it is the resource folder's presets.
  platform::Paths built_program_paths() const {
    platform::PathEnvironment environment;
    environment.home = folder_.string();
    environment.xdg_data_home = (folder_ / "data").string();
    environment.executable = fs::path(KIVO_BUILD_RESOURCE_DIR).parent_path().parent_path() / "app" / "kivo-daze";
    return platform::Paths(environment);
  }
  // Spelled out by hand, so it must match the data folder that the resolved paths lead to, or the
  // files written here would not be collected.
  fs::path app_data() const { return folder_ / "data" / "daze.marlquist.app"; }

  // assets_ is built from the two members above it, so they must stay declared first: members are
  // constructed in this order and destroyed in reverse.
  dsp::GuardedCarrierRegistry carriers_;
  dsp::SongLibrary songs_;
  FactoryAssets assets_{&carriers_, songs_};
};

TEST_F(FactoryPresets, TheBuiltTreeListsEveryFactoryVoiceWithTheUsersPresets) {
  const fs::path store = app_data() / "dsp-presets" / "v1";
  // Two revisions of one document: only the name from revision 2 is expected in the list.
  write_file(store / "my-voice.json", testing::v1_text("my-voice", 1, "My Voice"));
  write_file(store / "my-voice.r2.json", testing::v1_text("my-voice", 2, "My Voice Two"));
  // The file name differs from the document id, and the tombstone names the id deleted-voice, so
  // this preset must be missing from the list.
  write_file(store / "deleted.json", testing::v1_text("deleted-voice", 1, "Deleted"));
  // JSON cut off after its first member. It must be reported as an issue without stopping the
  // rest, and its bytes must stay as written.
  const std::string broken = R"({"schema":"kivo-live:dsp-preset",)";
  write_file(store / "broken.json", broken);
  write_file(app_data() / "dsp-presets" / "tombstones" / "deleted-voice.json",
             R"({"schemaVersion":1,"documentId":"deleted-voice","name":"Deleted","source":"user","revision":1,"deletedAtUnix":1})");
  write_file(app_data() / "presets" / "old robot.json", testing::legacy_voice_text("Old Robot"));

  auto dirs = resolve_dsp_preset_dirs(built_program_paths(), DspPresetDirOptions{});
  ASSERT_TRUE(dirs.has_value()) << dirs.error().message;
  ASSERT_EQ(dirs->factory_dirs.size(), 1u);
  EXPECT_EQ(dirs->factory_dirs.front(), fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets");
  dirs->graph_engine_enabled = true;
  dirs->voice_updates_enabled = true;

  const DspPresetLibrary library = collect_dsp_presets(*dirs, assets_);
  std::vector<std::string> names;
  for (const DspPresetEntry& entry : library.presets) names.push_back(entry.name);
  // Two user presets, then fifteen factory voices in alphabetical order. Adding or renaming a
  // factory voice means changing this list.
  const std::vector<std::string> want = {"My Voice Two",   "Old Robot",     "Banana",         "Bounty Hunter",
                                         "Cartoon Mouse",  "Chord Singer",  "Dark Commander", "Dark Lord",
                                         "Deep Voice",     "Disco Robot",   "Evil Clown",     "Masked Brute",
                                         "Military Radio", "Robot",         "Space Trooper",  "Symbiote",
                                         "Tin Tyrant"};
  EXPECT_EQ(names, want);
  ASSERT_EQ(library.issues.size(), 1u) << library.issues.back().fileName << ": " << library.issues.back().message;
  EXPECT_EQ(library.issues[0].fileName, "broken.json");
  EXPECT_EQ(library.issues[0].code, "invalid_v1_preset");
  EXPECT_EQ(base::read_file_capped(store / "broken.json", 1024).value_or(""), broken);

  // names was filled in the order of library.presets, so a position in one is valid in the other;
  // in the expected list Disco Robot is at 9.
  const auto disco = std::ranges::find(names, "Disco Robot") - names.begin();
  EXPECT_EQ(library.presets[static_cast<std::size_t>(disco)].graphVersion, DspPresetGraphVersion::overlay);
  ASSERT_TRUE(library.presets[static_cast<std::size_t>(disco)].graph.has_value());
  ASSERT_TRUE(library.presets[static_cast<std::size_t>(disco)].graph->control.has_value());
  EXPECT_EQ(library.presets[static_cast<std::size_t>(disco)].graph->control->macros.size(), 1u);
  for (const DspPresetEntry& entry : library.presets) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.isFactory, entry.source == DspPresetSource::factory);
    EXPECT_FALSE(entry.nameConflict);
  }
}

// The first run offers these effects by name (Robot in place of Chord Singer with the classic
// engine); a fresh install has only the factory voices to find them among.
TEST_F(FactoryPresets, EveryEffectTheFirstRunOffersIsAFactoryVoice) {
  auto dirs = resolve_dsp_preset_dirs(built_program_paths(), DspPresetDirOptions{});
  ASSERT_TRUE(dirs.has_value()) << dirs.error().message;
  const DspPresetLibrary library = collect_dsp_presets(*dirs, assets_);
  // The message is evaluated only when the check fails, that is when there is a first issue to
  // show.
  EXPECT_TRUE(library.issues.empty()) << library.issues.front().fileName << ": " << library.issues.front().message;
  for (const char* name : {"Chord Singer", "Deep Voice", "Military Radio", "Robot"}) {
    SCOPED_TRACE(name);
    // Goes from name to id and then looks that id up in the collected library, so name resolution
    // and collection must agree on the same entry.
    auto id = resolve_dsp_preset(*dirs, name);
    ASSERT_TRUE(id.has_value()) << id.error();
    const auto entry = std::ranges::find(library.presets, *id, &DspPresetEntry::id);
    ASSERT_NE(entry, library.presets.end());
    EXPECT_EQ(entry->source, DspPresetSource::factory);
    EXPECT_FALSE(entry->document.chain.empty());
  }
}

}  // namespace
}  // namespace kivo::app::factory_presets_test
