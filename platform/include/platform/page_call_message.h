#pragma once
// What a page's call says, read from the bytes the page sent through the command bridge before
// any window or reply takes part.
//
//   auto call = kivo::platform::shell::read_page_call_message(R"({"cmd":"get_status","payload":{}})");
//   // call->name == "get_status", call->payload == {} (an object)
//
// Both readers refuse with kMalformedCall alone, the text the page's promise rejects with; the
// reason stays out of it, since the page cannot act on where its own message broke.
//
// Pure functions; any thread may call them.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-base/error.h"
#include "kivo-base/json.h"

namespace kivo::platform::shell {

inline constexpr std::string_view kMalformedCall = "The call is malformed.";

struct PageCallMessage {
  std::string name;
  base::json::Value payload;  // the argument; an empty object when the page sent none or null
};

// A script message: one JSON object, each key once, whose "cmd" is a text. Its "payload" is the
// argument as it stands, whatever its type; a missing or null one is an empty object.
base::Result<PageCallMessage> read_page_call_message(std::string_view message);

// The argument of a call posted over the app scheme. A body whose Content-Type header (the name
// in any case) starts with "application/json" is one JSON value, each key once, and null reads as
// an empty object; any other body is its bytes, as a binary value.
base::Result<base::json::Value> read_raw_call_payload(std::span<const std::pair<std::string, std::string>> headers,
                                                      std::string_view body);

}  // namespace kivo::platform::shell
