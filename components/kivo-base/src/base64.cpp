/*
 * Converts between raw bytes and base64 text through libsodium, in the standard padded form and
 * the URL-safe unpadded one. Both forms share one encoder and one decoder, which take the variant
 * as an argument.
 */
#include "kivo-base/base64.h"

#include <sodium.h>

namespace kivo::base {
namespace {

std::string encode(std::string_view bytes, int variant) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  text.resize(text.size() - 1);  // the encoder's terminating NUL
  return text;
}

Result<std::string> decode(std::string_view text, int variant, const char* failure) {
  // Upper bound, trimmed once the real length is known: the extra 3 covers a partial last group,
  // so 6 unpadded characters get 6 bytes of room for 4 decoded.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // With no ignore set and no end pointer, whitespace or trailing characters make the decode fail.
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                                   text.size(), /*ignore=*/nullptr, &length, /*b64_end=*/nullptr, variant);
  if (rc != 0) return fail(failure);
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

Result<std::string> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL, "invalid base64 text");
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<std::string> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, "invalid base64url text");
}

}  // namespace kivo::base
