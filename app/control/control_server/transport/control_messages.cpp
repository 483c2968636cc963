/*
 * Turns the client's JSON text into typed hello and request values, builds the JSON text of events
 * and replies, and meters a connection's frames. The readers are strict: a wrong type, a repeated
 * key or, for most methods, an unknown member makes the whole message unreadable rather than
 * partly read. When a request can't be read, mirror_request_id still tries to recover its id, so
 * that the error reply can carry it. The readers and writers keep no state between calls;
 * MessageRateLimit does, in two token buckets that refill with the time passed in.
 */
#include "app/control/control_server/transport/control_messages.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"

namespace kivo::app {
namespace {

using base::json::Value;

// Keys in a parsed object are unique, so equal sizes plus every key being known means the two sets
// are the same. With three expected keys, an object of two fails on size and one with a misspelt
// third key fails in the loop.
bool has_exactly(const Value& object, const std::set<std::string>& keys) {
  if (object.size() != keys.size()) return false;
  for (const auto& [key, value] : object.items()) {
    if (!keys.contains(key)) return false;
  }
  return true;
}

}  // namespace

std::optional<Hello> read_hello(std::string_view text) {
  auto document = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!document || !document->is_object()) return std::nullopt;
  const Value& object = *document;
  const auto method = object.find("method");
  if (method == object.end() || !method->is_string()) return std::nullopt;
  const std::string name = method->get<std::string>();
  Hello hello;
  if (name == "authenticate" || name == "confirm") {
    hello.method = name == "confirm" ? Hello::Method::kConfirm : Hello::Method::kAuthenticate;
    // The lookups by name below depend on this check: `object` is const, so a missing member could
    // not be created on access.
    if (!has_exactly(object, {"method", "client_id", "token"})) return std::nullopt;
    if (!object["client_id"].is_string() || !object["token"].is_string()) return std::nullopt;
    hello.client_id = object["client_id"].get<std::string>();
    hello.token = object["token"].get<std::string>();
    return hello;
  }
  if (name != "pair") return std::nullopt;
  hello.method = Hello::Method::kPair;
  if (!has_exactly(object, {"method", "name", "scopes", "secret"})) return std::nullopt;
  if (!object["name"].is_string() || !object["scopes"].is_array() || !object["secret"].is_string()) return std::nullopt;
  // One unknown scope refuses the whole hello instead of being skipped. An empty array passes
  // here; begin_pairing_request is what refuses it, along with blank or overlong names.
  for (const Value& scope : object["scopes"]) {
    if (!scope.is_string()) return std::nullopt;
    const auto parsed = parse_control_scope(scope.get<std::string>());
    if (!parsed) return std::nullopt;
    hello.scopes.push_back(*parsed);
  }
  hello.name = object["name"].get<std::string>();
  hello.secret = object["secret"].get<std::string>();
  return hello;
}

std::string approval_required_event_text() { return base::json::write_compact(Value{{"event", "approval_required"}}); }

std::string credentials_event_text(std::string_view client_id, std::string_view token) {
  return base::json::write_compact(
      Value{{"clientId", std::string(client_id)}, {"event", "credentials"}, {"token", std::string(token)}});
}

// Scopes keep the caller's order and capabilities the order of kControlCapabilities; only object
// keys are sorted.
std::string ready_event_text(std::string_view instance_id, const std::vector<ControlScope>& scopes,
                             std::string_view app_version) {
  Value scope_names = Value::array();
  for (const ControlScope scope : scopes) scope_names.push_back(std::string(control_scope_name(scope)));
  Value capabilities = Value::array();
  for (const std::string_view capability : kControlCapabilities) capabilities.push_back(std::string(capability));
  return base::json::write_compact(Value{{"appVersion", std::string(app_version)},
                                         {"capabilities", capabilities},
                                         {"event", "ready"},
                                         {"instanceId", std::string(instance_id)},
                                         {"scopes", scope_names},
                                         {"version", 1}});
}

namespace {

std::optional<ControlMethod> read_control_method(const Value& object) {
  if (!object.is_object()) return std::nullopt;
  const auto tag = object.find("method");
  if (tag == object.end() || !tag->is_string()) return std::nullopt;
  const std::string& name = tag->get_ref<const std::string&>();
  ControlMethod method;
  // Returns before looking at the other members, which is why extra ones are tolerated for these
  // two methods alone.
  if (name == "state" || name == "subscribe") {
    method.kind = name == "state" ? ControlMethod::Kind::kState : ControlMethod::Kind::kSubscribe;
    return method;
  }
  if (name == "catalog") {
    method.kind = ControlMethod::Kind::kCatalog;
    for (const auto& [key, value] : object.items()) {
      if (key == "method") continue;
      if (key == "offset" || key == "limit") {
        // Refuses -1, 1.5 and "10" alike. The page bounds are not applied here: a limit of 500
        // still parses, although kMaxCatalogPage is 50.
        if (!value.is_number_unsigned()) return std::nullopt;
        (key == "offset" ? method.offset : method.limit) = value.get<std::uint64_t>();
      } else if (key == "include_situations") {
        if (!value.is_boolean()) return std::nullopt;
        method.include_situations = value.get<bool>();
      } else {
        return std::nullopt;
      }
    }
    // Both numbers are required, while include_situations may be left out and then stays false.
    if (!object.contains("offset") || !object.contains("limit")) return std::nullopt;
    return method;
  }
  if (name == "perform") {
    method.kind = ControlMethod::Kind::kPerform;
    // "method" is already known to be present, so a size of 2 together with "action" leaves no
    // room for any other member.
    if (object.size() != 2 || !object.contains("action")) return std::nullopt;
    auto action = ControlAction::deserialize(object["action"]);
    if (!action) return std::nullopt;
    method.action = *std::move(action);
    return method;
  }
  if (name == "operation") {
    method.kind = ControlMethod::Kind::kOperation;
    if (object.size() != 2 || !object.contains("id") || !object["id"].is_string()) return std::nullopt;
    method.operation_id = object["id"].get<std::string>();
    return method;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ControlRequest> read_control_request(std::string_view text) {
  auto document = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  // Two members in all, with "id" and "request" both found below, rules out extra ones without a
  // separate key check.
  if (!document || !document->is_object() || document->size() != 2) return std::nullopt;
  const Value& object = *document;
  const auto id = object.find("id");
  const auto request = object.find("request");
  if (id == object.end() || request == object.end() || !id->is_string()) return std::nullopt;
  auto method = read_control_method(*request);
  if (!method) return std::nullopt;
  return ControlRequest{id->get<std::string>(), *std::move(method)};
}

Value mirror_request_id(std::string_view text) {
  // Looser about repeated keys than read_control_request: a repeat inside a nested object makes
  // the request unreadable there, yet its id can still be echoed from here.
  auto document = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuseAtTopLevel));
  if (!document) return Value();
  const Value* id = nullptr;
  if (document->is_object()) {
    const auto found = document->find("id");
    if (found != document->end()) id = &*found;
  } else if (document->is_array() && document->size() == 1) {
    id = &document->front();
  }
  // The length counts bytes, not characters, so a string of 65 bytes gives null. `id` points into
  // the local document, and the return copies the value before that document is destroyed.
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().size() > 64) return Value();
  return *id;
}

std::string control_result_reply(const Value& id, Value result) {
  return base::json::write_compact(Value{{"id", id}, {"result", std::move(result)}});
}

std::string control_error_reply(const Value& id, std::string_view code) {
  return base::json::write_compact(Value{{"error", std::string(code)}, {"id", id}});
}

std::string control_rate_limited_reply(const Value& id, std::uint64_t retry_after_ms) {
  return base::json::write_compact(
      Value{{"error", std::string(control_codes::kRateLimited)}, {"id", id}, {"retryAfterMs", retry_after_ms}});
}

// Adds the tokens earned since `last`, up to the capacity, so a long idle time saves up no more
// than one full burst. For the request bucket, a quarter of a second adds 0.25 * 32 = 8 tokens. A
// `now` that is not after `last` adds nothing.
void MessageRateLimit::Bucket::refill(base::Clock::MonotonicTime now) {
  const auto elapsed = now > last ? now - last : base::Clock::MonotonicTime::duration::zero();
  tokens = std::min(capacity, tokens + std::chrono::duration<double>(elapsed).count() * rate);
  last = now;
}

// The frame token is spent even when the request is then refused, so a client that ignores
// refusals runs into kDrop. Of 129 frames arriving at one instant on a fresh connection, 32 are
// admitted, the next 96 refused and the last dropped.
MessageRateLimit::Decision MessageRateLimit::check(base::Clock::MonotonicTime now) {
  frames_.refill(now);
  if (frames_.tokens < 1.0) return {Verdict::kDrop, 0};
  frames_.tokens -= 1.0;
  requests_.refill(now);
  if (requests_.tokens < 1.0) {
    // The time until the missing part of a token is earned: with 0 tokens, 1 / 32 s is 31.25 ms,
    // reported as 31. With 0.99 tokens it is about 0.3 ms, which would become 0 and is raised to
    // 1.
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>((1.0 - requests_.tokens) / requests_.rate));
    const std::uint64_t ms = static_cast<std::uint64_t>(wait.count()) / 1'000'000;
    return {Verdict::kRefuse, std::max<std::uint64_t>(ms, 1)};
  }
  requests_.tokens -= 1.0;
  return {Verdict::kAdmit, 0};
}

// Draws on the same frame bucket as check, so pings and text frames share one budget, but leaves
// the request bucket alone.
bool MessageRateLimit::spend_frame(base::Clock::MonotonicTime now) {
  frames_.refill(now);
  if (frames_.tokens < 1.0) return false;
  frames_.tokens -= 1.0;
  return true;
}

}  // namespace kivo::app
