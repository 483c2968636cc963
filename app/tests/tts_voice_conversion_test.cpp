// Speech converted into a library voice: the pitch decisions, the offline resampler, the checks of
// the voice's and the core models' files, and the pass's load request, through a stand-in worker.
#include "app/speech/tts/tts_voice_conversion.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/speech/offline_voice/offline_resample.h"
#include "app/tests/config_test_support.h"
#include "app/tests/worker_test_support.h"
#include "kivo-tts/f0.h"

namespace kivo::app::tts_voice_conversion_test {

namespace fs = std::filesystem;

// The shift is the distance from source to target in semitones, 12 x log2(target / source),
// rounded and then held to what the range setting allows.
TEST(SpeechPitchTest, TheAutomaticShiftFollowsTheRangeRule) {
  struct Case {
    bool auto_pitch;
    std::optional<float> source;
    float target;
    std::int32_t range_setting;
    std::int32_t want;
  };
  // From 110 to 440 Hz is 24 semitones: settings 12 and 30 hold it to 12, while 25 and 50 let the
  // 24 through. From 200 to 212 Hz is about 1.01, so 1, and a distance of 2.6 becomes 3. The shift
  // is 0 when the automatic pitch is off, when there is no source pitch, and when either pitch is
  // as low as 1 Hz.
  const Case cases[] = {
      {true, 110.0f, 220.0f, 12, 12},  {true, 110.0f, 440.0f, 12, 12}, {true, 110.0f, 440.0f, 25, 24},
      {true, 110.0f, 440.0f, 30, 12},  {true, 110.0f, 440.0f, 50, 24}, {true, 220.0f, 110.0f, 12, -12},
      {true, 200.0f, 212.0f, 12, 1},   {false, 110.0f, 220.0f, 12, 0}, {true, std::nullopt, 220.0f, 12, 0},
      {true, 1.0f, 220.0f, 12, 0},     {true, 110.0f, 1.0f, 12, 0},    {true, 100.0f, 100.0f * std::pow(2.0f, 2.6f / 12.0f), 12, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(automatic_pitch_shift(c.auto_pitch, c.source, c.target, c.range_setting), c.want)
        << c.source.value_or(-1) << " -> " << c.target << " range " << c.range_setting;
  }
}

TEST(SpeechPitchTest, VoiceLookupAndSampleConversion) {
  const std::vector<VoiceEntry> voices = {VoiceEntry{.id = "a", .name = "First"}, VoiceEntry{.id = "b", .name = "Second"},
                                          VoiceEntry{.id = "a", .name = "Third"}};
  // The id "a" occurs twice and the first entry wins. Matching respects case, and a missing id
  // finds nothing.
  EXPECT_EQ(find_voice_entry(std::string("a"), voices)->name, "First");
  EXPECT_FALSE(find_voice_entry(std::string("A"), voices).has_value());
  EXPECT_FALSE(find_voice_entry(std::nullopt, voices).has_value());
  const std::vector<std::int16_t> pcm = {0, 16384, -32768, 32767};
  const std::vector<float> floats = pcm16_to_float(pcm);
  // The divisor is 32768, so -32768 maps to exactly -1.0 and 32767 stays just below 1.0. The WAV
  // writer scales by 32767 instead, so the two are not exact inverses.
  EXPECT_EQ(floats, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));
}

TEST(OfflineResampleTest, OutputLengthsFollowTheRates) {
  struct Case {
    std::size_t count;
    std::uint32_t from;
    std::uint32_t to;
    std::size_t want;
  };
  // Lengths round up: 1000 x 16000 / 24000 is 666.7 and gives 667, while 2049 x 16000 / 48000 is
  // exactly 683. Empty input gives empty output and no error, and the last case covers a rise in
  // rate.
  const Case cases[] = {
      {44100, 44100, 16000, 16000}, {1000, 24000, 16000, 667}, {2049, 48000, 16000, 683},
      {16000, 16000, 16000, 16000}, {0, 44100, 16000, 0},      {48000, 16000, 48000, 144000},
  };
  for (const Case& c : cases) {
    std::vector<float> tone(c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / static_cast<float>(c.from));
    }
    const auto out = resample_offline(tone, c.from, c.to);
    ASSERT_TRUE(out.has_value()) << out.error();
    // Cut to ceil(n x to / from); fewer only by what the filter's delay keeps back past the padding.
    EXPECT_LE(out->size(), c.want) << c.count << " at " << c.from << " -> " << c.to;
    // The 400 is added on the left because both sides are unsigned: for the empty case, want - 400
    // would wrap round to a huge number.
    EXPECT_GE(out->size() + 400, c.want) << c.count << " at " << c.from << " -> " << c.to;
  }
  // Equal rates pass the samples on untouched.
  const std::vector<float> same = {0.1f, -0.2f, 0.3f};
  // Compared for exact equality, so even a filter that changed the samples slightly would fail
  // here.
  EXPECT_EQ(*resample_offline(same, 16000, 16000), same);
  // A 440 Hz tone keeps its pitch.
  std::vector<float> tone(44100);
  // One second of a 220 Hz sine at amplitude 0.5, used below for both the level and the pitch.
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * static_cast<float>(i) / 44100.0f);
  }
  const auto down = resample_offline(tone, 44100, 16000);
  ASSERT_TRUE(down.has_value());
  double energy = 0.0;
  // Leaves out 1600 samples, a tenth of a second at 16 kHz, at each end, where the filter's edges
  // would disturb the level. Writing i + 1600 on the left avoids an unsigned subtraction. The
  // divisor below removes the same 3200 samples, and the mean square of a sine of amplitude 0.5 is
  // 0.5 x 0.5 / 2 = 0.125.
  for (std::size_t i = 1600; i + 1600 < down->size(); ++i) energy += static_cast<double>((*down)[i]) * (*down)[i];
  EXPECT_NEAR(energy / static_cast<double>(down->size() - 3200), 0.125, 0.005) << "the level is kept";
  const auto pitch = tts::estimate_f0(*down, 16000);
  ASSERT_TRUE(pitch.has_value());
  EXPECT_NEAR(*pitch, 220.0f, 5.0f);
}

// Runs the conversion against a temporary voice library and model folder. A function in place of
// the worker records what it was asked to do and returns a fixed result.
class SpeechConversionTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    models_ = folder_ / "models";
    fs::create_directories(models_);
    std::ofstream(models_ / "rmvpe.onnx") << "r";
    std::ofstream(models_ / "contentvec.onnx") << "c";
    fs::create_directories(voices_dir(*paths_) / "tone");
    std::ofstream(voices_dir(*paths_) / "tone" / "model.onnx") << "m";
    VoiceLibrary library;
    // The paths are relative to the voices folder, and neither a sample rate nor a version is
    // given, so the load request shows the defaults.
    library.voices.push_back(VoiceEntry{.id = "tone", .name = "Tone Lady", .model_path = "tone/model.onnx",
                                        .index_path = "tone/missing.index"});
    // The context carries paths and no library, so the voice has to be on disk before a conversion
    // can find it.
    ASSERT_TRUE(save_voice_library(library, voice_library_path(*paths_)).has_value());
  }
  SpeechConversionContext context() {
    return SpeechConversionContext{
        *paths_, [this](int percent, std::string_view stage) { stages_.emplace_back(percent, stage); },
        [this](const WorkerLoadRequest& load, std::vector<float> samples,
               std::int32_t shift) -> std::expected<std::pair<std::vector<std::int16_t>, std::uint32_t>, std::string> {
          // Keeps the request, the number of samples and the shift for the test to inspect, then
          // answers with one second at 40 kHz of the constant 16384, which is 0.5 once converted
          // to float.
          seen_ = load;
          seen_samples_ = samples.size();
          seen_shift_ = shift;
          return std::pair{std::vector<std::int16_t>(40000, 16384), 40000u};
        },
        [this]() -> std::expected<fs::path, std::string> { return models_; },
        []() -> std::expected<WorkerRuntimeConfig, std::string> { return WorkerRuntimeConfig{"/ort/libonnxruntime.so", "", false}; }};
  }
  // A 110 Hz voice of one second at 24 kHz.
  static std::vector<float> speech() {
    std::vector<float> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 110.0f * static_cast<float>(i) / 24000.0f);
    }
    return samples;
  }
  static TtsSynthesizeRequest request() {
    return TtsSynthesizeRequest{.text = "Hi", .model_id = "m", .voice_id = "v", .apply_rvc = true, .rvc_voice_id = "tone"};
  }

  std::unique_ptr<platform::Paths> paths_;
  fs::path models_;
  std::vector<std::pair<int, std::string>> stages_;
  WorkerLoadRequest seen_;
  // Zero means that no worker ran; the failure cases rely on it.
  std::size_t seen_samples_ = 0;
  // Starts at a shift that no test expects, so a worker that was not called cannot pass for one
  // that was given 0.
  std::int32_t seen_shift_ = 99;
};

// Follows one conversion from the request to the worker's load request and back to the result.
TEST_F(SpeechConversionTest, APassLoadsTheVoiceOnTheCpuWithTheSpeechWarmUp) {
  const auto converted = convert_speech_with_voice(context(), request(), speech(), 24000, 110.0f);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(stages_, (std::vector<std::pair<int, std::string>>{{60, "Applying AI voice\u2026"}}));
  EXPECT_EQ(converted->sample_rate, 40000u);
  EXPECT_EQ(converted->samples.size(), 40000u);
  EXPECT_EQ(converted->samples.front(), 0.5f);
  EXPECT_EQ(converted->target_f0_hz, 220.0f) << "a female word in the name";
  // From 110 Hz to the 220 Hz chosen by the voice's name is one octave, so 12 semitones, and the
  // worker must get the same number as the caller.
  EXPECT_EQ(converted->pitch_shift, 12);
  EXPECT_EQ(converted->voice_name, "Tone Lady");
  EXPECT_EQ(seen_shift_, 12);
  // The worker takes its input at 16 kHz: the 24000 samples at 24 kHz are one second and become
  // 16000.
  EXPECT_EQ(seen_samples_, 16000u);

  const WirePipelineConfig& pipeline = seen_.pipeline;
  EXPECT_EQ(pipeline.pitch_model, (models_ / "rmvpe.onnx").string());
  EXPECT_EQ(pipeline.embedder_model, (models_ / "contentvec.onnx").string());
  EXPECT_EQ(pipeline.rvc_model, (voices_dir(*paths_) / "tone" / "model.onnx").string());
  EXPECT_EQ(pipeline.rvc_version, "v2");
  EXPECT_EQ(pipeline.target_sr, 40000u);
  EXPECT_EQ(pipeline.gpu_preference, GpuPreference::CpuOnly);
  EXPECT_EQ(pipeline.execution_backend, ExecutionBackend::Cpu);
  EXPECT_FALSE(pipeline.pitch_execution_backend || pipeline.embedder_execution_backend || pipeline.rvc_execution_backend);
  // A missing index is left out of the request and does not fail the conversion, unlike a missing
  // model file.
  EXPECT_FALSE(pipeline.index_path.has_value()) << "the voice's index file does not exist";
  EXPECT_FALSE(pipeline.final_proj_path.has_value());
  EXPECT_EQ(seen_.warmup, (WorkerWarmupConfig{4096, 4096, 4096}));
  EXPECT_FALSE(seen_.expected_gpu.has_value());
  EXPECT_EQ(seen_.runtime.base_runtime_dll, "/ort/libonnxruntime.so");
}

TEST_F(SpeechConversionTest, TargetPitchAndRangeComeFromTheRequestAndTheSettings) {
  {
    // Loading, changing and saving happen under one lock, so no other holder of it can write in
    // between. The block releases the lock before the conversion starts.
    std::lock_guard lock(config_file_lock());
    AppConfig config = AppConfig::load_from(config_path(*paths_));
    // With this setting two octaves are allowed: 110 to 440 Hz gives 24 below, where a setting of
    // 12 would hold it to 12.
    config.voice.pitch_range_max = 25;
    ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value());
  }
  TtsSynthesizeRequest high = request();
  // A target in the request takes precedence over the 220 Hz that the voice's name would give.
  high.target_f0_hz = 440.0f;
  auto converted = convert_speech_with_voice(context(), high, speech(), 24000, 110.0f);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(converted->pitch_shift, 24);
  EXPECT_EQ(converted->target_f0_hz, 440.0f);

  high.auto_pitch = false;
  converted = convert_speech_with_voice(context(), high, speech(), 24000, 110.0f);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->pitch_shift, 0);
  EXPECT_EQ(converted->target_f0_hz, 440.0f) << "the target is still reported";
}

TEST_F(SpeechConversionTest, MissingVoicesAndFilesFailBeforeAnyWorkerStarts) {
  struct Case {
    const char* name;
    // Breaks one precondition for its case, either in the request or on the disk.
    std::function<void(TtsSynthesizeRequest&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no voice id", [](TtsSynthesizeRequest& r) { r.rvc_voice_id.reset(); }, "Choose an AI voice to convert into."},
      {"unknown voice", [](TtsSynthesizeRequest& r) { r.rvc_voice_id = "nobody"; }, "Choose an AI voice to convert into."},
      {"no model file", [this](TtsSynthesizeRequest&) { fs::remove(voices_dir(*paths_) / "tone" / "model.onnx"); },
       "The AI voice 'Tone Lady' is missing its model file."},
      {"no content encoder", [this](TtsSynthesizeRequest&) { fs::remove(models_ / "contentvec.onnx"); },
       "Download the voice-conversion models before running TTS through an AI voice."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case removes the voice's model, so it is put back before each case. The content
    // encoder is not put back, which is why its case has to stay last.
    if (!fs::exists(voices_dir(*paths_) / "tone" / "model.onnx")) {
      std::ofstream(voices_dir(*paths_) / "tone" / "model.onnx") << "m";
    }
    TtsSynthesizeRequest asked = request();
    c.change(asked);
    // Reset for each case so that the zero checked at the end belongs to this case. The failure
    // must come from the checks made before the worker is called.
    seen_samples_ = 0;
    const auto converted = convert_speech_with_voice(context(), asked, speech(), 24000, 110.0f);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), c.error);
    EXPECT_EQ(seen_samples_, 0u);
  }
}

// The real worker of this program with the generated tone voice: the speech comes back at the
// voice's rate carrying its 440 Hz tone.
TEST_F(SpeechConversionTest, ARealWorkerConvertsTheSpeechIntoTheToneVoice) {
  // Overwrites the one-letter files from SetUp, because the real worker loads these models.
  fs::copy_file(worker_testing::fixture("rmvpe_constant.onnx"), models_ / "rmvpe.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(worker_testing::fixture("contentvec_unit12.onnx"), models_ / "contentvec.onnx",
                fs::copy_options::overwrite_existing);
  fs::copy_file(worker_testing::fixture("voice_tone_440.onnx"), voices_dir(*paths_) / "tone" / "model.onnx",
                fs::copy_options::overwrite_existing);
  // Replaces the saved library with a voice at 48 kHz, so a result at the default 40000 would show
  // that the entry's rate was ignored.
  VoiceLibrary library;
  library.voices.push_back(
      VoiceEntry{.id = "tone", .name = "Tone", .model_path = "tone/model.onnx", .sample_rate = 48000});
  ASSERT_TRUE(save_voice_library(library, voice_library_path(*paths_)).has_value());
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  // The progress callback and the function that stood in for the worker are left empty. The
  // launcher in the last place starts the program named in the options instead.
  SpeechConversionContext real{*paths_, {}, {}, [this]() -> std::expected<fs::path, std::string> { return models_; },
                               []() -> std::expected<WorkerRuntimeConfig, std::string> {
                                 return WorkerRuntimeConfig{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs",
                                                            false};
                               },
                               default_worker_launcher(options)};
  const auto converted = convert_speech_with_voice(real, request(), speech(), 24000, 110.0f);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(converted->sample_rate, 48000u);
  // The length may differ from one second by up to 5 percent.
  EXPECT_NEAR(static_cast<double>(converted->samples.size()) / 48000.0, 1.0, 0.05);
  // Upward zero crossings over the middle half: 440 per second.
  const std::size_t from = converted->samples.size() / 4;
  const std::size_t to = converted->samples.size() * 3 / 4;
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    // A sine rises through zero once per cycle, so counting just the upward crossings gives
    // cycles. Starting at from + 1 keeps i - 1 inside the range.
    if (converted->samples[i - 1] < 0.0f && converted->samples[i] >= 0.0f) ++crossings;
  }
  // Divides by the length of the middle half in seconds. With 48000 samples that is 24000 / 48000
  // = 0.5 s, so 440 Hz means 220 crossings, and the tolerance of 10 Hz allows five more or fewer.
  EXPECT_NEAR(static_cast<double>(crossings) / (static_cast<double>(to - from) / 48000.0), 440.0, 10.0);
}

}  // namespace kivo::app::tts_voice_conversion_test
