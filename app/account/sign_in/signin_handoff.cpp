/*
 * Runs one browser sign-in at a time, held in SignInHandoffState, through the phases registering,
 * registered and unavailable. A start creates the id and verifier and hands back a registration;
 * the blocking registration request then settles the phase, and a poll sends a request only once
 * that phase is registered. A completed poll ends the hand-off and puts its token into the pending
 * state. Requests run on copied strings with the lock released, so the id is compared again before
 * a result changes the held hand-off. Server answers are reduced to a few status words, and an
 * unexpected one becomes "error" or "unavailable".
 */
#include "app/account/sign_in/signin_handoff.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "kivo-base/base64.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "kivo-base/unique_fd.h"

#ifndef KIVO_ACCOUNT_ORIGIN
#define KIVO_ACCOUNT_ORIGIN ""
#endif

namespace kivo::app {
namespace {

using base::json::Value;
using Monotonic = base::Clock::MonotonicTime;

// Exactly 32 characters, so a five-bit index always lands inside; I, L, O and U are left out.
// Changing the length breaks the mask in match_code_from_digest.
constexpr std::string_view kMatchAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Hashed in front of the verifier's digest, so changing it changes the match code of every
// verifier.
constexpr std::string_view kMatchDomain = "kivo-handoff-match/v1:";
constexpr std::size_t kRandomBytes = 32;
// A start is answered with the held hand-off only while more than this is left: one begun with 900
// s can be reused for just under 660 s.
constexpr std::chrono::seconds kReuseMargin{240};
constexpr std::chrono::seconds kMinLifetime{60};
constexpr std::chrono::seconds kMaxLifetime{1200};
constexpr std::chrono::milliseconds kRequestTimeout{8'000};
constexpr std::chrono::milliseconds kResendPause{1'500};
constexpr std::uint64_t kMaxRetryAfterSeconds = 300;
constexpr std::size_t kMaxPolledTokenBytes = 16'384;

std::shared_ptr<spdlog::logger> handoff_log() { return base::logger("app.account"); }

// One shape for the answers of registration and polling; only the status is required, and each
// caller checks the optional members it needs.
struct ServerReply {
  std::string status;
  std::optional<std::string> completion;
  std::optional<std::string> token;
  std::optional<std::uint64_t> expires_in_seconds;
};

// None when the body is no JSON object, has no string status, or has an optional member of the
// wrong type; null counts as absent. One bad member voids the whole answer: "registered" with
// expiresInSeconds -5 reads as none, and the registration ends as unavailable.
std::optional<ServerReply> read_server_reply(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  ServerReply reply;
  const auto status = value->find("status");
  if (status == value->end() || !status->is_string()) return std::nullopt;
  reply.status = status->get<std::string>();
  if (const auto completion = value->find("completion"); completion != value->end() && !completion->is_null()) {
    if (!completion->is_string()) return std::nullopt;
    reply.completion = completion->get<std::string>();
  }
  if (const auto token = value->find("token"); token != value->end() && !token->is_null()) {
    if (!token->is_string()) return std::nullopt;
    reply.token = token->get<std::string>();
  }
  if (const auto expires = value->find("expiresInSeconds"); expires != value->end() && !expires->is_null()) {
    if (!expires->is_number_unsigned()) return std::nullopt;
    reply.expires_in_seconds = expires->get<std::uint64_t>();
  }
  return reply;
}

std::string handoff_body(const HandoffRegistration& handoff) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("handoffId");
  out.string(handoff.handoff_id);
  out.key("verifier");
  out.string(handoff.verifier);
  out.end_object();
  return out.take();
}

// Registration, poll and cancel share this request and differ only in the path. Callers treat the
// error side as a transport failure and read HTTP status codes from the response.
std::expected<base::HttpResponse, base::HttpError> post_handoff(const AccountEndpoints& endpoints,
                                                                 const HandoffRegistration& handoff,
                                                                 std::string_view path) {
  const base::HttpClient client(endpoints.client_options);
  return client.send({.method = "POST",
                      .url = handoff.origin + std::string(path),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = handoff_body(handoff),
                      .connect_timeout = kRequestTimeout,
                      .timeout = kRequestTimeout});
}

std::optional<std::string> random_text(const RandomSource& random) {
  std::array<std::uint8_t, kRandomBytes> bytes{};
  if (!random(bytes)) return std::nullopt;
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A hand-off still registering counts as reusable, so a second start during the request gets the
// same id and match code instead of replacing it. An unavailable one is never reused, which lets
// the next start try afresh.
bool reusable(const SignInHandoff& handoff, const std::string& origin, Monotonic now) {
  return handoff.phase != HandoffPhase::kUnavailable && handoff.expires_at - now > kReuseMargin &&
         handoff.origin == origin;
}

void write_optional_text(base::json::TextWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// Removes the hand-off when the state still holds the one with `id`.
void finish_handoff(SignInHandoffState& state, const std::string& id) {
  // While the poll was on its way, a cancel and a new start may have put another hand-off here;
  // the id check keeps that one alive.
  auto running = hold(state.running);
  if (*running && (*running)->handoff_id == id) running->reset();
}

// Statuses after which the hand-off is dropped. "pending", "rate_limited" and "error" are not
// among them, so a later poll can still succeed.
bool terminal(std::string_view status) {
  return status == "complete" || status == "consumed" || status == "cancelled" || status == "not_found" ||
         status == "expired" || status == "unavailable";
}

// Starts from "error" and changes it only when HTTP code and body status agree. A 404 without a
// "not_found" body therefore stays "error" and keeps the hand-off. Retry-After is read whatever
// the code is.
HandoffPollReply map_poll_reply(const base::HttpResponse& response) {
  HandoffPollReply reply{.status = "error"};
  if (auto header = response.header("Retry-After")) reply.retry_after_ms = retry_after_ms(*header);
  const auto body = read_server_reply(response.body);
  switch (response.status) {
    case 200:
      if (!body) break;
      // A "complete" whose token is missing, empty or over the size limit stays "error".
      // poll_signin_handoff dereferences the token on "complete" and relies on this check.
      if (body->status == "complete" && body->token && !body->token->empty() &&
          body->token->size() <= kMaxPolledTokenBytes) {
        reply.status = "complete";
        reply.token = body->token;
        reply.completion = body->completion;
      } else if (body->status == "pending") {
        reply.status = "pending";
      }
      break;
    case 404:
      if (body && body->status == "not_found") reply.status = "not_found";
      break;
    case 410:
      if (body && (body->status == "cancelled" || body->status == "consumed" || body->status == "expired")) {
        reply.status = body->status;
      }
      break;
    case 429:
      reply.status = "rate_limited";
      break;
    case 503:
      if (body && body->status == "disabled") {
        reply.status = "unavailable";
        reply.reason = "disabled";
      }
      break;
    default:
      break;
  }
  return reply;
}

}  // namespace

AccountEndpoints AccountEndpoints::from_build() { return AccountEndpoints{.signin_origin = KIVO_ACCOUNT_ORIGIN}; }

bool system_random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver fewer bytes than asked, so the loop continues behind what is already
    // filled; an interrupted call is simply repeated.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == out.size()) return true;
  const base::UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device.is_open()) return false;
  // The fallback refills the buffer from the start, overwriting whatever getrandom delivered
  // before it failed.
  filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::read(device.get(), out.data() + filled, out.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // End of file counts as failure too; otherwise a read of zero bytes would repeat forever.
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// The digest must hold at least four bytes. The mask keeps the low five bits: bytes 0x00, 0x1F,
// 0x20, 0xFF give indexes 0, 31, 0, 31 and the code "0Z0Z".
std::string match_code_from_digest(std::span<const std::uint8_t> digest) {
  std::string code;
  for (std::size_t i = 0; i < 4; ++i) code += kMatchAlphabet[digest[i] & 31U];
  return code;
}

std::string handoff_match_code(std::string_view verifier) {
  const std::string tagged = std::string(kMatchDomain) + base::sha256_hex(base::sha256(verifier));
  const base::Sha256Digest second = base::sha256(tagged);
  return match_code_from_digest(second);
}

bool signin_handoff_disabled(const char* value) {
  // An unset variable arrives as null, which must be caught before a string_view is built from it.
  if (value == nullptr) return false;
  const std::string_view trimmed = base::unicode::trim_white_space(value);
  return trimmed == "1" || trimmed == "on" || trimmed == "yes" || trimmed == "true";
}

// Only the seconds form is understood; an HTTP date gives none because of its letters. "+5" gives
// 5000, "0" gives 1000, "900" gives 300000, and "1.5" or "-3" gives none.
std::optional<std::uint64_t> retry_after_ms(std::string_view header) {
  for (const char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  std::string_view text = base::unicode::trim_white_space(header);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // All characters are digits by now, so an error here means the number does not fit 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Clamped before the multiplication, which therefore cannot overflow.
  seconds = std::clamp<std::uint64_t>(seconds, 1, kMaxRetryAfterSeconds);
  return seconds * 1000;
}

std::string HandoffStartReply::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("status");
  out.string(status);
  out.key("handoffId");
  write_optional_text(out, handoff_id);
  out.key("matchCode");
  write_optional_text(out, match_code);
  out.key("reused");
  out.boolean(reused);
  out.key("signinOrigin");
  out.null();
  out.end_object();
  return out.take();
}

std::string HandoffPollReply::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("status");
  out.string(status);
  out.key("token");
  write_optional_text(out, token);
  out.key("reason");
  write_optional_text(out, reason);
  out.key("retryAfterMs");
  if (retry_after_ms) {
    out.unsigned_integer(*retry_after_ms);
  } else {
    out.null();
  }
  out.key("completion");
  write_optional_text(out, completion);
  out.end_object();
  return out.take();
}

std::expected<HandoffStart, std::string> begin_signin_handoff(SignInHandoffState& state,
                                                              const AccountEndpoints& endpoints,
                                                              const char* disable_value, const RandomSource& random) {
  const Monotonic now = endpoints.time().now_monotonic();
  if (signin_handoff_disabled(disable_value)) {
    *hold(state.linkless_signin_until) = now + kHandoffStartLifetime;
    return HandoffStart{.reply = {.status = "disabled"}};
  }
  HandoffStart started;
  {
    // The lock stays held from the reuse check to the replacement, so of two simultaneous starts
    // the second finds the first one's hand-off.
    auto running = hold(state.running);
    if (*running && reusable(**running, endpoints.signin_origin, now)) {
      return HandoffStart{.reply = {.status = "active",
                                    .handoff_id = (*running)->handoff_id,
                                    .match_code = (*running)->match_code,
                                    .reused = true}};
    }
    // Both random texts are drawn before the state is touched, so a failure leaves the held
    // hand-off as it was.
    auto id = random_text(random);
    if (!id) return std::unexpected(std::string(kHandoffRandomFailure));
    auto verifier = random_text(random);
    if (!verifier) return std::unexpected(std::string(kHandoffRandomFailure));
    SignInHandoff handoff{.phase = HandoffPhase::kRegistering,
                          .handoff_id = std::move(*id),
                          .verifier = std::move(*verifier),
                          .origin = endpoints.signin_origin,
                          .expires_at = now + kHandoffStartLifetime};
    handoff.match_code = handoff_match_code(handoff.verifier);
    started.reply = {.status = "active", .handoff_id = handoff.handoff_id, .match_code = handoff.match_code};
    // Given only for a new hand-off; a reused one returns without it, so its registration is not
    // sent twice. The strings are copied here because the hand-off is moved into the state next.
    started.registration = HandoffRegistration{handoff.origin, handoff.handoff_id, handoff.verifier};
    *running = std::move(handoff);
  }
  handoff_log()->info("Sign-in handoff started");
  return started;
}

void register_signin_handoff(SignInHandoffState& state, const AccountEndpoints& endpoints,
                             const HandoffRegistration& registration, std::stop_token stop) {
  std::optional<std::string> failure;
  std::optional<std::uint64_t> expires_in;
  if (registration.origin.empty()) {
    failure = "unavailable";
  } else {
    auto response = post_handoff(endpoints, registration, "/api/desktop-auth/handoff");
    // Only a transport failure is resent; any HTTP answer, even 429, is final. If the pause
    // returns false, the resend is skipped and the first failure stands as "network".
    if (!response) {
      const base::Clock& clock = endpoints.time();
      if (base::sleep_until(clock, clock.now_monotonic() + kResendPause, stop)) {
        response = post_handoff(endpoints, registration, "/api/desktop-auth/handoff");
      }
    }
    if (!response) {
      failure = "network";
    } else {
      const auto body = read_server_reply(response->body);
      switch (response->status) {
        case 200:
          if (body && body->status == "registered") {
            expires_in = body->expires_in_seconds;
          } else {
            failure = "unavailable";
          }
          break;
        case 409:
          failure = "conflict";
          break;
        case 429:
          failure = "rate_limited";
          break;
        case 503:
          failure = body && body->status == "disabled" ? "disabled" : "unavailable";
          break;
        default:
          failure = "unavailable";
          break;
      }
    }
  }

  auto running = hold(state.running);
  if (!*running || (*running)->handoff_id != registration.handoff_id) return;
  SignInHandoff& handoff = **running;
  // The failed hand-off stays in the state so that polls can report the reason; the next start
  // replaces it.
  if (failure) {
    handoff.phase = HandoffPhase::kUnavailable;
    handoff.unavailable_reason = *failure;
    handoff_log()->info("Sign-in handoff unavailable: {}", *failure);
    return;
  }
  std::chrono::seconds lifetime = kHandoffStartLifetime;
  if (expires_in) {
    // Clamped while still unsigned, so a huge value cannot turn negative in the cast: 30 becomes
    // 60, 5000 becomes 1200. Without a value the lifetime is 900 s.
    const std::uint64_t clamped = std::clamp<std::uint64_t>(*expires_in, kMinLifetime.count(), kMaxLifetime.count());
    lifetime = std::chrono::seconds(static_cast<std::int64_t>(clamped));
  }
  handoff.phase = HandoffPhase::kRegistered;
  // The lifetime counts from the answer and replaces the expiry set at the start.
  handoff.expires_at = endpoints.time().now_monotonic() + lifetime;
  handoff_log()->info("Sign-in handoff registered");
}

HandoffPollReply poll_signin_handoff(SignInHandoffState& state, PendingAuthToken& pending,
                                     const AccountEndpoints& endpoints) {
  HandoffRegistration polled;
  {
    auto running = hold(state.running);
    if (!*running) return {.status = "none"};
    const SignInHandoff& handoff = **running;
    switch (handoff.phase) {
      case HandoffPhase::kRegistering:
        return {.status = "registering"};
      case HandoffPhase::kUnavailable:
        return {.status = "unavailable", .reason = handoff.unavailable_reason};
      case HandoffPhase::kRegistered:
        break;
    }
    // The exact moment of expiry already counts as expired. The hand-off is dropped here without
    // asking the service.
    if (endpoints.time().now_monotonic() >= handoff.expires_at) {
      running->reset();
      handoff_log()->info("Sign-in handoff finished: expired");
      return {.status = "expired"};
    }
    polled = {handoff.origin, handoff.handoff_id, handoff.verifier};
  }

  const auto response = post_handoff(endpoints, polled, "/api/desktop-auth/handoff/poll");
  // A transport failure leaves the hand-off in place, so the next poll asks again.
  if (!response) return {.status = "error"};
  HandoffPollReply reply = map_poll_reply(*response);
  if (terminal(reply.status)) {
    finish_handoff(state, polled.handoff_id);
    handoff_log()->info("Sign-in handoff finished: {}", reply.status);
  }
  if (reply.status == "complete") *hold(pending.token) = *reply.token;
  return reply;
}

HandoffCancel take_signin_handoff(SignInHandoffState& state) {
  HandoffCancel cancel;
  {
    auto running = hold(state.running);
    if (*running) {
      cancel.had_handoff = true;
      // Only a registered hand-off yields a registration to cancel; in the other phases the caller
      // just learns that one was held.
      if ((*running)->phase == HandoffPhase::kRegistered) {
        cancel.notify = HandoffRegistration{(*running)->origin, (*running)->handoff_id, (*running)->verifier};
      }
      running->reset();
    }
  }
  // Runs after the block above has released its lock, so the two locks are never held together.
  end_linkless_signin(state);
  return cancel;
}

void request_signin_handoff_cancel(const AccountEndpoints& endpoints, const HandoffRegistration& registration) {
  if (registration.origin.empty()) return;
  (void)post_handoff(endpoints, registration, "/api/desktop-auth/handoff/cancel");
}

bool browser_signin_open(SignInHandoffState& state, const base::Clock& clock) {
  // A hand-off in any phase counts, and the switched-off start's mark matters only when none is
  // held.
  if (hold(state.running)->has_value()) return true;
  const auto until = *hold(state.linkless_signin_until);
  return until && clock.now_monotonic() < *until;
}

void end_linkless_signin(SignInHandoffState& state) { hold(state.linkless_signin_until)->reset(); }

}  // namespace kivo::app
