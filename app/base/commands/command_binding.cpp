/*
 * Turns a command's outcome into the single reply the page gets, and supplies the refusal texts
 * and payload lookup that the parameter resolvers share. The outcome is written as text first,
 * because the UTF-8 check has to come before choosing between resolve and reject.
 */
#include "app/base/commands/command_binding.h"

#include <string>

#include "kivo-base/files.h"
#include "kivo-base/json_write.h"

namespace kivo::app::commands {

// Text from an ordered writer passes through unchanged and takes precedence over the value.
std::string Reply::written() const { return text_ ? *text_ : base::json::write_compact(value_); }

void answer(const platform::shell::InvokeReply& reply, const Outcome& outcome) {
  std::string text = outcome ? outcome->written() : base::json::write_compact(outcome.error());
  if (!base::is_valid_utf8(text)) {
    // A string that is not UTF-8 cannot be written as JSON; the page gets the writer's refusal.
    reply.reject(base::json::Value("failed to write the reply as JSON: a string is not valid UTF-8"));
    // Without this return the call would be answered a second time below.
    return;
  }
  if (outcome) {
    reply.resolve_text(std::move(text));
  } else {
    reply.reject(outcome.error());
  }
}

namespace detail {

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes "
      "payload",
      key, command, command, key);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

std::string decode_failure_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_missing_text(std::string_view command, std::string_view name) {
  return fmt::format("state not managed for field `{}` on command `{}`", name, command);
}

const base::json::Value* member(const base::json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  // A member holding null still gives a pointer, which keeps it distinct from a missing key. The
  // pointer leads into the payload and must not outlive it.
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

}  // namespace detail

}  // namespace kivo::app::commands
