#include "app/live/live_voice/live_voice.h"

#include <utility>

#include "kivo-base/panic.h"
#include "kivo-dsp/scene_catalogue.h"

namespace kivo::app {
namespace {

template <class T>
Cell<T> cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

std::shared_ptr<SceneState> builtin_scenes(const base::Clock& clock) {
  auto scenes = dsp::load_builtin_scene_catalogue();
  if (!scenes) base::panic("bundled scene catalogue: " + scenes.error().text());
  return SceneState::create(std::move(*scenes), clock);
}

audio::AtomicHistogram voiced_load_histogram() {
  return audio::AtomicHistogram{20000,  40000,  80000,   120000,  160000,  240000,  320000,
                                400000, 600000, 800000, 1200000, 1600000, 2400000, audio::kU64Max};
}

}  // namespace

VoicedLoadHistograms::VoicedLoadHistograms()
    : histograms{voiced_load_histogram(), voiced_load_histogram(), voiced_load_histogram()} {}

LiveVoice::LiveVoice(const base::Clock& clock)
    : listen_stop_requested(cell(false)),
      voiced_load_histograms{std::make_shared<VoicedLoadHistograms>(), std::make_shared<VoicedLoadHistograms>()},
      audio_stop_requested(cell(false)),
      session_playback_counters(std::make_shared<SessionPlaybackCounters>()),
      live_effect_chain(std::make_shared<audio::Locked<dsp::EffectChain>>()),
      alternate_effect_chain(std::make_shared<audio::Locked<dsp::EffectChain>>()),
      alternate_effect_preset_id(std::make_shared<base::PoisonMutex<std::string>>()),
      fast_voice_slot(std::make_shared<audio::FastVoiceSlot>()),
      fast_voice_generation(cell<std::uint64_t>(0)),
      stereo_output{cell(false), cell<std::uint64_t>(150), cell<std::uint64_t>(100)},
      pending_voice(std::make_shared<PendingVoiceSlot>()),
      rvc_fault_marker(cell<std::uint64_t>(0)),
      engine{cell(true),
             cell(false),
             cell(false),
             cell(false),
             cell(false),
             cell<std::uint32_t>(3),
             cell<std::uint32_t>(3),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(1),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint32_t>(0),
             cell<std::uint64_t>(0),
             std::make_shared<LiveMeasurements>()},
      listen_active(cell(false)),
      scene_state(builtin_scenes(clock)),
      monitor_route(std::make_shared<MonitorRouteState>(clock)),
      live_voice_id(std::make_shared<base::PoisonMutex<std::optional<std::string>>>()) {}

}  // namespace kivo::app
