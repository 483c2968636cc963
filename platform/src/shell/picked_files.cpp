#include "platform/picked_files.h"

#include <mutex>
#include <set>
#include <utility>

namespace kivo::platform {
namespace {

struct PickedFiles {
  std::mutex mutex;
  std::set<std::pair<std::filesystem::path, PickedFor>> picked;
};

PickedFiles& picked_files() {
  static PickedFiles files;
  return files;
}

}  // namespace

void remember_picked_file(const std::filesystem::path& path, PickedFor use) {
  if (!path.is_absolute()) return;
  auto& files = picked_files();
  std::lock_guard lock(files.mutex);
  files.picked.emplace(path.lexically_normal(), use);
}

bool was_picked(const std::filesystem::path& path, PickedFor use) {
  if (!path.is_absolute()) return false;
  const auto normal = path.lexically_normal();
  auto& files = picked_files();
  std::lock_guard lock(files.mutex);
  if (files.picked.contains({normal, use})) return true;
  return use == PickedFor::kReading && normal.has_parent_path() &&
         files.picked.contains({normal.parent_path(), PickedFor::kReading});
}

}  // namespace kivo::platform
