/*
 * Downloads the situation catalogue of an outside soundboard site and turns it into records whose
 * ids, labels and sound addresses have been checked. fetch_source_file streams a body under a byte
 * limit while a second thread watches the cancel flag and the deadline; the first failure noted by
 * either side is the one reported. parse_source_catalogue finds the JSON directly or inside an
 * HTML page, brings both accepted layouts to the same records and passes them to check_catalogue.
 * The field tables at the end drive that reading, and source_catalogue_json writes a list out
 * again.
 */
#include "app/soundboard/situation_source/source_catalogue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/soundboard/situation_source/source_audio_address.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

namespace json = base::json;

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kRequestTimeout{30'000};
constexpr std::chrono::milliseconds kCancelPoll{100};
// For board data both count limits are applied twice: in expand_board_data before choices are
// copied, and again in check_catalogue. The layout without a version meets them in check_catalogue
// alone.
constexpr std::size_t kMaxSituations = 1000;
constexpr std::size_t kMaxChoices = 500;
// The input is held to 8 MiB, but expansion copies a sound once per reference, so a small document
// could still grow very large. This caps the summed compact JSON size of the copies: a 1 MiB sound
// may be referenced 32 times, and the 33rd reference fails.
constexpr std::uint64_t kMaxExpandedSoundBytes = 32ull * 1024 * 1024;
constexpr std::string_view kArtworkPrefix = "/assets/situations/";

// The ranges are spelled out, so the answer covers ASCII alone and does not depend on the locale;
// the bytes of a multi-byte UTF-8 character fail.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// With the four-byte prefixes used here, the minimum of 5 asks for at least one byte after the
// prefix: "sit_" fails and "sit_1" passes. The prefixes consist of word bytes themselves, so one
// test can cover the whole id.
bool is_source_id(std::string_view id, std::string_view prefix) {
  return id.size() >= 5 && id.size() <= 100 && id.starts_with(prefix) && std::all_of(id.begin(), id.end(), is_word_byte);
}

// Unlike an id, a slug may hold "-" but not "_", so is_word_byte does not serve here.
bool is_slug(std::string_view slug) {
  return !slug.empty() && slug.size() <= 160 && std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The limit counts bytes as received, outer white space included. Trimming serves the test alone:
// a label of spaces fails, while one with spaces around a word passes and keeps them.
bool is_label(std::string_view label, std::size_t max_bytes) {
  return label.size() <= max_bytes && !base::unicode::trim_white_space(label).empty();
}

std::string format_changed(const SoundboardSite& site) { return fmt::format("The {} catalogue format has changed.", site.name); }

// The JSON text of the page's data element, or the page's message.
base::Result<std::string_view> data_element_text(std::string_view page) {
  constexpr std::string_view kOpen = "<script";
  std::size_t at = page.find(kOpen);
  if (at == std::string_view::npos) return base::fail("The source page no longer contains situation data.");
  while (at != std::string_view::npos) {
    // A part runs from one "<script" to just before the next, so the closing tag looked for below
    // has to belong to this element and not to a later one.
    const std::size_t next = page.find(kOpen, at + kOpen.size());
    const std::string_view part = page.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    // Advance before the tests, because each continue below relies on `at` already standing at the
    // next element.
    at = next;
    const std::size_t tag_end = part.find('>');
    if (tag_end == std::string_view::npos) continue;
    const auto tokens = base::unicode::split_white_space(part.substr(0, tag_end));
    // The attribute must be a whole token, bare or with a value, so "data-board-data-old" does not
    // match.
    const bool marked = std::any_of(tokens.begin(), tokens.end(), [](std::string_view token) {
      return token == "data-board-data" || token.starts_with("data-board-data=");
    });
    if (!marked) continue;
    const std::string_view content = part.substr(tag_end + 1);
    const std::size_t close = content.find("</script>");
    if (close == std::string_view::npos) return base::fail("Incomplete situation data element.");
    // The first marked element decides and later ones are not looked at. The result is a view into
    // `page`, whose bytes must outlive it.
    return content.substr(0, close);
  }
  return base::fail("The source page no longer contains situation data.");
}

// The public board data's situations with their choices filled in from `sounds`; none when the data
// does not have that form.
std::optional<json::Value> expand_board_data(const json::Value& data) {
  const auto sounds = data.find("sounds");
  const auto situations = data.find("situations");
  if (sounds == data.end() || !sounds->is_object() || situations == data.end() || !situations->is_array()) return std::nullopt;
  if (situations->empty() || situations->size() > kMaxSituations) return std::nullopt;
  std::uint64_t total_bytes = 0;
  json::Value expanded = json::Value::array();
  for (const json::Value& situation : *situations) {
    // Existing choices are refused because the assignment further down would silently overwrite
    // them.
    if (!situation.is_object() || situation.contains("choices")) return std::nullopt;
    const auto ids = situation.find("choiceIds");
    if (ids == situation.end() || !ids->is_array() || ids->size() > kMaxChoices) return std::nullopt;
    json::Value choices = json::Value::array();
    for (const json::Value& reference : *ids) {
      if (!reference.is_string()) return std::nullopt;
      const auto sound = sounds->find(reference.get<std::string>());
      if (sound == sounds->end()) return std::nullopt;
      // Counted for each reference and before the copy is made, so growth stops at the limit
      // instead of being noticed afterwards.
      total_bytes += json::write_compact(*sound).size();
      if (total_bytes > kMaxExpandedSoundBytes || !sound->is_object()) return std::nullopt;
      // The key in `sounds` identifies the sound. The sound's own id may be absent, but if present
      // it must be a string equal to that key; the copy gets the key as its id either way.
      if (const auto id = sound->find("id"); id != sound->end() && (!id->is_string() || *id != reference)) return std::nullopt;
      json::Value choice = *sound;
      choice["id"] = reference;
      choices.push_back(std::move(choice));
    }
    json::Value filled = situation;
    filled["choices"] = std::move(choices);
    expanded.push_back(std::move(filled));
  }
  return expanded;
}

// Changes the list as well as checking it: an image is replaced by its normalised address or
// dropped, so an unusable picture does not fail the catalogue. On an error the images of earlier
// situations are already rewritten, which is why the list has to be discarded then, as
// parse_source_catalogue does.
base::Result<void> check_catalogue(std::vector<SourceSituation>& situations, const SoundboardSite& site) {
  if (situations.empty() || situations.size() > kMaxSituations) return base::fail("Invalid situation catalogue size.");
  std::unordered_set<std::string> situation_ids;
  for (SourceSituation& situation : situations) {
    // insert runs only once the id has the right form, and its `second` is false for an id already
    // seen, so a duplicate makes the whole test false.
    const bool valid = is_source_id(situation.id, "sit_") && situation_ids.insert(situation.id).second &&
                       (!situation.href || situation.href->size() <= 2048) && is_slug(situation.slug) &&
                       is_label(situation.label, 512) && situation.description.size() <= 8192 &&
                       situation.choices.size() <= kMaxChoices;
    if (!valid) return base::fail("Invalid source situation metadata.");
    if (situation.image) situation.image = normalize_situation_image(*situation.image, site);
    // A fresh set for each situation: a sound id may recur in different situations, but not twice
    // in one.
    std::unordered_set<std::string> sound_ids;
    for (const SourceSound& sound : situation.choices) {
      const bool sound_valid =
          is_source_id(sound.id, "snd_") && sound_ids.insert(sound.id).second && is_label(sound.label, 1024) &&
          sound.warnings.size() <= 32 &&
          std::all_of(sound.warnings.begin(), sound.warnings.end(), [](const std::string& w) { return w.size() <= 120; });
      if (!sound_valid) return base::fail("Invalid source sound metadata.");
      // Only the verdict is used; href stays as received, and the parsed revision and extension
      // are discarded.
      if (auto address = parse_source_audio_address(sound.href, site); !address) return std::unexpected(std::move(address.error()));
    }
  }
  return {};
}

// The caller has already written the key, so an absent value must still produce something, or the
// JSON would be broken.
void write_optional(json::TextWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

// What one download came to, set by whichever branch finished first.
struct FetchOutcome {
  std::mutex mutex;
  // Guarded by `mutex`. No value means that no branch has objected so far, which is not yet
  // success: the stream's own result and the body are looked at as well.
  std::optional<std::string> failure;
};

}  // namespace

base::Result<std::shared_ptr<const base::HttpClient>> build_source_client(const SoundboardSite& site,
                                                                          const SourceClientOptions& options) {
  if (!site.has_origin()) return base::fail(std::string(kSourceConnectionFailed));
  base::HttpClientOptions client_options;
  client_options.connect_to = options.connect_to;
  client_options.ca_file = options.ca_file;
  client_options.user_agent = std::string(kSourceUserAgent);
  return std::make_shared<const base::HttpClient>(std::move(client_options));
}

base::Result<std::string> fetch_source_file(const base::HttpClient& client, const SoundboardSite& site,
                                            const std::string& address, const FetchLimits& limits) {
  const base::Clock& clock = limits.clock != nullptr ? *limits.clock : base::real_clock();
  const auto cancelled = [&] { return limits.cancel != nullptr && limits.cancel->load(); };
  // Looked at before a thread or request exists, so a flag that is already set costs no
  // connection.
  if (cancelled()) return base::fail(std::string(kImportCancelled));

  // Both are declared before the watcher because locals are destroyed in reverse order: if
  // streaming throws, the jthread is stopped and joined while the state it refers to still exists.
  std::stop_source request_stop;
  FetchOutcome outcome;
  // Called from the watcher thread and from the stream callbacks, hence the lock. The first text
  // stays: a deadline that passes after a 404 was noted does not change the message.
  const auto settle = [&](std::string text) {
    std::lock_guard hold(outcome.mutex);
    if (!outcome.failure) outcome.failure = std::move(text);
  };
  // The watcher ends the exchange through the request's stop token when the flag is set or the
  // deadline passes; it looks at once and then every 100 ms on the caller's clock.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The flag is tested before the deadline, so when both apply the cancellation text is
      // reported.
      if (cancelled()) {
        settle(std::string(kImportCancelled));
        request_stop.request_stop();
        return;
      }
      if (limits.deadline && clock.now_monotonic() >= *limits.deadline) {
        settle(std::string(limits.deadline_text));
        request_stop.request_stop();
        return;
      }
      base::sleep_until(clock, clock.now_monotonic() + kCancelPoll, stop);
    }
  });

  base::HttpRequest request;
  request.url = address;
  request.connect_timeout = kConnectTimeout;
  request.timeout = kRequestTimeout;
  request.cancel = request_stop.get_token();
  // A 404 for the export gets a marker text of its own, which lets a caller tell a site without an
  // export from one whose file is unavailable. A 404 for other addresses falls to the general 4xx
  // and 5xx message.
  const bool is_export = address == site.origin + "/exports/situations.v1.json";
  bool head_seen = false;
  std::string body;
  auto streamed = client.stream(
      request, {.on_head =
                    [&](const base::HttpStreamHead& head) {
                      head_seen = true;
                      if (is_export && head.status == 404) {
                        settle(std::string(kExportNotFound));
                      } else if (head.status >= 400 && head.status <= 599) {
                        settle("A source file is unavailable. Your existing pool has been kept.");
                      } else if (head.status >= 300 && head.status <= 399) {
                        settle("The source redirected to an unsupported address.");
                      } else if (head.content_length && *head.content_length > limits.limit_bytes) {
                        // An announced length is refused before the body is read. The length may
                        // be missing, so on_chunk also counts what really arrives.
                        settle("The source file exceeds the download limit.");
                      } else {
                        return base::StreamStep::kGoOn;
                      }
                      return base::StreamStep::kEnd;
                    },
                .on_chunk =
                    [&](std::string_view chunk) {
                      // Tested before appending, so the body stays within the limit: with a limit
                      // of 10 and 8 bytes held, a chunk of 2 is kept and one of 3 ends the
                      // download.
                      if (body.size() + chunk.size() > limits.limit_bytes) {
                        settle("The source file exceeds the download limit.");
                        return base::StreamStep::kEnd;
                      }
                      body.append(chunk);
                      return base::StreamStep::kGoOn;
                    }});
  // Stop and join before reading the outcome, so that the watcher can no longer add a failure. If
  // it saw the flag before this point, even a complete body is reported as cancelled.
  watcher.request_stop();
  watcher.join();
  std::lock_guard hold(outcome.mutex);
  // Looked at before `streamed`: when a callback or the stop token ended the exchange, the noted
  // reason must not be replaced by a general connection message.
  if (outcome.failure) return base::fail(std::move(*outcome.failure));
  if (!streamed) {
    if (!head_seen) return base::fail(fmt::format("Could not connect to {}. Try again when you are online.", site.name));
    return base::fail("The source download was interrupted.");
  }
  if (body.empty()) return base::fail("The source file is empty.");
  return body;
}

base::Result<std::vector<SourceSituation>> parse_source_catalogue(std::string_view bytes, const SoundboardSite& site) {
  if (bytes.size() > kSourceCatalogueLimitBytes) return base::fail("The situation catalogue is too large.");
  if (!base::is_valid_utf8(bytes)) return base::fail("The source catalogue is not UTF-8.");
  std::string_view text = bytes;
  const std::string_view trimmed = base::unicode::trim_white_space(bytes);
  // A leading "{" marks JSON; anything else, a JSON array included, is searched for the page's
  // data element.
  if (!trimmed.starts_with('{')) {
    auto element = data_element_text(bytes);
    if (!element) return std::unexpected(std::move(element.error()));
    text = *element;
  }
  auto value = json::parse(text);
  if (!value) return base::fail(format_changed(site));
  std::expected<std::vector<SourceSituation>, std::string> situations;
  // Data with a version must carry the unsigned number 2 and no schemaVersion, so 1 and the string
  // "2" fail; its situations name their sounds by id and need expanding. Data without a version
  // holds the choices in place and is read directly.
  if (value->is_object() && value->contains("version")) {
    const json::Value& version = (*value)["version"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 2 || value->contains("schemaVersion")) {
      return base::fail(format_changed(site));
    }
    auto expanded = expand_board_data(*value);
    if (!expanded) return base::fail(format_changed(site));
    situations = json::read_value<std::vector<SourceSituation>>(*expanded);
  } else {
    if (!value->is_object() || !value->contains("situations")) return base::fail(format_changed(site));
    situations = json::read_value<std::vector<SourceSituation>>((*value)["situations"]);
  }
  // The reader's own error is dropped here in favour of the single message about a changed format.
  if (!situations) return base::fail(format_changed(site));
  if (auto checked = check_catalogue(*situations, site); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*situations);
}

std::optional<std::string> normalize_situation_image(std::string_view image, const SoundboardSite& site) {
  std::string_view path = image;
  // Only the leading origin is cut off, and the rest must then start with the artwork prefix. A
  // longer host that merely begins with the origin leaves a remainder that fails that test.
  if (site.has_origin() && image.starts_with(site.origin)) path.remove_prefix(site.origin.size());
  // The prefix has 19 bytes, so 20 to 179 leaves a name of 1 to 160 bytes.
  if (!path.starts_with(kArtworkPrefix) || path.size() < 20 || path.size() > 179) return std::nullopt;
  const std::string_view name = path.substr(kArtworkPrefix.size());
  // No "/", "%" or "?" gets through, so the name is one file directly under the prefix, without an
  // escape or a query.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) { return is_word_byte(c) || c == '-' || c == '.'; });
  if (!plain || !(name.ends_with(".webp") || name.ends_with(".png"))) return std::nullopt;
  return site.origin + std::string(path);
}

// Checks nothing itself. The output has "situations" and no "version", so it is the layout that
// parse_source_catalogue reads without expansion.
std::string source_catalogue_json(const std::vector<SourceSituation>& situations) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("situations");
  out.begin_array();
  for (const SourceSituation& situation : situations) {
    out.begin_object();
    out.key("id");
    out.string(situation.id);
    out.key("href");
    write_optional(out, situation.href);
    out.key("slug");
    out.string(situation.slug);
    out.key("label");
    out.string(situation.label);
    out.key("description");
    out.string(situation.description);
    out.key("image");
    write_optional(out, situation.image);
    out.key("position");
    write_optional(out, situation.position);
    out.key("gaming");
    out.boolean(situation.gaming);
    out.key("choices");
    out.begin_array();
    for (const SourceSound& sound : situation.choices) {
      out.begin_object();
      out.key("id");
      out.string(sound.id);
      out.key("label");
      out.string(sound.label);
      out.key("href");
      out.string(sound.href);
      out.key("duration");
      out.unsigned_integer(sound.duration);
      out.key("rating");
      out.string(sound.rating);
      out.key("warnings");
      out.begin_array();
      for (const std::string& warning : sound.warnings) out.string(warning);
      out.end_array();
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace kivo::app

namespace kivo::base::json {

// The table is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid. rating and warnings are given with an empty default; the other fields
// have none.
const FieldTable<app::SourceSound>& RecordTraits<app::SourceSound>::fields() {
  static const FieldTable<app::SourceSound> table{
      field("id", &app::SourceSound::id),     field("label", &app::SourceSound::label),
      field("href", &app::SourceSound::href), field("duration", &app::SourceSound::duration),
      field("rating", &app::SourceSound::rating, std::string()),
      field("warnings", &app::SourceSound::warnings, std::vector<std::string>())};
  return table;
}

// href, image, position and gaming are given with a default. description has none, although
// check_catalogue accepts an empty one.
const FieldTable<app::SourceSituation>& RecordTraits<app::SourceSituation>::fields() {
  static const FieldTable<app::SourceSituation> table{
      field("id", &app::SourceSituation::id),
      field("href", &app::SourceSituation::href, std::optional<std::string>()),
      field("slug", &app::SourceSituation::slug),
      field("label", &app::SourceSituation::label),
      field("description", &app::SourceSituation::description),
      field("image", &app::SourceSituation::image, std::optional<std::string>()),
      field("position", &app::SourceSituation::position, std::optional<std::string>()),
      field("gaming", &app::SourceSituation::gaming, false),
      field("choices", &app::SourceSituation::choices)};
  return table;
}

}  // namespace kivo::base::json
