#include "app/shell/entry/uninstall_hook.h"

#include <algorithm>

#include "kivo-base/files.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

constexpr int kDone = 0;
constexpr int kNotDone = 1;
constexpr std::size_t kMaxAppVersionLength = 32;

bool version_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '+';
}

}  // namespace

bool uninstall_record_acceptable(const StartupStateRecord& record) {
  return (record.schema_version == 2 || record.schema_version == 3) && parse_startup_milestone(record.stage) &&
         !record.app_version.empty() && record.app_version.size() <= kMaxAppVersionLength &&
         std::ranges::all_of(record.app_version, version_character);
}

int record_uninstall_startup_context(const std::optional<std::filesystem::path>& state_file,
                                     const std::optional<std::filesystem::path>& registry_file) {
  if (!state_file || !registry_file) return kNotDone;
  const auto bytes = base::read_file_capped(*state_file, kStartupStateMaxBytes);
  if (!bytes) return kNotDone;
  const auto record = parse_startup_state(*bytes);
  if (!record || !uninstall_record_acceptable(*record)) return kNotDone;
  const auto written = platform::update_registry(*registry_file, [&](platform::RegistryValues& values) {
    values[std::string(kUninstallStartupStageValue)] = platform::RegistryValue{record->stage};
  });
  return written ? kDone : kNotDone;
}

int record_uninstall_startup_context() {
  return record_uninstall_startup_context(startup_state_path(),
                                          platform::app_registry_path(platform::Paths::from_process()));
}

}  // namespace kivo::app
