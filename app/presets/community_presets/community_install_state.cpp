/*
 * Keeps prepared installs between preparation and confirmation, each session being the single
 * owner of its staged file. Registering moves a session into a bounded, locked collection and
 * taking moves it out, so one id can be confirmed once. Whichever object holds the path last
 * deletes the file.
 */
#include "app/presets/community_presets/community_install_state.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kivo::app {
namespace fs = std::filesystem;

CommunityInstallSession::CommunityInstallSession(std::string id, fs::path staged_file, PresetImportPreview preview,
                                                 CheckedCommunityRecord record)
    : id_(std::move(id)), staged_file_(std::move(staged_file)), preview_(std::move(preview)), record_(std::move(record)) {}

CommunityInstallSession::CommunityInstallSession(CommunityInstallSession&& other) noexcept
    : id_(std::move(other.id_)),
      staged_file_(std::exchange(other.staged_file_, fs::path())),
      preview_(std::move(other.preview_)),
      record_(std::move(other.record_)) {}

CommunityInstallSession& CommunityInstallSession::operator=(CommunityInstallSession&& other) noexcept {
  // Without this test, assigning a session to itself would delete its own file.
  if (this != &other) {
    drop_file();
    id_ = std::move(other.id_);
    staged_file_ = std::exchange(other.staged_file_, fs::path());
    preview_ = std::move(other.preview_);
    record_ = std::move(other.record_);
  }
  return *this;
}

CommunityInstallSession::~CommunityInstallSession() { drop_file(); }

void CommunityInstallSession::drop_file() noexcept {
  if (staged_file_.empty()) return;
  std::error_code ignored;
  fs::remove(staged_file_, ignored);
  staged_file_.clear();
}

std::optional<CommunityInstallSession> take_community_install_session(CommunityInstallCoordinatorState& state,
                                                                      std::string_view session_id) {
  std::optional<CommunityInstallSession> taken;
  {
    auto locked = state.running.lock();
    auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    const auto found = guard->sessions.find(std::string(session_id));
    if (found == guard->sessions.end()) return std::nullopt;
    // The move empties the stored path, so erasing the entry leaves the file for the caller.
    taken.emplace(std::move(found->second));
    guard->sessions.erase(found);
  }
  return taken;
}

void register_community_install_session(CommunityInstallCoordinatorState& state, CommunityInstallSession session) {
  std::vector<CommunityInstallSession> evicted;  // dropped after the lock is released
  {
    auto locked = state.running.lock();
    auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    auto& sessions = guard->sessions;
    // Makes room before inserting: at the limit, one entry goes. Its file is deleted with it, and
    // its id can no longer be confirmed.
    while (sessions.size() >= kMaxCommunityInstallSessions) {
      evicted.push_back(std::move(sessions.begin()->second));
      sessions.erase(sessions.begin());
    }
    // Copied first, because the session is moved away in the next call.
    std::string id = session.id();
    sessions.insert_or_assign(std::move(id), std::move(session));
  }
}

std::expected<base::json::Value, std::string> community_install_error_value(std::string_view code) {
  try {
    base::json::Value value = base::json::Value::object();
    value["code"] = std::string(code);
    return value;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Checks form only; whether the id is registered is settled when the session is taken.
bool is_install_session_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace kivo::app
