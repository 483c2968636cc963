#pragma once
// Installing an effect preset from the maker's community catalogue, in two calls: the preparation
// resolves the catalogue revision, downloads and checks its artifact, stages it and asks the import
// preview what installing it would do; the confirmation commits a prepared session into the user
// preset store and writes a receipt.
//
//   auto prepared = prepare_community_install(endpoints, paths, coordinator, "bright-voice", 3);
//   if (prepared && prepared->canConfirm)
//     auto done = confirm_community_install(paths, coordinator, *prepared->installSessionId, "Bright", clock);
//
// Staged files live in <roaming>/dsp_presets/community_staging/v1 as "<session id>.kivo-dsp.json",
// receipts in <roaming>/dsp_presets/community_receipts/v1 as "<catalogue id>--r<revision>.json",
// never replaced. A failed call is a lower snake-case code; a preparation's outcome is a state and
// a reason code in a normal reply.
//
// Both block on the network or the disk: the preparation runs as a blocking-pool job, the
// confirmation on the window's thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/presets/community_presets/community_catalogue.h"
#include "app/presets/community_presets/community_install_state.h"
#include "app/presets/preset_library/preset_store.h"
#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"
#include "platform/paths.h"

namespace kivo::app {

// The maker's community origins and the options of the clients that reach them; the origins come
// from the build (empty by default: nothing is requested), tests point them at 127.0.0.1.
struct CommunityEndpoints {
  std::string catalogue_origin;  // "https://host": resolver records and artifacts
  std::string api_origin;        // "https://host": the drafts of shared presets
  std::string web_origin;        // "https://host": the page that finishes a submission
  base::HttpClientOptions client_options;
  const base::Clock* clock = nullptr;  // times the catalogue's stall limit; null: the real clock

  // The origins this build was configured with.
  static CommunityEndpoints from_build();
};

struct CommunityInstallPresentation {
  std::string title;
  std::optional<std::string> creatorHandle;
  std::string minimumAppVersion;
  std::uint64_t effectCount = 0;
};

struct CommunityInstallPreparation {
  std::string catalogueId;
  std::uint32_t revision = 0;
  CommunityInstallState state = CommunityInstallState::invalid_artifact;
  std::string reasonCode;
  std::optional<CommunityInstallPresentation> presentation;
  bool canConfirm = false;
  std::optional<std::string> installSessionId;
  std::optional<std::string> suggestedName;
  std::optional<std::uint32_t> localRevision;

  std::string to_json() const;
};

std::filesystem::path community_staging_dir(const std::filesystem::path& roaming);
std::filesystem::path community_receipts_dir(const std::filesystem::path& roaming);

// The preparation; the error is the rejection code ("invalid_request", "repository_unavailable",
// "staging_directory_unavailable").
std::expected<CommunityInstallPreparation, std::string> prepare_community_install(
    const CommunityEndpoints& endpoints, const platform::Paths& paths, CommunityInstallCoordinatorState& coordinator,
    std::string_view catalogue_id, std::uint32_t revision);

struct CommunityInstallReceipt {
  std::uint32_t schemaVersion = 1;
  std::string catalogueId;
  std::uint32_t communityRevision = 0;
  std::string artifactSha256;
  std::string documentId;
  std::uint32_t documentRevision = 0;
  std::int64_t installedAtUnix = 0;

  // Pretty (the receipt file) or compact (inside the reply).
  std::string to_json(bool pretty) const;
};

struct CommunityInstallConfirmation {
  DspPresetFileEntry installed;
  CommunityInstallReceipt receipt;
  bool receiptPersisted = false;

  std::string to_json() const;
};

// Commits `session` under `proposed_name` and writes its receipt; the error is the code
// ("receipt_directory_unavailable", "receipt_write_failed", "confirmed_import_failed").
std::expected<CommunityInstallConfirmation, std::string> write_community_install_receipt(
    const DspPresetDirs& dirs, const std::filesystem::path& receipts_dir, const CommunityInstallSession& session,
    std::string_view proposed_name, const base::Clock& clock);

// The confirmation; the error is the rejection code.
std::expected<CommunityInstallConfirmation, std::string> confirm_community_install(
    const platform::Paths& paths, CommunityInstallCoordinatorState& coordinator, std::string_view session_id,
    std::string_view proposed_name, const base::Clock& clock);

}  // namespace kivo::app
