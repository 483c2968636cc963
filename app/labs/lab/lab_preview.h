#pragma once
// Hearing the effect lab's draft on the live voice: a preview puts the draft's
// chain on the running voice and keeps what it replaced, so that ending it
// brings that voice back exactly; applying puts the chain there for good and
// forgets any kept voice. Nothing is written to config.json.
//
//   auto name = apply_lab_draft_to_engine(lab, live, true);   // "Lab Draft" or the source's name
//   ...
//   bool ended = end_lab_preview(lab, live);   // the voice from before the preview
//
// Chains are built and prepared for the live rate before any lock of the
// running voice is taken; the preview lock and the live slot's lock are held
// together only for the swap, and the chain a swap displaces is dropped after
// they are released, never on the audio thread.
//
// Threads: command threads.

#include <expected>
#include <string>

#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/stereo_settings.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::app {

inline constexpr std::string_view kLabDraftPresetName = "Lab Draft";
inline constexpr std::string_view kLabStudioBusyText =
    "Wait for the Studio conversion to finish before previewing voice effects.";

// The preset a chain of the draft is built from: named after the source (or
// "Lab Draft"), with the draft's runtime effects in list order. The caller
// holds the lab lock.
dsp::VoicePreset lab_draft_to_runtime_preset(const LabDraft& draft);

// `chain` with its stereo stage set and prepared for the live rate, ready for
// the live slot.
dsp::EffectChain ready_for_live_slot(LiveVoice& live, dsp::EffectChain chain);

// Stores `stereo` as the settings the running lab chain asks for (the preview's
// while one runs, else the live voice's) and publishes the output stage from
// the layers.
void publish_lab_stereo(LabWorkspace& lab, LiveVoice& live, const StereoSettings& stereo);

// The layout of `chain` as typed live edits address it: its id, and per effect its instance id,
// identity and whether the chain's controls bind one of its parameters. Allocates.
RunningChainLayout running_layout_of(const dsp::EffectChain& chain);
// The same layout from a live slot's outline of the chain it holds.
RunningChainLayout running_layout_of(const audio::ChainSlot::Outline& outline);
// Takes the identities of `chain`'s effects into `layout`, position by position, for a chain
// installed with the effects of the chain `layout` was taken from, some of them swapped for
// running ones. False (the layout then no longer describes `chain`) when the counts differ.
// Allocates nothing.
bool take_effect_identities(RunningChainLayout& layout, const dsp::EffectChain& chain) noexcept;

// Builds the draft's chain and puts it on the running voice; a preview keeps
// the voice it first replaced. Takes the voice switch slot as a direct change.
// The preset's name, or the first failure (the slot's refusal, the Studio
// refusal, the chain builder's text).
std::expected<std::string, std::string> apply_lab_draft_to_engine(LabWorkspace& lab, LiveVoice& live, bool preview);

// Ends a running preview (the caller holds the voice switch slot): the kept
// chain, reset, goes back into the live slot with its name, stereo settings and
// layer flags; a preview whose chain nobody took yet is withdrawn, and the voice
// from before runs on. While the engine runs it waits for the engine to hand that
// chain back rather than for the lock it runs the slot under. False when none ran.
bool end_lab_preview(LabWorkspace& lab, LiveVoice& live);

// Takes the voice switch slot as a direct change and ends a running preview;
// false when the slot is unusable or no preview ran.
bool stop_lab_preview(LabWorkspace& lab, LiveVoice& live);

}  // namespace kivo::app
