#pragma once
// LabWorkspace: the labs' own state, one per application. The application builder makes it and
// manages it; the labs' commands bind to it, and the control server, above the labs, binds to it
// for what it reads of the lab.
//
//   auto lab = std::make_shared<kivo::app::LabWorkspace>();   // the application builder, once
//   builder.manage(lab);
//   ...
//   const bool unsaved = hold(app.state<kivo::app::LabWorkspace>().draft)->has_unsaved_changes;
//
// A running lab preview, and the stereo output settings it asks for, are kept here too; the live
// voice, below the labs, is handed the workspace as its LabPreviewWatch: it hears the preview's
// settings, refuses a voice change while a preview runs and forgets the preview a voice it publishes
// replaces. Members are locks held here, each guarding only its own member; they are never replaced
// as a whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/live/live_voice/lab_preview_watch.h"
#include "app/live/live_voice/running_chain_layout.h"
#include "app/live/live_voice/stereo_settings.h"
#include "app/voice_setup/app_state/cells_and_locks.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/preset_document.h"

namespace kivo::app {

// One effect of the effect lab's draft: its instance id and the effect itself, which owns the
// entry's parameters and enabled flag (there is no other copy of them).
struct LabDraftEntry {
  std::string instance_id;
  std::unique_ptr<dsp::Effect> effect;  // never null
};

// The effect lab's working draft (app/labs/lab).
struct LabDraft {
  std::optional<std::uint64_t> last_saved_at_unix;  // the last snapshot into config.json
  std::vector<LabDraftEntry> effects;               // list order, not chain order
  std::string draft_name;
  std::optional<dsp::DspPresetDocumentV1> source_document;  // the preset it was opened from
  bool source_is_factory = false;
  bool has_unsaved_changes = false;
  bool recovered_draft = false;  // restored from config.json when it was opened
};

// What a running lab preview replaced, so that ending it brings that voice back.
struct LabPreview {
  dsp::EffectChain saved_chain;
  std::optional<std::string> saved_effect_name;  // the live preset name
  StereoSettings saved_stereo;
  bool saved_effects_enabled = false;
  bool saved_bypass = true;  // passthrough
  // The preview chain in the live slot; none when the lab did not install the one running there.
  std::optional<RunningChainLayout> running;
};

class LabWorkspace final : public LabPreviewWatch {
 public:
  LabWorkspace() = default;
  LabWorkspace(const LabWorkspace&) = delete;
  LabWorkspace& operator=(const LabWorkspace&) = delete;

  // The effect lab's draft: the lab lock, taken before the preview lock (hold_preview).
  Lock<LabDraft> draft;

  // The record of the running lab preview (none while none runs) under the preview lock, for the
  // labs, which begin, edit and end previews: taken after the lab lock, and held with no other lock
  // of the live voice but the live slot's.
  base::PoisonMutex<std::optional<LabPreview>>::Guard hold_preview() { return hold(preview_); }
  // Ends the record of a running preview and returns it (none when none ran). Takes the preview
  // lock alone.
  std::optional<LabPreview> take_preview() { return std::exchange(*hold(preview_), std::nullopt); }
  // Stores `stereo` as the settings the running preview asks for; false, storing nothing, while no
  // preview runs. Takes each lock alone.
  bool set_preview_stereo_settings(const StereoSettings& stereo) {
    if (!is_preview_running()) return false;
    *hold(preview_stereo_) = stereo;
    return true;
  }

  // LabPreviewWatch: each takes the preview lock alone.
  bool is_preview_running() override { return hold(preview_)->has_value(); }
  std::optional<StereoSettings> preview_stereo_settings() override {
    if (!is_preview_running()) return std::nullopt;
    return *hold(preview_stereo_);
  }
  void forget_preview() override { *hold(preview_) = std::nullopt; }

 private:
  // A running lab preview and what it replaced (none while none runs): the preview lock, taken
  // after the lab lock.
  Lock<std::optional<LabPreview>> preview_;
  // The stereo output settings the running preview asks for; heard only while it runs.
  Lock<StereoSettings> preview_stereo_;
};

}  // namespace kivo::app
