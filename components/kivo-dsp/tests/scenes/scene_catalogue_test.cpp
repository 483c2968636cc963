// The built-in scene catalogue and its checks over broken catalogues.

#include "kivo-dsp/scene_catalogue.h"

#include <gtest/gtest.h>

#include "scenes/catalogue.h"

namespace kivo::dsp::scene_catalogue_test {
namespace {

// The order is part of the contract, and the indexes below depend on it: 5 is starship, 8
// haunted-hall and 9 room-tone. A scene id need not equal the name of its bed, as starship plays
// space_hum.
TEST(SceneCatalogueTest, BuiltinDocumentListsTenScenesInOrder) {
  auto catalogue = load_builtin_scene_catalogue();
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  std::vector<std::string> ids;
  for (const auto& scene : catalogue->scenes) ids.push_back(scene.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"rain", "wind", "fireplace", "forest", "ocean", "starship", "cave",
                                           "city-night", "haunted-hall", "room-tone"}));
  const SceneSpec& rain = catalogue->scenes[0];
  EXPECT_EQ(rain.presence_dip_db, 3.0);
  EXPECT_EQ(rain.width, 1.0);
  EXPECT_EQ(rain.category, SceneCategory::Weather);
  EXPECT_EQ(rain.suggested_voices, (std::vector<std::string>{"factory-graph-warm-podcast", "factory-graph-radio-host"}));
  EXPECT_EQ(rain.duck.depth_db, 8.0);
  EXPECT_EQ(rain.duck.attack_ms, 30.0);
  EXPECT_EQ(rain.duck.release_ms, 450.0);
  EXPECT_EQ(rain.duck.hold_ms, 150.0);
  const SceneSpec& starship = catalogue->scenes[5];
  EXPECT_EQ(starship.bed.procedural, "space_hum");
  EXPECT_EQ(starship.category, SceneCategory::SciFi);
  const SceneSpec& haunted = catalogue->scenes[8];
  EXPECT_FALSE(haunted.chat_safe);
  EXPECT_EQ(haunted.duck.release_ms, 700.0);
  const SceneSpec& room = catalogue->scenes[9];
  // A depth of zero is a stated value and must not be replaced by the default of 8.
  EXPECT_EQ(room.duck.depth_db, 0.0);
  EXPECT_EQ(room.presence_dip_db, 0.0);
  EXPECT_EQ(room.level_lu, -26.0);
  EXPECT_TRUE(room.suggested_voices.empty());
}

// A catalogue of the given scene objects.
std::string catalogue_of(const std::string& scenes) {
  return R"({"schema": "kivo.scenes.v1", "scenes": [)" + scenes + "]}";
}

// The extra text is pasted in as raw JSON after the bed, so it has to begin with a comma. Id and
// bed name are not escaped. The spacing matters too, because some expected messages quote a column
// in the finished text.
std::string scene(const std::string& id, const std::string& extra = "", const std::string& bed = "rain") {
  return R"({"id": ")" + id + R"(", "name": "N", "category": "weather", "bed": {"procedural": ")" + bed + "\"}" +
         extra + "}";
}

// Defaults fill in key by key: scene "b" gives only the depth, and its attack, release and hold
// still come out as 30, 450 and 150. Scene "a" has no duck object and gets the full set, along
// with a level of -16.
TEST(SceneCatalogueTest, DucksTakeTheirDefaultsPerKey) {
  auto catalogue = parse_scene_catalogue(catalogue_of(scene("a") + "," + scene("b", R"(, "duck": {"depth_db": 12})")));
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  const DuckSpec& plain = catalogue->scenes[0].duck;
  EXPECT_EQ(plain.depth_db, 8.0);
  EXPECT_EQ(plain.hold_ms, 150.0);
  EXPECT_EQ(catalogue->scenes[0].level_lu, -16.0);
  const DuckSpec& partial = catalogue->scenes[1].duck;
  EXPECT_EQ(partial.depth_db, 12.0);
  EXPECT_EQ(partial.attack_ms, 30.0);
  EXPECT_EQ(partial.release_ms, 450.0);
  EXPECT_EQ(partial.hold_ms, 150.0);
}

// One message comes back per catalogue, so the cases with two faults fix the order of the checks.
// A bad duck depth is reported before a bad presence dip, and a scene's own numbers are checked
// before its id is compared with earlier ones.
TEST(SceneCatalogueTest, ChecksGiveTheFirstFailure) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: loads
  };
  // Limits are inclusive: -36 and -12 load while -11.5 does not, and zero is fine for hold and
  // depth but not for attack, which starts at 1.
  const Case cases[] = {
      {"level -36", catalogue_of(scene("a", R"(, "level_lu": -36)")), ""},
      {"level -12", catalogue_of(scene("a", R"(, "level_lu": -12)")), ""},
      {"level -11.5", catalogue_of(scene("a", R"(, "level_lu": -11.5)")), "scene 'a': level_lu must be -36..-12"},
      {"hold 0 and depth 0", catalogue_of(scene("a", R"(, "duck": {"hold_ms": 0, "depth_db": 0})")), ""},
      {"attack 0", catalogue_of(scene("a", R"(, "duck": {"attack_ms": 0})")), "scene 'a': duck.attack_ms must be 1..500"},
      {"release 10", catalogue_of(scene("a", R"(, "duck": {"release_ms": 10})")),
       "scene 'a': duck.release_ms must be 20..5000"},
      {"hold 2001", catalogue_of(scene("a", R"(, "duck": {"hold_ms": 2001})")), "scene 'a': duck.hold_ms must be 0..2000"},
      {"dip 9.5", catalogue_of(scene("a", R"(, "presence_dip_db": 9.5)")), "scene 'a': presence_dip_db must be 0..9"},
      {"depth before dip", catalogue_of(scene("a", R"(, "presence_dip_db": 10, "duck": {"depth_db": 25})")),
       "scene 'a': duck.depth_db must be 0..24"},
      {"width 1.5", catalogue_of(scene("a", R"(, "width": 1.5)")), "scene 'a': width must be 0..1"},
      {"capital id", catalogue_of(scene("Rain")), "scene id 'Rain' must be [a-z0-9_-]{1,64}"},
      {"65-character id", catalogue_of(scene(std::string(65, 'a'))),
       "scene id '" + std::string(65, 'a') + "' must be [a-z0-9_-]{1,64}"},
      {"both separators", catalogue_of(scene("city_night") + "," + scene("city-night")), ""},
      {"snow", catalogue_of(scene("a", "", "snow")), "scene 'a': unknown procedural bed 'snow'"},
      {"asset still needs a known bed",
       catalogue_of(R"({"id": "a", "name": "N", "category": "weather", "bed": {"asset": "x", "procedural": "Rain"}})"),
       "scene 'a': unknown procedural bed 'Rain'"},
      {"duplicate after its numbers",
       catalogue_of(scene("a") + "," + scene("a", R"(, "width": 2)")), "scene 'a': width must be 0..1"},
      {"duplicate", catalogue_of(scene("a") + "," + scene("a")), "duplicate scene id 'a'"},
      {"schema", R"({"schema": "kivo.scenes.v2", "scenes": []})", "scene catalogue schema must be kivo.scenes.v1"},
      {"volume",
       catalogue_of(scene("a", R"(, "volume": 1)")),
       "unknown field `volume`, expected one of `id`, `name`, `category`, `bed`, `level_lu`, `duck`, "
       "`presence_dip_db`, `width`, `chat_safe`, `suggested_voices`, `tags`"},
      {"repeated key", catalogue_of(R"({"id": "a", "id": "b"})"), "duplicate field `id` at line 1 column 56"},
      {"missing bed", catalogue_of(R"({"id": "a", "name": "N", "category": "weather"})"), "missing field `bed`"},
      {"unknown category", catalogue_of(R"({"id": "a", "name": "N", "category": "space", "bed": {"procedural": "rain"}})"),
       "unknown variant `space`, expected one of `nature`, `weather`, `indoor`, `urban`, `sci_fi`, `fantasy`, "
       "`horror`, `utility`"},
      {"infinite level", catalogue_of(scene("a", R"(, "level_lu": -1e999)")), "number out of range at line 1 column 137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalogue = parse_scene_catalogue(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(catalogue) << catalogue.error().message;
    } else {
      ASSERT_FALSE(catalogue);
      EXPECT_EQ(catalogue.error().message, c.want);
    }
  }
}

TEST(SceneCatalogueTest, MoreThan256ScenesAreRefused) {
  std::string scenes;
  // 257 is one over the limit. The ids s0 to s256 are distinct and otherwise valid, so no other
  // check can account for the refusal.
  for (int i = 0; i < 257; ++i) scenes += (i ? "," : "") + scene("s" + std::to_string(i));
  auto catalogue = parse_scene_catalogue(catalogue_of(scenes));
  ASSERT_FALSE(catalogue);
  EXPECT_EQ(catalogue.error().message, "scene catalogue lists more than 256 scenes");
}

}  // namespace
}  // namespace kivo::dsp::scene_catalogue_test
