#pragma once
// The request registry of a running control server: every "perform" of a paired client becomes an
// operation keyed by (client id, request id) that tells the client whether its action still runs,
// completed or failed. Repeating a request with the same id and action returns the first one's
// status without running it again; finished operations are forgotten 30 s after a client read
// them (300 s when it never did), or sooner when a limit needs room.
//
//   std::lock_guard lock(registry.mutex);
//   auto admitted = admit_operation(registry, client_id, request_id, action, clock.now_monotonic());
//   ...
//   complete_operation(registry, client_id, request_id, outcome, clock.now_monotonic());
//
// Every function expects the caller to hold `mutex` and waits for nothing else.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/live/voice_controls/control_action.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"

namespace kivo::app {

inline constexpr std::size_t kMaxOperationsPerClient = 256;
inline constexpr std::size_t kMaxOperations = 1024;
inline constexpr std::chrono::seconds kReadOperationRetention{30};
inline constexpr std::chrono::seconds kUnreadOperationRetention{300};
inline constexpr std::string_view kControlActionFailedCode = "CONTROL_ACTION_FAILED";

enum class OperationPhase { kAccepted, kCompleted, kFailed };
std::string_view operation_phase_name(OperationPhase phase) noexcept;

struct OperationRecord {
  std::string id;
  std::optional<std::string> error;
  OperationPhase phase = OperationPhase::kAccepted;
  std::optional<base::Clock::MonotonicTime> completed_at;
  ControlAction action;
  bool status_read = false;
};

struct OperationView {
  std::string id;
  std::optional<std::string> error;
  OperationPhase phase = OperationPhase::kAccepted;
  friend bool operator==(const OperationView&, const OperationView&) = default;
};

// Ordered by client id, then request id, each byte by byte (std::string's own order).
using OperationKey = std::pair<std::string, std::string>;

struct RequestRegistry {
  std::mutex mutex;
  std::map<OperationKey, OperationRecord> records;  // under mutex
};

struct AdmittedOperation {
  OperationView view;
  bool repeated = false;  // an earlier operation with the same id and action: do not run again
};

// Refusals carry "INVALID_REQUEST_ID", "REQUEST_ID_REUSED" or "CONTROL_BUSY".
std::expected<AdmittedOperation, std::string_view> admit_operation(RequestRegistry& registry, std::string_view client_id,
                                                                   std::string_view request_id, const ControlAction& action,
                                                                   base::Clock::MonotonicTime now);

// Records the end of an operation; nothing when there is none. A failure keeps the code of its
// text (see operation_error_code).
void complete_operation(RequestRegistry& registry, std::string_view client_id, std::string_view request_id,
                        const std::expected<void, std::string>& result, base::Clock::MonotonicTime now);

// The operation's view; a finished one is marked as read.
std::optional<OperationView> lookup_operation(RequestRegistry& registry, std::string_view client_id,
                                              std::string_view request_id);

// Removes the finished record that was read and finished earliest (else the unread one that
// finished earliest), of `client_id` only when given; false when there is none.
bool evict_finished_operation(RequestRegistry& registry, const std::optional<std::string_view>& client_id);

// The code between a leading "[" and the first "]" when it is 1 to 64 of A-Z and "_"; else
// "CONTROL_ACTION_FAILED".
std::string operation_error_code(std::string_view text);

// {"error": code or null, "id": …, "phase": …}
base::json::Value write_operation_status(const OperationView& view);
// The status, or null when there is no view.
base::json::Value operation_status_value(const std::optional<OperationView>& view);

}  // namespace kivo::app
