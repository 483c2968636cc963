/*
 * Chooses, builds, saves and describes the lab's editable effect list. Opening reads the stored
 * `lab` section, picks a recovered snapshot, a preset, the older plain list or an empty slate, and
 * installs the result in the workspace. Stored effects become live effect objects, and the
 * catalogue kinds still missing are appended switched off. Saving runs the other way: the effects'
 * current parameters and flags are read back into a snapshot that replaces the `lab` section.
 * Opening and resetting first claim the voice switch slot and finish the steps that can refuse
 * before they replace the draft.
 */
#include "app/labs/lab/lab_draft.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/labs/lab/lab_preview.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::app {
namespace {

using base::json::TextWriter;
using base::json::Value;

// The order here is the order in which missing kinds are appended to a draft. The array size is
// written out, so an added kind needs the count raised with it.
constexpr std::array<std::string_view, 38> kCatalogue{
    "gain",
    "compressor",
    "limiter",
    "noise_gate",
    "agc",
    "deesser",
    "pitch_shift",
    "signalsmith_pitch",
    "pitch_shift_psola",
    "pitch_shift_wsola",
    "pitch_shift_g",
    "double_pitch",
    "formant_shift",
    "formant_pitch",
    "autotune",
    "harmonizer",
    "chorus",
    "flanger",
    "phaser",
    "tremolo",
    "clipper",
    "bitcrusher",
    "distortion",
    "robotifier",
    "vocoder",
    "whisper",
    "biquad",
    "equalizer",
    "telephone",
    "wah_wah",
    "resonator",
    "reverb",
    "reverb_fdn",
    "reverb_ir",
    "delay",
    "ducking_echo",
    "stereo_widener",
    "granular",
};

constexpr std::string_view kRecoveredRefusal = "Recovered Lab draft cannot be opened: ";
constexpr std::string_view kGraphOnlyText = "This voice is edited in the graph Voice Lab.";
constexpr std::string_view kStudioOpenText = "Wait for the Studio conversion to finish before opening another draft.";

// Created on the first call, not during static initialisation; the language makes that first call
// thread-safe.
const std::shared_ptr<spdlog::logger>& lab_log() {
  static const auto log = base::logger("app.lab");
  return log;
}

std::set<std::string> instance_ids_of(const std::vector<LabDraftEntry>& entries) {
  std::set<std::string> ids;
  for (const LabDraftEntry& entry : entries) ids.insert(entry.instance_id);
  return ids;
}

// Entries from a stored list: unknown kinds dropped (their places still
// counted), an empty or repeated id replaced by a fresh one for the entry's
// place.
std::vector<LabDraftEntry> entries_from_stored(const std::vector<LabEffectState>& stored, std::string_view label) {
  std::vector<LabDraftEntry> entries;
  std::set<std::string> used;
  // `position` counts stored places, not kept entries. If place 0 holds an unknown kind and place
  // 1 a gain without an id, the gain becomes "gain-2" although it is the first entry kept.
  for (std::size_t position = 0; position < stored.size(); ++position) {
    const LabEffectState& effect = stored[position];
    auto entry = lab_entry_from_stored(effect.id, effect.instance_id, effect.params, effect.enabled,
                                       fmt::format("{} Lab effect '{}'", label, effect.id));
    if (!entry) continue;
    // The earlier entry wins an id: `used` holds only ids already given out, so a later entry with
    // the same one gets the replacement.
    if (entry->instance_id.empty() || used.contains(entry->instance_id)) {
      entry->instance_id = unique_lab_instance_id(effect.id, position, used);
    }
    used.insert(entry->instance_id);
    entries.push_back(std::move(*entry));
  }
  // Runs after the stored entries are in, so the appended kinds can neither displace them nor take
  // their ids.
  list_lab_effects(entries);
  return entries;
}

// Converts a section that has only the plain effect list. It is marked unsaved, so once it has
// been written as a snapshot, the next opening without an id recovers it instead of starting
// empty.
LabDraft legacy_draft(const std::vector<LabEffectState>& stored) {
  LabDraft draft;
  draft.effects = entries_from_stored(stored, "saved");
  draft.has_unsaved_changes = true;
  draft.recovered_draft = true;
  return draft;
}

// Rebuilds the draft from the snapshot's own effect list, not from the source document's chain, so
// edits made since the preset was opened survive. The document is kept beside it for a reset and
// for the runtime selection.
LabDraft recovered_draft(const LabDraftSnapshot& snapshot) {
  LabDraft draft;
  draft.effects = entries_from_stored(snapshot.effects, "recovered");
  draft.draft_name = snapshot.draft_name;
  draft.source_document = snapshot.source_document;
  draft.source_is_factory = snapshot.source_is_factory;
  // A time before the epoch is no time the lab wrote: the draft then reports none.
  if (snapshot.updated_at_unix >= 0) draft.last_saved_at_unix = static_cast<std::uint64_t>(snapshot.updated_at_unix);
  draft.has_unsaved_changes = true;
  draft.recovered_draft = true;
  return draft;
}

std::expected<LabDraft, std::string> preset_draft(const platform::Paths& paths, const std::string& id) {
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> record = find_dsp_preset(*dirs, id);
  if (!record) return std::unexpected("DSP preset not found: " + id);
  // A preset that exists only as a graph has no form the flat list can show, so it is refused
  // before its chain is read.
  if (record->graphVersion == DspPresetGraphVersion::only) return std::unexpected(std::string(kGraphOnlyText));
  if (auto compatible = check_preset_app_compatibility(record->document.compatibility, kLabAppVersion); !compatible) {
    return std::unexpected(
        fmt::format("DSP preset '{}' cannot be opened in the Lab: {}", record->name, compatible.error()));
  }
  return lab_draft_from_document(record->document, record->isFactory);
}

struct ChosenDraft {
  LabDraft draft;
  bool recovered = false;  // restored from the stored snapshot: not written back
};

// The draft the stored section and `id` call for, by the lab's opening rules.
std::expected<ChosenDraft, std::string> choose_draft(const platform::Paths& paths, const LabState& lab,
                                                     const std::optional<std::string>& id) {
  // Wraps a newly built draft as not recovered, which makes the opening write it to config.json;
  // an error passes through unchanged.
  auto fresh = [](std::expected<LabDraft, std::string> draft) -> std::expected<ChosenDraft, std::string> {
    if (!draft) return std::unexpected(std::move(draft.error()));
    return ChosenDraft{std::move(*draft), false};
  };
  // Without a snapshot the plain list counts only when no preset is asked for. An `id` takes
  // precedence, and the opened preset is then what gets stored.
  if (!lab.draft) {
    if (id) return fresh(preset_draft(paths, *id));
    if (lab.effects.empty()) return fresh(empty_lab_draft());
    return fresh(legacy_draft(lab.effects));
  }
  const LabDraftSnapshot& stored = *lab.draft;
  // Only a version 1 snapshot with unsaved changes is worth recovering. Otherwise the section is
  // treated as holding nothing, and the request alone decides.
  if (stored.schema_version != 1 || !stored.has_unsaved_changes) {
    if (id) return fresh(preset_draft(paths, *id));
    return fresh(empty_lab_draft());
  }
  // An unsaved draft that came from no preset can be recovered only by an opening without an id,
  // as there is no document id to match.
  if (!stored.source_document) {
    if (id) return fresh(preset_draft(paths, *id));
    return ChosenDraft{recovered_draft(stored), true};
  }
  // A draft with a source comes back only when that same preset is requested: with "a" stored,
  // asking for "a" recovers it, asking for "b" opens "b", and asking for nothing opens an empty
  // draft.
  if (!id) return fresh(empty_lab_draft());
  if (*id != stored.source_document->document_id) return fresh(preset_draft(paths, *id));
  if (auto compatible = check_preset_app_compatibility(stored.source_document->compatibility, kLabAppVersion);
      !compatible) {
    // Refuses instead of falling back to the library's preset. The opening stops before anything
    // is written, so the stored draft stays in config.json.
    return std::unexpected(std::string(kRecoveredRefusal) + compatible.error());
  }
  return ChosenDraft{recovered_draft(stored), true};
}

// Both replies take the lab lock themselves, so the caller must have released it first.
std::string reply_text(LabWorkspace& lab, LabReplyKind reply) {
  if (reply == LabReplyKind::kEffects) return get_lab_effects(lab);
  return snapshot_lab_draft(lab);
}

// Whether `text` (UTF-8) holds a control character: U+0000 … U+001F or U+007F …
// U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are the byte C2 followed by 80 to 9F. U+0085 is C2 85 and is
    // caught; U+00A0 is C2 A0 and passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::span<const std::string_view> lab_effect_catalogue() noexcept { return kCatalogue; }

std::string unique_lab_instance_id(std::string_view type_id, std::size_t position, const std::set<std::string>& used) {
  // For "gain" at position 0 the candidate is "gain-1"; if that is taken, the loop tries
  // "gain-1-2", then "gain-1-3".
  const std::string candidate = fmt::format("{}-{}", type_id, position + 1);
  if (!used.contains(candidate)) return candidate;
  for (int n = 2; n <= 64; ++n) {
    std::string numbered = fmt::format("{}-{}", candidate, n);
    if (!used.contains(numbered)) return numbered;
  }
  std::string hex = base::uuid_v4();
  std::erase(hex, '-');
  return "lab-" + hex;
}

std::optional<LabDraftEntry> lab_entry_from_stored(std::string_view type_id, std::string instance_id,
                                                   const Value& params, bool enabled, std::string_view context) {
  std::unique_ptr<dsp::Effect> effect = dsp::create_effect(type_id);
  // An unknown type is no error here: callers skip the entry and keep the rest of the list.
  if (!effect) return std::nullopt;
  log_effect_params_failure(*effect, params, context);
  effect->set_enabled(enabled);
  return LabDraftEntry{std::move(instance_id), std::move(effect)};
}

void list_lab_effects(std::vector<LabDraftEntry>& entries) {
  std::set<std::string> types;
  // Kinds are compared by the type of the effect object. A list with two gains therefore keeps
  // both and gets no third.
  for (const LabDraftEntry& entry : entries) types.insert(std::string(entry.effect->type_id()));
  std::set<std::string> ids = instance_ids_of(entries);
  for (std::string_view type : kCatalogue) {
    // Checked before each append. A list of 62 entries lacking ten kinds gains the first two of
    // them in catalogue order; one already at 64 or more is left as it is.
    if (entries.size() >= kMaxLabEntries) break;
    if (types.contains(std::string(type))) continue;
    std::unique_ptr<dsp::Effect> effect = dsp::create_effect(type);
    if (!effect) continue;
    effect->set_enabled(false);
    // The current size is the new entry's index, so after a single stored gain the compressor
    // becomes "compressor-2".
    std::string id = unique_lab_instance_id(type, entries.size(), ids);
    ids.insert(id);
    entries.push_back(LabDraftEntry{std::move(id), std::move(effect)});
  }
}

// Instance ids are taken over exactly as stored, without replacing empty or repeated ones, because
// `lab_runtime_effects` later matches entries to the document's chain by id.
LabDraft lab_draft_from_document(const dsp::DspPresetDocumentV1& document, bool is_factory) {
  LabDraft draft;
  for (const dsp::DspEffectDocument& stored : document.chain) {
    auto entry = lab_entry_from_stored(stored.type, stored.effect_instance_id, stored.params, stored.enabled,
                                       fmt::format("Lab draft effect '{}'", stored.effect_instance_id));
    if (entry) draft.effects.push_back(std::move(*entry));
  }
  list_lab_effects(draft.effects);
  draft.draft_name = document.metadata.name;
  // The draft keeps its own copy of the document, so a reset can rebuild from it without looking
  // the preset up again.
  draft.source_document = document;
  draft.source_is_factory = is_factory;
  return draft;
}

LabDraft empty_lab_draft() {
  LabDraft draft;
  list_lab_effects(draft.effects);
  return draft;
}

// The result points into `draft.effects`, so it must not be used after the list changes or the
// draft is gone. With a source chain of one disabled gain and nothing switched on, only that gain
// is returned; the appended catalogue kinds stay out.
std::vector<const LabDraftEntry*> lab_runtime_effects(const LabDraft& draft) {
  std::set<std::string_view> carried;
  if (draft.source_document) {
    for (const dsp::DspEffectDocument& stored : draft.source_document->chain) carried.insert(stored.effect_instance_id);
  }
  std::vector<const LabDraftEntry*> runtime;
  for (const LabDraftEntry& entry : draft.effects) {
    if (entry.effect->is_enabled() || carried.contains(entry.instance_id)) runtime.push_back(&entry);
  }
  return runtime;
}

LabState lab_state_of(const LabDraft& draft, std::int64_t updated_at_unix) {
  LabDraftSnapshot snapshot;
  snapshot.schema_version = 1;
  snapshot.draft_name = draft.draft_name;
  snapshot.source_document = draft.source_document;
  snapshot.source_is_factory = draft.source_is_factory;
  for (const LabDraftEntry& entry : draft.effects) {
    // The state's `id` field holds the effect type, while the instance id is stored separately;
    // `entries_from_stored` reads them back the same way.
    snapshot.effects.push_back(LabEffectState{entry.instance_id, std::string(entry.effect->type_id()),
                                              entry.effect->is_enabled(), entry.effect->params()});
  }
  snapshot.has_unsaved_changes = draft.has_unsaved_changes;
  snapshot.updated_at_unix = updated_at_unix;
  LabState lab;
  // The same list is stored twice, as the plain list and inside the snapshot. The copy has to be
  // taken before the snapshot is moved on the next line.
  lab.effects = snapshot.effects;
  lab.draft = std::move(snapshot);
  return lab;
}

std::expected<std::uint64_t, std::string> persist_lab_draft(const platform::Paths& paths, const LabDraft& draft,
                                                            const base::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // is stored as 0 instead.
  const std::uint64_t updated_at = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  LabState lab = lab_state_of(draft, static_cast<std::int64_t>(updated_at));
  const auto path = config_path(paths);
  // Held from load to save, so a writer using the same lock cannot have its settings overwritten
  // by an older copy. The `lab` section is built beforehand to keep the locked stretch short.
  std::lock_guard lock(config_file_lock());
  AppConfig config = AppConfig::load_from(path);
  config.lab = std::move(lab);
  if (auto saved = config.save_to(path); !saved) return std::unexpected(saved.error().text());
  return updated_at;
}

void write_lab_effect_view(TextWriter& out, const LabDraftEntry& entry) {
  out.begin_object();
  out.key("instanceId");
  out.string(entry.instance_id);
  out.key("id");
  out.string(entry.effect->type_id());
  out.key("name");
  out.string(entry.effect->display_name());
  out.key("enabled");
  out.boolean(entry.effect->is_enabled());
  out.key("params");
  out.value(entry.effect->params(), base::json::kDocumentF64Format);
  out.key("processingStage");
  out.unsigned_integer(dsp::chain_sort_key(*entry.effect));
  out.end_object();
}

std::string lab_effects_text(const LabDraft& draft) {
  TextWriter out(base::json::Layout::kCompact);
  out.begin_array();
  for (const LabDraftEntry& entry : draft.effects) write_lab_effect_view(out, entry);
  out.end_array();
  return out.take();
}

std::string snapshot_lab_draft(LabWorkspace& lab) {
  // Read before the draft is locked, so the flag and the draft belong to slightly different
  // moments if a preview starts or stops in between.
  const bool previewing = lab.is_preview_running();
  auto draft = hold(lab.draft);
  TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  const auto& source = draft->source_document;
  out.key("sourceId");
  source ? out.string(source->document_id) : out.null();
  out.key("sourceName");
  source ? out.string(source->metadata.name) : out.null();
  out.key("sourceRevision");
  source ? out.unsigned_integer(source->revision) : out.null();
  out.key("canUpdateSource");
  // Factory presets are never offered for updating, and a draft without a source has nothing to
  // update.
  out.boolean(source.has_value() && !draft->source_is_factory);
  out.key("draftName");
  out.string(draft->draft_name);
  out.key("hasUnsavedChanges");
  out.boolean(draft->has_unsaved_changes);
  out.key("recoveredDraft");
  out.boolean(draft->recovered_draft);
  out.key("lastSavedAtUnix");
  draft->last_saved_at_unix ? out.unsigned_integer(*draft->last_saved_at_unix) : out.null();
  out.key("previewing");
  out.boolean(previewing);
  out.key("effects");
  out.begin_array();
  for (const LabDraftEntry& entry : draft->effects) write_lab_effect_view(out, entry);
  out.end_array();
  out.end_object();
  return out.take();
}

std::expected<std::string, std::string> open_lab_draft(LabWorkspace& lab, LiveVoice& live, const base::Clock& clock,
                                                       const platform::Paths& paths,
                                                       const std::optional<std::string>& id, LabReplyKind reply) {
  const AppConfig config = read_app_config_locked(paths);
  // Chosen before the slot is claimed or the preview touched, so a missing or incompatible preset
  // leaves the current draft and preview running.
  auto chosen = choose_draft(paths, config.lab, id);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  LabDraft draft = std::move(chosen->draft);

  // The claim lasts until the function returns, covering the write, the end of the preview and the
  // exchange of drafts.
  auto change = VoiceSwitchSlot::begin_exclusive_change(*live.voice_switching().voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  if (live.is_studio_converting()) return std::unexpected(std::string(kStudioOpenText));
  if (!chosen->recovered) {
    // A failed write is only logged: the draft still opens and simply reports no saved time. A
    // reset, by contrast, fails in that case.
    if (auto persisted = persist_lab_draft(paths, draft, clock)) {
      draft.last_saved_at_unix = *persisted;
    } else {
      lab_log()->warn("Could not persist the opened Lab draft: {}", persisted.error());
    }
  }
  // The preview ends before the exchange, so its chain does not play on beside a draft it was not
  // built from.
  end_lab_preview(lab, live);
  // Declared outside the locked block so that the old draft's effects are destroyed after the lab
  // lock is released.
  LabDraft replaced;
  {
    auto current = hold(lab.draft);
    replaced = std::exchange(*current, std::move(draft));
  }
  return reply_text(lab, reply);
}

std::expected<std::string, std::string> reset_lab_draft(LabWorkspace& lab, LiveVoice& live, const base::Clock& clock,
                                                        const platform::Paths& paths) {
  auto change = VoiceSwitchSlot::begin_exclusive_change(*live.voice_switching().voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  const bool previewing = lab.is_preview_running();
  // A studio conversion blocks the reset only during a preview, since only then does the reset
  // touch the running voice.
  if (previewing && live.is_studio_converting()) return std::unexpected(std::string(kLabStudioBusyText));

  LabDraft replaced;
  {
    auto current = hold(lab.draft);
    LabDraft draft = current->source_document
                         ? lab_draft_from_document(*current->source_document, current->source_is_factory)
                         : empty_lab_draft();
    // The chain is built before anything is saved or exchanged, so a build failure leaves the
    // stored draft, the current draft and the running voice as they were.
    std::optional<dsp::EffectChain> chain;
    StereoSettings stereo;
    if (previewing) {
      const dsp::VoicePreset preset = lab_draft_to_runtime_preset(draft);
      auto built = instantiate_dsp_preset(preset);
      if (!built) return std::unexpected(std::move(built.error()));
      stereo = stereo_widener_settings(preset.effects);
      chain = ready_for_live_slot(live, std::move(*built));
    }
    // The last step that can refuse. After it, the chain is queued and the draft replaced without
    // another early return.
    auto persisted = persist_lab_draft(paths, draft, clock);
    if (!persisted) return std::unexpected(std::move(persisted.error()));
    draft.last_saved_at_unix = *persisted;
    if (chain) {
      // The chain goes in whole, laid out here for the rate the running one runs at, and is installed
      // by the next holder of the live slot; what it replaces is dropped on a control thread.
      RunningChainLayout layout = running_layout_of(*chain);
      auto change = std::make_unique<dsp::ChainReplacement>();
      const dsp::SwapReading reading{.rate = live.live_slot().reading().rebuild_checked_rate};
      // This moves the chain away, which is why its layout was taken first.
      change->swap = dsp::EffectChain::prepare_swap(std::move(*chain), reading, false);
      {
        // One hold covers both the queueing and the new layout. `carry_params` compares the slot's
        // expected chain id with the layout under this same lock, and would report a changed
        // preview if it saw one without the other.
        auto preview = lab.hold_preview();
        live.live_slot().queue_replacement(std::move(change));
        if (preview->has_value()) (*preview)->running = std::move(layout);
      }
      publish_lab_stereo(lab, live, stereo);
    }
    replaced = std::exchange(*current, std::move(draft));
  }
  return snapshot_lab_draft(lab);
}

// The temporary lock lives until the end of the full expression, so it covers the whole text being
// built.
std::string get_lab_effects(LabWorkspace& lab) { return lab_effects_text(*hold(lab.draft)); }

std::expected<LabStateSaved, std::string> save_lab_state(LabWorkspace& lab, const base::Clock& clock,
                                                         const platform::Paths& paths,
                                                         const std::optional<std::string>& draft_name) {
  // The name is checked before the lock is taken, so a refused one changes nothing. No name keeps
  // the current one, whereas an empty string is a name and clears it.
  if (draft_name) {
    if (has_control_character(*draft_name)) {
      return std::unexpected(std::string("Draft name cannot contain control characters."));
    }
    // Counts Unicode scalars, not bytes: 120 letters "é" take 240 bytes and are accepted.
    if (base::unicode::scalar_count(*draft_name) > kMaxLabDraftNameChars) {
      return std::unexpected(std::string("Draft name must be 120 characters or fewer."));
    }
  }
  auto draft = hold(lab.draft);
  if (draft_name && *draft_name != draft->draft_name) {
    // Changed before the write so that the snapshot carries the new name. If the write fails, the
    // draft in memory keeps that name and stays marked unsaved.
    draft->draft_name = *draft_name;
    draft->has_unsaved_changes = true;
  }
  auto persisted = persist_lab_draft(paths, *draft, clock);
  if (!persisted) return std::unexpected(std::move(persisted.error()));
  draft->last_saved_at_unix = *persisted;
  // Saving ends the recovered state but leaves `has_unsaved_changes` alone. The snapshot carries
  // that flag, and `choose_draft` recovers only snapshots that have it set.
  draft->recovered_draft = false;
  lab_log()->debug("Lab draft saved ({} effects)", draft->effects.size());
  return LabStateSaved{*persisted, draft->has_unsaved_changes};
}

}  // namespace kivo::app
