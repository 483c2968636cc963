/*
 * Hashes a preset by its meaning instead of its text. A value tree is encoded into tagged,
 * length-prefixed bytes after a domain prefix, and the SHA-256 of those bytes is returned as hex.
 * Whitespace and member order in the source JSON therefore have no effect. Any change to the tags,
 * the widths or the prefix changes the resulting hashes, so stored ones would stop matching.
 */
#include "kivo-dsp/preset_hash.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "kivo-base/sha256.h"

namespace kivo::dsp {
namespace {

using base::json::Value;

constexpr std::string_view kDomainPrefix = "kivo-dsp-semantic-v1";

// Most significant byte first and always eight bytes, so the result does not depend on the host:
// 258 becomes six zero bytes, then 01 02.
void append_u64(std::string& buffer, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The length counts bytes, not characters. It keeps neighbours apart: "ab","c" and "a","bc" would
// otherwise give the same text bytes.
void append_string(std::string& buffer, std::string_view text) {
  buffer.push_back('s');
  append_u64(buffer, text.size());
  buffer.append(text);
}

// The raw bit pattern is hashed, so no decimal formatting is involved, but 0.0 and -0.0 encode
// differently.
std::expected<void, PresetValidationError> append_number(std::string& buffer, double number) {
  if (!std::isfinite(number)) {
    return std::unexpected(PresetValidationError{PresetErrorKind::Invalid,
                                                 "semantic hash contains a non-finite number"});
  }
  buffer.push_back('d');
  append_u64(buffer, std::bit_cast<std::uint64_t>(number));
  return {};
}

}  // namespace

// Recurses depth first. On an error the buffer keeps what was appended so far, so the caller must
// discard it.
std::expected<void, PresetValidationError> encode_semantic_value(const Value& value, std::string& buffer) {
  switch (value.type()) {
    case Value::value_t::boolean:
      buffer.push_back(value.get<bool>() ? 't' : 'f');
      return {};
    // Integers are widened to double so that 1 and 1.0 hash alike. Above 2^53 the conversion
    // rounds, and neighbouring integers can share an encoding.
    case Value::value_t::number_unsigned:
      return append_number(buffer, static_cast<double>(value.get<std::uint64_t>()));
    case Value::value_t::number_integer:
      return append_number(buffer, static_cast<double>(value.get<std::int64_t>()));
    case Value::value_t::number_float:
      return append_number(buffer, value.get<double>());
    case Value::value_t::string:
      append_string(buffer, value.get_ref<const Value::string_t&>());
      return {};
    case Value::value_t::array:
      buffer.push_back('a');
      // The count marks where nesting ends: [[1],2] and [[1,2]] would otherwise both read a, a, 1,
      // 2.
      append_u64(buffer, value.size());
      for (const Value& element : value) {
        if (auto ok = encode_semantic_value(element, buffer); !ok) return ok;
      }
      return {};
    case Value::value_t::object:
      // The value model keeps members in ascending byte order of their keys.
      buffer.push_back('o');
      append_u64(buffer, value.size());
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        append_string(buffer, key);
        if (auto ok = encode_semantic_value(member, buffer); !ok) return ok;
      }
      return {};
    // The tag has no payload. A null member still differs from a missing one, because its key is
    // encoded and the object's count includes it.
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      buffer.push_back('n');
      return {};
  }
  return {};
}

std::expected<std::string, PresetValidationError> preset_semantic_hash(const Value& value) {
  std::string buffer(kDomainPrefix);
  // The zero byte ends the prefix, so it cannot run into the first tag.
  buffer.push_back('\0');
  if (auto ok = encode_semantic_value(value, buffer); !ok) return std::unexpected(std::move(ok.error()));
  return base::sha256_hex(base::sha256(buffer));
}

std::expected<std::string, PresetValidationError> preset_content_hash_v1(const DspPresetDocumentV1& document) {
  return preset_semantic_hash(document.to_value());
}

// Differs from preset_content_hash_v1 only when provenance is present and lacks community_revision
// or forked_from.
std::expected<std::string, PresetValidationError> preset_content_hash_v1_with_null_provenance(
    const DspPresetDocumentV1& document) {
  return preset_semantic_hash(document.to_value(/*null_provenance=*/true));
}

PresetValidationError content_hash_mismatch_error() {
  return PresetValidationError{PresetErrorKind::HashMismatch, "content hash does not match"};
}

}  // namespace kivo::dsp
