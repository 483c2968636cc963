/*
 * Reads the client messages of the hello phase into a Hello and builds the JSON texts the server
 * answers with. read_hello picks the variant by method name, checks the member set, then the
 * types, and only then copies values out, so a caller gets a complete Hello or none. The same
 * reader serves the first message and the later confirm; which method fits at which moment is left
 * to the caller. The functions keep no state between calls.
 */
#include "app/control/transport/control_messages.h"

#include <set>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"

namespace kivo::app {
namespace {

using base::json::Value;

// Equal counts plus every key being in the set prove an exact match, since keys within one object
// are unique. With three expected keys, an object of two fails on the count, and one of three with
// a foreign key fails in the loop.
bool has_exactly(const Value& object, const std::set<std::string>& keys) {
  if (object.size() != keys.size()) return false;
  for (const auto& [key, value] : object.items()) {
    if (!keys.contains(key)) return false;
  }
  return true;
}

}  // namespace

std::optional<Hello> read_hello(std::string_view text) {
  // Duplicate keys are refused while parsing; the member count in has_exactly could not reveal
  // them afterwards.
  auto document = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!document || !document->is_object()) return std::nullopt;
  const Value& object = *document;
  const auto method = object.find("method");
  if (method == object.end() || !method->is_string()) return std::nullopt;
  const std::string name = method->get<std::string>();
  Hello hello;
  if (name == "authenticate" || name == "confirm") {
    hello.method = name == "confirm" ? Hello::Method::kConfirm : Hello::Method::kAuthenticate;
    // This must precede the lookups by key below, which count on the members being present.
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
  // One unknown scope refuses the whole message instead of being skipped. An empty array passes
  // here, and repeated scopes are kept as sent.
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

std::string ready_event_text(std::string_view instance_id, const std::vector<ControlScope>& scopes,
                             std::string_view app_version) {
  // Scopes are announced in the order of the vector passed in, without sorting or removing
  // repeats.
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

}  // namespace kivo::app
