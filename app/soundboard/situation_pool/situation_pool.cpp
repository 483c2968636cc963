/*
 * Turns a requested sound pool into what the boards document stores, and turns that document back
 * into the list of situations sent to the front end as JSON. The view goes one way: built-in list,
 * boards, the joined situations, the playable set, then one entry per listed situation. An error
 * at any of those loading steps ends the view with that error, while a missing picture or sound
 * file only leaves a gap in an entry. Pools hold local sound ids but exclusions hold source ids,
 * so the imported sounds serve as the table between the two.
 */
#include "app/soundboard/situation_pool/situation_pool.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/base64.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Compares ranges by hand, so the answer does not depend on the locale and negative char values
// simply fail.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every failure gives no picture rather than an error, because artwork must not stop the view. The
// stored name is checked in full before it becomes part of a path.
std::optional<std::string> artwork_data_url(const platform::Paths& paths, const std::optional<std::string>& image_file) {
  if (!image_file) return std::nullopt;
  const std::string_view name = *image_file;
  // Splits at the first dot, so a name ending in ".tar.png" yields the extension "tar.png" and is
  // refused below.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(0, dot);
  const std::string_view extension = name.substr(dot + 1);
  // With hexadecimal digits before the dot and one of two fixed extensions after it, the name
  // cannot hold a separator or "..", so the path joined below stays inside the artwork folder.
  if (digits.size() != 64 || !std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  if (extension != "png" && extension != "webp") return std::nullopt;
  auto folder = user_sounds_dir(paths);
  if (!folder) return std::nullopt;
  auto bytes = base::read_file_capped(*folder / kSituationArtFolder / name, kSituationArtMaxBytes);
  if (!bytes) return std::nullopt;
  // The extension doubles as the image subtype of the data URL, which works because both accepted
  // extensions are also subtype names.
  return "data:image/" + std::string(extension) + ";base64," + base::base64_encode(*bytes);
}

void write_strings(base::json::TextWriter& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const std::string& item : list) out.string(item);
  out.end_array();
}

void write_optional_number(base::json::TextWriter& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    out.unsigned_integer(*value);
  } else {
    out.null();
  }
}

void write_optional_string(base::json::TextWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

// Example: imports a=user-1 and b=user-2, stored exclusions {a, z}, request {user-1, user-9}. a is
// taken back, z matches no import and stays, b was left out and is added: exclusions become {b, z}
// and the local list {user-9}. The Basic situation returns early and its exclusions are not
// touched.
void set_situation_pool(SituationBoards& boards, std::string_view situation_id, const std::vector<std::string>& requested) {
  const std::string id(situation_id);
  if (situation_id == kBasicSituationId) {
    boards.local_sound_ids[id] = requested;
    return;
  }
  // Static so that the reference below can bind to a lasting empty list when the situation has no
  // import.
  static const std::vector<ImportedSound> kNoSounds;
  const auto imported = boards.imported.find(id);
  const std::vector<ImportedSound>& sounds = imported == boards.imported.end() ? kNoSounds : imported->second.sounds;

  std::vector<std::string> exclusions;
  if (const auto stored = boards.excluded_source_ids.find(id); stored != boards.excluded_source_ids.end()) {
    exclusions = stored->second;
  }
  std::erase_if(exclusions, [&](const std::string& excluded) {
    return std::any_of(sounds.begin(), sounds.end(), [&](const ImportedSound& sound) {
      return sound.source_id == excluded && contains(requested, sound.local_sound_id);
    });
  });
  for (const ImportedSound& sound : sounds) {
    if (!contains(requested, sound.local_sound_id)) exclusions.push_back(sound.source_id);
  }
  // A source id that was excluded before and is left out again is now in the list twice. unique
  // drops only neighbouring repeats, so the sort has to come first.
  std::sort(exclusions.begin(), exclusions.end());
  exclusions.erase(std::unique(exclusions.begin(), exclusions.end()), exclusions.end());
  boards.excluded_source_ids[id] = std::move(exclusions);

  // Imported sounds are left out here because the exclusions already record their state. The rest
  // keep the requested order, repeats included.
  std::vector<std::string> local;
  for (const std::string& sound_id : requested) {
    const bool is_imported = std::any_of(sounds.begin(), sounds.end(),
                                         [&](const ImportedSound& sound) { return sound.local_sound_id == sound_id; });
    if (!is_imported) local.push_back(sound_id);
  }
  boards.local_sound_ids[id] = std::move(local);
}

base::Result<PlayableSounds> playable_sound_ids(const platform::Paths& paths) {
  auto board = load_soundboard_view(paths);
  if (!board) return std::unexpected(std::move(board.error()));
  PlayableSounds playable;
  for (const SoundInfo& sound : board->sounds) {
    auto file = resolve_sound_file(paths, sound.path);
    // A path that does not resolve drops this one sound and the others are still checked.
    if (!file) continue;
    std::error_code error;
    // The error_code overload returns false on a file system failure instead of throwing, so an
    // unreadable file counts as not playable.
    if (fs::is_regular_file(*file, error)) playable.insert(sound.id);
  }
  return playable;
}

std::vector<std::string> playable_pool_ids(const std::vector<std::string>& pool, std::size_t limit,
                                           const PlayableSounds& playable) {
  std::vector<std::string> out;
  // The limit counts pool positions, not playable sounds: with limit 2, pool {a, b, c} and b
  // unplayable, the result is {a}, and c does not move up.
  const std::size_t count = std::min(limit, pool.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (playable.contains(pool[i])) out.push_back(pool[i]);
  }
  return out;
}

base::Result<SituationsView> build_situations_view(const platform::Paths& paths, const SoundboardSite& site) {
  auto builtins = parse_bundled_situations();
  if (!builtins) return std::unexpected(std::move(builtins.error()));
  auto boards = load_situation_boards(paths, *builtins, site);
  if (!boards) return std::unexpected(std::move(boards.error()));
  // Moves the built-in list away, so this must come after load_situation_boards, which still reads
  // it.
  const std::vector<Situation> all = collect_all_situations(*boards, std::move(*builtins));
  auto playable = playable_sound_ids(paths);
  if (!playable) return std::unexpected(std::move(playable.error()));

  SituationsView view;
  // Means that the document holds at least one import; the site itself is not contacted.
  view.source_connected = !boards->imported.empty();
  for (const Situation& situation : all) {
    const bool is_basic = situation.id == kBasicSituationId;
    const auto imported = boards->imported.find(situation.id);
    const auto custom = boards->custom.find(situation.id);
    const auto stored = boards->local_sound_ids.find(situation.id);
    const bool is_imported = imported != boards->imported.end();
    const bool is_custom = custom != boards->custom.end();
    // A situation that is neither Basic, imported nor custom is listed only once it has a
    // non-empty local list, so untouched built-ins stay out of the view.
    const bool listed = is_basic || is_imported || is_custom ||
                        (stored != boards->local_sound_ids.end() && !stored->second.empty());
    if (!listed) continue;

    SituationView entry{.id = situation.id, .slug = situation.slug, .name = situation.name,
                        .description = situation.description};
    entry.local_sound_ids = situation_sound_pool(*boards, situation.id);
    entry.playable_sound_ids = playable_pool_ids(entry.local_sound_ids, kSituationPoolLimit, *playable);
    if (is_imported) {
      for (const ImportedSound& sound : imported->second.sounds) entry.source_sound_ids.push_back(sound.source_id);
      entry.imported_at = imported->second.imported_at;
      entry.source_pool_size = imported->second.pool_size;
      entry.image = artwork_data_url(paths, imported->second.image_file);
    }
    // Points into boards, which outlives the loop. It is null for a Basic situation without a
    // stored record and for situations with no custom record.
    const CustomSituation* record = is_basic ? (boards->basic ? &*boards->basic : nullptr)
                                             : (is_custom ? &custom->second : nullptr);
    // Basic counts as custom even without a record; its icon then stays empty and is written as
    // null.
    entry.custom = is_basic || record != nullptr;
    entry.basic = is_basic;
    if (record != nullptr) entry.icon = record->icon;
    view.situations.push_back(std::move(entry));
  }
  return view;
}

// Each key is written for every entry, with null for an absent optional, so a reader need not tell
// a missing key from an empty value.
std::string situations_view_to_json(const SituationsView& view) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("sourceConnected");
  out.boolean(view.source_connected);
  out.key("situations");
  out.begin_array();
  for (const SituationView& entry : view.situations) {
    out.begin_object();
    out.key("id");
    out.string(entry.id);
    out.key("slug");
    out.string(entry.slug);
    out.key("name");
    out.string(entry.name);
    out.key("description");
    out.string(entry.description);
    out.key("localSoundIds");
    write_strings(out, entry.local_sound_ids);
    out.key("playableSoundIds");
    write_strings(out, entry.playable_sound_ids);
    out.key("sourceSoundIds");
    write_strings(out, entry.source_sound_ids);
    out.key("importedAt");
    write_optional_number(out, entry.imported_at);
    out.key("sourcePoolSize");
    write_optional_number(out, entry.source_pool_size);
    out.key("custom");
    out.boolean(entry.custom);
    out.key("basic");
    out.boolean(entry.basic);
    out.key("maxSounds");
    out.unsigned_integer(entry.max_sounds);
    out.key("icon");
    write_optional_string(out, entry.icon);
    out.key("image");
    write_optional_string(out, entry.image);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
