#pragma once
// The effect lab's draft: a flat effect list with every effect kind of the
// lab's catalogue once (switched off unless the opened preset uses it), opened
// from a stored preset, from an empty slate or recovered from the `lab` section
// of config.json, and snapshotted back into it.
//
//   auto info = open_lab_draft(lab, live, clock, paths, "dsp-0f…", LabReplyKind::kInfo);   // LabDraftInfo text
//   if (!info) return fail(info.error());   // "DSP preset not found: dsp-0f…"
//   auto saved = save_lab_state(lab, clock, paths, "Night voice");
//
// The draft lives in `LabWorkspace::draft` (the lab lock). Its entries own live
// effect instances: an entry's parameters and enabled flag are read back from
// its effect. Locks are taken in this order: the voice switch slot, the lab
// lock, the preview lock, the live effect chain slot; the LabDraftInfo reads
// `previewing` under the preview lock and releases it before the lab lock.
//
// Threads: command threads; everything here allocates and may block on
// config.json. Nothing here runs on the audio thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/config/lab_config.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "kivo-dsp/preset_document.h"

namespace kivo::app {

struct LiveVoice;

// The application version presets are checked against before the lab opens
// them.
inline constexpr std::string_view kLabAppVersion = "1.4.0";
// The lab adds no catalogue kinds to a list of this many entries.
inline constexpr std::size_t kMaxLabEntries = 64;
inline constexpr std::size_t kMaxLabDraftNameChars = 120;

// The 38 effect type ids the lab lists, in its order.
std::span<const std::string_view> lab_effect_catalogue() noexcept;

// A fresh instance id for an effect of `type_id` at `position` (from 0) of a
// list whose ids are `used`: "{type}-{position + 1}", else that followed by
// "-2" … "-64", else "lab-" and 32 lower-case hexadecimal digits of a random
// UUID.
std::string unique_lab_instance_id(std::string_view type_id, std::size_t position, const std::set<std::string>& used);

// An entry made from a stored effect: created by the factory, given `params`
// (refused ones keep the defaults with a logged warning naming `context`) and
// `enabled`. None for an unknown type.
std::optional<LabDraftEntry> lab_entry_from_stored(std::string_view type_id, std::string instance_id,
                                                   const base::json::Value& params, bool enabled,
                                                   std::string_view context);

// Appends every catalogue kind `entries` lacks, switched off with default
// parameters, while the list holds fewer than 64 entries. Stored entries keep
// their order.
void list_lab_effects(std::vector<LabDraftEntry>& entries);

// A clean draft of a stored document: its chain in order with the stored
// instance ids, then the missing catalogue kinds. Its name and source come from
// the document; both flags false.
LabDraft lab_draft_from_document(const dsp::DspPresetDocumentV1& document, bool is_factory);
// All 38 catalogue kinds, off; no name, no source, both flags false.
LabDraft empty_lab_draft();

// The entries a chain built from the draft carries: every enabled one, and
// every disabled one whose instance id is in the source document's chain.
std::vector<const LabDraftEntry*> lab_runtime_effects(const LabDraft& draft);

// The `lab` section that stores `draft`, stamped `updated_at_unix`.
LabState lab_state_of(const LabDraft& draft, std::int64_t updated_at_unix);

// Writes `draft` as the whole `lab` section of config.json under the
// settings-file lock (load, replace, save). The time written (`clock`'s wall
// time in whole seconds), or the save's text.
std::expected<std::uint64_t, std::string> persist_lab_draft(const platform::Paths& paths, const LabDraft& draft,
                                                            const base::Clock& clock);

// LabEffectView: instanceId, id, name, enabled, params, processingStage.
void write_lab_effect_view(base::json::TextWriter& out, const LabDraftEntry& entry);
// The views of every entry, in list order, as a JSON array.
std::string lab_effects_text(const LabDraft& draft);

// The LabDraftInfo of the current draft.
std::string snapshot_lab_draft(LabWorkspace& lab);

enum class LabReplyKind : std::uint8_t { kInfo, kEffects };

// Opens the lab: recovers the stored draft, opens the preset `id`, the stored
// legacy list or an empty draft by the rules of the stored `lab` section, ends
// a running preview and installs the new draft. Replies the LabDraftInfo
// (kInfo) or the effect views (kEffects) of the opened draft.
std::expected<std::string, std::string> open_lab_draft(LabWorkspace& lab, LiveVoice& live, const base::Clock& clock,
                                                       const platform::Paths& paths,
                                                       const std::optional<std::string>& id, LabReplyKind reply);

// Rebuilds the draft from its source (or empty), snapshots it and, during a
// preview, puts its chain on the running voice. The LabDraftInfo, or the first
// failure.
std::expected<std::string, std::string> reset_lab_draft(LabWorkspace& lab, LiveVoice& live, const base::Clock& clock,
                                                        const platform::Paths& paths);

// The effect views of the current draft.
std::string get_lab_effects(LabWorkspace& lab);

struct LabStateSaved {
  std::uint64_t saved_at_unix = 0;
  bool has_unsaved_changes = false;
};
// Renames the draft when `draft_name` is given and differs, then snapshots it.
std::expected<LabStateSaved, std::string> save_lab_state(LabWorkspace& lab, const base::Clock& clock,
                                                         const platform::Paths& paths,
                                                         const std::optional<std::string>& draft_name);

}  // namespace kivo::app
