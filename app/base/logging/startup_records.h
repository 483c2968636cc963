#pragma once
// Where the start-up records live and which clock stamps them.
//
// The records (startup-diagnostic.txt, startup-state.json, startup-history.json) lie in the
// "logs" folder of the local state folder. The application run and the tests may point them at
// another folder and another clock before the launch start; until then the real clock and the
// process's folders are used. Configure before other threads use the records.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kivo::base {
class Clock;
}

namespace kivo::app {

struct StartupRecordsSetup {
  const base::Clock* clock = nullptr;               // none: the real clock
  std::optional<std::filesystem::path> logs_folder;  // none: unknown, nothing is written
};

void configure_startup_records(const StartupRecordsSetup& setup);

const base::Clock& startup_clock();
// The logs folder, or none when it cannot be formed.
std::optional<std::filesystem::path> startup_logs_folder();

// Writes `bytes` to `temporary` and renames it over `file`, without syncing: the records guard
// against a crashing process, not a crashing machine, and a stage must stay cheap. Returns
// whether the file was replaced; on failure `file` is unchanged.
bool replace_file_unsynced(const std::filesystem::path& file, const std::filesystem::path& temporary,
                           std::string_view bytes);

}  // namespace kivo::app
