/*
 * Plays one randomly chosen sound of a situation and stops the sounds a situation has running. A
 * play loads the boards document, reduces the situation's pool to playable candidates, leaves out
 * recent picks and hands the chosen id to start_sound_playback. Plays and stops run one at a time
 * under the boards lock, and a stop raises a per-situation counter. The caller reads that counter
 * before play_situation takes the lock, so a play that waited behind a stop sees a changed number
 * and fails.
 */
#include "app/soundboard/situation_pool/situation_play.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {
namespace {

constexpr std::string_view kSituationNotFound = "Situation not found.";

// Fills all 8 bytes from getrandom, which may return fewer than asked or be interrupted by a
// signal: a short read continues at the next byte and EINTR retries. Other errors give nullopt.
std::optional<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof(value)) {
    const ssize_t n = getrandom(bytes + got, sizeof(value) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

// The caller already holds the boards lock. A document that fails to load is returned as an error,
// not as false, so it isn't mistaken for an unknown id.
base::Result<bool> is_known_situation(const platform::Paths& paths, const SoundboardSite& site, std::string_view id) {
  auto builtins = parse_bundled_situations();
  if (!builtins) return std::unexpected(std::move(builtins.error()));
  auto boards = load_situation_boards(paths, *builtins, site);
  if (!boards) return std::unexpected(std::move(boards.error()));
  const std::vector<Situation> all = collect_all_situations(*boards, std::move(*builtins));
  return std::any_of(all.begin(), all.end(), [&](const Situation& situation) { return situation.id == id; });
}

}  // namespace

std::string situation_playback_json(const SituationPlayback& playback) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("situationId");
  out.string(playback.situation_id);
  out.key("soundId");
  out.string(playback.sound_id);
  out.key("sessionId");
  out.string(playback.session_id);
  out.key("durationMs");
  if (playback.duration_ms) {
    out.unsigned_integer(*playback.duration_ms);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

StopGenerations read_stop_generations(const SoundboardState& soundboard, SituationState& situations,
                                      std::string_view situation_id) {
  StopGenerations seen;
  seen.soundboard = soundboard.stop_generation.load();
  auto generations = hold(situations.stop_generations);
  // Looks up with find, so reading adds no entry; a situation without one keeps the default 0.
  if (const auto found = generations->find(std::string(situation_id)); found != generations->end()) {
    seen.situation = found->second;
  }
  return seen;
}

std::vector<std::string> situation_candidates(const std::vector<std::string>& pool, std::size_t limit,
                                              const PlayableSounds& playable) {
  std::vector<std::string> candidates = playable_pool_ids(pool, limit, playable);
  // Sorting brings equal ids together, which std::unique needs: b, a, b becomes a, b. Repeats must
  // go because pick_situation_sound counts on distinct ids to have one left over.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

std::string pick_situation_sound(const std::vector<std::string>& candidates, const std::vector<std::string>& recent,
                                 std::uint64_t random) {
  std::vector<std::string> remaining = candidates;
  if (candidates.size() >= 2 && !recent.empty()) {
    // At most size - 1 recent picks are compared, so distinct candidates can't all be erased. With
    // candidates a, b and recent a, b, a, min(1, 3, 3) = 1: only the last a is left out and b
    // remains. With five candidates and three recent picks, at least two remain.
    const std::size_t compared = std::min({candidates.size() - 1, kRecentPicksKept, recent.size()});
    const auto last = recent.end() - static_cast<std::ptrdiff_t>(compared);
    std::erase_if(remaining, [&](const std::string& id) { return std::find(last, recent.end(), id) != recent.end(); });
  }
  // Candidates must not be empty, or this divides by zero; play_situation returns its error before
  // calling.
  return remaining[random % remaining.size()];
}

base::Result<SituationPlayback> play_situation(const platform::Paths& paths, const BackendEventSink& events,
                                               PipelineSettings& pipeline, AudioRouting& routing, SituationState& situations,
                                               SoundboardState& soundboard, std::string_view situation_id,
                                               const StopGenerations& seen, const std::atomic<bool>* live) {
  std::lock_guard boards_held(situations.boards_lock);
  auto builtins = parse_bundled_situations();
  if (!builtins) return std::unexpected(std::move(builtins.error()));
  auto boards = load_situation_boards(paths, *builtins, situations.site);
  if (!boards) return std::unexpected(std::move(boards.error()));
  const std::vector<Situation> all = collect_all_situations(*boards, std::move(*builtins));
  if (std::none_of(all.begin(), all.end(), [&](const Situation& s) { return s.id == situation_id; })) {
    return base::fail(std::string(kSituationNotFound));
  }
  auto playable = playable_sound_ids(paths);
  if (!playable) return std::unexpected(std::move(playable.error()));
  const std::vector<std::string> candidates =
      situation_candidates(situation_sound_pool(*boards, situation_id), kSituationPoolLimit, *playable);
  if (candidates.empty()) {
    return base::fail("No sounds in this situation are available locally. Open its sound pool to add or download sounds.");
  }

  // Held until the function returns, so the history can't change between this copy and the write
  // after the start. A first play gets an empty list.
  auto picks = hold(situations.recent_picks);
  std::vector<std::string> recent = (*picks)[std::string(situation_id)];
  const std::optional<std::uint64_t> random = random_u64();
  if (!random) return base::fail("Random sound selection failed.");
  const std::string pick = pick_situation_sound(candidates, recent, *random);
  recent.push_back(pick);
  // Drops the oldest pick: a, b, c plus d becomes b, c, d.
  if (recent.size() > kRecentPicksKept) recent.erase(recent.begin());

  // stop_situation needs the boards lock held here, so the counter can't move between this check
  // and the start.
  if (read_stop_generations(soundboard, situations, situation_id).situation != seen.situation) {
    return base::fail("This situation playback was stopped.");
  }
  // Checked after the lock wait and the disk reads, so a connection removed meanwhile still
  // prevents the start.
  if (live != nullptr && !live->load()) return base::fail("[CONTROL_REVOKED] This connection was removed.");
  auto started = start_sound_playback(paths, events, pick, soundboard, pipeline, routing, seen.soundboard,
                                      std::string(situation_id));
  // A failed start returns before the history is stored, so its pick doesn't count as recent.
  if (!started) return std::unexpected(std::move(started.error()));
  (*picks)[std::string(situation_id)] = std::move(recent);
  return SituationPlayback{.situation_id = std::string(situation_id),
                           .sound_id = pick,
                           .session_id = std::move(started->session_id),
                           .duration_ms = started->duration_ms};
}

base::Result<std::uint64_t> stop_situation(const platform::Paths& paths, SoundboardState& soundboard,
                                           SituationState& situations, std::string_view situation_id) {
  std::lock_guard boards_held(situations.boards_lock);
  // A situation with a session not yet told to stop skips the disk lookup, so it can be stopped
  // even if the boards document doesn't load or no longer lists it.
  bool playing = false;
  {
    auto sessions = hold(*soundboard.sessions);
    for (const auto& [id, session] : *sessions) {
      if (session.situation_id && *session.situation_id == situation_id && !session.stop_requested->load()) {
        playing = true;
        break;
      }
    }
  }
  if (!playing) {
    auto known = is_known_situation(paths, situations.site, situation_id);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) return base::fail(std::string(kSituationNotFound));
  }
  {
    // Raised even when nothing is playing, so a play still waiting for the boards lock is
    // cancelled too. Unknown ids have returned by now and add no counter.
    auto generations = hold(situations.stop_generations);
    ++(*generations)[std::string(situation_id)];
  }
  std::uint64_t stopped = 0;
  auto sessions = hold(*soundboard.sessions);
  for (auto& [id, session] : *sessions) {
    if (session.situation_id && *session.situation_id == situation_id) {
      // The previous flag value is ignored, so a session still listed after an earlier stop is
      // counted again.
      session.stop_requested->exchange(true);
      ++stopped;
    }
  }
  return stopped;
}

}  // namespace kivo::app
