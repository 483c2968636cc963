/*
 * Refreshes the voice catalogue with its artwork and installs voice files, either from that
 * catalogue or from the built-in list of pinned graphs. A refresh is throttled by a "last-attempt"
 * file and stores the manifest last, after the artwork it refers to. Installs fetch just the files
 * whose size or hash differs from the pin, download each under a ".downloading" name, rename it
 * into place and write the verified marker at the end. Installs share one lock and refreshes
 * another; where both are needed, the download lock is taken first. Without a request origin
 * nothing is requested.
 */
#include "app/live/hyperlite/hyperlite_network.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/inference/core_models/download_sources.h"
#include "app/live/hyperlite/hyperlite_storage.h"
#include "kivo-base/files.h"
#include "kivo-base/http_client.h"
#include "kivo-base/json_write.h"
#include "kivo-base/sha256.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

using base::json::Value;

// The budget covers the refresh as a whole, the wait for its lock included, and is checked between
// steps; the request timeout below is capped by what is left of it.
constexpr std::chrono::seconds kRefreshBudget{60};
constexpr std::chrono::seconds kRefreshRequestTimeout{20};
constexpr int kRefreshMaxRedirects = 10;
// Ample for the number kept in that file, as a 64-bit count has at most 20 digits.
constexpr std::uint64_t kLastAttemptReadLimit = 64;
constexpr std::size_t kDigestReadBytes = 65'536;
// The marker content for the built-in voices; a catalogue voice's marker holds its bundle digest
// instead.
constexpr std::string_view kNativeMarkerContent = "beatrice-native-2026-09-04";

// Held for a whole refresh. A second one waits, then reads the "last-attempt" the first has
// written and is throttled by it instead of fetching everything again.
TicketLock catalogue_refresh_lock;

// Unlocks on every return path of the long functions below. It cannot be copied, since two guards
// would unlock twice.
struct TicketGuard {
  explicit TicketGuard(TicketLock& lock) : lock_(lock) { lock_.lock(); }
  TicketGuard(const TicketGuard&) = delete;
  TicketGuard& operator=(const TicketGuard&) = delete;
  ~TicketGuard() { lock_.unlock(); }
  TicketLock& lock_;
};

std::string io_text(const std::error_code& error) { return platform::system_error_text(error.value()); }

std::string storage_error_message(const std::error_code& error) {
  return "[HYPERLITE_STORAGE_UNAVAILABLE] " + io_text(error);
}

// A null clock means the real one, so a caller that sets nothing gets actual time.
const base::Clock& clock_of(const HyperliteNetwork& network) {
  return network.downloads.clock != nullptr ? *network.downloads.clock : base::real_clock();
}

// The text of a client failure as the window sees it.
std::string http_error_text(const base::HttpError& error) { return error.message; }

// Takes digits with at most one leading "+". Anything else, such as a trailing newline, a minus or
// an empty text, gives none, which the refresh treats as no recorded attempt.
std::optional<std::uint64_t> parse_last_attempt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the overflowed value could not be told from a real one.
    // With 1844674407370955161 so far, a next digit 5 gives exactly the 64-bit maximum and passes,
    // while 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// GET with a body limit, following up to ten https redirects.
std::expected<std::string, std::string> fetch_limited_body(const base::HttpClient& client, std::string url,
                                                           std::uint64_t limit, std::chrono::milliseconds timeout) {
  // All state of a request is declared inside the loop, so nothing of a redirect's answer carries
  // over into the next hop. The timeout applies to each hop.
  for (int hop = 0;; ++hop) {
    std::string body;
    bool too_large = false;
    std::optional<std::string> location;
    long status = 0;
    base::HttpRequest request{.method = "GET", .url = url};
    request.timeout = timeout;
    auto done = client.stream(request, {.on_head =
                                            [&](const base::HttpStreamHead& head) {
                                              status = head.status;
                                              // A redirect's body is of no use, so the stream ends
                                              // at the head. The callbacks leave their reason in
                                              // the captured variables, which are examined after
                                              // the stream returns.
                                              if (head.status >= 300 && head.status < 400) {
                                                location = head.header("Location");
                                                return base::StreamStep::kEnd;
                                              }
                                              if (head.status >= 400) return base::StreamStep::kEnd;
                                              // A declared length over the limit is refused before
                                              // any of the body is read.
                                              if (head.content_length && *head.content_length > limit) {
                                                too_large = true;
                                                return base::StreamStep::kEnd;
                                              }
                                              return base::StreamStep::kGoOn;
                                            },
                                        .on_chunk =
                                            [&](std::string_view chunk) {
                                              // Still needed after the length check, since the
                                              // length may be absent or untrue. The limit itself
                                              // is allowed: with a limit of 10 and 8 bytes held, a
                                              // chunk of 2 is taken and one of 3 ends the request.
                                              if (body.size() + chunk.size() > limit) {
                                                too_large = true;
                                                return base::StreamStep::kEnd;
                                              }
                                              body.append(chunk);
                                              return base::StreamStep::kGoOn;
                                            }});
    if (!done) return std::unexpected(http_error_text(done.error()));
    if (too_large) return std::unexpected(std::string(kCatalogueResponseTooLargeText));
    if (status >= 300 && status < 400) {
      // hop counts from 0, so hops 0 to 9 may each follow a redirect and the eleventh request must
      // bring the answer. A redirect without a Location fails as well.
      if (hop >= kRefreshMaxRedirects || !location) {
        return std::unexpected(fmt::format("HTTP status {} without a usable redirect", status));
      }
      // Resolved against the current address, so each hop's Location is read relative to the one
      // that sent it.
      auto next = redirect_target(url, *location, true);
      if (!next) return std::unexpected(fmt::format("HTTP status {} redirects outside https", status));
      url = std::move(*next);
      continue;
    }
    if (status >= 400) return std::unexpected(fmt::format("HTTP status client error ({}) for url ({})", status, url));
    return body;
  }
}

bool file_matches_pin(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size_bytes) {
  // The size is the cheap test and comes first; the whole file is read for its hash only when the
  // size fits. A file that cannot be read counts as not matching and is downloaded again.
  if (!has_file_of_size(path, size_bytes)) return false;
  auto digest = base::sha256_file(path);
  return digest && base::sha256_hex(*digest) == sha256;
}

std::expected<void, std::string> ensure_download_space(const HyperliteNetwork& network,
                                                       const std::filesystem::path& folder, std::uint64_t total,
                                                       std::string_view label) {
  // Nothing to download needs no space, not even the reserve.
  if (total == 0) return {};
  const auto free = network.downloads.free_space ? network.downloads.free_space(folder) : available_disk_space_for(folder);
  // When the free space cannot be determined the download goes ahead; a real shortage then shows
  // up as a failed write.
  if (!free) return {};
  // Saturates at the maximum instead of wrapping, as a wrapped sum would be small and let an
  // enormous download pass the check.
  const std::uint64_t required =
      total > std::numeric_limits<std::uint64_t>::max() - kDownloadReserveBytes ? std::numeric_limits<std::uint64_t>::max()
                                                                                : total + kDownloadReserveBytes;
  if (*free >= required) return {};
  return std::unexpected(
      "[" + std::string(download_failure_code(DownloadFailureKind::DiskFull)) + "] " +
      download_error_message(DownloadFailureKind::DiskFull, label,
                             fmt::format("{} bytes available; {} required for all missing models", *free, required)));
}

std::expected<void, std::string> write_plain(const std::filesystem::path& path, std::string_view bytes) {
  auto written = base::write_file_atomic(path, bytes, 0644);
  if (!written) return std::unexpected(io_text(written.error().error));
  return {};
}

// A missing host: nothing was requested and nothing written.
std::string no_host_text(std::string_view name) {
  return download_not_set_up_text(name, "Choose a voice that is already installed instead.");
}

}  // namespace

// Taken for the whole of each install. The ".downloading" names are fixed for each file, so two
// installs at once would write into the same temporary file.
TicketLock FAST_VOICE_DOWNLOAD_LOCK;

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  // The temporary file is named after its target: "manifest.json" gives the prefix "manifest." and
  // "last-attempt" gives "last-attempt.".
  const std::string prefix = target.stem().string() + ".";
  base::AtomicWriteOptions options;
  options.temporary_prefix = prefix;
  auto written = base::write_file_atomic(target, bytes, options);
  if (!written) return std::unexpected(io_text(written.error().error));
  return {};
}

std::expected<bool, std::string> refresh_catalogue_from_network(const platform::Paths& paths,
                                                                std::string_view download_origin,
                                                                const HyperliteNetwork& network) {
  const auto folder = beatrice_catalogue_dir(paths);
  if (!folder) return std::unexpected(folder.error());
  const base::Clock& clock = clock_of(network);
  // Fixed before the lock is taken, so time spent waiting for another refresh counts against this
  // one; the check after the lock catches a wait that used it all up.
  const auto deadline = clock.now_monotonic() + kRefreshBudget;
  const auto spent = [&] { return clock.now_monotonic() >= deadline; };
  const auto timed_out = [] { return std::unexpected(std::string(kCatalogueRefreshTimedOutText)); };
  TicketGuard lock(catalogue_refresh_lock);
  if (spent()) return timed_out();
  // Without a configured host nothing is requested and the throttle's record is not touched.
  if (!network.request_origin) return std::unexpected(std::string(kCatalogueRefreshNotSetUpText));

  std::error_code error;
  base::create_own_folders(*folder / "art", error);
  if (error) return std::unexpected(io_text(error));
  const auto since_epoch = clock.now_wall().time_since_epoch();
  // A negative count would become a huge number in the unsigned cast below, so it is refused
  // first.
  if (since_epoch.count() < 0) return std::unexpected(std::string("system time is before the Unix epoch"));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  if (auto text = base::read_file_capped(*folder / "last-attempt", kLastAttemptReadLimit)) {
    if (const auto last = parse_last_attempt(*text)) {
      // A value more than a day ahead (a clock that ran fast once) does not hold refreshes back.
      const bool far_ahead = *last > now && *last - now > kRefreshIntervalSeconds;
      // Both values are unsigned, so the subtraction is done in the direction that cannot wrap. A
      // record slightly ahead of the clock counts as 0 seconds old: with now 1000 and last 1500
      // the refresh is still held back.
      const std::uint64_t since = *last > now ? 0 : now - *last;
      if (!far_ahead && since < kRefreshIntervalSeconds) return false;
    }
  }
  // Written before the first request, so a refresh that fails later also counts as an attempt and
  // the next one waits out the interval.
  if (auto written = write_file_atomically(*folder / "last-attempt", std::to_string(now)); !written) {
    return std::unexpected(written.error());
  }
  const std::string& origin = *network.request_origin;
  const base::HttpClient client(network.downloads.http);
  const auto request_timeout = [&] {
    // What is left may be zero or negative by now, hence the floor of 1 millisecond. With 50 of
    // the 60 seconds used a request gets 10 seconds; with 5 used it gets the full 20.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now_monotonic());
    return std::max(std::chrono::milliseconds(1), std::min<std::chrono::milliseconds>(left, kRefreshRequestTimeout));
  };
  auto body = fetch_limited_body(client, origin + std::string(kCatalogueRemotePath),
                                 kCatalogueDocumentLimitBytes, request_timeout());
  // Asked before the body's own error, so a request cut short by the end of the budget is reported
  // as a refresh timeout and not as a network failure.
  if (spent()) return timed_out();
  if (!body) return std::unexpected(body.error());
  // The document must parse before any artwork is fetched, so a broken one costs a single request
  // and leaves the stored catalogue alone.
  auto catalogue = parse_beatrice_catalogue(*body, download_origin);
  if (!catalogue) return std::unexpected(catalogue.error());
  for (const Voice& voice : catalogue->voices) {
    const Presentation& presentation = voice.presentation;
    // Such artwork is named by a scheme of its own and not by an address, so there is nothing to
    // fetch.
    if (presentation.image.starts_with("bundled:")) continue;
    // Artwork already stored is skipped, so a refresh that stopped halfway is continued by a later
    // one and does not start over.
    if (find_cached_artwork(*folder, presentation)) continue;
    auto art = fetch_limited_body(client, presentation.image, kArtworkLimitBytes, request_timeout());
    if (spent()) return timed_out();
    if (!art) return std::unexpected(art.error());
    if (!presentation.image_sha256) return std::unexpected(std::string("Missing artwork hash"));
    // The hash also becomes the file name below, so the bytes must match it before they are stored
    // under it.
    if (base::sha256_hex(base::sha256(*art)) != *presentation.image_sha256) {
      return std::unexpected(std::string("Invalid Beatrice artwork"));
    }
    // The extension comes from the bytes and not from the address; content of no recognised type
    // is refused even though its hash fits.
    const auto type = sniff_artwork_type(*art);
    if (!type) return std::unexpected(std::string("Invalid Beatrice artwork"));
    if (auto written =
            write_file_atomically(*folder / "art" / (*presentation.image_sha256 + "." + std::string(*type)), *art);
        !written) {
      return std::unexpected(written.error());
    }
  }
  if (spent()) return timed_out();
  // The manifest goes last and as the bytes that were received. Until this write the former one
  // stays in force, so a refresh that fails earlier does not leave a catalogue whose artwork is
  // absent.
  if (auto written = write_file_atomically(*folder / "manifest.json", *body); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

// The caller must hold FAST_VOICE_DOWNLOAD_LOCK, as both callers here do, and must keep the voice
// alive: the list of missing files points into its artifacts.
std::expected<void, std::string> install_catalogue_voice(const platform::Paths& paths, const HyperliteNetwork& network,
                                                         const Voice& voice) {
  // Comes before the host check, so a voice that is already installed succeeds with no host
  // configured.
  if (resolve_hyperlite_voice_dir(paths, voice, network.pins)) return {};
  const auto catalogue = beatrice_catalogue_dir(paths);
  if (!catalogue) return std::unexpected(catalogue.error());
  const std::filesystem::path target = catalogue_voice_dir(*catalogue, voice);
  if (!network.request_origin) return std::unexpected(no_host_text(voice.name));
  std::error_code error;
  base::create_own_folders(target, error);
  if (error) return std::unexpected(io_text(error));

  std::vector<const Artifact*> missing;
  std::uint64_t total = 0;
  for (const Artifact& artifact : voice.artifacts) {
    // Files left by an interrupted install are checked by hash and kept when they match, so a
    // retry fetches just the rest.
    if (file_matches_pin(target / artifact.filename, artifact.sha256, artifact.size_bytes)) continue;
    missing.push_back(&artifact);
    total += artifact.size_bytes;
  }
  if (auto space = ensure_download_space(network, target, total, "Hyperlite voice"); !space) return space;
  auto client = download_http_client(network.downloads);
  if (!client) return std::unexpected(client.error());
  // The bytes of the files already finished, so progress runs over the whole set: with files of 10
  // and 30 bytes the second one starts at 10 of 40. Files that were kept are in neither number.
  std::uint64_t before = 0;
  for (const Artifact* artifact : missing) {
    const std::filesystem::path temporary = target / (artifact->filename + ".downloading");
    DownloadRequest request{.url = artifact->url,
                            .temporary_path = temporary,
                            .display_name = voice.name,
                            .expected_size = artifact->size_bytes,
                            .expected_sha256 = artifact->sha256,
                            .progress = HyperliteProgress{voice.id, before, total}};
    if (auto done = download_file_with_progress(network.downloads, *client, request); !done) {
      return std::unexpected(done.error());
    }
    before = before > std::numeric_limits<std::uint64_t>::max() - artifact->size_bytes
                 ? std::numeric_limits<std::uint64_t>::max()
                 : before + artifact->size_bytes;
    // Reached after the download reported success against the expected size and hash. The rename
    // stays within one folder, so it replaces an older file in one step and a reader does not meet
    // a partial one.
    std::filesystem::rename(temporary, target / artifact->filename, error);
    if (error) return std::unexpected(io_text(error));
  }
  const std::string manifest = base::json::write_pretty(voice.bundle);
  if (auto written = write_plain(target / "manifest.json.downloading", manifest); !written) return written;
  std::filesystem::rename(target / "manifest.json.downloading", target / "manifest.json", error);
  if (error) return std::unexpected(io_text(error));
  // The marker is the last write: an install that stops earlier does not get as far as declaring
  // the voice verified. Its content is the digest of this voice's bundle, which ties it to these
  // exact files.
  return write_plain(target / std::string(kVerifiedMarkerName), bundle_digest(voice));
}

std::expected<void, std::string> download_hyperlite_voice(const platform::Paths& paths, std::string_view download_origin,
                                                          const HyperliteNetwork& network, std::string_view voice_id) {
  // Looked up before the lock is taken, so an unknown id is refused without waiting for a running
  // download.
  const Catalogue catalogue = load_beatrice_catalogue(beatrice_catalogue_dir(paths), download_origin);
  const Voice* voice = find_catalogue_voice(catalogue, voice_id);
  if (voice == nullptr) {
    return std::unexpected(std::string("[HYPERLITE_VOICE_UNKNOWN] That Hyperlite voice is not available"));
  }
  TicketGuard lock(FAST_VOICE_DOWNLOAD_LOCK);
  return install_catalogue_voice(paths, network, *voice);
}

std::expected<void, std::string> prepare_onboarding_voice_models(const platform::Paths& paths,
                                                                 std::string_view download_origin,
                                                                 const HyperliteNetwork& network) {
  static constexpr std::string_view kOnboardingVoices[] = {"goth_mommy", "gojo"};
  // The refresh below takes its own lock while this one is held. Code that took the two in the
  // opposite order could deadlock with this function.
  TicketGuard lock(FAST_VOICE_DOWNLOAD_LOCK);
  Catalogue catalogue = load_beatrice_catalogue(beatrice_catalogue_dir(paths), download_origin);
  if (!network.request_origin) {
    // With no host the step still succeeds when both voices are already on disk; if either is
    // absent the answer is the "not set up" text.
    const bool installed = std::all_of(std::begin(kOnboardingVoices), std::end(kOnboardingVoices), [&](std::string_view id) {
      const Voice* voice = find_catalogue_voice(catalogue, id);
      return voice != nullptr && resolve_hyperlite_voice_dir(paths, *voice, network.pins).has_value();
    });
    if (installed) return {};
    return std::unexpected(download_not_set_up_text(
        "The onboarding voices", "Use an AI voice file of your own (.onnx or .pth) or skip this step instead."));
  }
  const bool complete = std::all_of(std::begin(kOnboardingVoices), std::end(kOnboardingVoices),
                                    [&](std::string_view id) { return find_catalogue_voice(catalogue, id) != nullptr; });
  if (!complete) {
    // Refreshing is needed just when the stored catalogue lacks one of the voices. A throttled
    // refresh returns false, which is no error here: the catalogue is read again unchanged and the
    // loop below reports the voice that is still absent.
    if (auto refreshed = refresh_catalogue_from_network(paths, download_origin, network); !refreshed) {
      return std::unexpected(refreshed.error());
    }
    catalogue = load_beatrice_catalogue(beatrice_catalogue_dir(paths), download_origin);
  }
  for (const std::string_view id : kOnboardingVoices) {
    // Searched again after the possible reload, because assigning the catalogue invalidates
    // pointers into the old one.
    const Voice* voice = find_catalogue_voice(catalogue, id);
    if (voice == nullptr) {
      return std::unexpected(fmt::format("[HYPERLITE_VOICE_UNKNOWN] Onboarding voice {} is unavailable", id));
    }
    // Voices are installed one after another, so when the second fails the first stays installed
    // and a retry passes over it.
    if (auto installed = install_catalogue_voice(paths, network, *voice); !installed) return installed;
  }
  return {};
}

std::expected<void, std::string> download_hyperlite_models(const platform::Paths& paths,
                                                           const HyperliteNetwork& network) {
  TicketGuard lock(FAST_VOICE_DOWNLOAD_LOCK);
  const auto pack = native_pack_dir(paths);
  if (!pack) return std::unexpected(pack.error());
  std::vector<const NativeGraphPin*> missing;
  std::uint64_t total = 0;
  for (const NativeGraphPin& pin : network.pins) {
    const auto path = *pack / std::string(pin.voice_id) / std::string(pin.file);
    // Judged by hash here, so a graph of the right size with wrong content is fetched again as
    // well.
    if (file_matches_pin(path, pin.sha256, pin.size_bytes)) continue;
    missing.push_back(&pin);
    total += pin.size_bytes;
  }
  std::error_code error;
  // A voice with a missing graph is no longer verified, whether or not its download can start.
  const auto unmark_touched = [&]() -> std::expected<void, std::string> {
    for (const NativeVoiceInfo& info : native_voice_infos()) {
      const bool touched = std::any_of(missing.begin(), missing.end(),
                                       [&](const NativeGraphPin* pin) { return pin->voice_id == info.id; });
      if (!touched) continue;
      std::filesystem::remove(*pack / std::string(info.id) / std::string(kVerifiedMarkerName), error);
      if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(storage_error_message(error));
    }
    return {};
  };
  // When nothing is missing no host is needed, and the function goes on to rewrite the manifests
  // and markers.
  if (!missing.empty() && !network.request_origin) {
    if (auto unmarked = unmark_touched(); !unmarked) return unmarked;
    return std::unexpected(no_host_text("The Hyperlite voice pack"));
  }
  base::create_own_folders(*pack, error);
  if (error) return std::unexpected(storage_error_message(error));
  if (auto space = ensure_download_space(network, *pack, total, "Hyperlite voice pack"); !space) return space;
  // The markers go before the first graph is replaced, so a download that stops partway does not
  // leave a changed folder marked as verified.
  if (auto unmarked = unmark_touched(); !unmarked) return unmarked;
  auto client = download_http_client(network.downloads);
  if (!client) return std::unexpected(client.error());
  std::uint32_t index = 0;
  for (const NativeGraphPin* pin : missing) {
    // Raised before use, so progress counts from 1: the second of five missing files reports 2 of
    // 5.
    ++index;
    const auto folder = *pack / std::string(pin->voice_id);
    base::create_own_folders(folder, error);
    if (error) return std::unexpected(storage_error_message(error));
    const std::string label = fmt::format("{} Hyperlite {}", pin->voice_id, pin->file);
    const auto temporary = folder / (std::string(pin->file) + ".downloading");
    DownloadRequest request{.url = *network.request_origin + "/models/hyperlite/" + std::string(kNativeArtifactSet) +
                                   "/" + std::string(pin->voice_id) + "/" + std::string(pin->file),
                            .temporary_path = temporary,
                            .display_name = label,
                            .expected_size = pin->size_bytes,
                            .expected_sha256 = std::string(pin->sha256),
                            .progress = ModelSetProgress{index, static_cast<std::uint32_t>(missing.size())}};
    if (auto done = download_file_with_progress(network.downloads, *client, request); !done) {
      return std::unexpected(done.error());
    }
    std::filesystem::rename(temporary, folder / std::string(pin->file), error);
    if (error) return std::unexpected(storage_error_message(error));
  }
  // Covers every built-in voice, including those that had nothing missing, so manifests and
  // markers are renewed even when no file was downloaded.
  for (const NativeVoiceInfo& info : native_voice_infos()) {
    for (const NativeGraphPin& pin : network.pins) {
      // A last look at the sizes alone, without hashing again. A voice that fails it stops the
      // loop: those before it are already marked, those after it are not.
      if (pin.voice_id == info.id && !has_pinned_size(*pack, pin)) {
        return std::unexpected(fmt::format("[HYPERLITE_MODEL_MISSING] {} did not finish downloading", info.display_name));
      }
    }
    const auto folder = *pack / std::string(info.id);
    base::create_own_folders(folder, error);
    if (error) return std::unexpected(storage_error_message(error));
    // Like write_plain, but with the storage code in front of the system's text, as for the other
    // disk errors of this function.
    const auto store = [&](const std::string& name, std::string_view bytes) -> std::expected<void, std::string> {
      auto written = base::write_file_atomic(folder / name, bytes, 0644);
      if (!written) return std::unexpected(storage_error_message(written.error().error));
      return {};
    };
    if (auto written = store("manifest.json", builtin_bundle_manifest_text(info.id, network.pins)); !written) return written;
    // The marker follows the manifest, so a failed manifest write leaves the voice unmarked.
    if (auto written = store(std::string(kVerifiedMarkerName), kNativeMarkerContent); !written) return written;
  }
  return {};
}

std::expected<Value, std::string> check_hyperlite_models_status(const platform::Paths& paths,
                                                                const HyperliteNetwork& network) {
  const auto pack = native_pack_dir(paths);
  if (!pack) return std::unexpected(pack.error());
  bool ready = true;
  for (const NativeVoiceInfo& info : native_voice_infos()) {
    // One voice that is not installed settles the answer for the whole pack, so the search stops
    // there.
    if (!installed_native_voice_dir(paths, info.id, network.pins)) {
      ready = false;
      break;
    }
  }
  std::uint64_t missing = 0;
  if (!ready) {
    for (const NativeGraphPin& pin : network.pins) {
      // Counts by size alone, which keeps the status quick but makes it an estimate: a graph of
      // the right size with wrong content adds nothing here, though the download would fetch it.
      // So ready can be false with 0 bytes to fetch.
      if (!has_pinned_size(*pack, pin)) missing += pin.size_bytes;
    }
  }
  const auto free = network.downloads.free_space ? network.downloads.free_space(*pack) : available_disk_space_for(*pack);
  Value capacity = Value::object();
  if (missing > 0) {
    const std::uint64_t required = missing + kDownloadReserveBytes;
    capacity["requiredBytes"] = required;
    // Unknown free space leaves both this and "sufficient" as a default Value, so the window can
    // tell "not known" from "not enough". The download itself goes ahead in that case.
    capacity["availableBytes"] = free ? Value(*free) : Value();
    capacity["reserveBytes"] = kDownloadReserveBytes;
    capacity["sufficient"] = free ? Value(*free >= required) : Value();
  } else {
    // With nothing to fetch not even the reserve is required, so "sufficient" is true even when
    // the free space is unknown.
    capacity["requiredBytes"] = 0u;
    capacity["availableBytes"] = free ? Value(*free) : Value();
    capacity["reserveBytes"] = kDownloadReserveBytes;
    capacity["sufficient"] = true;
  }
  Value status = Value::object();
  status["ready"] = ready;
  status["artifactSet"] = std::string(kNativeArtifactSet);
  status["modelsDir"] = pack->string();
  status["totalDownloadSize"] = missing;
  status["downloadCapacity"] = std::move(capacity);
  return status;
}

}  // namespace kivo::app
