/*
 * Turns links and pasted codes into one of two actions, a pending auth token or a request to open
 * a community effect. Both entry points rely on parse_deep_link_action, so a pasted code meets the
 * same token rules as a link. handle_deep_link_action takes an auth link only while a browser
 * sign-in is open, stores the result and then emits an event. submit_auth_code accepts auth
 * actions alone and returns the token to its caller. The stored token stays pending until
 * clear_pending_auth_token is called with the same text.
 */
#include "app/account/sign_in/deep_link_actions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "app/account/sign_in/signin_handoff.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

// submit_auth_code spells this scheme out again in its prefix test and in the link it builds, so
// all three must change together.
constexpr std::string_view kScheme = "kivorvc";
constexpr std::size_t kMaxTokenBytes = 16'384;
constexpr std::size_t kMinCodeBytes = 8;
constexpr std::size_t kMaxCodeBytes = 16'448;
constexpr std::size_t kMinBareTokenBytes = 20;
constexpr std::size_t kMinCatalogueIdLength = 3;
constexpr std::size_t kMaxCatalogueIdLength = 128;
constexpr std::string_view kCodeInvalidPrefix = "[AUTH_CODE_INVALID] ";

std::shared_ptr<spdlog::logger> deep_link_log() { return base::logger("app.account"); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The query's single parameter named `name`, form-decoded.
std::optional<std::string> single_parameter(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  auto pairs = base::parse_form_query(*query);
  // Exactly one pair is allowed, so "token=a&x=1" and "token=a&token=b" are both refused. An empty
  // value, as in "token=", does pass and is left to the caller's own check.
  if (pairs.size() != 1 || pairs[0].first != name) return std::nullopt;
  return std::move(pairs[0].second);
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  return std::ranges::all_of(token, [](char c) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and slip
    // under 0x80. The value is already form-decoded, so "a+b" arrives as "a b" and is refused for
    // its space.
    return static_cast<unsigned char>(c) < 0x80 && !is_ascii_white_space(c);
  });
}

std::string code_failure(DeepLinkRejection rejection) {
  return std::string(kCodeInvalidPrefix) + std::string(rejection_name(rejection));
}

bool is_bare_token_character(char c) {
  constexpr std::string_view kExtra = "+-./=_~";
  return is_ascii_alnum(c) || kExtra.find(c) != std::string_view::npos;
}

// Returns a view into the caller's text. White space goes first and quotes second, so spaces
// inside the quotes remain and make a bare code fail its character check.
std::string_view strip_code(std::string_view code) {
  code = base::unicode::trim_white_space(code);
  while (!code.empty() && (code.front() == '\'' || code.front() == '"')) code.remove_prefix(1);
  while (!code.empty() && (code.back() == '\'' || code.back() == '"')) code.remove_suffix(1);
  return code;
}

}  // namespace

std::string_view rejection_name(DeepLinkRejection rejection) {
  // Indexed by the enumerator's numeric value: the names must keep the enumerators' order, and a
  // new enumerator needs its name here, or the lookup reads the wrong entry or runs past the end.
  static constexpr std::array<std::string_view, 10> kNames{
      "unsupported_scheme", "credentials_not_allowed", "port_not_allowed", "fragment_not_allowed",
      "unsupported_action", "invalid_path",           "invalid_query",    "invalid_auth_token",
      "invalid_catalogue_id", "invalid_revision"};
  return kNames[static_cast<std::size_t>(rejection)];
}

std::string CommunityEffectOpenRequest::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("catalogueId");
  out.string(catalogueId);
  out.key("revision");
  out.unsigned_integer(revision);
  out.end_object();
  return out.take();
}

// The revision is checked before the id, so when both are bad the caller sees the revision's
// rejection.
std::expected<CommunityEffectOpenRequest, DeepLinkRejection> validate_catalogue_id(std::string_view catalogue_id,
                                                                                  std::string_view revision) {
  std::string_view digits = revision;
  // One leading plus is accepted, so "+7" gives 7, while "++7" still has a plus left and fails the
  // digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t number = 0;
  const bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Covers empty text, stray characters, zero and overflow: "4294967296" is all digits but one too
  // large for 32 bits, so from_chars reports an error.
  if (!all_digits || error != std::errc() || end != digits.data() + digits.size() || number == 0) {
    return std::unexpected(DeepLinkRejection::kInvalidRevision);
  }
  const bool id_ok = catalogue_id.size() >= kMinCatalogueIdLength && catalogue_id.size() <= kMaxCatalogueIdLength &&
                     is_ascii_alnum(catalogue_id.front()) && is_ascii_alnum(catalogue_id.back()) &&
                     std::ranges::all_of(catalogue_id, [](char c) {
                       return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
                     });
  if (!id_ok) return std::unexpected(DeepLinkRejection::kInvalidCatalogueId);
  return CommunityEffectOpenRequest{std::string(catalogue_id), number};
}

std::expected<DeepLinkAction, DeepLinkRejection> parse_deep_link_action(const base::Url& url) {
  using enum DeepLinkRejection;
  if (url.scheme != kScheme) return std::unexpected(kUnsupportedScheme);
  // For password, port and fragment their mere presence is enough to refuse the link, whatever
  // they hold.
  if (!url.username.empty() || url.password) return std::unexpected(kCredentialsNotAllowed);
  if (url.port) return std::unexpected(kPortNotAllowed);
  if (url.fragment) return std::unexpected(kFragmentNotAllowed);
  if (url.host == "auth") {
    if (!url.path.empty() && url.path != "/") return std::unexpected(kInvalidPath);
    auto token = single_parameter(url.query, "token");
    if (!token) return std::unexpected(kInvalidQuery);
    if (!valid_token(*token)) return std::unexpected(kInvalidAuthToken);
    return AuthTokenAction{std::move(*token)};
  }
  if (url.host == "community") {
    if (!url.path.starts_with('/')) return std::unexpected(kInvalidPath);
    std::vector<std::string_view> segments;
    std::string_view rest = std::string_view(url.path).substr(1);
    // Splits at every slash and keeps empty pieces. "/effects/abc" gives two segments and is
    // accepted; "/effects/abc/" gives a third, empty one and is refused, as is "/effects" with
    // only one.
    while (true) {
      const std::size_t slash = rest.find('/');
      segments.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (segments.size() != 2 || segments[0] != "effects") return std::unexpected(kInvalidPath);
    auto revision = single_parameter(url.query, "revision");
    if (!revision) return std::unexpected(kInvalidQuery);
    auto request = validate_catalogue_id(segments[1], *revision);
    if (!request) return std::unexpected(request.error());
    return std::move(*request);
  }
  return std::unexpected(kUnsupportedAction);
}

void handle_deep_link_action(const DeepLinkTargets& targets, const base::Url& url) {
  auto action = parse_deep_link_action(url);
  if (!action) {
    // Only the rejection's name is logged, because the link itself may carry a token.
    deep_link_log()->warn("Rejected Kivo deep-link action rejection={}", rejection_name(action.error()));
    return;
  }
  if (const auto* auth = std::get_if<AuthTokenAction>(&*action)) {
    const base::Clock& clock = targets.clock != nullptr ? *targets.clock : base::real_clock();
    // An auth link that arrives with no browser sign-in open, or with no hand-off state to ask, is
    // dropped before the window is revealed or a token is stored.
    if (targets.handoffs == nullptr || !browser_signin_open(*targets.handoffs, clock)) {
      deep_link_log()->warn("Rejected Kivo deep-link action rejection=unsolicited_auth_link");
      return;
    }
    if (targets.reveal_window) targets.reveal_window();
    // Stored before the event goes out, so a listener that peeks in response finds the token, and
    // a page that was not listening yet can still fetch it.
    if (targets.pending_token != nullptr) *hold(targets.pending_token->token) = auth->token;
    deep_link_log()->info("Accepted Kivo deep-link action action=auth");
    if (targets.emit) targets.emit("auth-token-received", base::json::Value(auth->token));
    return;
  }
  const auto& request = std::get<CommunityEffectOpenRequest>(*action);
  if (targets.reveal_window) targets.reveal_window();
  // A newer request replaces one that is still pending; as with the token, it is stored before the
  // event.
  if (targets.pending_effect != nullptr) *hold(targets.pending_effect->request) = request;
  deep_link_log()->info("Accepted Kivo deep-link action action=community");
  if (targets.emit) {
    targets.emit("community-effect-open-requested", base::json::Value::parse(request.to_json()));
  }
}

std::expected<std::string, std::string> submit_auth_code(PendingAuthToken& pending, std::string_view code) {
  const std::string_view stripped = strip_code(code);
  if (stripped.size() < kMinCodeBytes || stripped.size() > kMaxCodeBytes) {
    return std::unexpected(code_failure(DeepLinkRejection::kInvalidAuthToken));
  }
  std::optional<base::Url> url;
  if (stripped.starts_with("kivorvc:")) {
    url = base::parse_url(stripped);
    if (!url) return std::unexpected(code_failure(DeepLinkRejection::kInvalidQuery));
  } else {
    // Bare text must meet a higher minimum than a link: 8 characters such as "abcdefgh" pass the
    // first length check but fail here, where 20 are needed.
    if (stripped.size() < kMinBareTokenBytes || !std::ranges::all_of(stripped, is_bare_token_character)) {
      return std::unexpected(code_failure(DeepLinkRejection::kInvalidAuthToken));
    }
    const std::vector<std::pair<std::string, std::string>> query{{"token", std::string(stripped)}};
    // The encoding is needed because a bare token may contain '+' or '='. An unencoded '+' would
    // be decoded as a space, and the token would then be refused.
    url = base::parse_url("kivorvc://auth?" + base::form_encode(query));
    if (!url) return std::unexpected(code_failure(DeepLinkRejection::kInvalidQuery));
  }
  auto action = parse_deep_link_action(*url);
  if (!action) return std::unexpected(code_failure(action.error()));
  const auto* auth = std::get_if<AuthTokenAction>(&*action);
  // A community link parses correctly but is not a sign-in code, so it is reported as an
  // unsupported action and opens nothing.
  if (auth == nullptr) return std::unexpected(code_failure(DeepLinkRejection::kUnsupportedAction));
  *hold(pending.token) = auth->token;
  return auth->token;
}

std::optional<std::string> peek_pending_auth_token(PendingAuthToken& pending) { return *hold(pending.token); }

bool clear_pending_auth_token(PendingAuthToken& pending, SignInHandoffState* handoffs, std::string_view token) {
  {
    auto held = hold(pending.token);
    // Comparing and clearing under one lock keeps a newer token that arrived in the meantime. On a
    // mismatch the function returns here, so a sign-in without a hand-off also stays open.
    if (!*held || **held != token) return false;
    held->reset();
  }
  // The inner scope has already released the pending token's lock, so it is not held while the
  // hand-off state is changed.
  if (handoffs != nullptr) end_linkless_signin(*handoffs);
  return true;
}

}  // namespace kivo::app
