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
// A running lab preview, and the stereo output settings it asks for, are kept by the LiveVoice and
// reached through its operations (`hold_lab_preview`, `take_lab_preview`,
// `set_stereo_settings_in_force`): the live voice, below the labs, hears the preview's settings,
// refuses a voice change while a preview runs and forgets the preview a voice it publishes replaces.
// Members are locks held here, each guarding only its own member; they are never replaced as a
// whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/voice_setup/app_state/cells_and_locks.h"
#include "kivo-dsp/effect.h"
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

struct LabWorkspace {
  LabWorkspace() = default;
  LabWorkspace(const LabWorkspace&) = delete;
  LabWorkspace& operator=(const LabWorkspace&) = delete;

  // The effect lab's draft: the lab lock, taken before the preview lock (LiveVoice::hold_lab_preview).
  Lock<LabDraft> draft;
};

}  // namespace kivo::app
