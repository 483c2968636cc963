/*
 * Reads, checks, merges and writes the document that stores the user's situations. Loading turns
 * the file's bytes into records through a strict JSON read, then validates them against the
 * built-in situations and the site. The full list of situations and the pool of each are not
 * stored but computed from the parts, and validation runs the same computations to test its
 * limits. The writer spells out by hand the keys that the field tables read, so a changed field
 * needs both. None of these functions takes boards_lock; whoever reads, changes and writes must
 * hold it throughout.
 */
#include "app/soundboard/situation_pool/situation_boards.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/soundboard/situation_source/situation_site.h"
#include "app/soundboard/situation_source/source_audio_address.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/temporaries.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

namespace json = base::json;

// Validation refuses a saved Basic record with another slug, so changing this makes documents that
// hold one unreadable.
constexpr std::string_view kBasicSlug = "gaming-fail";
// The two limits on edited text count Unicode scalars, the others count bytes. A name of 80 "é"
// passes although it takes 160 bytes.
constexpr std::size_t kNameMaxScalars = 80;
constexpr std::size_t kDescriptionMaxScalars = 300;
constexpr std::size_t kSoundIdMaxBytes = 256;
constexpr std::size_t kSourceIdMaxBytes = 100;
constexpr std::size_t kImportedNameMaxBytes = 512;
constexpr std::size_t kImportedDescriptionMaxBytes = 8192;
constexpr std::size_t kImageFileMaxBytes = 80;

// The document's top level with its maps kept as values until they are read as maps.
struct BoardsRecord {
  std::uint32_t version = 0;
  json::Value local_sound_ids;
  json::Value imported;
  json::Value excluded_source_ids;
  json::Value custom;
  std::optional<CustomSituation> basic;
};

// A field with a third argument may be missing and then takes that value. "version" and
// "localSoundIds" have none, so a document without either is refused.
const json::FieldTable<BoardsRecord>& boards_fields() {
  static const json::FieldTable<BoardsRecord> table{
      json::field("version", &BoardsRecord::version),
      json::field("localSoundIds", &BoardsRecord::local_sound_ids),
      json::field("imported", &BoardsRecord::imported, json::Value::object()),
      json::field("excludedSourceIds", &BoardsRecord::excluded_source_ids, json::Value::object()),
      json::field("custom", &BoardsRecord::custom, json::Value::object()),
      json::field("basic", &BoardsRecord::basic, std::optional<CustomSituation>{})};
  return table;
}

// Maps keep the later of a repeated key; records refuse it. An array element's place is "", so a
// whole document written as an array has its maps and its basic record at the same place: there
// the records' rule holds.
json::DuplicateAction boards_duplicate_rule(std::span<const std::string> place) {
  // One path element means a member of the top level. A situation repeated directly inside
  // "imported" keeps its later value, while a field repeated inside that situation has a path of
  // two elements and is refused, as is a repeated top-level key.
  if (place.size() == 1) {
    const std::string& member = place[0];
    if (member == "localSoundIds" || member == "imported" || member == "excludedSourceIds" || member == "custom") {
      return json::DuplicateAction::kLastWins;
    }
  }
  return json::DuplicateAction::kRefuse;
}

// One unreadable member fails the whole map. Leaving it out instead would make the next save erase
// it for good. The result is ordered by key, which also fixes the order in which it is written
// back.
template <class T, class Read>
std::optional<std::map<std::string, T>> read_map(const json::Value& value, Read read) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, T> out;
  for (const auto& [key, member] : value.items()) {
    auto item = read(member);
    if (!item) return std::nullopt;
    out.emplace(key, std::move(*item));
  }
  return out;
}

std::optional<SoundIdLists> read_id_lists(const json::Value& value) {
  return read_map<std::vector<std::string>>(value, [](const json::Value& member) {
    return json::read_value<std::vector<std::string>>(member);
  });
}

// Tells a file that could not be opened from one that could not be read, so the user gets the
// fitting message: EMFILE counts as the first, EIO as the second. The category is tested before
// the number, because errno constants mean something only in the generic category. A missing file
// is not listed; the loader handles it earlier.
bool open_failed(const base::CappedReadError& error) {
  const auto* io = std::get_if<base::CappedReadError::Io>(&error.kind);
  if (io == nullptr || io->error.category() != std::generic_category()) return false;
  switch (io->error.value()) {
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

bool has_control_character(std::string_view text) {
  // UTF-8: U+0000..U+001F and U+007F are single bytes, U+0080..U+009F are C2 80..C2 9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Testing single bytes is enough here, since each byte of a longer UTF-8 sequence is 0x80 or
    // above.
    if (byte < 0x20 || byte == 0x7F) return true;
    // C2 cannot be a continuation byte, so it starts a two-byte character. U+0085 is C2 85 and is
    // caught, while U+00A0 is C2 A0 and passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The name needs something besides white space, but its length is counted with the white space
// left in. The description may be empty and, unlike the name, may hold control characters such as
// line breaks.
bool is_editable_text_valid(const Situation& situation) {
  return !base::unicode::trim_white_space(situation.name).empty() &&
         base::unicode::scalar_count(situation.name) <= kNameMaxScalars && !has_control_character(situation.name) &&
         base::unicode::scalar_count(situation.description) <= kDescriptionMaxScalars;
}

bool is_custom_key(std::string_view key) {
  return key.starts_with(kCustomSituationPrefix) && base::is_uuid_text(key.substr(kCustomSituationPrefix.size()));
}

bool is_builtin_id(const std::vector<Situation>& builtins, std::string_view id) {
  for (const Situation& situation : builtins) {
    if (situation.id == id) return true;
  }
  return false;
}

// Returns a pointer into the map, or null for a missing key, and never adds an entry. The pointer
// is good only while that entry stays in the map.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  const auto found = map.find(std::string(key));
  return found == map.end() ? nullptr : &found->second;
}

void write_string_list(json::TextWriter& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const std::string& item : list) out.string(item);
  out.end_array();
}

void write_id_lists(json::TextWriter& out, const SoundIdLists& lists) {
  out.begin_object();
  for (const auto& [key, list] : lists) {
    out.key(key);
    write_string_list(out, list);
  }
  out.end_object();
}

}  // namespace

base::Result<std::filesystem::path> situation_boards_path(const platform::Paths& paths) {
  auto folder = user_sounds_dir(paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / kSituationBoardsFileName;
}

// Checks the document's shape only; ids, limits and cross references are left to
// validate_situation_boards. Every failure gives the same text, and nothing is returned in part.
base::Result<SituationBoards> parse_situation_boards(std::string_view bytes) {
  const auto unreadable = [] { return base::fail(std::string(kBoardsUnreadable)); };
  auto value = json::parse(bytes, json::ReadOptions(json::DuplicateKeys::kByPlace, boards_duplicate_rule));
  if (!value) return unreadable();
  // An unknown top-level key is refused rather than ignored, because the writer would drop it at
  // the next save.
  auto record = json::read_record_with<BoardsRecord>(*value, "SituationBoards", boards_fields(),
                                                     {json::UnknownFields::kRefuse, true});
  if (!record) return unreadable();
  SituationBoards boards;
  boards.version = record->version;
  auto local = read_id_lists(record->local_sound_ids);
  auto excluded = read_id_lists(record->excluded_source_ids);
  auto imported = read_map<ImportedSituation>(record->imported, [](const json::Value& member) {
    return json::read_record<ImportedSituation>(member);
  });
  auto custom = read_map<CustomSituation>(record->custom, [](const json::Value& member) {
    return json::read_record<CustomSituation>(member);
  });
  if (!local || !excluded || !imported || !custom) return unreadable();
  boards.local_sound_ids = std::move(*local);
  boards.excluded_source_ids = std::move(*excluded);
  boards.imported = std::move(*imported);
  boards.custom = std::move(*custom);
  boards.basic = std::move(record->basic);
  return boards;
}

// The result of clearing old temporaries is dropped on purpose: a failure there must not keep the
// document from being read.
base::Result<SituationBoards> load_situation_boards(const platform::Paths& paths, const std::vector<Situation>& builtins,
                                                    const SoundboardSite& site) {
  auto path = situation_boards_path(paths);
  if (!path) return std::unexpected(std::move(path.error()));
  (void)base::remove_stale_temporaries_in(path->parent_path(), kSoundboardTemporaryPrefix);
  auto bytes = base::read_file_capped(*path, kSituationBoardsReadCapBytes);
  if (!bytes) {
    // No file yet is the normal state before the first save. It gives default boards, and nothing
    // is written here.
    if (bytes.error().is_not_found()) return SituationBoards{};
    if (open_failed(bytes.error())) return base::fail(std::string(kBoardsUnopenable));
    return base::fail(std::string(kBoardsUnreadable));
  }
  auto boards = parse_situation_boards(*bytes);
  if (!boards) return boards;
  // A document that breaks a rule is refused whole, not repaired. Callers that stop on this error
  // leave the file as it is.
  if (auto valid = validate_situation_boards(*boards, builtins, site); !valid) return std::unexpected(std::move(valid.error()));
  return boards;
}

// For a pool that is about to be used or saved: it must have at least one sound, stay within
// `limit` and name no sound twice. With "a", "b", "a" the third insert fails. The set holds views
// into `sound_ids`, which therefore must not change during the loop.
base::Result<void> validate_situation_pool(const std::vector<std::string>& sound_ids, std::size_t limit) {
  if (sound_ids.empty()) return base::fail(std::string(kPoolEmpty));
  if (sound_ids.size() > limit) {
    return base::fail(fmt::format("This situation can hold up to {} sounds. Remove a sound before adding another.", limit));
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : sound_ids) {
    if (id.empty() || id.size() > kSoundIdMaxBytes || !seen.insert(id).second) return base::fail(std::string(kPoolInvalid));
  }
  return {};
}

base::Result<void> validate_situation_boards(const SituationBoards& boards, const std::vector<Situation>& builtins,
                                            const SoundboardSite& site) {
  // Comes first because the rules below describe this version of the document only.
  if (boards.version != kSituationBoardsVersion) return base::fail("This situation-board version is not supported.");
  // A missing entry means the starter pool, but an entry that exists must be a usable pool, so an
  // empty list for Basic is refused.
  if (const auto* basic_pool = find_in(boards.local_sound_ids, kBasicSituationId)) {
    if (auto valid = validate_situation_pool(*basic_pool, kSituationPoolLimit); !valid) return valid;
  }
  if (boards.basic) {
    const CustomSituation& basic = *boards.basic;
    // Basic may have no icon, unlike a custom situation, but one that is given must be known.
    if (basic.situation.id != kBasicSituationId || basic.situation.slug != kBasicSlug ||
        !is_editable_text_valid(basic.situation) || (!basic.icon.empty() && !is_situation_icon(basic.icon))) {
      return base::fail("Invalid Basic situation.");
    }
  }
  for (const auto& [key, custom] : boards.custom) {
    // The key, the id and the slug must be the same text, so looking up by either gives the same
    // record. Ids already used by an imported or built-in situation are refused because
    // collect_all_situations appends custom ones without looking for duplicates.
    if (key != custom.situation.id || !is_custom_key(key) || custom.situation.slug != key ||
        !is_editable_text_valid(custom.situation) || !is_situation_icon(custom.icon) || boards.imported.contains(key) ||
        is_builtin_id(builtins, key)) {
      return base::fail("Invalid custom situation.");
    }
  }
  // There is no test against the built-in ids here: an imported situation with such an id is meant
  // to take the built-in's place.
  for (const auto& [key, imported] : boards.imported) {
    bool valid = key == imported.situation.id && key.size() >= 4 && key.size() <= 100 && key.starts_with("sit_") &&
                 imported.situation.name.size() <= kImportedNameMaxBytes &&
                 imported.situation.description.size() <= kImportedDescriptionMaxBytes &&
                 (imported.pool_size == 10 || imported.pool_size == 20 || imported.pool_size == 50) &&
                 imported.sounds.size() <= kSituationPoolLimit;
    if (valid) {
      std::unordered_set<std::string_view> source_ids;
      // Exclusions name sounds by source id, so a repeated id would let one exclusion remove two
      // sounds.
      for (const ImportedSound& sound : imported.sounds) valid = valid && source_ids.insert(sound.source_id).second;
    }
    if (valid && imported.image_file) {
      const std::string& name = *imported.image_file;
      // Must be a plain name without folders, so "a/b.png" fails. The names the import makes fit
      // the limit: 64 hex digits plus ".webp" are 69 bytes.
      valid = name.size() <= kImageFileMaxBytes && name.find_first_of("/\\") == std::string::npos;
    }
    if (!valid) return base::fail("Invalid imported situation.");
    // Repeated local ids are let through, since two published sounds may lead to the same library
    // sound; the pool then lists it once.
    for (const ImportedSound& sound : imported.sounds) {
      if (sound.local_sound_id.empty() || sound.local_sound_id.size() > kSoundIdMaxBytes || sound.source_id.size() < 4 ||
          sound.source_id.size() > kSourceIdMaxBytes || !sound.source_id.starts_with("snd_")) {
        return base::fail("Invalid imported sound reference.");
      }
      if (auto address = parse_source_audio_address(sound.href, site); !address) {
        return std::unexpected(std::move(address.error()));
      }
    }
  }
  // Must outlive `known_ids`, which holds views into the ids of this list.
  const std::vector<Situation> known = collect_all_situations(boards, builtins);
  std::unordered_set<std::string_view> known_ids;
  for (const Situation& situation : known) known_ids.insert(situation.id);
  // An exclusion must belong to a known situation, but its entries need not match a sound in the
  // current import. A sound the site stops publishing and later brings back therefore stays
  // excluded.
  for (const auto& [key, list] : boards.excluded_source_ids) {
    bool valid = known_ids.contains(key) && list.size() <= kStoredPoolLimit;
    for (const std::string& entry : list) valid = valid && entry.size() <= kSourceIdMaxBytes;
    if (!valid) return base::fail("Invalid source sound exclusions.");
  }
  // Tests the merged pool, because an import and a local list can each be within the limit and
  // exceed it together.
  for (const std::string_view id : known_ids) {
    if (situation_sound_pool(boards, id).size() > kStoredPoolLimit) return base::fail("The situation sound pool is too large.");
  }
  // An empty list is accepted here for situations other than Basic, whose pool has already been
  // checked above.
  for (const auto& [key, list] : boards.local_sound_ids) {
    if (!known_ids.contains(key)) return base::fail("A saved situation is not in the catalogue.");
    if (list.size() > kStoredPoolLimit) return base::fail(std::string(kPoolInvalid));
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : list) {
      if (id.empty() || id.size() > kSoundIdMaxBytes || !seen.insert(id).second) return base::fail(std::string(kPoolInvalid));
    }
  }
  return {};
}

// The order is built-in situations, imported ones that replace none of them, custom ones by key,
// and Basic last. A replacement keeps the built-in's position: built-ins sit_a and sit_b with
// imports sit_b and sit_c give sit_a, the imported sit_b, then sit_c. Basic is present even when
// nothing is saved for it, from its default.
std::vector<Situation> collect_all_situations(const SituationBoards& boards, std::vector<Situation> builtins) {
  std::vector<Situation> all = std::move(builtins);
  for (const auto& [key, imported] : boards.imported) {
    bool replaced = false;
    for (Situation& situation : all) {
      if (situation.id == imported.situation.id) {
        situation = imported.situation;
        replaced = true;
        break;
      }
    }
    if (!replaced) all.push_back(imported.situation);
  }
  for (const auto& [key, custom] : boards.custom) all.push_back(custom.situation);
  all.push_back(boards.basic ? boards.basic->situation : default_basic_situation());
  return all;
}

std::vector<std::string> situation_sound_pool(const SituationBoards& boards, std::string_view situation_id) {
  // For Basic the saved list replaces the starter pool rather than adding to it, so starter sounds
  // the user has removed stay away.
  if (situation_id == kBasicSituationId) {
    if (const auto* stored = find_in(boards.local_sound_ids, kBasicSituationId)) return *stored;
    return std::vector<std::string>(kStarterPool.begin(), kStarterPool.end());
  }
  // Imported sounds come first in their published order, then local additions, and a repeated
  // sound keeps its first position. An unknown situation gives an empty pool, not an error.
  std::vector<std::string> pool;
  std::unordered_set<std::string> taken;
  const auto take = [&](const std::string& id) {
    if (taken.insert(id).second) pool.push_back(id);
  };
  const auto* excluded = find_in(boards.excluded_source_ids, situation_id);
  if (const auto* imported = find_in(boards.imported, situation_id)) {
    for (const ImportedSound& sound : imported->sounds) {
      // Exclusion goes by source id, not by library id. If the import holds x and y, y's source is
      // excluded and the local list is y, x, the pool is x, y: the sound left out of the import
      // returns as a local addition.
      const bool is_excluded =
          excluded != nullptr && std::find(excluded->begin(), excluded->end(), sound.source_id) != excluded->end();
      if (!is_excluded) take(sound.local_sound_id);
    }
  }
  if (const auto* stored = find_in(boards.local_sound_ids, situation_id)) {
    for (const std::string& id : *stored) take(id);
  }
  return pool;
}

// Maps are written in key order, so equal boards give the same text. The boards are not validated
// here; that is the caller's step before saving.
base::Result<std::string> serialize_situation_boards(const SituationBoards& boards) {
  json::TextWriter out(json::Layout::kPretty);
  out.begin_object();
  out.key("version");
  out.unsigned_integer(boards.version);
  out.key("localSoundIds");
  write_id_lists(out, boards.local_sound_ids);
  out.key("imported");
  out.begin_object();
  for (const auto& [key, imported] : boards.imported) {
    out.key(key);
    out.begin_object();
    out.key("situation");
    write_situation(out, imported.situation);
    out.key("sounds");
    out.begin_array();
    for (const ImportedSound& sound : imported.sounds) {
      out.begin_object();
      out.key("sourceId");
      out.string(sound.source_id);
      out.key("href");
      out.string(sound.href);
      out.key("localSoundId");
      out.string(sound.local_sound_id);
      out.end_object();
    }
    out.end_array();
    out.key("poolSize");
    out.unsigned_integer(imported.pool_size);
    out.key("importedAt");
    out.unsigned_integer(imported.imported_at);
    // Written as null when there is no picture, so the key is present in each record; the reader
    // takes null and a missing key alike.
    out.key("imageFile");
    if (imported.image_file) {
      out.string(*imported.image_file);
    } else {
      out.null();
    }
    out.end_object();
  }
  out.end_object();
  out.key("excludedSourceIds");
  write_id_lists(out, boards.excluded_source_ids);
  out.key("custom");
  out.begin_object();
  for (const auto& [key, custom] : boards.custom) {
    out.key(key);
    write_custom_situation(out, custom);
  }
  out.end_object();
  out.key("basic");
  if (boards.basic) {
    write_custom_situation(out, *boards.basic);
  } else {
    out.null();
  }
  out.end_object();
  // The writer only sees valid UTF-8 from the reader and the commands; anything else is no JSON.
  if (!base::is_valid_utf8(out.text())) return base::fail("The situation boards are not valid UTF-8.");
  return out.take();
}

}  // namespace kivo::app

namespace kivo::base::json {

const FieldTable<app::ImportedSound>& RecordTraits<app::ImportedSound>::fields() {
  static const FieldTable<app::ImportedSound> table{field("sourceId", &app::ImportedSound::source_id),
                                                    field("href", &app::ImportedSound::href),
                                                    field("localSoundId", &app::ImportedSound::local_sound_id)};
  return table;
}

// "imageFile" alone has a default, so a record without it still reads, as one with no picture. The
// other fields are required, and a record that lacks one makes the whole document unreadable.
const FieldTable<app::ImportedSituation>& RecordTraits<app::ImportedSituation>::fields() {
  static const FieldTable<app::ImportedSituation> table{
      field("situation", &app::ImportedSituation::situation), field("sounds", &app::ImportedSituation::sounds),
      field("poolSize", &app::ImportedSituation::pool_size), field("importedAt", &app::ImportedSituation::imported_at),
      field("imageFile", &app::ImportedSituation::image_file, std::optional<std::string>{})};
  return table;
}

}  // namespace kivo::base::json
