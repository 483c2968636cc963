/*
 * Turns the table of paired clients into compact JSON text and back, and moves that text to and
 * from clients.json. Loading goes from the path through the owner-only checks and a size-capped
 * read to parse_control_clients, and the first step that fails ends it with a bare code. Saving
 * makes the folder, builds and measures the text, writes it, then checks the written file's
 * access. The member names in control_clients_text and the key set in read_client must change
 * together, because an entry with a key missing or added is refused.
 */
#include "app/control/control_server/auth/control_clients.h"

#include <sys/stat.h>

#include <array>
#include <set>

#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/uuid.h"
#include "platform/secret_store.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// A SHA-256 hash is 256 bits; at 6 bits per base64url character that fills 42 characters and part
// of another, so 43 without padding.
constexpr std::size_t kTokenHashLength = 43;

std::unexpected<std::string> clients_failure(std::string_view code) { return std::unexpected(std::string(code)); }

// Uses lstat so that a link counts as an entry even when its target is gone; it then reaches the
// owner checks instead of passing for a missing file.
bool exists_unfollowed(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<Client> read_client(const Value& value) {
  static const std::set<std::string> kKeys = {"id", "name", "scopes", "tokenHash", "generation", "confirmed"};
  // An object's keys are distinct, so an equal count and the loop below together prove that all
  // six keys are present. The lookups after the loop rely on it.
  if (!value.is_object() || value.size() != kKeys.size()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    if (!kKeys.contains(key)) return std::nullopt;
  }
  const Value& id = value["id"];
  const Value& name = value["name"];
  const Value& scopes = value["scopes"];
  const Value& token_hash = value["tokenHash"];
  const Value& generation = value["generation"];
  const Value& confirmed = value["confirmed"];
  if (!id.is_string() || !name.is_string() || !scopes.is_array() || !token_hash.is_string() ||
      !generation.is_number_unsigned() || !confirmed.is_boolean()) {
    return std::nullopt;
  }
  Client client;
  client.id = id.get<std::string>();
  client.name = name.get<std::string>();
  for (const Value& scope : scopes) {
    if (!scope.is_string()) return std::nullopt;
    const auto parsed = parse_control_scope(scope.get<std::string>());
    // One unknown scope refuses the whole client, and through parse_control_clients the whole
    // file, rather than loading the client with fewer scopes.
    if (!parsed) return std::nullopt;
    client.scopes.push_back(*parsed);
  }
  client.token_hash = token_hash.get<std::string>();
  client.generation = generation.get<std::uint64_t>();
  client.confirmed = confirmed.get<bool>();
  return client;
}

}  // namespace

std::optional<ControlScope> parse_control_scope(std::string_view name) {
  // Relies on the scope values running from 0 to kControlScopeCount - 1 without gaps; a scope
  // added to the enum is not recognized here until the count is raised.
  for (std::size_t code = 0; code < kControlScopeCount; ++code) {
    const auto scope = static_cast<ControlScope>(code);
    if (control_scope_name(scope) == name) return scope;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> control_dir(const platform::Paths& paths) {
  const auto local = paths.local_state_dir();
  if (!local) return clients_failure(kControlStorageUnavailable);
  return *local / "control";
}

std::expected<fs::path, std::string> control_private_dir_path(const platform::Paths& paths) {
  auto dir = control_dir(paths);
  if (!dir) return dir;
  return *dir / "private";
}

std::expected<void, std::string> enforce_owner_only_access(const fs::path& path, bool apply) {
  if (apply && !platform::restrict_to_owner(path)) return clients_failure(kControlStoragePermissions);
  // Runs after a restriction too, so success rests on the access read back and not on the
  // restricting call's own result.
  if (!platform::is_owner_only(path)) return clients_failure(kControlStoragePermissions);
  return {};
}

std::expected<fs::path, std::string> ensure_control_private_dir(const platform::Paths& paths) {
  auto dir = control_private_dir_path(paths);
  if (!dir) return dir;
  auto made = platform::make_owner_only_dir(*dir);
  if (!made) return clients_failure(made.error() == "permissions" ? kControlStoragePermissions : kControlStorageUnavailable);
  return dir;
}

std::string control_clients_text(const ClientTable& table) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  for (const auto& [id, client] : table) {
    // parse_control_clients refuses a file with an unconfirmed entry, so writing one would make
    // the other clients unloadable as well.
    if (!client.confirmed) continue;
    // The map key and client.id must be equal, since the parser refuses an entry whose two ids
    // differ.
    out.key(id);
    out.begin_object();
    out.key("id");
    out.string(client.id);
    out.key("name");
    out.string(client.name);
    out.key("scopes");
    out.begin_array();
    for (const ControlScope scope : client.scopes) out.string(control_scope_name(scope));
    out.end_array();
    out.key("tokenHash");
    out.string(client.token_hash);
    out.key("generation");
    out.unsigned_integer(client.generation);
    out.key("confirmed");
    out.boolean(client.confirmed);
    out.end_object();
  }
  out.end_object();
  return out.take();
}

std::expected<ClientTable, std::string> parse_control_clients(std::string_view text) {
  auto document = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!document || !document->is_object() || document->size() > kMaxControlClients) return clients_failure(kControlClientsInvalid);
  ClientTable table;
  for (const auto& [key, value] : document->items()) {
    auto client = read_client(value);
    // The name limit counts bytes: 80 ASCII letters fit, but only 40 letters that take two bytes
    // each in UTF-8.
    if (!client || client->id != key || !base::is_uuid_text(client->id) ||
        client->token_hash.size() != kTokenHashLength || client->name.size() > kMaxClientNameBytes ||
        client->scopes.size() > kControlScopeCount || !client->confirmed) {
      return clients_failure(kControlClientsInvalid);
    }
    table.emplace(key, *std::move(client));
  }
  return table;
}

std::expected<ClientTable, std::string> load_control_clients(const platform::Paths& paths) {
  auto dir = control_private_dir_path(paths);
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / "clients.json";
  (void)base::remove_stale_temporaries(file);
  // Comes before the access checks because the private folder itself may not exist until the first
  // save.
  if (!exists_unfollowed(file)) return ClientTable{};
  if (auto checked = enforce_owner_only_access(*dir, false); !checked) return std::unexpected(checked.error());
  if (auto checked = enforce_owner_only_access(file, false); !checked) return std::unexpected(checked.error());
  auto text = base::read_file_capped(file, kControlFileLimitBytes);
  if (!text) return clients_failure(kControlClientsInvalid);
  return parse_control_clients(*text);
}

std::expected<void, std::string> save_control_clients(const platform::Paths& paths, const ClientTable& table) {
  auto dir = ensure_control_private_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const std::string text = control_clients_text(table);
  // Checked before the write, so a table too large to be loaded again leaves the stored file as it
  // was.
  if (text.size() > kControlFileLimitBytes) return clients_failure(kControlClientsInvalid);
  const fs::path file = *dir / "clients.json";
  if (!platform::write_owner_only_file(file, text)) return clients_failure(kControlStorageUnavailable);
  // An error from this check comes after the write has succeeded, so it does not mean that the old
  // table is still stored.
  return enforce_owner_only_access(file, false);
}

}  // namespace kivo::app
