/*
 * Checks an account token with the sign-in service and keeps the accepted one in the session and
 * in an owner-only file. validate_auth_token repeats check_auth_token_once until the answer is
 * final, then set_authenticated_account updates memory first and storage second. At startup
 * restore_account_state goes the other way, from storage into the session, without asking the
 * service. Sign-out deletes the file before it clears the session. The analytics identity travels
 * separately through the configuration file, whose load and save happen under config_file_lock.
 */
#include "app/account/sign_in/account_token.h"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/secret_store.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Each wait comes before its own try, so the first check starts at once, the second 250 ms after
// the first has ended and the third 1000 ms after the second.
constexpr std::array<std::chrono::milliseconds, 3> kCheckWaits{std::chrono::milliseconds(0),
                                                               std::chrono::milliseconds(250),
                                                               std::chrono::milliseconds(1000)};
constexpr std::chrono::milliseconds kValidationTimeout{5'000};
// The same cap applies to writing and reading, so lowering it could make a token that is already
// stored unreadable at the next start.
constexpr std::uint64_t kStoredTokenCap = 64 * 1024;
constexpr std::uint32_t kIdentityContractVersion = 1;
constexpr std::string_view kTokenFileName = "auth-token";

std::shared_ptr<spdlog::logger> account_log() { return base::logger("app.account"); }

// The body of a 2xx validation answer: {"authenticated": bool} (other keys ignored, the key not
// repeated) or the one-element sequence form [bool].
std::optional<bool> read_authenticated(std::string_view body) {
  auto value = base::json::parse(body, base::json::ReadOptions(base::json::DuplicateKeys::kRefuseAtTopLevel));
  if (!value) return std::nullopt;
  if (value->is_array()) {
    if (value->size() != 1 || !(*value)[0].is_boolean()) return std::nullopt;
    return (*value)[0].get<bool>();
  }
  if (!value->is_object()) return std::nullopt;
  const auto found = value->find("authenticated");
  // The value must be a real JSON boolean. {"authenticated": 1} or {"authenticated": "true"} gives
  // none, which the caller reports as an invalid answer and not as a rejected token.
  if (found == value->end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

base::Result<void> store_account_token(const platform::Paths& paths, std::string_view token) {
  const auto dir = account_secret_dir(paths);
  if (!dir) return base::fail("the local data folder is unknown");
  // The private folder has to exist before the token is written, so that the file is never created
  // in a folder open to others.
  auto made = platform::make_owner_only_dir(*dir);
  if (!made) return base::fail("account storage " + made.error());
  auto written = platform::write_owner_only_file(*dir / kTokenFileName, token, kStoredTokenCap);
  if (!written) return base::fail(written.error().text());
  return {};
}

base::Result<void> clear_stored_identity(const platform::Paths& paths) {
  // Held from load to save: a change made by another holder of this lock in between would
  // otherwise be overwritten with the older copy.
  std::lock_guard lock(config_file_lock());
  const fs::path path = config_path(paths);
  AppConfig config = AppConfig::load_from(path);
  // With no identity stored there is nothing to clear, so the file is not rewritten.
  if (!config.account.analytics_subject_id) return {};
  config.account.analytics_subject_id.reset();
  return config.save_to(path);
}

}  // namespace

TokenCheckOutcome check_auth_token_once(std::string_view token, const AccountEndpoints& endpoints) {
  const base::HttpClient client(endpoints.client_options);
  const auto response = client.send({.method = "GET",
                                     .url = endpoints.signin_origin + "/api/desktop-auth/validate",
                                     .headers = {{"authorization", "Bearer " + std::string(token)}},
                                     .connect_timeout = kValidationTimeout,
                                     .timeout = kValidationTimeout});
  if (!response) return TokenCheckOutcome::kUnavailable;
  if (response->status == 401 || response->status == 403) return TokenCheckOutcome::kRejected;
  // Any other status outside 2xx, such as 302 or 503, says nothing about the token. It counts as
  // unavailable, so it is tried again and does not read as a refusal.
  if (response->status < 200 || response->status > 299) return TokenCheckOutcome::kUnavailable;
  const auto authenticated = read_authenticated(response->body);
  if (!authenticated) return TokenCheckOutcome::kInvalid;
  // A 200 answer with {"authenticated": false} ends the same way as a 401: the service has decided
  // against the token.
  return *authenticated ? TokenCheckOutcome::kValid : TokenCheckOutcome::kRejected;
}

std::expected<bool, std::string> validate_auth_token(std::string_view token, const AccountEndpoints& endpoints,
                                                     const platform::Paths& paths, AccountSession& session) {
  if (token.empty()) return std::unexpected(std::string("Empty auth token"));
  account_log()->info("Validating auth token (length: {})", token.size());
  if (endpoints.signin_origin.empty()) return std::unexpected(std::string(kAuthUnavailableText));

  const base::Clock& clock = endpoints.time();
  TokenCheckOutcome outcome = TokenCheckOutcome::kUnavailable;
  for (const std::chrono::milliseconds wait : kCheckWaits) {
    if (wait.count() > 0) base::sleep_until(clock, clock.now_monotonic() + wait);
    outcome = check_auth_token_once(token, endpoints);
    // Only a clear yes or no ends the loop. Unavailable and invalid answers are retried, and the
    // last try decides the message: 503, 503, then an unreadable 200 body yields the invalid text,
    // while 503 followed by a valid answer signs in on the second try.
    if (outcome == TokenCheckOutcome::kValid || outcome == TokenCheckOutcome::kRejected) break;
  }
  switch (outcome) {
    case TokenCheckOutcome::kValid:
      // This returns nothing, so a token that could not be saved still counts as a successful
      // validation.
      set_authenticated_account(token, paths, session);
      account_log()->info("Account authenticated via browser token");
      return true;
    case TokenCheckOutcome::kRejected:
      return std::unexpected(std::string(kAuthRejectedText));
    case TokenCheckOutcome::kUnavailable:
      return std::unexpected(std::string(kAuthUnavailableText));
    case TokenCheckOutcome::kInvalid:
      break;
  }
  return std::unexpected(std::string(kAuthInvalidText));
}

void set_authenticated_account(std::string_view token, const platform::Paths& paths, AccountSession& session) {
  *hold(session.token) = std::string(token);
  // The identity held so far may belong to a different account, so it must not outlive the change
  // of token.
  hold(session.analytics_subject_id)->reset();
  auto stored = store_account_token(paths, token);
  // The configuration is touched only once the token is stored. Whichever step fails first
  // supplies the text of the single warning below.
  if (stored) stored = clear_stored_identity(paths);
  if (!stored) account_log()->warn("Failed to persist authenticated account: {}", stored.error().text());
}

std::optional<fs::path> account_secret_dir(const platform::Paths& paths) {
  auto local = paths.local_state_dir();
  if (!local) return std::nullopt;
  return *local / "account";
}

std::optional<std::string> read_stored_account_token(const platform::Paths& paths) {
  const auto dir = account_secret_dir(paths);
  if (!dir) return std::nullopt;
  const fs::path file = *dir / kTokenFileName;
  std::error_code error;
  // symlink_status looks at the entry itself and does not follow a link. A missing file returns
  // quietly here, which keeps the warning below for storage that exists but is not private.
  if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
  if (!platform::is_owner_only(*dir) || !platform::is_owner_only(file)) {
    account_log()->warn("Stored account sign-in ignored: its storage is not private to this user");
    return std::nullopt;
  }
  auto bytes = base::read_file_capped(file, kStoredTokenCap);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

void restore_account_state(const platform::Paths& paths, AccountSession& session) {
  if (auto token = read_stored_account_token(paths)) *hold(session.token) = std::move(*token);
  // The lambda limits the configuration lock to the load, so it is released before the session's
  // own lock is taken further down.
  const AccountConfig account = [&] {
    std::lock_guard lock(config_file_lock());
    return AppConfig::load_from(config_path(paths)).account;
  }();
  if (account.analytics_identity_contract_version != kIdentityContractVersion || !account.analytics_subject_id) return;
  // The trimmed text is a view into the local account copy, which therefore has to stay alive
  // until the session receives its own string.
  const std::string_view trimmed = base::unicode::trim_white_space(*account.analytics_subject_id);
  if (!base::is_uuid_text(trimmed)) return;
  *hold(session.analytics_subject_id) = std::string(trimmed);
}

std::optional<std::string> get_auth_token(AccountSession& session) { return *hold(session.token); }

// One guard covers both tests, so the token cannot change between them. An empty token counts as
// signed out here, although get_auth_token would return it as an empty string.
bool account_signed_in(AccountSession& session) {
  const auto token = hold(session.token);
  return token->has_value() && !(*token)->empty();
}

std::expected<void, std::string> sign_out_account(const platform::Paths& paths, AccountSession& session) {
  if (const auto dir = account_secret_dir(paths)) {
    std::error_code error;
    // With an error code argument, removing a file that does not exist reports no error, so
    // signing out twice succeeds both times.
    fs::remove(*dir / kTokenFileName, error);
    if (error) {
      account_log()->warn("Stored account sign-in could not be removed: {}", error.message());
      return std::unexpected(std::string(kSignOutFailedText));
    }
  }
  hold(session.token)->reset();
  account_log()->info("Account signed out");
  return {};
}

std::optional<std::string> cached_analytics_identity_json(AccountSession& session) {
  // Copied out in one statement, so the lock is already free while the JSON is written.
  const std::optional<std::string> id = *hold(session.analytics_subject_id);
  if (!id || id->empty()) return std::nullopt;
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("analyticsSubjectId");
  out.string(*id);
  out.key("identityContractVersion");
  out.unsigned_integer(kIdentityContractVersion);
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
