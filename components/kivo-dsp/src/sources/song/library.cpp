/*
 * Keeps the songs the program can play in a mutex-guarded map from id to document and prepared
 * form, and fills it from a folder of bundled songs. Songs arrive by two routes: add_song sizes
 * and validates what a caller hands in, while load_bundled_songs checks files against a manifest
 * and passes the results to register_bundled. The bundled flag set on that second route later
 * protects an entry from being replaced by add_song or removed. Lookups hand out copies or shared
 * pointers, so results stay valid after the lock is released.
 */
#include "kivo-dsp/song_library.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "kivo-dsp/song_json.h"
#include "sources/song/common.h"
#include "sources/song/json_forms.h"

namespace kivo::dsp {
namespace {

constexpr std::string_view kManifestSchema = "kivo.songs.v1";
// Manifest and song files are read whole; the song reader applies its own 32768-byte limit after
// the digest check, so its message is the one a too-large song gets.
constexpr std::uint64_t kBundledFileCap = 1'048'576;

struct ManifestEntry {
  std::string id;
  std::string file;
  // Hex text, compared character for character with what sha256_hex returns, so it has to use the
  // same letter case.
  std::string sha256;
  std::string title;
  SongProvenance provenance;
};

struct Manifest {
  std::string schema;
  std::vector<ManifestEntry> songs;
};

}  // namespace
}  // namespace kivo::dsp

namespace kivo::base::json {

// A specialisation has to be declared in the template's own namespace and before read_manifest
// first uses it, which is why the dsp namespace is closed above and reopened below. The unnamed
// namespace does not hide ManifestEntry from this same source file.
template <>
struct RecordTraits<dsp::ManifestEntry> {
  using R = dsp::ManifestEntry;
  static constexpr std::string_view kName = "ManifestEntry";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("id", &R::id), field("file", &R::file), field("sha256", &R::sha256),
                                     field("title", &R::title), field("provenance", &R::provenance)};
    return table;
  }
};

template <>
struct RecordTraits<dsp::Manifest> {
  using R = dsp::Manifest;
  static constexpr std::string_view kName = "Manifest";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schema", &R::schema), field("songs", &R::songs)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::dsp {

// Not file-local: SongLibrary::State, a member of a class every user of the header sees, holds them.
struct SongEntry {
  // Both pointers are shared, so a reader that took one keeps a valid song even if the entry is
  // replaced or removed meanwhile. They must not be null: summarize dereferences both.
  std::shared_ptr<const SongDocument> document;
  std::shared_ptr<const PreparedSong> prepared;
  bool bundled = false;
};

using SongEntryMap = std::map<std::string, SongEntry, std::less<>>;

namespace {

// Takes references into the map, so the caller must hold the lock for the whole call. The title,
// key and the like come from the document, but variations and timbres come from the prepared form.
SongSummary summarize(const std::string& id, const SongEntry& entry) {
  const SongDocument& document = *entry.document;
  SongSummary summary;
  summary.id = id;
  summary.title = document.title;
  summary.style = document.style;
  summary.bundled = entry.bundled;
  summary.origin = document.provenance.origin;
  summary.author = document.provenance.author;
  summary.licence = document.provenance.licence;
  summary.melody = document.provenance.melody;
  summary.key = document.key;
  summary.scale = document.scale;
  summary.tempo_bpm = document.tempo_bpm;
  for (const PreparedVariation& variation : entry.prepared->variations) {
    summary.variations.push_back({variation.id, variation.label});
  }
  // The first variation stands for the whole song; with no variations the summary keeps its
  // default timbres.
  if (!entry.prepared->variations.empty()) summary.timbres = entry.prepared->variations.front().timbres;
  return summary;
}

std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& path) {
  auto bytes = base::read_file_capped(path, kBundledFileCap);
  if (!bytes) return std::unexpected(fmt::format("song manifest: {}", bytes.error().text()));
  // Repeated keys are refused at this step, so a manifest cannot give the same key twice in one
  // object.
  auto value = base::json::parse(*bytes, {base::json::DuplicateKeys::kRefuse});
  if (!value) return std::unexpected(fmt::format("song manifest: {}", value.error().text()));
  auto manifest = base::json::read_record<Manifest>(*value);
  if (!manifest) return std::unexpected(fmt::format("song manifest: {}{}", manifest.error(), song::end_of_text_position(*bytes)));
  return manifest;
}

}  // namespace

struct SongLibrary::State {
  base::PoisonMutex<SongEntryMap> entries;

  // The map stays usable after a holder failed: every entry is replaced whole, never half-written.
  base::PoisonMutex<SongEntryMap>::Guard lock() {
    auto locked = entries.lock();
    if (locked) return std::move(*locked);
    // A poisoned mutex still yields its guard through the error value. Clearing the poison first
    // lets later callers take the normal path again.
    entries.clear_poison();
    return std::move(locked.error()).into_guard();
  }
};

SongLibrary::SongLibrary() : state_(std::make_unique<State>()) {}
// Defined here because State is complete only in this file, and destroying the owned State needs
// the complete type.
SongLibrary::~SongLibrary() = default;

SongLibrary& SongLibrary::instance() {
  // Built on the first call; the language guarantees one initialisation even when several threads
  // arrive together.
  static SongLibrary library;
  return library;
}

// Serialising, validating and copying happen before the lock is taken, so a slow or refused song
// does not hold up readers. The outcome then depends on the id: an identical document returns the
// stored prepared song, a changed user song is replaced, and a new id is added if there is room.
std::expected<std::shared_ptr<const PreparedSong>, std::string> SongLibrary::add_song(const SongDocument& document) {
  std::string written;
  document.serialize(written);
  if (written.size() > kMaxSongBytes) return std::unexpected(fmt::format("song exceeds {} bytes", kMaxSongBytes));
  auto prepared = document.validate();
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto shared_document = std::make_shared<const SongDocument>(document);

  auto entries = state_->lock();
  const auto found = entries->find(document.id);
  if (found != entries->end()) {
    SongEntry& entry = found->second;
    // Tested before the bundled flag, so adding an exact copy of a bundled song succeeds and
    // returns the stored prepared song; only different content under that id is refused.
    if (*entry.document == document) return entry.prepared;
    if (entry.bundled) return std::unexpected(fmt::format("'{}' is a bundled song id", document.id));
    entry = SongEntry{std::move(shared_document), *prepared, false};
    return entry.prepared;
  }
  // Reached for new ids only, so replacing a song still works when the library is full.
  if (entries->size() >= kMaxLibrarySongs) return std::unexpected(std::string("the song library is full"));
  entries->emplace(document.id, SongEntry{std::move(shared_document), *prepared, false});
  return *prepared;
}

// Does no validation and applies no song limit, so the caller must pass a prepared form that
// belongs to this document. An existing entry with the same id is overwritten, whether bundled or
// not.
void SongLibrary::register_bundled(SongDocument document, std::shared_ptr<const PreparedSong> prepared) {
  // Copied first, because the document is moved from on the next line while the id is still needed
  // as the map key.
  std::string id = document.id;
  SongEntry entry{std::make_shared<const SongDocument>(std::move(document)), std::move(prepared), true};
  auto entries = state_->lock();
  entries->insert_or_assign(std::move(id), std::move(entry));
}

bool SongLibrary::is_bundled(std::string_view id) const {
  auto entries = state_->lock();
  const auto found = entries->find(id);
  return found != entries->end() && found->second.bundled;
}

std::optional<SongDocument> SongLibrary::get(std::string_view id) const {
  std::shared_ptr<const SongDocument> document;
  {
    auto entries = state_->lock();
    const auto found = entries->find(id);
    if (found == entries->end()) return std::nullopt;
    // Only the pointer is copied under the lock; the full document copy is made after the block
    // ends. The shared pointer keeps the document alive if another thread removes the entry in
    // between.
    document = found->second.document;
  }
  return *document;
}

std::shared_ptr<const PreparedSong> SongLibrary::prepared(std::string_view id) const {
  auto entries = state_->lock();
  const auto found = entries->find(id);
  return found == entries->end() ? nullptr : found->second.prepared;
}

void SongLibrary::remove(std::string_view id) {
  // Must be declared before the guard: locals are destroyed in reverse order, so the mutex is
  // unlocked first and the song is freed afterwards.
  SongEntry removed;  // released after the lock
  auto entries = state_->lock();
  const auto found = entries->find(id);
  // Unknown and bundled ids are ignored silently; the caller gets no sign that nothing was
  // removed.
  if (found == entries->end() || found->second.bundled) return;
  removed = std::move(found->second);
  entries->erase(found);
}

std::optional<SongSummary> SongLibrary::lookup(std::string_view id) const {
  auto entries = state_->lock();
  const auto found = entries->find(id);
  if (found == entries->end()) return std::nullopt;
  return summarize(found->first, found->second);
}

std::vector<SongSummary> SongLibrary::list() const {
  std::vector<SongSummary> summaries;
  {
    auto entries = state_->lock();
    summaries.reserve(entries->size());
    for (const auto& [id, entry] : *entries) summaries.push_back(summarize(id, entry));
  }
  struct Keyed {
    std::string lower_title;
    std::size_t index;
  };
  // Sorting small keys means each title is lower-cased once rather than at every comparison, and
  // the summaries themselves stay in place while the comparator reads them by index.
  std::vector<Keyed> keys;
  keys.reserve(summaries.size());
  for (std::size_t index = 0; index < summaries.size(); ++index) {
    keys.push_back({base::unicode::to_lower_full(summaries[index].title), index});
  }
  // Bundled songs come first, then lower-cased titles, then ids. Ids are map keys and so unique,
  // which leaves no ties for the unstable sort to settle differently between calls.
  std::sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    const SongSummary& left = summaries[a.index];
    const SongSummary& right = summaries[b.index];
    if (left.bundled != right.bundled) return left.bundled;
    if (a.lower_title != b.lower_title) return a.lower_title < b.lower_title;
    return left.id < right.id;
  });
  std::vector<SongSummary> ordered;
  ordered.reserve(summaries.size());
  for (const Keyed& key : keys) ordered.push_back(std::move(summaries[key.index]));
  return ordered;
}

std::size_t SongLibrary::size() const {
  auto entries = state_->lock();
  return entries->size();
}

// Stops at the first failing song and returns its error; songs registered before it stay in the
// library.
std::expected<std::size_t, std::string> load_bundled_songs(SongLibrary& library,
                                                           const std::filesystem::path& bundled_presets_dir) {
  const std::filesystem::path folder = bundled_presets_dir / "songs";
  const std::filesystem::path manifest_path = folder / "manifest.json";
  std::error_code error;
  // The error_code overload does not throw. A folder without a manifest counts as having no
  // bundled songs and gives 0, not an error.
  if (!std::filesystem::is_regular_file(manifest_path, error)) return 0;
  auto manifest = read_manifest(manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (manifest->schema != kManifestSchema) {
    return std::unexpected(fmt::format("song manifest schema must be '{}'", kManifestSchema));
  }
  std::size_t registered = 0;
  for (const ManifestEntry& entry : manifest->songs) {
    const std::string_view file = entry.file;
    // Song files must sit directly in the songs folder. The test for two dots matches anywhere in
    // the name, so "a..b.json" is refused as well.
    if (file.find('/') != std::string_view::npos || file.find('\\') != std::string_view::npos ||
        file.find("..") != std::string_view::npos) {
      return std::unexpected(fmt::format("song '{}': bad file name", entry.id));
    }
    auto bytes = base::read_file_capped(folder / entry.file, kBundledFileCap);
    if (!bytes) return std::unexpected(fmt::format("song '{}': {}", entry.id, bytes.error().text()));
    // The digest covers the raw bytes and is checked before parsing, so a changed file is reported
    // as a mismatch and not as a syntax error.
    if (base::sha256_hex(base::sha256(*bytes)) != entry.sha256) {
      return std::unexpected(fmt::format("song '{}': SHA-256 mismatch", entry.id));
    }
    auto document = parse_song_document(*bytes);
    if (!document) return std::unexpected(fmt::format("song '{}': {}", entry.id, document.error()));
    // register_bundled files the song under the document's own id, so this check is what makes the
    // manifest's ids the ones the library answers to.
    if (document->id != entry.id) return std::unexpected(fmt::format("song file {} has id '{}'", entry.file, document->id));
    auto prepared = document->validate();
    if (!prepared) return std::unexpected(fmt::format("song '{}': {}", entry.id, prepared.error()));
    library.register_bundled(std::move(*document), std::move(*prepared));
    ++registered;
  }
  return registered;
}

std::expected<std::size_t, std::string> load_bundled_songs(const std::filesystem::path& bundled_presets_dir) {
  return load_bundled_songs(SongLibrary::instance(), bundled_presets_dir);
}

}  // namespace kivo::dsp
