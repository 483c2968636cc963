#pragma once
// The `lab` section of config.json (the effect lab's list and its stored draft, with a copy of the
// preset the draft was opened from) and the `tts` section (the speech model and voice used last).
//
// Records take an object (unknown keys skipped, absent optional members defaulted, the first
// missing required member reported) or an array of their members in declared order. The draft's
// `source_document` is read by the version-1 preset member reader alone: no size cap, no schema
// check, no validation; array form accepted; null for none. Lab records name themselves
// "struct LabState", "struct LabDraftSnapshot", "struct LabEffectState"; the speech section
// "struct TtsConfig".
//
// Plain values; copies are deep. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-dsp/preset_document.h"

namespace kivo::app {

struct LabEffectState {
  std::string instance_id;
  std::string id;  // the effect kind, as the effect factory names it
  bool enabled = true;
  base::json::Value params;  // as the effect reported them, null included

  friend bool operator==(const LabEffectState&, const LabEffectState&) = default;
};

struct LabDraftSnapshot {
  std::uint32_t schema_version = 1;
  std::string draft_name;
  std::optional<dsp::DspPresetDocumentV1> source_document;
  bool source_is_factory = false;
  std::vector<LabEffectState> effects;
  bool has_unsaved_changes = false;
  std::int64_t updated_at_unix = 0;  // seconds since the Unix epoch

  friend bool operator==(const LabDraftSnapshot&, const LabDraftSnapshot&) = default;
};

struct LabState {
  std::vector<LabEffectState> effects;
  std::optional<LabDraftSnapshot> draft;

  static std::expected<LabState, std::string> deserialize(const base::json::Value& value);
  // `effects` always, then `draft` (null, or all seven members; the source document as null or in
  // the preset document writer's form and the embedding writer's layout).
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const LabState&, const LabState&) = default;
};

struct TtsConfig {
  std::optional<std::string> last_model_id;  // key "lastModelId"
  std::optional<std::string> last_voice_id;  // key "lastVoiceId"

  static std::expected<TtsConfig, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;  // both keys, null when none

  friend bool operator==(const TtsConfig&, const TtsConfig&) = default;
};

}  // namespace kivo::app
