/*
 * Backs the window's voice library commands: it lists voices, unloads the active one, and moves
 * pictures, audio and converted models between the page and disk as base64. Plain functions do the
 * work and report failure as text in std::expected; register_voice_library_file_commands binds
 * them by name and turns their results into replies. Reads asked for by the page first pass
 * refused_page_read, which decides from the file dialog's picks, the resolved location and the
 * leading bytes. Files on their way into a voice carry fixed name prefixes, so the code that
 * writes them and the code that later recognises or removes them must agree on those names. The
 * state shared between threads is the prefetch flag here, plus the library lock, the activation
 * flag and the switch slot that unloading takes in turn.
 */
#include "app/library/voice_library/voice_library_commands.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/base/commands/command_binding.h"
#include "app/inference/inference_runtime/model_fingerprints.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/voice_library/voice_library.h"
#include "app/library/voice_library/voice_library_state.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/session_events/session_events.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "kivo-base/base64.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/unique_fd.h"
#include "platform/picked_files.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Shared by write_temp_onnx, which builds names from it, and is_converted_model_temp, which
// recognises them. After a change here, files already on disk under the old prefix would no longer
// be found by the cleanup.
constexpr std::string_view kConvertedModelPrefix = "_pth_converted_";

auto library_commands_log() { return base::logger("app.voice_library"); }

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number; it becomes 0 instead.
std::uint64_t unix_millis(const base::Clock& clock) {
  const auto since = clock.now_wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Counts in units of 1048576 bytes with one decimal, so 1572864 bytes print as "1.5".
std::string megabytes(std::size_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

// stat follows links, so a dangling link counts as unreadable. Success does not mean the contents
// can be opened, and a folder passes too.
bool file_metadata_readable(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// The file's bytes: "File not found: <path>" when its metadata cannot be read, else `read_failure`
// and the reader's text.
std::expected<std::string, std::string> read_whole(const std::string& path, std::uint64_t cap,
                                                   std::string_view read_failure) {
  // Gives a missing file its own message. A file that disappears after this check is reported
  // through the reader's error below.
  if (!file_metadata_readable(path)) return std::unexpected("File not found: " + path);
  auto bytes = base::read_file_capped(path, cap);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", read_failure, bytes.error().text()));
  return std::move(*bytes);
}

// Writes `bytes` to `path`, replacing a file of that name.
std::expected<void, std::string> replace_file_bytes(const fs::path& path, std::string_view bytes) {
  auto written = base::write_file_atomic(path, bytes, 0644);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// True from the moment prefetch_voice_models claims a pass until that pass ends or its thread
// fails to start.
std::atomic<bool> prefetch_running{false};

std::string converted_model_too_large() {
  return fmt::format("Failed to write converted model: the model is larger than the {} MB a voice model may hold",
                     kVoiceModelFileLimitBytes / 1048576);
}

// Removes the converted models in the voices folder but `keep`; how many went.
std::size_t remove_converted_models_except(const platform::Paths& paths, const fs::path& keep) {
  std::error_code error;
  // A voices folder that is missing or cannot be opened sets the error and counts as nothing
  // removed.
  fs::directory_iterator files(voices_dir(paths), error);
  if (error) return 0;
  std::size_t removed = 0;
  // When the increment fails, the iterator becomes the end iterator, so an error partway ends the
  // loop and the files removed so far still count.
  for (; files != fs::directory_iterator(); files.increment(error)) {
    const fs::directory_entry& entry = *files;
    const fs::path& path = entry.path();
    // An empty `keep` equals no directory entry, so then no converted model is spared. Otherwise
    // the comparison relies on `keep` having been built from the same voices_dir as the iterator.
    if (path == keep || !is_converted_model_temp(paths, path)) continue;
    std::error_code kind;
    // A folder with a matching name is left alone. For a link, the removal below takes the link
    // itself and not its target.
    if (!entry.is_regular_file(kind) && !entry.is_symlink(kind)) continue;
    // remove returns false without an error when the file is already gone; that case is neither
    // counted nor logged.
    if (fs::remove(path, kind)) {
      ++removed;
      library_commands_log()->info("Removed converted model no import took: {}", path.string());
    } else if (kind) {
      library_commands_log()->warn("Could not remove converted model {}: {}", path.string(), kind.message());
    }
  }
  return removed;
}

}  // namespace

std::size_t run_voice_model_prefetch(const platform::Paths& paths) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string_view, fs::path>> files;
  // Without a models folder the pass goes on with the starter voices and the runtime.
  if (auto models = process_models_dir(paths)) {
    files.emplace_back("pitch", *models / "rmvpe.onnx");
    files.emplace_back("embedder", *models / "contentvec.onnx");
  }
  files.emplace_back("rvc", voices_dir(paths) / "starter_female_demo" / "model.onnx");
  files.emplace_back("rvc", voices_dir(paths) / "starter_male_demo" / "model.onnx");
  std::size_t count = 0;
  for (const auto& [role, file] : files) {
    std::error_code error;
    // Starter voices or core models that are not installed are passed over without a warning; the
    // warning below is for files that exist but could not be fingerprinted.
    if (!fs::is_regular_file(file, error)) continue;
    // The fingerprint itself is dropped here. What the pass leaves behind is the memo, so later
    // callers need not hash the same files again.
    auto print = fingerprint_model_files(role, file);
    if (print) {
      ++count;
    } else {
      library_commands_log()->warn("[prefetch] Skipped {}: {}", file.string(), print.error());
    }
  }
  // Having no usable runtime is not an error for the pass; it just adds nothing to the count.
  if (auto selection = select_inference_runtime()) {
    if (auto runtime = fingerprint_runtime_files((*selection)->runtime_library)) count += runtime->size();
  }
  library_commands_log()->info(
      "[prefetch] Voice model fingerprints ready: {} files in {}ms", count,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return count;
}

bool prefetch_voice_models(const platform::Paths& paths) {
  // exchange sets the flag and returns its former value in one step, so of two callers arriving
  // together one sees false and goes on while the other leaves.
  if (prefetch_running.exchange(true)) return false;
  // `paths` is captured by value because the job goes on after this function has returned.
  auto started = base::process_job_threads().start("voice-model-prefetch", 0, [paths] {
    run_voice_model_prefetch(paths);
    prefetch_running.store(false, std::memory_order_release);
  });
  // The job never ran, so it cannot clear the flag; left set, it would turn away every later
  // prefetch.
  if (!started) {
    prefetch_running.store(false, std::memory_order_release);
    library_commands_log()->warn("[prefetch] Could not start voice model prefetch: {}", started.error().message);
    return false;
  }
  return true;
}

// Joins the serialised entries with commas and no spaces; an empty library gives "[]".
std::string list_rvc_voices(const platform::Paths& paths) {
  const VoiceLibrary library = load_voice_library_locked(paths);
  std::string out = "[";
  for (std::size_t i = 0; i < library.voices.size(); ++i) {
    if (i > 0) out += ",";
    out += library.voices[i].serialize();
  }
  return out + "]";
}

// Clears the active voice in the file first and lets the running voice go second, so a failed save
// returns before the running voice is touched. Both busy checks refuse at once with a text for the
// user instead of waiting.
std::expected<std::string, std::string> unload_rvc_voice(VoiceSwitching& switching, const VoiceLibraryState& library_state,
                                                         const platform::Paths& paths) {
  if (library_state.studio_conversion_active->load()) {
    return std::unexpected(std::string("Wait for the Studio conversion to finish before unloading the voice."));
  }
  bool idle = false;
  // Claims the flag only if it was false. The strong form does not fail spuriously, so a refusal
  // here means that another holder really has it.
  if (!switching.voice_activation_busy.compare_exchange_strong(idle, true)) {
    return std::unexpected(std::string("[VOICE_ACTIVATION_BUSY] Wait for the current voice to finish loading"));
  }
  // Clears the claim on each way out, including the early returns below. It is declared after the
  // claim has succeeded, so a refused call cannot clear a flag that belongs to someone else.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{switching.voice_activation_busy};
  {
    // Held across load, change and save, so that an edit made by another holder of the lock cannot
    // be lost between reading the file and writing it back. The block ends before the switch slot
    // is requested, so the two are not held together.
    std::lock_guard lock(VOICE_LIBRARY_LOCK);
    const fs::path file = voice_library_path(paths);
    VoiceLibrary library = load_voice_library(file);
    library.active_voice_id.reset();
    if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
  }
  {
    // `change` has to stay alive until release_active_voice returns, which is why both share this
    // block.
    auto change = VoiceSwitchSlot::begin_direct_change(*switching.voice_switch_slot);
    if (!change) return std::unexpected(std::string(kVoiceControlUnavailableText));
    library_state.release_active_voice();
  }
  library_commands_log()->info("Unloaded RVC voice");
  return std::string("Voice unloaded");
}

// Gives nullopt in three cases: an unknown id, a voice without a picture, and a picture whose file
// can no longer be found.
std::optional<std::string> get_voice_image_path(const platform::Paths& paths, const std::string& id) {
  const VoiceLibrary library = load_voice_library_locked(paths);
  auto found = std::find_if(library.voices.begin(), library.voices.end(),
                            [&](const VoiceEntry& entry) { return entry.id == id; });
  if (found == library.voices.end() || !found->image_path) return std::nullopt;
  const fs::path image = voices_dir(paths) / *found->image_path;
  if (!file_metadata_readable(image)) return std::nullopt;
  return image.string();
}

std::expected<std::string, std::string> save_cropped_avatar(const platform::Paths& paths, const base::Clock& clock,
                                                            std::string_view image_data) {
  std::string_view payload = image_data;
  // At most one prefix is removed. Data that starts with none of them is decoded as it stands, so
  // bare base64 works as well.
  for (std::string_view prefix :
       {std::string_view("data:image/png;base64,"), std::string_view("data:image/jpeg;base64,"),
        std::string_view("data:image/webp;base64,")}) {
    if (payload.starts_with(prefix)) {
      payload.remove_prefix(prefix.size());
      break;
    }
  }
  auto bytes = base::base64_decode(payload);
  if (!bytes) return std::unexpected("Failed to decode image data: " + bytes.error().text());
  // Without a data folder the picture goes to "temp" below the working directory.
  const fs::path folder = paths.roaming_data_dir().value_or(fs::path(".")) / "temp";
  std::error_code error;
  base::create_own_folders(folder, error);
  if (error) return std::unexpected("Failed to create temp directory: " + error.message());
  // The name ends in ".png" whichever prefix the data carried, and is_cropped_avatar depends on
  // this exact shape. Two saves within the same millisecond share a name, and the later one
  // replaces the earlier.
  const fs::path file = folder / fmt::format("cropped_avatar_{}.png", unix_millis(clock));
  if (auto written = replace_file_bytes(file, *bytes); !written) {
    return std::unexpected("Failed to save cropped image: " + written.error());
  }
  library_commands_log()->info("Saved cropped avatar to: {}", file.string());
  return file.string();
}

// Compares the text after the last dot exactly: "a.b.webp" gives "image/webp", while "photo.JPG"
// falls through to "image/png".
std::string image_media_type(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  // No dot, or a single dot at the front as in ".webp", means the name has no extension.
  if (dot == std::string::npos || dot == 0) return "image/png";
  const std::string extension = name.substr(dot + 1);
  if (extension == "jpeg" || extension == "jpg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  if (extension == "gif") return "image/gif";
  return "image/png";
}

// The media type comes from the name alone; the bytes are not examined here.
std::expected<std::string, std::string> read_image_as_base64(const std::string& path) {
  auto bytes = read_whole(path, kImageBase64ReadLimit, "Failed to read image");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return "data:" + image_media_type(path) + ";base64," + base::base64_encode(*bytes);
}

std::expected<std::string, std::string> read_file_as_base64(const std::string& path) {
  auto bytes = read_whole(path, kFileBase64ReadLimit, "Failed to read file");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  library_commands_log()->info("Read file for conversion: {} ({} MB)", path, megabytes(bytes->size()));
  return base::base64_encode(*bytes);
}

std::expected<std::string, std::string> write_temp_onnx(const platform::Paths& paths, const base::Clock& clock,
                                                        std::string_view base64_data) {
  // Four characters carry three bytes; the text is judged before a byte of it is decoded.
  if (base64_data.size() / 4 > (kVoiceModelFileLimitBytes + 2) / 3) return std::unexpected(converted_model_too_large());
  auto bytes = base::base64_decode(base64_data);
  if (!bytes) return std::unexpected("Invalid base64 data: " + bytes.error().text());
  if (bytes->size() > kVoiceModelFileLimitBytes) return std::unexpected(converted_model_too_large());
  const fs::path folder = voices_dir(paths);
  std::error_code error;
  base::create_own_folders(folder, error);
  if (error) return std::unexpected("Failed to create voices directory: " + error.message());
  const fs::path file = folder / fmt::format("{}{}.onnx", kConvertedModelPrefix, unix_millis(clock));
  if (auto written = replace_file_bytes(file, *bytes); !written) {
    return std::unexpected("Failed to write converted model: " + written.error());
  }
  library_commands_log()->info("Wrote converted ONNX model: {} ({} MB)", file.string(), megabytes(bytes->size()));
  // Runs after the new model is in place, so a failed decode or write leaves the earlier pending
  // model on disk.
  remove_converted_models_except(paths, file);
  return file.string();
}

std::size_t remove_converted_model_temps(const platform::Paths& paths) { return remove_converted_models_except(paths, {}); }

// Works on the text of the path without touching the disk: "x/../" parts are folded away, but
// links are not resolved. What stands between the prefix and ".onnx" is not examined.
bool is_converted_model_temp(const platform::Paths& paths, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  const std::string name = normal.filename().string();
  return normal.parent_path() == voices_dir(paths).lexically_normal() && name.starts_with(kConvertedModelPrefix) &&
         name.ends_with(".onnx");
}

bool is_cropped_avatar(const platform::Paths& paths, const fs::path& path) {
  const auto data = paths.roaming_data_dir();
  // With no data folder there is nothing to compare against, so no path qualifies.
  if (!data) return false;
  const fs::path normal = path.lexically_normal();
  const std::string name = normal.filename().string();
  constexpr std::string_view kPrefix = "cropped_avatar_";
  constexpr std::string_view kSuffix = ".png";
  // The length test rejects "cropped_avatar_.png": it has no digits, and all_of over an empty
  // range would answer true.
  if (normal.parent_path() != (*data / "temp").lexically_normal() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix) || name.size() == kPrefix.size() + kSuffix.size()) {
    return false;
  }
  // The prefix has 15 characters and the suffix 4, so for the 23 characters of
  // "cropped_avatar_1700.png" this takes 4 characters from position 15: "1700".
  const std::string_view digits = std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// In a RIFF file, bytes 4 to 7 hold a size and bytes 8 to 11 the form type, so WebP needs all 12
// bytes. The size test comes first because substr throws when its start lies beyond the end.
bool is_accepted_image(std::string_view head) {
  const auto starts = [&](std::string_view magic) { return head.starts_with(magic); };
  return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") || starts("GIF89a") ||
         (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP");
}

// Looks at four bytes and ignores the rest; a shorter head is refused before the iterators are
// formed. The explicit ranges do not depend on the locale.
bool is_retrieval_index(std::string_view head) {
  if (head.size() < 4 || head[0] != 'I') return false;
  return std::all_of(head.begin() + 1, head.begin() + 4, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Mask 0xe6 keeps the last three sync bits and the two layer bits and ignores the version and the
// checksum bit. A second byte of 0xfb gives 0xe2 and passes; 0xfd, which is layer II, gives 0xe4
// and fails. The casts are needed because char may be signed, and 0xff would then compare as -1.
bool is_program_audio(std::string_view head) {
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WAVE") return true;
  if (head.starts_with("ID3")) return true;
  // An MPEG audio frame: eleven sync bits, then layer III.
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
         (static_cast<unsigned char>(head[1]) & 0xe6) == 0xe2;
}

std::expected<std::string, std::string> read_file_head(const fs::path& path, std::size_t count) {
  // O_NONBLOCK lets the open of a FIFO return even when nobody writes to it; O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_open()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the file judged is the one read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string head(count, '\0');
  std::size_t got = 0;
  // A single read may deliver fewer bytes than asked for, so this continues until `count` is
  // reached or the file ends. An interrupted call is simply repeated.
  while (got < count) {
    const ssize_t n = ::read(fd.get(), head.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes. A short file gives a short head and an empty one an empty
  // string, neither of them an error, so callers must check the length.
  head.resize(got);
  return head;
}

std::vector<fs::path> page_audio_folders(const platform::Paths& paths) {
  const auto data = paths.roaming_data_dir();
  // An empty list makes lies_directly_in answer false for any file.
  if (!data) return {};
  return {*data / "tts" / "outputs", *data / "studio" / "inputs", *data / "studio" / "outputs"};
}

namespace {

commands::Outcome text_outcome(const std::expected<std::string, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return commands::Reply(base::json::Value(*result));
}

// Whether the resolved path `real` lies directly in one of `folders` (each resolved in turn).
bool lies_directly_in(const fs::path& real, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    std::error_code error;
    // Resolved like `real`, so a data folder reached through a link still matches. A folder that
    // does not exist sets the error and matches nothing. Files in subfolders do not count, since
    // their parent is the subfolder.
    const fs::path root = fs::canonical(folder, error);
    return !error && real.parent_path() == root;
  });
}

bool head_shows(const fs::path& real, bool (*kind)(std::string_view)) {
  // A head that cannot be read counts as not being of the kind.
  auto head = read_file_head(real, kFileKindHeadBytes);
  return head && kind(*head);
}

// A picture the program keeps of its own: one that voices.json names as a voice's, or a cropped
// avatar on its way into an import, holding a picture's bytes.
bool is_program_picture(const platform::Paths& paths, const fs::path& real) {
  // Required for both cases below, and done before the library has to be loaded.
  if (!head_shows(real, is_accepted_image)) return false;
  if (is_cropped_avatar(paths, real)) return true;
  const VoiceLibrary library = load_voice_library_locked(paths);
  return std::any_of(library.voices.begin(), library.voices.end(), [&](const VoiceEntry& entry) {
    if (!entry.image_path) return false;
    std::error_code error;
    // Resolving the recorded name makes it comparable with `real` even through links or "..". An
    // entry whose picture is gone sets the error and is passed over.
    const fs::path named = fs::canonical(voices_dir(paths) / *entry.image_path, error);
    return !error && named == real;
  });
}

// The page reads a file the user chose in a file dialog, or a file the program made of the kind the
// command answers (a voice's picture; a speech output or a Studio take), never another path it
// names: a file below the data folder is not answered for lying there (settings, keys and logs do).
enum class PageRead { kPicture, kAudio };

// Returns the refusal text, or nullopt when the read may go ahead. Callers must ask before
// reading, because the read functions open whatever path they are given.
std::optional<std::string> refused_page_read(const platform::Paths& paths, const std::string& path, PageRead kind,
                                             std::string_view failure) {
  // A picked file is allowed for either kind, without a look at its location or contents.
  if (platform::was_picked(path, platform::PickedFor::kReading)) return std::nullopt;
  std::error_code error;
  // Follows links, so a link inside an output folder is judged by where its target lies. It fails
  // for a file that does not exist, which then gets the same refusal as one that was not picked.
  const fs::path real = fs::canonical(path, error);
  // canonical would resolve a relative path against the working directory, so such a path is
  // refused unless it was picked.
  if (!error && fs::path(path).is_absolute()) {
    if (kind == PageRead::kPicture && is_program_picture(paths, real)) return std::nullopt;
    if (kind == PageRead::kAudio && lies_directly_in(real, page_audio_folders(paths)) &&
        head_shows(real, is_program_audio)) {
      return std::nullopt;
    }
  }
  return fmt::format("{}: the file was not chosen in a file dialog", failure);
}

}  // namespace

// Each handler receives its parameters in the order of the State and Arg entries listed after it,
// so the two lists must be changed together. The Arg names, such as "imageData", are the keys the
// page sends.
void register_voice_library_file_commands(commands::CommandRegistry& registry) {
  using commands::Arg;
  using commands::State;
  registry.bind("list_rvc_voices", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "list_rvc_voices", context, std::move(call),
        [](platform::Paths& paths) -> commands::Outcome { return commands::Reply::text(list_rvc_voices(paths)); },
        State<platform::Paths>{"app"});
  });
  registry.bind("prefetch_voice_models", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "prefetch_voice_models", context, std::move(call),
        [](platform::Paths& paths) -> commands::Outcome {
          // The result is dropped: the page gets the same empty reply whether a pass started, was
          // already running or could not start.
          prefetch_voice_models(paths);
          return commands::Reply();
        },
        State<platform::Paths>{"app"});
  });
  registry.bind("unload_rvc_voice", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "unload_rvc_voice", context, std::move(call),
        [](const commands::AppHandle& handle, VoiceSwitching& switching, VoiceLibraryState& library_state,
           platform::Paths& paths) -> commands::Outcome {
          auto unloaded = unload_rvc_voice(switching, library_state, paths);
          if (unloaded) {
            // Sent after a successful unload only, and skipped when the session offers no event
            // sink.
            if (auto events = session_events(handle)) events("control-state-changed", base::json::Value());
          }
          return text_outcome(unloaded);
        },
        commands::Handle{}, State<VoiceSwitching>{"switching"}, State<VoiceLibraryState>{"library"},
        State<platform::Paths>{"app"});
  });
  registry.bind("get_voice_image_path", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_voice_image_path", context, std::move(call),
        [](platform::Paths& paths, std::string id) -> commands::Outcome {
          auto image = get_voice_image_path(paths, id);
          // A voice without a usable picture is answered with a null value, not a failure.
          return commands::Reply(image ? base::json::Value(*image) : base::json::Value());
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"id"});
  });
  registry.bind("save_cropped_avatar", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "save_cropped_avatar", context, std::move(call),
        [](const base::Clock& clock, platform::Paths& paths, std::string data) -> commands::Outcome {
          return text_outcome(save_cropped_avatar(paths, clock, data));
        },
        State<const base::Clock>{"clock"}, State<platform::Paths>{"app"}, Arg<std::string>{"imageData"});
  });
  registry.bind("read_image_as_base64", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "read_image_as_base64", context, std::move(call),
        [](platform::Paths& paths, std::string path) -> commands::Outcome {
          // The check uses the same failure prefix as the read, so the page sees one form of
          // message for both.
          if (auto refused = refused_page_read(paths, path, PageRead::kPicture, "Failed to read image")) return commands::fail(*refused);
          return text_outcome(read_image_as_base64(path));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"path"});
  });
  registry.bind("read_file_as_base64", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "read_file_as_base64", context, std::move(call),
        [](platform::Paths& paths, std::string path) -> commands::Outcome {
          if (auto refused = refused_page_read(paths, path, PageRead::kAudio, "Failed to read file")) return commands::fail(*refused);
          return text_outcome(read_file_as_base64(path));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"path"});
  });
  registry.bind("write_temp_onnx", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "write_temp_onnx", context, std::move(call),
        [](const base::Clock& clock, platform::Paths& paths, std::string data) -> commands::Outcome {
          return text_outcome(write_temp_onnx(paths, clock, data));
        },
        State<const base::Clock>{"clock"}, State<platform::Paths>{"app"}, Arg<std::string>{"base64Data"});
  });
}

}  // namespace kivo::app
