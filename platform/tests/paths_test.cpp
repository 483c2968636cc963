/*
 * Checks how the program's folders are derived from an environment passed in as plain values, so
 * most cases need neither real variables nor real folders. Each data folder comes from its XDG
 * variable, else from the home folder, else it is unknown. The resource folder depends on the
 * executable's path alone. A last test builds the paths from the running process.
 */
#include "platform/paths.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kivo::platform::paths_test {
namespace {

using std::filesystem::path;

// Turns a missing folder into a word, so that one string comparison covers both outcomes.
std::string shown(const std::optional<path>& folder) { return folder ? folder->string() : "unknown"; }

TEST(Paths, XdgVariablesThenHomeThenUnknown) {
  struct Case {
    const char* name;
    PathEnvironment environment;
    std::string roaming, local, config, runtime;
  };
  // Each environment lists home, data, state, config, runtime and executable, in that order. The
  // runtime folder is the odd one out: when set it is used as it is, without the application's
  // subfolder, and otherwise it falls back to the local state folder.
  const Case cases[] = {
      {"XDG variables set",
       {"/home/u", "/x/data", "/x/state", "/x/config", "/run/user/1", "/opt/kivo/bin/kivo-daze"},
       "/x/data/daze.marlquist.app", "/x/state/daze.marlquist.app", "/x/config/daze.marlquist.app", "/run/user/1"},
      {"home fallbacks",
       {"/home/u", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/usr/bin/kivo-daze"},
       "/home/u/.local/share/daze.marlquist.app", "/home/u/.local/state/daze.marlquist.app",
       "/home/u/.config/daze.marlquist.app", "/home/u/.local/state/daze.marlquist.app"},
      {"empty and relative variables count as unset",
       {"/home/u", "", "rel/state", std::nullopt, "", "/usr/bin/kivo-daze"},
       "/home/u/.local/share/daze.marlquist.app", "/home/u/.local/state/daze.marlquist.app",
       "/home/u/.config/daze.marlquist.app", "/home/u/.local/state/daze.marlquist.app"},
      {"neither", {std::nullopt, std::nullopt, "", "relative", std::nullopt, "/usr/bin/kivo-daze"}, "unknown",
       "unknown", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Paths paths(c.environment);
    EXPECT_EQ(shown(paths.roaming_data_dir()), c.roaming);
    EXPECT_EQ(shown(paths.local_state_dir()), c.local);
    EXPECT_EQ(shown(paths.config_dir()), c.config);
    EXPECT_EQ(shown(paths.runtime_dir()), c.runtime);
  }
}

TEST(Paths, ResourcesLieUnderTheExecutablesPrefix) {
  const auto at = [](const char* executable) {
    PathEnvironment environment;
    environment.executable = executable;
    return Paths(environment).resource_dir();
  };
  // The file name and its folder are dropped and share/kivo-daze is appended, whatever that folder
  // is called: /src/build/app/kivo-daze gives /src/build/share/kivo-daze.
  EXPECT_EQ(at("/usr/bin/kivo-daze"), path("/usr/share/kivo-daze"));
  EXPECT_EQ(at("/src/build/app/kivo-daze"), path("/src/build/share/kivo-daze"));
}

TEST(Paths, FromProcessFindsTheRunningExecutable) {
  const Paths paths = Paths::from_process();
  // Where the test binary lies depends on the build, so only the last part and absoluteness are
  // checked.
  EXPECT_EQ(paths.resource_dir().filename(), "kivo-daze");
  EXPECT_TRUE(paths.resource_dir().is_absolute());
}

}  // namespace
}  // namespace kivo::platform::paths_test
