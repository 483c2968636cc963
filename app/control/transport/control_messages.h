#pragma once
// The messages of the control protocol's hello phase: the first message a client sends (Hello),
// and the events the server answers with before a session starts. The server writes compact JSON
// with every object's members in ascending byte order of their keys.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/auth/control_clients.h"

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

}  // namespace kivo::app
