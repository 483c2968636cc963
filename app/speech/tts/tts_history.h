#pragma once
// The speech history: history.json in the TTS folder, newest first, at most 40 items after an
// add. It points at speech WAV files; it deletes one only when its item is deleted, and then only
// a regular file inside the TTS outputs folder.
//
//   add_tts_history_item(paths, item);              // on the synthesis task
//   auto listed = tts_list_history_json(paths);      // items whose audio still exists
//
// One process-wide lock is held from each load to its save, so an add and a delete never lose
// each other's change; the file is replaced through a temporary (base::write_file_atomic). An
// unreadable or invalid file is never repaired here. Blocks on the disk; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"

namespace kivo::app {

struct TtsHistoryItem {
  std::string id{};
  std::string text{};
  std::string model_id{};
  std::string model_name{};
  std::string voice_id{};
  std::string voice_label{};
  std::string language{};
  std::optional<std::string> rvc_voice_id{};
  std::optional<std::string> rvc_voice_name{};
  std::string output_path{};
  float duration_secs = 0.0f;
  std::string created_at{};
  bool applied_rvc = false;
  std::int32_t pitch_shift = 0;
  std::uint32_t letter_count = 0;

  friend bool operator==(const TtsHistoryItem&, const TtsHistoryItem&) = default;
};

inline constexpr std::size_t kTtsHistoryLimit = 40;

// The item as one object, keys in the file's order; optional texts as null when absent.
void write_tts_history_item(base::json::TextWriter& out, const TtsHistoryItem& item);
// The items as a JSON array in `layout`.
std::string tts_history_json(const std::vector<TtsHistoryItem>& items, base::json::Layout layout);
// The items of a history document: "Invalid TTS history: {reader's text}" on any fault.
std::expected<std::vector<TtsHistoryItem>, std::string> parse_tts_history(std::string_view text);

// The stored items (none when the file is absent): tts_data_dir's texts, "Failed to read TTS
// history: {}", "Invalid TTS history: {}".
std::expected<std::vector<TtsHistoryItem>, std::string> load_tts_history(const platform::Paths& paths);
// Replaces history.json: "Failed to save TTS history: {}".
std::expected<void, std::string> save_tts_history(const platform::Paths& paths, const std::vector<TtsHistoryItem>& items);
// Puts the item first and keeps 40; nothing is written when the history cannot be read.
std::expected<void, std::string> add_tts_history_item(const platform::Paths& paths, TtsHistoryItem item);

// The reply of tts_list_history: the items whose output is an existing non-folder (links followed).
std::expected<std::string, std::string> tts_list_history_json(const platform::Paths& paths);
// Removes the first item with this id, deletes its audio when that is a regular file inside the
// outputs folder, saves, and replies as tts_list_history. Nothing is written when no item matches.
std::expected<std::string, std::string> tts_delete_history(const platform::Paths& paths, const std::string& id);

}  // namespace kivo::app

namespace kivo::base::json {
template <>
struct RecordTraits<kivo::app::TtsHistoryItem> {
  using R = kivo::app::TtsHistoryItem;
  static constexpr std::string_view kName = "TtsHistoryItem";
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{
        field("id", &R::id),
        field("text", &R::text),
        field("modelId", &R::model_id),
        field("modelName", &R::model_name),
        field("voiceId", &R::voice_id),
        field("voiceLabel", &R::voice_label),
        field("language", &R::language),
        field("rvcVoiceId", &R::rvc_voice_id, std::optional<std::string>()),
        field("rvcVoiceName", &R::rvc_voice_name, std::optional<std::string>()),
        field("outputPath", &R::output_path),
        field("durationSecs", &R::duration_secs),
        field("createdAt", &R::created_at),
        field("appliedRvc", &R::applied_rvc),
        field("pitchShift", &R::pitch_shift),
        field("letterCount", &R::letter_count)};
    return table;
  }
};
}  // namespace kivo::base::json
