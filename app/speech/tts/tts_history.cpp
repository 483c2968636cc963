/*
 * Keeps the speech history as one JSON document that is read whole, changed in memory and written
 * back whole. Load, save, add and delete first get the folder from tts_data_dir, then take one
 * mutex and go through load_unlocked and save_unlocked, which do no locking themselves. The writer
 * here and the field table in the header must name the same keys, because a load reads what an
 * earlier save wrote. Replies leave out items whose audio is gone, but the stored file keeps them.
 */
#include "app/speech/tts/tts_history.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "app/speech/tts/tts_store.h"
#include "kivo-base/files.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// 64 * 1024 * 1024 is 67,108,864 bytes, the most that load_unlocked lets the reader take in; the
// ull suffix keeps the product 64 bits wide.
constexpr std::uint64_t kHistoryReadCap = 64ull * 1024 * 1024;

// The mutex is built on the first call, so it does not depend on the order in which globals start.
// It is not recursive: code that holds it must use the _unlocked helpers, since load_tts_history
// or save_tts_history would lock it again.
std::mutex& history_lock() {
  static std::mutex lock;
  return lock;
}

void write_optional_history_text(base::json::TextWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

// A path naming something that exists and is no folder, links followed.
bool names_audio(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Filters a list for a reply and keeps its order. It owns its argument, so items are moved across,
// not copied.
std::vector<TtsHistoryItem> with_audio(std::vector<TtsHistoryItem> items) {
  std::vector<TtsHistoryItem> kept;
  for (TtsHistoryItem& item : items) {
    if (names_audio(item.output_path)) kept.push_back(std::move(item));
  }
  return kept;
}

// True when `path`, links resolved, is a regular file inside `folder` (also resolved).
bool is_speech_output(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  // Resolving first removes ".." and links, so the comparison below sees the real location. It
  // fails for a missing file, which then counts as no speech output.
  const fs::path resolved = fs::canonical(path, error);
  if (error) return false;
  const fs::path root = fs::canonical(folder, error);
  if (error) return false;
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Compares whole path components, not characters: with the root /a/outputs, /a/outputs2/x.wav
  // fails at "outputs2", though its text starts the same.
  auto inner = resolved.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++inner) {
    if (inner == resolved.end() || *inner != *part) return false;
  }
  // Something must remain after the root's components, so the folder itself does not count as
  // being inside.
  return inner != resolved.end();
}

// The caller holds history_lock. A missing file is an empty history, so the first add needs no
// setup.
std::expected<std::vector<TtsHistoryItem>, std::string> load_unlocked(const fs::path& tts_folder) {
  const fs::path file = tts_folder / "history.json";
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::vector<TtsHistoryItem>{};
  auto text = base::read_file_capped(file, kHistoryReadCap);
  if (!text) {
    // Only the Io kind carries a system error code; for the other kinds get_if gives null and the
    // reader's own text is used.
    const auto* io = std::get_if<base::CappedReadError::Io>(&text.error().kind);
    return std::unexpected("Failed to read TTS history: " +
                           (io != nullptr ? platform::system_error_text(io->error.value()) : text.error().text()));
  }
  if (!base::is_valid_utf8(*text)) return std::unexpected(std::string("Failed to read TTS history: stream did not contain valid UTF-8"));
  return parse_tts_history(*text);
}

// The caller holds history_lock. The list is stored as given; the limit of 40 is applied by the
// add, not here.
std::expected<void, std::string> save_unlocked(const fs::path& tts_folder, const std::vector<TtsHistoryItem>& items) {
  const std::string text = tts_history_json(items, base::json::Layout::kPretty);
  auto written = base::write_file_atomic(tts_folder / "history.json", text, 0644);
  if (!written) return std::unexpected("Failed to save TTS history: " + written.error().text());
  return {};
}

}  // namespace

// The keys must match the RecordTraits table in the header, where only the two rvc texts have a
// default.
void write_tts_history_item(base::json::TextWriter& out, const TtsHistoryItem& item) {
  out.begin_object();
  out.key("id");
  out.string(item.id);
  out.key("text");
  out.string(item.text);
  out.key("modelId");
  out.string(item.model_id);
  out.key("modelName");
  out.string(item.model_name);
  out.key("voiceId");
  out.string(item.voice_id);
  out.key("voiceLabel");
  out.string(item.voice_label);
  out.key("language");
  out.string(item.language);
  out.key("rvcVoiceId");
  write_optional_history_text(out, item.rvc_voice_id);
  out.key("rvcVoiceName");
  write_optional_history_text(out, item.rvc_voice_name);
  out.key("outputPath");
  out.string(item.output_path);
  out.key("durationSecs");
  out.f32(item.duration_secs);
  out.key("createdAt");
  out.string(item.created_at);
  out.key("appliedRvc");
  out.boolean(item.applied_rvc);
  out.key("pitchShift");
  out.signed_integer(item.pitch_shift);
  out.key("letterCount");
  out.unsigned_integer(item.letter_count);
  out.end_object();
}

std::string tts_history_json(const std::vector<TtsHistoryItem>& items, base::json::Layout layout) {
  base::json::TextWriter out(layout);
  out.begin_array();
  for (const TtsHistoryItem& item : items) write_tts_history_item(out, item);
  out.end_array();
  return out.take();
}

// Syntax is checked first, then the mapping onto items. A fault in either refuses the whole
// document, so no partial list comes back.
std::expected<std::vector<TtsHistoryItem>, std::string> parse_tts_history(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return std::unexpected("Invalid TTS history: " + value.error().text());
  auto items = base::json::read_value<std::vector<TtsHistoryItem>>(*value);
  if (!items) return std::unexpected("Invalid TTS history: " + items.error());
  return std::move(*items);
}

std::expected<std::vector<TtsHistoryItem>, std::string> load_tts_history(const platform::Paths& paths) {
  auto folder = tts_data_dir(paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::lock_guard lock(history_lock());
  return load_unlocked(*folder);
}

// The lock covers just this write. A caller that loads, edits and then saves can overwrite an add
// made in between; add_tts_history_item holds the lock across both steps.
std::expected<void, std::string> save_tts_history(const platform::Paths& paths,
                                                  const std::vector<TtsHistoryItem>& items) {
  auto folder = tts_data_dir(paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::lock_guard lock(history_lock());
  return save_unlocked(*folder, items);
}

std::expected<void, std::string> add_tts_history_item(const platform::Paths& paths, TtsHistoryItem item) {
  auto folder = tts_data_dir(paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::lock_guard lock(history_lock());
  auto items = load_unlocked(*folder);
  // Stopping here leaves an unreadable history as it is on disk, instead of replacing it with a
  // list of one.
  if (!items) return std::unexpected(std::move(items.error()));
  items->insert(items->begin(), std::move(item));
  // With 40 stored items the insert makes 41 and the resize drops the last, which is the oldest.
  // Its audio file is not touched.
  if (items->size() > kTtsHistoryLimit) items->resize(kTtsHistoryLimit);
  return save_unlocked(*folder, *items);
}

std::expected<std::string, std::string> tts_list_history_json(const platform::Paths& paths) {
  auto items = load_tts_history(paths);
  if (!items) return std::unexpected(std::move(items.error()));
  return tts_history_json(with_audio(std::move(*items)), base::json::Layout::kCompact);
}

std::expected<std::string, std::string> tts_delete_history(const platform::Paths& paths, const std::string& id) {
  auto folder = tts_data_dir(paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::lock_guard lock(history_lock());
  auto items = load_unlocked(*folder);
  if (!items) return std::unexpected(std::move(items.error()));
  for (auto it = items->begin(); it != items->end(); ++it) {
    if (it->id != id) continue;
    // Copied because the erase destroys the item that holds the path.
    const std::string audio = it->output_path;
    items->erase(it);
    // Only a speech output is ever deleted: an edited or damaged history cannot reach other files.
    if (is_speech_output(audio, *folder / "outputs")) {
      std::error_code ignored;
      // Removes the resolved file, not a link that leads to it. A failed removal is ignored, so
      // the entry still goes.
      fs::remove(fs::canonical(audio, ignored), ignored);
    }
    // The audio goes before the save. If the save fails, the stored item remains, but with its
    // file gone the listing leaves it out.
    if (auto saved = save_unlocked(*folder, *items); !saved) return std::unexpected(std::move(saved.error()));
    // The erase made the iterator invalid, so the loop must end here.
    break;
  }
  return tts_history_json(with_audio(std::move(*items)), base::json::Layout::kCompact);
}

}  // namespace kivo::app
