#pragma once
// The messages of the control protocol's hello phase: the first message a client sends (Hello),
// and the events the server answers with before a session starts. The server writes compact JSON
// with every object's members in ascending byte order of their keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/auth/control_request_id.h"
#include "app/live/voice_controls/control_action.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"

namespace kivo::app {

// The capability names a "ready" event announces, in their order.
inline constexpr std::array<std::string_view, 19> kControlCapabilities = {
    "situations",      "bypass_starts_audio", "ai_fault",         "loading_state",      "rate_limit_errors",
    "error_replies",   "single_instance_id",  "persisted_controls", "operation_expiry", "ai_off",
    "effects_off",     "free_memory",         "portable_catalog", "catalog_revision",   "pitch_formant",
    "monitor_volume",  "noise_suppression",   "stop_sound",       "voice_macros"};

struct Hello {
  enum class Method { kAuthenticate, kPair, kConfirm };
  Method method = Method::kAuthenticate;
  std::string client_id;  // authenticate, confirm
  std::string token;      // authenticate, confirm
  std::string name;       // pair
  std::vector<ControlScope> scopes;  // pair
  std::string secret;     // pair
};

// One JSON object tagged by "method" (anywhere among its members) with exactly its variant's
// members, each once and of its type; white space may surround it. None when unreadable.
std::optional<Hello> read_hello(std::string_view text);

std::string approval_required_event_text();
std::string credentials_event_text(std::string_view client_id, std::string_view token);
std::string ready_event_text(std::string_view instance_id, const std::vector<ControlScope>& scopes,
                             std::string_view app_version);

// ---- Requests after "ready" ----
// (The form of a request id and the reply codes: auth/control_request_id.h.)

struct ControlMethod {
  enum class Kind { kCatalog, kState, kSubscribe, kPerform, kOperation };
  Kind kind = Kind::kState;
  std::uint64_t offset = 0;         // catalog
  std::uint64_t limit = 0;          // catalog
  bool include_situations = false;  // catalog
  std::optional<ControlAction> action;  // perform
  std::string operation_id;         // operation
};

struct ControlRequest {
  std::string id;  // as sent; its form is checked separately
  ControlMethod method;
};

// {"id": string, "request": method} with both members once and nothing else, members in any
// order; the method tagged by "method", "state" and "subscribe" ignoring other members, the
// others refusing unknown ones. None when unreadable.
std::optional<ControlRequest> read_control_request(std::string_view text);

// The "id" of a message that could not be read as a request: a string of at most 64 bytes in an
// object's "id" member (or the one element of an array), else null.
base::json::Value mirror_request_id(std::string_view text);

// Replies, compact with sorted keys.
std::string control_result_reply(const base::json::Value& id, base::json::Value result);
std::string control_error_reply(const base::json::Value& id, std::string_view code);
std::string control_rate_limited_reply(const base::json::Value& id, std::uint64_t retry_after_ms);

// Catalogue pages: "offset" at most 100,000, "limit" 1 to 50.
inline constexpr std::uint64_t kMaxCatalogOffset = 100'000;
inline constexpr std::uint64_t kMaxCatalogPage = 50;

// The per-connection message limit: a frame bucket (128, 128 a second) that every frame spends
// from, and a request bucket (32, 32 a second) that text and binary frames spend from after it.
class MessageRateLimit {
 public:
  enum class Verdict { kAdmit, kRefuse, kDrop };
  struct Decision {
    Verdict verdict = Verdict::kAdmit;
    std::uint64_t retry_after_ms = 0;  // with kRefuse: at least 1
  };

  explicit MessageRateLimit(base::Clock::MonotonicTime start) : frames_{128, 128, 128, start}, requests_{32, 32, 32, start} {}

  // A text or binary frame at `now`.
  Decision check(base::Clock::MonotonicTime now);
  // A ping or pong at `now`: false when the frame bucket is empty (the connection ends).
  bool spend_frame(base::Clock::MonotonicTime now);

 private:
  struct Bucket {
    double capacity;
    double tokens;
    double rate;
    base::Clock::MonotonicTime last;
    void refill(base::Clock::MonotonicTime now);
  };
  Bucket frames_;
  Bucket requests_;
};

}  // namespace kivo::app
