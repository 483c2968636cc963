#pragma once
// The web front end, compiled into the program: a read-only table of brotli-compressed files
// (RFC 7932) keyed by URL path, and the serving of the application origin's requests from it.
//
//   const auto& files = kivo::app::context::built_in_front_end_files();
//   auto page = files.get_embedded_file("/index.html");   // decompressed bytes, or nothing
//
// A key is the file's URL path: "/" followed by its path inside the front-end build output, with
// "/" as separator ("/index.html", "/assets/index-3f9a1c2b.js"). The table of the program image is
// generated at build time from Vite's output; tests build small tables of their own.
//
// Everything here is immutable after construction: any thread may call it. Decompression happens
// per call and is not cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::app::context {

// One file of the table. The spans point into memory that outlives the table (the program image).
struct EmbeddedFile {
  std::string_view key;
  std::span<const std::byte> compressed;  // brotli stream
  std::uint64_t size = 0;                 // bytes after decompression
  // For an HTML page: the source expressions 'sha256-<base64>' of each of its inline scripts, in
  // page order, computed from the built page; empty for other files.
  std::span<const std::string_view> inline_script_hashes;
};

class EmbeddedFiles {
 public:
  // `entries` must be sorted by key without duplicates; the table keeps the span, not a copy.
  explicit EmbeddedFiles(std::span<const EmbeddedFile> entries);

  const EmbeddedFile* find(std::string_view key) const;
  std::span<const EmbeddedFile> entries() const { return entries_; }

  // The decompressed bytes of the file under `key`, or nothing when the key is not in the table or
  // its data does not decompress to the recorded size (a broken build).
  std::optional<std::string> get_embedded_file(std::string_view key) const;

 private:
  std::span<const EmbeddedFile> entries_;
};

// The table generated from the front end's build output and linked into the program.
const EmbeddedFiles& built_in_front_end_files();

// The media type a served file gets: ".svg" gives image/svg+xml; otherwise the type recognised from
// the leading bytes (PNG, WebP, JPEG, WOFF2 as application/font-woff); otherwise the type of the
// extension (".html", ".js", ".css", ".json"); otherwise application/octet-stream.
std::string_view front_end_media_type(std::string_view key, std::string_view content);

// `text` with every %XX escape replaced by its byte, once; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kivo::app::context
