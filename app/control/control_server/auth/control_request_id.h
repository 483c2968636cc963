#pragma once
// What the request registry and the protocol's messages share: the form of a request id and the
// bare protocol codes of the "error" member of replies.

#include <string_view>

namespace kivo::app {

// A request id: a UUID as 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, or after "urn:uuid:"; digits in either case.
bool is_control_request_id(std::string_view id) noexcept;

// The bare protocol codes of the "error" member of replies.
namespace control_codes {
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kInvalidRequestId = "INVALID_REQUEST_ID";
inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kScopeRequired = "SCOPE_REQUIRED";
inline constexpr std::string_view kInvalidAction = "INVALID_ACTION";
inline constexpr std::string_view kInvalidPage = "INVALID_PAGE";
inline constexpr std::string_view kCatalogUnavailable = "CATALOG_UNAVAILABLE";
inline constexpr std::string_view kStateUnavailable = "STATE_UNAVAILABLE";
inline constexpr std::string_view kOperationUnknown = "OPERATION_UNKNOWN";
inline constexpr std::string_view kRequestIdReused = "REQUEST_ID_REUSED";
inline constexpr std::string_view kControlBusy = "CONTROL_BUSY";
}  // namespace control_codes

}  // namespace kivo::app
