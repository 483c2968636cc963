/*
 * Picks the web view profile folder for the rendering mode of a new main window and first brings
 * the other profile's local storage across when that is newer. Control runs from
 * choose_webview_data_folder to carry_over_local_storage, which compares the newest file times of
 * both sides, weighs the source and copies it into a work folder. replace_folder then swaps that
 * folder in by renaming, so a half-made copy never takes the destination's name. Errors end the
 * carry-over quietly, and the chosen folder is returned either way.
 */
#include "app/shell/window_lifecycle/webview_data_folder.h"

#include <system_error>

#include "kivo-base/files.h"

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLockFile = "LOCK";

// Looks at the entry itself and not at a link's target, so a link to a regular file is refused
// too. An entry whose status can't be read counts as not plain.
bool is_plain_entry(const fs::directory_entry& entry) {
  std::error_code error;
  const auto status = entry.symlink_status(error);
  return !error && !fs::is_directory(status) && !fs::is_symlink(status);
}

// Puts `work` in the place of `destination`, keeping the old destination until the new one has
// its name, and putting it back when that fails.
void replace_folder(const fs::path& work, const fs::path& destination) {
  std::error_code error;
  // The old folder stays under the same parent, for example "localstorage.kivo-old" beside
  // "localstorage", so each swap is a rename between siblings.
  const fs::path old = destination.parent_path() / (destination.filename().string() + ".kivo-old");
  // A leftover from an earlier swap would make the rename below fail, since a folder can't be
  // renamed onto one that has files.
  fs::remove_all(old, error);
  const bool had_old = fs::exists(destination, error);
  if (had_old) {
    fs::rename(destination, old, error);
    // The destination still has its name here, so stopping leaves the profile as it was.
    if (error) return;
  }
  fs::rename(work, destination, error);
  if (error) {
    if (had_old) fs::rename(old, destination, error);
    return;
  }
  fs::remove_all(old, error);
}

}  // namespace

fs::path local_storage_path(const fs::path& user_data_dir) {
  // The web view's data manager keeps its web site data under "data" (webview.h); WebKitGTK puts
  // the local storage of every origin in "localstorage" there.
  return user_data_dir / "data" / "localstorage";
}

std::optional<fs::file_time_type> newest_local_storage_time(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::optional<fs::file_time_type> newest;
  for (const auto& entry : entries) {
    if (entry.path().filename() == kLockFile || !is_plain_entry(entry)) continue;
    const auto time = entry.last_write_time(error);
    if (error) continue;
    if (!newest || time > *newest) newest = time;
  }
  return newest;
}

void carry_over_local_storage(const fs::path& destination, const fs::path& source) {
  const fs::path dst = local_storage_path(destination);
  const fs::path src = local_storage_path(source);
  const auto source_time = newest_local_storage_time(src);
  if (!source_time) return;
  // Equal times keep the destination. With the source at 10:05 and the destination at 10:00 the
  // copy goes ahead; with both at 10:05 nothing happens. A destination without dated files always
  // gives way.
  if (const auto destination_time = newest_local_storage_time(dst);
      destination_time && *destination_time >= *source_time) {
    return;
  }
  std::error_code error;
  std::uint64_t total = 0;
  if (fs::directory_iterator entries(src, error); !error) {
    for (const auto& entry : entries) {
      if (!is_plain_entry(entry)) continue;
      total += entry.file_size(error);
      if (error) error.clear();
    }
    // The sum takes in the "LOCK" file although it isn't copied, and a total of exactly the limit
    // still passes.
    if (total > kMaxLocalStorageCopyBytes) return;
  }
  const fs::path work = dst.parent_path() / (dst.filename().string() + ".kivo-copy");
  fs::remove_all(work, error);
  base::create_own_folders(work, error);
  if (error) return;
  // Stays false when the source can't be listed, so an empty work folder doesn't replace the
  // destination.
  bool complete = false;
  if (fs::directory_iterator entries(src, error); !error) {
    complete = true;
    for (const auto& entry : entries) {
      if (entry.path().filename() == kLockFile || !is_plain_entry(entry)) continue;
      const auto time = entry.last_write_time(error);
      const bool timed = !error;
      const fs::path copy = work / entry.path().filename();
      // One failed file gives up the whole copy, because the files belong to one database and a
      // partial set must not be put in place.
      if (!fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing, error) || error) {
        complete = false;
        break;
      }
      // Keeping the source's time makes both sides equal after a copy. With the time of copying
      // instead, the destination would look newer and be carried back at the next change of mode.
      if (timed) fs::last_write_time(copy, time, error);
    }
  }
  if (complete) {
    replace_folder(work, dst);
    return;
  }
  fs::remove_all(work, error);
}

std::optional<fs::path> choose_webview_data_folder(const std::optional<fs::path>& local_data_dir,
                                                   const LaunchMode& mode) {
  if (!local_data_dir) return std::nullopt;
  const fs::path software = *local_data_dir / kSoftwareProfileFolder;
  if (mode.software_rendering) {
    carry_over_local_storage(software, *local_data_dir);
    return software;
  }
  std::error_code error;
  if (fs::exists(software, error)) carry_over_local_storage(*local_data_dir, software);
  return *local_data_dir;
}

}  // namespace kivo::app
