#pragma once
// The fast-voice catalogue: the document that lists the Hyperlite voices (voices in the Beatrice
// format), its checks, the built-in fallback and the loader every caller asks for the list.
//
//   const std::string origin = catalogue_download_origin(download_sources_from_build().cdn_host);
//   Catalogue catalogue = load_beatrice_catalogue(beatrice_catalogue_dir(paths), origin);
//   for (const Voice& voice : catalogue.voices) show(voice.name, voice.presentation.image_src);
//
// Every document (built in, stored, downloaded) passes `parse_beatrice_catalogue` before use, and
// validation is all or nothing. Addresses in a document must lie on the download origin: "https://"
// and the maker's download host, a build setting that is empty by default. With no host the
// reserved name "cdn.invalid" stands in so that the built-in document still passes its own checks;
// nothing is ever requested from it.
//
// Pure functions and file reads; any thread, several at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

struct Artifact {
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string url;
};

struct Presentation {
  std::string image;  // "bundled:<id>" or an address under /hyperlite/beatrice/art/
  std::optional<std::string> image_sha256{};
  std::string accent_color;
  float portrait_scale = 1.0f;
  float portrait_offset_y = 0.0f;
  std::optional<std::string> portrait_origin{};
  float reel_scale = 1.0f;
  float reel_offset_y = 0.0f;
  std::optional<std::string> text_color{};
  std::optional<std::string> background_top{};
  std::optional<std::string> background_bottom{};
  // The cached portrait's path, set by the loader only; never taken from a document.
  std::optional<std::string> image_src{};
};

struct Voice {
  std::string id;
  std::uint32_t revision = 0;
  std::string name;
  std::string tone;
  std::string accent;
  std::string gender;
  std::int32_t default_pitch_shift = 0;
  std::uint64_t speaker_index = 0;
  std::int32_t sort_order = 0;
  std::vector<Artifact> artifacts;
  base::json::Value bundle;  // the voice's bundle manifest, kept as written
  Presentation presentation;
};

struct Catalogue {
  std::string schema;
  std::string revision;
  std::vector<Voice> voices;
};

inline constexpr std::uint64_t kCatalogueDocumentLimitBytes = 1'048'576;
inline constexpr std::uint64_t kArtworkLimitBytes = 524'288;
inline constexpr std::string_view kCatalogueSchema = "kivo.hyperlite.beatrice-catalogue.v1";
inline constexpr std::string_view kBundleSchema = "kivo.beatrice.native-graph-bundle.v1";
inline constexpr std::string_view kGraphPathPrefix = "/models/hyperlite/";
inline constexpr std::string_view kArtPathPrefix = "/hyperlite/beatrice/art/";

// "https://<host>"; "https://cdn.invalid" for an empty host.
std::string catalogue_download_origin(std::string_view cdn_host);

// "#" and 6 or 8 hexadecimal digits of either case.
bool is_hex_colour(std::string_view text);

// An absolute URL whose origin is `download_origin` and whose path begins with `path_prefix`,
// without user name, password, query or fragment (empty ones included).
bool is_allowed_download_url(std::string_view text, std::string_view path_prefix, std::string_view download_origin);

// The validated catalogue with its voices sorted by `sortOrder` (stable) and every `imageSrc`
// absent, or one of the fixed failure texts ("Beatrice catalogue exceeds size limit",
// "Unsupported Beatrice catalogue", "Invalid Beatrice voice metadata", "Incompatible Beatrice graph
// bundle", "Missing graph hashes", "Beatrice requires exactly three graphs", "Invalid Beatrice
// model artifact", "Invalid Beatrice presentation") or the JSON reader's message.
std::expected<Catalogue, std::string> parse_beatrice_catalogue(std::string_view document,
                                                               std::string_view download_origin);

// "<roaming data folder>/beatrice-catalogue", or "[HYPERLITE_STORAGE_UNAVAILABLE] {reason}".
// Creates nothing.
std::expected<std::filesystem::path, std::string> beatrice_catalogue_dir(const platform::Paths& paths);

struct CachedArtwork {
  std::string bytes;
  std::filesystem::path path;
};

// The first of "art/<imageSha256>.png", ".jpg", ".webp" in the catalogue folder that is at most
// 512 KiB, has that digest and whose leading bytes are of its extension's type.
std::optional<CachedArtwork> find_cached_artwork(const std::filesystem::path& catalogue_dir,
                                                 const Presentation& presentation);

// "png", "jpg" or "webp" by the leading bytes (PNG signature, FF D8 FF, "RIFF"...."WEBP").
std::optional<std::string_view> sniff_artwork_type(std::string_view bytes);

// The stored catalogue when it is usable (at most 1 MiB, valid, every downloaded portrait cached),
// with each downloaded portrait's path as `imageSrc`; otherwise the built-in catalogue. Never fails.
Catalogue load_beatrice_catalogue(const std::expected<std::filesystem::path, std::string>& catalogue_dir,
                                  std::string_view download_origin);

// The built-in catalogue document (pretty-printed, CR LF line ends) with its addresses on `download_origin`.
std::string builtin_catalogue_document(std::string_view download_origin);

// The first voice whose id equals `id` byte for byte.
const Voice* find_catalogue_voice(const Catalogue& catalogue, std::string_view id);

}  // namespace kivo::app
