#pragma once
// The asset protocol: local files the page may load, and only from the folders of the scope.
//
//   AssetScope scope(patterns, roaming_dir);                       // "$APPDATA/studio/**", ...
//   auto file = open_asset(scope, "/%2Fhome%2Fu%2F...%2Ftake.wav");  // the URL path of the request
//
// A pattern is "$APPDATA" (the application's roaming data folder), then "/"-separated components:
// literal names, "*" (any run of characters within one component, "?" one character) and "**" (any
// number of components). The leading literal components name the pattern's root folder.
//
// Matching is on real paths: the requested file is opened, its symbolic-link-free path is taken from
// the open descriptor and must lie below a root resolved the same way, with the rest of its
// components matching the pattern's glob. So a symbolic link inside a scope folder cannot widen the
// scope, nor can a file swapped for a link between the check and the open. Only regular files are
// served; paths with a NUL byte or that are not absolute are refused.
//
// Any thread may call these; open_asset blocks briefly on the file system.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app::context {

class AssetScope {
 public:
  // Resolves each pattern's root folder once, here. A root that does not resolve to a folder below
  // the resolved `app_data_dir` (a scope folder that is a link to "/", to the home folder or to the
  // profile itself, say) is left out of
  // the scope, with a warning in the log. A root that does not exist yet keeps its lexical place
  // below the resolved `app_data_dir`, so a link created there later widens nothing.
  AssetScope(const std::vector<std::string>& patterns, const std::filesystem::path& app_data_dir);

  // Whether a file whose real path (absolute, without symbolic links) is `real_path` may be served:
  // it lies below one of the roots resolved at construction and matches that pattern's glob.
  bool allows(const std::filesystem::path& real_path) const;

 private:
  struct Root {
    std::filesystem::path folder;   // resolved, absolute
    std::vector<std::string> glob;  // the pattern's components after its literal ones
  };
  std::vector<Root> roots_;
};

// Adds `folder` (absolute, symbolic-link-free, an existing folder) to the scope of every AssetScope
// of the process, not recursively: the files directly inside it may be served, none below. Refused
// with the reason when `folder` is no such folder.
base::Result<void> allow_asset_folder(const std::filesystem::path& folder);

// Whether the "/"-separated `path` matches the glob `pattern` component by component ("**" any
// number of components, "*" and "?" within one).
bool glob_matches(std::string_view pattern, std::string_view path);

struct AssetFile {
  base::UniqueFd fd;  // open for reading, at offset 0
  std::uint64_t size = 0;
  std::filesystem::path real_path;
};

// Opens the file an asset request names: `url_path` is the request URI's path, "/" followed by the
// percent-encoded absolute path, decoded once. Refusals carry the reason, for the debug log.
base::Result<AssetFile> open_asset(const AssetScope& scope, std::string_view url_path);

}  // namespace kivo::app::context
