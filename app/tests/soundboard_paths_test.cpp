// Library locations, the capped read, the built-in catalogue and the sound path check.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::soundboard_paths_test {

namespace fs = std::filesystem;
using soundboard_testing::write_file;

// Either slash separates, and empty or "." segments are tolerated after the first one. Refused are
// a leading "." segment, ".." anywhere, a leading separator, a drive prefix even without a slash,
// and text of nothing but whitespace, the ideographic space U+3000 included.
TEST(SafeRelativePath, Spellings) {
  struct Case {
    const char* text;
    bool safe;
  };
  const Case cases[] = {
      {"a.wav", true},
      {"imports/a.wav", true},
      {"imports\\a.wav", true},
      {"imports//a.wav", true},
      {"imports/./a.wav", true},
      {"imports/", true},
      {" a.wav ", true},
      {"", false},
      {" \t\u3000", false},
      {"../a.wav", false},
      {"imports/../a.wav", false},
      {"imports\\..\\a.wav", false},
      {"imports/..", false},
      {"./a.wav", false},
      {".\\a.wav", false},
      {"/a.wav", false},
      {"\\a.wav", false},
      {"\\\\server\\share\\a.wav", false},
      {"C:a.wav", false},
      {"C:\\a.wav", false},
      {"c:/a.wav", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_safe_relative_path(c.text), c.safe);
  }
  // The explicit length keeps the zero byte: built from a plain literal, the string would end at
  // it and be just "a", and the table's const char* has the same limit.
  EXPECT_FALSE(is_safe_relative_path(std::string("a\0b", 3)));
  // Backslashes count as slashes, giving imports/./x//a.wav; the "." and the empty segment then
  // drop out.
  EXPECT_EQ(relative_path_normal_form("imports\\.\\x//a.wav"), "imports/x/a.wav");
}

// Holds one file inside the root and one beside it; the second is the target for the spellings and
// links that try to leave.
class SoundPathCheck : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    root_ = folder_ / "root";
    write_file(root_ / "imports" / "a.wav", "a");
    write_file(folder_ / "outside.wav", "o");
  }
  fs::path root_;
};

TEST_F(SoundPathCheck, AcceptedSpellingsGiveTheCanonicalFile) {
  // canonical() also resolves links in the temporary folder's own path, so the comparison holds
  // wherever that folder lies.
  const fs::path want = fs::canonical(root_ / "imports" / "a.wav");
  for (const char* text : {"imports/a.wav", "imports\\a.wav", "imports//a.wav", "imports/./a.wav"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resolve_library_sound_path(root_, text).value(), want);
  }
  // A missing file or root is a success without a value, which callers can tell from the error
  // given to a refused spelling.
  EXPECT_EQ(resolve_library_sound_path(root_, "imports/none.wav").value(), std::nullopt);
  EXPECT_EQ(resolve_library_sound_path(folder_ / "missing-root", "a.wav").value(), std::nullopt);
}

TEST_F(SoundPathCheck, RefusedSpellingsAndLinks) {
  fs::create_symlink(folder_ / "outside.wav", root_ / "out.wav");
  fs::create_symlink(root_ / "imports" / "a.wav", root_ / "in.wav");
  // "out.wav" is an acceptable spelling and is refused only for where its link leads; "in.wav"
  // below shows that a link staying within the root resolves to its target.
  for (const char* text : {"", "  ", "../outside.wav", "imports/../../outside.wav", "./imports/a.wav", "/imports/a.wav",
                           "C:imports/a.wav", "C:\\imports\\a.wav", "out.wav"}) {
    SCOPED_TRACE(text);
    auto resolved = resolve_library_sound_path(root_, text);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().text(), "Sound path is outside the approved library root");
  }
  EXPECT_EQ(resolve_library_sound_path(root_, "in.wav").value(), fs::canonical(root_ / "imports" / "a.wav"));
}

TEST_F(SoundPathCheck, ALinkedRootIsComparedByItsTarget) {
  // The file's canonical path lies under root, not under linked-root, so the check has to resolve
  // the root as well before it compares.
  fs::create_symlink(root_, folder_ / "linked-root");
  EXPECT_EQ(resolve_library_sound_path(folder_ / "linked-root", "imports/a.wav").value(),
            fs::canonical(root_ / "imports" / "a.wav"));
  // A sibling folder whose name extends the root's is not inside it.
  write_file(folder_ / "root2" / "x.wav", "x");
  // As text, ".../root2/x.wav" begins with ".../root", so a plain prefix comparison would let it
  // in; whole path components have to match.
  fs::create_symlink(folder_ / "root2" / "x.wav", root_ / "sibling.wav");
  EXPECT_FALSE(resolve_library_sound_path(root_, "sibling.wav").has_value());
}

class CappedRead : public soundboard_testing::SoundboardFolderTest {};

TEST_F(CappedRead, SizesAtAndAboveTheCap) {
  // The cap is 4 × 1024 × 1024 = 4,194,304 bytes and is inclusive: that size is read and one byte
  // more is refused.
  write_file(folder_ / "at", std::string(4'194'304, ' '));
  write_file(folder_ / "over", std::string(4'194'305, ' '));
  EXPECT_EQ(read_soundboard_file_capped(folder_ / "at").value()->size(), 4'194'304u);
  EXPECT_EQ(read_soundboard_file_capped(folder_ / "over").error().text(), "Soundboard metadata exceeds the supported size");
  EXPECT_EQ(read_soundboard_file_capped(folder_ / "none").value(), std::nullopt);
  // A path that exists but cannot be read as a file is an error, unlike the missing one above,
  // which gives no value.
  fs::create_directories(folder_ / "dir");
  EXPECT_EQ(read_soundboard_file_capped(folder_ / "dir").error().text(), "Failed to read soundboard metadata");
}

TEST_F(CappedRead, CatalogueAndOlderFileTexts) {
  write_file(folder_ / "bad.json", "{not json");
  EXPECT_EQ(load_bundled_sound_catalogue(folder_ / "bad.json").error().text(), "The bundled soundboard catalogue is invalid");
  EXPECT_EQ(read_sound_library_file(folder_ / "bad.json").error().text(),
            "The legacy soundboard library is invalid; the original file was retained");
  // The older library's reader passes the size error on, while the catalogue loader reports it
  // with the same text as bad JSON.
  write_file(folder_ / "big.json", std::string(4'194'305, ' '));
  EXPECT_EQ(read_sound_library_file(folder_ / "big.json").error().text(), "Soundboard metadata exceeds the supported size");
  EXPECT_EQ(load_bundled_sound_catalogue(folder_ / "big.json").error().text(), "The bundled soundboard catalogue is invalid");
  EXPECT_EQ(load_bundled_sound_catalogue(folder_ / "none.json").value(), SoundLibrary::empty());
}

class Locations : public soundboard_testing::SoundboardFolderTest {};

TEST_F(Locations, FilesOfTheUserAndResourceFolders) {
  const fs::path user = folder_ / "data" / "daze.marlquist.app" / "sounds";
  // The catalogue has to exist first, since a resource folder without one is not chosen.
  write_catalogue(R"({"sounds": [], "boards": ["default"]})");
  const SoundboardLibraryPaths locations = soundboard_library_paths(paths()).value();
  EXPECT_EQ(locations.user_dir, user);
  EXPECT_EQ(locations.library_path, user / "library.v2.json");
  EXPECT_EQ(locations.backup_path, user / "library.v2.previous.json");
  EXPECT_EQ(locations.legacy_library_path, user / "library.json");
  EXPECT_EQ(locations.bundled_dir, bundled_dir());
  EXPECT_EQ(locations.bundled_catalogue_path, bundled_dir() / "library.json");
  EXPECT_EQ(locations.community_pack_sources, community_pack_sources());
  EXPECT_EQ(resolve_bundled_sounds_dir(paths()), bundled_dir());
  // Working out the locations creates no user folder on disk.
  EXPECT_FALSE(fs::exists(user));
}

TEST_F(Locations, AResourceFolderWithoutCatalogueIsPassedOver) {
  fs::create_directories(bundled_dir());
  EXPECT_NE(soundboard_library_paths(paths()).value().bundled_dir, bundled_dir());
}

TEST_F(Locations, NoDataFolder) {
  platform::PathEnvironment environment;
  environment.executable = folder_ / "bin" / "kivo-daze";
  auto locations = soundboard_library_paths(platform::Paths(environment));
  ASSERT_FALSE(locations.has_value());
  EXPECT_TRUE(locations.error().text().starts_with("Failed to get app data dir: ")) << locations.error().text();
}

// The program's build puts its empty catalogue in its own resource folder.
TEST(BuiltCatalogue, ResourceFolderHoldsTheEmptyCatalogue) {
  const fs::path catalogue = fs::path(KIVO_BUILD_RESOURCE_DIR) / "sounds" / "library.json";
  // A missing catalogue also loads as an empty library, so this comparison alone proves nothing
  // about the file; the existence check does.
  EXPECT_EQ(load_bundled_sound_catalogue(catalogue).value(), SoundLibrary::empty());
  EXPECT_TRUE(fs::exists(catalogue));
}

}  // namespace kivo::app::soundboard_paths_test
