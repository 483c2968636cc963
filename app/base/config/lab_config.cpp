#include "app/base/config/lab_config.h"

#include "app/base/config/config_section.h"

namespace kivo::app {
namespace {

using base::json::TextWriter;
using base::json::Value;
using config_detail::Entry;
using config_detail::member;

constexpr base::json::RecordOptions kLabRecords{base::json::UnknownFields::kIgnore, true};

std::expected<dsp::DspPresetDocumentV1, std::string> read_source_document(const Value& value) {
  return dsp::DspPresetDocumentV1::read_members(value);
}

const base::json::FieldTable<LabEffectState>& effect_fields() {
  static const base::json::FieldTable<LabEffectState> table{
      base::json::field("instance_id", &LabEffectState::instance_id, std::string()),
      base::json::field("id", &LabEffectState::id),
      base::json::field("enabled", &LabEffectState::enabled),
      base::json::field("params", &LabEffectState::params),
  };
  return table;
}

std::expected<std::vector<LabEffectState>, std::string> read_effects(const Value& value) {
  if (!value.is_array()) return std::unexpected(base::json::invalid_type(value, "a sequence"));
  std::vector<LabEffectState> effects;
  for (const Value& element : value) {
    auto effect = base::json::read_record_with(element, "LabEffectState", effect_fields(), kLabRecords);
    if (!effect) return std::unexpected(std::move(effect.error()));
    effects.push_back(std::move(*effect));
  }
  return effects;
}

template <class R>
base::json::Field<R> effects_field(std::vector<LabEffectState> R::*pointer) {
  return base::json::Field<R>{
      "effects", {},
      [pointer](const Value& value, R& record) -> std::expected<void, std::string> {
        auto effects = read_effects(value);
        if (!effects) return std::unexpected(std::move(effects.error()));
        record.*pointer = std::move(*effects);
        return {};
      },
      [pointer](R& record) { (record.*pointer).clear(); },
      {}};
}

const base::json::FieldTable<LabDraftSnapshot>& draft_fields() {
  static const base::json::FieldTable<LabDraftSnapshot> table{
      base::json::field("schema_version", &LabDraftSnapshot::schema_version),
      base::json::field("draft_name", &LabDraftSnapshot::draft_name, std::string()),
      base::json::Field<LabDraftSnapshot>{
          "source_document", {},
          [](const Value& value, LabDraftSnapshot& draft) -> std::expected<void, std::string> {
            if (value.is_null()) {
              draft.source_document.reset();
              return {};
            }
            auto document = read_source_document(value);
            if (!document) return std::unexpected(std::move(document.error()));
            draft.source_document = std::move(*document);
            return {};
          },
          [](LabDraftSnapshot& draft) { draft.source_document.reset(); },
          {}},
      base::json::field("source_is_factory", &LabDraftSnapshot::source_is_factory, false),
      effects_field(&LabDraftSnapshot::effects),
      base::json::field("has_unsaved_changes", &LabDraftSnapshot::has_unsaved_changes, false),
      base::json::field("updated_at_unix", &LabDraftSnapshot::updated_at_unix, std::int64_t{0}),
  };
  return table;
}

const base::json::FieldTable<LabState>& lab_fields() {
  static const base::json::FieldTable<LabState> table{
      effects_field(&LabState::effects),
      base::json::Field<LabState>{
          "draft", {},
          [](const Value& value, LabState& lab) -> std::expected<void, std::string> {
            if (value.is_null()) {
              lab.draft.reset();
              return {};
            }
            auto draft = base::json::read_record_with(value, "LabDraftSnapshot", draft_fields(), kLabRecords);
            if (!draft) return std::unexpected(std::move(draft.error()));
            lab.draft = std::move(*draft);
            return {};
          },
          [](LabState& lab) { lab.draft.reset(); },
          {}},
  };
  return table;
}

void write_effects(TextWriter& out, const std::vector<LabEffectState>& effects) {
  out.begin_array();
  for (const LabEffectState& effect : effects) {
    out.begin_object();
    out.key("instance_id");
    out.string(effect.instance_id);
    out.key("id");
    out.string(effect.id);
    out.key("enabled");
    out.boolean(effect.enabled);
    out.key("params");
    out.value(effect.params, base::json::kDocumentF64Format);
    out.end_object();
  }
  out.end_array();
}

const config_detail::Section<TtsConfig>& tts_section() {
  static const config_detail::Section<TtsConfig> section{
      "TtsConfig",
      {
          member("lastModelId", &TtsConfig::last_model_id, std::optional<std::string>()),
          member("lastVoiceId", &TtsConfig::last_voice_id, std::optional<std::string>()),
      }};
  return section;
}

}  // namespace

std::expected<LabState, std::string> LabState::deserialize(const Value& value) {
  return base::json::read_record_with(value, "LabState", lab_fields(), kLabRecords);
}

void LabState::serialize(TextWriter& out) const {
  out.begin_object();
  out.key("effects");
  write_effects(out, effects);
  out.key("draft");
  if (!draft) {
    out.null();
  } else {
    out.begin_object();
    out.key("schema_version");
    out.unsigned_integer(draft->schema_version);
    out.key("draft_name");
    out.string(draft->draft_name);
    out.key("source_document");
    if (draft->source_document) {
      draft->source_document->serialize(out);
    } else {
      out.null();
    }
    out.key("source_is_factory");
    out.boolean(draft->source_is_factory);
    out.key("effects");
    write_effects(out, draft->effects);
    out.key("has_unsaved_changes");
    out.boolean(draft->has_unsaved_changes);
    out.key("updated_at_unix");
    out.signed_integer(draft->updated_at_unix);
    out.end_object();
  }
  out.end_object();
}

std::expected<TtsConfig, std::string> TtsConfig::deserialize(const Value& value) {
  return tts_section().read(value);
}

void TtsConfig::serialize(TextWriter& out) const { tts_section().write(*this, out); }

}  // namespace kivo::app
