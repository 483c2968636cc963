#pragma once
// Making a warmed inference worker the live voice: the last step of a voice activation.
//
//   auto committed = commit_warmed_backend(std::move(lease), std::move(commit));
//   if (!committed) return fail(commit_refusal_text(committed.error()));
//
// The commit holds the voice switch slot, then the live worker slot, then the activation record,
// and installs the new worker client only when the lease is still current and the attempt is the
// running one in phase model_ready; otherwise the previous client stays and nothing is published.
//
// Threads: the activation's own thread; never the audio thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/base/config/marlquist_settings.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/clock.h"

namespace kivo::app {

class InferenceWorkerClient;
struct LiveVoice;

// What the live session records of an activated library voice.
struct LibraryVoiceFacts {
  std::string id;
  std::string name;
  std::string model_class;
  std::uint8_t source = 4;  // the voice source's value (bundled 0 ... unknown 4)
};

struct WarmedBackendCommit {
  std::optional<BackendActivationFailure> recovery;
  // A voice publication of a control action, run once the voice is live; window commands carry none.
  std::function<void()> pending_publication;
  const base::Clock* clock = nullptr;
  LiveVoice* live = nullptr;  // the fast voice the commit replaces
  std::shared_ptr<InferenceWorkerClient> pipeline;
  std::uint64_t attempt_id = 0;
  std::string active_backend;
  std::uint8_t recipe = 0;
  std::optional<LibraryVoiceFacts> library_voice;
  MarlquistSettings settings;
  BackendEventSink events;
};

// A refused commit: the lease's refusal, or a refusal of the activation record.
struct CommitRefusal {
  std::optional<VoiceSwitchRefusal> lease;
  std::string text;  // "Failed to publish warmed backend: ..." when `lease` is absent
};

std::string commit_refusal_text(const CommitRefusal& refusal);

std::expected<BackendActivationSnapshot, CommitRefusal> commit_warmed_backend(VoiceSwitchLease lease,
                                                                             WarmedBackendCommit commit);

// LiveVoice::release_ai_voice (live/live_voice.h) and reset_backend_activation
// (state/backend_activation.h) return the state to no active voice and the record to no active
// backend.

}  // namespace kivo::app
