#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

#include "kivo-base/files.h"


namespace kivo::platform {
namespace {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Unset, empty and relative values are ignored.
std::optional<std::filesystem::path> usable(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

Paths Paths::from_process() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return Paths(PathEnvironment{environment_variable("HOME"), environment_variable("XDG_DATA_HOME"),
                               environment_variable("XDG_STATE_HOME"), environment_variable("XDG_CONFIG_HOME"),
                               environment_variable("XDG_RUNTIME_DIR"), std::move(executable)});
}

std::optional<std::filesystem::path> Paths::app_dir(const std::optional<std::string>& xdg_variable,
                                                    std::string_view home_fallback) const {
  if (auto base = usable(xdg_variable)) return *base / kBundleIdentifier;
  if (auto home = usable(environment_.home)) return *home / home_fallback / kBundleIdentifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> Paths::roaming_data_dir() const {
  return app_dir(environment_.xdg_data_home, ".local/share");
}

std::optional<std::filesystem::path> Paths::local_state_dir() const {
  return app_dir(environment_.xdg_state_home, ".local/state");
}

std::optional<std::filesystem::path> Paths::config_dir() const {
  return app_dir(environment_.xdg_config_home, ".config");
}

std::optional<std::filesystem::path> Paths::runtime_dir() const {
  if (auto runtime = usable(environment_.xdg_runtime_dir)) return runtime;
  return local_state_dir();
}

std::filesystem::path Paths::resource_dir() const {
  return environment_.executable.parent_path().parent_path() / "share" / "kivo-daze";
}

std::vector<std::string> prepare_own_folders(const Paths& paths) {
  std::vector<std::string> problems;
  for (const auto& folder : {paths.roaming_data_dir(), paths.local_state_dir(), paths.config_dir()}) {
    if (!folder) continue;
    std::error_code error;
    if (!base::create_own_folders(*folder, error)) problems.push_back(folder->string() + ": " + error.message());
  }
  return problems;
}

}  // namespace kivo::platform
