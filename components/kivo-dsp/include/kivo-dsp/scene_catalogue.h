#pragma once
// The built-in catalogue of background scenes (rain, a fireplace, a starship bridge) that the output
// mix can lay under the converted voice.
//
//   auto catalogue = kivo::dsp::load_builtin_scene_catalogue();
//   if (!catalogue) fatal("bundled scene catalogue: " + catalogue.error().message);
//   for (const auto& scene : catalogue->scenes) list.add(scene.id, scene.name);
//
// The document is text inside the program; loading parses it and checks every scene against fixed
// limits. The built-in text always passes. Pure; any thread; allocates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/error.h"

namespace kivo::dsp {

enum class SceneCategory : std::uint8_t {
  Nature = 0,
  Weather = 1,
  Indoor = 2,
  Urban = 3,
  SciFi = 4,
  Fantasy = 5,
  Horror = 6,
  Utility = 7,
};

struct BedRef {
  std::optional<std::string> asset;           // a recorded bed asset
  std::optional<std::uint32_t> revision;      // its revision
  std::string procedural;                     // one of the nine procedural bed names
};

// How the bed gives way to the voice.
struct DuckSpec {
  double depth_db = 8.0;      // 0..24
  double attack_ms = 30.0;    // 1..500, time constant of lowering
  double release_ms = 450.0;  // 20..5000, time constant of coming back
  double hold_ms = 150.0;     // 0..2000, held down after the voice stops
};

struct SceneSpec {
  std::string id;  // 1 to 64 of a-z, 0-9, '_', '-'; unique
  std::string name;
  SceneCategory category = SceneCategory::Nature;
  BedRef bed;
  double level_lu = -16.0;         // -36..-12, the bed's loudness target
  DuckSpec duck;
  double presence_dip_db = 3.0;    // 0..9, cut into the bed's presence band
  double width = 1.0;              // 0 mono .. 1 as recorded
  bool chat_safe = false;
  std::vector<std::string> suggested_voices;  // factory graph preset ids
  std::vector<std::string> tags;
};

struct SceneCatalogue {
  std::string schema;  // "kivo.scenes.v1"
  std::vector<SceneSpec> scenes;
};

// The ten built-in scenes in their order, or the first failure: the JSON reader's message (unknown
// and repeated keys refused), "scene catalogue schema must be kivo.scenes.v1", "scene catalogue lists
// more than 256 scenes", "scene id '<id>' must be [a-z0-9_-]{1,64}", "scene '<id>': <field> must be
// <lo>..<hi>", "scene '<id>': unknown procedural bed '<name>'", "duplicate scene id '<id>'".
base::Result<SceneCatalogue> load_builtin_scene_catalogue();

}  // namespace kivo::dsp
