#pragma once
// The control state snapshot: the one picture of the live voice that the window and paired
// clients read (which voices play, volumes and shifts, sounds and situations playing, whether a
// voice loads and at which stage, the monitor route, the running voice's macros).
//
//   auto snapshot = build_control_state(live, soundboard);
//   if (!snapshot) return fail(snapshot.error());   // the voice switch slot is unusable
//   std::string json = snapshot->to_json();          // the window's `control_get_state` reply
//
// Every build takes the next revision of the process (the first is 1). The voice switch slot's
// mutex is the outermost lock of a build: every other lock read here is taken inside it, one at a
// time; flags, volumes and counters are atomics read without a lock, so the snapshot is consistent
// for the voice switch and approximately simultaneous for the rest.
//
// Threads: any but the audio thread. Code holding one of the inner locks must not build a snapshot.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/live/voice_controls/controls_document.h"
#include "app/voice_setup/audio_routes/monitor_route_status.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {

struct LiveVoice;
struct SoundboardState;

inline constexpr std::size_t kMaxActiveSoundIds = 32;

struct ControlMacroState {
  std::string id;
  std::string label;
  std::uint32_t percent = 0;
  std::uint32_t default_percent = 0;

  friend bool operator==(const ControlMacroState&, const ControlMacroState&) = default;
};

struct ControlStateSnapshot {
  std::optional<std::string> ai_name;
  std::string instance_id;
  std::uint64_t revision = 0;
  std::optional<AiVoice> ai;
  std::optional<std::string> dsp_id;
  std::optional<std::string> dsp_name;
  bool dsp_enabled = false;
  bool ai_enabled = false;
  bool audio_running = false;
  std::optional<std::string> combination_id;
  std::vector<std::string> active_sound_ids;
  std::vector<std::string> active_situation_ids;
  bool bypass = false;
  std::uint32_t voice_volume = 0;
  MonitorRouteStatus monitor_route;
  std::int32_t pitch_shift = 0;
  float formant_shift = 0.0f;
  bool loading = false;
  bool ai_fault = false;
  std::optional<VoiceTarget> pending_voice;
  std::optional<std::string> load_stage;  // "loading", "warming", "preparing"
  std::uint32_t monitor_volume = 0;
  bool noise_suppression = false;
  std::uint64_t catalog_revision = 0;
  std::vector<ControlMacroState> macros;

  // The 26 keys in their order, compact; revisions as decimal text, formantShift in shortest
  // single-precision form (null when not finite).
  void serialize(base::json::TextWriter& out) const;
  std::string to_json() const;
};

// The session features every snapshot lists, in order.
std::span<const std::string_view> control_capabilities() noexcept;

// A macro value (a fraction) as a percentage: times 100, rounded half away from zero, held to
// 0 ... 100; not a number gives 0.
std::uint32_t macro_percent(double fraction) noexcept;

// Builds a snapshot with the process's revision counter, or with `revisions` (tests).
std::expected<ControlStateSnapshot, std::string> build_control_state(LiveVoice& live, SoundboardState& soundboard);
std::expected<ControlStateSnapshot, std::string> build_control_state(LiveVoice& live, SoundboardState& soundboard,
                                                                     std::atomic<std::uint64_t>& revisions);

// The listener of "model-load-stage": the payload's JSON text ("loading", "warming"; anything else
// is no stage) becomes the model load stage; a change emits "control-state-changed" (null).
void on_model_load_stage(std::string_view payload_text, const VoiceEventSink& events);

}  // namespace kivo::app
