#pragma once
// The prepared community preset installs that wait for the window's confirmation: one lock around
// a map from install session id (32 lower-case hexadecimal digits) to the session, at most 4 after
// any registration, in memory only.
//
//   if (auto session = take_community_install_session(coordinator, id)) confirm(std::move(*session));
//   // a session dropped without confirmation deletes its staged file
//
// A session owns its staged file: destroying a session that still holds one deletes the file
// (errors ignored). The lock is held only to count, register or take sessions, never across a
// fetch, a file write or a preview.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/presets/community_presets/community_catalogue.h"
#include "app/presets/preset_library/preset_import.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

class CommunityInstallSession {
 public:
  CommunityInstallSession() = default;
  CommunityInstallSession(std::string id, std::filesystem::path staged_file, PresetImportPreview preview,
                          CheckedCommunityRecord record);
  CommunityInstallSession(CommunityInstallSession&& other) noexcept;
  CommunityInstallSession& operator=(CommunityInstallSession&& other) noexcept;
  CommunityInstallSession(const CommunityInstallSession&) = delete;
  CommunityInstallSession& operator=(const CommunityInstallSession&) = delete;
  ~CommunityInstallSession();

  const std::string& id() const { return id_; }
  const std::filesystem::path& staged_file() const { return staged_file_; }
  const PresetImportPreview& preview() const { return preview_; }
  const CheckedCommunityRecord& record() const { return record_; }

 private:
  void drop_file() noexcept;

  std::string id_;
  std::filesystem::path staged_file_;  // empty once moved from
  PresetImportPreview preview_;
  CheckedCommunityRecord record_;
};

inline constexpr std::size_t kMaxCommunityInstallSessions = 4;

struct CommunityInstallSessions {
  std::map<std::string, CommunityInstallSession> sessions;
  // Preparations that may have written a staged file but not registered it yet; the sweep of
  // leftover staged files runs only while this and the session count are both zero.
  std::size_t preparing = 0;
};

struct CommunityInstallCoordinatorState {
  base::PoisonMutex<CommunityInstallSessions> running;
};

// Removes and returns the session whose id equals `session_id` byte for byte; none when there is
// none. The caller owns it from then on.
std::optional<CommunityInstallSession> take_community_install_session(CommunityInstallCoordinatorState& state,
                                                                      std::string_view session_id);

// Registers `session`, first dropping sessions (in map order) while 4 or more are held.
void register_community_install_session(CommunityInstallCoordinatorState& state, CommunityInstallSession session);

// {"code": code}, or the text of the failure to build it.
std::expected<base::json::Value, std::string> community_install_error_value(std::string_view code);

// Exactly 32 ASCII hexadecimal digits, either letter case.
bool is_install_session_id(std::string_view id);

}  // namespace kivo::app
