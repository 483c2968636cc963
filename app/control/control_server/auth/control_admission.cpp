#include "app/control/control_server/auth/control_admission.h"

#include <tuple>

#include "app/control/control_server/auth/control_request_id.h"

namespace kivo::app {
namespace {

OperationView operation_view_of(const OperationRecord& record) { return OperationView{record.id, record.error, record.phase}; }

bool operation_finished(const OperationRecord& record) { return record.completed_at.has_value(); }

// True when the record's retention has run out at `now`; the age counts whole seconds, and a
// completion after `now` (a clock that went back) keeps it.
bool operation_expired(const OperationRecord& record, base::Clock::MonotonicTime now) {
  if (!record.completed_at || *record.completed_at > now) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *record.completed_at);
  return age >= (record.status_read ? kReadOperationRetention : kUnreadOperationRetention);
}

}  // namespace

std::string_view operation_phase_name(OperationPhase phase) noexcept {
  switch (phase) {
    case OperationPhase::kAccepted:
      return "accepted";
    case OperationPhase::kCompleted:
      return "completed";
    case OperationPhase::kFailed:
      return "failed";
  }
  return "failed";
}

std::expected<AdmittedOperation, std::string_view> admit_operation(RequestRegistry& registry, std::string_view client_id,
                                                                   std::string_view request_id, const ControlAction& action,
                                                                   base::Clock::MonotonicTime now) {
  if (!is_control_request_id(request_id)) return std::unexpected(control_codes::kInvalidRequestId);
  auto& records = registry.records;
  std::erase_if(records, [now](const auto& entry) { return operation_expired(entry.second, now); });

  OperationKey key{std::string(client_id), std::string(request_id)};
  if (const auto found = records.find(key); found != records.end()) {
    if (found->second.action == action) return AdmittedOperation{operation_view_of(found->second), true};
    return std::unexpected(control_codes::kRequestIdReused);
  }
  std::size_t own = 0;
  for (auto it = records.lower_bound(OperationKey{key.first, std::string()});
       it != records.end() && it->first.first == key.first; ++it) {
    ++own;
  }
  if (own >= kMaxOperationsPerClient && !evict_finished_operation(registry, client_id)) {
    return std::unexpected(control_codes::kControlBusy);
  }
  if (records.size() >= kMaxOperations && !evict_finished_operation(registry, std::nullopt)) {
    return std::unexpected(control_codes::kControlBusy);
  }
  OperationRecord record{std::string(request_id), std::nullopt, OperationPhase::kAccepted, std::nullopt, action, false};
  const OperationView view = operation_view_of(record);
  records.emplace(std::move(key), std::move(record));
  return AdmittedOperation{view, false};
}

std::string operation_error_code(std::string_view text) {
  if (!text.starts_with('[')) return std::string(kControlActionFailedCode);
  const std::size_t close = text.find(']', 1);
  if (close == std::string_view::npos) return std::string(kControlActionFailedCode);
  const std::string_view code = text.substr(1, close - 1);
  if (code.empty() || code.size() > 64) return std::string(kControlActionFailedCode);
  for (const char c : code) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return std::string(kControlActionFailedCode);
  }
  return std::string(code);
}

void complete_operation(RequestRegistry& registry, std::string_view client_id, std::string_view request_id,
                        const std::expected<void, std::string>& result, base::Clock::MonotonicTime now) {
  const auto found = registry.records.find(OperationKey{std::string(client_id), std::string(request_id)});
  if (found == registry.records.end()) return;
  OperationRecord& record = found->second;
  if (result) {
    record.phase = OperationPhase::kCompleted;
    record.error.reset();
  } else {
    record.phase = OperationPhase::kFailed;
    record.error = operation_error_code(result.error());
  }
  record.completed_at = now;
}

std::optional<OperationView> lookup_operation(RequestRegistry& registry, std::string_view client_id,
                                              std::string_view request_id) {
  const auto found = registry.records.find(OperationKey{std::string(client_id), std::string(request_id)});
  if (found == registry.records.end()) return std::nullopt;
  if (operation_finished(found->second)) found->second.status_read = true;
  return operation_view_of(found->second);
}

bool evict_finished_operation(RequestRegistry& registry, const std::optional<std::string_view>& client_id) {
  auto& records = registry.records;
  auto chosen = records.end();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (client_id && it->first.first != *client_id) continue;
    if (!operation_finished(it->second)) continue;
    if (chosen == records.end() ||
        std::make_tuple(!it->second.status_read, *it->second.completed_at) <
            std::make_tuple(!chosen->second.status_read, *chosen->second.completed_at)) {
      chosen = it;
    }
  }
  if (chosen == records.end()) return false;
  records.erase(chosen);
  return true;
}

base::json::Value write_operation_status(const OperationView& view) {
  return base::json::Value{{"error", view.error ? base::json::Value(*view.error) : base::json::Value()},
                           {"id", view.id},
                           {"phase", std::string(operation_phase_name(view.phase))}};
}

base::json::Value operation_status_value(const std::optional<OperationView>& view) {
  if (!view) return base::json::Value();
  return write_operation_status(*view);
}

}  // namespace kivo::app
