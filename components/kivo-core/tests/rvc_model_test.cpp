/*
 * Pins down how an RVC voice model's properties are worked out from its ONNX graph, its metadata
 * text and a configured version. The rule tests feed hand-built ValueInfo lists or strings
 * straight to the name resolver, metadata scan, width choice, version classifier and style check.
 * The derivation tests then open generated models and run derive_rvc_model_properties, where those
 * answers come together. Log records are part of the contract, so a LogCapture is built before the
 * call whose records are compared.
 */
#include "kivo-core/rvc_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"

namespace kivo::core::rvc_model_test {
namespace {

using ::testing::Contains;
using testing::fixture;
using testing::LogCapture;

// Logger whose records the captures below collect. Expected lines have the form "level|message",
// so changing a level breaks a test just as changing the wording does.
constexpr const char* kRvcLog = "rvc_core::inferencer::rvc_onnx";

// Builds a graph entry without a model file. In a shape, -1 marks a dimension the graph leaves
// open, so the default describes one row of unknown length.
ValueInfo tensor(std::string name, ElementType type = ElementType::F32, std::vector<std::int64_t> shape = {1, -1}) {
  return ValueInfo{.name = std::move(name), .is_tensor = true, .element_type = type, .shape = std::move(shape),
                   .onnx_type = "tensor"};
}

// Keeps the given order and gives the entries tensor()'s default type and shape, so tests using it
// can depend on names, count and order only.
std::vector<ValueInfo> named(const std::vector<std::string>& names) {
  std::vector<ValueInfo> infos;
  for (const auto& name : names) infos.push_back(tensor(name));
  return infos;
}

// Opens a generated model on the CPU so that derivation can be tested without a GPU. The error
// text is evaluated only when the check fails, because the streamed message is skipped on success.
Session open(const std::string& name) {
  auto session = create_session(fixture(name), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  EXPECT_TRUE(session.has_value()) << session.error().display();
  return std::move(*session);
}

TEST(RvcInputNamesTest, ResolvesByLowerCasedNameKeepingTheGraphSpelling) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    // Listed as features, length, speaker, coarse pitch, continuous pitch, which is not the graph
    // order: inputs ending in pitch, pitchf, sid come back with sid third.
    RvcInputNames want;
  };
  // The three-input case leaves both pitch names unset. NSFF0 is recognised through its lower-case
  // form but returned in capitals, since a run has to address the input by the graph's own
  // spelling.
  const Case cases[] = {
      {"okada", {"feats", "p_len", "pitch", "pitchf", "sid"}, {"feats", "p_len", "sid", "pitch", "pitchf"}},
      {"web", {"phone", "phone_lengths", "pitch", "pitchf", "ds"}, {"phone", "phone_lengths", "ds", "pitch", "pitchf"}},
      {"capitals are kept", {"Feats", "P_LEN", "SID"}, {"Feats", "P_LEN", "SID", std::nullopt, std::nullopt}},
      {"hidden and nsff0", {"hidden", "p_len", "pitch", "NSFF0", "sid"}, {"hidden", "p_len", "sid", "pitch", "NSFF0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kRvcLog);
    auto names = resolve_rvc_input_names(named(c.inputs), named({"audio"}));
    ASSERT_TRUE(names.has_value()) << names.error().display();
    EXPECT_EQ(*names, c.want);
    // A successful resolution writes exactly one record, so an added log line in the resolver
    // fails here.
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(RvcInputNamesTest, StructuralFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string want;  // after "Failed to load ONNX model: [UNSUPPORTED_RVC_GRAPH] "
  };
  // The first case has two faults, four inputs and an output called "out", and the input count is
  // the one reported. In the later cases the count is valid, so the output name or one missing
  // input role decides the message.
  const Case cases[] = {
      {"4 inputs, counted before the outputs", {"feats", "p_len", "pitch", "sid"}, {"out"},
       "Expected 3 or 5 RVC inputs, found 4"},
      {"6 inputs", {"feats", "p_len", "pitch", "pitchf", "sid", "energy"}, {"audio"},
       "Expected 3 or 5 RVC inputs, found 6"},
      {"outputs out and sr", {"feats", "p_len", "sid"}, {"out", "sr"}, "Missing RVC audio output"},
      {"audio must be the whole name", {"feats", "p_len", "sid"}, {"audio_out"}, "Missing RVC audio output"},
      {"no features", {"x", "p_len", "sid"}, {"audio"}, "Missing RVC features input"},
      {"no speaker", {"feats", "p_len", "speaker"}, {"audio"}, "Missing RVC speaker id input"},
      {"no coarse pitch", {"feats", "p_len", "f0", "pitchf", "sid"}, {"audio"}, "Missing RVC coarse pitch input"},
      {"no continuous pitch", {"feats", "p_len", "pitch", "energy", "sid"}, {"audio"},
       "Missing RVC continuous pitch input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = resolve_rvc_input_names(named(c.inputs), named(c.outputs));
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().display(), "Failed to load ONNX model: [UNSUPPORTED_RVC_GRAPH] " + c.want);
  }
  // Output matching ignores case as input matching does, but still needs the whole name: AUDIO
  // passes where audio_out was refused.
  EXPECT_TRUE(resolve_rvc_input_names(named({"feats", "p_len", "sid"}), named({"AUDIO"})).has_value());
}

// The metadata is scanned as text rather than parsed as JSON, so broken JSON can still yield
// values, and a value that cannot be used counts as absent instead of raising an error.
TEST(RvcMetadataTest, TextScan) {
  struct Case {
    std::string name;
    std::string text;
    // Field order is sample rate, embedding width, F0 flag, version. An empty initialiser means
    // the scan found no usable value for that field.
    RvcModelMetadata want;
  };
  // The numeric limit is tested on both sides: 4294967295 is the largest 32-bit value and is kept,
  // while 4294967296 is one more and is dropped rather than wrapped to 0. A fraction is cut, not
  // rounded, so 40000.7 gives 40000.
  const Case cases[] = {
      {"empty", "", {}},
      {"full", R"({"samplingRate": 48000, "embChannels": 768, "f0": true, "version": "v2"})",
       {48000, 768, true, "v2"}},
      {"quoted samplingRate falls through to sample_rate", R"({"samplingRate": "40000", "sample_rate": 32000})",
       {32000, {}, {}, {}}},
      {"fraction reads its integer part; f0 false", R"({"samplingRate":40000.7,"f0":false})", {40000, {}, false, {}}},
      {"beyond u32, signs and null are absent", R"({"samplingRate": 4294967296, "embChannels": -1, "f0": null})", {}},
      {"u32 maximum", R"({"samplingRate": 4294967295})", {4294967295u, {}, {}, {}}},
      {"f0 is a prefix test", R"({"f0":true})", {{}, {}, true, {}}},
      {"f0 as a number is absent", R"({"f0": 1})", {}},
      {"Unicode white space before the value", "{\"samplingRate\":\u3000\u00a0 40000}", {40000, {}, {}, {}}},
      {"2.1 is no version: the model type is used", R"({"version": "2.1", "modelType": "RVCv2"})",
       {{}, {}, {}, "RVCv2"}},
      {"no version: the model type whatever it says", R"({"modelType": "custom"})", {{}, {}, {}, "custom"}},
      {"accepted version kept as written", R"({"version": "V2.2", "modelType": "x"})", {{}, {}, {}, "V2.2"}},
      {"escapes are not decoded", R"({"version": "rvcv1\n"})", {{}, {}, {}, "rvcv1\\n"}},
      {"malformed JSON still scans", R"(version "samplingRate" : 16000 ,,)", {16000, {}, {}, {}}},
      {"no colon", R"({"samplingRate" 16000})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_rvc_metadata(c.text), c.want);
  }
}

// Only a last dimension of 256 or 768 is taken from the graph. Otherwise the metadata value is
// used unchecked, and 768 applies when there is none. A fixed 512 with metadata 256 therefore
// gives 256, and an open width with metadata 300 gives 300.
TEST(RvcModelRulesTest, EmbeddingWidth) {
  struct Case {
    std::string name;
    ValueInfo features;
    std::optional<std::uint32_t> metadata;
    std::uint32_t want;
    // True only where a usable graph width contradicts the metadata, as with 256 against 768.
    // Falling back to metadata is silent.
    bool warns;
  };
  // A non-tensor input has no shape to read a width from, so the metadata value 1024 must come
  // through unchanged.
  const ValueInfo sequence{.name = "feats", .is_tensor = false, .element_type = {}, .shape = {}, .onnx_type = "sequence"};
  const Case cases[] = {
      {"graph 256 wins over metadata", tensor("feats", ElementType::F32, {1, -1, 256}), 768, 256, true},
      {"graph 768 agrees", tensor("feats", ElementType::F32, {1, -1, 768}), 768, 768, false},
      {"dynamic width takes metadata", tensor("feats", ElementType::F32, {1, -1, -1}), 300, 300, false},
      {"dynamic width without metadata", tensor("feats", ElementType::F32, {1, -1, -1}), {}, 768, false},
      {"other fixed width takes metadata", tensor("feats", ElementType::F32, {1, -1, 512}), 256, 256, false},
      {"empty shape", tensor("feats", ElementType::F32, {}), {}, 768, false},
      {"not a tensor", sequence, 1024, 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kRvcLog);
    EXPECT_EQ(resolve_rvc_emb_channels(c.features, c.metadata), c.want);
    EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
  }
}

// Width outranks text: 256 forces the v1 family and 768 the v2 family. A point version survives
// only inside its own family, so v1.1 at 256 stays v1.1 while v2.2 at 256 becomes v1. At 512 the
// width says nothing and the text decides.
TEST(RvcModelRulesTest, VersionClassification) {
  struct Case {
    std::string text;
    std::uint32_t width;
    std::string want;
  };
  const Case cases[] = {
      {"v1.1", 256, "v1.1"}, {"v2.2", 256, "v1"},   {"v1", 256, "v1"},    {"V2.2", 768, "v2.2"},
      {"v2.1", 768, "v2.1"}, {"RVCV2", 768, "v2"},  {"v1", 768, "v2"},    {"v2", 512, "v2"},
      {"2", 512, "v2"},      {"rvcv1", 512, "v1"},  {"", 512, "v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.width));
    EXPECT_EQ(to_string(classify_rvc_model_version(c.text, c.width)), c.want);
  }
}

// PHONE in second place still makes the style web although feats comes first, so the search must
// not stop at the first familiar name. The name hidden is valid as a features input but identifies
// no style.
TEST(RvcModelRulesTest, InputStyleLooksAtEveryInput) {
  EXPECT_EQ(rvc_input_style(named({"feats", "PHONE"})), "web");
  EXPECT_EQ(rvc_input_style(named({"Feats", "p_len"})), "okada");
  EXPECT_EQ(rvc_input_style(named({"hidden", "p_len"})), "unknown");
}

TEST(RvcModelDerivationTest, PropertiesOfGeneratedModels) {
  struct Case {
    std::string model;
    // Version text passed in by the caller. It does not override the graph: the third model is
    // configured as v1, yet its width of 768 makes it v2.
    std::string configured;
    std::uint32_t sample_rate;
    bool is_half;
    std::uint32_t emb_channels;
    bool requires_f0;
    std::string version;
    std::string style;
    std::size_t outputs;
    std::string log;  // one info record the derivation writes
  };
  // The last model shows that a width from metadata has no upper bound here: 5000000 is passed on
  // as it stands, and because it is neither 256 nor 768 the version text settles on v1.
  const Case cases[] = {
      {"voice_okada_480.onnx", "v2", 40000, false, 768, true, "v2", "okada", 1,
       "info|Loaded RVC model: version=v2 (meta=None), sample_rate=40000, is_half=false, emb_channels=768, "
       "requires_f0=true, inputs=[feats,p_len,Some(\"pitch\"),Some(\"pitchf\"),sid]"},
      {"voice_web_f16_256.onnx", "v2", 32000, true, 256, true, "v1.1", "web", 1,
       "info|RVC feature precision detected from typed graph input: f16 (tensor f16 [1, -1, 256])"},
      {"voice_sr_upper.onnx", "v1", 48000, false, 768, true, "v2", "okada", 2,
       "info|Sample rate detected from graph 'sr' output: 48000"},
      {"voice_caps.onnx", "v1", 40000, false, 768, false, "v2", "okada", 1,
       "info|RVC input names resolved: feats='Feats', p_len='P_LEN', pitch=None, pitchf=None, sid='SID'"},
      {"voice_dynamic_width.onnx", "v1", 40000, false, 5000000, true, "v1", "okada", 1,
       "info|No sample rate in metadata or graph, defaulting to 40000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    LogCapture log(kRvcLog);
    const Session session = open(c.model);
    auto properties = derive_rvc_model_properties(session, c.configured);
    ASSERT_TRUE(properties.has_value()) << properties.error().display();
    EXPECT_EQ(properties->sample_rate, c.sample_rate);
    EXPECT_EQ(properties->is_half, c.is_half);
    EXPECT_EQ(properties->emb_channels, c.emb_channels);
    EXPECT_EQ(properties->requires_f0, c.requires_f0);
    EXPECT_EQ(to_string(properties->version), c.version);
    EXPECT_EQ(properties->input_style, c.style);
    EXPECT_EQ(properties->output_count, c.outputs);
    // Pitch inputs come as a pair, so a model that needs F0 has five inputs and one that does not
    // has three.
    EXPECT_EQ(properties->input_count, c.requires_f0 ? 5u : 3u);
    // Derivation writes several records, so the test looks for one among them instead of comparing
    // the full list.
    EXPECT_THAT(log.lines(), Contains(c.log));
  }
}

// This model's metadata claims F0 while its graph has three inputs. Feeding pitch to such a graph
// could not work, so the input count has to win and the conflict is only logged.
TEST(RvcModelDerivationTest, MetadataDisagreementsWarnAndTheGraphWins) {
  LogCapture log(kRvcLog);
  const Session session = open("voice_nof0.onnx");
  auto properties = derive_rvc_model_properties(session, "v2");
  ASSERT_TRUE(properties.has_value()) << properties.error().display();
  EXPECT_FALSE(properties->requires_f0);
  EXPECT_THAT(log.lines(), Contains("warning|RVC F0 metadata disagrees with graph inputs; metadata=true, inputs=3, "
                                    "using graph=false"));
  EXPECT_THAT(log.lines(), Contains("info|RVC ONNX metadata: {\"f0\": true}"));
  EXPECT_THAT(log.lines(), Contains("info|RVC model input count: 3 (5 = F0, 3 = No-F0)"));
}

// A well-formed graph with f64 features is refused under the same error code as a wrong input
// list, and the message repeats the type and shape that were found.
TEST(RvcModelDerivationTest, FeaturesMustBeF32OrF16) {
  const Session session = open("voice_f64.onnx");
  auto properties = derive_rvc_model_properties(session, "v2");
  ASSERT_FALSE(properties.has_value());
  EXPECT_EQ(properties.error().display(),
            "Failed to load ONNX model: [UNSUPPORTED_RVC_GRAPH] RVC feature input must be f32 or f16, found tensor "
            "f64 [1, -1, 768]");
}

}  // namespace
}  // namespace kivo::core::rvc_model_test
