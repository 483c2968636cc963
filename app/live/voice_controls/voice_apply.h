#pragma once
// Making a chosen voice the running voice: an effect preset, a library AI voice, a fast voice or a
// saved combination of them. Everything that can be prepared is prepared first, off every lock (the
// effect chain above all); the result is one plan that is committed at once for effect-only
// changes, or by the AI voice's activation once its model is ready.
//
//   VoiceApplyContext context{clock, live, paths, events};
//   auto applied = apply_dsp_chain_state(context, {VoiceTarget::Kind::kDsp, "warm-room"}, std::nullopt, false);
//   if (!applied) return fail(applied.error());   // "[CONTROL_VOICE_MISSING] ...", a refusal, ...
//
// A refused or failed change leaves the running voice as it was and emits nothing; a success
// records a control action's effect choice in config.json, starts audio that was deferred at
// launch, and emits "control-state-changed" (null).
//
// Threads: command tasks and control threads; blocks on the disk and, for an AI or fast voice, on
// its load. Never the audio thread, which only ever sees the live slot before or after one swap.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/voice_activation/voice_loading.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kVoiceChangeBusyText =
    "[CONTROL_VOICE_BUSY] Finish Studio or leave the Lab preview before changing voices.";
inline constexpr std::string_view kControlCombinationMissingText =
    "[CONTROL_COMBINATION_MISSING] This combination was removed.";
inline constexpr std::string_view kControlTargetInvalidText = "[CONTROL_TARGET_INVALID] Check the selected voice.";
inline constexpr std::string_view kCombinationPitchRangeText =
    "[CONTROL_PITCH_RANGE] This combination uses a pitch outside your current range.";
inline constexpr std::string_view kControlVoiceMissingText =
    "[CONTROL_VOICE_MISSING] This DSP voice is no longer installed.";
inline constexpr std::string_view kControlEffectUnavailableText =
    "[CONTROL_EFFECT_UNAVAILABLE] This combination contains an unavailable effect.";
inline constexpr std::string_view kControlEffectInvalidText =
    "[CONTROL_EFFECT_INVALID] This combination contains invalid effect settings.";
inline constexpr std::string_view kRuntimeMaintenanceRefusalText =
    "[RUNTIME_MAINTENANCE_BUSY] Runtime maintenance is in progress.";

// What one voice change commits: the combination's id, the effect layer (keep, off, or a
// prepared preset with its stereo output settings), the tuning, whether the AI layer goes off, and
// the voice switch lease that makes it the current change. The publication record of the live
// voice is exactly that plan.
using VoiceApplyPlan = VoicePublication;

// What a voice change reaches outside the live state.
struct VoiceApplyContext {
  const base::Clock* clock = nullptr;
  std::shared_ptr<LiveVoice> live;
  platform::Paths paths{platform::PathEnvironment{}};
  EventSink events;                                   // every window; may be empty
  std::shared_ptr<RuntimeMutationCoordinator> runtime;  // null: no runtime maintenance to respect
  VoiceLoadServices load_services;                    // the AI voice load's services
  std::string fast_voice_download_origin;             // the fast-voice catalogue's origin
  HyperliteLoader fast_voice_loader;                  // empty: the live loader
  AudioEngineStart start_audio;                       // empty: the engine start itself
};

// The context of a command or control run of the application `handle`: its clock, LiveVoice,
// folders and runtime coordinator (held, not owned: the application keeps them), the window's events, the
// voice load's services (a managed VoiceActivationServices replaces the live ones) and the
// fast-voice catalogue's origin and loader (a managed HyperliteServices replaces the build's).
VoiceApplyContext voice_apply_context(const commands::AppHandle& handle);

// Applies `target` (see above). `lease`, when given, is consumed: it ends in the committed plan or
// is released on failure. `from_control_action` records the effect choice for the controllers.
std::expected<void, std::string> apply_dsp_chain_state(const VoiceApplyContext& context, const VoiceTarget& target,
                                                       std::optional<VoiceSwitchLease> lease, bool from_control_action);

// The plan of `target`, without a lease and uncommitted: the refusals of apply_dsp_chain_state
// between taking its lease and its commit.
struct PreparedVoiceChange {
  VoiceApplyPlan plan;
  std::optional<AiVoice> ai_voice;  // the AI or fast voice to load first, none for keep or off
  EffectSelection effect_choice;    // set for a preset, clear for effects off, keep otherwise
};
std::expected<PreparedVoiceChange, std::string> prepare_voice_change(const VoiceApplyContext& context,
                                                                     const VoiceTarget& target);

}  // namespace kivo::app
