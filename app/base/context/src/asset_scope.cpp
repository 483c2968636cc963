/*
 * Decides which files on disk may be served as assets, and opens them. Permission comes from two
 * sources: the patterns given to an AssetScope, each turned into a resolved root folder with a
 * remaining glob, and a process-wide list of folders that allow_asset_folder extends at run time.
 * open_asset decodes the URL path, resolves links, asks the scope, opens the file and asks again
 * about the descriptor it got. Comparisons work on real paths, so callers of allows must resolve
 * links first. The mutex guards the folder list alone.
 */
#include "app/base/context/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kivo-base/log.h"

#include "app/base/context/embedded_files.h"

namespace kivo::app::context {
namespace {

// Patterns that do not start with this variable are skipped without a message.
constexpr std::string_view kAppDataVariable = "$APPDATA";

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and leading, doubled or trailing slashes
// make no difference. The views point into the argument's characters, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool has_glob(std::string_view component) { return component.find_first_of("*?") != std::string_view::npos; }

// "*" any run of characters, "?" one character, anything else itself.
bool component_matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    // Tries every length for the "*", from nothing to the whole rest of the name. For "*.png"
    // against "a.png", skipping one character leaves ".png" on both sides, which matches.
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (component_matches(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern.front() != '?' && pattern.front() != name.front()) return false;
  return component_matches(pattern.substr(1), name.substr(1));
}

bool components_match(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    for (std::size_t skip = 0; skip <= path.size(); ++skip) {
      if (components_match(pattern.subspan(1), path.subspan(skip))) return true;
    }
    return false;
  }
  if (path.empty() || !component_matches(pattern.front(), path.front())) return false;
  return components_match(pattern.subspan(1), path.subspan(1));
}

// The real path of an open descriptor, as the kernel knows it.
std::optional<std::filesystem::path> real_path_of(int fd) {
  // Reads the link the kernel keeps for the descriptor, which describes the file actually opened
  // whatever has since happened to the path used to open it.
  std::error_code error;
  auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), error);
  if (error) return std::nullopt;
  return path;
}

// Must be held for each access to the list below, as folders may be added while requests are being
// checked.
std::mutex& allowed_folders_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::filesystem::path>& allowed_folders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

// Compares the direct parent only, so a file in a subfolder of an allowed folder is not covered.
bool in_allowed_folder(const std::filesystem::path& real_path) {
  std::lock_guard lock(allowed_folders_mutex());
  return std::ranges::find(allowed_folders(), real_path.parent_path()) != allowed_folders().end();
}

// Whether `path` lies below `folder`, not at it (both absolute and resolved).
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Compares whole components: "/a/bc" relative to "/a/b" is "../bc" and so is not below it,
  // though the text starts the same. Equal paths give ".", which is refused as well.
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

const std::shared_ptr<spdlog::logger>& asset_scope_log() {
  static const auto logger = base::logger("app.asset_scope");
  return logger;
}

}  // namespace

// Adds a folder for the rest of the process; nothing here takes one out again. Adding the same
// folder twice has no further effect.
base::Result<void> allow_asset_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return base::fail(fmt::format("the folder {} is not an absolute path", folder.string()));
  std::error_code error;
  const auto canonical = std::filesystem::canonical(folder, error);
  if (error) return base::fail(fmt::format("the folder {} cannot be resolved: {}", folder.string(), error.message()));
  // The path must already be its own resolved form, so a folder reached through a link is refused
  // rather than replaced by its target. A trailing slash also makes the two paths differ.
  if (canonical != folder.lexically_normal() || !std::filesystem::is_directory(canonical, error)) {
    return base::fail(fmt::format("{} is not a folder of its own real path", folder.string()));
  }
  std::lock_guard lock(allowed_folders_mutex());
  if (std::ranges::find(allowed_folders(), canonical) == allowed_folders().end()) allowed_folders().push_back(canonical);
  return {};
}

bool glob_matches(std::string_view pattern, std::string_view path) {
  const auto pattern_parts = split_components(pattern);
  const auto path_parts = split_components(path);
  return components_match(pattern_parts, path_parts);
}

// An unresolvable data folder leaves the scope without roots, so only folders added by
// allow_asset_folder can then be served.
AssetScope::AssetScope(const std::vector<std::string>& patterns, const std::filesystem::path& app_data_dir) {
  std::error_code error;
  const auto profile = std::filesystem::weakly_canonical(app_data_dir, error);
  if (error || !profile.is_absolute()) {
    asset_scope_log()->warn("asset scope disabled: the folder {} cannot be resolved", app_data_dir.string());
    return;
  }
  for (const auto& pattern : patterns) {
    std::string_view rest = pattern;
    if (!rest.starts_with(kAppDataVariable)) continue;
    rest.remove_prefix(kAppDataVariable.size());
    // The root: "$APPDATA" and the pattern's leading literal components, resolved as files are.
    std::filesystem::path root = app_data_dir;
    Root entry;
    const auto parts = split_components(rest);
    std::size_t literal = 0;
    while (literal < parts.size() && !has_glob(parts[literal])) root /= std::string(parts[literal++]);
    // Works for a folder that does not exist yet: the existing leading part is resolved and the
    // rest is kept as written.
    entry.folder = std::filesystem::weakly_canonical(root, error);
    // Without this check, a link inside the data folder, or a ".." in a pattern, could make a root
    // of some unrelated folder.
    if (error || !lies_below(entry.folder, profile)) {
      asset_scope_log()->warn("asset scope folder {} left out: it resolves outside {}", root.string(), profile.string());
      continue;
    }
    for (std::size_t i = literal; i < parts.size(); ++i) entry.glob.emplace_back(parts[i]);
    roots_.push_back(std::move(entry));
  }
}

bool AssetScope::allows(const std::filesystem::path& real_path) const {
  if (!real_path.is_absolute()) return false;
  if (in_allowed_folder(real_path)) return true;
  for (const auto& root : roots_) {
    const auto relative = real_path.lexically_relative(root.folder);
    // A first component of ".." means the file lies outside this root, which leaves the next root
    // to be tried.
    if (relative.empty() || *relative.begin() == "..") continue;
    const std::string relative_text = relative.generic_string();
    const auto path_parts = split_components(relative_text == "." ? "" : relative_text);
    std::vector<std::string_view> glob(root.glob.begin(), root.glob.end());
    if (components_match(glob, path_parts)) return true;
  }
  return false;
}

base::Result<AssetFile> open_asset(const AssetScope& scope, std::string_view url_path) {
  // Removes one slash, the separator after the host. The file's own leading slash must still
  // follow, escaped or not: "/%2Fhome%2Fa.png" decodes to "/home/a.png".
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  auto decoded = percent_decode(url_path);
  if (!decoded) return base::fail("asset path has a malformed escape");
  // System calls stop at a NUL, so the path opened would otherwise be shorter than the path
  // checked.
  if (decoded->find('\0') != std::string::npos) return base::fail("asset path contains a NUL byte");
  const std::filesystem::path requested(*decoded);
  if (!requested.is_absolute()) return base::fail("asset path is not absolute");

  // Checked before opening, so that no device or pipe outside the scope is ever opened...
  std::error_code error;
  const auto resolved = std::filesystem::canonical(requested, error);
  if (error) return base::fail(fmt::format("asset not found: {}", error.message()));
  if (!scope.allows(resolved)) return base::fail("asset path is outside the asset scope");
  // ...and again on what was opened, in case a component was swapped for a link in between.
  AssetFile file;
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  file.fd = base::UniqueFd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd.is_open()) return base::fail(fmt::format("asset cannot be opened: {}", std::strerror(errno)));
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return base::fail("asset is not a regular file");
  auto opened = real_path_of(file.fd.get());
  if (!opened || !scope.allows(*opened)) return base::fail("asset path is outside the asset scope");
  // The flag was needed for the open only; clearing it hands the caller an ordinary blocking
  // descriptor.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Size and path both come from the open descriptor, so they describe the file that will be read.
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.real_path = std::move(*opened);
  return file;
}

}  // namespace kivo::app::context
