/*
 * Drives the input preprocessor block by block and checks what comes out: block length, samples,
 * voice probability, silence decision and log lines. Harness::run pushes the settings and then
 * processes the block in place, so a block may come back shorter, longer or empty. Suppressors and
 * the echo canceller work on 10 ms frames; samples that do not fill a frame wait in a backlog for
 * the next block, which is why block sizes and their order matter in many tests. Fake backends
 * make probabilities and failures controllable, while the longer signal tests use the real ones
 * and compare energies instead of exact samples.
 */
#include "kivo-audio/preprocessing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/log.h"
#include "kivo-dsp/input_level_agc.h"

namespace kivo::audio::preprocessing_test {
namespace {

// The phase starts at 0 on every call, so blocks made by separate calls do not join into one
// continuous tone.
std::vector<float> sine(std::size_t n, float hz, std::uint32_t rate, float amplitude = 0.3f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / static_cast<float>(rate));
  }
  return out;
}

// The seed makes a run repeatable, but the C++ standard does not fix how the distribution turns
// random bits into floats. Expectations should rest on energy or on comparison with the input, not
// on particular values.
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.1f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& x : out) x = dist(rng);
  return out;
}

// A speech denoiser that passes frames through and reports a scripted probability.
class ScriptedDenoiser final : public SpeechDenoiser {
 public:
  // Keeps the pointer rather than the value, so a test can change the probability between blocks.
  // The variable must outlive the preprocessor and is therefore declared before the harness.
  explicit ScriptedDenoiser(const float* probability) : probability_(probability) {}
  float process_frame(std::span<const float> in, std::span<float> out) noexcept override {
    std::copy(in.begin(), in.end(), out.begin());
    return *probability_;
  }

 private:
  const float* probability_;
};

class FakeModule final : public NoiseSuppressionModule {
 public:
  explicit FakeModule(const bool* fail) : fail_(fail) {}
  // The flag is read on every frame, so a module that was created successfully can start failing
  // later. On failure the frame is left untouched.
  base::Result<void> process_frame(std::span<float> frame) override {
    if (*fail_) return base::fail("bad data length (-8)");
    for (float& x : frame) x *= 0.5f;
    return {};
  }

 private:
  const bool* fail_;
};

// The preprocessor with its log ring at TRACE and controllable backends.
struct Harness {
  // The preprocessor takes the sender while the receiver stays in the log for lines(). This relies
  // on the member order: log is built before pre, and make_log sets the filter before the ring
  // exists.
  explicit Harness(NoiseSuppressionBackends backends = {})
      : log(make_log()), pre(std::move(log.sender), std::move(backends)) {}
  // Runs even when a failed ASSERT leaves the test early, so the trace filter does not carry over
  // into the next test.
  ~Harness() { base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter)); }

  static RealtimeLog make_log() {
    base::set_log_filter(*base::LogFilter::parse("info,rvc_audio::preprocessing=trace"));
    return make_realtime_log(kPreprocessingLogTarget, 256);
  }

  // Settings are synced before each block, so a change made to the settings member takes effect
  // with the next run.
  PreprocessResult run(std::vector<float>& block, std::uint32_t rate = 48000) {
    pre.sync_settings(settings);
    return pre.process(block, rate);
  }

  // Pops every record and drops those of other levels. Ask for one level per stretch of blocks: a
  // second call sees just what was logged after the first.
  std::vector<std::string> lines(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    while (auto record = log.receiver.pop()) {
      if (record->level == level) out.emplace_back(record->message());
    }
    return out;
  }

  RealtimeLog log;
  InputPreprocessor pre;
  PreprocessingSettings settings;
};

// The scripted denoiser replaces the speech denoiser only; the WebRTC factory stays the real one.
// The pointer is captured by value, so the variable behind it has to stay alive.
NoiseSuppressionBackends scripted(const float* probability) {
  return {create_webrtc_noise_suppression, [probability] { return std::make_unique<ScriptedDenoiser>(probability); }};
}

// Matching is exact: case and surrounding spaces count. A text that is not recognised, the empty
// one included, selects RNNoise, so "Off" does not switch suppression off while "off" does.
TEST(NoiseSuppressionBackendTest, ParsesSettingTexts) {
  const struct {
    std::string_view text;
    NoiseSuppressionBackend want;
  } cases[] = {
      {"auto", NoiseSuppressionBackend::Auto},          {"nvidia", NoiseSuppressionBackend::NvidiaMaxine},
      {"maxine", NoiseSuppressionBackend::NvidiaMaxine}, {"nvidia_maxine", NoiseSuppressionBackend::NvidiaMaxine},
      {"webrtc", NoiseSuppressionBackend::WebRtc},      {"webrtc_apm", NoiseSuppressionBackend::WebRtc},
      {"rnnoise", NoiseSuppressionBackend::Rnnoise},    {"off", NoiseSuppressionBackend::Off},
      {"none", NoiseSuppressionBackend::Off},           {"RNNoise", NoiseSuppressionBackend::Rnnoise},
      {"Off", NoiseSuppressionBackend::Rnnoise},        {"", NoiseSuppressionBackend::Rnnoise},
      {" off", NoiseSuppressionBackend::Rnnoise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_noise_suppression_backend(c.text), c.want);
  }
}

TEST(LinearResamplerTest, LengthsAndValues) {
  const std::vector<float> ramp = {0.0f, 1.0f, 2.0f, 3.0f};
  // Equal rates, and an input rate of 0 for which no ratio exists, return the samples unchanged.
  EXPECT_EQ(resample_linear(ramp, 48000, 48000), ramp);
  EXPECT_EQ(resample_linear(ramp, 0, 48000), ramp);
  EXPECT_TRUE(resample_linear({}, 44100, 48000).empty());
  // Doubling: positions 0, 0.5, 1, ..., 3.5; the last reads past the end of the pair.
  EXPECT_EQ(resample_linear(ramp, 24000, 48000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.0f}));
  EXPECT_EQ(resample_linear(ramp, 48000, 24000), (std::vector<float>{0.0f, 2.0f}));
  // The length is the input length times the ratio of the rates: 441 x 48000 / 44100 = 480,
  // exactly one frame.
  EXPECT_EQ(resample_linear(std::vector<float>(441, 0.25f), 44100, 48000).size(), 480u);
  // round half away from zero: 3 x 1.5 = 4.5 -> 5
  EXPECT_EQ(resample_linear(std::vector<float>(3, 1.0f), 32000, 48000).size(), 5u);
}

TEST(InputPreprocessorTest, SpeechDenoiserHoldsBackIncompleteFrames) {
  Harness h;
  std::vector<float> block = sine(512, 440.0f, 48000);
  const PreprocessResult r = h.run(block);
  EXPECT_EQ(block.size(), 480u);
  EXPECT_EQ(h.pre.backlog_samples(), 32u);
  EXPECT_EQ(h.pre.active_backend(), NoiseSuppressionBackend::Rnnoise);
  EXPECT_GE(r.voice_probability, 0.0f);
  EXPECT_LE(r.voice_probability, 1.0f);
  EXPECT_EQ(h.lines(spdlog::level::trace),
            std::vector<std::string>{"Noise suppression buffering: backend=Rnnoise input=512 output=480 diff=32"});

  // The 32 held samples come out with the next block: 32 + 480 = 512 waiting, one frame out.
  std::vector<float> next = sine(480, 440.0f, 48000);
  h.run(next);
  EXPECT_EQ(next.size(), 480u);
  EXPECT_EQ(h.pre.backlog_samples(), 32u);
}

TEST(InputPreprocessorTest, ShortBlockComesOutEmptyWithStoredProbability) {
  float probability = 0.1f;
  {
    SCOPED_TRACE("first block");
    Harness h(scripted(&probability));
    std::vector<float> block = sine(200, 300.0f, 48000);
    const PreprocessResult r = h.run(block);
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(r.rms, 0.0f);
    EXPECT_EQ(r.voice_probability, 0.0f);  // nothing stored yet
    EXPECT_EQ(h.lines(spdlog::level::trace),
              std::vector<std::string>{"Noise suppression buffering: backend=Rnnoise input=200 output=0 diff=200"});
  }
  {
    SCOPED_TRACE("after a voiced frame");
    Harness h(scripted(&probability));
    // One voiced frame stores 0.8. The next 200 samples do not fill a frame, so the denoiser is
    // not asked and its new value of 0.1 stays unseen; the stored 0.8 is reported again.
    probability = 0.8f;
    std::vector<float> block = sine(480, 300.0f, 48000);
    EXPECT_FLOAT_EQ(h.run(block).voice_probability, 0.8f);
    probability = 0.1f;
    block = sine(200, 300.0f, 48000);
    const PreprocessResult r = h.run(block);
    EXPECT_TRUE(block.empty());
    EXPECT_FLOAT_EQ(r.voice_probability, 0.8f);
  }
}

// The frame size is counted after conversion to 48 kHz. 400 samples at 44.1 kHz become 435, less
// than 480, so nothing comes out, whereas 441 become a full frame and return as 441.
TEST(InputPreprocessorTest, OtherRatesAreFramedAt48kAndConvertedBack) {
  const struct {
    std::uint32_t rate;
    std::size_t in;
    std::size_t out;
  } cases[] = {
      {44100, 441, 441},  // 480 at 48 kHz: one frame, back by its own ratio
      {16000, 160, 160},
      {44100, 400, 0},    // 435 at 48 kHz: no complete frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    float probability = 0.0f;
    Harness h(scripted(&probability));
    std::vector<float> block = sine(c.in, 200.0f, c.rate);
    h.run(block, c.rate);
    EXPECT_EQ(block.size(), c.out);
  }
}

// Each case puts one bad value at a different place, the first and last sample among them. The
// block keeps its length of 512 but is zeroed as a whole, since framing it would have returned
// 480.
TEST(InputPreprocessorTest, NonFiniteSampleSilencesBlockAndResetsEverything) {
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::size_t index;
    float value;
  } cases[] = {{"nan first", 0, kNan}, {"nan middle", 250, kNan}, {"nan last", 511, kNan}, {"-inf", 17, -kInf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool fail = false;
    Harness h({[&fail]() -> base::Result<std::unique_ptr<NoiseSuppressionModule>> {
                 return std::make_unique<FakeModule>(&fail);
               },
               create_speech_denoiser});
    // Gives the reset something to clear. The far end gets 1000 samples, the WebRTC block creates
    // a module, and the switch to the denoiser with 500 samples leaves 500 - 480 = 20 in the
    // backlog.
    h.pre.append_far_end(noise(1000, 3));
    h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::WebRtc);
    std::vector<float> warm = noise(500, 1);
    h.run(warm);
    ASSERT_TRUE(h.pre.has_webrtc());
    h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::Rnnoise);
    warm = noise(500, 2);
    h.run(warm);
    ASSERT_EQ(h.pre.backlog_samples(), 20u);

    std::vector<float> block = noise(512, 4);
    block[c.index] = c.value;
    const PreprocessResult r = h.run(block);
    EXPECT_EQ(r, (PreprocessResult{0.0f, 0.0f, true}));
    EXPECT_EQ(block, std::vector<float>(512, 0.0f));
    EXPECT_EQ(h.pre.backlog_samples(), 0u);
    EXPECT_EQ(h.pre.far_end_samples(), 0u);
    EXPECT_FALSE(h.pre.has_webrtc());
    EXPECT_EQ(h.pre.active_backend(), NoiseSuppressionBackend::Off);
  }
}

TEST(InputPreprocessorTest, SubnormalSamplesBecomeZero) {
  Harness h;
  // With suppression off, eight samples pass without waiting for a frame, so the output can be
  // compared one by one. Arithmetic on subnormal numbers is very slow on many processors.
  h.settings.noise_suppression = false;
  std::vector<float> block(8, std::numeric_limits<float>::denorm_min());
  block[3] = 0.5f;
  h.run(block);
  EXPECT_EQ(block, (std::vector<float>{0, 0, 0, 0.5f, 0, 0, 0, 0}));
}

// Every captured sample passes through the canceller while it is on: it works in 10 ms frames at
// the block's rate, so the engine's 10 ms blocks pass whole and at once, and a block of any other
// length leaves its incomplete last frame for the next block. A frame short of reference passes
// unchanged; without any reference the stage stands aside; switching it off releases what it held.
TEST(InputPreprocessorTest, EchoCancellationFramesEveryCapturedSample) {
  // In the odd-block case 700 gives one frame and keeps 220; 220 + 260 = 480 gives the next and
  // keeps none; the last 100 have to wait. In the switch-off case the empty block brings out the
  // 220 still held.
  const struct {
    const char* name;
    std::uint32_t rate;
    std::size_t reference;
    std::vector<std::size_t> blocks;
    std::vector<std::size_t> out;  // lengths that come out
    bool off_at_end = false;       // a last, empty block with the canceller off
  } cases[] = {
      {"48 kHz engine blocks", 48000, 100, {480, 480}, {480, 480}},
      {"44.1 kHz engine blocks", 44100, 100, {441, 441}, {441, 441}},
      {"two frames at once", 48000, 100, {960}, {960}},
      {"odd blocks carry their remainder", 48000, 100, {700, 260, 100}, {480, 480, 0}},
      {"switching off releases the remainder", 48000, 100, {700}, {480, 220}, true},
      {"no reference at all: the stage stands aside", 48000, 0, {700}, {700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings.noise_suppression = false;
    h.settings.echo_cancellation = true;
    // 100 samples are less than one frame at either rate. That is enough to engage the stage but
    // not to cancel anything, which is why the output can be compared with the input.
    if (c.reference > 0) h.pre.append_far_end(sine(c.reference, 700.0f, c.rate, 0.5f));
    std::size_t total = 0;
    for (const std::size_t n : c.blocks) total += n;
    const std::vector<float> input = noise(total, 7, 0.25f);
    std::vector<float> output;
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    for (const std::size_t n : c.blocks) {
      std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(at),
                               input.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      h.run(block, c.rate);
      lengths.push_back(block.size());
      output.insert(output.end(), block.begin(), block.end());
    }
    if (c.off_at_end) {
      h.settings.echo_cancellation = false;
      std::vector<float> block;
      h.run(block, c.rate);
      lengths.push_back(block.size());
      output.insert(output.end(), block.begin(), block.end());
    }
    EXPECT_EQ(lengths, c.out);
    // Short of reference every frame passes unchanged and in order.
    ASSERT_LE(output.size(), input.size());
    // std::equal walks the input for as long as the output lasts, so the size check before it is
    // what keeps it inside the input.
    EXPECT_TRUE(std::equal(output.begin(), output.end(), input.begin()));
  }
}

// The echo path the canceller must undo: the near end is a delayed, attenuated copy of what the
// program played, fed to the reference in step with the captured blocks as the engine does; the
// live path's echo comes late, behind the playback queue and the devices' latency.
TEST(InputPreprocessorTest, EchoCancellationReducesADelayedCopyOfTheFarEnd) {
  const struct {
    const char* name;
    std::uint32_t rate;
    std::size_t block;
    std::size_t delay;  // samples between playing and hearing
  } cases[] = {
      {"48 kHz, 10 ms blocks", 48000, 480, 96},
      {"44.1 kHz, 10 ms blocks", 44100, 441, 40},
      {"16 kHz, 10 ms blocks", 16000, 160, 25},
      {"48 kHz, odd blocks", 48000, 700, 96},
      {"48 kHz, behind the output queue and the devices", 48000, 480, 5760},  // 120 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings.noise_suppression = false;
    h.settings.echo_cancellation = true;
    const std::size_t total = 4 * c.rate;  // 4 s
    const std::vector<float> far = noise(total + c.delay, 11, 0.3f);
    double echo_energy = 0.0;
    double residual_energy = 0.0;
    const std::size_t measure_from = 3 * c.rate;  // after the filter has converged
    std::size_t emitted = 0;
    for (std::size_t at = 0; at + c.block <= total; at += c.block) {
      // The reference runs `delay` samples ahead: far[k] is handed over as played at time k -
      // delay and reaches the microphone block at time k. The extra samples at the end of far make
      // room for this lead.
      h.pre.append_far_end(std::span<const float>(far.data() + c.delay + at, c.block));
      std::vector<float> block(c.block);
      for (std::size_t i = 0; i < c.block; ++i) block[i] = 0.5f * far[at + i];  // heard `delay` samples late
      h.run(block, c.rate);
      for (const float y : block) {
        if (emitted >= measure_from) {
          // Counts emitted samples rather than blocks. With blocks of 700 the output lags the
          // input by a changing remainder, yet output sample n still belongs to input sample n.
          const float echo = 0.5f * far[emitted];
          echo_energy += static_cast<double>(echo) * echo;
          residual_energy += static_cast<double>(y) * y;
        }
        ++emitted;
      }
    }
    ASSERT_GT(echo_energy, 0.0);
    // The lower bound avoids a division by zero if the residual vanishes. 15 dB means that at most
    // about 3% of the echo's energy is left during the last second.
    const double reduction_db = 10.0 * std::log10(echo_energy / std::max(residual_energy, 1e-30));
    EXPECT_GT(reduction_db, 15.0);
  }
}

// 60000 samples are offered in two parts, and the count stops at 48000.
TEST(InputPreprocessorTest, FarEndKeepsNewest48000Samples) {
  Harness h;
  h.pre.append_far_end(std::vector<float>(30000, 0.1f));
  h.pre.append_far_end(std::vector<float>(30000, 0.2f));
  EXPECT_EQ(h.pre.far_end_samples(), 48000u);
}

TEST(InputPreprocessorTest, HighPassRemovesDc) {
  Harness h;
  h.settings.noise_suppression = false;
  h.settings.high_pass = true;
  std::vector<float> block(4800, 0.5f);
  h.run(block);
  EXPECT_NEAR(block.front(), 0.4948f, 1e-4);  // alpha x 0.5, alpha = 0.98964 for 80 Hz at 48 kHz
  // A constant input shrinks by the factor alpha with every sample, so after 4800 samples
  // practically nothing of the offset is left.
  EXPECT_LT(std::abs(block.back()), 0.001f);
}

TEST(InputPreprocessorTest, HangoverKeepsSixBlocksAfterVoiceNonSilent) {
  float probability = 0.31f;
  Harness h(scripted(&probability));
  std::vector<float> block(480, 0.0f);
  EXPECT_FALSE(h.run(block).silent);
  probability = 0.0f;
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    block.assign(480, 0.0f);
    EXPECT_FALSE(h.run(block).silent);
  }
  block.assign(480, 0.0f);
  EXPECT_TRUE(h.run(block).silent);
}

TEST(InputPreprocessorTest, SilenceDecisionEdges) {
  {
    SCOPED_TRACE("threshold 0: never silent");
    float probability = 0.0f;
    Harness h(scripted(&probability));
    // A threshold of 0 disables the decision: ten blocks are more than the six-block hangover, so
    // the hangover cannot be what keeps them from being silent.
    h.settings.silence_threshold_e4 = 0;
    for (int i = 0; i < 10; ++i) {
      std::vector<float> block(480, 0.0f);
      EXPECT_FALSE(h.run(block).silent);
    }
  }
  {
    SCOPED_TRACE("suppression off keeps a voiced probability");
    float probability = 0.9f;
    Harness h(scripted(&probability));
    std::vector<float> block(480, 0.0f);
    h.run(block);
    // Switching suppression off leaves the last probability of 0.9 in place, and it goes on
    // counting as voice for all ten blocks.
    h.settings.noise_suppression = false;
    for (int i = 0; i < 10; ++i) {
      block.assign(480, 0.0f);
      const PreprocessResult r = h.run(block);
      EXPECT_FALSE(r.silent);
      EXPECT_FLOAT_EQ(r.voice_probability, 0.9f);
    }
    h.settings.noise_suppression = true;
    // Suppression on with backend Off no longer holds the voiced value. Seven blocks let the
    // hangover run out before the eighth is checked.
    h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::Off);
    for (int i = 0; i < 7; ++i) {
      block.assign(480, 0.0f);
      h.run(block);
    }
    block.assign(480, 0.0f);
    EXPECT_TRUE(h.run(block).silent);
  }
}

// Only the low byte of the code counts: 0x104 is read as 4, which is Off, and the unknown 7
// becomes Auto. The stored backend keeps what was asked for while the active one shows what runs.
// The fallback from Maxine is logged once per block at debug level, hence three lines for three
// blocks.
TEST(InputPreprocessorTest, BackendSettingResolution) {
  const struct {
    std::uint32_t code;
    NoiseSuppressionBackend stored;
    NoiseSuppressionBackend active;
    std::size_t debug_lines;
  } cases[] = {
      {0, NoiseSuppressionBackend::Auto, NoiseSuppressionBackend::Rnnoise, 0},
      {1, NoiseSuppressionBackend::NvidiaMaxine, NoiseSuppressionBackend::Rnnoise, 3},
      {4, NoiseSuppressionBackend::Off, NoiseSuppressionBackend::Off, 0},
      {7, NoiseSuppressionBackend::Auto, NoiseSuppressionBackend::Rnnoise, 0},
      {0x104, NoiseSuppressionBackend::Off, NoiseSuppressionBackend::Off, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Harness h;
    h.settings.backend_code = c.code;
    for (int i = 0; i < 3; ++i) {
      std::vector<float> block = sine(480, 300.0f, 48000);
      h.run(block);
    }
    EXPECT_EQ(h.pre.backend(), c.stored);
    EXPECT_EQ(h.pre.active_backend(), c.active);
    const auto lines = h.lines(spdlog::level::debug);
    EXPECT_EQ(lines.size(), c.debug_lines);
    for (const auto& line : lines) EXPECT_EQ(line, "NVIDIA Maxine requested but unavailable; falling back to RNNoise");
  }
}

// The 20 waiting samples are discarded on the change, not played out: the next block returns 480
// samples, not 500.
TEST(InputPreprocessorTest, BackendChangeEmptiesBacklog) {
  Harness h;
  std::vector<float> block = sine(500, 300.0f, 48000);
  h.run(block);
  ASSERT_EQ(h.pre.backlog_samples(), 20u);
  h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::Off);
  block = sine(480, 300.0f, 48000);
  h.run(block);
  EXPECT_EQ(h.pre.backlog_samples(), 0u);
  EXPECT_EQ(block.size(), 480u);
}

TEST(InputPreprocessorTest, WebRtcSuppressesInTenMillisecondFrames) {
  Harness h;
  h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::WebRtc);
  const struct {
    std::uint32_t rate;
    std::size_t in;
    std::size_t out;
  } blocks[] = {{48000, 480, 480}, {48000, 512, 480}, {48000, 448, 480}, {44100, 441, 441}};
  // The rows share one harness and depend on their order. 512 leaves 32 behind, 448 + 32 = 480
  // uses them up, and the rate changes only once nothing is waiting. This backend reports no voice
  // probability, so it stays 0.
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.in);
    std::vector<float> block = noise(b.in, 7);
    const PreprocessResult r = h.run(block, b.rate);
    EXPECT_EQ(block.size(), b.out);
    EXPECT_EQ(r.voice_probability, 0.0f);
    EXPECT_EQ(h.pre.active_backend(), NoiseSuppressionBackend::WebRtc);
  }
  EXPECT_TRUE(h.lines(spdlog::level::warn).empty());
}

TEST(InputPreprocessorTest, WebRtcFailuresFallBackAndWarnOncePerEpisode) {
  bool create_fails = true;
  bool process_fails = false;
  // The lambdas capture both flags by reference, so the test can break and repair the backend
  // while the harness is running.
  Harness h({[&]() -> base::Result<std::unique_ptr<NoiseSuppressionModule>> {
               if (create_fails) return base::fail("creation failed (-2)");
               return std::make_unique<FakeModule>(&process_fails);
             },
             create_speech_denoiser});
  h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::WebRtc);
  auto run_blocks = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<float> block = sine(480, 300.0f, 48000);
      h.run(block);
      // Whichever backend fails, a full frame must come out of every block: the fallback handles
      // the same block.
      EXPECT_EQ(block.size(), 480u);
    }
  };

  run_blocks(5);
  EXPECT_EQ(h.pre.active_backend(), NoiseSuppressionBackend::Rnnoise);
  EXPECT_FALSE(h.pre.has_webrtc());
  EXPECT_EQ(h.lines(spdlog::level::warn),
            std::vector<std::string>{"WebRTC APM failed to initialize: creation failed (-2); falling back to RNNoise"});

  // No setting changes here, so reaching WebRTC shows that creation is tried again on later blocks
  // after a failure.
  create_fails = false;
  run_blocks(2);
  EXPECT_EQ(h.pre.active_backend(), NoiseSuppressionBackend::WebRtc);

  // The module now exists and fails while processing. This is reported as a failure of its own,
  // again once for five blocks, because lines() has already removed the earlier warning.
  process_fails = true;
  run_blocks(5);
  EXPECT_EQ(h.pre.active_backend(), NoiseSuppressionBackend::Rnnoise);
  EXPECT_EQ(h.lines(spdlog::level::warn),
            std::vector<std::string>{"WebRTC APM processing failed: bad data length (-8); falling back to RNNoise"});

  // Leaving the backend and coming back starts a new episode.
  h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::Rnnoise);
  run_blocks(1);
  h.settings.backend_code = static_cast<std::uint32_t>(NoiseSuppressionBackend::WebRtc);
  run_blocks(3);
  // Processing still fails, so the return to WebRTC warns once more, and once only for the three
  // blocks.
  EXPECT_EQ(h.lines(spdlog::level::warn).size(), 1u);
}

TEST(InputPreprocessorTest, SpeechDenoiserLowersSteadyNoise) {
  Harness h;
  const std::vector<float> input = noise(48000, 11, 0.05f);
  double in_energy = 0.0;
  double out_energy = 0.0;
  for (std::size_t start = 0; start < input.size(); start += 480) {
    std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(start),
                             input.begin() + static_cast<std::ptrdiff_t>(start + 480));
    const PreprocessResult r = h.run(block);
    EXPECT_GE(r.voice_probability, 0.0f);
    EXPECT_LE(r.voice_probability, 1.0f);
    // The first half second is processed but not measured. After it the output must hold less than
    // half the input's energy, a reduction of more than 3 dB.
    if (start >= 24000) {  // after the noise estimate settles
      for (std::size_t i = 0; i < 480; ++i) in_energy += input[start + i] * input[start + i];
      for (const float y : block) out_energy += y * y;
    }
  }
  EXPECT_LT(out_energy, in_energy * 0.5);
}

// A stretch of digital silence (a capture that lost data, a microphone muted at the source) is
// no measurement of the room: the noise that comes back after it stays as far down as before it,
// from its first 100 ms on. Noise at -35 dBFS, settled for 3 s, then the hole, then the noise
// again; the hole may start anywhere in a frame.
TEST(InputPreprocessorTest, NoiseStaysDownAfterAStretchOfDigitalSilence) {
  const struct {
    const char* name;
    NoiseSuppressionBackend backend;
    std::size_t hole_start;  // samples into the noise
    std::size_t hole;        // samples
  } cases[] = {
      {"speech denoiser, 20 ms", NoiseSuppressionBackend::Rnnoise, 144000, 960},
      {"speech denoiser, 100 ms", NoiseSuppressionBackend::Rnnoise, 144000, 4800},
      {"speech denoiser, 1 s", NoiseSuppressionBackend::Rnnoise, 144000, 48000},
      {"speech denoiser, 250 ms from mid-frame", NoiseSuppressionBackend::Rnnoise, 144200, 12000},
      {"WebRTC, 100 ms", NoiseSuppressionBackend::WebRtc, 144000, 4800},
      {"WebRTC, 1 s", NoiseSuppressionBackend::WebRtc, 144000, 48000},
  };
  constexpr std::size_t kWindow = 4800;  // 100 ms
  const auto db = [](std::span<const float> x) {
    double sum = 0.0;
    for (const float v : x) sum += static_cast<double>(v) * v;
    // The small addend keeps the logarithm finite: a window of pure zeros gives -200 dB.
    return 10.0 * std::log10(sum / static_cast<double>(x.size()) + 1e-20);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings.backend_code = static_cast<std::uint32_t>(c.backend);
    // Two seconds of noise follow the hole, and the total is rounded up to whole frames. For the
    // mid-frame case 144200 + 12000 + 96000 = 252200 becomes 526 x 480 = 252480, so no samples are
    // left waiting and output and input positions agree.
    const std::size_t total = (c.hole_start + c.hole + 96000 + 479) / 480 * 480;
    std::vector<float> input = noise(total, 21, 0.03f);  // -35 dBFS
    std::fill(input.begin() + static_cast<std::ptrdiff_t>(c.hole_start),
              input.begin() + static_cast<std::ptrdiff_t>(c.hole_start + c.hole), 0.0f);
    std::vector<float> output;
    for (std::size_t start = 0; start < total; start += 480) {
      std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(start),
                               input.begin() + static_cast<std::ptrdiff_t>(start + 480));
      h.run(block);
      output.insert(output.end(), block.begin(), block.end());
    }
    ASSERT_EQ(output.size(), total);
    // The yardstick is the last second before the hole. It must already lie 6 dB under the input,
    // or the comparison after the hole would prove nothing.
    const double before = db(std::span(output).subspan(c.hole_start - 48000, 48000));
    EXPECT_LT(before, -35.0 - 6.0) << "the noise is not suppressed before the hole";
    // From the first whole 100 ms after the hole (the denoiser's frames lag by less than that).
    double worst = -200.0;
    for (std::size_t w = c.hole_start + c.hole + kWindow; w + kWindow <= total; w += kWindow) {
      // Keeps the loudest of the 100 ms windows, so a short burst of returning noise cannot hide
      // in a longer average.
      worst = std::max(worst, db(std::span(output).subspan(w, kWindow)));
    }
    EXPECT_LE(worst, before + 3.0) << "settled " << before << " dBFS before the hole";
  }
}

// The denoiser in front of the effects chain's input stage, as the live voice runs them: a steady
// mains hum at -26 dBFS takes the place of white noise at -26 dBFS, which the denoiser has held
// down for a while. The denoiser lets the hum through for about half a second, then fades it out,
// faster or more slowly after one stretch of noise than after another; what the two leave of the
// hum once it is faded comes out at one level (within 1 dB) after every stretch, 12 dB and more
// under the microphone's.
TEST(InputPreprocessorTest, AHumAfterNoiseComesOutOfTheInputStageAtOneLevelWhateverNoiseWentBefore) {
  constexpr std::size_t kFrame = InputPreprocessor::kFrameSamples;
  constexpr std::uint32_t kRate = InputPreprocessor::kFrameRate;
  constexpr int kHarmonics = 20;  // 50 Hz and its harmonics up to 1 kHz, the k-th at 1/k
  double power = 0.0;
  // A sine of amplitude 1/k has a mean square of 0.5 / k^2, and those of different harmonics add
  // up. Dividing by the root of the sum below gives the hum an RMS of 0.05, the same -26 dBFS as
  // the noise.
  for (int k = 1; k <= kHarmonics; ++k) power += 0.5 / (k * k);
  const auto db = [](std::span<const float> x) {
    double sum = 0.0;
    for (const float v : x) sum += static_cast<double>(v) * v;
    return 10.0 * std::log10(sum / static_cast<double>(x.size()) + 1e-20);
  };
  std::vector<double> held_db;
  for (const std::size_t noise_ms : {4400, 4500, 5000}) {
    SCOPED_TRACE(noise_ms);
    // The same seed for every length makes a shorter stretch the beginning of a longer one, so the
    // runs differ just in where the noise stops.
    std::mt19937 generator(7);
    std::normal_distribution<float> white(0.0f, 0.05f);
    std::vector<float> input(noise_ms * kRate / 1000);
    for (float& x : input) x = white(generator);
    for (std::size_t n = 0; n < 3 * kRate; ++n) {
      double sound = 0.0;
      for (int k = 1; k <= kHarmonics; ++k) sound += std::sin(2.0 * std::numbers::pi * 50.0 * k * n / kRate) / k;
      input.push_back(static_cast<float>(0.05 / std::sqrt(power) * sound));
    }
    Harness h;
    // The chain keeps state between blocks, so each run builds its own and prepares it before the
    // first block. It works on what the preprocessor has left in the block, in that order.
    auto chain = dsp::build_input_level_agc({});
    ASSERT_TRUE(chain.has_value());
    chain->prepare(kRate);
    std::vector<float> output;
    for (std::size_t start = 0; start + kFrame <= input.size(); start += kFrame) {
      std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(start),
                               input.begin() + static_cast<std::ptrdiff_t>(start + kFrame));
      h.run(block);
      chain->process_in_place(block, kRate);
      output.insert(output.end(), block.begin(), block.end());
    }
    // Three seconds of hum are fed in and the last one is measured, well after the half second in
    // which the hum still gets through.
    held_db.push_back(db(std::span<const float>(output).last(kRate)));
    std::printf("[ hum      ] after %zu ms of noise: held at %.1f dBFS\n", noise_ms, held_db.back());
    EXPECT_LT(held_db.back(), -26.0 - 12.0);
  }
  // Compares the loudest and the quietest of the three runs, which bounds the difference between
  // any two of them.
  const auto [lowest, highest] = std::ranges::minmax(held_db);
  EXPECT_LT(highest - lowest, 1.0);
}

TEST(RealtimeLogTest, DisabledLevelsAreNotQueuedAndFullRingCounts) {
  base::set_log_filter(*base::LogFilter::parse("info,rvc_audio::preprocessing=warn"));
  // The ring holds two records. The debug line is filtered out before the queue and is not counted
  // as lost; of the three warnings the oldest two are kept and the third is dropped, giving a
  // count of 1.
  auto log = make_realtime_log(kPreprocessingLogTarget, 2);
  log.sender.log(spdlog::level::debug, "hidden {}", 1);
  for (int i = 0; i < 3; ++i) log.sender.log(spdlog::level::warn, "shown {}", i);
  EXPECT_EQ(log.receiver.pop()->message(), "shown 0");
  EXPECT_EQ(log.receiver.pop()->message(), "shown 1");
  EXPECT_FALSE(log.receiver.pop());
  EXPECT_EQ(log.receiver.dropped(), 1u);

  std::string long_text(400, 'x');
  log.sender.log(spdlog::level::warn, "{}", long_text);
  // A text longer than a record is cut to the record's size rather than rejected.
  EXPECT_EQ(log.receiver.pop()->message().size(), RealtimeLogRecord::kTextBytes);
  // Restored by hand because no harness is used here. The checks above are EXPECTs, which do not
  // leave the test early.
  base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter));
}

}  // namespace
}  // namespace kivo::audio::preprocessing_test
