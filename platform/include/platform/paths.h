#pragma once
// The program's folders, from one place so that tests can point every one of them elsewhere.
//
//   auto paths = kivo::platform::Paths::from_process();
//   if (auto roaming = paths.roaming_data_dir()) load(*roaming / "voices.json");
//
//   roaming data   $XDG_DATA_HOME/daze.marlquist.app   (else $HOME/.local/share/daze.marlquist.app)
//                  settings, voices, models, presets, soundboard, studio
//   local state    $XDG_STATE_HOME/daze.marlquist.app  (else $HOME/.local/state/daze.marlquist.app)
//                  logs, start-up records, installer work folders
//   config         $XDG_CONFIG_HOME/daze.marlquist.app (else $HOME/.config/daze.marlquist.app)
//                  the typed registry store
//   runtime        $XDG_RUNTIME_DIR, else the local state folder: instance lock and socket
//   resources      share/kivo-daze under the executable's prefix (<prefix>/bin/kivo-daze gives
//                  <prefix>/share/kivo-daze; build/app/kivo-daze gives build/share/kivo-daze)
//
// As the XDG Base Directory rules say, a variable that is unset, empty or not absolute counts as
// unset. A folder whose variable and $HOME are both unusable is unknown (none). Paths itself
// creates nothing; callers create what they write into with kivo::base::create_own_folders, and
// prepare_own_folders makes the three folders of the program's own at the start.
//
// A plain value, read once from the environment; any thread may use it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

inline constexpr std::string_view kBundleIdentifier = "daze.marlquist.app";

// What the folders are derived from; tests fill it with temporary folders.
struct PathEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_runtime_dir;
  std::filesystem::path executable;  // the running program's file
};

class Paths {
 public:
  explicit Paths(PathEnvironment environment) : environment_(std::move(environment)) {}
  // The process's environment variables and /proc/self/exe.
  static Paths from_process();

  std::optional<std::filesystem::path> roaming_data_dir() const;
  std::optional<std::filesystem::path> local_state_dir() const;
  std::optional<std::filesystem::path> config_dir() const;
  std::optional<std::filesystem::path> runtime_dir() const;
  std::filesystem::path resource_dir() const;
  // The running program's file; empty when unknown.
  const std::filesystem::path& executable() const { return environment_.executable; }

 private:
  std::optional<std::filesystem::path> app_dir(const std::optional<std::string>& xdg_variable,
                                               std::string_view home_fallback) const;

  PathEnvironment environment_;
};

// The roaming data, local state and config folders made private to this user (kivo::base::
// create_own_folders, mode 0700): the missing ones are created, one of this user's that others may
// write is narrowed, one another user owns is refused. One text per refusal or failure,
// "<folder>: <reason>"; empty when all three are fit for use. Blocks on the disk.
std::vector<std::string> prepare_own_folders(const Paths& paths);

}  // namespace kivo::platform
