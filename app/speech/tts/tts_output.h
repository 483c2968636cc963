#pragma once
// Taking a speech output further: a copy to a place the user chose, or a user sound of the
// soundboard named, tagged "tts" and optionally given an icon.
//
//   auto saved = tts_save_file(paths, "/…/tts/outputs/tts_….wav", "/home/me/hello.wav");
//   auto sound_id = tts_add_to_soundboard(paths, {output, "Greeting", std::nullopt});
//
// Only a regular file inside the TTS outputs folder is copied. The soundboard's three changes
// (import, name and tags, icon) are three library transactions. Block on the disk: run them on the
// blocking pool.

#include <expected>
#include <optional>
#include <string>

#include "kivo-base/json_record.h"
#include "platform/paths.h"

namespace kivo::app {

struct TtsSoundboardRequest {
  std::string output_path{};
  std::string name{};
  std::optional<std::string> icon{};
};

inline constexpr std::string_view kDefaultTtsSoundName = "TTS clip";
inline constexpr std::size_t kMaxTtsSoundIconCharacters = 400'000;

// "Failed to save audio: {}".
std::expected<void, std::string> tts_save_file(const platform::Paths& paths, const std::string& source,
                                               const std::string& destination);
// The new sound's id: "That recording is no longer on disk.", the import's and the renaming's texts.
std::expected<std::string, std::string> tts_add_to_soundboard(const platform::Paths& paths,
                                                              const TtsSoundboardRequest& request);

}  // namespace kivo::app

namespace kivo::base::json {
template <>
struct RecordTraits<kivo::app::TtsSoundboardRequest> {
  using R = kivo::app::TtsSoundboardRequest;
  static constexpr std::string_view kName = "TtsSoundboardRequest";
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("outputPath", &R::output_path), field("name", &R::name),
                                     field("icon", &R::icon, std::optional<std::string>())};
    return table;
  }
};
}  // namespace kivo::base::json
