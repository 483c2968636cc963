#pragma once
// The paired companion clients (clients.json) and the owner-only private folder that holds them
// beside the control identity.
//
//   auto clients = load_control_clients(paths);        // the table, or a bare code
//   (*clients)[id].confirmed = true;
//   if (auto saved = save_control_clients(paths, *clients); !saved) return fail(saved.error());
//
// Failures are bare codes: "CONTROL_STORAGE_UNAVAILABLE", "CONTROL_STORAGE_PERMISSIONS",
// "CONTROL_CLIENTS_INVALID". A refused file is never changed or repaired. Blocking file work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/live/voice_controls/control_action.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kControlStorageUnavailable = "CONTROL_STORAGE_UNAVAILABLE";
inline constexpr std::string_view kControlStoragePermissions = "CONTROL_STORAGE_PERMISSIONS";
inline constexpr std::string_view kControlClientsInvalid = "CONTROL_CLIENTS_INVALID";

inline constexpr std::uint64_t kControlFileLimitBytes = 32'768;
inline constexpr std::size_t kMaxControlClients = 8;
inline constexpr std::size_t kMaxClientNameBytes = 80;

inline constexpr std::size_t kControlScopeCount = 5;

// The scope a name stands for; none for any other text.
std::optional<ControlScope> parse_control_scope(std::string_view name);

struct Client {
  std::string id;
  std::string name;
  std::vector<ControlScope> scopes;  // in the order granted
  std::string token_hash;            // base64url SHA-256 of the token, 43 characters
  std::uint64_t generation = 0;
  bool confirmed = false;

  friend bool operator==(const Client&, const Client&) = default;
};

// By client id, ascending byte order; may hold approved clients not yet confirmed.
using ClientTable = std::map<std::string, Client>;

// <local data>/control and <local data>/control/private; "CONTROL_STORAGE_UNAVAILABLE" when the
// local data folder is unknown.
std::expected<std::filesystem::path, std::string> control_dir(const platform::Paths& paths);
std::expected<std::filesystem::path, std::string> control_private_dir_path(const platform::Paths& paths);

// Creates the private folder when missing and restricts it to the user; an existing folder is
// only checked, never re-protected.
std::expected<std::filesystem::path, std::string> ensure_control_private_dir(const platform::Paths& paths);

// `apply`: restrict the entry first (a folder just made); otherwise only check it. The entry must
// not be a link, must belong to the user and grant nobody else anything.
std::expected<void, std::string> enforce_owner_only_access(const std::filesystem::path& path, bool apply);

// The confirmed clients as clients.json's compact text: {id: client, ...}, ids ascending.
std::string control_clients_text(const ClientTable& table);
// Reads clients.json's text with every check of the file; "CONTROL_CLIENTS_INVALID" otherwise.
std::expected<ClientTable, std::string> parse_control_clients(std::string_view text);

// The stored table; empty when clients.json does not exist (nothing is created then).
std::expected<ClientTable, std::string> load_control_clients(const platform::Paths& paths);
// Writes the table's confirmed clients; `table` is not changed.
std::expected<void, std::string> save_control_clients(const platform::Paths& paths, const ClientTable& table);

}  // namespace kivo::app
