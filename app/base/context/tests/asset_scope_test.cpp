/*
 * Tests which files the asset scope lets a page read, with real folders, links and a named pipe in
 * the temporary directory. Pattern matching is tested alone first, then open_asset is driven with
 * percent-encoded URL paths. The patterns come from the program's own context, so a change to the
 * configured scope shows up here. The recurring rule is that the resolved path of a file decides,
 * not the path that was asked for.
 */
#include "app/base/context/asset_scope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/base/context/application_context.h"

namespace kivo::app::asset_scope_test {
using namespace context;
namespace {

namespace fs = std::filesystem;

TEST(GlobMatches, FollowsComponentRules) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"studio/**", "studio/take.wav", true},
      {"studio/**", "studio/a/b/c/take.wav", true},
      {"art/*", "art/x.png", true},
      {"art/*", "art/sub/x.png", false},
      {"art/*", "art", false},
      {"art/*.png", "art/x.png", true},
      {"art/*.png", "art/x.webp", false},
      {"art/?.png", "art/x.png", true},
      {"art/?.png", "art/xy.png", false},
      {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},
      {"a/**/z", "a/b/c/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.want);
  }
}

// A roaming folder with the three scope folders, a private file beside them and links that try to
// reach it from inside the scope.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the removal clears
    // what an earlier run with the same id left behind.
    root_ = fs::temp_directory_path() / ("kivo-asset-scope-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    app_data_ = root_ / "daze.marlquist.app";
    for (const char* dir : {"studio/takes/2026", "tts", "beatrice-catalogue/art/sub", "private"}) {
      fs::create_directories(app_data_ / dir);
    }
    for (const char* file : {"studio/takes/2026/take.wav", "tts/speech.wav", "beatrice-catalogue/art/voice.png",
                             "beatrice-catalogue/art/sub/nested.png", "private/settings.json"}) {
      std::ofstream(app_data_ / file) << "bytes of " << file;
    }
    // Lies inside the studio by name, but resolves to the private file.
    fs::create_symlink(app_data_ / "private/settings.json", app_data_ / "studio/settings-link.wav");
    // Here a parent folder is the link, so checking only the last component of a path would miss
    // it.
    fs::create_symlink(app_data_ / "private", app_data_ / "tts/private-dir");
    // By name this sits directly in the art folder, where images are served, but its target is one
    // level deeper, which the pattern excludes.
    fs::create_symlink(app_data_ / "beatrice-catalogue/art/sub/nested.png", app_data_ / "beatrice-catalogue/art/flat.png");
    // The reverse case: the link lies outside the scope and its target inside, so it is served.
    fs::create_symlink(app_data_ / "tts/speech.wav", app_data_ / "private/into-scope.wav");
    // A plain blocking open of a pipe for reading waits for a writer, and none ever comes here, so
    // the refusal must also happen without hanging.
    ASSERT_EQ(::mkfifo((app_data_ / "studio/pipe.wav").c_str(), 0600), 0);
    // The caller's roaming folder reached through a link: scope roots are resolved too.
    fs::create_symlink(app_data_, root_ / "linked-app-data");
  }
  void TearDown() override { fs::remove_all(root_); }

  AssetScope scope(const fs::path& app_data) const {
    return AssetScope(build_application_context().security.asset_scope, app_data);
  }

  // The URL path an asset URL carries for `file`: "/" and the percent-encoded absolute path.
  static std::string url_path(const fs::path& file) {
    std::string out = "/";
    // The bytes are taken as unsigned because isalnum is undefined for negative values, which
    // bytes above 127 could give as plain char. Slashes are escaped too: "/tmp/a" becomes
    // "/%2Ftmp%2Fa".
    for (unsigned char c : file.string()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the terminating NUL.
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        out += escape;
      }
    }
    return out;
  }

  fs::path root_;
  fs::path app_data_;
};

TEST_F(AssetScopeTest, ServesOnlyRegularFilesWhoseRealPathIsInScope) {
  struct Case {
    std::string_view name;
    std::string_view file;
    bool served;
  };
  // The dot-dot case reaches open_asset unresolved, since joining paths does not normalise them
  // and the encoder leaves dots alone.
  const Case cases[] = {
      {"studio recording in a subfolder", "studio/takes/2026/take.wav", true},
      {"speech file", "tts/speech.wav", true},
      {"art image directly in the art folder", "beatrice-catalogue/art/voice.png", true},
      {"art image in a subfolder", "beatrice-catalogue/art/sub/nested.png", false},
      {"file outside every scope", "private/settings.json", false},
      {"link in the studio to a private file", "studio/settings-link.wav", false},
      {"file reached through a linked folder", "tts/private-dir/settings.json", false},
      {"art link to a nested image", "beatrice-catalogue/art/flat.png", false},
      {"link from outside to a file in scope", "private/into-scope.wav", true},
      {"dot-dot out of the studio", "studio/../private/settings.json", false},
      {"a folder", "studio/takes", false},
      {"a named pipe", "studio/pipe.wav", false},
      {"missing file", "studio/missing.wav", false},
  };
  // Each case runs with the folder's real path and again through a link to it, and the answers
  // must be the same.
  for (const fs::path& app_data : {app_data_, root_ / "linked-app-data"}) {
    const auto allowed = scope(app_data);
    for (const auto& c : cases) {
      SCOPED_TRACE(app_data.string() + ": " + std::string(c.name));
      auto file = open_asset(allowed, url_path(app_data / c.file));
      EXPECT_EQ(file.has_value(), c.served) << (file ? "" : file.error().text());
      if (file) {
        EXPECT_TRUE(file->fd.is_open());
        // The size is compared with that of the resolved file, so a served link must report its
        // target's size and not its own.
        EXPECT_EQ(file->size, fs::file_size(file->real_path));
      }
    }
  }
}

// The first two cases only append to a path that the last check shows to be served, so their
// refusal can come from nothing but the suffix.
TEST_F(AssetScopeTest, RefusesMalformedPaths) {
  const auto allowed = scope(app_data_);
  const std::string take = url_path(app_data_ / "studio/takes/2026/take.wav");
  struct Case {
    std::string_view name;
    std::string path;
  };
  const Case cases[] = {
      {"NUL byte", take + "%00.png"},
      {"malformed escape", take + "%G1"},
      {"relative path", "/studio%2Ftakes%2F2026%2Ftake.wav"},
      {"empty", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open_asset(allowed, c.path).has_value());
  }
  EXPECT_TRUE(open_asset(allowed, take).has_value());
}


// A scope folder that is a link: to "/" or to a folder outside the profile (the home folder, say)
// it widens nothing, whether it was a link when the scope was made or became one later; to a folder
// inside the profile it serves that folder.
TEST(AssetScopeLinkedFolders, NeverServeOutsideTheProfile) {
  const fs::path root = fs::temp_directory_path() / ("kivo-asset-links-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path home = root / "home";
  const fs::path app_data = home / ".local/share/daze.marlquist.app";
  fs::create_directories(home / ".ssh");
  fs::create_directories(app_data / "kept-takes");
  std::ofstream(home / ".ssh/id_ed25519") << "secret key";
  std::ofstream(app_data / "kept-takes/take.wav") << "take";
  std::ofstream(app_data / "settings.json") << "{}";
  // Taken by value, as the context it comes from is a temporary.
  const auto patterns = build_application_context().security.asset_scope;
  struct Case {
    std::string_view name;
    fs::path studio_target;  // what $APPDATA/studio links to; empty: made a link only after the scope
    fs::path file;           // the file asked for, through the link
    bool served;
  };
  const Case cases[] = {
      {"studio linked to the root folder", "/", "/etc/passwd", false},
      {"studio linked to the root folder, proc", "/", "/proc/self/environ", false},
      {"studio linked to the home folder", home, ".ssh/id_ed25519", false},
      {"studio linked to the profile itself", app_data, "settings.json", false},
      {"studio linked to a folder inside the profile", app_data / "kept-takes", "take.wav", true},
      {"studio made a link to the home folder after the scope", {}, ".ssh/id_ed25519", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const fs::path studio = app_data / "studio";
    // Removes the link itself and leaves its target untouched; in the first round there is nothing
    // to remove, which is no error.
    fs::remove(studio);
    std::optional<AssetScope> scope;
    // The order is the point of this branch: the scope is made while the studio folder does not
    // exist, and the link appears only afterwards. A scope that trusted its earlier view of the
    // folder would then serve the home folder.
    if (c.studio_target.empty()) {
      scope.emplace(patterns, app_data);
      fs::create_directory_symlink(home, studio);
    } else {
      fs::create_directory_symlink(c.studio_target, studio);
      scope.emplace(patterns, app_data);
    }
    // Joining with an absolute right-hand path would drop the studio part, so the root is taken
    // off first: "/etc/passwd" is asked for as studio/etc/passwd.
    const fs::path asked = c.file.is_absolute() ? studio / c.file.relative_path() : studio / c.file;
    std::string path = "/";
    // Escapes every byte, even letters, so "a" is sent as "%61"; the decoded path is the same.
    for (unsigned char ch : asked.string()) path += fmt::format("%{:02X}", ch);
    auto file = open_asset(*scope, path);
    EXPECT_EQ(file.has_value(), c.served) << (file ? file->real_path.string() : file.error().text());
  }
  // Links met on the way are deleted without being followed, so their targets outside this folder
  // are not touched.
  fs::remove_all(root);
}

}  // namespace
}  // namespace kivo::app::asset_scope_test
