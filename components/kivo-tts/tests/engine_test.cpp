/*
 * Checks how an engine is loaded from a model folder and how audio is picked from a graph's
 * outputs. Fixture folders are copied to scratch space and loaded with either catalogue specs or
 * small handmade ones. The successful loads check which parts each family fills in; the failing
 * ones remove or damage one part and compare the message. The last test runs small graphs and
 * passes their outputs to extract_audio_samples directly.
 */
#include "kivo-tts/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo-core/session.h"
#include "kivo-core/tensors.h"
#include "tts_test_support.h"

namespace kivo::tts::engine_test {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::ScratchFolder;

// Relies on Kokoro being the first catalogue entry. The empty base address is enough because the
// files come from fixtures.
TtsModelSpec kokoro_spec() { return tts_model_catalogue("")[0]; }

TtsModelSpec family_spec(TtsEngineKind kind, std::vector<TtsArtifact> artifacts) {
  TtsModelSpec model_entry{.id = "test-model", .engine = kind, .sampleRateHz = 22050};
  model_entry.artifacts = std::move(artifacts);
  return model_entry;
}

// The size is 0 while the files are not empty, so the successful loads below also show that
// loading doesn't compare sizes. That is left to is_tts_model_installed.
TtsArtifact artifact(const char* filename, const char* kind) {
  return TtsArtifact{.filename = filename, .url = "", .sizeBytes = 0, .sha256 = "", .kind = kind};
}

TEST(TtsEngineLoad, LoadsEachFamilysParts) {
  ScratchFolder folder;
  const auto kokoro = TtsEngine::load(kokoro_spec(), folder.copy("kokoro", "kokoro-fp32"));
  ASSERT_TRUE(kokoro.has_value()) << kokoro.error().message;
  EXPECT_EQ(kokoro->kind, TtsEngineKind::Kokoro);
  EXPECT_EQ(kokoro->voices.size(), 10u);
  // Counted in floats: a voice file of 522240 bytes holds 130560, which is 510 rows of the style
  // width, 256.
  EXPECT_EQ(kokoro->voices.at("bm_lewis").size(), 130560u);
  EXPECT_EQ(kokoro->style_width, 256u);
  EXPECT_EQ(kokoro->sample_rate, 24000u);
  EXPECT_NE(kokoro->session, nullptr);

  const auto kitten = TtsEngine::load(family_spec(TtsEngineKind::Kitten, {artifact("model.onnx", "onnx")}),
                                      folder.copy("kitten", "kitten"));
  ASSERT_TRUE(kitten.has_value()) << kitten.error().message;
  EXPECT_EQ(kitten->voices.size(), 2u);
  // A Kitten voice here is a single row of 256, unlike Kokoro's 510 rows.
  EXPECT_EQ(kitten->voices.at("expr-voice-2-m").size(), 256u);

  // The config is listed before the graph on purpose: the loader has to choose artifacts by kind
  // and not take the first one.
  const auto piper = TtsEngine::load(
      family_spec(TtsEngineKind::Piper, {artifact("voice.onnx.json", "config"), artifact("voice.onnx", "onnx")}),
      folder.copy("piper_multi", "piper"));
  ASSERT_TRUE(piper.has_value()) << piper.error().message;
  ASSERT_TRUE(piper->piper_config.has_value());
  EXPECT_EQ(piper->piper_config->num_speakers, 4);
  // Piper picks speakers by number from its config, so it has neither named voices nor a style
  // width.
  EXPECT_TRUE(piper->voices.empty());
  EXPECT_EQ(piper->style_width, 0u);
  EXPECT_EQ(piper->sample_rate, 22050u);

  const auto supertonic = TtsEngine::load(tts_model_catalogue("")[1], folder.copy("supertonic", "supertonic-3"));
  ASSERT_TRUE(supertonic.has_value()) << supertonic.error().message;
  // Supertonic keeps its parts in its own member and leaves the single session empty. Code that
  // uses session must look at the engine kind first.
  EXPECT_EQ(supertonic->session, nullptr);
  ASSERT_TRUE(supertonic->supertonic.has_value());
  EXPECT_EQ(supertonic->sample_rate, 44100u);
}

TEST(TtsEngineLoad, LogsTheGraphItOpens) {
  ScratchFolder folder;
  const auto model = folder.copy("kokoro", "kokoro-fp32");
  // Capture starts after the copy and just before the load. The comparison covers the whole list,
  // so an additional line under this log target would fail as well.
  testing::LogCapture log("kivo_tts::engine");
  ASSERT_TRUE(TtsEngine::load(kokoro_spec(), model).has_value());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info|Loading TTS engine kokoro-fp32 from " +
                                                  (model / "model.onnx").string()});
}

// Loading is more lenient than the installed check, which refuses a Kokoro folder with even one
// voice missing. Here eight of ten are gone and the load must still succeed with the two that
// remain.
TEST(TtsEngineLoad, KeepsTheKokoroVoicesThatArePresent) {
  ScratchFolder folder;
  const auto model = folder.copy("kokoro", "kokoro-fp32");
  for (const auto& entry : std::filesystem::directory_iterator(model / "voices")) {
    if (entry.path().stem() != "am_adam" && entry.path().stem() != "bf_emma") std::filesystem::remove(entry.path());
  }
  const auto engine = TtsEngine::load(kokoro_spec(), model);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(engine->voices.size(), 2u);
  EXPECT_EQ(engine->voices.count("am_adam"), 1u);
}

// Each case leaves one fault for the loader to meet first and expects its exact message. The cases
// without a fixture have no model files, so a missing ONNX artifact must be reported from the spec
// before a file is looked for. The voice of 1001 bytes is one byte past 250 whole floats, and "[]"
// is valid JSON that lacks the map.
TEST(TtsEngineLoad, FailsWithTheFirstFaultInLoadOrder) {
  using Change = void (*)(const ScratchFolder&, const std::filesystem::path&);
  const Change nothing = [](const ScratchFolder&, const std::filesystem::path&) {};
  TtsModelSpec kokoro_without_graph = kokoro_spec();
  // Changing the kind hides the graph from the loader although its file name is still listed.
  kokoro_without_graph.artifacts[0].kind = "config";
  struct Case {
    const char* name;
    TtsModelSpec model_entry;
    const char* fixture;
    Change change;
    std::string error;  // "{folder}" stands for the model folder; "..." ends a prefix
  } cases[] = {
      {"kokoro without an onnx artifact", kokoro_without_graph, nullptr, nothing, "model pack is missing an ONNX graph"},
      {"piper without an onnx artifact", family_spec(TtsEngineKind::Piper, {artifact("voice.onnx.json", "config")}),
       nullptr, nothing, "model pack is missing an ONNX graph"},
      {"graph absent", kokoro_spec(), "kokoro",
       [](const ScratchFolder&, const std::filesystem::path& f) { std::filesystem::remove(f / "model.onnx"); },
       "model file is missing: {folder}/model.onnx"},
      {"graph not ONNX", kokoro_spec(), "kokoro",
       [](const ScratchFolder&, const std::filesystem::path& f) {
         // The fixture already has a model.onnx, and copy_file reports an error for an existing
         // target unless told to overwrite.
         std::filesystem::copy_file(testing::fixture("not_onnx.onnx"), f / "model.onnx",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "ONNX runtime error: ..."},
      {"no kokoro voice", kokoro_spec(), "kokoro",
       [](const ScratchFolder&, const std::filesystem::path& f) { std::filesystem::remove_all(f / "voices"); },
       "Kokoro voices are not installed yet. Download the model again."},
      {"kokoro voice of 1001 bytes", kokoro_spec(), "kokoro",
       [](const ScratchFolder& s, const std::filesystem::path&) { s.write("m/voices/am_fenrir.bin", std::string(1001, 'v')); },
       "voice bin length 1001 is not a multiple of 4"},
      {"kitten without voices.npz", family_spec(TtsEngineKind::Kitten, {artifact("model.onnx", "onnx")}), "kitten",
       [](const ScratchFolder&, const std::filesystem::path& f) { std::filesystem::remove(f / "voices.npz"); },
       "failed to read voice file: No such file or directory"},
      {"piper without a config artifact", family_spec(TtsEngineKind::Piper, {artifact("voice.onnx", "onnx")}), "piper",
       nothing, "Piper pack is missing its JSON config"},
      {"piper config damaged",
       family_spec(TtsEngineKind::Piper, {artifact("voice.onnx", "onnx"), artifact("voice.onnx.json", "config")}),
       "piper", [](const ScratchFolder& s, const std::filesystem::path&) { s.write("m/voice.onnx.json", "[]"); },
       "Piper config is missing phoneme_id_map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    // The folder must be called "m", because some changes write to paths such as
    // "m/voice.onnx.json" relative to the scratch folder.
    const auto model = c.fixture != nullptr ? folder.copy(c.fixture, "m") : folder / "m";
    c.change(folder, model);
    const auto engine = TtsEngine::load(c.model_entry, model);
    ASSERT_FALSE(engine.has_value());
    std::string want = c.error;
    // 8 is the length of "{folder}". The real path is known only once the scratch folder exists.
    if (const auto at = want.find("{folder}"); at != std::string::npos) want.replace(at, 8, model.string());
    // Takes off the three dots and compares the rest as a prefix, since the remaining text comes
    // from ONNX Runtime and may differ between its versions.
    if (want.ends_with("...")) {
      EXPECT_THAT(engine.error().message, StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(engine.error().message, want);
    }
  }
}

// Runs a fixture graph on one dummy float and returns the samples chosen from its outputs. A
// failed extraction gives an empty vector, so the caller's ElementsAre check fails too.
std::vector<float> extract_from(const char* graph) {
  auto session = core::open_cpu_session_unwrapped(testing::fixture(graph).string());
  EXPECT_TRUE(session.has_value());
  auto input = core::Value::f32({0.0f}, {1});
  // Holds a pointer to input, which must stay alive until run returns.
  const core::NamedValue inputs[] = {{"unused", &*input}};
  auto outputs = session->run(inputs);
  EXPECT_TRUE(outputs.has_value());
  auto samples = extract_audio_samples(*outputs);
  EXPECT_TRUE(samples.has_value());
  return samples.value_or(std::vector<float>{});
}

// Each graph returns distinct numbers, so the values alone tell which output was chosen.
TEST(ExtractAudioSamples, PrefersTheNamedOutputsInOrder) {
  EXPECT_THAT(extract_from("outputs_waveform_audio.onnx"), ElementsAre(4.0f, 5.0f));
  EXPECT_THAT(extract_from("outputs_int_audio.onnx"), ElementsAre(9.0f));
  EXPECT_THAT(extract_from("outputs_other.onnx"), ElementsAre(7.0f, 8.0f));
  // With no outputs there is nothing to choose, and the error differs from the one below, where an
  // output exists but holds integers.
  const auto none = extract_audio_samples(core::RunOutputs{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "TTS model returned no audio");
  core::RunOutputs integers;
  integers.add("ids", *core::Value::i64({1}, {1}));
  const auto wrong = extract_audio_samples(integers);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message, StartsWith("audio extract failed: "));
}

}  // namespace kivo::tts::engine_test
