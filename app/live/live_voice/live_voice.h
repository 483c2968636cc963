#pragma once
// LiveVoice: the live voice's own state, one per application. The application builder makes it
// after the AppState and manages it beside that; the live family's commands bind to it for what
// only the live voice reads and writes, and take the AppState besides for what other families
// share.
//
//   auto live = std::make_shared<kivo::app::LiveVoice>();   // the application builder, once
//   builder.manage(live);
//   ...
//   app.state<kivo::app::LiveVoice>().listen_stop_requested->store(true);
//
// Members are of the AppState's kinds (app/state/app_state/app_state.h): shared cells and records
// the threads the live voice starts keep their own reference to, locks held here, each guarding
// only its own member, and plain atomics. Members are never replaced as a whole.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/state/app_state/app_state.h"
#include "app/state/app_state/session_playback_counters.h"
#include "kivo-base/named_thread.h"
#include "kivo-audio/atomic_histogram.h"

namespace kivo::app {

// Three load histograms of the live processing (microsecond bounds) and a 40-byte tail.
struct VoicedLoadHistograms {
  VoicedLoadHistograms();
  std::array<audio::AtomicHistogram, 3> histograms;
  std::array<std::atomic<std::uint64_t>, 5> tail{};
};

struct LiveVoice {
  LiveVoice();
  LiveVoice(const LiveVoice&) = delete;
  LiveVoice& operator=(const LiveVoice&) = delete;

  // Listen mode: the request its "listen-mode" thread polls to end, and that thread of the last
  // listen start (none before the first).
  Cell<bool> listen_stop_requested;
  Lock<std::optional<base::NamedThread>> listen_thread_handle;

  std::array<std::shared_ptr<VoicedLoadHistograms>, 2> voiced_load_histograms;

  // Daze audio engine: the stop request of the "audio-passthrough" thread and that thread of the
  // last start (none before the first and after a stop).
  Cell<bool> audio_stop_requested;
  Lock<std::optional<base::NamedThread>> audio_thread_handle;
  // The live session's playback health, written by its audio thread.
  std::shared_ptr<SessionPlaybackCounters> session_playback_counters;
  // The automatic block step-up's mode as the runtime switches last resolved it.
  std::atomic<std::uint8_t> auto_block_mode{1};
  // Held for one whole fast-voice activation (test-and-set).
  std::atomic<bool> fast_voice_activation_busy{false};

  // The A/B comparison: the name the window loaded slot A with, and slot B's stereo output settings
  // (slot A's are AppState::live_stereo_settings; slot B's name is ab_slot_b_name).
  Lock<std::string> ab_slot_a_name;
  Lock<StereoSettings> alternate_stereo_settings;

  // The live fast voice (an audio::BeatriceFastVoice, null: none), shared with the session's
  // "hyperlite-inference" thread and its inline route, which lock it for each block.
  std::shared_ptr<audio::FastVoiceSlot> fast_voice_slot;
  Cell<std::uint64_t> fast_voice_generation;
  // The catalogue id of the voice in fast_voice_slot, set and cleared with the slot held. The
  // conversion holds the slot's lock for a whole block, which a slow machine can make most of the
  // time: what only asks whether or which fast voice is loaded reads AppState::fast_voice_active
  // and this.
  Lock<std::optional<std::string>> fast_voice_id;

  // The block settings' packing (LiveParameters::block_settings) when the automatic block step-up
  // made the last change, else 0.
  Cell<std::uint64_t> daze_auto_block_settings;
  // Whether the automatic block step-up is on (1) or off (0) as the runtime switches last resolved
  // it; set_rvc_response_config refuses an automatic change while it is off.
  std::atomic<std::uint8_t> auto_block_step_up{1};

  // The A/B comparison: the name the window loaded slot B with.
  Lock<std::string> ab_slot_b_name;
  // The front end's remote defaults of the runtime switches, as set_remote_audio_flags stored them
  // last (none before).
  Lock<RemoteAudioFlags> remote_audio_flags;
};

}  // namespace kivo::app
