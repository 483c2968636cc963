#pragma once
// The scene worker's state and one pass of its loop, apart from the "scene-prep" thread that
// repeats it (`prepare_scene_beds`), so that a pass can also be run where it is needed at once.
//
//   SceneWorker worker(scenes, dsp::render_procedural_bed);
//   worker.pass();   // frees retired players, sends what changed; false once the state is gone
//
// A pass compares, per output slot, the scene in use, the output's token and the level with what
// it last delivered there: nothing changed sends nothing, only the level sends a set_level, and
// anything else an install (or a remove when there is no scene or its bed failed) followed by a
// set_level. A full ring leaves the record as it was, so the next pass tries again. Beds are kept
// in a four-entry cache of (bed, rate) pairs in use order.
//
// Threads: one worker thread per SceneWorker; the pass renders without holding any lock.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "app/voice_setup/stereo_output/scene_beds.h"
#include "app/voice_setup/stereo_output/scene_state.h"

namespace kivo::app {

inline constexpr std::size_t kSceneBedCacheEntries = 4;
inline constexpr std::uint64_t kSceneHeartbeatStaleMs = 1000;

class SceneWorker {
 public:
  // Takes the state's retired-player ring (none when another worker has it).
  SceneWorker(const std::shared_ptr<SceneState>& state, BedRenderer render);

  // One pass; false when the state is gone.
  bool pass();

  // The beds rendered so far (cache misses).
  std::uint64_t beds_rendered() const noexcept { return beds_rendered_; }

 private:
  struct CachedBed {
    std::string name;
    std::uint32_t rate = 0;
    PreparedBed bed;
  };
  struct LastSent {
    std::optional<std::string> scene_id;
    std::uint64_t identity = 0;
    double level_db = 0.0;
  };

  base::Result<PreparedBed> bed_for(const std::string& name, std::uint32_t rate);
  void drain_retired();

  std::weak_ptr<SceneState> state_;
  BedRenderer render_;
  std::optional<dsp::SpscConsumer<audio::SceneSlotRecord>> retired_;
  std::list<CachedBed> cache_;  // oldest first
  std::array<std::optional<LastSent>, kSceneSlotCount> last_sent_;
  std::uint32_t active_number_ = 0;
  std::uint64_t beds_rendered_ = 0;
};

}  // namespace kivo::app
