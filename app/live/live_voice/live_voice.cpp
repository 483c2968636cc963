#include "app/live/live_voice/live_voice.h"

namespace kivo::app {
namespace {

audio::AtomicHistogram voiced_load_histogram() {
  return audio::AtomicHistogram{20000,  40000,  80000,   120000,  160000,  240000,  320000,
                                400000, 600000, 800000, 1200000, 1600000, 2400000, audio::kU64Max};
}

}  // namespace

VoicedLoadHistograms::VoicedLoadHistograms()
    : histograms{voiced_load_histogram(), voiced_load_histogram(), voiced_load_histogram()} {}

LiveVoice::LiveVoice()
    : listen_stop_requested(std::make_shared<std::atomic<bool>>(false)),
      voiced_load_histograms{std::make_shared<VoicedLoadHistograms>(), std::make_shared<VoicedLoadHistograms>()},
      audio_stop_requested(std::make_shared<std::atomic<bool>>(false)),
      session_playback_counters(std::make_shared<SessionPlaybackCounters>()),
      fast_voice_slot(std::make_shared<audio::FastVoiceSlot>()),
      fast_voice_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      pending_voice(std::make_shared<PendingVoiceSlot>()) {}

}  // namespace kivo::app
