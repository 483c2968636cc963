#pragma once
// The main window keeps two web view profiles: the normal one in the local data folder and a
// separate one, its "WebView2Software" folder, used while the window renders in software. The
// front end keeps its settings in local storage inside the profile, so each time the main window
// is built the profile of the current rendering mode gets the other profile's local storage when
// that is newer.
//
//   const auto folder = kivo::app::choose_webview_data_folder(local_data_dir, launch_mode());
//
// Only the top level of the local-storage folder takes part; the database's "LOCK" file is never
// copied and never counts for the newest time; symbolic links are neither copied nor timed. A
// source above 64 MiB is not copied. A copy is built in a work folder beside the destination and
// put in its place only when every file copied; nothing here fails outward.
//
// Runs on the thread that builds the main window, under the main-window lock.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/base/logging/launch_mode.h"

namespace kivo::app {

inline constexpr std::uint64_t kMaxLocalStorageCopyBytes = 64ULL * 1024 * 1024;
inline constexpr std::string_view kSoftwareProfileFolder = "WebView2Software";

// Where WebKitGTK keeps local storage under a profile folder (the web view's user-data folder).
std::filesystem::path local_storage_path(const std::filesystem::path& user_data_dir);

// The newest last-write time of the folder's plain files other than "LOCK"; none when there is
// none or the folder cannot be listed.
std::optional<std::filesystem::file_time_type> newest_local_storage_time(const std::filesystem::path& folder);

// Copies the source profile's local storage into the destination profile when it is newer.
void carry_over_local_storage(const std::filesystem::path& destination, const std::filesystem::path& source);

// The profile folder for a window built now (carrying local storage over first): the software
// one when `mode` renders in software, else the normal one. None when the local data folder is
// unknown.
std::optional<std::filesystem::path> choose_webview_data_folder(
    const std::optional<std::filesystem::path>& local_data_dir, const LaunchMode& mode);

}  // namespace kivo::app
