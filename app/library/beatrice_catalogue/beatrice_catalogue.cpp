/*
 * Turns catalogue JSON into checked Voice records and decides which catalogue a caller gets.
 * load_beatrice_catalogue tries the stored manifest.json first: its text passes
 * parse_beatrice_catalogue, then its downloaded portraits are looked up in the art folder by
 * digest. If any of that fails, the document that builtin_catalogue_document writes from the
 * native pack tables goes through the same parser, so both sources obey one set of rules. The
 * field tables at the top tie JSON names to struct members and must precede the parser that uses
 * them. No state is kept between calls except those constant tables.
 */
#include "app/library/beatrice_catalogue/beatrice_catalogue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "app/library/beatrice_catalogue/native_pack.h"
#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_write.h"
#include "kivo-base/panic.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "kivo-base/url.h"

namespace kivo::base::json {

template <>
struct RecordTraits<kivo::app::Artifact> {
  using R = kivo::app::Artifact;
  static constexpr std::string_view kName = "Artifact";
  // Unknown members are refused, so a new document member needs a line in the table below before
  // any document carrying it will parse.
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    // Built on the first call and shared afterwards; the language makes the initialisation of a
    // local static safe across threads.
    static const FieldTable<R> table{field("filename", &R::filename), field("sizeBytes", &R::size_bytes),
                                     field("sha256", &R::sha256), field("url", &R::url)};
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::Presentation> {
  using R = kivo::app::Presentation;
  static constexpr std::string_view kName = "Presentation";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{
        field("image", &R::image),
        field("imageSha256", &R::image_sha256),
        field("accentColor", &R::accent_color),
        field("portraitScale", &R::portrait_scale),
        field("portraitOffsetY", &R::portrait_offset_y),
        field("portraitOrigin", &R::portrait_origin),
        field("reelScale", &R::reel_scale),
        field("reelOffsetY", &R::reel_offset_y),
        field("textColor", &R::text_color),
        field("backgroundTop", &R::background_top),
        field("backgroundBottom", &R::background_bottom),
        field("imageSrc", &R::image_src),
    };
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::Voice> {
  using R = kivo::app::Voice;
  static constexpr std::string_view kName = "Voice";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{
        field("id", &R::id),
        field("revision", &R::revision),
        field("name", &R::name),
        field("tone", &R::tone),
        field("accent", &R::accent),
        field("gender", &R::gender),
        field("defaultPitchShift", &R::default_pitch_shift),
        field("speakerIndex", &R::speaker_index),
        field("sortOrder", &R::sort_order),
        field("artifacts", &R::artifacts),
        field("bundle", &R::bundle),
        field("presentation", &R::presentation),
    };
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::Catalogue> {
  using R = kivo::app::Catalogue;
  static constexpr std::string_view kName = "Catalogue";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schema", &R::schema), field("revision", &R::revision),
                                     field("voices", &R::voices)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::app {
namespace {

using base::json::Value;

// Names a voice's accent may take. The presentation's accentColor is separate and must be a hex
// colour.
constexpr std::array<std::string_view, 4> kAccents{"violet", "amber", "cyan", "lime"};
// Images that need neither a download address nor a digest. The built-in document writes
// "bundled:" plus the voice id, so a new native voice needs its entry here, or the built-in
// catalogue fails its own check.
constexpr std::array<std::string_view, 4> kBundledImages{"bundled:jett", "bundled:kobo", "bundled:morgan",
                                                         "bundled:sponge"};
constexpr std::array<std::string_view, 3> kGraphFiles{"phone.onnx", "pitch.onnx", "acoustic.onnx"};
constexpr std::size_t kMaxVoices = 200;
// 512 MiB for each graph file; the limit itself is still accepted.
constexpr std::uint64_t kMaxArtifactBytes = 536'870'912;

bool contains(auto&& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Upper-case digits are refused because digests are later compared as text, where "AB" and "ab"
// would differ.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Tests characters only: all_of is true of an empty range, so empty text passes here, and
// check_voice judges the text as a whole with a separate call.
bool is_voice_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// An unsigned JSON integer member in [low, high]; a float never passes.
bool integer_member_in(const Value& bundle, const char* key, std::uint64_t low, std::uint64_t high) {
  const auto found = bundle.find(key);
  if (found == bundle.end() || !found->is_number_unsigned()) return false;
  const auto value = found->get<std::uint64_t>();
  return value >= low && value <= high;
}

bool string_member_is(const Value& bundle, const char* key, std::string_view want) {
  const auto found = bundle.find(key);
  return found != bundle.end() && found->is_string() && found->get_ref<const std::string&>() == want;
}

// The graph files and their digests are not looked at here; check_voice compares those with the
// artifacts afterwards.
bool is_bundle_compatible(const Value& bundle, std::uint64_t speaker_index) {
  if (!bundle.is_object()) return false;
  if (!string_member_is(bundle, "schema", kBundleSchema)) return false;
  if (!string_member_is(bundle, "beatrice_format", "2.0.0-rc.0")) return false;
  if (!integer_member_in(bundle, "input_sample_rate", 16000, 16000)) return false;
  if (!integer_member_in(bundle, "output_sample_rate", 24000, 24000)) return false;
  if (!integer_member_in(bundle, "frames_per_call", 7, 1000)) return false;
  if (!integer_member_in(bundle, "speaker_count", 0, 1024)) return false;
  // Reading the member directly relies on the range check above having proved that it exists and
  // is unsigned. A count of 1 admits index 0 and refuses index 1; a count of 0 passes the range
  // but fails here for every index.
  return bundle["speaker_count"].get<std::uint64_t>() > speaker_index;
}

// Both ends are included. NaN fails, since each comparison with it is false.
bool in_range(float value, float low, float high) { return value >= low && value <= high; }

bool is_presentation_valid(const Presentation& p, std::string_view origin) {
  if (!contains(kBundledImages, p.image)) {
    if (!is_allowed_download_url(p.image, kArtPathPrefix, origin)) return false;
    // A downloaded portrait must carry a digest because find_cached_artwork builds the cached
    // file's name from it and checks the content against it.
    if (!p.image_sha256 || !is_lower_hex_digest(*p.image_sha256)) return false;
  }
  if (!is_hex_colour(p.accent_color)) return false;
  // The loop holds pointers to optionals: one dereference asks whether the colour is present, the
  // second reads it. An absent colour is accepted.
  for (const auto* colour : {&p.text_color, &p.background_top, &p.background_bottom}) {
    if (*colour && !is_hex_colour(**colour)) return false;
  }
  if (!in_range(p.portrait_scale, 0.5f, 1.5f) || !in_range(p.reel_scale, 0.5f, 1.5f)) return false;
  if (!in_range(p.portrait_offset_y, -25.0f, 25.0f) || !in_range(p.reel_offset_y, -25.0f, 25.0f)) return false;
  return !p.portrait_origin || *p.portrait_origin == "center" || *p.portrait_origin == "center bottom";
}

// Checks one voice and returns the text of the first rule it breaks, so the order of the checks
// decides which message a caller sees. `ids` is shared by all voices of one document and gathers
// their ids; `voice` is changed only by the clearing of image_src.
std::expected<void, std::string> check_voice(Voice& voice, std::set<std::string>& ids, std::string_view origin) {
  const auto metadata = [] { return std::unexpected(std::string("Invalid Beatrice voice metadata")); };
  if (!base::unicode::is_clean_display_text(voice.id, 64) || !is_voice_id(voice.id)) return metadata();
  // insert reports false for an id already in the set, which is how a second voice with the same
  // id is refused.
  if (!ids.insert(voice.id).second) return metadata();
  if (voice.revision == 0) return metadata();
  if (!base::unicode::is_clean_display_text(voice.name, 80) || !base::unicode::is_clean_display_text(voice.tone, 160) ||
      !base::unicode::is_clean_display_text(voice.gender, 32)) {
    return metadata();
  }
  if (voice.default_pitch_shift < -24 || voice.default_pitch_shift > 24) return metadata();
  if (!contains(kAccents, voice.accent)) return metadata();

  if (!is_bundle_compatible(voice.bundle, voice.speaker_index)) {
    return std::unexpected(std::string("Incompatible Beatrice graph bundle"));
  }
  const auto graphs = voice.bundle.find("graphs");
  if (graphs == voice.bundle.end() || !graphs->is_object()) return std::unexpected(std::string("Missing graph hashes"));
  if (graphs->size() != 3 || voice.artifacts.size() != 3) {
    return std::unexpected(std::string("Beatrice requires exactly three graphs"));
  }
  // Three artifacts with distinct names out of three allowed ones means each graph file appears
  // exactly once. Since the bundle also has three graph entries and each artifact must find its
  // own, no bundle entry is left unmatched.
  std::set<std::string> files;
  for (const Artifact& artifact : voice.artifacts) {
    const auto invalid = [] { return std::unexpected(std::string("Invalid Beatrice model artifact")); };
    if (!contains(kGraphFiles, artifact.filename) || !files.insert(artifact.filename).second) return invalid();
    if (!is_lower_hex_digest(artifact.sha256)) return invalid();
    if (artifact.size_bytes < 1 || artifact.size_bytes > kMaxArtifactBytes) return invalid();
    // The digest stands twice in a document, in the artifact and in the bundle's graphs, and both
    // must be the same text.
    const auto entry = graphs->find(artifact.filename);
    if (entry == graphs->end() || !entry->is_string() || entry->get_ref<const std::string&>() != artifact.sha256) {
      return invalid();
    }
    if (!is_allowed_download_url(artifact.url, kGraphPathPrefix, origin)) return invalid();
  }
  // The field table knows imageSrc, so a document that carries it still parses; the value is
  // dropped here, before load_beatrice_catalogue sets its own.
  voice.presentation.image_src.reset();
  if (!is_presentation_valid(voice.presentation, origin)) return std::unexpected(std::string("Invalid Beatrice presentation"));
  return {};
}

}  // namespace

std::string catalogue_download_origin(std::string_view cdn_host) {
  return "https://" + std::string(cdn_host.empty() ? std::string_view("cdn.invalid") : cdn_host);
}

bool is_hex_colour(std::string_view text) {
  // The length is tested first, so front() is never called on empty text.
  if ((text.size() != 7 && text.size() != 9) || text.front() != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Compares the parsed origin instead of the leading text, so a longer host name that merely starts
// like the expected one does not match. Both path prefixes end in a slash, which keeps a sibling
// folder with a longer name out as well.
bool is_allowed_download_url(std::string_view text, std::string_view path_prefix, std::string_view download_origin) {
  const auto url = base::parse_url(text);
  if (!url) return false;
  if (url->origin() != download_origin) return false;
  if (!url->path.starts_with(path_prefix)) return false;
  return url->username.empty() && !url->password && !url->query && !url->fragment;
}

std::expected<Catalogue, std::string> parse_beatrice_catalogue(std::string_view document,
                                                               std::string_view download_origin) {
  // Tested before parsing, so an oversized document costs no parsing work.
  if (document.size() > kCatalogueDocumentLimitBytes) {
    return std::unexpected(std::string("Beatrice catalogue exceeds size limit"));
  }
  // With a repeated key, readers could disagree on which value counts, so such a document is
  // refused.
  auto value = base::json::parse(document, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!value) return std::unexpected(value.error().text());
  auto catalogue = base::json::read_record<Catalogue>(*value);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  // The schema is compared only after the whole record has been read; a document of another shape
  // therefore usually fails with the reader's message, not this one. An empty voice list passes.
  if (catalogue->schema != kCatalogueSchema || !base::unicode::is_clean_display_text(catalogue->revision, 80) ||
      catalogue->voices.size() > kMaxVoices) {
    return std::unexpected(std::string("Unsupported Beatrice catalogue"));
  }
  std::set<std::string> ids;
  for (Voice& voice : catalogue->voices) {
    if (auto checked = check_voice(voice, ids, download_origin); !checked) return std::unexpected(checked.error());
  }
  // Voices with equal sortOrder keep their document order: orders 2, 1, 1 give the second voice,
  // the third, then the first.
  std::stable_sort(catalogue->voices.begin(), catalogue->voices.end(),
                   [](const Voice& a, const Voice& b) { return a.sort_order < b.sort_order; });
  return std::move(*catalogue);
}

std::expected<std::filesystem::path, std::string> beatrice_catalogue_dir(const platform::Paths& paths) {
  const auto roaming = paths.roaming_data_dir();
  if (!roaming) {
    return std::unexpected(std::string("[HYPERLITE_STORAGE_UNAVAILABLE] The application data folder is unknown"));
  }
  return *roaming / "beatrice-catalogue";
}

std::optional<std::string_view> sniff_artwork_type(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "png";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test must come first, as substr
  // throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// Tries the three extensions in turn. A file that is missing, too large, of the wrong digest or of
// the wrong type leads on to the next one, while a failed read ends the search with none.
std::optional<CachedArtwork> find_cached_artwork(const std::filesystem::path& catalogue_dir,
                                                 const Presentation& presentation) {
  if (!presentation.image_sha256) return std::nullopt;
  for (const std::string_view extension : {"png", "jpg", "webp"}) {
    const std::filesystem::path path =
        catalogue_dir / "art" / (*presentation.image_sha256 + "." + std::string(extension));
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) continue;
    if (std::filesystem::is_regular_file(status)) {
      // Sorts out an oversized file without reading it, so that the search goes on; the capped
      // read below would end it.
      const auto size = std::filesystem::file_size(path, error);
      if (!error && size > kArtworkLimitBytes) continue;
    }
    auto bytes = base::read_file_capped(path, kArtworkLimitBytes);
    if (!bytes) return std::nullopt;
    if (base::sha256_hex(base::sha256(*bytes)) != *presentation.image_sha256) continue;
    // Unrecognised bytes give nullopt, which equals no extension, so they are skipped too. PNG
    // data stored under ".jpg" is likewise passed over, even when its digest is right.
    if (sniff_artwork_type(*bytes) != extension) continue;
    return CachedArtwork{std::move(*bytes), path};
  }
  return std::nullopt;
}

// Takes the result of beatrice_catalogue_dir as it is: a failed folder lookup simply leads to the
// built-in catalogue. `download_origin` must be spelled as the URL parser reports an origin,
// without a trailing slash, because the built-in addresses are checked against it as well.
Catalogue load_beatrice_catalogue(const std::expected<std::filesystem::path, std::string>& catalogue_dir,
                                  std::string_view download_origin) {
  if (catalogue_dir) {
    const std::filesystem::path manifest = *catalogue_dir / "manifest.json";
    std::error_code error;
    // The error_code form reports a missing file without throwing, which is the ordinary case
    // before anything has been stored.
    const auto size = std::filesystem::file_size(manifest, error);
    if (!error && size <= kCatalogueDocumentLimitBytes) {
      if (auto text = base::read_file_capped(manifest, kCatalogueDocumentLimitBytes)) {
        if (auto stored = parse_beatrice_catalogue(*text, download_origin)) {
          bool complete = true;
          for (Voice& voice : stored->voices) {
            if (voice.presentation.image.starts_with("bundled:")) continue;
            auto art = find_cached_artwork(*catalogue_dir, voice.presentation);
            if (!art) {
              // One missing portrait gives up the whole stored catalogue; stored and built-in
              // voices are never mixed.
              complete = false;
              break;
            }
            voice.presentation.image_src = base::unicode::to_valid_utf8(art->path.string());
          }
          if (complete) return std::move(*stored);
        }
      }
    }
  }
  auto builtin = parse_beatrice_catalogue(builtin_catalogue_document(download_origin), download_origin);
  // Reached only if the built-in tables and the checks disagree, so any change to a rule in
  // check_voice must still admit the built-in voices.
  if (!builtin) base::panic("validated Beatrice fallback");
  return std::move(*builtin);
}

std::string builtin_catalogue_document(std::string_view download_origin) {
  struct Look {
    const char* accent_color;
    double portrait_scale;
    double portrait_offset_y;
    double reel_scale;
    double reel_offset_y;
    const char* portrait_origin;  // nullptr: absent
  };
  // Matched to native_voice_infos by position, so both tables need the same order and length: the
  // second row belongs to kobo, the second voice. A fifth voice without a fifth row would index
  // past the end.
  static constexpr std::array<Look, 4> kLooks{{
      {"#71e8ff", 1, 0, 1, 0, nullptr},
      {"#ffae45", 1.25, 4, 1.26, 9, "center"},
      {"#c084fc", 1, 0, 1, 0, nullptr},
      {"#ccff00", 1.16, 7, 1.08, 4, nullptr},
  }};
  Value voices = Value::array();
  // Serves both as the index into kLooks and as sortOrder, so the list keeps the order of the
  // native table.
  std::int32_t order = 0;
  for (const NativeVoiceInfo& info : native_voice_infos()) {
    const Look& look = kLooks[static_cast<std::size_t>(order)];
    Value voice = Value::object();
    voice["id"] = std::string(info.id);
    voice["revision"] = 1u;
    voice["name"] = std::string(info.display_name);
    voice["tone"] = std::string(info.tone);
    voice["accent"] = std::string(info.accent);
    voice["gender"] = std::string(info.gender);
    voice["defaultPitchShift"] = info.default_pitch_shift;
    voice["speakerIndex"] = 0u;
    voice["sortOrder"] = order;
    Value artifacts = Value::array();
    // Picks this voice's pins out of the shared table. check_voice demands three artifacts, so the
    // table must hold exactly three pins for each voice.
    for (const NativeGraphPin& pin : native_graph_pins()) {
      if (pin.voice_id != info.id) continue;
      Value artifact = Value::object();
      artifact["filename"] = std::string(pin.file);
      artifact["sizeBytes"] = pin.size_bytes;
      artifact["sha256"] = std::string(pin.sha256);
      // Must begin with kGraphPathPrefix to pass the address check. For jett's phone.onnx the path
      // is /models/hyperlite/, the artifact set, then /jett/phone.onnx.
      artifact["url"] = std::string(download_origin) + "/models/hyperlite/" + std::string(kNativeArtifactSet) + "/" +
                        std::string(info.id) + "/" + std::string(pin.file);
      artifacts.push_back(std::move(artifact));
    }
    voice["artifacts"] = std::move(artifacts);
    // The dereference needs a manifest for each id in the native table. Its graph digests come
    // from the same pins as the artifacts above, which is why the two agree in check_voice.
    voice["bundle"] = *builtin_bundle_manifest(info.id);
    Value presentation = Value::object();
    presentation["image"] = "bundled:" + std::string(info.id);
    presentation["imageSha256"] = nullptr;
    presentation["accentColor"] = look.accent_color;
    presentation["portraitScale"] = look.portrait_scale;
    presentation["portraitOffsetY"] = look.portrait_offset_y;
    presentation["reelScale"] = look.reel_scale;
    presentation["reelOffsetY"] = look.reel_offset_y;
    if (look.portrait_origin != nullptr) presentation["portraitOrigin"] = look.portrait_origin;
    voice["presentation"] = std::move(presentation);
    voices.push_back(std::move(voice));
    ++order;
  }
  Value document = Value::object();
  document["schema"] = std::string(kCatalogueSchema);
  document["revision"] = "2026-09-06.1";
  document["voices"] = std::move(voices);
  const std::string pretty = base::json::write_pretty(document);
  std::string text;
  // JSON escapes line breaks inside strings, so each '\n' met here is a layout break and can
  // become CR LF without altering a value.
  for (const char c : pretty) {
    if (c == '\n') text += '\r';
    text += c;
  }
  text += "\r\n";
  return text;
}

// The pointer refers into `catalogue` and is valid only while that object and its voice list stay
// unchanged; nullptr means no such id. In a parsed catalogue ids are unique, so the first match is
// the only one.
const Voice* find_catalogue_voice(const Catalogue& catalogue, std::string_view id) {
  for (const Voice& voice : catalogue.voices) {
    if (voice.id == id) return &voice;
  }
  return nullptr;
}

}  // namespace kivo::app
