/*
 * Checks the voice conversion pipeline in two halves. The first builds pipelines from model files
 * and judges them by their error text or by the log records captured during creation, so a capture
 * has to exist before the create call. The second hands fake models to the constructor; they note
 * what the pipeline passes them in one shared record, which the tests read after a chunk. Fake
 * output is numbered by frame, so a value tells which tracker frame it came from and whether the
 * streaming pitch cache moved or dropped it.
 */
#include "kivo-core/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_test_support.h"

namespace kivo::core::pipeline_test {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using testing::fixture;
using testing::LogCapture;

// Default target of the captures below. A capture holds the records of all targets, so the same
// object also answers for the session, tracker and embedder logs.
constexpr const char* kPipelineLog = "rvc_core::pipeline";
const std::string kMissing = "/nonexistent/kivo/pitch.onnx";

// ---- construction from model files --------------------------------------------------------------

RvcPipelineConfig config(std::string voice = "voice_constant_400.onnx") {
  RvcPipelineConfig c;
  c.pitch_model = fixture("rmvpe_constant.onnx");
  c.embedder_model = fixture("contentvec_unit12.onnx");
  c.rvc_model = fixture(voice);
  c.rvc_version = "v2";
  // Differs on purpose from the 40000 of the default voice, so a test can tell whether a reported
  // rate came from the graph or from this setting.
  c.target_sr = 48000;
  c.execution_backend = ExecutionBackend::Cpu;
  c.gpu_preference = GpuPreference::Preferred;
  return c;
}

TEST(RvcPipelineTest, OneSecondThroughAConstantVoice) {
  LogCapture log(kPipelineLog);
  auto pipeline = RvcPipeline::create(config());
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();
  // The graph's 40000 wins over the configured 48000 before anything has been converted.
  EXPECT_EQ((*pipeline)->sample_rate(), 40000u);
  const std::vector<float> audio(16000, 0.01f);
  auto out = (*pipeline)->convert_to_pcm16(audio, 0, 0, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->audio.size(), 40000u);
  // Every sample is 0.5 at 16 bits: 0.5 x 32767 = 16383.5, cut to 16383.
  EXPECT_THAT(out->audio, Each(16383));
  EXPECT_EQ((*pipeline)->sample_rate(), 40000u);
  // The four stage times are parts of the total, which may also include work between the stages,
  // so only a lower bound holds.
  EXPECT_GE(out->total_us, out->pitch_us + out->embed_us + out->prep_us + out->rvc_us);

  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains("info|Initializing RVC pipeline..."));
  EXPECT_THAT(lines, Contains("info|RVC model requirements: emb_channels=768, sample_rate=40000, requires_f0=true, "
                              "is_half=false"));
  EXPECT_THAT(lines, Contains("info|ContentVec feature scale: Normal"));
  EXPECT_THAT(lines, Contains("debug|Pitch extractor loaded: RmvpeOnnx"));
  EXPECT_THAT(lines, Contains("info|RVC pipeline initialized successfully"));
  const auto rmvpe = log.lines("rvc_core::pitch::rmvpe");
  // Stops the test before the slice below would reach past the end of a shorter list. The first
  // four records must then match in exact order, while later ones are free.
  ASSERT_GE(rmvpe.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(rmvpe.begin(), rmvpe.begin() + 4), ElementsAre("info|Loading RMVPE model from: " + config().pitch_model,
                                                             "info|RMVPE model loaded successfully", "info|  Inputs: 2",
                                                             "info|  Outputs: 1"));
  EXPECT_THAT(log.lines("rvc_core::embedder::contentvec"), Contains("debug|Loaded Contentvec model"));
}

TEST(RvcPipelineTest, ConstructionFailures) {
  struct Case {
    std::string name;
    RvcPipelineConfig config;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto c = config();
    c.pitch_model = kMissing;
    cases.push_back({"missing pitch model", c,
                     "Failed to load ONNX model: [PITCH_SESSION_CREATE_FAILED] Failed to load ONNX model: Failed to "
                     "load model " + kMissing + ": File at `" + kMissing + "` does not exist"});
  }
  {
    // All three models are unusable here, yet the error has to name the voice graph: the pipeline
    // inspects the voice before it opens the other two.
    auto c = config("voice_4_inputs.onnx");
    c.pitch_model = kMissing;
    c.embedder_model = kMissing;
    cases.push_back({"the voice model is checked first", c,
                     "Failed to load ONNX model: [RVC_SESSION_CREATE_FAILED] Failed to load ONNX model: "
                     "[UNSUPPORTED_RVC_GRAPH] Expected 3 or 5 RVC inputs, found 4"});
  }
  cases.push_back({"no audio output", config("voice_no_audio.onnx"),
                   "Failed to load ONNX model: [RVC_SESSION_CREATE_FAILED] Failed to load ONNX model: "
                   "[UNSUPPORTED_RVC_GRAPH] Missing RVC audio output"});
  {
    auto c = config();
    c.embedder_model = kMissing;
    cases.push_back({"missing ContentVec", c,
                     "Failed to load ONNX model: [CONTENTVEC_SESSION_CREATE_FAILED] Failed to load ONNX model: Failed "
                     "to load model " + kMissing + ": File at `" + kMissing + "` does not exist"});
  }
  // A 256-wide voice needs either an embedder with a units9 output or a projection file, and the
  // default config offers neither.
  cases.push_back({"256-wide voice without units9 or projection", config("voice_256_f32.onnx"),
                   "Failed to load ONNX model: [CONTENTVEC_FEATURE_DIMENSION_UNAVAILABLE] ContentVec cannot produce "
                   "the 256-channel features required by this RVC model"});
  {
    // With a projection configured the same voice gets further and fails on the file's size, one
    // short of the expected number. This error has no bracketed stage code, unlike the session
    // errors around it.
    auto c = config("voice_256_f32.onnx");
    c.final_proj_path = fixture("final_proj_short.bin");
    cases.push_back({"broken projection of a 256-wide voice", c,
                     "Failed to load ONNX model: final_proj size mismatch: got 787463 expected 787464"});
  }
  {
    // The override lets the voice open on the CPU, so the first model to meet DirectML is
    // ContentVec. The expected text is the one given outside Windows.
    auto c = config();
    c.execution_backend = ExecutionBackend::DirectMl;
    c.rvc_execution_backend = ExecutionBackend::Cpu;
    cases.push_back({"per-model backends: DirectML for ContentVec only", c,
                     "Failed to load ONNX model: [CONTENTVEC_SESSION_CREATE_FAILED] Failed to load ONNX model: "
                     "Execution provider error: DirectML is available on Windows only"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = RvcPipeline::create(c.config);
    ASSERT_FALSE(pipeline.has_value());
    // Whatever the cause, creation reports the ModelLoad kind, so callers can tell the cases apart
    // only by code and text.
    EXPECT_EQ(pipeline.error().kind, RvcErrorKind::ModelLoad);
    EXPECT_EQ(pipeline.error().display(), c.want);
  }
}

TEST(RvcPipelineTest, BackendsAndDeviceIdsPerModel) {
  struct Case {
    std::string name;
    ExecutionBackend backend;
    std::optional<ExecutionBackend> pitch_override;
    std::string want_voice;  // the debug record of the voice model's session
    std::string want_pitch;
  };
  // Auto and Cuda receive the CUDA id 7, and Cpu receives 0. Each row gives the pitch model a
  // different backend from the voice, which shows that the id is chosen per model and not once for
  // the pipeline.
  const Case cases[] = {
      {"auto passes the CUDA id", ExecutionBackend::Auto, ExecutionBackend::Cpu, "backend Auto, preference Preferred, device_id=7",
       "backend Cpu, preference Preferred, device_id=0"},
      {"CPU passes 0", ExecutionBackend::Cpu, ExecutionBackend::Cuda, "backend Cpu, preference Preferred, device_id=0",
       "backend Cuda, preference Preferred, device_id=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.execution_backend = c.backend;
    cfg.pitch_execution_backend = c.pitch_override;
    // The two ids differ from each other and from 0, so the logged device_id shows which setting
    // was used.
    cfg.cuda_device_id = 7;
    cfg.directml_device_id = 3;
    // Declared inside the loop so that it is destroyed before the next capture starts; sinks and
    // filter are process-wide and two captures would disturb each other.
    LogCapture log(kPipelineLog);
    auto pipeline = RvcPipeline::create(cfg);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();
    const auto session_lines = log.lines("rvc_core::session");
    EXPECT_THAT(session_lines, Contains("debug|Creating session for " + cfg.rvc_model + " with " + c.want_voice));
    EXPECT_THAT(session_lines, Contains("debug|Creating session for " + cfg.pitch_model + " with " + c.want_pitch));
  }

  auto cfg = config();
  cfg.execution_backend = ExecutionBackend::DirectMl;
  cfg.directml_device_id = 3;
  LogCapture log(kPipelineLog);
  // Creation fails, but the attempt is logged before that with the DirectML id 3. It names the
  // voice model because that session is opened first.
  ASSERT_FALSE(RvcPipeline::create(cfg).has_value());
  EXPECT_THAT(log.lines("rvc_core::session"),
              Contains("info|Attempting DirectML session for " + cfg.rvc_model + " on device 3"));
}

TEST(RvcPipelineTest, OptionalPartsOfConstruction) {
  struct Case {
    std::string name;
    RvcPipelineConfig config;
    std::vector<std::string> want;  // pipeline records
    std::vector<std::string> absent;
  };
  std::vector<Case> cases;
  {
    // The path does not exist, so creation would fail if a 768-wide voice tried to read it.
    auto c = config();
    c.final_proj_path = kMissing;
    cases.push_back({"768-wide voice never opens the projection", c, {}, {"info|Configured embedder for 256-dim output"}});
  }
  {
    auto c = config("voice_256_f32.onnx");
    c.embedder_model = fixture("contentvec_units9.onnx");
    cases.push_back({"256-wide voice with units9", c, {"info|Configured embedder for 256-dim output"}, {}});
  }
  {
    // A missing index feature costs only a warning: retrieval is switched off and the pipeline is
    // still created.
    auto c = config();
    c.index_path = "/any/index.bin";
    cases.push_back({"an index is reported and ignored", c,
                     {"warning|Failed to load feature index: Feature not available: FAISS support not compiled in. "
                      "Build with --features faiss (retrieval disabled)"},
                     {}});
  }
  {
    // The stored flag never overrides the graph. A disagreement is only logged, and the next case
    // checks that an agreeing flag stays silent.
    auto c = config();
    c.model_is_half = true;
    cases.push_back({"stored precision disagrees", c,
                     {"warning|Stored RVC precision disagrees with the typed graph; stored=Some(true), graph=false, "
                      "using graph"},
                     {}});
  }
  {
    auto c = config();
    c.model_is_half = false;
    cases.push_back({"stored precision agrees", c, {}, {"warning|Stored RVC precision disagrees with the typed graph; "
                                                        "stored=Some(false), graph=false, using graph"}});
  }
  {
    auto c = config("voice_nof0.onnx");
    c.pitch_type = PitchType::CrepeOnnx;
    c.pitch_model = fixture("crepe.onnx");
    cases.push_back({"a voice without pitch inputs still loads CREPE", c, {"debug|Pitch extractor loaded: CrepeOnnx"}, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kPipelineLog);
    auto pipeline = RvcPipeline::create(c.config);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();
    for (const auto& line : c.want) EXPECT_THAT(log.lines(), Contains(line));
    for (const auto& line : c.absent) EXPECT_THAT(log.lines(), Not(Contains(line)));
    // ElementsAre demands exactly this one record, so the load is tried once and not repeated.
    if (c.config.index_path) {
      EXPECT_THAT(log.lines("rvc_core::retrieval::stub_impl"),
                  ElementsAre("warning|FAISS support not compiled in. Cannot load index from /any/index.bin"));
    }
    // Each variant must also convert a chunk, since a pipeline that was created but cannot run
    // would pass the log checks alone.
    ASSERT_TRUE((*pipeline)->convert_chunk(std::vector<float>(3200, 0.1f), 0, 0, std::nullopt).has_value());
  }
}

TEST(RvcPipelineTest, RateReportedByTheGraphReplacesTheProvisionalOne) {
  auto pipeline = RvcPipeline::create(config("voice_sr_upper.onnx"));
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();
  // Before the first run this is the configured target_sr. The real rate becomes known from the
  // run itself, so code that reads the rate before converting may see it change, here from 48000
  // to 40000.
  EXPECT_EQ((*pipeline)->sample_rate(), 48000u);
  ASSERT_TRUE((*pipeline)->convert_chunk(std::vector<float>(3200, 0.1f), 0, 0, std::nullopt).has_value());
  EXPECT_EQ((*pipeline)->sample_rate(), 40000u);
}

// ---- conversion over scripted models ------------------------------------------------------------

struct Calls {
  // The two tracker lists grow by one entry for each call that neither throws nor fails, so an
  // empty list proves that the tracker was not used.
  std::vector<std::size_t> pitch_lengths;  // samples each tracker call received
  std::vector<float> pitch_first_samples;
  // The voice fields are overwritten by each call and hold the latest one. They are filled before
  // a scripted failure is returned, but not when the voice throws.
  FeatureMatrix voice_features;
  std::vector<std::int64_t> voice_coarse;
  std::vector<float> voice_pitchf;
  std::int64_t voice_sid = -1;
};

// f0 = 100 Hz + frame index of the tracked audio, one frame per 160 samples (rounded up), or the
// scripted count; throws when told to.
class FakeTracker final : public PitchExtractor {
 public:
  explicit FakeTracker(Calls& calls) : calls_(calls) {}
  // The scripted throw and failure come first, so neither leaves a trace in the record. An
  // exception and an error result are separate switches because the pipeline treats them
  // differently: an error is wrapped and returned, an exception passes through and poisons the
  // lock.
  RvcResult<PitchTrack> extract(std::span<const float> audio, std::int32_t shift) override {
    if (throws) throw std::runtime_error("tracker failed");
    if (fails) return std::unexpected(RvcError::invalid_audio("tracker refused"));
    calls_.pitch_lengths.push_back(audio.size());
    calls_.pitch_first_samples.push_back(audio.empty() ? 0.0f : audio[0]);
    // Rounds up: 8000 samples give 50 frames, 3200 give 20 and 100 give 1. A scripted count
    // replaces this whatever the audio length.
    const std::size_t m = frames.value_or((audio.size() + 159) / 160);
    PitchTrack track;
    for (std::size_t i = 0; i < m; ++i) {
      // The shift scales only the base of 100 and not the frame index, so neighbouring frames stay
      // exactly 1 apart in every key.
      track.pitchf.push_back(100.0f * pitch_shift_factor(shift) + static_cast<float>(i));
      // Values from 1000 up mark the tracker's own coarse numbers. One-shot conversion passes them
      // on, while streaming computes coarse values from the cached pitch, so the two paths can be
      // told apart.
      track.coarse.push_back(1000 + static_cast<std::int64_t>(i));
    }
    return track;
  }
  RvcResult<std::string> end_profiling() override { return std::string(); }

  std::optional<std::size_t> frames;
  bool fails = false;
  bool throws = false;

 private:
  Calls& calls_;
};

// Row i of the features is i in every column: one frame per 320 samples, rounded up.
class FakeEmbedder final : public Embedder {
 public:
  RvcResult<FeatureMatrix> extract(std::span<const float> audio) override {
    if (fails) return std::unexpected(RvcError::feature_extraction("no usable output"));
    // The width of 4 has to agree with the channel count the fake voice reports.
    FeatureMatrix m{.frames = frames.value_or((audio.size() + 319) / 320), .width = 4, .values = {}};
    for (std::size_t i = 0; i < m.frames; ++i) m.values.insert(m.values.end(), 4, static_cast<float>(i));
    return m;
  }
  RvcResult<std::string> end_profiling() override { return std::string(); }

  std::optional<std::size_t> frames;
  bool fails = false;
};

class FakeVoice final : public RvcInferencer {
 public:
  explicit FakeVoice(Calls& calls) : calls_(calls) {}
  // Always an error: the pipeline has to use the float variant, even for 16-bit output, and a test
  // would fail if it came through here.
  RvcResult<std::vector<std::int16_t>> infer(FeatureMatrix, std::vector<std::int64_t>, std::vector<float>,
                                             std::int64_t) override {
    return std::unexpected(RvcError::model_not_initialized());
  }
  RvcResult<std::vector<float>> infer_f32(FeatureMatrix features, std::vector<std::int64_t> pitch,
                                          std::vector<float> pitchf, std::int64_t sid) override {
    if (throws) throw std::runtime_error("voice failed");
    calls_.voice_features = std::move(features);
    calls_.voice_coarse = std::move(pitch);
    calls_.voice_pitchf = std::move(pitchf);
    calls_.voice_sid = sid;
    if (fails) {
      // Changes the rate just before failing, so a test can see that the pipeline does not take
      // over a rate from a failed run.
      rate = 16000;
      return std::unexpected(RvcError::inference("RVC model returned an empty audio tensor"));
    }
    return output;
  }
  std::uint32_t emb_channels() const override { return 4; }
  bool requires_f0() const override { return true; }
  std::uint32_t sample_rate() const override { return rate; }
  RvcResult<std::string> end_profiling() override { return std::string(); }

  std::vector<float> output = {0.25f};
  // Differs from the 40000 the pipeline is constructed with, which makes the switch after a
  // successful run visible.
  std::uint32_t rate = 32000;
  bool fails = false;
  bool throws = false;

 private:
  Calls& calls_;
};

struct Scripted {
  // Declared before the pipeline so that it is destroyed after it: the fakes inside the pipeline
  // keep a reference to this member. For the same reason the object must stay where it was built.
  Calls calls;
  FakeTracker* tracker = nullptr;
  FakeEmbedder* embedder = nullptr;
  FakeVoice* voice = nullptr;
  std::unique_ptr<RvcPipeline> pipeline;

  Scripted() {
    auto t = std::make_unique<FakeTracker>(calls);
    auto e = std::make_unique<FakeEmbedder>();
    auto v = std::make_unique<FakeVoice>(calls);
    // Plain pointers are taken before ownership moves into the pipeline. The fakes stay at the
    // same address, so tests can go on scripting them for as long as the pipeline lives.
    tracker = t.get();
    embedder = e.get();
    voice = v.get();
    pipeline = std::make_unique<RvcPipeline>(std::move(t), std::move(e), std::move(v), 40000);
  }

  // Streams `length` samples of 0.1 (the first sample marks the call) with the given hint; the
  // voice's pitch in Hz is returned.
  std::vector<float> stream(std::size_t length, std::uint64_t reuse, std::uint64_t advance, std::int32_t shift = 0,
                            float level = 0.1f) {
    std::vector<float> audio(length, level);
    auto out = pipeline->convert_chunk(audio, shift, 3, StreamingHint{reuse, advance});
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return calls.voice_pitchf;
  }
};

// Frames 0..n-1 of the cache, written as (first zero frames, then fresh values 100 + i...).
std::vector<float> fresh_tail(std::size_t n, std::size_t zeros, float first = 100.0f) {
  std::vector<float> v(n, 0.0f);
  // fresh_tail(50, 30) gives zeros in frames 0 to 29 and 100 to 119 in frames 30 to 49.
  for (std::size_t i = zeros; i < n; ++i) v[i] = first + static_cast<float>(i - zeros);
  return v;
}

TEST(RvcPipelineStreamingTest, FirstCallTracksOnlyAfterTheReusablePrefix) {
  Scripted s;
  // Features: 8000 / 320 = 25 rows, 50 after repetition; pitch: 50 frames.
  const auto f0 = s.stream(8000, 4800, 3200);
  // Of the 8000 samples the first 4800 count as reusable, so the tracker gets 3200, which is 20
  // frames. The 30 frames before them have no earlier values on a first call and stay 0, meaning
  // unvoiced.
  EXPECT_THAT(s.calls.pitch_lengths, ElementsAre(3200u));
  EXPECT_THAT(f0, ElementsAreArray(fresh_tail(50, 30)));
  EXPECT_EQ(s.calls.voice_coarse[0], 1) << "unvoiced frames get coarse 1";
  EXPECT_EQ(s.calls.voice_coarse[30], 20) << "100 Hz rounds to 20";
  EXPECT_EQ(s.calls.voice_sid, 3);
  ASSERT_EQ(s.calls.voice_features.frames, 50u);
  // Row 48 starts at value 4 x 48. Rows 48 and 49 both come from embedder row 48 / 2 = 24.
  EXPECT_EQ(s.calls.voice_features.values[4 * 48], 24.0f);
  EXPECT_EQ(s.calls.voice_features.values[4 * 49], 24.0f) << "each feature row is repeated";
}

TEST(RvcPipelineStreamingTest, CacheEvolution) {
  struct Step {
    std::size_t length;
    std::uint64_t reuse, advance;
    std::int32_t shift;
    float level;
    std::vector<float> want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // After the first call below the cache is 30 zeros then 100..119.
  const Step first{8000, 4800, 3200, 0, 0.1f, fresh_tail(50, 30)};
  std::vector<float> shifted(50, 0.0f);
  // An advance of 3200 samples moves the cache by 3200 / 160 = 20 frames: old frames 30 to 49 land
  // in 10 to 29, and the newly tracked 20 frames fill 30 to 49.
  for (std::size_t i = 10; i < 30; ++i) shifted[i] = 100.0f + static_cast<float>(i - 10);  // moved by 20 frames
  for (std::size_t i = 30; i < 50; ++i) shifted[i] = 100.0f + static_cast<float>(i - 30);  // fresh
  // Starting over after a key change matters because old frames were tracked with the old shift;
  // mixing them would put two keys in one window.
  const float up = 100.0f * pitch_shift_factor(2);
  std::vector<float> after_key_change = fresh_tail(50, 30, up);
  // In the longer window, 8160 samples are 51 frames and 4960 reusable samples are 31, leaving 20
  // fresh ones. An advance of 9000 is 56 frames, more than the 50 held, so no old value survives.
  // With 100 samples the reusable prefix exceeds the audio and the whole chunk is tracked.
  const Case cases[] = {
      {"same geometry shifts by J / 160 frames", {first, {8000, 4800, 3200, 0, 0.1f, shifted}}},
      {"a new shift starts a new cache", {first, {8000, 4800, 3200, 2, 0.1f, after_key_change}}},
      {"a new length starts a new cache", {first, {8160, 4960, 3200, 0, 0.1f, fresh_tail(51, 31)}}},
      {"a silent context starts a new cache", {first, {8000, 4800, 3200, 0, 0.0f, fresh_tail(50, 30)}}},
      {"advance beyond the window clears before writing", {first, {8000, 4800, 9000, 0, 0.1f, fresh_tail(50, 30)}}},
      {"100 samples: K = 0, one frame", {{100, 4800, 3200, 0, 0.1f, {100.0f}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipeline per case keeps caches apart, while the steps within one case share it, which
    // is what carries the cache forward.
    Scripted s;
    for (const auto& step : c.steps) {
      EXPECT_THAT(s.stream(step.length, step.reuse, step.advance, step.shift, step.level), ElementsAreArray(step.want));
    }
  }
}

TEST(RvcPipelineStreamingTest, SilenceNeedsSixHundredFortyContextSamples) {
  struct Case {
    std::size_t context;  // L - J
    bool restarts;
  };
  // With 639 samples of context tracking starts at frame 3, and frame 2 then holds 119, moved from
  // old frame 22. With 640 it starts at frame 4, the silence is recognised, and frame 3 is 0
  // because the cache was dropped.
  for (const Case c : {Case{639, false}, Case{640, true}}) {
    SCOPED_TRACE(c.context);
    Scripted s;
    const std::size_t length = c.context + 3200;
    const std::size_t frames = (length + 159) / 160;
    s.stream(length, c.context, 3200);
    const auto f0 = s.stream(length, c.context, 3200, 0, 0.0f);
    // The tracker covers the frames from K = context / 160 * 160 on; a kept cache has moved 20
    // frames of the first call's values into the frames before them.
    const std::size_t tracked_from = c.context / 160;
    EXPECT_EQ(f0[tracked_from - 1] == 0.0f, c.restarts);
    EXPECT_EQ(f0.size(), frames);
  }
}

TEST(RvcPipelineStreamingTest, TrackerFrameCountsOtherThanTheWindow) {
  struct Case {
    std::string name;
    std::size_t tracker_frames;
    std::vector<float> want_tail;  // last three cache frames
    float want_at_29;
  };
  // Five values land in frames 45 to 49 as 100 to 104 and frame 29 stays 0. Sixty values are 100
  // to 159, of which the last 50 fill the window, so frame 0 gets 110 and frame 29 gets 139.
  const Case cases[] = {
      {"fewer: only the last m frames are new", 5, {102.0f, 103.0f, 104.0f}, 0.0f},
      {"more: only the last n values are used", 60, {157.0f, 158.0f, 159.0f}, 139.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.tracker->frames = c.tracker_frames;
    const auto f0 = s.stream(8000, 4800, 3200);
    ASSERT_EQ(f0.size(), 50u);
    EXPECT_THAT(std::vector<float>(f0.end() - 3, f0.end()), ElementsAreArray(c.want_tail));
    EXPECT_EQ(f0[29], c.want_at_29);
  }
}

TEST(RvcPipelineStreamingTest, OneShotAndResetAroundStreaming) {
  Scripted s;
  s.stream(8000, 4800, 3200);
  // The missing hint selects one-shot conversion. It comes between two streaming calls with equal
  // geometry, so the later shifted result shows that the cache was neither changed nor cleared by
  // it.
  ASSERT_TRUE(s.pipeline->convert_chunk(std::vector<float>(8000, 0.1f), 0, 0, std::nullopt).has_value());
  EXPECT_EQ(s.calls.pitch_lengths.back(), 8000u) << "one-shot tracks the whole chunk";
  EXPECT_EQ(s.calls.voice_coarse[0], 1000) << "one-shot keeps the tracker's own coarse values";
  std::vector<float> shifted(50, 0.0f);
  for (std::size_t i = 10; i < 30; ++i) shifted[i] = 100.0f + static_cast<float>(i - 10);
  for (std::size_t i = 30; i < 50; ++i) shifted[i] = 100.0f + static_cast<float>(i - 30);
  EXPECT_THAT(s.stream(8000, 4800, 3200), ElementsAreArray(shifted)) << "one-shot left the cache alone";

  s.pipeline->reset();
  EXPECT_THAT(s.stream(8000, 4800, 3200), ElementsAreArray(fresh_tail(50, 30))) << "reset starts a new cache";
}

TEST(RvcPipelineConversionTest, LengthsAreCutToTheShortest) {
  struct Case {
    std::string name;
    std::optional<std::size_t> feature_rows;
    std::optional<std::size_t> pitch_frames;
    std::size_t want;
  };
  // Feature rows count double after repetition: 20 rows become 40 and cut the 50 pitch frames to
  // 40. With 45 pitch frames the 50 repeated rows are cut to 45, an odd number, so the cut comes
  // after the repetition.
  const Case cases[] = {
      {"equal", {}, {}, 50},
      {"features shorter", 20, {}, 40},
      {"pitch shorter", {}, 45, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.embedder->frames = c.feature_rows;
    s.tracker->frames = c.pitch_frames;
    ASSERT_TRUE(s.pipeline->convert_chunk(std::vector<float>(8000, 0.1f), 0, 0, std::nullopt).has_value());
    EXPECT_EQ(s.calls.voice_features.frames, c.want);
    EXPECT_EQ(s.calls.voice_features.values.size(), c.want * 4);
    EXPECT_EQ(s.calls.voice_coarse.size(), c.want);
    EXPECT_EQ(s.calls.voice_pitchf.size(), c.want);
  }
}

TEST(RvcPipelineConversionTest, FailuresCarryTheirStageCode) {
  struct Case {
    std::string name;
    std::function<void(Scripted&)> arrange;
    bool streaming;
    std::string want;
  };
  const Case cases[] = {
      {"tracker error", [](Scripted& s) { s.tracker->fails = true; }, false,
       "ONNX inference failed: [PITCH_INFERENCE_FAILED] Invalid audio data: tracker refused"},
      {"embedder error", [](Scripted& s) { s.embedder->fails = true; }, false,
       "ONNX inference failed: [CONTENTVEC_INFERENCE_FAILED] Feature extraction failed: no usable output"},
      {"voice error", [](Scripted& s) { s.voice->fails = true; }, true,
       "ONNX inference failed: [RVC_INFERENCE_FAILED] ONNX inference failed: RVC model returned an empty audio "
       "tensor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    c.arrange(s);
    std::optional<StreamingHint> hint;
    if (c.streaming) hint = StreamingHint{0, 3200};
    auto out = s.pipeline->convert_chunk(std::vector<float>(3200, 0.1f), 0, 0, hint);
    ASSERT_FALSE(out.has_value());
    // The kind is Inference for all stages; the original kind survives only in the nested text, as
    // with the tracker's invalid audio.
    EXPECT_EQ(out.error().kind, RvcErrorKind::Inference);
    EXPECT_EQ(out.error().display(), c.want);
    EXPECT_EQ(s.pipeline->sample_rate(), 40000u) << "a failed run keeps the rate";
  }

  Scripted s;
  // Empty audio is refused before the tracker is called, which is why this error has no stage code
  // and the record stays empty.
  auto empty = s.pipeline->convert_chunk({}, 0, 0, StreamingHint{0, 0});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Invalid audio data: Empty audio for streaming pitch extraction");
  EXPECT_TRUE(s.calls.pitch_lengths.empty());
}

TEST(RvcPipelineConversionTest, PoisonedModelLocksFailEveryLaterCall) {
  Scripted s;
  s.tracker->throws = true;
  EXPECT_THROW((void)s.pipeline->convert_chunk(std::vector<float>(320, 0.1f), 0, 0, std::nullopt), std::runtime_error);
  s.tracker->throws = false;
  // The tracker no longer throws, yet both calls fail: the lock stays poisoned after the
  // exception, and reporting that does not clear it.
  for (int call = 0; call < 2; ++call) {
    auto out = s.pipeline->convert_chunk(std::vector<float>(320, 0.1f), 0, 0, std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "ONNX inference failed: [PITCH_INFERENCE_FAILED] ONNX inference failed: Lock "
                                     "error: poisoned lock: another task failed inside");
  }

  // A second pipeline is needed because the first one now stops at the pitch stage and would never
  // reach the voice. A poisoned voice lock is reported without a stage code, unlike the pitch
  // lock.
  Scripted v;
  v.voice->throws = true;
  EXPECT_THROW((void)v.pipeline->convert_chunk(std::vector<float>(320, 0.1f), 0, 0, std::nullopt), std::runtime_error);
  auto out = v.pipeline->convert_chunk(std::vector<float>(320, 0.1f), 0, 0, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "ONNX inference failed: Lock error: poisoned lock: another task failed inside");
}

TEST(RvcPipelineConversionTest, RateAndSixteenBitOutput) {
  Scripted s;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Full scale is 32767 in both directions, so -1 gives -32767. Values beyond 1 are clamped, 0.5
  // is cut to 16383 and not rounded up, and NaN becomes 0.
  s.voice->output = {1.0f, -1.0f, 1.5f, 0.5f, nan};
  auto out = s.pipeline->convert_to_pcm16(std::vector<float>(3200, 0.1f), 0, 0, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_THAT(out->audio, ElementsAre(32767, -32767, 32767, 16383, 0));
  EXPECT_EQ(s.pipeline->sample_rate(), 32000u) << "the runner's rate after a successful run";
}

}  // namespace
}  // namespace kivo::core::pipeline_test
