#pragma once
// Base64 (RFC 4648): the standard alphabet with '=' padding (section 4) and the URL-safe alphabet
// without padding (section 5), through libsodium.
//
//   std::string text = kivo::base::base64_encode("foob");   // "Zm9vYg=="
//   auto bytes = kivo::base::base64url_decode("Zm9vYg");    // "foob"
//
// Decoding is strict: characters outside the alphabet (white space included), wrong or missing
// padding, padding in the URL-safe form and non-zero unused bits in the last character all give
// an error value. Pure functions; any thread may call them. Bytes travel in std::string.

#include <string>
#include <string_view>

#include "kivo-base/error.h"

namespace kivo::base {

std::string base64_encode(std::string_view bytes);
// Error text: "invalid base64 text".
Result<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Error text: "invalid base64url text".
Result<std::string> base64url_decode(std::string_view text);

}  // namespace kivo::base
