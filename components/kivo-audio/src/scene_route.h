#pragma once
// The scene route of one output: on the device thread it applies the session's scene commands,
// follows the voice to duck the bed, has the scene renderer render the bed for each chunk and adds
// it under the voice without pushing the sum past 0.999 in magnitude.
//
//   auto [route, link] = SceneRoute::create(volume_cell);   // before the device stream exists
//   route.poll();                                           // once per callback
//   if (route.active()) route.mix_mono(mid, frames, rate);  // per chunk of at most 1024 frames
//
// Ducking follows a voice analyser (no pitch tracking) fed in hops of 32 frames: each change of
// its newest snapshot's `voiced` flag becomes a voice-activity change at the end of its hop, in
// frames mixed since creation; a change at the end of a chunk is handed to the renderer with the
// next chunk. A scene started while none plays starts from a clean analyser and no voice.
//
// Players the route lets go (a slot cut while still fading, a finished fade-out) are pushed to
// the retire ring; while that ring is full they wait in two parking places, and no command is
// taken until both are empty again.
//
// Threads: everything but `create` runs on the device thread and allocates, frees, locks and logs
// nothing. The analyser, renderer and scratch buffers are made by `create`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kivo-audio/playback.h"
#include "kivo-audio/scene_route.h"
#include "kivo-dsp/graph_analysis.h"
#include "kivo-dsp/scene_renderer.h"

namespace kivo::audio {

class SceneRoute {
 public:
  static constexpr std::size_t kMaxChunkFrames = dsp::SceneRenderer::kMaxBlockFrames;
  static constexpr std::size_t kHopFrames = 32;
  static constexpr std::size_t kMaxEvents = 33;
  static constexpr float kHeadroomCeiling = 0.999f;

  struct Ends;
  // A route and the session's ends of its rings; `gain_percent` (none: 100 %) scales the bed.
  static Ends create(Cell<std::uint32_t> gain_percent);

  // Returns parked records to the retire ring, then applies waiting commands while none is parked.
  void poll() noexcept;
  // A scene plays or is still fading out: the output mixes it in.
  bool active() const noexcept { return scene_active_; }

  // Adds the bed, folded to mono, into the first min(frames, |voice|, 1024) samples of `voice`.
  void mix_mono(std::span<float> voice, std::size_t frames, std::uint32_t sample_rate) noexcept;
  // Adds the bed's channels into `left` and `right`, ducked by `voice_mid`, over the shortest of
  // the three buffers, `frames` and 1024.
  void mix_stereo(std::span<float> left, std::span<float> right, std::span<const float> voice_mid,
                  std::size_t frames, std::uint32_t sample_rate) noexcept;

  const dsp::SceneRenderer& renderer() const noexcept { return renderer_; }
  const dsp::GraphAnalysis& analyser() const noexcept { return analyser_; }
  bool last_voice_active() const noexcept { return last_voice_active_; }
  float scene_level() const noexcept { return scene_level_; }
  bool fading() const noexcept { return fading_; }
  std::size_t parked_records() const noexcept { return (parked_[0] ? 1u : 0u) + (parked_[1] ? 1u : 0u); }
  std::uint64_t route_position() const noexcept { return route_position_; }

 private:
  SceneRoute(dsp::SpscConsumer<SceneCommand> commands, dsp::SpscProducer<SceneSlotRecord> retired,
             std::shared_ptr<SceneRouteCounters> counters, Cell<std::uint32_t> gain_percent);

  void apply(SceneCommand& command) noexcept;
  void change_scene(SceneCommand& command) noexcept;
  void retire(SceneSlotRecord record) noexcept;
  std::size_t analyse_voice(std::span<const float> voice, std::uint32_t sample_rate) noexcept;
  // Renders n frames into the scratch buffers; false when the renderer produced no bed.
  bool render(std::size_t n, std::uint32_t sample_rate, bool fold_to_mono) noexcept;
  void finish_chunk(std::size_t n, std::uint64_t limited) noexcept;

  std::array<std::optional<SceneSlotRecord>, 2> parked_;
  dsp::GraphAnalysis analyser_{/*pitch_tracking=*/false};
  std::array<dsp::VoiceActivityChange, kMaxEvents> events_{};
  std::size_t event_count_ = 0;
  bool last_voice_active_ = false;
  dsp::SceneRenderer renderer_;
  std::uint64_t current_tag_ = kSceneSlotEmpty;
  std::uint64_t previous_tag_ = kSceneSlotEmpty;
  dsp::SpscConsumer<SceneCommand> commands_;
  dsp::SpscProducer<SceneSlotRecord> retired_;
  std::vector<float> scratch_left_;
  std::vector<float> scratch_right_;
  std::shared_ptr<SceneRouteCounters> counters_;
  std::uint64_t route_position_ = 0;
  Cell<std::uint32_t> gain_percent_;
  float scene_level_ = 1.0f;
  bool scene_active_ = false;
  bool fading_ = false;
};

struct SceneRoute::Ends {
  SceneRoute route;
  SceneRouteLink link;
};

}  // namespace kivo::audio
