#pragma once
// Importing one situation published by the outside soundboard site: its first sounds downloaded,
// checked against the revision in their addresses and added to the library as pool-only sounds,
// its artwork saved, and the situation recorded in the boards document in one atomic write.
//
//   auto request = begin_situation_import(situations, "sit_…", 20, operation_id);   // the checks
//   auto view = run_situation_import(paths, situations, events, *request);   // blocking
//   end_situation_import(situations);                                                // always
//
// One import runs at a time in the process (the permit is only tried). Until its last step the
// boards document is untouched, so a failed, cancelled or timed-out import keeps the existing
// pool. The cancel flag is looked at before each sound, during every download and before the last
// step; the 180-second limit (on SituationState's clock) ends a download that is waiting, and a
// library import in flight runs to its end before the limit ends the import.
// Sounds an earlier import brought in are reused when their library file still has the published
// content. Everything is written inside the user's sounds folder: a staging folder removed at the
// end, "situation-art", the library's own files and the boards document.
//
// run_situation_import blocks for the whole import: call it on a blocking thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/soundboard/situation_pool/situation_pool.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/situation_source/source_catalogue.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::chrono::seconds kSituationImportLimit{180};
inline constexpr std::uint64_t kImportedSoundMaxBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kImportBudgetBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kArtworkMaxBytes = 512ull * 1024;
inline constexpr std::string_view kImportTimedOut = "The import timed out. Your existing pool has been kept.";

// An admitted import: the permit is held until end_situation_import.
struct SituationImportRequest {
  SourceSituation situation{};
  std::uint64_t pool_size = 0;
  std::string operation_id{};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The request checks, the permit, the catalogue lookup and the registration as the active import.
base::Result<SituationImportRequest> begin_situation_import(SituationState& situations, const std::string& situation_id,
                                                            std::uint64_t pool_size, const std::string& operation_id);
// Empties the active import, then gives the permit back.
void end_situation_import(SituationState& situations);

// Sets the cancel flag of the running import when its operation id is exactly this one.
void cancel_situation_import(SituationState& situations, std::string_view operation_id);

// The worker under the time limit. The view after the import, or the first failure's text.
base::Result<SituationsView> run_situation_import(const platform::Paths& paths, SituationState& situations,
                                                  const BackendEventSink& events, const SituationImportRequest& request);

// {"operationId":…,"situationId":…,"completed":n,"total":n,"soundName":…}
std::string situation_import_progress_json(std::string_view operation_id, std::string_view situation_id,
                                           std::uint64_t completed, std::uint64_t total, std::string_view sound_name);

}  // namespace kivo::app
