#pragma once
// The session's side of an output's scene route: the records it sends to the route that mixes an
// ambient scene under the voice on the device thread, the records it gets back, and the counters.
//
//   auto& link = *output.scene_route_link;                    // after start_playback_stream
//   auto player = dsp::make_bed_player(bed, scene, bed_lufs);  // allocated here, never there
//   if (auto full = link.commands.push(SceneCommand::install(std::move(player))); !full) retry_later();
//   while (auto retired = link.retired.pop()) {}               // players are freed here
//
// Command kinds: 0 or 1 install a player (the kind is its variant tag, handed back with it), 2
// removes the scene (the current one fades out), 3 sets the scene level (clamped to [0, 2], NaN
// gives 0), 4 or more set the pause flag. Each ring holds 8 records.
//
// Ownership: a player travels inside its command and comes back inside a `SceneSlotRecord`, so the
// device thread never allocates or frees one. The rings belong to one stream start; records still
// queued are released with the rings, on the thread that drops the last end.
//
// Threads: one session thread pushes commands and pops records; the device thread does the rest.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kivo-dsp/scene_renderer.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::audio {

inline constexpr std::size_t kSceneRingRecords = 8;

inline constexpr std::uint64_t kSceneInstall = 0;      // 0 or 1: install, the kind is the variant tag
inline constexpr std::uint64_t kSceneRemove = 2;
inline constexpr std::uint64_t kSceneSetLevel = 3;
inline constexpr std::uint64_t kSceneSetPaused = 4;    // 4 or more
inline constexpr std::uint64_t kSceneSlotEmpty = 2;    // the tag of a record without a player

// Built only by the named constructors, so a player rides only in an install command.
class SceneCommand {
 public:
  static SceneCommand install(std::unique_ptr<dsp::BedPlayer> player, std::uint64_t variant = kSceneInstall) {
    return SceneCommand(variant == 1 ? 1u : kSceneInstall, std::move(player), 1.0f, false);
  }
  static SceneCommand remove() { return SceneCommand(kSceneRemove, nullptr, 1.0f, false); }
  static SceneCommand set_level(float level) { return SceneCommand(kSceneSetLevel, nullptr, level, false); }
  static SceneCommand set_paused(bool paused) { return SceneCommand(kSceneSetPaused, nullptr, 1.0f, paused); }

  std::uint64_t kind() const noexcept { return kind_; }
  float level() const noexcept { return level_; }
  bool paused() const noexcept { return paused_; }
  // The install's player, handed over once.
  std::unique_ptr<dsp::BedPlayer> take_player() noexcept { return std::move(player_); }

 private:
  SceneCommand(std::uint64_t kind, std::unique_ptr<dsp::BedPlayer> player, float level, bool paused)
      : kind_(kind), player_(std::move(player)), level_(level), paused_(paused) {}

  std::uint64_t kind_;
  std::unique_ptr<dsp::BedPlayer> player_;
  float level_;
  bool paused_;
};

// A player the route no longer needs; tag 0 or 1 is the variant it was installed with.
struct SceneSlotRecord {
  std::uint64_t tag = kSceneSlotEmpty;
  std::unique_ptr<dsp::BedPlayer> player;
};

// Shared by the route and the handle; added to atomically, never reset by the route.
struct SceneRouteCounters {
  std::atomic<std::uint64_t> mixed_frames{0};
  std::atomic<std::uint64_t> ducked_frames{0};    // mixed while the voice held the bed down
  std::atomic<std::uint64_t> limited_samples{0};  // bed samples cut to the voice's headroom
  std::atomic<std::uint64_t> retire_ring_full{0}; // records parked because the retire ring was full
  // Records dropped on the device thread. Stays 0: the route takes commands only while nothing is
  // parked, so a third record never waits for the two parking places.
  std::atomic<std::uint64_t> retired_in_callback{0};
};

struct SceneRouteLink {
  dsp::SpscProducer<SceneCommand> commands;
  dsp::SpscConsumer<SceneSlotRecord> retired;
  std::shared_ptr<SceneRouteCounters> counters;
};

}  // namespace kivo::audio
