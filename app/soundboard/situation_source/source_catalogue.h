#pragma once
// The outside soundboard site's published situations: downloading its situation export (or, when
// it has none, its soundboards page), reading them into a checked list, and the command that
// browses them.
//
//   auto client = build_source_client(site);
//   auto body = fetch_source_file(*client, site, site.origin + "/exports/situations.v1.json",
//                                 kSourceCatalogueLimitBytes, never_cancelled, clock);
//   auto list = parse_source_catalogue(*body, site);     // every sound address checked
//
// The client follows no redirect, connects within 10 s, ends a request after 30 s and names itself
// "Kivo-Daze-Situation-Import/1". A download keeps at most its limit of bytes (a longer body,
// announced or not, fails) and watches a cancel flag every 100 ms on the caller's clock. Nothing
// here is written to disk.
//
// Blocking: the downloads block the calling thread (never the command dispatcher's).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/soundboard/situation_source/situation_site.h"
#include "kivo-base/clock.h"
#include "kivo-base/error.h"
#include "kivo-base/http_client.h"
#include "kivo-base/json_record.h"

namespace kivo::app {

inline constexpr std::uint64_t kSourceCatalogueLimitBytes = 8ull * 1024 * 1024;
inline constexpr std::string_view kSourceUserAgent = "Kivo-Daze-Situation-Import/1";
inline constexpr std::string_view kExportNotFound = "SITUATION_EXPORT_NOT_FOUND";
inline constexpr std::string_view kImportCancelled = "Import cancelled. Your existing pool has been kept.";
inline constexpr std::string_view kSourceConnectionFailed = "Could not start the source connection.";

struct SourceSound {
  std::string id{};
  std::string label{};
  std::string href{};
  std::uint64_t duration = 0;
  std::string rating{};
  std::vector<std::string> warnings{};

  friend bool operator==(const SourceSound&, const SourceSound&) = default;
};

struct SourceSituation {
  std::string id{};
  std::optional<std::string> href{};
  std::string slug{};
  std::string label{};
  std::string description{};
  std::optional<std::string> image{};
  std::optional<std::string> position{};
  bool gaming = false;
  std::vector<SourceSound> choices{};

  friend bool operator==(const SourceSituation&, const SourceSituation&) = default;
};

// The client of the site. Test seams: `connect_to` entries and a CA file.
struct SourceClientOptions {
  std::vector<std::string> connect_to{};
  std::optional<std::string> ca_file{};
};

// Error: kSourceConnectionFailed (also for a site without an origin: nothing is requested).
base::Result<std::shared_ptr<const base::HttpClient>> build_source_client(const SoundboardSite& site,
                                                                          const SourceClientOptions& options = {});

// The body of one address (1 byte to `limit_bytes`), or the download's message. The cancel flag is
// read at once and every 100 ms on `clock`; `deadline`, when given, ends a waiting download the same
// way with `deadline_text`.
struct FetchLimits {
  std::uint64_t limit_bytes = kSourceCatalogueLimitBytes;
  const std::atomic<bool>* cancel = nullptr;
  const base::Clock* clock = nullptr;  // none: the real clock
  std::optional<base::Clock::MonotonicTime> deadline{};
  std::string_view deadline_text{};
};
base::Result<std::string> fetch_source_file(const base::HttpClient& client, const SoundboardSite& site,
                                            const std::string& address, const FetchLimits& limits);

// The checked list, each image normalised, or the message of the first fault.
base::Result<std::vector<SourceSituation>> parse_source_catalogue(std::string_view bytes, const SoundboardSite& site);

// The absolute artwork address of a bare "/assets/situations/…" path or one on the site's origin;
// none for anything else.
std::optional<std::string> normalize_situation_image(std::string_view image, const SoundboardSite& site);

// {"situations":[…]}: every key of every record, in declaration order.
std::string source_catalogue_json(const std::vector<SourceSituation>& situations);

}  // namespace kivo::app

// Read as the site publishes them: unknown keys ignored, objects only.
template <>
struct kivo::base::json::RecordTraits<kivo::app::SourceSound> {
  static constexpr std::string_view kName = "SourceSound";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, false};
  static const FieldTable<kivo::app::SourceSound>& fields();
};

template <>
struct kivo::base::json::RecordTraits<kivo::app::SourceSituation> {
  static constexpr std::string_view kName = "SourceSituation";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, false};
  static const FieldTable<kivo::app::SourceSituation>& fields();
};
