/*
 * Swaps a freshly loaded worker client in as the live one and moves the rest of the live state
 * over to it in one pass. The lease and the attempt are checked first; past those checks nothing
 * refuses, and the steps run in a fixed order: activation record, fast voice, library voice facts
 * and settings, loaded model, generation, callback, worker bridge, event. The generation drawn
 * from the record ties the published backend to the worker's bridge. The switch slot and the
 * worker slot stay locked to the end, while the record is locked only for its own check and
 * update.
 */
#include "app/live/voice_activation/warmed_commit.h"

#include <fmt/format.h>
#include <utility>

#include "app/base/config/setting_values.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/backend_attempts.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/conversion_services.h"

namespace kivo::app {
namespace {

// Lowers A to Z only and reduces the setting to two methods: "Crepe" gives "crepe", while
// "harvest" or any other text gives "rmvpe".
std::string lower_pitch_method(const std::string& pitch_type) {
  std::string lower = pitch_type;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "crepe" ? "crepe" : "rmvpe";
}

}  // namespace

std::string commit_refusal_text(const CommitRefusal& refusal) {
  if (refusal.lease) return std::string(voice_activation_refusal_message(*refusal.lease));
  return refusal.text;
}

std::expected<BackendActivationSnapshot, CommitRefusal> commit_warmed_backend(VoiceSwitchLease lease,
                                                                             WarmedBackendCommit commit) {
  LiveVoice& live = *commit.live;
  // Freed last, once every lock below is released.
  std::unique_ptr<audio::FastVoice> replaced_fast_voice;
  auto slot = live.state().switching->voice_switch_slot->lock();
  if (!slot) return std::unexpected(CommitRefusal{VoiceSwitchRefusal::kUnavailable, {}});
  if (!lease.is_current(**slot)) return std::unexpected(CommitRefusal{VoiceSwitchRefusal::kCancelled, {}});

  auto workers = hold(*live.state().inference_worker);
  // The new client goes in before the attempt is checked, and the old one is kept in `previous` so
  // that a refusal can put it back. The worker lock is held throughout, so code that takes this
  // lock sees a client only after the outcome is settled.
  std::shared_ptr<InferenceWorkerClient> previous = std::exchange(*workers, commit.pipeline);

  BackendActivationStore store = backend_activation_store(*live.state().switching);
  BackendActivationSnapshot snapshot;
  std::uint64_t generation = 0;
  {
    auto record = store.lock();
    store.revision->fetch_add(1);
    auto* running = std::get_if<ActivationAttemptState::InProgress>(&record->attempt.value);
    std::string refusal;
    if (!running) {
      refusal = "no backend activation attempt is in progress";
    } else if (running->attempt_id != commit.attempt_id) {
      refusal = fmt::format("stale backend activation attempt: expected {}, received {}", running->attempt_id,
                            commit.attempt_id);
    } else if (running->phase != BackendActivationPhase::kModelReady) {
      refusal = fmt::format("backend activation cannot commit from {}; model_ready is required",
                            backend_phase_refusal_name(running->phase));
    }
    if (!refusal.empty()) {
      *workers = std::move(previous);
      return std::unexpected(CommitRefusal{std::nullopt, "Failed to publish warmed backend: " + refusal});
    }
    generation = record->next_generation();
    record->active_backend = ActiveBackend{running->requested_backend,
                                           commit.active_backend,
                                           commit.recovery,
                                           running->adapter_id,
                                           generation,
                                           backend_activation_mode_for(commit.recipe, running->requested_backend)};
    // `running` points into this variant, so Idle may replace it only after ActiveBackend has
    // copied the requested backend and the adapter out.
    record->attempt.value = ActivationAttemptState::Idle{};
    record->last_failure.reset();
    // Copied under the record lock, so that the event and the return value describe this commit
    // even if the record changes afterwards.
    snapshot = *record;
  }

  // The engine converts with a fast voice whenever one is active, so the voice loaded here takes
  // its place: the voice chosen is the voice heard.
  if (live.state().fast_voice_active->load()) {
    (*live.state().voice_change_counter)[0].fetch_add(1);
    live.state().fast_voice_active->store(false);
    {
      auto fast = live.state().fast_voice_slot->lock();
      // Moved out and not destroyed here, so the slot is locked just for the exchange.
      replaced_fast_voice = std::move(*fast);
      hold(live.state().fast_voice_id)->reset();
    }
    live.state().fast_voice_generation->fetch_add(1);
    (*live.state().voice_change_counter)[1].fetch_add(1);
  }

  // The loaded model is published for every load, a library voice or the settings' own model
  // paths: the live session and the start command take a voice only with its record.
  std::string model_class = "unclassified";
  VoiceSource source = VoiceSource::kUnknown;
  if (commit.library_voice) {
    const LibraryVoiceFacts& voice = *commit.library_voice;
    live.state().library_voice->set_id(voice.id);
    live.state().library_voice->set_name(voice.name);
    *hold(live.state().pipeline->voice_pipeline_settings) = commit.settings;
    model_class = voice.model_class;
    // Values above 4 fall back to 4, so a source of 7 is recorded as 4.
    source = static_cast<VoiceSource>(voice.source <= 4 ? voice.source : 4);
    const SampleCounts counts{commit.settings.block_size_ms, commit.settings.extra_samples,
                              commit.settings.crossfade_size};
    // Checked once, outside the update. Counts that fail leave the live ones and their automatic
    // flag alone, while the pitch is still taken.
    const bool counts_taken = check_sample_counts(counts.block, counts.extra, counts.crossfade).has_value();
    live.state().live_parameters->update([&](LiveParameters& values) {
      values.pitch_semitones = commit.settings.pitch_shift;
      if (counts_taken) {
        set_sample_counts(values, counts);
        values.sample_counts_automatic = false;
      }
    });
  }
  *hold(*live.state().active_ai_model) = std::make_shared<const LoadedVoiceModel>(LoadedVoiceModel{
      commit.active_backend, std::move(model_class), lower_pitch_method(commit.settings.pitch_type), source});
  live.state().ai_voice_generation->fetch_add(1);
  // Runs with the switch slot and the worker slot still locked, so the callback must not wait for
  // either.
  if (commit.pending_publication) commit.pending_publication();
  if (commit.pipeline) reset_worker_bridge_generation(commit.pipeline->shares(), generation);
  emit_backend_activation_changed(commit.events, snapshot);
  previous.reset();
  return snapshot;
}


}  // namespace kivo::app
