/*
 * Carries out one import as three calls around a shared SituationState: the first takes the permit
 * and copies the chosen situation into a request, the second works from that copy alone, and the
 * third clears the active import and frees the permit. The worker reads the boards document twice
 * under its lock, once to look up what can be reused and once more just before writing, so edits
 * made during the downloads are kept. The lock is not held while the network is in use. A cancel
 * comes from another thread and reaches the worker through the flag that the request and the
 * active import share.
 */
#include "app/soundboard/situation_import/situation_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_source/source_audio_address.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/soundboard/soundboard_library/sound_metadata.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/panic.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/event_payload.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Counted in Unicode scalars, not bytes, so cutting a long label never splits a UTF-8 sequence.
constexpr std::size_t kDisplayNameScalars = 100;
constexpr std::string_view kStagingPrefix = ".situation-import-";

// Takes the lock even when an earlier holder panicked, by pulling the guard out of the poison
// error. That suits the active import, which is replaced or reset as a whole, so a half-made value
// is not expected; without it, one panic would block cancelling and ending for good.
template <class T>
typename base::PoisonMutex<T>::Guard held(base::PoisonMutex<T>& mutex) {
  auto locked = mutex.lock();
  return locked ? std::move(*locked) : std::move(locked.error()).into_guard();
}

// Removes the staging folder however the worker ends.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  // A copy's destructor would delete the folder while the first object still uses it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // The error_code form reports file errors without throwing, which a destructor must not do. A
  // failed removal leaves the folder behind and does not change the import's result.
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Only the outcome "imported" gets the label and the site's tag. With any other outcome the id the
// library reported is returned and that sound keeps the name and tags it has.
base::Result<std::string> import_staged_sound(const platform::Paths& paths, const fs::path& file, const std::string& name,
                                              const std::string& tag) {
  auto imported = add_sound_file_to_pool(paths, file);
  if (!imported) return std::unexpected(std::move(imported.error()));
  if (imported->outcome == "imported") {
    auto renamed = update_sound_metadata(paths, imported->sound.id, name, {tag});
    if (!renamed) return std::unexpected(std::move(renamed.error()));
  }
  return imported->sound.id;
}

// Looks through the records of all imported situations, not just the one being imported, so
// situations that publish the same sound can share one library entry. A record counts only if its
// address is the same, the library still lists the sound, and the file's bytes hash to the
// published revision. A miss at any step moves on to the next record instead of failing, because
// the sound can still be downloaded.
std::optional<std::string> find_reusable_imported_sound(const platform::Paths& paths, const SituationBoards& boards,
                                                        const SoundLibrary& board, const SourceSound& sound,
                                                        const std::string& revision) {
  for (const auto& [key, imported] : boards.imported) {
    for (const ImportedSound& stored : imported.sounds) {
      if (stored.href != sound.href) continue;
      const auto library_sound = std::find_if(board.sounds.begin(), board.sounds.end(),
                                              [&](const SoundInfo& info) { return info.id == stored.local_sound_id; });
      if (library_sound == board.sounds.end()) continue;
      auto file = resolve_sound_file(paths, library_sound->path);
      if (!file) continue;
      auto bytes = base::read_file_capped(*file, kImportedSoundMaxBytes);
      if (!bytes) continue;
      if (base::sha256_hex(base::sha256(*bytes)) == revision) return stored.local_sound_id;
    }
  }
  return std::nullopt;
}

// The address decides which format is expected and the leading bytes must then agree; an address
// that does not end in ".png" is held to be WebP. `extension` is set even when the answer is
// false, so use it only after true.
bool is_artwork(std::string_view address, std::string_view body, std::string& extension) {
  if (address.ends_with(".png")) {
    extension = "png";
    return body.size() >= 8 && body.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  }
  extension = "webp";
  // Bytes 0 to 3 are "RIFF", 4 to 7 hold a length that is not looked at, and 8 to 11 are "WEBP",
  // hence the minimum of 12.
  return body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP";
}

// Holds references to its arguments, so they must outlive it. The time limit counts from
// construction, not from begin_situation_import.
class Importer {
 public:
  Importer(const platform::Paths& paths, SituationState& situations, const BackendEventSink& events,
           const SituationImportRequest& request)
      : paths_(paths),
        situations_(situations),
        events_(events),
        request_(request),
        clock_(*situations.clock),
        deadline_(clock_.now_monotonic() + kSituationImportLimit) {}

  // An early return deletes the staging folder through its guard. Sounds already added to the
  // library by then stay there, since nothing here takes them out again.
  base::Result<SituationsView> run() {
    const SoundboardSite& site = situations_.site;
    const SourceSituation& source = request_.situation;
    auto client = build_source_client(site, situations_.client_options);
    if (!client) return std::unexpected(std::move(client.error()));
    auto sounds_dir = user_sounds_dir(paths_);
    if (!sounds_dir) return std::unexpected(std::move(sounds_dir.error()));
    const fs::path staging_path = *sounds_dir / (std::string(kStagingPrefix) + base::uuid_v4());
    // mkdir refuses a path that exists, so the folder is new, and the guard is made only after
    // that succeeded. Its removal therefore cannot take along something older.
    if (::mkdir(staging_path.c_str(), base::kOwnFolderMode) != 0) return base::fail("Could not prepare the situation import.");
    const StagingFolder staging(staging_path);

    // Used only to find reusable sounds and the earlier artwork name. It can be out of date once
    // the downloads are done, so it is never written back.
    SituationBoards first_read;
    {
      std::lock_guard boards_held(situations_.boards_lock);
      auto builtins = parse_bundled_situations();
      if (!builtins) return std::unexpected(std::move(builtins.error()));
      auto boards = load_situation_boards(paths_, *builtins, site);
      if (!boards) return std::unexpected(std::move(boards.error()));
      first_read = std::move(*boards);
    }
    // Loaded once before the loop, so sounds that this run adds are not in it.
    auto board = load_soundboard_view(paths_);
    if (!board) return std::unexpected(std::move(board.error()));

    // The requested size is an upper bound: 20 requested with 13 published gives a total of 13,
    // while the record still stores 20.
    const std::uint64_t total = std::min<std::uint64_t>(request_.pool_size, source.choices.size());
    std::vector<ImportedSound> imported;
    std::uint64_t downloaded = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
      const SourceSound& sound = source.choices[i];
      if (request_.cancel->load()) return base::fail(std::string(kImportCancelled));
      // `i` is the number of sounds finished so far, so with 13 sounds the first event says 0 of
      // 13 and names the sound now in work.
      progress(i, total, sound.label);
      // Parsed before the reuse check as well, because the address carries the revision that the
      // content's SHA-256 must equal.
      auto address = parse_source_audio_address(sound.href, site);
      if (!address) return std::unexpected(std::move(address.error()));
      if (auto reused = find_reusable_imported_sound(paths_, first_read, *board, sound, address->revision)) {
        imported.push_back({sound.id, sound.href, std::move(*reused)});
        continue;
      }
      // A sound may use what is left of the whole budget but no more than its own cap: after 60
      // MiB the limit is 4 MiB, not 8. As long as a fetch keeps to its limit, the total cannot
      // pass 64 MiB and the unsigned subtraction cannot wrap. Reused sounds cost nothing.
      const std::uint64_t limit = std::min(kImportedSoundMaxBytes, kImportBudgetBytes - downloaded);
      auto body = fetch(**client, sound.href, limit);
      if (!body) return std::unexpected(std::move(body.error()));
      downloaded += body->size();
      // Checked before anything is written to disk. One bad sound ends the import instead of being
      // left out, so a pool is never recorded with a silent gap.
      if (body->empty() || body->size() > kImportedSoundMaxBytes || base::sha256_hex(base::sha256(*body)) != address->revision) {
        return base::fail("A downloaded sound did not match its published revision. Your existing pool has been kept.");
      }
      const fs::path staged = staging.path() / (address->revision + "." + address->extension);
      {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out.write(body->data(), static_cast<std::streamsize>(body->size()));
        // Closing flushes the stream's buffer, so an error such as a full disk may show only now;
        // the test has to come after it. The library also needs the complete file on disk.
        out.close();
        if (!out) return base::fail("Could not save the downloaded sound.");
      }
      body->clear();
      auto local_id = import_in_library(staged, std::string(base::unicode::first_scalars(sound.label, kDisplayNameScalars)));
      if (!local_id) return std::unexpected(std::move(local_id.error()));
      imported.push_back({sound.id, sound.href, std::move(*local_id)});
    }

    // Starts from the artwork of the earlier import, so a situation without an image, or one whose
    // image cannot be fetched, keeps the picture it had.
    std::optional<std::string> image_file;
    if (const auto previous = first_read.imported.find(source.id); previous != first_read.imported.end()) {
      image_file = previous->second.image_file;
    }
    if (source.image) {
      if (const auto artwork = normalize_situation_image(*source.image, site)) {
        auto body = fetch(**client, *artwork, kArtworkMaxBytes);
        // Artwork is optional, so a failed fetch is passed over. The timeout is the exception,
        // recognised by its text, because the limit covers the import as a whole.
        if (!body && body.error().text() == kImportTimedOut) return std::unexpected(std::move(body.error()));
        std::string extension;
        if (body && is_artwork(*artwork, *body, extension)) {
          // Named after its content: the same picture fetched again lands on the same name, and a
          // changed one gets a new file beside the old.
          const std::string name = base::sha256_hex(base::sha256(*body)) + "." + extension;
          const fs::path folder = *sounds_dir / kSituationArtFolder;
          std::error_code error;
          if (!base::create_own_folders(folder, error)) return base::fail("Could not save situation artwork.");
          if (auto written = write_soundboard_file_atomically(folder / name, *body); !written) {
            return std::unexpected(std::move(written.error()));
          }
          image_file = name;
        }
      }
    }

    // The artwork step passes over a fetch that ended by cancellation, so the flag is read once
    // more here. A cancel that arrives later has no effect.
    if (request_.cancel->load()) return base::fail(std::string(kImportCancelled));
    // Held to the end of the function, so reading, changing and writing the document are one step
    // for everyone else who takes this lock.
    std::lock_guard boards_held(situations_.boards_lock);
    auto builtins = parse_bundled_situations();
    if (!builtins) return std::unexpected(std::move(builtins.error()));
    auto boards = load_situation_boards(paths_, *builtins, site);
    if (!boards) return std::unexpected(std::move(boards.error()));
    // A wall clock set before 1970 gives a negative count, which is stored as 0 instead of
    // wrapping to a huge unsigned number.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.now_wall().time_since_epoch()).count();
    // Replaces the whole earlier record of this situation. Local additions and exclusions live in
    // other maps and are not touched, so they survive a repeated import.
    boards->imported[source.id] = ImportedSituation{
        .situation = Situation{.id = source.id, .slug = source.slug, .name = source.label, .description = source.description},
        .sounds = std::move(imported),
        .pool_size = request_.pool_size,
        .imported_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
        .image_file = std::move(image_file)};
    if (auto valid = validate_situation_boards(*boards, *builtins, site); !valid) return std::unexpected(std::move(valid.error()));
    // Checks the merged pool, not just the new sounds. It can be empty when the user has excluded
    // each imported sound and added none, or too long once local additions are counted; either
    // refuses the import before the write.
    if (auto valid = validate_situation_pool(situation_sound_pool(*boards, source.id), kSituationPoolLimit); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    auto bytes = serialize_situation_boards(*boards);
    if (!bytes) return base::fail("Could not save the imported pool.");
    auto path = situation_boards_path(paths_);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto written = write_soundboard_file_atomically(*path, *bytes); !written) return std::unexpected(std::move(written.error()));
    progress(total, total, "");
    // The document is already saved, so an error from here concerns the view and does not undo the
    // import. boards_lock is still held, so no other holder can change the document in between.
    return build_situations_view(paths_, site);
  }

 private:
  void progress(std::uint64_t completed, std::uint64_t total, std::string_view sound_name) {
    // The sink may be empty, in which case the import runs without reporting.
    if (!events_) return;
    events_("situation-import-progress",
            platform::shell::written_event_payload(situation_import_progress_json(
                request_.operation_id, request_.situation.id, completed, total, sound_name)));
  }

  // Passes the same absolute deadline to each download, so time spent on earlier sounds shortens
  // what later ones have left. The timeout text is also what the artwork step compares with, so
  // both must use the same constant.
  base::Result<std::string> fetch(const base::HttpClient& client, const std::string& address, std::uint64_t limit) {
    return fetch_source_file(client, situations_.site, address,
                             FetchLimits{.limit_bytes = limit,
                                         .cancel = request_.cancel.get(),
                                         .clock = &clock_,
                                         .deadline = deadline_,
                                         .deadline_text = kImportTimedOut});
  }

  // The library import runs on this thread to its end (it is short: one copy of at most 8 MiB and
  // two library transactions); the time limit is looked at once it returns.
  base::Result<std::string> import_in_library(const fs::path& staged, const std::string& name) {
    // There are two layers: a panic leaves `outcome` without a value, while an ordinary library
    // error is inside the value and is passed on with its own text. The deadline is tested first,
    // so a late return counts as a timeout even if the library succeeded.
    auto outcome = base::catch_panic([&] { return import_staged_sound(paths_, staged, name, situations_.site.name); });
    if (clock_.now_monotonic() >= deadline_) return base::fail(std::string(kImportTimedOut));
    if (!outcome) return base::fail("The local sound import could not finish.");
    return std::move(*outcome);
  }

  const platform::Paths& paths_;
  SituationState& situations_;
  const BackendEventSink& events_;
  const SituationImportRequest& request_;
  // Must stay declared before `deadline_`, whose initialiser reads this clock; members are
  // initialised in order of declaration.
  const base::Clock& clock_;
  const base::Clock::MonotonicTime deadline_;
};

}  // namespace

// The request is checked before the permit is tried, so a malformed one never touches a running
// import. On success the caller holds the permit and owes a call to end_situation_import; on
// failure it owes nothing.
base::Result<SituationImportRequest> begin_situation_import(SituationState& situations, const std::string& situation_id,
                                                            std::uint64_t pool_size, const std::string& operation_id) {
  if ((pool_size != 10 && pool_size != 20 && pool_size != 50) || !base::is_uuid_text(operation_id)) {
    return base::fail("Invalid situation import request.");
  }
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous callers just one gets the permit.
  if (!situations.import_permit.compare_exchange_strong(expected, true)) {
    return base::fail("Another situation is already importing.");
  }
  // Each failure after this point has to go through here, or the permit would stay taken and block
  // later imports.
  const auto release = [&](std::string text) {
    situations.import_permit.store(false);
    return base::fail(std::move(text));
  };
  SituationImportRequest request;
  {
    // Only tried, so the caller gets an answer at once instead of waiting for a refresh to finish.
    auto cache = situations.source_catalogue.try_lock();
    if (!cache) return release("The source catalogue is refreshing. Try again when it finishes.");
    const std::optional<std::vector<SourceSituation>>& list = **cache;
    const auto found = list ? std::find_if(list->begin(), list->end(),
                                           [&](const SourceSituation& situation) { return situation.id == situation_id; })
                            : std::vector<SourceSituation>::const_iterator{};
    // `!list` comes first because without a catalogue `found` is a blank iterator that must not be
    // compared.
    if (!list || found == list->end()) return release("Refresh the source catalogue and choose a situation first.");
    // A copy, so a later refresh can replace the catalogue while the import is running.
    request.situation = *found;
  }
  if (request.situation.choices.empty()) return release("This situation has no published sounds to import.");
  request.pool_size = pool_size;
  // The active import gets this id and shares the cancel flag; that is how a later cancel finds
  // this run.
  request.operation_id = operation_id;
  *held(situations.active_import) = ActiveSituationImport{.operation_id = operation_id, .cancel_requested = request.cancel};
  return request;
}

// In the reverse order a new import could take the permit and register itself, only to have its
// registration erased by this reset.
void end_situation_import(SituationState& situations) {
  held(situations.active_import)->reset();
  situations.import_permit.store(false);
}

// Comparing the id keeps a late cancel, meant for an import that has already ended, from stopping
// the next one. It returns at once; the worker stops when it next reads the flag.
void cancel_situation_import(SituationState& situations, std::string_view operation_id) {
  auto active = held(situations.active_import);
  if (*active && (*active)->operation_id == operation_id) (*active)->cancel_requested->store(true);
}

base::Result<SituationsView> run_situation_import(const platform::Paths& paths, SituationState& situations,
                                                  const BackendEventSink& events, const SituationImportRequest& request) {
  return Importer(paths, situations, events, request).run();
}

std::string situation_import_progress_json(std::string_view operation_id, std::string_view situation_id,
                                           std::uint64_t completed, std::uint64_t total, std::string_view sound_name) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("operationId");
  out.string(operation_id);
  out.key("situationId");
  out.string(situation_id);
  out.key("completed");
  out.unsigned_integer(completed);
  out.key("total");
  out.unsigned_integer(total);
  out.key("soundName");
  out.string(sound_name);
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
