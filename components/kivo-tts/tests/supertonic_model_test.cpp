/*
 * Covers loading of a Supertonic bundle, first through its parsers and then as a whole. The parser
 * tests fix which JSON shapes are accepted for the settings and the voice styles, and how style
 * data becomes a flat float array. The loader tests copy the fixture bundle into a scratch folder,
 * damage one part and load it. They separate three outcomes: faulty settings fall back to
 * defaults, a faulty style is skipped with a warning, and a missing graph, a bad indexer or a
 * bundle without styles fails the load.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo-tts/catalogue.h"
#include "kivo-tts/supertonic.h"
#include "tts_test_support.h"

namespace kivo::tts::supertonic_model_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::ScratchFolder;

// File stems of the ten styles in the bundle. Tests that remove or overwrite styles walk this
// list, so a style missing here would stay intact and upset their counts.
constexpr const char* kStyleFiles[] = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

// Takes the entry by position, so reordering the catalogue would hand these tests another model.
TtsModelSpec supertonic_spec() { return tts_model_catalogue("")[1]; }

TEST(ParseTtsJson, ReadsFourNumbersAndRefusesTheRest) {
  // The expected values are compared only for valid cases. Both sections may be arrays, read as
  // sample rate and chunk size, then compress factor and latent dimension. Unknown keys are
  // ignored, but a repeated known key is refused, and so is 24.0, because whole numbers must be
  // written as integers. The limit case is 2147483648, one above the largest 32-bit signed value.
  struct Case {
    const char* name;
    const char* json;
    bool valid;
    TtsJsonValues want;
  } cases[] = {
      {"objects", R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 2, "latent_dim": 4}})",
       true, {24000, 256, 2, 4}},
      {"extra keys at every level",
       R"({"v": 1, "ae": {"x": [], "sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24, "y": null}})",
       true, {44100, 512, 6, 24}},
      {"positional arrays", R"([[22050, 128], [3, 8]])", true, {22050, 128, 3, 8}},
      {"ttl without latent_dim", R"({"ae": {"sample_rate": 1, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 6}})", false, {}},
      {"sample_rate -1", R"({"ae": {"sample_rate": -1, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 1, "latent_dim": 1}})", false, {}},
      {"latent_dim 24.0", R"({"ae": {"sample_rate": 1, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 1, "latent_dim": 24.0}})", false, {}},
      {"repeated listed key", R"({"ae": {"sample_rate": 1, "sample_rate": 2, "base_chunk_size": 1}, "ttl": [1, 1]})", false, {}},
      {"chunk size beyond i32", R"({"ae": [1, 2147483648], "ttl": [1, 1]})", false, {}},
      // Synthesis sizes its noise from these: negative values would wrap into enormous counts.
      {"negative base_chunk_size", R"({"ae": [44100, -512], "ttl": [6, 24]})", false, {}},
      {"negative chunk_compress_factor", R"({"ae": [44100, 512], "ttl": [-6, 24]})", false, {}},
      {"negative latent_dim", R"({"ae": [44100, 512], "ttl": [6, -24]})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_tts_json(c.json);
    // The error may be read only when there is no value, so the message is chosen by the result's
    // state.
    ASSERT_EQ(got.has_value(), c.valid) << (got ? "" : got.error());
    if (c.valid) {
      EXPECT_EQ(got->sample_rate, c.want.sample_rate);
      EXPECT_EQ(got->base_chunk_size, c.want.base_chunk_size);
      EXPECT_EQ(got->chunk_compress_factor, c.want.chunk_compress_factor);
      EXPECT_EQ(got->latent_dim, c.want.latent_dim);
    }
  }
}

TEST(StyleComponentToArray, KeepsNumbersInOrderAndChecksTheShape) {
  std::vector<float> ramp(256);
  // Steps of 0.5 are exact in a float, so the later comparison of whole vectors needs no
  // tolerance.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.5f;
  base::json::Value flat = ramp;
  // Wraps the ramp in two more arrays, giving the nesting that the shape 1 x 1 x 256 describes.
  // The flat form must load to the same values.
  base::json::Value nested = base::json::Value::array({base::json::Value::array({ramp})});
  // Values are counted after everything that is no number has been dropped: [1, null, "x", 2.5,
  // [3]] leaves three and fits 1 x 1 x 3. A zero dimension fits an empty list. Too many and too
  // few values have different texts, and 2^40 times 2^40 must be caught as an overflow instead of
  // wrapping to a small product.
  struct Case {
    const char* name;
    base::json::Value data;
    std::vector<std::uint64_t> dims;
    std::string error_part;
    std::size_t count;
  } cases[] = {
      {"flat", flat, {1, 1, 256}, "", 256},
      {"nested three deep", nested, {1, 1, 256}, "", 256},
      {"null and text dropped", base::json::Value::parse(R"([1, null, "x", 2.5, [3]])"), {1, 1, 3}, "", 3},
      {"empty with a zero dimension", base::json::Value::array(), {1, 0, 256}, "", 0},
      {"two dimensions", flat, {1, 256}, "Voice style has unexpected dimensions.", 0},
      {"more values", flat, {1, 1, 255}, "incompatible", 0},
      {"fewer values", flat, {1, 1, 257}, "out of bounds", 0},
      {"overflowing shape", flat, {1ull << 40, 1ull << 40, 1}, "overflows", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto array = style_component_to_array(StyleComponent{c.data, c.dims});
    if (c.error_part.empty()) {
      ASSERT_TRUE(array.has_value()) << array.error();
      EXPECT_EQ(array->values.size(), c.count);
      EXPECT_EQ(array->dims[2], static_cast<std::int64_t>(c.dims[2]));
    } else {
      ASSERT_FALSE(array.has_value());
      EXPECT_THAT(array.error(), HasSubstr(c.error_part));
    }
  }
  EXPECT_EQ(style_component_to_array({flat, {1, 1, 256}})->values, style_component_to_array({nested, {1, 1, 256}})->values);
  // Nested arrays are flattened in reading order, while objects and booleans add nothing, so the 4
  // is absent. 16777217 is 2^24 + 1, which a float cannot hold, and it becomes 16777216.
  EXPECT_EQ(flatten_style_values(base::json::Value::parse(R"([1, [2, [3]], {"a": 4}, true, 16777217])")),
            (std::vector<float>{1.0f, 2.0f, 3.0f, 16777216.0f}));
}

TEST(ParseVoiceStyleFile, TakesObjectsOrArraysAndRefusesBadShapes) {
  // Both components are required, and each dimension must be a whole number of zero or more.
  // Positional arrays stand for the objects, with style_ttl before style_dp and data before dims.
  // Unknown keys pass, but a repeated known key doesn't.
  struct Case {
    const char* name;
    const char* json;
    bool valid;
  } cases[] = {
      {"objects with extra keys", R"({"style_ttl": {"data": [1], "dims": [1, 1, 1], "type": "f32"}, "style_dp": {"data": [], "dims": [0, 0, 0]}, "m": 1})", true},
      {"arrays", R"([[[1], [1, 1, 1]], [[2], [1, 1, 1]]])", true},
      {"negative dimension", R"({"style_ttl": {"data": [], "dims": [-1, 1, 1]}, "style_dp": {"data": [], "dims": [1, 1, 1]}})", false},
      {"fractional dimension", R"({"style_ttl": {"data": [], "dims": [1.5, 1, 1]}, "style_dp": {"data": [], "dims": [1, 1, 1]}})", false},
      {"missing style_dp", R"({"style_ttl": {"data": [], "dims": [1, 1, 1]}})", false},
      {"repeated key", R"({"style_ttl": {"data": [], "dims": [1], "dims": [1]}, "style_dp": {"data": [], "dims": [1]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_voice_style_file(c.json).has_value(), c.valid);
  }
}

TEST(LoadSupertonicModel, LoadsTheBundleWithItsConfiguration) {
  ScratchFolder folder;
  const auto model_folder = folder.copy("supertonic", "supertonic-3");
  // Has to exist before the load, since the line it looks for is written during the load.
  LogCapture log("kivo_tts::supertonic");
  const auto model = load_supertonic_model(supertonic_spec(), model_folder);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->voice_styles.size(), 10u);
  EXPECT_EQ(model->sample_rate, 44100u);
  // These three values differ from the defaults 512, 6 and 24, so they prove that the bundle's
  // tts.json was read. The sample rate above equals its default and would not show that.
  EXPECT_EQ(model->base_chunk_size, 256);
  EXPECT_EQ(model->chunk_compress_factor, 2);
  EXPECT_EQ(model->latent_dim, 4);
  EXPECT_EQ(model->unicode_indexer.size(), 1024u);
  EXPECT_EQ(model->unicode_indexer.back(), -1);
  const VoiceStyle& m5 = model->voice_styles.at("M5");
  // The published voices' sizes, which the graphs declare as their style inputs.
  EXPECT_EQ(m5.style_ttl.dims, (std::array<std::int64_t, 3>{1, 50, 256}));
  // The value count is the product of the dimensions: 50 x 256 here, and 8 x 16 for the duration
  // style below.
  EXPECT_EQ(m5.style_ttl.values.size(), 12'800u);
  EXPECT_EQ(m5.style_dp.dims, (std::array<std::int64_t, 3>{1, 8, 16}));
  EXPECT_EQ(m5.style_dp.values.size(), 128u);
  EXPECT_THAT(log.lines(), ::testing::Contains("info|Loaded Supertonic supertonic-3 (10 voices, 44100 Hz)"));
}

TEST(LoadSupertonicModel, UsesDefaultsForAnyFaultOfTtsJson) {
  // The settings are taken whole or not at all. Two of the cases give a valid rate of 22050, yet
  // the result is 44100 with all the other defaults, so no field survives from a file with a
  // fault. The load itself still succeeds.
  struct Case {
    const char* name;
    const char* tts_json;  // null: no file
  } cases[] = {
      {"absent", nullptr},
      {"ttl lacks latent_dim", R"({"ae": {"sample_rate": 22050, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 1}})"},
      {"negative latent_dim", R"({"ae": [22050, 256], "ttl": [2, -4]})"},
      {"not JSON", "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const auto model_folder = folder.copy("supertonic", "m");
    // The copied file is removed first in each case, so a null entry leaves the bundle without
    // one.
    std::filesystem::remove(model_folder / "tts.json");
    if (c.tts_json != nullptr) folder.write("m/tts.json", c.tts_json);
    const auto model = load_supertonic_model(supertonic_spec(), model_folder);
    ASSERT_TRUE(model.has_value()) << model.error().message;
    EXPECT_EQ(model->sample_rate, 44100u);
    EXPECT_EQ(model->base_chunk_size, 512);
    EXPECT_EQ(model->chunk_compress_factor, 6);
    EXPECT_EQ(model->latent_dim, 24);
  }
}

TEST(LoadSupertonicModel, FailsWithTheBundlesTexts) {
  using Change = void (*)(const ScratchFolder&, const std::filesystem::path&);
  // Each case damages a fresh copy through a lambda without captures, which converts to a plain
  // function pointer. It receives the scratch folder for writing files and the model folder for
  // removing them, and it relies on the copy being named "m".
  struct Case {
    const char* name;
    Change change;
    std::string error;  // "{folder}" stands for the model folder
  } cases[] = {
      {"text encoder absent",
       [](const ScratchFolder&, const std::filesystem::path& f) { std::filesystem::remove(f / "text_encoder.onnx"); },
       "model file is missing: {folder}/text_encoder.onnx"},
      {"duration predictor absent too",
       [](const ScratchFolder&, const std::filesystem::path& f) {
         // With both graphs gone, the duration predictor is the one reported, so it is opened
         // before the text encoder.
         std::filesystem::remove(f / "text_encoder.onnx");
         std::filesystem::remove(f / "duration_predictor.onnx");
       },
       "model file is missing: {folder}/duration_predictor.onnx"},
      {"indexer absent",
       [](const ScratchFolder&, const std::filesystem::path& f) { std::filesystem::remove(f / "unicode_indexer.json"); },
       "Failed to read unicode indexer: No such file or directory"},
      {"indexer with a fraction",
       [](const ScratchFolder& s, const std::filesystem::path&) { s.write("m/unicode_indexer.json", "[1, 1.5]"); },
       "Invalid unicode indexer: invalid type: floating point `1.5`, expected i64"},
      {"indexer with trailing text",
       [](const ScratchFolder& s, const std::filesystem::path&) { s.write("m/unicode_indexer.json", "[1] x"); },
       "Invalid unicode indexer: trailing characters at line 1 column 5"},
      {"every style absent",
       [](const ScratchFolder&, const std::filesystem::path& f) { std::filesystem::remove_all(f / "voice_styles"); },
       "Supertonic voice styles are not installed yet. Download the model again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const auto model_folder = folder.copy("supertonic", "m");
    c.change(folder, model_folder);
    LogCapture log("kivo_tts::supertonic");
    const auto model = load_supertonic_model(supertonic_spec(), model_folder);
    ASSERT_FALSE(model.has_value());
    std::string want = c.error;
    // The real path is known only at run time, so it replaces the 8 characters of the placeholder
    // here. Texts without the placeholder stay as they are.
    if (const auto at = want.find("{folder}"); at != std::string::npos) want.replace(at, 8, model_folder.string());
    EXPECT_EQ(model.error().message, want);
    // A failed load writes no log line, neither the final success message nor a warning. That
    // includes the case without any style files, since an absent style is passed over silently.
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(LoadSupertonicModel, SkipsStylesThatFailAndKeepsTheRest) {
  ScratchFolder folder;
  const auto model_folder = folder.copy("supertonic", "supertonic-3");
  for (const char* voice : kStyleFiles) {
    // Leaves M2 as the only style, which shows that one voice is enough for a load and that the
    // nine absent ones cause no warnings.
    if (std::string_view(voice) != "M2") std::filesystem::remove(model_folder / "voice_styles" / (std::string(voice) + ".json"));
  }
  {
    // The inner scope ends this capture before the second one begins, so each list of lines
    // belongs to one load.
    LogCapture log("kivo_tts::supertonic");
    std::filesystem::remove(model_folder / "tts.json");
    const auto model = load_supertonic_model(supertonic_spec(), model_folder);
    ASSERT_TRUE(model.has_value()) << model.error().message;
    EXPECT_EQ(model->voice_styles.count("M2"), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info|Loaded Supertonic supertonic-3 (1 voices, 44100 Hz)"});
  }
  // Three files come back, each with another fault: F1 has two dimensions instead of three, F2 is
  // no JSON at all, and F3 has a sound style_ttl but two values for a style_dp shape of one. F3
  // shows that both components must be right for a style to count.
  folder.write("supertonic-3/voice_styles/F1.json",
               R"({"style_ttl": {"data": [1, 2], "dims": [1, 2]}, "style_dp": {"data": [1], "dims": [1, 1, 1]}})");
  folder.write("supertonic-3/voice_styles/F2.json", "not json");
  folder.write("supertonic-3/voice_styles/F3.json",
               R"({"style_ttl": {"data": [1], "dims": [1, 1, 1]}, "style_dp": {"data": [1, 2], "dims": [1, 1, 1]}})");
  LogCapture log("kivo_tts::supertonic");
  const auto model = load_supertonic_model(supertonic_spec(), model_folder);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->voice_styles.size(), 1u);
  const auto lines = log.lines();
  // Three warnings and the closing success line. The warnings are expected in the order F1, F2,
  // F3, so the styles must be visited in a fixed order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "warning|Skipping Supertonic style F1: Voice style has unexpected dimensions.");
  // The n of "not json" is read as the start of null, so the error is at the second character.
  EXPECT_THAT(lines[1], StartsWith("warning|Skipping Supertonic style F2: Invalid voice style: expected ident at line 1 column 2"));
  EXPECT_THAT(lines[2], StartsWith("warning|Skipping Supertonic style F3: Voice style shape is incompatible"));
}

TEST(LoadSupertonicModel, FailsAfterOneWarningPerInvalidStyle) {
  ScratchFolder folder;
  const auto model_folder = folder.copy("supertonic", "m");
  // An empty array is valid JSON but lacks both components, so each of the ten files exists and
  // fails in the parser.
  for (const char* voice : kStyleFiles) folder.write(std::string("m/voice_styles/") + voice + ".json", "[]");
  LogCapture log("kivo_tts::supertonic");
  const auto model = load_supertonic_model(supertonic_spec(), model_folder);
  ASSERT_FALSE(model.has_value());
  // The text is the same as for a bundle without style files. Only the ten warnings tell the two
  // situations apart, and no success line may follow them.
  EXPECT_EQ(model.error().message, "Supertonic voice styles are not installed yet. Download the model again.");
  EXPECT_EQ(log.lines().size(), 10u);
}

}  // namespace kivo::tts::supertonic_model_test
