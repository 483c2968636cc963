/*
 * Writes small Piper JSON configs to a scratch folder, loads them and compares either the
 * resulting fields or the exact error text. The phoneme map is the one member a config must have
 * as an object. The other fields fall back to defaults when they are absent or of the wrong type.
 */
#include "kivo-tts/piper_config.h"

#include <gtest/gtest.h>

#include "tts_test_support.h"

namespace kivo::tts::piper_config_test {

using testing::ScratchFolder;

TEST(LoadPiperConfig, ReadsMapSpeakersAndScales) {
  using Map = std::map<std::string, std::vector<std::int64_t>>;
  // The defaults are one speaker and the scales 0.667, 1.0 and 0.8. A speaker count must be a JSON
  // integer: 4.0 and "2" both fall back to 1, while -3 passes through unchanged. Scales are looser
  // and take the integer 1 as 1.0. In the map, [5, 2.5, "x", 7] keeps 5 and 7, an empty list keeps
  // its key, and a value that is no list loses it.
  struct Case {
    const char* name;
    std::string json;
    Map map;
    std::int64_t speakers;
    float noise_scale, length_scale, noise_w;
  } cases[] = {
      {"only an empty map", R"({"phoneme_id_map": {}})", {}, 1, 0.667f, 1.0f, 0.8f},
      {"speakers 4", R"({"phoneme_id_map": {}, "num_speakers": 4})", {}, 4, 0.667f, 1.0f, 0.8f},
      {"speakers 4.0", R"({"phoneme_id_map": {}, "num_speakers": 4.0})", {}, 1, 0.667f, 1.0f, 0.8f},
      {"speakers -3", R"({"phoneme_id_map": {}, "num_speakers": -3})", {}, -3, 0.667f, 1.0f, 0.8f},
      {"speakers as text", R"({"phoneme_id_map": {}, "num_speakers": "2"})", {}, 1, 0.667f, 1.0f, 0.8f},
      {"integer and text scales", R"({"phoneme_id_map": {}, "inference": {"noise_w": 1, "noise_scale": "x", "length_scale": 1.5}})",
       {}, 1, 0.667f, 1.5f, 1.0f},
      {"inference not an object", R"({"phoneme_id_map": {}, "inference": [1, 2]})", {}, 1, 0.667f, 1.0f, 0.8f},
      {"integers kept in order", R"({"phoneme_id_map": {"a": [5, 2.5, "x", 7], "b": [], "c": 3, "d": [-1]}})",
       {{"a", {5, 7}}, {"b", {}}, {"d", {-1}}}, 1, 0.667f, 1.0f, 0.8f},
      {"other members ignored", R"({"audio": {"sample_rate": 16000}, "phoneme_id_map": {"_": [0]}, "language": {}})",
       {{"_", {0}}}, 1, 0.667f, 1.0f, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const auto config = load_piper_config(folder.write("voice.onnx.json", c.json));
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->phoneme_id_map, c.map);
    EXPECT_EQ(config->num_speakers, c.speakers);
    EXPECT_EQ(config->noise_scale, c.noise_scale);
    EXPECT_EQ(config->length_scale, c.length_scale);
    EXPECT_EQ(config->noise_w, c.noise_w);
  }
}

TEST(LoadPiperConfig, FailsWithTheStepsTexts) {
  // The unclosed object is 21 characters long, so the end of input is reported at column 21. The
  // UTF-16 bytes contain NULs, which is why that string is built with an explicit length of 6.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"map as an array", R"({"phoneme_id_map": []})", "Piper config is missing phoneme_id_map"},
      {"map missing", R"({"num_speakers": 1})", "Piper config is missing phoneme_id_map"},
      {"top level an array", R"([{"phoneme_id_map": {}}])", "Piper config is missing phoneme_id_map"},
      {"syntax error", R"({"phoneme_id_map": {})", "invalid Piper config: EOF while parsing an object at line 1 column 21"},
      {"saved as UTF-16", std::string("\xFF\xFE{\0}\0", 6), "failed to read Piper config: file is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const auto config = load_piper_config(folder.write("voice.onnx.json", c.bytes));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.error);
  }
  // Nothing is written to this folder, so the read itself fails and the system's reason follows
  // both prefixes.
  ScratchFolder folder;
  const auto missing = load_piper_config(folder / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "failed to read Piper config: file read failed: No such file or directory");
}

}  // namespace kivo::tts::piper_config_test
