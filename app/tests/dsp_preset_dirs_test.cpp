/*
 * Checks how the preset folders are derived from a set of platform paths, one environment
 * variable, the working folder and the build kind. The fixture moves each test into a fresh
 * working folder with the variable unset, and its gate counts song loads. A test then calls
 * resolve() and compares the returned folders, switch values and load count. The environment,
 * working folder and both switches belong to the whole process, so they are put back after use and
 * these tests must not share a process in parallel.
 */
#include "app/presets/preset_library/dsp_preset_dirs.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/presets/songs/user_song_store.h"
#include "config_test_support.h"

namespace kivo::app::dsp_preset_dirs_test {
namespace {
namespace fs = std::filesystem;

// Sets or clears KIVORVC_PRESETS_DIR for one test and restores the previous state.
class PresetsDirVariable {
 public:
  PresetsDirVariable() {
    // Copied before the unsetenv, since the pointer from getenv may not outlive a change to the
    // environment.
    if (const char* value = std::getenv(kName)) saved_ = value;
    ::unsetenv(kName);
  }
  ~PresetsDirVariable() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  void set(const std::string& value) { ::setenv(kName, value.c_str(), 1); }

 private:
  static constexpr const char* kName = "KIVORVC_PRESETS_DIR";
  // The optional keeps "was unset" apart from "was set to an empty value", so either state comes
  // back as it was.
  std::optional<std::string> saved_;
};

class DspPresetDirs : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    previous_working_ = fs::current_path();
    working_ = folder_ / "work";
    fs::create_directories(working_);
    fs::current_path(working_);
  }
  void TearDown() override {
    // Leave the temp folder before the base class tears it down, or the process would stand in a
    // folder that may be gone.
    fs::current_path(previous_working_);
    TempFolderTest::TearDown();
  }

  fs::path make_dir(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }

  base::Result<app::DspPresetDirs> resolve(bool development = false) {
    return resolve_dsp_preset_dirs(testing::paths_under(folder_),
                                   DspPresetDirOptions{.development_build = development, .songs_gate = &gate_});
  }

  // These repeat the layout that testing::paths_under gives for folder_, so the two must change
  // together.
  fs::path app_data() const { return folder_ / "data" / "daze.marlquist.app"; }
  fs::path exe_dir() const { return folder_ / "bin"; }
  fs::path resources() const { return folder_ / "share" / "kivo-daze" / "presets"; }

  PresetsDirVariable variable_;
  std::atomic<int> song_loads_{0};
  // The callback writes to song_loads_ through this, so the counter is declared first and outlives
  // the gate.
  UserSongsGate gate_{[this](const platform::Paths&) { ++song_loads_; }};
  fs::path previous_working_;
  fs::path working_;
};

TEST_F(DspPresetDirs, DerivesTheUserFoldersFromAppData) {
  auto dirs = resolve();
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->user_dir, app_data() / "dsp-presets" / "v1");
  EXPECT_EQ(dirs->tombstones_dir, app_data() / "dsp-presets" / "tombstones");
  EXPECT_EQ(dirs->legacy_dirs, std::vector<fs::path>{app_data() / "presets"});
  EXPECT_TRUE(dirs->factory_dirs.empty());
  // The folders are named, not created: resolving must leave the disk as it was.
  EXPECT_FALSE(fs::exists(app_data()));
  EXPECT_EQ(song_loads_.load(), 1);
}

TEST_F(DspPresetDirs, FindsTheFactoryFolderByTheFirstRuleThatHolds) {
  struct Case {
    std::string name;
    std::vector<fs::path> folders;  // created before the call
    std::optional<std::string> variable;
    bool development = false;
    std::optional<fs::path> want;  // none: no factory folder
  };
  const fs::path exe = exe_dir();
  // Most cases create two candidates to fix which one wins. With presets in both the working
  // folder and the resource folder, a release build takes the resource folder and a development
  // build the working one.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, std::nullopt, false, std::nullopt},
      {"variable missing, exe-relative taken", {exe / "presets"}, folder_ / "missing", false, exe / "presets"},
      {"variable names an existing folder", {folder_ / "mine", exe / "presets"}, (folder_ / "mine").string(), false,
       folder_ / "mine"},
      {"relative variable stays relative", {working_ / "rel"}, "rel", false, fs::path("rel")},
      {"exe presets before resources/presets", {exe / "presets", exe / "resources" / "presets"}, std::nullopt, false,
       exe / "presets"},
      {"exe ../Resources/presets", {folder_ / "Resources" / "presets"}, std::nullopt, false,
       folder_ / "Resources" / "presets"},
      {"exe resources/presets", {exe / "resources" / "presets"}, std::nullopt, false, exe / "resources" / "presets"},
      {"resource folder", {resources()}, std::nullopt, false, resources()},
      {"working-folder presets ignored in release builds", {working_ / "presets", resources()}, std::nullopt, false,
       resources()},
      {"working-folder presets in development builds", {working_ / "presets", resources()}, std::nullopt, true,
       working_ / "presets"},
      {"development ../presets first", {folder_ / "presets", working_ / "presets"}, std::nullopt, true,
       folder_ / "presets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& created : c.folders) make_dir(created);
    // An earlier case may have left the variable set, and variable_ restores it no sooner than the
    // end of the test, so the case sets or clears it here.
    if (c.variable) {
      variable_.set(*c.variable);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    auto dirs = resolve(c.development);
    ASSERT_TRUE(dirs.has_value());
    if (c.want) {
      ASSERT_EQ(dirs->factory_dirs.size(), 1u);
      // Paths compare by their text. A result of bin/../Resources/presets would fail against
      // Resources/presets, while "rel" must come back without being made absolute.
      EXPECT_EQ(dirs->factory_dirs.front(), *c.want);
    } else {
      EXPECT_TRUE(dirs->factory_dirs.empty());
    }
    // Removed so that a folder from this case cannot win in the next one.
    for (const fs::path& created : c.folders) fs::remove_all(created);
  }
}

// Existence is enough for the variable's path; it need not be a directory.
TEST_F(DspPresetDirs, AFileNamedByTheVariableIsTakenAsTheFolder) {
  std::ofstream(folder_ / "file.json") << "{}";
  variable_.set((folder_ / "file.json").string());
  auto dirs = resolve();
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->factory_dirs, std::vector<fs::path>{folder_ / "file.json"});
}

TEST_F(DspPresetDirs, NeverTakesTheOlderUserFolderAsFactoryFolder) {
  make_dir(app_data() / "presets");
  fs::create_directory_symlink(app_data() / "presets", folder_ / "link");
  // One folder in three spellings: plain, through "..", and through a symlink. A text comparison
  // would catch just the first. No other candidate exists, so the expected list is empty.
  const std::vector<std::string> spellings = {(app_data() / "presets").string(),
                                              (app_data() / "presets" / ".." / "presets").string(),
                                              (folder_ / "link").string()};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    variable_.set(spelling);
    auto dirs = resolve();
    ASSERT_TRUE(dirs.has_value());
    EXPECT_TRUE(dirs->factory_dirs.empty());
  }
}

TEST_F(DspPresetDirs, CopiesBothSwitchesAtTheCall) {
  auto& graph = dsp_graph_engine_switch();
  auto& updates = dsp_voice_updates_switch();
  const bool graph_before = graph.load();
  const bool updates_before = updates.load();
  graph = false;
  updates = true;
  auto first = resolve();
  graph = true;
  updates = false;
  auto second = resolve();
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would see the changed switches.
  graph = graph_before;
  updates = updates_before;
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->graph_engine_enabled);
  EXPECT_TRUE(first->voice_updates_enabled);
  EXPECT_TRUE(second->graph_engine_enabled);
  EXPECT_FALSE(second->voice_updates_enabled);
}

TEST_F(DspPresetDirs, WithoutAppDataFailsAndLoadsNoSongs) {
  platform::PathEnvironment environment;
  environment.executable = folder_ / "bin" / "kivo-daze";
  const platform::Paths paths(environment);
  auto dirs = resolve_dsp_preset_dirs(paths, DspPresetDirOptions{.development_build = false, .songs_gate = &gate_});
  ASSERT_FALSE(dirs.has_value());
  EXPECT_TRUE(dirs.error().message.starts_with("Failed to get app data directory: ")) << dirs.error().message;
  // The missing app data folder must be detected before the gate is entered.
  EXPECT_EQ(song_loads_.load(), 0);
}

TEST_F(DspPresetDirs, ConcurrentFirstCallersLoadTheSongsOnce) {
  std::atomic<bool> release{false};
  std::atomic<int> loads{0};
  std::atomic<int> finished_before_release{0};
  // The loader spins until release is set, which holds the first caller inside the gate while the
  // others arrive.
  UserSongsGate gate{[&](const platform::Paths&) {
    while (!release.load()) std::this_thread::yield();
    ++loads;
  }};
  const platform::Paths paths = testing::paths_under(folder_);
  std::vector<std::jthread> callers;
  for (int index = 0; index < 4; ++index) {
    callers.emplace_back([&] {
      auto dirs = resolve_dsp_preset_dirs(paths, DspPresetDirOptions{.development_build = false, .songs_gate = &gate});
      // A caller that returns while the songs are still loading would be counted here; waiting
      // callers are not.
      if (!release.load()) ++finished_before_release;
      EXPECT_TRUE(dirs.has_value());
    });
  }
  std::this_thread::yield();
  release = true;
  // Destroying the jthreads joins them, so the counters are final and nothing still refers to the
  // locals captured by reference.
  callers.clear();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(finished_before_release.load(), 0);
  auto later = resolve_dsp_preset_dirs(paths, DspPresetDirOptions{.development_build = false, .songs_gate = &gate});
  EXPECT_TRUE(later.has_value());
  EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace kivo::app::dsp_preset_dirs_test
