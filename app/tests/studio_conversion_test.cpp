// Studio file conversion: the refusals in their order, the crop and length rules, one conversion at
// a time with the flag cleared on every way out, and an effects-only conversion of a tone through a
// factory preset to WAV and MP3.
#include "app/speech/studio/studio_conversion.h"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/tests/command_test_support.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/studio_test_support.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app::studio_conversion_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(StudioCropTest, RangesAndIndices) {
  struct Case {
    std::size_t count;
    std::optional<float> start;
    std::optional<float> end;
    std::size_t first;
    // Zero can stand for a refusal because an accepted crop is at least 0.1 s long and so ends
    // after sample 0.
    std::size_t last;  // 0: refused
  };
  const Case cases[] = {
      {480000, std::nullopt, 10.005f, 0, 480000},     {480000, std::nullopt, 10.02f, 0, 0},
      {480000, 9.95f, std::nullopt, 0, 0},            {480000, 1.0f, 2.5f, 48000, 120000},
      {480000, -0.5f, std::nullopt, 0, 0},            {480000, NAN, std::nullopt, 0, 0},
      {480000, 2.0f, 2.05f, 0, 0},                    {480000, std::nullopt, std::nullopt, 0, 480000},
  };
  for (const Case& c : cases) {
    const auto crop = studio_crop(c.count, 48000, c.start, c.end);
    if (c.last == 0) {
      ASSERT_FALSE(crop.has_value());
      EXPECT_EQ(crop.error(), "Choose a valid Studio crop range of at least 0.1 seconds.");
    } else {
      ASSERT_TRUE(crop.has_value()) << c.start.value_or(-1) << " " << c.end.value_or(-1);
      EXPECT_EQ(crop->first, c.first);
      EXPECT_EQ(crop->end, c.last);
    }
  }
}

// The length check compares the output's seconds with the expected ones. For 1.0 s expected,
// 36,000 frames (0.75 s) and 60,000 frames (1.25 s) still pass, but 61,000 frames are 1.27 s and
// are refused, printed as 1.3 s. Zero samples or a zero rate give the "no playable audio" error
// instead of a division.
TEST(StudioCropTest, OutputDurationCheck) {
  EXPECT_EQ(check_studio_output_duration(0, 48000, 1.0f).error(), "Studio conversion produced no playable audio.");
  EXPECT_EQ(check_studio_output_duration(10, 0, 1.0f).error(), "Studio conversion produced no playable audio.");
  EXPECT_EQ(*check_studio_output_duration(36000, 48000, 1.0f), 0.75f);
  EXPECT_EQ(*check_studio_output_duration(60000, 48000, 1.0f), 1.25f);
  EXPECT_EQ(check_studio_output_duration(61000, 48000, 1.0f).error(),
            "Studio conversion returned an invalid duration (1.3s for 1.0s input).");
  // 4,800 frames are 0.1 s, twice the 0.05 s asked for. They pass because the expected length is
  // raised to 0.1 s before the comparison.
  EXPECT_TRUE(check_studio_output_duration(4800, 48000, 0.05f).has_value()) << "expected lengths count as 0.1 s at least";
}

// Runs real conversions in a temporary data folder. Tests build a request with request(), alter
// it, and pass it to convert(), which also records the progress percentages.
class StudioConversionTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A user graph preset of one gain of -6 dB (graph presets are listed with the graph engine).
    engine_was_ = dsp_graph_engine_switch().exchange(true);
    const fs::path user = folder_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1";
    fs::create_directories(user);
    std::ofstream(user / "quiet.json") << testing::graph_text("quiet-gain", "Quiet Gain", "1.0.0", -6.0);
    auto workspace = prepare_studio_workspace(*paths_);
    ASSERT_TRUE(workspace.has_value());
    inputs_ = workspace->inputs;
  }
  void TearDown() override {
    dsp_graph_engine_switch().store(engine_was_);
    // A test that stops at a failed ASSERT may leave the flag set, so it is cleared here, before
    // the base class tears down.
    studio_->conversion_active->store(false);
    CommandTest::TearDown();
  }
  // Writes a mono float WAV of a 440 Hz sine with a 0.5 peak into the workspace's inputs folder.
  // The level checks further down rely on that peak: its RMS is 0.5 / sqrt(2), about -9.03 dB.
  fs::path tone(const std::string& name, double seconds, int rate = 48000) const {
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
    }
    const fs::path path = inputs_ / name;
    studio_testing::write_wav(path, rate, 1, SF_FORMAT_FLOAT, samples);
    return path;
  }
  // The baseline is a request that succeeds: effects only, through the -6 dB preset, to WAV,
  // without a crop. Each test then changes just the fields it is about.
  StudioConversionRequest request(const fs::path& input) const {
    return StudioConversionRequest{.input_path = input.string(), .use_dsp = true, .dsp_preset_id = "quiet-gain",
                                   .output_format = "wav"};
  }
  // The progress callback appends to percents_, which is not cleared between calls. A test that
  // compares the whole list must therefore do so after its first conversion and before the next.
  std::expected<StudioConversionResult, std::string> convert(const StudioConversionRequest& asked) {
    return convert_studio_file(*studio_, *live_, *paths_, [this](std::string event, base::json::Value payload) {
      EXPECT_EQ(event, "studio_progress");
      percents_.push_back(payload["percent"].get<int>());
    }, asked);
  }
  // The lock covers both the load and the save, so another holder of the same lock cannot write in
  // between and have its change overwritten. The next convert() picks up the new range without any
  // reload.
  void set_pitch_range(std::int32_t range) {
    std::lock_guard lock(config_file_lock());
    AppConfig config = AppConfig::load_from(config_path(*paths_));
    config.voice.pitch_range_max = range;
    ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value());
  }
  fs::path inputs_;
  std::vector<int> percents_;
  bool engine_was_ = true;
};

TEST_F(StudioConversionTest, RefusalsInTheirOrder) {
  const fs::path input = tone("tone.wav", 1.0);
  // 301 s is one second over the limit. At 8,000 Hz that takes 2,408,000 samples instead of the
  // 14,448,000 needed at 48,000 Hz.
  const fs::path long_input = tone("long.wav", 301.0, 8000);
  std::ofstream(inputs_ / "clip.mp3") << "x";
  struct Case {
    const char* name;
    std::function<void(StudioConversionRequest&)> change;
    std::string error;
  };
  // Several cases break two rules at once to fix which check answers first. The unknown preset
  // also has a bad input path, yet the preset is reported. The long file is cropped to 1 s, yet
  // its full 301 s are refused. With effects off, the unknown preset id is not looked up, and the
  // error is that nothing was produced.
  const Case cases[] = {
      {"pitch out of the range", [](StudioConversionRequest& r) { r.pitch_shift = 13; },
       "Pitch shift must be between -12 and +12 semitones"},
      {"effects without a preset", [](StudioConversionRequest& r) { r.dsp_preset_id.reset(); },
       "Choose a voice effect before applying effects in Studio."},
      {"blank preset", [](StudioConversionRequest& r) { r.dsp_preset_id = "  "; }, "Choose a valid voice effect for Studio."},
      {"unknown preset, before the input", [](StudioConversionRequest& r) { r.dsp_preset_id = "nope"; r.input_path = "/x"; },
       "DSP preset not found: nope"},
      {"not a WAV", [this](StudioConversionRequest& r) { r.input_path = (inputs_ / "clip.mp3").string(); },
       "Currently only WAV files are supported as input."},
      {"too long, before the crop", [&](StudioConversionRequest& r) { r.input_path = long_input.string(); r.trim_end_secs = 1.0f; },
       "File too long (301s). Maximum is 300s (5 minutes)."},
      {"no stage", [](StudioConversionRequest& r) { r.use_dsp = false; r.dsp_preset_id = "nope"; },
       "Studio conversion produced no playable audio."},
      {"AI voice without a model", [](StudioConversionRequest& r) { r.use_rvc = true; },
       "No RVC model loaded. Please load a voice model first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps one case's change from reaching the next.
    StudioConversionRequest asked = request(input);
    c.change(asked);
    const auto done = convert(asked);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(studio_->conversion_active->load()) << "cleared on every way out";
  }
  // None of the refused conversions may leave a file in the outputs folder, including those
  // refused late.
  EXPECT_TRUE(fs::is_empty(folder_ / "data" / "daze.marlquist.app" / "studio" / "outputs"));
}

TEST_F(StudioConversionTest, TheRangeSettingTheFlagAndTheLiveVoice) {
  const fs::path input = tone("tone.wav", 1.0);
  StudioConversionRequest asked = request(input);
  // A shift of 13 is allowed with the setting at 25 and refused at 24, where the message names 12.
  // The setting is thus not itself the largest shift in one direction.
  asked.pitch_shift = 13;
  set_pitch_range(25);
  EXPECT_TRUE(convert(asked).has_value());
  set_pitch_range(24);
  EXPECT_EQ(convert(asked).error(), "Pitch shift must be between -12 and +12 semitones");

  // The range is still 24, so the shift goes back to 0; otherwise the pitch error would hide the
  // refusals tested next.
  asked.pitch_shift = 0;
  studio_->conversion_active->store(true);
  EXPECT_EQ(convert(asked).error(), "A Studio conversion is already running.");
  // The refused call did not set the flag, so it must not clear it: doing so would let a third
  // conversion start beside the running one.
  EXPECT_TRUE(studio_->conversion_active->load()) << "the running one keeps its flag";
  studio_->conversion_active->store(false);

  live_->state().audio_running->store(true);
  live_->state().passthrough_active->store(false);
  EXPECT_EQ(convert(asked).error(), "Pause voice effects before converting in Studio.");
  live_->state().passthrough_active->store(true);
  EXPECT_TRUE(convert(asked).has_value()) << "a plain passthrough does not stop a conversion";
  live_->state().audio_running->store(false);
  // audio_running is off and passthrough_active is still on here, so listen_active alone is enough
  // to refuse the conversion.
  live_->state().listen_active->store(true);
  EXPECT_EQ(convert(asked).error(), "Pause voice effects before converting in Studio.");
}

TEST_F(StudioConversionTest, EffectsOnlyGivesA48kHzWavOrAnMp3) {
  const fs::path input = tone("tone.wav", 2.0, 44100);
  StudioConversionRequest asked = request(input);
  // The format is matched with its case: "MP3" falls back to WAV, and only "mp3", used further
  // down, gives an MP3.
  asked.output_format = "MP3";
  asked.trim_start_secs = 0.5f;
  const auto wav = convert(asked);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(wav->format, "wav");
  EXPECT_EQ(wav->sample_rate, 48000u);
  // 2.0 s less the 0.5 s cut from the start leaves 1.5 s, and resampling from 44,100 to 48,000 Hz
  // must keep that length. The tolerance of 0.03 s is 1,440 output frames.
  EXPECT_NEAR(wav->duration_secs, 1.5f, 0.03f);
  EXPECT_EQ(fs::path(wav->output_path).extension(), ".wav");
  // Without the AI stage the progress goes from 5 straight to 75. This must be compared before the
  // MP3 conversion appends its own values.
  EXPECT_EQ(percents_, (std::vector<int>{5, 75, 85, 90, 100}));
  EXPECT_THAT(studio_conversion_result_json(*wav), HasSubstr(R"(,"sample_rate":48000,"format":"wav"})"));
  // The preset's gain: 6 dB below the tone's level (0.5 peak), judged away from the edges.
  SF_INFO written{};
  SNDFILE* converted = sf_open(wav->output_path.c_str(), SFM_READ, &written);
  ASSERT_NE(converted, nullptr);
  std::vector<float> samples(static_cast<std::size_t>(written.frames));
  sf_readf_float(converted, samples.data(), written.frames);
  sf_close(converted);
  double energy = 0.0;
  // Skips 4,800 samples (0.1 s) at either end, which is why the mean below divides by the size
  // less 9,600.
  for (std::size_t i = 4800; i + 4800 < samples.size(); ++i) energy += static_cast<double>(samples[i]) * samples[i];
  const double level_db = 10.0 * std::log10(energy / static_cast<double>(samples.size() - 9600));
  // The expected level is -9.03 dB for the sine's RMS less 6 dB for the preset, so about -15.03
  // dB.
  EXPECT_NEAR(level_db, 20.0 * std::log10(0.5 / std::sqrt(2.0)) - 6.0, 0.5);

  asked.output_format = "mp3";
  const auto mp3 = convert(asked);
  ASSERT_TRUE(mp3.has_value()) << mp3.error();
  EXPECT_EQ(mp3->format, "mp3");
  SF_INFO info{};
  SNDFILE* file = sf_open(mp3->output_path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << "libsndfile decodes the MP3";
  sf_close(file);
  EXPECT_EQ(info.samplerate, 48000);
}

// The generated tone voice loaded on a real worker of the program: the AI stage alone gives the
// voice's rate; with the -6 dB preset after it the level drops by 6 dB; a float WAV either way.
TEST_F(StudioConversionTest, TheToneVoiceThenTheGainPresetOnARealWorker) {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  WorkerLaunch launch;
  launch.request = worker_testing::tone_voice_load();
  launch.backend_label = ExecutionBackend::Cpu;
  auto worker = load_pipeline_in_worker(launch, std::chrono::seconds(180), options);
  ASSERT_TRUE(worker.has_value()) << format_worker_error(worker.error());
  // The earlier client is kept so that the test can put it back at its end. Each temporary from
  // hold() lives only to the end of its statement, so the slot is not held while convert() runs
  // and needs the worker.
  auto previous = *hold(*live_->state().inference_worker);
  *hold(*live_->state().inference_worker) =
      std::make_shared<InferenceWorkerClient>(std::move(*worker), launch, default_worker_launcher(options), base::real_clock());

  // Gives the mean-square level in dB, leaving out a tenth at either end: of 96,000 samples, 9,600
  // are skipped on each side and 76,800 counted. The buffer has one float per frame, so the file
  // must be mono.
  const auto level_of = [](const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr);
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    double energy = 0.0;
    const std::size_t edge = samples.size() / 10;
    for (std::size_t i = edge; i + edge < samples.size(); ++i) energy += static_cast<double>(samples[i]) * samples[i];
    return 10.0 * std::log10(energy / static_cast<double>(samples.size() - 2 * edge));
  };
  const fs::path input = tone("voice.wav", 2.0);
  StudioConversionRequest asked = request(input);
  asked.use_rvc = true;
  // The request still carries the preset's id, but with use_dsp off the effects stage is skipped.
  asked.use_dsp = false;
  const auto voice_only = convert(asked);
  ASSERT_TRUE(voice_only.has_value()) << voice_only.error();
  EXPECT_EQ(voice_only->sample_rate, 48000u);
  // The AI stage adds its own steps between 5 and 90, and the 75 and 85 of the effects stage are
  // missing.
  EXPECT_EQ(percents_, (std::vector<int>{5, 15, 25, 30, 70, 90, 100}));
  asked.use_dsp = true;
  const auto with_gain = convert(asked);
  ASSERT_TRUE(with_gain.has_value()) << with_gain.error();
  // The level is compared with the voice-only output, not with a fixed number, because the tone
  // voice sets its own loudness.
  EXPECT_NEAR(level_of(with_gain->output_path), level_of(voice_only->output_path) - 6.0, 0.5);
  SF_INFO info{};
  SNDFILE* file = sf_open(with_gain->output_path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  sf_close(file);
  // The format value holds container and sample type together, so one comparison checks both.
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  *hold(*live_->state().inference_worker) = previous;
}

}  // namespace kivo::app::studio_conversion_test
