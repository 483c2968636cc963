/*
 * Keeps one process-wide setup behind a mutex and answers from it which clock and folder the
 * records use. Configuring overwrites the whole setup, and the two getters read it under the same
 * lock. The file replacement uses none of that state.
 */
#include "app/base/logging/startup_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "app/base/logging/file_logging.h"
#include "kivo-base/clock.h"
#include "kivo-base/unique_fd.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

struct Setup {
  std::mutex lock;
  bool configured = false;
  StartupRecordsSetup value;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

}  // namespace

void configure_startup_records(const StartupRecordsSetup& records) {
  auto& s = setup();
  std::lock_guard guard(s.lock);
  s.value = records;
  s.configured = true;
}

const base::Clock& startup_clock() {
  auto& s = setup();
  std::lock_guard guard(s.lock);
  return s.value.clock != nullptr ? *s.value.clock : base::real_clock();
}

std::optional<std::filesystem::path> startup_logs_folder() {
  auto& s = setup();
  {
    std::lock_guard guard(s.lock);
    // A configured setup without a folder returns none here instead of falling through to the
    // process's folder, which is how a caller turns the records off.
    if (s.configured) return s.value.logs_folder;
  }
  auto folder = log_folder(platform::Paths::from_process());
  if (!folder) return std::nullopt;
  return *folder;
}

bool replace_file_unsynced(const std::filesystem::path& file, const std::filesystem::path& temporary,
                           std::string_view bytes) {
  {
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.is_open()) return false;
    if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    // The close is checked before the rename because a write error may surface only here.
    if (fd.close() != 0) return false;
  }
  std::error_code failed;
  std::filesystem::rename(temporary, file, failed);
  return !failed;
}

}  // namespace kivo::app
