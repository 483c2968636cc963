#include "platform/page_call_message.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kivo::platform::shell {
namespace {

namespace json = base::json;

bool is_json_content_type(std::span<const std::pair<std::string, std::string>> headers) {
  for (const auto& [name, value] : headers) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const std::string_view wanted = "content-type";
    const bool named = name.size() == wanted.size() &&
                       std::equal(name.begin(), name.end(), wanted.begin(), [&](char a, char b) { return lower(a) == b; });
    if (named && value.starts_with("application/json")) return true;
  }
  return false;
}

}  // namespace

base::Result<PageCallMessage> read_page_call_message(std::string_view message) {
  auto parsed = json::parse(message, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!parsed || !parsed->is_object()) return base::fail(std::string(kMalformedCall));
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return base::fail(std::string(kMalformedCall));
  PageCallMessage call;
  call.name = cmd->get<std::string>();
  const auto payload = parsed->find("payload");
  call.payload = payload == parsed->end() || payload->is_null() ? json::Value::object() : std::move(*payload);
  return call;
}

base::Result<json::Value> read_raw_call_payload(std::span<const std::pair<std::string, std::string>> headers,
                                                std::string_view body) {
  if (!is_json_content_type(headers)) {
    return json::Value::binary(std::vector<std::uint8_t>(body.begin(), body.end()));
  }
  auto parsed = json::parse(body, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!parsed) return base::fail(std::string(kMalformedCall));
  return parsed->is_null() ? json::Value::object() : std::move(*parsed);
}

}  // namespace kivo::platform::shell
