/*
 * Maps the platform's folders to the library's file locations, reads those files under a size
 * limit, and turns stored relative paths into real ones. Paths are handled in two stages:
 * is_safe_relative_path judges the text, then resolve_library_sound_path compares canonical paths,
 * which catches links the text cannot show. The splitting and joining helpers do not refuse "..",
 * so text must pass the check before it is joined. A missing file is mostly reported as an empty
 * result or an empty library, apart from real failures, and callers rely on that difference.
 */
#include "app/soundboard/soundboard_library/library_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "kivo-base/files.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Shared by the safety check and the splitter, so both see the same components. If only one of
// them split at "\", a text such as "a\..\b" could pass the check and still yield ".." when
// joined.
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Metadata through links, as the file's existence test everywhere here.
bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Only chooses between the "open" and "read" wording of the error. Values from other categories
// are not errno numbers, so they are not compared.
bool is_open_failure(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  switch (error.value()) {
    case ENOENT: case EACCES: case EPERM: case ELOOP: case ENAMETOOLONG: case ENOTDIR: case EMFILE:
    case ENFILE: case ENXIO: case ENODEV:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_safe_relative_path(std::string_view text) {
  if (base::unicode::trim_white_space(text).empty()) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  // The blank check above guarantees at least one character, so front() is valid.
  if (is_separator(text.front())) return false;                              // a root or a share prefix
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return false;  // a drive prefix
  bool first = true;
  std::size_t start = 0;
  // The bound is inclusive so that the empty component after a trailing separator is visited too.
  // For "a/b" start goes 0, 2, 4 and stops at 4, past the size of 3.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view component = text.substr(start, end - start);
    if (component == "..") return false;
    // "./a.wav" is refused, while "a/./b.wav" passes and the splitter later drops its dot.
    if (component == "." && first) return false;
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return true;
}

// The views point into the caller's text, which must outlive the result. A ".." component is kept
// as it stands.
std::vector<std::string_view> relative_path_components(std::string_view text) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view component = text.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  return components;
}

// Turns "a\b//./c.wav" into "a/b/c.wav". Letter case is kept, so paths that differ only in case
// stay different; text without plain components gives an empty string.
std::string relative_path_normal_form(std::string_view text) {
  std::string normal;
  for (const std::string_view component : relative_path_components(text)) {
    if (!normal.empty()) normal += '/';
    normal += component;
  }
  return normal;
}

fs::path join_relative_path(const fs::path& root, std::string_view relative_path) {
  fs::path joined = root;
  // A component never contains a separator, so none is an absolute path that would make /= discard
  // the root.
  for (const std::string_view component : relative_path_components(relative_path)) joined /= fs::path(component);
  return joined;
}

// Depends on nothing but its arguments, so the same text gives the same id on each run. The 16
// digits carry 64 bits of the digest.
std::string derive_stable_id(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + "-" + base::sha256_hex(base::sha256(text)).substr(0, 16);
}

fs::path fallback_bundled_sounds_dir() {
  std::error_code error;
  fs::path base_folder = fs::current_path(error);
  // With no working folder the candidates below become plain relative paths such as "sounds".
  if (error) base_folder.clear();
  std::optional<fs::path> executable_folder;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error && executable.has_parent_path()) executable_folder = executable.parent_path();

  std::vector<fs::path> candidates;
  if (executable_folder) {
    candidates.push_back(*executable_folder / "sounds");
    fs::path three_up = *executable_folder;
    bool has_three = true;
    for (int level = 0; level < 3 && has_three; ++level) {
      // From /w/a/b/c the three steps end at /w and add /w/sounds. From /a/b the third step would
      // start at the root, so no candidate is added.
      has_three = three_up.has_relative_path();  // the root has no parent
      three_up = three_up.parent_path();
    }
    if (has_three) candidates.push_back(three_up / "sounds");
  }
  candidates.push_back(base_folder / "sounds");
  candidates.push_back(base_folder / ".." / "sounds");
  candidates.push_back(base_folder / ".." / ".." / "sounds");
  for (const fs::path& candidate : candidates) {
    // Tests existence only; whether the folder holds a catalogue is for resolve_bundled_sounds_dir
    // to check.
    if (has_metadata(candidate)) return candidate;
  }
  return executable_folder ? *executable_folder / "sounds" : base_folder / "sounds";
}

std::optional<fs::path> resolve_bundled_sounds_dir(const platform::Paths& paths) {
  const fs::path candidate = paths.resource_dir() / "sounds";
  if (has_metadata(candidate / "library.json")) return candidate;
  const fs::path fallback = fallback_bundled_sounds_dir();
  if (has_metadata(fallback / "library.json")) return fallback;
  return std::nullopt;
}

base::Result<fs::path> user_sounds_dir(const platform::Paths& paths) {
  const std::optional<fs::path> data = paths.roaming_data_dir();
  if (!data) return base::fail("Failed to get app data dir: neither XDG_DATA_HOME nor HOME names a usable folder");
  return *data / "sounds";
}

base::Result<SoundboardLibraryPaths> soundboard_library_paths(const platform::Paths& paths) {
  SoundboardLibraryPaths locations;
  // When no folder holds "library.json" the fallback path is used anyway. The catalogue then reads
  // as empty instead of stopping the transaction. The argument of value_or is evaluated even when
  // a folder was found.
  locations.bundled_dir = resolve_bundled_sounds_dir(paths).value_or(fallback_bundled_sounds_dir());
  auto user = user_sounds_dir(paths);
  if (!user) return std::unexpected(std::move(user.error()));
  locations.user_dir = std::move(*user);
  locations.bundled_catalogue_path = locations.bundled_dir / "library.json";
  locations.legacy_library_path = locations.user_dir / "library.json";
  locations.library_path = locations.user_dir / "library.v2.json";
  locations.backup_path = locations.user_dir / "library.v2.previous.json";
  locations.community_pack_sources = community_pack_sources();
  return locations;
}

base::Result<std::optional<std::string>> read_soundboard_file_capped(const fs::path& path) {
  struct stat info {};
  // Any stat failure counts as no file, not just a missing one.
  if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>();
  if (::stat(path.c_str(), &info) != 0) return base::fail("Failed to inspect soundboard metadata");
  // A folder is let through to the read, so it is not mistaken for an absent document.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return std::optional<std::string>();
  if (static_cast<std::uint64_t>(info.st_size) > kSoundboardFileCapBytes) {
    return base::fail("Soundboard metadata exceeds the supported size");
  }
  // The cap applies again here because the file can grow after its size was checked. A file of
  // exactly 4,194,304 bytes passes the size test above.
  auto bytes = base::read_file_capped(path, kSoundboardFileCapBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (std::holds_alternative<base::CappedReadError::TooLarge>(bytes.error().kind)) {
    return base::fail("Soundboard metadata exceeds the supported size");
  }
  const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind);
  if (io != nullptr && is_open_failure(io->error)) return base::fail("Failed to open soundboard metadata");
  return base::fail("Failed to read soundboard metadata");
}

base::Result<SoundLibrary> read_sound_library_file(const fs::path& path) {
  auto bytes = read_soundboard_file_capped(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Missing is not an error here, which lets both the migration and the bundled catalogue start
  // from an empty library.
  if (!*bytes) return SoundLibrary::empty();
  auto library = SoundLibrary::deserialize(**bytes);
  if (!library) return base::fail("The legacy soundboard library is invalid; the original file was retained");
  return std::move(*library);
}

base::Result<SoundLibrary> load_bundled_sound_catalogue(const fs::path& path) {
  auto library = read_sound_library_file(path);
  if (!library) return base::fail("The bundled soundboard catalogue is invalid");
  return std::move(*library);
}

base::Result<std::optional<fs::path>> resolve_library_sound_path(const fs::path& root, std::string_view relative_path) {
  if (!is_safe_relative_path(relative_path)) return base::fail("Sound path is outside the approved library root");
  // Tested before canonical, which fails on a path that does not exist; a missing folder would
  // otherwise come back as an error.
  if (!has_metadata(root)) return std::optional<fs::path>();
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return base::fail("Failed to validate the sound library root");
  const fs::path joined = join_relative_path(root, relative_path);
  if (!has_metadata(joined)) return std::optional<fs::path>();
  const fs::path canonical_file = fs::canonical(joined, error);
  if (error) return base::fail("Failed to validate the sound file");
  // Whole components are compared, not characters: with the root /d/sounds, a file in /d/sounds2
  // differs at the second name and is refused, though its text begins with the root's. A link that
  // stays inside the root passes.
  const auto [root_end, file_end] =
      std::mismatch(canonical_root.begin(), canonical_root.end(), canonical_file.begin(), canonical_file.end());
  if (root_end != canonical_root.end()) return base::fail("Sound path is outside the approved library root");
  // The path has its links resolved. Nothing here requires a regular file, so it can also name a
  // folder.
  return std::optional<fs::path>(canonical_file);
}

}  // namespace kivo::app
