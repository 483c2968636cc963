/*
 * Looks files up in a sorted table, decompresses them on request and names their media type.
 * Lookup is a binary search over entries the table only refers to, and each request for contents
 * produces a new string. The percent decoder here also serves the code that turns URL paths into
 * table keys and asset paths.
 */
#include "app/base/context/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cassert>

namespace kivo::app::context {
namespace {

std::optional<std::string_view> sniffed_media_type(std::string_view content) {
  // The explicit length compares exactly the eight signature bytes.
  if (content.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (content.size() >= 12 && content.substr(0, 4) == "RIFF" && content.substr(8, 4) == "WEBP") return "image/webp";
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (content.starts_with("wOF2")) return "application/font-woff";
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The binary search in find depends on this order. The check runs only in builds with assertions
// enabled.
EmbeddedFiles::EmbeddedFiles(std::span<const EmbeddedFile> entries) : entries_(entries) {
  assert(std::is_sorted(entries_.begin(), entries_.end(),
                        [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; }));
}

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const EmbeddedFile& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedFiles::get_embedded_file(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (file == nullptr) return std::nullopt;
  // The buffer has exactly the recorded size, so a stream that expands further fails to decode,
  // and the comparison below catches one that ends early.
  std::string bytes(file->size, '\0');
  std::size_t decoded_size = bytes.size();
  const auto result = BrotliDecoderDecompress(file->compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(file->compressed.data()),
                                              &decoded_size, reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != bytes.size()) return std::nullopt;
  return bytes;
}

std::string_view front_end_media_type(std::string_view key, std::string_view content) {
  // SVG is text without a signature, so its extension decides. For other files recognised bytes
  // win over the extension: WebP data under a ".png" key gives image/webp.
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (auto sniffed = sniffed_media_type(content)) return *sniffed;
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the sign: in "a%2" the sign is at 1, and 1 + 2 reaches the size 3, so
    // the text is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash. Output is not scanned again, so "%252F" becomes
    // "%2F". Any byte can result, including NUL, which callers must handle.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace kivo::app::context
