/*
 * Holds the built-in scene list as JSON text and turns such text into a checked catalogue. The
 * text is parsed to a JSON value, the record traits map that value onto the scene types, and then
 * schema, scene count, each scene's contents and the uniqueness of ids are checked in turn. The
 * first failure ends the work with a message, so a caller gets a fully checked catalogue or none.
 * The built-in text takes the same path as any other.
 */
#include "scenes/catalogue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "kivo-base/json.h"
#include "kivo-base/json_record.h"

namespace kivo::dsp {
namespace {

constexpr std::string_view kSceneSchema = "kivo.scenes.v1";
constexpr std::size_t kMaxScenes = 256;

// Ids must be unique but beds may be shared: "wind" and "haunted-hall" both use the wind bed. A
// scene may leave out duck, width or presence_dip_db, as "rain" does, and then takes the defaults
// of SceneSpec.
constexpr std::string_view kBuiltinCatalogue = R"json({
  "schema": "kivo.scenes.v1",
  "scenes": [
    {"id": "rain", "name": "Rain", "category": "weather", "bed": {"procedural": "rain"}, "level_lu": -16,
     "chat_safe": true, "suggested_voices": ["factory-graph-warm-podcast", "factory-graph-radio-host"],
     "tags": ["calm", "cozy"]},
    {"id": "wind", "name": "Wind", "category": "weather", "bed": {"procedural": "wind"}, "level_lu": -17,
     "chat_safe": true, "suggested_voices": ["factory-graph-witch", "factory-graph-oracle"], "tags": ["outdoors"]},
    {"id": "fireplace", "name": "Fireplace", "category": "indoor", "bed": {"procedural": "fireplace"},
     "level_lu": -18, "chat_safe": true, "tags": ["cozy", "storytelling"]},
    {"id": "forest", "name": "Forest", "category": "nature", "bed": {"procedural": "forest"}, "level_lu": -17,
     "presence_dip_db": 4, "chat_safe": true, "suggested_voices": ["factory-graph-pixie"],
     "tags": ["birds", "fantasy"]},
    {"id": "ocean", "name": "Ocean", "category": "nature", "bed": {"procedural": "ocean"}, "level_lu": -17,
     "chat_safe": true, "suggested_voices": ["factory-graph-underwater"], "tags": ["waves", "calm"]},
    {"id": "starship", "name": "Starship Bridge", "category": "sci_fi", "bed": {"procedural": "space_hum"},
     "level_lu": -18, "chat_safe": true,
     "suggested_voices": ["factory-graph-robot", "factory-graph-space-trooper", "factory-graph-disco-robot"],
     "tags": ["drone", "hum"]},
    {"id": "cave", "name": "Cave", "category": "fantasy", "bed": {"procedural": "cave"}, "level_lu": -18,
     "chat_safe": true, "suggested_voices": ["factory-graph-cave", "factory-graph-dragon", "factory-graph-titan"],
     "tags": ["drips", "dungeon"]},
    {"id": "city-night", "name": "City at Night", "category": "urban", "bed": {"procedural": "city_night"},
     "level_lu": -18, "chat_safe": true, "suggested_voices": ["factory-graph-bounty-hunter"],
     "tags": ["traffic", "noir"]},
    {"id": "haunted-hall", "name": "Haunted Hall", "category": "horror", "bed": {"procedural": "wind"},
     "level_lu": -19, "duck": {"depth_db": 10, "attack_ms": 25, "release_ms": 700, "hold_ms": 200},
     "chat_safe": false,
     "suggested_voices": ["factory-graph-possessed", "factory-graph-creepy-doll", "factory-graph-demon",
                          "factory-graph-dark-lord"],
     "tags": ["spooky"]},
    {"id": "room-tone", "name": "Quiet Room", "category": "utility", "bed": {"procedural": "room_tone"},
     "level_lu": -26, "presence_dip_db": 0,
     "duck": {"depth_db": 0, "attack_ms": 30, "release_ms": 450, "hold_ms": 150}, "chat_safe": true,
     "tags": ["masking", "subtle"]}
  ]
}
)json";

// Keep the array size equal to the number of names: a larger size would leave an empty entry at
// the end, and the lookup would then accept an empty name.
constexpr std::array<std::string_view, 9> kProceduralBeds{"rain",   "wind",      "cave",      "ocean",     "forest",
                                                          "fireplace", "space_hum", "room_tone", "city_night"};

// A misspelt key is refused instead of being passed over, which would leave the field at its
// default unnoticed.
constexpr base::json::RecordOptions kStrict{.unknown_fields = base::json::UnknownFields::kRefuse};

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::SceneCategory> {
  // The built-in scenes use all eight names between them, so renaming one here means changing that
  // text as well.
  static constexpr std::array<std::string_view, 8> kNames{"nature", "weather", "indoor", "urban",
                                                          "sci_fi", "fantasy", "horror", "utility"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::BedRef> {
  static constexpr std::string_view kName = "BedRef";
  static constexpr RecordOptions kOptions = kivo::dsp::kStrict;
  // The later scene check looks only at procedural, so a bed that names an asset must still carry
  // a known procedural name.
  static const FieldTable<kivo::dsp::BedRef>& fields() {
    using kivo::dsp::BedRef;
    static const FieldTable<BedRef> table{
        optional_field_skip_none("asset", &BedRef::asset),
        optional_field_skip_none("revision", &BedRef::revision),
        field("procedural", &BedRef::procedural),
    };
    return table;
  }
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::DuckSpec> {
  static constexpr std::string_view kName = "DuckSpec";
  static constexpr RecordOptions kOptions = kivo::dsp::kStrict;
  static const FieldTable<kivo::dsp::DuckSpec>& fields() {
    using kivo::dsp::DuckSpec;
    // Defaults are read from a default-constructed object, which keeps them in one place, the
    // struct itself. It has to be initialised before the table that copies from it.
    static const DuckSpec defaults;
    static const FieldTable<DuckSpec> table{
        field("depth_db", &DuckSpec::depth_db, defaults.depth_db),
        field("attack_ms", &DuckSpec::attack_ms, defaults.attack_ms),
        field("release_ms", &DuckSpec::release_ms, defaults.release_ms),
        field("hold_ms", &DuckSpec::hold_ms, defaults.hold_ms),
    };
    return table;
  }
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::SceneSpec> {
  static constexpr std::string_view kName = "SceneSpec";
  static constexpr RecordOptions kOptions = kivo::dsp::kStrict;
  static const FieldTable<kivo::dsp::SceneSpec>& fields() {
    using kivo::dsp::SceneSpec;
    // The id, name, category and bed are given no default here. A missing duck takes the one in
    // SceneSpec, while a key missing inside a given duck takes the default from DuckSpec.
    static const SceneSpec defaults;
    static const FieldTable<SceneSpec> table{
        field("id", &SceneSpec::id),
        field("name", &SceneSpec::name),
        field("category", &SceneSpec::category),
        field("bed", &SceneSpec::bed),
        field("level_lu", &SceneSpec::level_lu, defaults.level_lu),
        field("duck", &SceneSpec::duck, defaults.duck),
        field("presence_dip_db", &SceneSpec::presence_dip_db, defaults.presence_dip_db),
        field("width", &SceneSpec::width, defaults.width),
        field("chat_safe", &SceneSpec::chat_safe, defaults.chat_safe),
        field("suggested_voices", &SceneSpec::suggested_voices, defaults.suggested_voices),
        field("tags", &SceneSpec::tags, defaults.tags),
    };
    return table;
  }
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::SceneCatalogue> {
  static constexpr std::string_view kName = "SceneCatalogue";
  static constexpr RecordOptions kOptions = kivo::dsp::kStrict;
  static const FieldTable<kivo::dsp::SceneCatalogue>& fields() {
    using kivo::dsp::SceneCatalogue;
    static const FieldTable<SceneCatalogue> table{
        field("schema", &SceneCatalogue::schema),
        field("scenes", &SceneCatalogue::scenes),
    };
    return table;
  }
};

namespace kivo::dsp {
namespace {

// Compares plain character ranges, so the result does not depend on the locale. "city-night"
// passes; "City", an empty id and one of 65 characters do not.
bool is_scene_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Both ends are included: a level_lu of -36 passes and -36.5 fails. NaN and the infinities are
// refused as well.
base::Result<void> check_scene_range(const SceneSpec& scene, std::string_view field, double value, double lo,
                                     double hi) {
  if (std::isfinite(value) && value >= lo && value <= hi) return {};
  return base::fail(fmt::format("scene '{}': {} must be {}..{}", scene.id, field, lo, hi));
}

base::Result<void> check_scene(const SceneSpec& scene) {
  // The id comes first because the later messages quote it. The doubled braces make the formatter
  // print single ones, as in {1,64}.
  if (!is_scene_id(scene.id)) return base::fail(fmt::format("scene id '{}' must be [a-z0-9_-]{{1,64}}", scene.id));
  struct Limit {
    std::string_view field;
    double value;
    double lo;
    double hi;
  };
  // A new numeric field in SceneSpec or DuckSpec needs its own row here, or its value goes
  // unchecked. Rows are tested from top to bottom and the first one out of range is reported, so a
  // scene with two bad values names just the upper one.
  const Limit limits[] = {
      {"level_lu", scene.level_lu, -36.0, -12.0},
      {"duck.depth_db", scene.duck.depth_db, 0.0, 24.0},
      {"duck.attack_ms", scene.duck.attack_ms, 1.0, 500.0},
      {"duck.release_ms", scene.duck.release_ms, 20.0, 5000.0},
      {"duck.hold_ms", scene.duck.hold_ms, 0.0, 2000.0},
      {"presence_dip_db", scene.presence_dip_db, 0.0, 9.0},
      {"width", scene.width, 0.0, 1.0},
  };
  for (const auto& limit : limits) {
    if (auto ok = check_scene_range(scene, limit.field, limit.value, limit.lo, limit.hi); !ok) return ok;
  }
  if (!is_procedural_bed_name(scene.bed.procedural)) {
    return base::fail(fmt::format("scene '{}': unknown procedural bed '{}'", scene.id, scene.bed.procedural));
  }
  return {};
}

}  // namespace

// Compares whole names, so "Rain" and "rain " are both unknown.
bool is_procedural_bed_name(std::string_view name) {
  return std::ranges::find(kProceduralBeds, name) != kProceduralBeds.end();
}

base::Result<SceneCatalogue> parse_scene_catalogue(std::string_view text) {
  // Refusing duplicate keys means a scene with two "id" entries is an error, rather than one of
  // them winning quietly.
  auto value = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!value) return base::fail(value.error().text());
  auto catalogue = base::json::read_record<SceneCatalogue>(*value);
  if (!catalogue) return base::fail(std::move(catalogue.error()));
  // The schema is tested before any scene, so a text of another format is reported as such and not
  // as a faulty scene.
  if (catalogue->schema != kSceneSchema) {
    return base::fail(fmt::format("scene catalogue schema must be {}", kSceneSchema));
  }
  // Exactly 256 scenes are accepted; 257 are refused before the work of checking them starts.
  if (catalogue->scenes.size() > kMaxScenes) {
    return base::fail(fmt::format("scene catalogue lists more than {} scenes", kMaxScenes));
  }
  // Holds views into the ids of the parsed scenes, not copies, so the scene list must not be
  // changed or moved while the set is in use.
  std::unordered_set<std::string_view> seen;
  for (const auto& scene : catalogue->scenes) {
    if (auto ok = check_scene(scene); !ok) return std::unexpected(std::move(ok.error()));
    // insert reports false when the id is already there, so the test and the entry take one step.
    // The message names the second scene of the pair.
    if (!seen.insert(scene.id).second) return base::fail(fmt::format("duplicate scene id '{}'", scene.id));
  }
  // The catalogue sits inside the result object, so without the move its whole scene list would be
  // copied.
  return std::move(*catalogue);
}

// Parses the text anew on each call and keeps no cached copy. A mistake in the built-in text shows
// up as an error in the result here, not when the program is compiled.
base::Result<SceneCatalogue> load_builtin_scene_catalogue() { return parse_scene_catalogue(kBuiltinCatalogue); }

}  // namespace kivo::dsp
