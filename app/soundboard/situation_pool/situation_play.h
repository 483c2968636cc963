#pragma once
// Playing a situation (one sound of its pool, picked at random without repeating the last picks)
// and stopping a situation's sounds.
//
//   auto seen = read_stop_generations(soundboard, situations, "sit_…");   // before any other lock
//   auto played = play_situation(paths, events, pipeline, routing, situations, soundboard, "sit_…", seen);
//   // played->sound_id, played->session_id; the session's events carry the situation id
//   auto stopped = stop_situation(paths, soundboard, situations, "sit_…");  // sessions flagged
//
// The pick: of the pool's first 50 entries those that are playable, sorted by their bytes, each
// once; with two or more and recent picks, the candidates among the last min(n - 1, 3) picks are
// left out, so one always stays; then 8 bytes of the system's random source choose uniformly.
// A stop of the situation that lands while a play waits for the boards lock makes that play fail
// with "This situation playback was stopped." instead of starting after the stop.
//
// Both hold SituationState's boards lock for their whole run (one situation play or stop at a
// time) and take the library and sessions locks inside it. They block on the disk.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/soundboard/situation_pool/situation_pool.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::size_t kRecentPicksKept = 3;

struct StopGenerations {
  std::uint64_t soundboard = 0;  // SoundboardState's stop generation
  std::uint64_t situation = 0;   // the situation's, 0 while it was never stopped
};

struct SituationPlayback {
  std::string situation_id{};
  std::string sound_id{};
  std::string session_id{};
  std::optional<std::uint64_t> duration_ms{};
};

// {"situationId":…,"soundId":…,"sessionId":…,"durationMs":n|null}
std::string situation_playback_json(const SituationPlayback& playback);

StopGenerations read_stop_generations(const SoundboardState& soundboard, SituationState& situations,
                                      std::string_view situation_id);

// Of the pool's first `limit` entries those in the playable set, sorted by their bytes, each once.
std::vector<std::string> situation_candidates(const std::vector<std::string>& pool, std::size_t limit,
                                              const PlayableSounds& playable);
// The pick among sorted candidates (not empty), leaving out the most recent picks as above.
std::string pick_situation_sound(const std::vector<std::string>& candidates, const std::vector<std::string>& recent,
                                 std::uint64_t random);

// `live`, when given, is a control connection's flag: cleared, the play fails with
// "[CONTROL_REVOKED] This connection was removed.".
base::Result<SituationPlayback> play_situation(const platform::Paths& paths, const BackendEventSink& events,
                                               PipelineSettings& pipeline, AudioRouting& routing, SituationState& situations,
                                               SoundboardState& soundboard, std::string_view situation_id,
                                               const StopGenerations& seen, const std::atomic<bool>* live = nullptr);

// The number of the situation's sessions told to stop. Error: "Situation not found." for an id
// that is neither playing nor known, or the situation lists' texts.
base::Result<std::uint64_t> stop_situation(const platform::Paths& paths, SoundboardState& soundboard,
                                           SituationState& situations, std::string_view situation_id);

}  // namespace kivo::app
