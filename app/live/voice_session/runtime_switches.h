#pragma once
// Applying the resolved runtime switches to the running engine: the holders the audio thread,
// the workers and the preset library read, and, for the switches that change what the effect
// chains must look like (DSP engine, output channels, voice updates), converting or rebuilding the
// chains of the live slot and A/B slot B without stopping audio.
//
//   RuntimeExperimentSettings resolved = apply_audio_runtime_switches(live, paths, events);
//   reply = Reply::text(runtime_settings_json(resolved));
//
// Runs on command threads and at audio start; never fails. Slot locks are taken one at a time,
// only around reads and swaps; chains are built before and dropped after them on the calling
// thread (never on the audio thread).

#include <atomic>

#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/runtime_settings.h"
#include "platform/paths.h"

namespace kivo::app {

struct LiveVoice;

// Process-wide switches read by the session's threads; each starts at its default.
std::atomic<bool>& hyperlite_worker_switch() noexcept;   // fast-voice worker allowed
std::atomic<bool>& rvc_bridge_switch() noexcept;         // RVC bridge thread allowed
std::atomic<bool>& rvc_f32_link_switch() noexcept;       // f32 worker link allowed
std::atomic<bool>& monitor_opener_switch() noexcept;     // monitor opener allowed
std::atomic<bool>& dsp_daze_edits_switch() noexcept;     // live DSP edits allowed
std::atomic<bool>& dsp_mixed_path_switch() noexcept;     // true: the improved mixed path
std::atomic<bool>& scenes_enabled_switch() noexcept;     // background scenes may play

// At application setup: the graph-engine, mixed-path, stereo-output, scenes-enabled and
// voice-updates switches from a resolution with no remote flags.
void publish_runtime_switches(LiveVoice& live, const RuntimeExperimentSettings& settings);

// Resolves the switches afresh (remote flags copied under their lock, settings read under the
// settings file lock), writes every holder and applies engine, mixed-path, scene, output-channel
// and voice-update changes to the running chains. Returns the resolved record.
RuntimeExperimentSettings apply_audio_runtime_switches(LiveVoice& live, const platform::Paths& paths,
                                                       const EventSink& events,
                                                       const EnvReader& env = process_env_reader());

// Rebuilds the chains of the live slot and slot B in place, each keeping its engine kind; a chain
// that cannot be rebuilt stays.
void switch_daze_dsp_engine(LiveVoice& live, const platform::Paths& paths);

}  // namespace kivo::app
