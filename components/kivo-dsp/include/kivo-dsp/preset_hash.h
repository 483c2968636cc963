#pragma once
// The content hash of preset documents: SHA-256 over "kivo-dsp-semantic-v1", a zero byte and the
// semantic encoding of a JSON value, as 64 lowercase hexadecimal digits.
//
//   auto hash = preset_content_hash_v1(document);   // store it in document.content_hash
//
// Semantic encoding: one tag byte per value, then its body; counts and lengths are 8-byte
// big-endian. null 'n', true 't', false 'f'; number 'd' + the binary64 bits big-endian (integers
// convert to the nearest binary64, so 1, 1.0 and 1e0 encode alike and -0.0 differs from 0);
// string 's' + byte length + bytes; array 'a' + count + elements; object 'o' + count + for each
// member in ascending byte order of its key the key as a string, then the value. The encoding
// depends only on the value, never on how its text was written.
//
// Pure functions; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "kivo-base/json.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// Appends the encoding of `value`; a non-finite number fails with
// "semantic hash contains a non-finite number" (kind `Invalid`), leaving `buffer` partly written.
std::expected<void, PresetValidationError> encode_semantic_value(const base::json::Value& value,
                                                                 std::string& buffer);
std::expected<std::string, PresetValidationError> preset_semantic_hash(const base::json::Value& value);

// The hash of the document without its content_hash; the stored hash never influences its own.
std::expected<std::string, PresetValidationError> preset_content_hash_v1(const DspPresetDocumentV1& document);
// The same over the value that lists an absent community_revision or forked_from as null; accepted
// by the check for hashes made by writers that emit those members as null.
std::expected<std::string, PresetValidationError> preset_content_hash_v1_with_null_provenance(
    const DspPresetDocumentV1& document);

// "content hash does not match", kind `HashMismatch`.
PresetValidationError content_hash_mismatch_error();

}  // namespace kivo::dsp
