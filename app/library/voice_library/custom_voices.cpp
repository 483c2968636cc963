/*
 * Imports voices from files the user picked, deletes voices, and brings voices.json and the voice
 * folders back into agreement after an interrupted run. An import checks and probes its sources,
 * claims a new folder, copies the index and picture, then the model, and adds the library entry
 * last. Recovery and cleanup rely on that order: an unnamed folder with a finished model becomes
 * an entry again, one without it is removed. Each change to voices.json is a load, change and save
 * under VOICE_LIBRARY_LOCK, while the slow probe and copies run outside it. Deletion also takes
 * the download lock and the voice activation flag, so that neither an install nor a loading voice
 * overlaps with it.
 */
#include "app/library/voice_library/custom_voices.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/inference/model_downloader/model_downloader.h"
#include "app/library/voice_library/voice_library_commands.h"
#include "app/library/voice_library/voice_library_state.h"
#include "app/presets/preset_library/file_stem.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/session_events/session_events.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/unicode.h"
#include "kivo-base/unique_fd.h"
#include "platform/picked_files.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

auto custom_voices_log() { return base::logger("app.voice_library"); }

constexpr std::string_view kNameInvalidText =
    "[VOICE_IMPORT_NAME_INVALID] Choose a voice name without file-path characters.";
constexpr std::string_view kUnsupportedGraphText =
    "[VOICE_IMPORT_MODEL_INCOMPATIBLE] This file isn't a compatible AI voice. Choose an RVC voice model and try again.";
constexpr std::string_view kUnreadableModelText =
    "[VOICE_IMPORT_MODEL_INCOMPATIBLE] Kivo couldn't read this AI voice model. It may be damaged or use an "
    "unsupported format.";
constexpr std::string_view kFolderUnavailableText =
    "[VOICE_IMPORT_STORAGE_UNAVAILABLE] Kivo couldn't prepare the voice folder. Free some space or check that the "
    "app data folder is writable, then try again.";
constexpr std::string_view kCopyFailedText =
    "[VOICE_IMPORT_STORAGE_UNAVAILABLE] Kivo couldn't save this voice. Free some space or check that the app data "
    "folder is writable, then try again.";
constexpr std::string_view kLibrarySaveFailedText =
    "[VOICE_IMPORT_LIBRARY_SAVE_FAILED] Kivo copied the voice but couldn't add it to your library. Your original "
    "files were not changed; please try again.";

// Cut to whole seconds, so two imports of the same name within one second get the same base id;
// import_custom_voice then tells them apart by a number.
std::int64_t unix_seconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch()).count();
}

// Creates `folder` itself (its parents may exist); false when it already exists.
std::expected<bool, std::string> create_exclusively(const fs::path& folder) {
  std::error_code error;
  if (!base::create_own_folders(folder.parent_path(), error)) return std::unexpected(error.message());
  // Creating the folder is also the test whether it is free. A separate exists check before it
  // would let two imports running at once both take the folder as theirs.
  if (::mkdir(folder.c_str(), base::kOwnFolderMode) == 0) {
    // Exactly the mode, whatever the umask took from it.
    if (::chmod(folder.c_str(), base::kOwnFolderMode) != 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    return true;
  }
  // Also the result when a plain file has that name. The caller treats both alike and tries the
  // next id.
  if (errno == EEXIST) return false;
  return std::unexpected(std::error_code(errno, std::generic_category()).message());
}

constexpr std::string_view kNotChosenText =
    "[VOICE_IMPORT_FILE_NOT_CHOSEN] Choose the voice's model, index and picture in the file dialog.";
constexpr std::string_view kNotAnIndexText =
    "[VOICE_IMPORT_INDEX_INVALID] This file isn't a voice index. Choose the .index file that came with the model, "
    "or leave the index out.";
constexpr std::string_view kNotAPictureText =
    "[VOICE_IMPORT_IMAGE_INVALID] This picture isn't a PNG, JPEG, WebP or GIF image. Choose another picture.";

// The voice's files are read with the mode they are kept with: the voices folder is the user's own.
constexpr mode_t kVoiceFileMode = 0600;

// A source file opened for reading, refused at once unless it is a regular file: a FIFO would keep
// the probe or the copy waiting for a writer.
std::expected<base::UniqueFd, std::string> open_source(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can refuse it.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
  // terminal device from becoming the controlling one.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_open()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // Asks the descriptor and not the path, so the answer is about the very file that copy_into
  // later reads.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // open_index_or_picture compares against this exact text; the two have to change together.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  return fd;
}

// Publishes a copy of `source` (read from its start) as `to` by a rename, so that a kill mid-copy
// leaves no torn file under the final name, only a temporary that the next start removes.
std::expected<void, std::string> copy_into(int source, const fs::path& to) {
  if (::lseek(source, 0, SEEK_SET) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  auto copied = base::copy_file_atomic(source, to, base::AtomicWriteOptions{.mode = kVoiceFileMode});
  if (!copied) return std::unexpected(copied.error().text());
  return {};
}

// Looks at the last extension only, in any case: "a.JPG" passes and "a.txt" does not. Names
// without a usable one, such as "photo", "photo." and ".png", pass because picture_extension
// stores them as "png".
bool has_accepted_picture_extension(const std::string& source) {
  const std::string name = fs::path(source).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return true;  // stored as "png"
  std::string extension = name.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes beyond ASCII.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "webp" || extension == "gif";
}

// An index or picture that cannot be opened fails as its copy would; one that is no regular file is
// not what it is meant to be.
std::expected<base::UniqueFd, std::string> open_index_or_picture(const std::string& path, std::string_view step,
                                                                std::string_view not_that_kind) {
  auto fd = open_source(path);
  if (fd) return fd;
  // Tells a wrong kind of file from a failed open by the error text, as open_source has no other
  // sign for it. The first gets the caller's message, the second the same message as a failed
  // copy.
  if (fd.error() == "not a regular file") {
    custom_voices_log()->warn("Custom voice import rejected {}: not a regular file", path);
    return std::unexpected(std::string(not_that_kind));
  }
  custom_voices_log()->warn("Custom voice import failed while {}: {}", step, fd.error());
  return std::unexpected(std::string(kCopyFailedText));
}

// A source the page names, opened once its origin and its content are checked.
struct CheckedSources {
  base::UniqueFd model;
  // Left default-constructed when the import names no index, and likewise the image.
  // import_custom_voice therefore tests the optional paths, not these descriptors, before it
  // copies.
  base::UniqueFd index;
  base::UniqueFd image;
};

// The page names the files; only files the user handed over in the file dialog are taken (and the
// program's own converted model and cropped avatar), each only when it is what it is meant to be.
// Nothing is created before this holds.
std::expected<CheckedSources, std::string> check_sources(const platform::Paths& paths, const std::string& model,
                                                         const std::optional<std::string>& index,
                                                         const std::optional<std::string>& image) {
  const auto chosen = [](const std::string& path) { return platform::was_picked(path, platform::PickedFor::kReading); };
  CheckedSources sources;
  // Two origins are accepted: a file picked in the dialog, or the temporary that the program's own
  // conversion wrote.
  if (!chosen(model) && !is_converted_model_temp(paths, model)) {
    custom_voices_log()->warn("Custom voice import refused a model no file dialog handed over");
    return std::unexpected(std::string(kNotChosenText));
  }
  // For the model only the file type is checked here. Whether it holds a usable voice is found out
  // by the probe in import_custom_voice.
  auto opened = open_source(model);
  if (!opened) {
    custom_voices_log()->warn("Custom voice import rejected the model: {}", opened.error());
    return std::unexpected(std::string(kUnreadableModelText));
  }
  sources.model = std::move(*opened);
  if (index) {
    // Unlike the model and the picture, an index has no form the program makes itself, so the file
    // dialog is its only origin.
    if (!chosen(*index)) {
      custom_voices_log()->warn("Custom voice import refused an index no file dialog handed over");
      return std::unexpected(std::string(kNotChosenText));
    }
    auto fd = open_index_or_picture(*index, "copying the index", kNotAnIndexText);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto head = read_file_head(*index, kFileKindHeadBytes);
    if (!head || !is_retrieval_index(*head)) {
      custom_voices_log()->warn("Custom voice import rejected the index: {}", head ? "not an index" : head.error());
      return std::unexpected(std::string(kNotAnIndexText));
    }
    sources.index = std::move(*fd);
  }
  if (image) {
    if (!chosen(*image) && !is_cropped_avatar(paths, *image)) {
      custom_voices_log()->warn("Custom voice import refused a picture no file dialog handed over");
      return std::unexpected(std::string(kNotChosenText));
    }
    auto fd = open_index_or_picture(*image, "copying the image", kNotAPictureText);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto head = read_file_head(*image, kFileKindHeadBytes);
    // Content and name both have to pass, because the copy keeps the extension: a real PNG named
    // "a.txt" is refused, one named "a" is accepted and stored as "avatar.png".
    if (!head || !is_accepted_image(*head) || !has_accepted_picture_extension(*image)) {
      custom_voices_log()->warn("Custom voice import rejected the picture: {}",
                                head ? "not a picture of an accepted kind" : head.error());
      return std::unexpected(std::string(kNotAPictureText));
    }
    sources.image = std::move(*fd);
  }
  return sources;
}

// Falls back to "png" in the same three cases that has_accepted_picture_extension lets through, so
// keep both conditions equal. The case is kept: "a.JPG" gives "JPG".
std::string picture_extension(const std::string& source) {
  const std::string name = fs::path(source).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "png";
  const std::string extension = name.substr(dot + 1);
  return base::is_valid_utf8(extension) ? extension : "png";
}

// A folder name that stays inside the voices folder: not empty, no separator, not dots alone.
bool safe_folder_name(const std::string& id) {
  // delete_rvc_voice hands the resulting path to remove_all. An empty id would mean the voices
  // folder itself and ".." its parent, and a null byte would cut the path short at the system
  // call.
  if (id.empty() || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) return false;
  return id.find_first_not_of('.') != std::string::npos;
}

}  // namespace

namespace {

// "<name>_<seconds>" or "<name>_<seconds>_<n>": both end in an underscore and digits after a name.
bool has_imported_id_shape(std::string_view name) {
  // "alto_1700000000" and "alto_1700000000_2" pass; "alto", "alto_" and "_17" do not. Only the
  // last part is examined, so "alto_3" passes too, and classify_folder looks at the folder's
  // content as well.
  const std::size_t last = name.rfind('_');
  if (last == std::string_view::npos || last == 0 || last + 1 == name.size()) return false;
  return name.find_first_not_of("0123456789", last + 1) == std::string_view::npos;
}

// The files an import writes in a voice's folder, published or still temporaries.
bool is_import_file_name(std::string_view name) {
  std::string_view published = name;
  if (name.starts_with('.') && name.ends_with(".tmp")) {
    // ".<name>.<uuid>.tmp"
    constexpr std::size_t kUuidAndSuffix = 36 + 5;
    // The 41 characters are the dot before the UUID, its 36 characters and ".tmp"; the leading dot
    // makes 42. For "model.onnx" the temporary is 52 long, and the 10 characters after the first
    // dot are the published name. At 42 or fewer no name is left. The UUID's own characters are
    // not checked.
    if (name.size() <= 1 + kUuidAndSuffix) return false;
    published = name.substr(1, name.size() - 1 - kUuidAndSuffix);
  }
  // "avatar." alone has 7 characters, so the size test demands at least one character of
  // extension.
  return published == "model.onnx" || published == "model.index" ||
         (published.starts_with("avatar.") && published.size() > 7 && published.find('/') == std::string_view::npos);
}

}  // namespace

namespace {

// The folders a library names: each voice's id, and the first folder of each of its files below
// the voices folder (relative, or absolute and inside it).
std::set<std::string> named_folders(const VoiceLibrary& library, const fs::path& voices) {
  std::set<std::string> named;
  for (const VoiceEntry& entry : library.voices) {
    // Id and paths can differ: an entry with the id "a" and the model path "b/model.onnx" names
    // both "a" and "b", and neither folder may then be taken for an unnamed one.
    named.insert(entry.id);
    for (const std::optional<std::string>& file : {std::optional<std::string>(entry.model_path), entry.index_path,
                                                    entry.image_path}) {
      if (!file || file->empty()) continue;
      fs::path relative = fs::path(*file).lexically_normal();
      // An absolute path outside the voices folder turns into one that starts with "..". That is
      // inserted as well but does no harm, as a directory listing never yields that name.
      if (relative.is_absolute()) relative = relative.lexically_relative(voices.lexically_normal());
      if (!relative.empty()) named.insert(relative.begin()->string());
    }
  }
  return named;
}

// What an unnamed folder of the voices folder holds, as far as an import goes.
enum class FolderKind {
  kOther,       // not of an import's making: left alone
  kUnfinished,  // an import's files without the finished model
  kWholeVoice,  // an import's files with the finished model
};

// Whatever is in doubt counts as kOther, since remove_unnamed_voice_folders deletes a kUnfinished
// folder with all it holds. A single file that no import writes is enough to leave the folder
// alone. An empty folder of the right name is kUnfinished: an import stopped between creating it
// and its first copy.
FolderKind classify_folder(const fs::directory_entry& entry) {
  std::error_code type_error;
  // is_directory follows links, so a link to a directory has to be ruled out separately.
  if (!entry.is_directory(type_error) || entry.is_symlink(type_error) ||
      !has_imported_id_shape(entry.path().filename().string())) {
    return FolderKind::kOther;
  }
  bool has_model = false;
  std::error_code list_error;
  for (const fs::directory_entry& file : fs::directory_iterator(entry.path(), list_error)) {
    std::error_code file_error;
    const std::string name = file.path().filename().string();
    if (!file.is_regular_file(file_error) || file.is_symlink(file_error) || !is_import_file_name(name)) {
      return FolderKind::kOther;
    }
    // Only the published name counts. A model still under its temporary name means that the copy
    // did not finish.
    if (name == "model.onnx") has_model = true;
  }
  // A folder that cannot be opened makes the loop above run zero times. Without this test it would
  // look empty, count as unfinished and be deleted.
  if (list_error) return FolderKind::kOther;
  return has_model ? FolderKind::kWholeVoice : FolderKind::kUnfinished;
}

// The entry of a whole voice's folder, rebuilt from what it holds (see recover_voice_library).
VoiceEntry entry_from_folder(const fs::path& folder) {
  // Expects a folder that classify_folder called whole, so the name is known to contain an
  // underscore followed by digits. Called for another name, the cuts at rfind below would not
  // hold.
  const std::string id = folder.filename().string();
  VoiceEntry entry;
  entry.id = id;
  // "<name>_<seconds>" or "<name>_<seconds>_<n>": a last part of at most three digits is the
  // same-second count "_<n>" when the seconds stand before it.
  std::string_view stem = id;
  std::string_view seconds_text = stem.substr(stem.rfind('_') + 1);
  stem = stem.substr(0, stem.rfind('_'));
  // For "my_voice_1700000000_2" the last part is "2" and the rest still has the shape, so the
  // seconds become "1700000000" and the stem "my_voice". For "band_7_1700000000" the last part has
  // ten digits, so the stem stays "band_7".
  if (seconds_text.size() <= 3 && has_imported_id_shape(stem)) {
    seconds_text = stem.substr(stem.rfind('_') + 1);
    stem = stem.substr(0, stem.rfind('_'));
  }
  entry.name = std::string(stem);
  // Turns "my_voice" into "my voice". The import lowered the case and replaced the spaces when it
  // built the id, so capitals and underscores of the first name cannot be brought back.
  std::replace(entry.name.begin(), entry.name.end(), '_', ' ');
  entry.model_path = id + "/model.onnx";
  std::error_code error;
  if (fs::is_regular_file(folder / "model.index", error) && !fs::is_symlink(folder / "model.index", error)) {
    entry.index_path = id + "/model.index";
  }
  std::vector<std::string> pictures;
  for (const fs::directory_entry& file : fs::directory_iterator(folder, error)) {
    const std::string name = file.path().filename().string();
    if (name.starts_with("avatar.") && name.size() > 7) pictures.push_back(name);
  }
  // Directory order is not defined; sorting makes the choice the same on each run when there are
  // several pictures.
  std::sort(pictures.begin(), pictures.end());
  if (!pictures.empty()) entry.image_path = id + "/" + pictures.front();
  // The id's seconds; past the year 9999 (which no import's clock gives) the epoch.
  constexpr std::int64_t kLastSecondOf9999 = 253'402'300'799;
  std::int64_t seconds = 0;
  // The limit is tested after each digit, so the value stays below 2.6 trillion and cannot
  // overflow however many digits the name has. The characters are known to be digits from
  // has_imported_id_shape.
  for (const char c : seconds_text) {
    seconds = seconds * 10 + (c - '0');
    if (seconds > kLastSecondOf9999) {
      seconds = 0;
      break;
    }
  }
  entry.created_at = base::format_rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)),
                                          base::Rfc3339Fraction::kFewestExact, base::Rfc3339Zone::kPlusZero);
  // No probe runs here, so the model facts and the pitch shift keep the defaults of a new entry.
  entry.source = VoiceSource::kCustom;
  return entry;
}

// Whether the model file an entry names is a regular file on disk.
bool model_on_disk(const VoiceEntry& entry, const fs::path& voices) {
  // Relative paths are resolved against the voices folder, the way an import stores them. A failed
  // lookup gives false, so a model that cannot be examined counts as missing.
  if (entry.model_path.empty()) return false;
  const fs::path model = fs::path(entry.model_path).is_absolute() ? fs::path(entry.model_path) : voices / entry.model_path;
  std::error_code error;
  return fs::is_regular_file(model, error);
}

// The kept copies of an unreadable voices.json beside it, newest first.
std::vector<fs::path> kept_copies(const fs::path& library_file) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code error;
  // If the folder cannot be opened the loop does not run, and the result is empty.
  for (const fs::directory_entry& entry : fs::directory_iterator(library_file.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_error;
    if (!name.starts_with("voices.unreadable-") || !name.ends_with(".json") || !entry.is_regular_file(type_error)) {
      continue;
    }
    found.emplace_back(entry.last_write_time(type_error), entry.path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // Equal times are ordered by path, descending, so the result does not depend on the order of
    // the listing.
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::vector<fs::path> copies;
  for (auto& [time, path] : found) copies.push_back(std::move(path));
  return copies;
}

// Separate from VOICE_LIBRARY_LOCK, so that reading the last result does not have to wait for work
// on the library. Both statics are created on first use.
std::mutex& recovery_record_lock() {
  static std::mutex lock;
  return lock;
}
VoiceLibraryRecovery& recovery_record() {
  static VoiceLibraryRecovery record;
  return record;
}

}  // namespace

// Adds entries in two passes: first from kept copies of an unreadable library, then from whole
// folders that no entry names. Copies come first because they carry the voice's own data, while a
// folder yields only what its name and files tell. A second run finds the saved entries and adds
// nothing.
VoiceLibraryRecovery recover_voice_library(const platform::Paths& paths) {
  VoiceLibraryRecovery recovery;
  {
    std::lock_guard lock(VOICE_LIBRARY_LOCK);
    const fs::path file = voice_library_path(paths);
    const fs::path voices = voices_dir(paths);
    auto intact = read_intact_voice_library(file);
    // A library that does not read whole loads as the empty one, its bytes copied aside first.
    VoiceLibrary library = intact ? std::move(*intact) : load_voice_library(file);
    std::set<std::string> ids;
    for (const VoiceEntry& entry : library.voices) ids.insert(entry.id);
    // Kept copies are consulted only when the library itself could not be read. Beside an intact
    // one they would bring back voices that were deleted since.
    if (!intact) {
      for (const fs::path& copy : kept_copies(file)) {
        for (VoiceEntry& entry : read_voice_entries_leniently(copy)) {
          // Copies arrive newest first, so for an id that is in several of them the newest entry
          // whose model is on disk wins. The id is inserted before the entry is moved from.
          if (ids.contains(entry.id) || !model_on_disk(entry, voices)) continue;
          ids.insert(entry.id);
          library.voices.push_back(std::move(entry));
          ++recovery.from_kept_copy;
        }
      }
    }
    // Computed after the kept copies were merged; otherwise the folders of those voices would be
    // added a second time below.
    const std::set<std::string> named = named_folders(library, voices);
    std::vector<fs::path> whole;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(voices, error)) {
      const std::string name = entry.path().filename().string();
      if (named.contains(name) || ids.contains(name)) continue;
      if (classify_folder(entry) == FolderKind::kWholeVoice) whole.push_back(entry.path());
    }
    // Gives the rebuilt entries a fixed order, whatever order the directory was listed in.
    std::sort(whole.begin(), whole.end());
    for (const fs::path& folder : whole) {
      library.voices.push_back(entry_from_folder(folder));
      ++recovery.from_folders;
    }
    if (recovery.total() > 0) {
      if (auto saved = save_voice_library(library, file); !saved) {
        custom_voices_log()->error("Could not save the {} recovered voice(s) to voices.json: {}", recovery.total(),
                                   saved.error().text());
        // Nothing was stored, so an empty recovery is reported and the record keeps what it held
        // before.
        return {};
      }
      custom_voices_log()->warn(
          "Recovered {} voice(s) that voices.json no longer named: {} from the kept copy, {} from their folders",
          recovery.total(), recovery.from_kept_copy, recovery.from_folders);
    }
  }
  // VOICE_LIBRARY_LOCK is released by now, so the two locks are never held together.
  std::lock_guard record(recovery_record_lock());
  recovery_record() = recovery;
  return recovery;
}

// Returns a copy made under the lock; it is a default-constructed record until a recovery has
// stored one.
VoiceLibraryRecovery last_voice_library_recovery() {
  std::lock_guard record(recovery_record_lock());
  return recovery_record();
}

// An import in progress looks the same on disk as one that was cut off, and it does not hold this
// lock while it copies. Call this only while no import is running, such as at the start of the
// program.
std::size_t remove_unnamed_voice_folders(const platform::Paths& paths) {
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  const auto library = read_intact_voice_library(voice_library_path(paths));
  // Without a readable library there is no telling which folders are named, so nothing is deleted.
  if (!library) return 0;
  const fs::path voices = voices_dir(paths);
  const std::set<std::string> named = named_folders(*library, voices);
  std::error_code error;
  fs::directory_iterator entries(voices, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Whole voices without an entry are not removed here; adding them to the library again is the
    // task of recover_voice_library.
    if (named.contains(name) || classify_folder(entry) != FolderKind::kUnfinished) continue;
    std::error_code remove_error;
    fs::remove_all(entry.path(), remove_error);
    if (remove_error) {
      custom_voices_log()->warn("Could not remove the unfinished voice folder {}: {}", name, remove_error.message());
      continue;
    }
    custom_voices_log()->info("Removed the voice folder {}: an import that did not finish left it, and no voice names it",
                              name);
    ++removed;
  }
  return removed;
}

// Removes the folder with everything in it, which is right only because create_exclusively made it
// for this one import. The cause goes to the log, and the returned text is the general one for the
// user.
std::string abandon_custom_voice_import(const fs::path& folder, std::string_view step, std::string_view error) {
  custom_voices_log()->warn("Custom voice import failed while {}: {}", step, error);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return std::string(kCopyFailedText);
}

// Does not look for an entry with the same id. The caller has to bring a new one, which
// import_custom_voice gets by creating the folder exclusively.
std::expected<void, std::string> append_voice_entry(const platform::Paths& paths, const VoiceEntry& entry) {
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  const fs::path file = voice_library_path(paths);
  VoiceLibrary library = load_voice_library(file);
  library.voices.push_back(entry);
  if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
  return {};
}

// Nothing is written before the name, the sources and the probe have all passed, so a refused
// import leaves no trace on disk. From the creation of the folder on, a failed copy or a failed
// registration removes it again.
std::expected<VoiceEntry, std::string> import_custom_voice(const platform::Paths& paths, const base::Clock& clock,
                                                           const CustomVoiceProbe& probe, std::string_view name,
                                                           const std::string& model_source,
                                                           const std::optional<std::string>& index_source,
                                                           const std::optional<std::string>& image_source) {
  auto display = sanitize_file_stem(name);
  if (!display) return std::unexpected(std::string(kNameInvalidText));
  auto sources = check_sources(paths, model_source, index_source, image_source);
  if (!sources) return std::unexpected(std::move(sources.error()));
  auto info = probe(model_source);
  if (!info) {
    custom_voices_log()->warn("Custom voice import rejected during model probe: {}", info.error());
    // Only this marker selects the text about a wrong kind of model. Other probe failures get the
    // one about an unreadable file.
    return std::unexpected(std::string(info.error().find("UNSUPPORTED_RVC_GRAPH") != std::string::npos
                                           ? kUnsupportedGraphText
                                           : kUnreadableModelText));
  }
  custom_voices_log()->info("Probed custom voice: SR={}Hz, f16={}, emb={}, f0={}, style={}, ver={}", info->sample_rate,
                            info->is_half, info->emb_channels, info->requires_f0, info->input_style,
                            info->rvc_version);
  // Half precision is reported in the log but does not stop the import.
  if (info->is_half) {
    custom_voices_log()->warn("Imported model '{}' uses float16 precision and may need backend-specific recovery",
                              *display);
  }
  // "My Voice" at second 1700000000 gives "my_voice_1700000000". has_imported_id_shape and
  // entry_from_folder read this form back from folder names, so a change here has to be made there
  // too.
  std::string base_id = base::unicode::to_lower_full(*display);
  std::replace(base_id.begin(), base_id.end(), ' ', '_');
  base_id += fmt::format("_{}", unix_seconds(clock));

  // The first free id: the plain one, then "_2", "_3", ...
  std::string id = base_id;
  fs::path folder;
  // Ends with the first folder that this call itself created. An error other than "already exists"
  // returns at once; otherwise the loop would go on forever on a read-only disk.
  for (std::uint64_t n = 1;; ++n) {
    id = n == 1 ? base_id : fmt::format("{}_{}", base_id, n);
    folder = voices_dir(paths) / id;
    auto created = create_exclusively(folder);
    if (!created) {
      custom_voices_log()->warn("Failed to create custom voice directory: {}", created.error());
      return std::unexpected(std::string(kFolderUnavailableText));
    }
    if (*created) break;
  }

  VoiceEntry entry;
  entry.id = id;
  entry.name = *display;
  entry.model_path = id + "/model.onnx";
  if (index_source) {
    // The path is entered only after the copy succeeded, so an entry never names an index that was
    // not written; the picture below follows the same rule.
    if (auto copied = copy_into(sources->index.get(), folder / "model.index"); !copied) {
      return std::unexpected(abandon_custom_voice_import(folder, "copying the index", copied.error()));
    }
    entry.index_path = id + "/model.index";
  }
  if (image_source) {
    const std::string avatar = "avatar." + picture_extension(*image_source);
    if (auto copied = copy_into(sources->image.get(), folder / avatar); !copied) {
      return std::unexpected(abandon_custom_voice_import(folder, "copying the image", copied.error()));
    }
    entry.image_path = id + "/" + avatar;
  }
  // The model is published last: a folder without it is an import that did not finish, one with it
  // holds a whole voice (remove_unnamed_voice_folders, recover_voice_library).
  if (auto copied = copy_into(sources->model.get(), folder / "model.onnx"); !copied) {
    return std::unexpected(abandon_custom_voice_import(folder, "copying the model", copied.error()));
  }
  entry.created_at = voice_created_at_now(&clock);
  entry.pitch_shift = 0;
  entry.source = VoiceSource::kCustom;
  entry.set_model_facts(*info);
  if (auto appended = append_voice_entry(paths, entry); !appended) {
    custom_voices_log()->warn("Failed to register custom voice: {}", appended.error());
    std::error_code ignored;
    // A whole folder without an entry would be picked up by recover_voice_library, and a voice
    // reported as failed would appear later.
    fs::remove_all(folder, ignored);
    return std::unexpected(std::string(kLibrarySaveFailedText));
  }
  custom_voices_log()->info("Created RVC voice '{}' (id: {})", entry.name, entry.id);
  // A model the page converted from a checkpoint has served its purpose once the voice holds a copy.
  if (is_converted_model_temp(paths, model_source)) {
    std::error_code error;
    // Comes after the entry is saved, so that a failed import can be tried again with the same
    // converted file. A failure here is only logged, because the voice is already complete.
    fs::remove(model_source, error);
    if (error) custom_voices_log()->warn("Failed to remove the converted model {}: {}", model_source, error.message());
  }
  return entry;
}

// Removes the library entry first and the files last, so voices.json does not name a voice whose
// files this call has already deleted. Each refusal returns before the files are touched, and the
// returned source is the one the entry had.
std::expected<VoiceSource, std::string> delete_rvc_voice(VoiceSwitching& switching, const VoiceLibraryState& library_state,
                                                         const platform::Paths& paths, const std::string& id,
                                                         const LibraryEventSink& events) {
  if (library_state.studio_conversion_active->load()) {
    return std::unexpected(std::string("Wait for the Studio conversion to finish before deleting voices."));
  }
  // Waits for a running install instead of refusing. It is taken before VOICE_LIBRARY_LOCK, in the
  // same order as in install_community_voice.
  std::lock_guard downloads(MODEL_DOWNLOAD_LOCK);
  bool idle = false;
  // Tests and sets the flag in one step: it changes only if it was false. A voice that is loading
  // makes the deletion fail at once, without waiting.
  if (!switching.voice_activation_busy.compare_exchange_strong(idle, true)) {
    return std::unexpected(std::string("[VOICE_ACTIVATION_BUSY] Wait for the current voice to finish loading"));
  }
  // Clears the flag on each way out, early returns included. It is declared after the exchange
  // succeeded, so a call that was refused does not clear a flag that another one set.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{switching.voice_activation_busy};

  VoiceSource source = VoiceSource::kUnknown;
  {
    // Lives until the end of this block, so the switch slot is held over both the library change
    // and the release of the active voice, and is given up before the event is sent.
    auto change = VoiceSwitchSlot::begin_direct_change(*switching.voice_switch_slot);
    if (!change) return std::unexpected(std::string(kVoiceControlUnavailableText));
    library_state.active_voice->clear_combination();
    bool active_deleted = false;
    {
      std::lock_guard lock(VOICE_LIBRARY_LOCK);
      const fs::path file = voice_library_path(paths);
      VoiceLibrary library = load_voice_library(file);
      auto found = std::find_if(library.voices.begin(), library.voices.end(),
                                [&](const VoiceEntry& entry) { return entry.id == id; });
      if (found == library.voices.end()) return std::unexpected("Voice not found: " + id);
      // Read before the erase, which invalidates the iterator.
      source = found->source;
      library.voices.erase(found);
      if (library.active_voice_id == id) {
        library.active_voice_id.reset();
        // Only noted here. The voice is released after the save has succeeded and
        // VOICE_LIBRARY_LOCK is free again, so a failed save leaves the active voice loaded.
        active_deleted = true;
      }
      if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
    }
    if (active_deleted) library_state.release_active_voice();
  }
  // Sent before the files are removed: the library has changed by now, and listeners learn of it
  // even if the removal fails.
  if (events) events("control-state-changed", base::json::Value());
  // An id that is no plain folder name loses its entry but no files. A folder that does not exist
  // is no error either, as remove_all then just removes nothing.
  if (safe_folder_name(id)) {
    const fs::path folder = voices_dir(paths) / id;
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return std::unexpected("Failed to delete voice files: " + error.message());
  }
  custom_voices_log()->info("Deleted RVC voice: {}", id);
  return source;
}

void register_custom_voice_commands(commands::CommandRegistry& registry) {
  using commands::State;
  registry.bind("create_rvc_voice", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "create_rvc_voice", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, const base::Clock& clock, platform::Paths& paths,
           std::string name, std::string model, std::optional<std::string> index, std::optional<std::string> image) {
          CustomVoiceProbe probe;
          // A probe registered as managed state replaces the one that runs in a worker process, so
          // the import can run without a worker.
          if (auto* managed = handle.try_state<CustomVoiceProbeOverride>()) {
            probe = managed->probe;
          } else {
            probe = [](const std::string& path) {
              return probe_model_via_worker(probe_runtime_resolver(), path, WorkerSpawnOptions{});
            };
          }
          // The probe blocks for up to its time limit: it runs on the blocking pool.
          reply.runtime().spawn_blocking(
              [&clock, paths, probe, name, model, index, image] {
                // The job has its own copy of the paths but refers to the clock, so the registered
                // clock has to outlive the job.
                return import_custom_voice(paths, clock, probe, name, model, index, image);
              },
              [reply](std::expected<std::expected<VoiceEntry, std::string>, base::JobEnded> ended) {
                // Two layers of failure: the outer one means that the job ended without a result,
                // the inner one carries the import's own message.
                if (!ended) return reply(commands::fail("Voice import stopped unexpectedly."));
                if (!*ended) return reply(commands::fail(ended->error()));
                reply(commands::Reply::text((*ended)->serialize()));
              });
        },
        commands::Handle{}, State<const base::Clock>{"clock"}, State<platform::Paths>{"app"},
        commands::Arg<std::string>{"name"}, commands::Arg<std::string>{"modelSourcePath"},
        commands::OptionalArg<std::string>{"indexSourcePath"}, commands::OptionalArg<std::string>{"imageSourcePath"});
  });
  registry.bind("delete_rvc_voice", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "delete_rvc_voice", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, VoiceSwitching& switching,
           VoiceLibraryState& library_state, platform::Paths& paths, std::string id) {
          reply.runtime().spawn_blocking(
              [&switching, &library_state, paths, id, events = session_events(handle)] {
                // switching and library_state are captured by reference and have to outlive the
                // job. The event sink is created before the job is queued, so the handle is not
                // needed inside it.
                return delete_rvc_voice(switching, library_state, paths, id, events);
              },
              [reply](std::expected<std::expected<VoiceSource, std::string>, base::JobEnded> ended) {
                if (!ended) return reply(commands::fail("Voice deletion stopped unexpectedly."));
                if (!*ended) return reply(commands::fail(ended->error()));
                base::json::Value answer = base::json::Value::object();
                // The double dereference is valid only after both tests above: the first opens the
                // job's result, the second the deletion's.
                answer["voiceSource"] = std::string(voice_source_text(**ended));
                reply(commands::Reply(std::move(answer)));
              });
        },
        commands::Handle{}, State<VoiceSwitching>{"switching"}, State<VoiceLibraryState>{"library"},
        State<platform::Paths>{"app"}, commands::Arg<std::string>{"id"});
  });
}

}  // namespace kivo::app
