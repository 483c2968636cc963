/*
 * Turns the lab's draft into a preset document, stores it, and puts a fresh draft read back from
 * the library in the lab. A draft with a source yields an edited copy of that source; one without
 * goes through the legacy importer. The document is filled under the lab lock and then belongs to
 * the call alone, so storing needs no lock. Failures up to the store are returned and leave the
 * draft in place, while later ones do not undo the save.
 */
#include "app/labs/lab/lab_save.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/labs/lab/lab_draft.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/file_stem.h"
#include "app/presets/preset_library/preset_commands.h"
#include "kivo-base/log.h"
#include "kivo-dsp/legacy_voice_preset.h"

namespace kivo::app {
namespace {

// Counts UTF-8 sequences, not bytes: a four-byte emoji uses one of the four, a flag built from two
// code points uses two.
constexpr std::size_t kIconChars = 4;

const std::shared_ptr<spdlog::logger>& save_log() {
  static const auto log = base::logger("app.lab");
  return log;
}

// The byte length of the UTF-8 sequence `lead` begins (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Tested from the highest range down, so the first match decides: 0xE2 fails here and gives 3 on
  // the next line, 0xC3 gives 2, and a lone continuation byte such as 0x80 falls through to 1.
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Expects a non-empty sequence, which the loop in clean_lab_icon provides.
bool is_control_sequence(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence.front());
  if (lead < 0x20 || lead == 0x7F) return true;
  // The controls U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 85 is dropped and C2 A0,
  // the no-break space, passes. The size test guards against a sequence cut off after its lead
  // byte.
  return lead == 0xC2 && sequence.size() == 2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// The document a draft without a source is stored as: a legacy voice converted
// by the importer.
std::expected<dsp::DspPresetDocumentV1, std::string> new_voice_document(
    const std::vector<const LabDraftEntry*>& runtime, const std::string& name, const std::string& icon) {
  dsp::LegacyVoicePreset legacy;
  legacy.name = name;
  legacy.icon = icon;
  legacy.description = "Custom voice";
  legacy.category = "custom";
  legacy.tags = {"custom"};
  legacy.cpu_tier = "medium";
  for (const LabDraftEntry* entry : runtime) {
    legacy.effects.push_back(dsp::EffectConfig{std::nullopt, std::string(entry->effect->type_id()),
                                               entry->effect->is_enabled(), entry->effect->params()});
  }
  auto document = dsp::import_legacy_voice_preset(legacy, new_dsp_preset_id(), kLabAppVersion);
  if (!document) return std::unexpected("Failed to build preset: " + document.error().message);
  return std::move(*document);
}

// A copy of the source with the draft's chain, the cleaned texts and the
// controls that still fit.
dsp::DspPresetDocumentV1 revised_document(const dsp::DspPresetDocumentV1& source,
                                          const std::vector<const LabDraftEntry*>& runtime, const std::string& name,
                                          const std::string& icon) {
  // Starting from a full copy keeps whatever is not overwritten below, including the id and
  // revision that the store step relies on.
  dsp::DspPresetDocumentV1 document = source;
  document.metadata.name = name;
  document.metadata.icon = icon;
  document.chain.clear();
  // A set, so two effects of one type give a single required entry, in sorted order.
  std::set<std::string> types;
  for (const LabDraftEntry* entry : runtime) {
    document.chain.push_back(dsp::DspEffectDocument{entry->instance_id, std::string(entry->effect->type_id()),
                                                    entry->effect->is_enabled(), entry->effect->params()});
    types.insert(std::string(entry->effect->type_id()));
  }
  // True means erase. A control on gain_db of effect "a" stays if "a" is still in the chain and
  // its params contain gain_db; it goes if the key is missing or, by the final return, if "a" is
  // gone.
  std::erase_if(document.metadata.controls, [&](const dsp::DspPresetControl& control) {
    for (const dsp::DspEffectDocument& effect : document.chain) {
      if (effect.effect_instance_id == control.effect_instance_id) {
        return !(effect.params.is_object() && effect.params.contains(control.param));
      }
    }
    return true;
  });
  document.compatibility.required_effects.assign(types.begin(), types.end());
  // A hash carried over from the source would describe the old content.
  document.content_hash.reset();
  return document;
}

}  // namespace

std::string clean_lab_icon(std::string_view icon) {
  std::string cleaned;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < icon.size() && kept < kIconChars;) {
    // Clamped to the bytes left, so a sequence truncated at the end of the text is not read past
    // it.
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(icon[at])), icon.size() - at);
    const std::string_view sequence = icon.substr(at, length);
    // Advances before the control test; otherwise skipping a control would loop forever. Skipped
    // ones use up no place: "A", tab, "BCDE" gives "ABCD".
    at += length;
    if (is_control_sequence(sequence)) continue;
    cleaned += sequence;
    ++kept;
  }
  return cleaned;
}

std::expected<DspPresetFileEntry, std::string> save_lab_voice(LabWorkspace& lab, const base::Clock& clock,
                                                              const platform::Paths& paths, std::string_view name,
                                                              std::string_view icon, bool save_as_new) {
  auto stem = sanitize_file_stem(name);
  if (!stem) return std::unexpected("Invalid preset name: " + stem.error());
  const std::string cleaned_name = std::move(*stem);
  const std::string cleaned_icon = clean_lab_icon(icon);

  dsp::DspPresetDocumentV1 document;
  std::optional<std::string> source_id;
  bool source_is_factory = false;
  {
    auto draft = hold(lab.draft);
    const auto runtime = lab_runtime_effects(*draft);
    if (runtime.empty()) return std::unexpected(std::string("Enable at least one effect before saving this voice."));
    if (draft->source_document) {
      document = revised_document(*draft->source_document, runtime, cleaned_name, cleaned_icon);
      source_id = draft->source_document->document_id;
      source_is_factory = draft->source_is_factory;
    } else {
      auto built = new_voice_document(runtime, cleaned_name, cleaned_icon);
      if (!built) return std::unexpected(std::move(built.error()));
      document = std::move(*built);
    }
  }

  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::expected<DspPresetFileEntry, std::string> stored;
  // Tested before the factory case, so a factory voice can still be saved as a new one. A source
  // "a" at revision 7 then gives a new id, revision 1 and forked_from "a".
  if (!source_id || save_as_new) {
    const std::string previous_id = document.document_id;
    document.document_id = new_dsp_preset_id();
    document.revision = 1;
    // Created just when absent, so provenance copied from the source keeps its other fields.
    if (!document.public_provenance) document.public_provenance = dsp::DspPresetPublicProvenance{"", "", 0, {}};
    document.public_provenance->forked_from = previous_id;
    stored = store_new_user_preset(*dirs, std::move(document));
  } else if (source_is_factory) {
    return std::unexpected(std::string("factory voices are read-only; save this draft as a new voice"));
  } else {
    stored = save_v1_preset_revision(*dirs, *source_id, std::move(document));
  }
  if (!stored) return std::unexpected(std::move(stored.error()));

  // If the lookup finds nothing, the lab keeps its present draft and the save still succeeds.
  if (std::optional<DspPresetEntry> record = find_dsp_preset(*dirs, stored->id)) {
    LabDraft clean = lab_draft_from_document(record->document, record->isFactory);
    // The voice is already stored, so a failed snapshot is logged and not returned; the clean
    // draft goes in without a new save time.
    if (auto persisted = persist_lab_draft(paths, clean, clock)) {
      clean.last_saved_at_unix = *persisted;
    } else {
      save_log()->warn(
          "Voice '{}' was saved, but its clean Lab snapshot could "
          "not be persisted: {}",
          cleaned_name, persisted.error());
    }
    // Declared outside the locked block so that the old draft and its effects are destroyed after
    // the lock is released.
    LabDraft replaced;
    {
      auto draft = hold(lab.draft);
      replaced = std::exchange(*draft, std::move(clean));
    }
  }
  save_log()->info("Saved custom voice '{}' as {}", cleaned_name, stored->id);
  return std::move(*stored);
}

}  // namespace kivo::app
