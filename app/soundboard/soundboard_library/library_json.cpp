// The field tables of the soundboard's stored records, and the readers and writers built on them.
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/soundboard/soundboard_library/json_form.h"
#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {
// Only declared here: a record type without a specialisation below has no table, and asking for
// one doesn't compile. Each specialisation keeps its table in a function-local static, which is
// built on the first call, with that first construction guarded by the language against concurrent
// callers.
template <class R>
struct OrderedRecord;
}  // namespace kivo::app

// Every stored record reads through its ordered table.
namespace kivo::base::json {
// These specialisations add just a name to what TableRecordTraits supplies. They stand before the
// readers because a specialisation must be declared before the first use that would instantiate
// it. A new stored record needs both an entry here and an OrderedRecord table.
template <>
struct RecordTraits<app::UserImportSource> : app::TableRecordTraits<app::UserImportSource> {
  // The name need not match the C++ type: this one and the next drop the "Source" ending.
  static constexpr std::string_view kName = "UserImport";
};
template <>
struct RecordTraits<app::CommunityDownloadSource> : app::TableRecordTraits<app::CommunityDownloadSource> {
  static constexpr std::string_view kName = "CommunityDownload";
};
template <>
struct RecordTraits<app::SoundRecord> : app::TableRecordTraits<app::SoundRecord> {
  static constexpr std::string_view kName = "SoundRecord";
};
// SoundInfo and SoundLibrary describe the older flat library, which SoundLibrary::deserialize
// reads; the library document itself is made of the other records.
template <>
struct RecordTraits<app::SoundInfo> : app::TableRecordTraits<app::SoundInfo> {
  static constexpr std::string_view kName = "SoundInfo";
};
template <>
struct RecordTraits<app::SoundLibrary> : app::TableRecordTraits<app::SoundLibrary> {
  static constexpr std::string_view kName = "SoundLibrary";
};
template <>
struct RecordTraits<app::SoundOverride> : app::TableRecordTraits<app::SoundOverride> {
  static constexpr std::string_view kName = "SoundOverride";
};
template <>
struct RecordTraits<app::BoardRecord> : app::TableRecordTraits<app::BoardRecord> {
  static constexpr std::string_view kName = "BoardRecord";
};
template <>
struct RecordTraits<app::SoundPlacement> : app::TableRecordTraits<app::SoundPlacement> {
  static constexpr std::string_view kName = "SoundPlacement";
};
template <>
struct RecordTraits<app::SoundboardBinding> : app::TableRecordTraits<app::SoundboardBinding> {
  static constexpr std::string_view kName = "SoundboardBinding";
};
template <>
struct RecordTraits<app::TrashedSoundRecord> : app::TableRecordTraits<app::TrashedSoundRecord> {
  static constexpr std::string_view kName = "TrashedSoundRecord";
};
template <>
struct RecordTraits<app::LegacyMigrationWarning> : app::TableRecordTraits<app::LegacyMigrationWarning> {
  static constexpr std::string_view kName = "LegacyMigrationWarning";
};
template <>
struct RecordTraits<app::SoundboardOverlayV2> : app::TableRecordTraits<app::SoundboardOverlayV2> {
  static constexpr std::string_view kName = "SoundboardOverlayV2";
};
}  // namespace kivo::base::json

namespace kivo::app {

using base::json::TextWriter;
using base::json::Value;

// Holds the members of one kind of source. The "kind" text is not in the table, because
// write_sound_source writes it ahead of these members and read_sound_source uses it to choose the
// table.
template <>
struct OrderedRecord<UserImportSource> {
  static const OrderedTable<UserImportSource>& table() {
    // The strings are the stored names and their order is the order of writing. Renaming one makes
    // the member in existing files unknown to the reader, and moving one changes the bytes written
    // for the same data.
    static const OrderedTable<UserImportSource> t{
        member("original_filename", &UserImportSource::original_filename),
        member("checksum_sha256", &UserImportSource::checksum_sha256),
        member("legacy_unverified", &UserImportSource::legacy_unverified, false),
    };
    return t;
  }
};

template <>
struct OrderedRecord<CommunityDownloadSource> {
  static const OrderedTable<CommunityDownloadSource>& table() {
    static const OrderedTable<CommunityDownloadSource> t{
        member("provider", &CommunityDownloadSource::provider),
        member("canonical_id", &CommunityDownloadSource::canonical_id),
        member("revision", &CommunityDownloadSource::revision),
        member("checksum_sha256", &CommunityDownloadSource::checksum_sha256),
    };
    return t;
  }
};

namespace {

// The order is a contract with the SoundSource variant: sound_source_kind indexes this array with
// the variant's index, and read_sound_source takes position 0 as a user import. A new alternative
// needs its name at the matching position here and a branch in the reader, or its index would run
// past the end.
constexpr std::array<std::string_view, 2> kSourceKinds{"user_import", "community_download"};

// Reads the kind first, then the remaining members through that kind's own table. The record's
// source is assigned only after the inner read succeeds, so a failure leaves it as it was.
std::expected<void, std::string> read_sound_source(const Value& value, SoundRecord& record) {
  // Checked ahead of the tagged read so that a wrong type is reported as an expected "struct
  // SoundSource".
  if (!value.is_object()) return std::unexpected(base::json::invalid_type(value, "struct SoundSource"));
  auto tagged = base::json::read_tagged(value, base::json::TaggedUnion{"SoundSource", "kind", kSourceKinds});
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    auto source = base::json::read_record<UserImportSource>(tagged->members);
    if (!source) return std::unexpected(std::move(source.error()));
    // Assigning the concrete type also switches the variant to that alternative, so no index is
    // set by hand.
    record.source = std::move(*source);
  } else {
    auto source = base::json::read_record<CommunityDownloadSource>(tagged->members);
    if (!source) return std::unexpected(std::move(source.error()));
    record.source = std::move(*source);
  }
  return {};
}

// The kind and the source's members share one flat object, as in {"kind": "user_import",
// "original_filename": "boom.wav", ...}, the shape that read_sound_source takes apart.
void write_sound_source(const SoundRecord& record, TextWriter& out) {
  out.begin_object();
  out.key("kind");
  out.string(sound_source_kind(record.source));
  // The visitor receives a const reference; decay_t strips it to the plain type, for which the
  // table is specialised. write_members is used because the object is already open and holds the
  // kind.
  std::visit([&out](const auto& source) { write_members(out, source, OrderedRecord<std::decay_t<decltype(source)>>::table()); },
             record.source);
  out.end_object();
}

// Null resets the outer optional and a string fills both levels, so this reader doesn't produce
// the cleared state. Other types are refused.
std::expected<void, std::string> read_color_override(const Value& value, SoundOverride& record) {
  if (value.is_null()) {
    record.color.reset();
    return {};
  }
  if (!value.is_string()) return std::unexpected(base::json::invalid_type(value, "a string"));
  record.color = std::optional<std::string>(value.get<std::string>());
  return {};
}

void write_color_override(const SoundOverride& record, TextWriter& out) {
  // Both levels must hold a value before the double dereference. A colour cleared by the migration
  // has a full outer level and an empty inner one, and so takes the null branch.
  if (record.color && *record.color) {
    out.string(**record.color);
  } else {
    out.null();
  }
}

}  // namespace

// Defined after the source functions because its table refers to them. The source is a variant, so
// it goes through a custom reader and writer, not a plain member pointer.
template <>
struct OrderedRecord<SoundRecord> {
  static const OrderedTable<SoundRecord>& table() {
    // The values after the member pointers, such as "general" for the category, are fallbacks.
    // They repeat those of the SoundInfo table, so a change to one should be weighed against the
    // other.
    static const OrderedTable<SoundRecord> t{
        member("pool_only", &SoundRecord::pool_only, false),
        member("id", &SoundRecord::id),
        member("name", &SoundRecord::name),
        member("relative_path", &SoundRecord::relative_path),
        member("icon", &SoundRecord::icon, std::string()),
        member("category", &SoundRecord::category, std::string("general")),
        member("tags", &SoundRecord::tags, std::vector<std::string>()),
        member("color", &SoundRecord::color),
        custom_member<SoundRecord>("source", read_sound_source, {}, write_sound_source),
    };
    return t;
  }
};

// The older form of a sound. It spells "poolOnly" and "path" where SoundRecord has "pool_only" and
// "relative_path", and carries the board that the newer document keeps in placements.
// sound_info_json writes these same names, so renaming one affects both reading and output.
template <>
struct OrderedRecord<SoundInfo> {
  static const OrderedTable<SoundInfo>& table() {
    static const OrderedTable<SoundInfo> t{
        member("poolOnly", &SoundInfo::pool_only, false),
        member("id", &SoundInfo::id),
        member("name", &SoundInfo::name),
        member("path", &SoundInfo::path),
        member("icon", &SoundInfo::icon, std::string()),
        member("category", &SoundInfo::category, std::string("general")),
        member("board", &SoundInfo::board, std::string("default")),
        member("tags", &SoundInfo::tags, std::vector<std::string>()),
        member("color", &SoundInfo::color),
    };
    return t;
  }
};

template <>
struct OrderedRecord<SoundLibrary> {
  static const OrderedTable<SoundLibrary>& table() {
    static const OrderedTable<SoundLibrary> t{
        member("sounds", &SoundLibrary::sounds),
        member("boards", &SoundLibrary::boards),
    };
    return t;
  }
};

// An override tells "not overridden" from a value, so its members are given no fallback values: a
// default such as "general" would turn into a real change of the built-in sound.
template <>
struct OrderedRecord<SoundOverride> {
  static const OrderedTable<SoundOverride>& table() {
    static const OrderedTable<SoundOverride> t{
        member("name", &SoundOverride::name),
        member("icon", &SoundOverride::icon),
        member("category", &SoundOverride::category),
        member("tags", &SoundOverride::tags),
        custom_member<SoundOverride>(
            "color", read_color_override, [](SoundOverride& record) { record.color.reset(); }, write_color_override),
    };
    return t;
  }
};

template <>
struct OrderedRecord<BoardRecord> {
  static const OrderedTable<BoardRecord>& table() {
    static const OrderedTable<BoardRecord> t{
        member("id", &BoardRecord::id),
        member("name", &BoardRecord::name),
        member("order", &BoardRecord::order),
    };
    return t;
  }
};

template <>
struct OrderedRecord<SoundPlacement> {
  static const OrderedTable<SoundPlacement>& table() {
    static const OrderedTable<SoundPlacement> t{
        member("id", &SoundPlacement::id),
        member("sound_id", &SoundPlacement::sound_id),
        member("board_id", &SoundPlacement::board_id),
        member("order", &SoundPlacement::order),
    };
    return t;
  }
};

template <>
struct OrderedRecord<SoundboardBinding> {
  static const OrderedTable<SoundboardBinding>& table() {
    static const OrderedTable<SoundboardBinding> t{
        member("sound_id", &SoundboardBinding::sound_id),
        member("combination", &SoundboardBinding::combination),
    };
    return t;
  }
};

// Reuses the tables of SoundRecord, SoundPlacement and SoundboardBinding, so a change to one of
// those also changes what is stored in the trash.
template <>
struct OrderedRecord<TrashedSoundRecord> {
  static const OrderedTable<TrashedSoundRecord>& table() {
    static const OrderedTable<TrashedSoundRecord> t{
        member("sound", &TrashedSoundRecord::sound),
        member("placements", &TrashedSoundRecord::placements, std::vector<SoundPlacement>()),
        member("binding", &TrashedSoundRecord::binding),
    };
    return t;
  }
};

template <>
struct OrderedRecord<LegacyMigrationWarning> {
  static const OrderedTable<LegacyMigrationWarning>& table() {
    static const OrderedTable<LegacyMigrationWarning> t{
        member("sound_id", &LegacyMigrationWarning::sound_id),
        member("code", &LegacyMigrationWarning::code),
    };
    return t;
  }
};

namespace {

// Overrides are stored as an object keyed by sound id, not as an array. Repeated ids have already
// been settled by the parser's options, so each key arrives here once.
std::expected<void, std::string> read_overrides(const Value& value, SoundboardOverlayV2& document) {
  if (!value.is_object()) return std::unexpected(base::json::invalid_type(value, "a map"));
  document.bundled_overrides.clear();
  for (const auto& [id, entry] : value.get_ref<const Value::object_t&>()) {
    auto read = base::json::read_record<SoundOverride>(entry);
    // Stops at the first bad entry, with the earlier ones already in the map.
    // parse_library_document returns an error in that case and doesn't hand out the half-filled
    // document.
    if (!read) return std::unexpected(std::move(read.error()));
    document.bundled_overrides.insert_or_assign(id, std::move(*read));
  }
  return {};
}

// The map iterates in byte order of the ids, so equal documents give equal text whatever order the
// overrides were added in. Each key must be written directly before its record.
void write_overrides(const SoundboardOverlayV2& document, TextWriter& out) {
  out.begin_object();
  for (const auto& [id, entry] : document.bundled_overrides) {
    out.key(id);
    write_record_json(out, entry);
  }
  out.end_object();
}

std::expected<void, std::string> read_hidden_ids(const Value& value, SoundboardOverlayV2& document) {
  auto ids = base::json::read_value<std::vector<std::string>>(value);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Building a set drops repeats and sorts: ["b", "a", "b"] is kept, and later written, as "a",
  // "b".
  document.hidden_bundled_sound_ids = std::set<std::string>(ids->begin(), ids->end());
  return {};
}

void write_hidden_ids(const SoundboardOverlayV2& document, TextWriter& out) {
  out.begin_array();
  for (const std::string& id : document.hidden_bundled_sound_ids) out.string(id);
  out.end_array();
}

}  // namespace

template <>
struct OrderedRecord<SoundboardOverlayV2> {
  // The root table, from which the other tables of the document are reached. The map and the set
  // use custom members, whose middle functions empty the container. The schema version and the
  // completed flag are given no fallback, unlike the lists.
  static const OrderedTable<SoundboardOverlayV2>& table() {
    using D = SoundboardOverlayV2;
    static const OrderedTable<D> t{
        member("situation_media_migrated", &D::situation_media_migrated, false),
        member("schema_version", &D::schema_version),
        member("legacy_migration_completed", &D::legacy_migration_completed),
        member("user_sounds", &D::user_sounds, std::vector<SoundRecord>()),
        member("community_sounds", &D::community_sounds, std::vector<SoundRecord>()),
        member("uninstalled_community_sounds", &D::uninstalled_community_sounds, std::vector<SoundRecord>()),
        custom_member<D>("bundled_overrides", read_overrides, [](D& d) { d.bundled_overrides.clear(); }, write_overrides),
        member("user_boards", &D::user_boards, std::vector<BoardRecord>()),
        member("placements", &D::placements, std::vector<SoundPlacement>()),
        custom_member<D>("hidden_bundled_sound_ids", read_hidden_ids, [](D& d) { d.hidden_bundled_sound_ids.clear(); },
                         write_hidden_ids),
        member("bindings", &D::bindings, std::vector<SoundboardBinding>()),
        member("removed_bindings", &D::removed_bindings, std::vector<SoundboardBinding>()),
        member("trash", &D::trash, std::vector<TrashedSoundRecord>()),
        member("migration_warnings", &D::migration_warnings, std::vector<LegacyMigrationWarning>()),
    };
    return t;
  }
};


// The view refers to a constant string literal, so it stays valid after the source is gone.
std::string_view sound_source_kind(const SoundSource& source) { return kSourceKinds[source.index()]; }

// Even an empty library has the "default" board, a name the migration doesn't turn into a user
// board.
SoundLibrary SoundLibrary::empty() { return SoundLibrary{.sounds = {}, .boards = {"default"}}; }

// Works in two stages, text to JSON value and then value to record, and passes on whichever
// stage's message applies. A repeated member name is refused at any depth. The document check is
// not run on this older form.
base::Result<SoundLibrary> SoundLibrary::deserialize(std::string_view bytes) {
  auto value = base::json::parse(bytes, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!value) return base::fail(value.error().text());
  auto library = base::json::read_record<SoundLibrary>(*value);
  if (!library) return base::fail(std::move(library.error()));
  return std::move(*library);
}

// Compact layout, so the result carries no indentation, unlike the stored document.
std::string sound_info_json(const SoundInfo& sound) {
  TextWriter out(base::json::Layout::kCompact);
  write_record_json(out, sound);
  return out.take();
}

base::Result<SoundboardOverlayV2> parse_library_document(std::string_view bytes) {
  // Member names repeat nowhere; the keys of `bundled_overrides` are sound ids, and there the
  // later entry replaces the earlier.
  const base::json::ReadOptions options(base::json::DuplicateKeys::kByPlace, [](std::span<const std::string> place) {
    // The place is the path to the object holding the repeated key. Two "boom" keys directly in
    // bundled_overrides have a path of length one, and the later wins; two "name" members inside
    // "boom" have a longer path and are refused.
    return place.size() == 1 && place[0] == "bundled_overrides" ? base::json::DuplicateAction::kLastWins
                                                               : base::json::DuplicateAction::kRefuse;
  });
  auto value = base::json::parse(bytes, options);
  if (!value) return base::fail(value.error().text());
  // Success here means only that the members have the right form. read_library_document runs the
  // document check on the result before returning it.
  auto document = base::json::read_record<SoundboardOverlayV2>(*value);
  if (!document) return base::fail(std::move(document.error()));
  return std::move(*document);
}

// Performs no checks of its own: serialize_library_document validates the document beforehand and
// tests the text's encoding and size afterwards, so bytes meant for storage should come from
// there.
std::string write_library_document(const SoundboardOverlayV2& document) {
  TextWriter out(base::json::Layout::kPretty);
  write_record_json(out, document);
  return out.take();
}

}  // namespace kivo::app
