#pragma once
// Event payloads whose members keep the order their writer gave them.
//
//   app.emit("soundboard-playback-state", written_event_payload(R"({"situationId":null,...})"));
//   const Value read = event_payload_value(payload);   // a listener in the process reads members
//
// A JSON value keeps object members sorted by key, so a payload built as a value reaches the page
// in that order. An event whose members have an order of their own is written as text by its
// writer (the same ordered writer a command reply uses) and carried inside the value as that text;
// the event writer puts the text into the page's envelope as it stands. The carrier is a binary
// value of subtype kWrittenPayloadSubtype, which no JSON document can produce, so no other payload
// is taken for one. Readers inside the process (native listeners, test sinks) see the parsed value.

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"

namespace kivo::platform::shell {

inline constexpr std::uint64_t kWrittenPayloadSubtype = 0x4a;  // 'J'

// `json_text` must be one JSON value (the caller's writer made it).
inline base::json::Value written_event_payload(std::string_view json_text) {
  return base::json::Value::binary(base::json::Value::binary_t::container_type(json_text.begin(), json_text.end()),
                                   kWrittenPayloadSubtype);
}

inline bool is_written_event_payload(const base::json::Value& payload) {
  return payload.is_binary() && payload.get_binary().has_subtype() &&
         payload.get_binary().subtype() == kWrittenPayloadSubtype;
}

// The page's text of the payload: a written payload's own text, any other value written compactly.
inline std::string event_payload_text(const base::json::Value& payload) {
  if (!is_written_event_payload(payload)) return base::json::write_compact(payload);
  const auto& bytes = payload.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The payload as a value: a written payload parsed (null when its text is no JSON), any other as
// it is.
inline base::json::Value event_payload_value(const base::json::Value& payload) {
  if (!is_written_event_payload(payload)) return payload;
  auto parsed = base::json::parse(event_payload_text(payload));
  return parsed ? std::move(*parsed) : base::json::Value();
}

// The envelope a page's event handler gets: {"event":…,"id":…,"payload":…}.
inline std::string event_envelope_text(std::string_view event, std::uint32_t listener_id,
                                       const base::json::Value& payload) {
  return "{\"event\":" + base::json::quote(event) + ",\"id\":" + std::to_string(listener_id) +
         ",\"payload\":" + event_payload_text(payload) + "}";
}

}  // namespace kivo::platform::shell
