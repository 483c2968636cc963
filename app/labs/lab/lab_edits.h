#pragma once
// Changing one effect of the effect lab's draft: switching it, setting its
// parameters or resetting it. Every change puts a freshly created effect in the
// entry, so a refused change leaves the draft as it was; during a preview the
// change also reaches the running voice (a parameter change as a live update of
// the running chain, a switch or reset as a rebuild that keeps the running
// state of every unchanged effect).
//
//   auto view = edit_lab_effect(lab, live, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", -6.0}}}});
//   if (!view) return fail(view.error());   // "Effect not found at index 0", the effect's text, ...
//
// A parameter change that only moves descriptor numbers reaches the running
// effect as typed values through the live slot's change queue, taken before
// the engine's next block with the effect's signal state kept; one of an
// effect that takes a whole setting live (`Effect::take_params_from`, the
// pitch shifters) reaches it as an effect holding the new setting, which the
// running one takes with its state kept. Every other change builds and
// prepares the draft's chain here and queues it whole: a switch or reset as a
// chain that takes the running effects it keeps in place of its own (not one a
// writer outside the lab set parameters of since), any other parameter change
// as a smooth swap (the running chain plays on for the new one's latency and
// fades into it). The engine installs a queued chain without allocating and
// hands what it replaced back to a command thread to drop.
//
// Holds the voice switch slot (refusing form) and the lab lock for the whole
// edit and the preview lock briefly; takes no lock of the live slot, so it never
// waits for the engine's block. Command threads.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "app/labs/lab_workspace/lab_workspace.h"
#include "kivo-base/json.h"

namespace kivo::app {

struct LiveVoice;

struct LabEffectEdit {
  struct Params {
    base::json::Value value;
  };
  struct Enabled {
    bool on = false;
  };
  struct Reset {};
  std::variant<Params, Enabled, Reset> change;
};

inline constexpr std::string_view kLabPreviewChangedText =
    "This preview has changed. Start the preview again to keep editing.";

// The entry's LabEffectView after the change, or one message.
std::expected<std::string, std::string> edit_lab_effect(LabWorkspace& lab, LiveVoice& live, std::uint64_t index, LabEffectEdit edit);

// set_lab_effect_enabled's reply: the effect's display name, a blank and "ON"
// or "OFF".
std::expected<std::string, std::string> set_lab_effect_enabled(LabWorkspace& lab, LiveVoice& live, std::uint64_t index, bool enabled);

}  // namespace kivo::app
