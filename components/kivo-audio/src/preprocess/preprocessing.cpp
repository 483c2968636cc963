/*
 * Cleans captured audio block by block and judges whether each block is silent. Control passes
 * through process in a fixed order: sample check, echo cancelling, high-pass filter, noise
 * suppression, a second sample check, then the level and silence decision. Settings are copied in
 * by sync_settings, and the reference for echo cancelling comes in through append_far_end; both
 * write the same unguarded state that process reads, so calls on one object must not overlap.
 * Stages that work on whole frames keep leftovers between calls, so a block can come back shorter,
 * longer or empty.
 */
#include "kivo-audio/preprocessing.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "kivo-base/log.h"
#include "preprocess/speex_stages.h"

namespace kivo::audio {

namespace {

// The speech denoiser is fed samples in the 16-bit range, held as floats: 0.5 goes in as 16384,
// and its output is scaled back by the inverse.
constexpr float kToInt16Scale = 32768.0f;
constexpr float kFromInt16Scale = 1.0f / 32768.0f;
constexpr float kMinCutoffHz = 20.0f;
constexpr float kMaxCutoffFraction = 0.45f;  // of the sample rate

// Rate 0 counts as not resampled, so such a block is handled as if it were already at kFrameRate.
bool is_resampled(std::uint32_t rate) noexcept { return rate != InputPreprocessor::kFrameRate && rate != 0; }

// Zeroes subnormal samples; false when a NaN or infinite sample is present.
bool sanitize(std::vector<float>& block) noexcept {
  // The loop does not stop at the first bad sample; a false result makes process zero the whole
  // block anyway.
  bool finite = true;
  for (float& x : block) {
    const int kind = std::fpclassify(x);
    if (kind == FP_SUBNORMAL) x = 0.0f;
    if (kind == FP_NAN || kind == FP_INFINITE) finite = false;
  }
  return finite;
}

float block_rms(std::span<const float> block) noexcept {
  if (block.empty()) return 0.0f;
  double sum = 0.0;
  for (const float x : block) sum += static_cast<double>(x) * static_cast<double>(x);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
}

}  // namespace

std::string_view debug_name(NoiseSuppressionBackend backend) noexcept {
  switch (backend) {
    case NoiseSuppressionBackend::Auto: return "Auto";
    case NoiseSuppressionBackend::NvidiaMaxine: return "NvidiaMaxine";
    case NoiseSuppressionBackend::WebRtc: return "WebRtc";
    case NoiseSuppressionBackend::Rnnoise: return "Rnnoise";
    case NoiseSuppressionBackend::Off: return "Off";
  }
  return "Rnnoise";
}

// The match is exact and case-sensitive, and text that is not listed selects Rnnoise.
NoiseSuppressionBackend parse_noise_suppression_backend(std::string_view text) noexcept {
  if (text == "auto") return NoiseSuppressionBackend::Auto;
  if (text == "nvidia" || text == "maxine" || text == "nvidia_maxine") return NoiseSuppressionBackend::NvidiaMaxine;
  if (text == "webrtc" || text == "webrtc_apm") return NoiseSuppressionBackend::WebRtc;
  if (text == "off" || text == "none") return NoiseSuppressionBackend::Off;
  return NoiseSuppressionBackend::Rnnoise;
}

// Maps a requested backend to one that process can run: Auto and NvidiaMaxine both become Rnnoise,
// the rest pass through. With a log sender the debug line goes through it; without one the named
// logger is used, and its exceptions are caught because this function is noexcept.
NoiseSuppressionBackend resolve_noise_suppression_backend(NoiseSuppressionBackend backend,
                                                          RealtimeLogSender* log) noexcept {
  static constexpr std::string_view kMaxineUnavailable =
      "NVIDIA Maxine requested but unavailable; falling back to RNNoise";
  switch (backend) {
    case NoiseSuppressionBackend::Auto: return NoiseSuppressionBackend::Rnnoise;
    case NoiseSuppressionBackend::NvidiaMaxine:
      if (log != nullptr) {
        log->log(spdlog::level::debug, "{}", kMaxineUnavailable);
      } else {
        try {
          base::logger(kPreprocessingLogTarget)->debug(kMaxineUnavailable);
        } catch (const std::exception&) {
          // A log line that cannot be written does not change the resolution.
        }
      }
      return NoiseSuppressionBackend::Rnnoise;
    default: return backend;
  }
}

// Appends to out and leaves its earlier contents alone. Samples must not point into out, since
// growing it can move the storage. Each call stands alone, with no interpolation across blocks.
// Doubling the rate of 0, 2, 4 gives count 6 and positions 0, 0.5, 1, 1.5, 2, 2.5, so the output
// is 0, 1, 2, 3, 4, 4: past the last pair, the last sample is repeated.
void resample_linear_append(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate,
                            std::vector<float>& out) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0 || samples.empty()) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const std::size_t n = samples.size();
  // Rounding, not truncation, keeps exact ratios exact despite floating-point error: 441 samples
  // from 44100 to 48000 give 480.
  const auto count = static_cast<std::size_t>(std::round(static_cast<double>(n) * ratio));
  out.reserve(out.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) / ratio;
    const auto k = static_cast<std::size_t>(std::floor(position));
    const double f = position - static_cast<double>(k);
    if (k + 1 < n) {
      out.push_back(static_cast<float>((1.0 - f) * samples[k] + f * samples[k + 1]));
    } else if (k == n - 1) {
      out.push_back(samples[k]);
    } else {
      out.push_back(0.0f);
    }
  }
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
  std::vector<float> out;
  resample_linear_append(samples, from_rate, to_rate, out);
  return out;
}

struct InputPreprocessor::Impl {
  struct WebRtcDenoiser {
    std::unique_ptr<NoiseSuppressionModule> module;
    std::vector<float> pending;  // 48 kHz samples not yet processed
  };

  // Members are initialized in the order they are declared, so speech_factory must stay declared
  // before denoiser, which is built by calling it.
  Impl(RealtimeLogSender log_in, NoiseSuppressionBackends backends)
      : log(std::move(log_in)),
        webrtc_factory(std::move(backends.webrtc)),
        speech_factory(std::move(backends.speech)),
        denoiser(speech_factory()) {
    echo_pending.reserve(kBacklogReserve);
    rnnoise_input.reserve(kBacklogReserve);
    rnnoise_scratch.reserve(kBacklogReserve);
    rnnoise_output.reserve(kBacklogReserve);
  }

  // A NaN that reached the filter or a denoiser could stay in its memory and spoil later blocks,
  // so all stage state goes along with the samples. The block keeps its length, and it is reported
  // silent whatever the threshold.
  PreprocessResult silence_and_reset(std::vector<float>& block) {
    std::fill(block.begin(), block.end(), 0.0f);
    reset();
    return PreprocessResult{0.0f, 0.0f, true};
  }

  // Drops signal history but keeps the settings, such as the chosen backend, the enabled flags and
  // the threshold. The echo canceller and WebRTC module are built again when next needed, while
  // the speech denoiser is replaced at once because denoise_frames uses it without a null check.
  void reset() {
    echo_canceller.reset();
    echo_pending.clear();
    denoiser = speech_factory();
    far_end.clear();
    rnnoise_input.clear();
    voice_probability = 0.0f;
    active_backend = NoiseSuppressionBackend::Off;
    webrtc.reset();
    hpf_prev_in = 0.0f;
    hpf_prev_out = 0.0f;
    hangover = 0;
  }

  // Cancels the echo in frames of 10 ms at the block's rate, so the engine's 10 ms blocks pass
  // whole with no added delay. A block that is not a whole number of frames leaves its incomplete
  // last frame in `echo_pending` for the next block (it comes out up to one frame later). Each
  // frame is matched with the reference samples played at the same time: `far_end` grows in step
  // with the captured blocks, so its newest sample belongs with the newest captured one.
  void cancel_echo(std::vector<float>& block, std::uint32_t rate) {
    // Rounds to the nearest sample: 48000 gives 480 and 22050 gives 221. The minimum of 1 keeps
    // the remainder operations below from dividing by zero at very low rates.
    const std::size_t frame = std::max<std::size_t>(1, (std::size_t{rate} + 50) / 100);
    if (!echo_canceller || echo_rate != rate) {
      // Samples held at another rate belong to a stream that has ended.
      echo_pending.clear();
      echo_canceller.emplace(frame);
      echo_rate = rate;
    }
    if (echo_pending.empty() && block.size() % frame == 0) {
      cancel_frames(block, 0);
      return;
    }
    // With 480-sample frames, 100 held samples and a block of 500 make 600: 480 are processed and
    // returned, and 120 wait. Those 120 are passed on as captured_after, so that the frame is not
    // matched with reference samples that belong to the waiting tail.
    echo_pending.insert(echo_pending.end(), block.begin(), block.end());
    const std::size_t whole = echo_pending.size() - echo_pending.size() % frame;
    cancel_frames(std::span<float>(echo_pending.data(), whole), echo_pending.size() - whole);
    block.assign(echo_pending.begin(), echo_pending.begin() + static_cast<std::ptrdiff_t>(whole));
    echo_pending.erase(echo_pending.begin(), echo_pending.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  // Whole frames of `near`, followed by `captured_after` samples captured later. A frame without
  // its full reference passes unchanged.
  void cancel_frames(std::span<float> near, std::size_t captured_after) noexcept {
    const std::size_t frame = echo_canceller->frame_samples();
    for (std::size_t start = 0; start + frame <= near.size(); start += frame) {
      // Counts the captured samples newer than this frame, which is how far back from the end of
      // far_end its reference ends. For 960 samples in 480-sample frames with none after, the
      // first frame has 480 newer and uses the reference from 960 to 480 samples before the end;
      // the second uses the last 480.
      const std::size_t newer = near.size() - (start + frame) + captured_after;
      // Later frames need less history, so the loop goes on: with 500 reference samples the first
      // of two 480-sample frames is skipped and the second is still processed.
      if (far_end.size() < newer + frame) continue;
      const std::span<const float> far(far_end.data() + far_end.size() - newer - frame, frame);
      const std::span<float> samples = near.subspan(start, frame);
      echo_canceller->process_frame(samples, far, samples, echo_rate);
    }
  }

  // Hands back what the canceller held when it was switched off.
  void release_echo_pending(std::vector<float>& block) {
    // The held samples were captured before this block, so they go in front, and the block grows
    // by their number.
    block.insert(block.begin(), echo_pending.begin(), echo_pending.end());
    echo_pending.clear();
  }

  // First-order filter whose last input and output carry over between blocks, which avoids a jump
  // at each block boundary. On a constant input the difference x - hpf_prev_in is 0, so the output
  // shrinks by alpha per sample towards 0. The rate must not be 0, which process checks.
  void high_pass(std::vector<float>& block, std::uint32_t rate) noexcept {
    const float rate_hz = static_cast<float>(rate);
    // std::clamp needs its upper bound to be no lower than its lower one. At a rate of 40 the
    // fraction gives 18, so the inner max lifts the bound to 20.
    const float cutoff_hz = std::clamp(kHighPassCutoffHz, kMinCutoffHz, std::max(kMaxCutoffFraction * rate_hz, kMinCutoffHz));
    const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_hz);
    const float dt = 1.0f / rate_hz;
    const float alpha = rc / (rc + dt);
    for (float& x : block) {
      const float y = alpha * (hpf_prev_out + x - hpf_prev_in);
      hpf_prev_in = x;
      hpf_prev_out = y;
      x = y;
    }
  }

  // The speech denoiser over 480-sample frames at 48 kHz; returns the voice probability of the
  // last frame, or the stored one when no frame was complete.
  float denoise_frames(std::vector<float>& block, std::uint32_t rate) {
    // Replaces the block with whatever whole frames are ready. At 48 kHz, a block of 700 returns
    // 480 samples and keeps 220; a following block of 300 makes 520, returns 480 and keeps 40.
    const bool converted = is_resampled(rate);
    rnnoise_scratch.clear();
    if (converted) {
      resample_linear_append(block, rate, kFrameRate, rnnoise_scratch);
    } else {
      rnnoise_scratch.assign(block.begin(), block.end());
    }
    rnnoise_input.insert(rnnoise_input.end(), rnnoise_scratch.begin(), rnnoise_scratch.end());
    rnnoise_output.clear();
    // Returning the stored probability keeps the voice decision steady while a frame fills up; a 0
    // here would count as an unvoiced block in process.
    if (rnnoise_input.size() < kFrameSamples) {
      block.clear();
      return voice_probability;
    }
    float probability = 0.0f;
    std::size_t offset = 0;
    for (; rnnoise_input.size() - offset >= kFrameSamples; offset += kFrameSamples) {
      for (std::size_t i = 0; i < kFrameSamples; ++i) frame_in[i] = rnnoise_input[offset + i] * kToInt16Scale;
      frame_out.fill(0.0f);
      probability = denoiser->process_frame(frame_in, frame_out);
      for (const float y : frame_out) rnnoise_output.push_back(y * kFromInt16Scale);
    }
    // Erased once after the loop, so the remaining samples are moved down a single time however
    // many frames were processed.
    rnnoise_input.erase(rnnoise_input.begin(), rnnoise_input.begin() + static_cast<std::ptrdiff_t>(offset));
    block.clear();
    if (converted) {
      resample_linear_append(rnnoise_output, kFrameRate, rate, block);
    } else {
      block.assign(rnnoise_output.begin(), rnnoise_output.end());
    }
    return probability;
  }

  // One WARN per failure episode: the episode ends with a block WebRTC processes or a backend change.
  enum class WebRtcFailure { Initialize, Process };
  void report_webrtc_failure(WebRtcFailure failure, const base::Error& error) noexcept {
    if (webrtc_failure_reported) return;
    webrtc_failure_reported = true;
    if (failure == WebRtcFailure::Initialize) {
      log.log(spdlog::level::warn, "WebRTC APM failed to initialize: {}; falling back to RNNoise", error.message);
    } else {
      log.log(spdlog::level::warn, "WebRTC APM processing failed: {}; falling back to RNNoise", error.message);
    }
  }

  float suppress_webrtc(std::vector<float>& block, std::uint32_t rate) {
    if (!webrtc) {
      // The module is built on the first block that needs it. After a failed attempt webrtc stays
      // empty, so the next block tries again, while this one goes through the speech denoiser.
      auto created = webrtc_factory();
      if (!created) {
        report_webrtc_failure(WebRtcFailure::Initialize, created.error());
        active_backend = NoiseSuppressionBackend::Rnnoise;
        return denoise_frames(block, rate);
      }
      webrtc.emplace(WebRtcDenoiser{std::move(*created), {}});
    }
    webrtc_entry.assign(block.begin(), block.end());
    auto& pending = webrtc->pending;
    resample_linear_append(block, is_resampled(rate) ? rate : kFrameRate, kFrameRate, pending);
    webrtc_output.clear();
    std::size_t offset = 0;
    for (; pending.size() - offset >= kFrameSamples; offset += kFrameSamples) {
      const std::span<float> frame(pending.data() + offset, kFrameSamples);
      if (auto processed = webrtc->module->process_frame(frame); !processed) {
        report_webrtc_failure(WebRtcFailure::Process, processed.error());
        // Both pending and frame point into webrtc, so neither may be used after this reset.
        // Samples held from earlier blocks are dropped with it.
        webrtc.reset();
        active_backend = NoiseSuppressionBackend::Rnnoise;
        // The fallback starts from the whole unprocessed block, so frames already finished in this
        // call are not denoised twice.
        block.assign(webrtc_entry.begin(), webrtc_entry.end());
        return denoise_frames(block, rate);
      }
      webrtc_output.insert(webrtc_output.end(), frame.begin(), frame.end());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    block.clear();
    resample_linear_append(webrtc_output, kFrameRate, is_resampled(rate) ? rate : kFrameRate, block);
    active_backend = NoiseSuppressionBackend::WebRtc;
    webrtc_failure_reported = false;
    // This path yields no voice estimate. Under WebRTC a block therefore does not renew the
    // hangover, and silence depends on level alone once the hangover has run out.
    return 0.0f;
  }

  RealtimeLogSender log;
  NoiseSuppressionModuleFactory webrtc_factory;
  SpeechDenoiserFactory speech_factory;

  std::optional<preprocess::EchoCanceller> echo_canceller;  // built for the rate of the first block
  // Meaningful only while echo_canceller holds a value; reset leaves it as it is.
  std::uint32_t echo_rate = 0;
  std::vector<float> echo_pending;  // captured samples short of a whole echo frame
  // Reference samples, newest last. Cancelling reads them without removing them; append_far_end
  // drops the oldest ones.
  std::vector<float> far_end;
  // 48 kHz samples waiting for the speech denoiser, fewer than one frame after each denoise_frames
  // call.
  std::vector<float> rnnoise_input;
  std::vector<float> rnnoise_scratch;
  std::vector<float> rnnoise_output;
  std::optional<WebRtcDenoiser> webrtc;
  std::vector<float> webrtc_entry;   // the block as it entered the WebRTC stage
  std::vector<float> webrtc_output;  // 48 kHz frames processed in this block
  float silence_threshold = 0.0003f;
  NoiseSuppressionBackend backend = NoiseSuppressionBackend::Rnnoise;
  bool aec_enabled = false;
  bool hpf_enabled = false;
  bool ns_enabled = true;
  std::unique_ptr<SpeechDenoiser> denoiser;
  std::array<float, kFrameSamples> frame_in{};
  std::array<float, kFrameSamples> frame_out{};
  float voice_probability = 0.0f;
  float hpf_prev_in = 0.0f;
  float hpf_prev_out = 0.0f;
  // Unvoiced blocks still to count down before level alone may mark a block silent.
  std::uint32_t hangover = 0;
  // The backend that is really in use, which differs from the setting when WebRTC falls back to
  // Rnnoise.
  NoiseSuppressionBackend active_backend = NoiseSuppressionBackend::Off;
  bool webrtc_failure_reported = false;
};

InputPreprocessor::InputPreprocessor(RealtimeLogSender log, NoiseSuppressionBackends backends)
    : impl_(std::make_unique<Impl>(std::move(log), std::move(backends))) {}
// The special members are defined here because Impl is complete only in this file. A moved-from
// object has no Impl, so it may only be assigned to or destroyed.
InputPreprocessor::InputPreprocessor(InputPreprocessor&&) noexcept = default;
InputPreprocessor& InputPreprocessor::operator=(InputPreprocessor&&) noexcept = default;
InputPreprocessor::~InputPreprocessor() = default;

// Each setting is loaded on its own with relaxed order, so one call can see a mix of old and new
// values when several change together.
void InputPreprocessor::sync_settings(const PreprocessingSettings& settings) noexcept {
  Impl& s = *impl_;
  s.ns_enabled = settings.noise_suppression.load(std::memory_order_relaxed);
  if (!s.ns_enabled) {
    s.rnnoise_input.clear();
    s.active_backend = NoiseSuppressionBackend::Off;
  }
  // Only the low byte counts, and codes from 5 up become 0: 0x0103 selects code 3, and 7 selects
  // code 0. This keeps the cast within the five known backends.
  const std::uint32_t low_byte = settings.backend_code.load(std::memory_order_relaxed) & 0xFFu;
  const auto backend = static_cast<NoiseSuppressionBackend>(low_byte >= 5 ? 0 : low_byte);
  // Samples queued for the old backend would otherwise come out later as stale sound. Clearing the
  // reported flag lets a new WebRTC failure be logged again.
  if (backend != s.backend) {
    s.rnnoise_input.clear();
    s.voice_probability = 0.0f;
    s.active_backend = NoiseSuppressionBackend::Off;
    s.webrtc_failure_reported = false;
  }
  s.backend = backend;
  const bool high_pass = settings.high_pass.load(std::memory_order_relaxed);
  // The filter memory belongs to an earlier stretch of signal, so a switch starts it from zero.
  if (high_pass != s.hpf_enabled) {
    s.hpf_prev_in = 0.0f;
    s.hpf_prev_out = 0.0f;
  }
  s.hpf_enabled = high_pass;
  s.aec_enabled = settings.echo_cancellation.load(std::memory_order_relaxed);
  // The setting is in ten-thousandths: 3 gives 0.0003.
  s.silence_threshold = static_cast<float>(settings.silence_threshold_e4.load(std::memory_order_relaxed)) / 10000.0f;
}

PreprocessResult InputPreprocessor::process(std::vector<float>& block, std::uint32_t sample_rate) {
  Impl& s = *impl_;
  if (!sanitize(block)) return s.silence_and_reset(block);

  // Until reference samples arrive there is nothing to cancel, so the block passes without being
  // split into frames or delayed.
  if (s.aec_enabled && (!s.far_end.empty() || !s.echo_pending.empty())) {
    s.cancel_echo(block, sample_rate);
  } else if (!s.echo_pending.empty()) {
    s.release_echo_pending(block);
  }

  if (!s.hpf_enabled) {
    s.hpf_prev_in = 0.0f;
    s.hpf_prev_out = 0.0f;
  } else if (sample_rate != 0 && !block.empty()) {
    s.high_pass(block, sample_rate);
  }

  if (s.ns_enabled) {
    const std::size_t input_length = block.size();
    float probability = 0.0f;
    switch (resolve_noise_suppression_backend(s.backend, &s.log)) {
      // This call sets active_backend itself, since it may fall back to the speech denoiser
      // partway.
      case NoiseSuppressionBackend::WebRtc: probability = s.suppress_webrtc(block, sample_rate); break;
      case NoiseSuppressionBackend::Off: s.active_backend = NoiseSuppressionBackend::Off; break;
      default:
        s.active_backend = NoiseSuppressionBackend::Rnnoise;
        probability = s.denoise_frames(block, sample_rate);
        break;
    }
    s.voice_probability = probability;
    // The difference is signed because held samples can come out later: 300 in and 480 out logs
    // -180.
    if (block.size() != input_length) {
      s.log.log(spdlog::level::trace, "Noise suppression buffering: backend={} input={} output={} diff={}",
                debug_name(s.active_backend), input_length, block.size(),
                static_cast<std::int64_t>(input_length) - static_cast<std::int64_t>(block.size()));
    }
  }

  // Catches non-finite values produced by the stages themselves, before they can reach the level
  // or the caller.
  if (!sanitize(block)) return s.silence_and_reset(block);
  const float rms = block_rms(block);

  // The countdown comes before the test. If kHangoverBlocks were 3, the first two unvoiced blocks
  // would leave 2 and 1 and stay non-silent, and the third would reach 0 and be judged by level.
  if (s.voice_probability > kVoicedProbability) {
    s.hangover = kHangoverBlocks;
  } else if (s.hangover > 0) {
    --s.hangover;
  }
  // The comparison is strict, so a level equal to the threshold is not silent. An empty block has
  // level 0 and counts as silent once the hangover is over and the threshold is above 0.
  const bool silent = s.hangover == 0 && rms < s.silence_threshold;
  return PreprocessResult{rms, s.voice_probability, silent};
}

void InputPreprocessor::reset() { impl_->reset(); }

// Samples must be at the rate of the captured blocks, because cancel_frames pairs them one to one.
// When the limit is passed the oldest go first; a single append longer than the limit keeps just
// its newest part.
void InputPreprocessor::append_far_end(std::span<const float> samples) {
  auto& far_end = impl_->far_end;
  far_end.insert(far_end.end(), samples.begin(), samples.end());
  if (far_end.size() > kFarEndMaxSamples) {
    far_end.erase(far_end.begin(), far_end.end() - static_cast<std::ptrdiff_t>(kFarEndMaxSamples));
  }
}

NoiseSuppressionBackend InputPreprocessor::backend() const noexcept { return impl_->backend; }
NoiseSuppressionBackend InputPreprocessor::active_backend() const noexcept { return impl_->active_backend; }
float InputPreprocessor::voice_probability() const noexcept { return impl_->voice_probability; }
// Counts only the speech denoiser's queue, at 48 kHz; samples held for echo cancelling or WebRTC
// are not included.
std::size_t InputPreprocessor::backlog_samples() const noexcept { return impl_->rnnoise_input.size(); }
std::size_t InputPreprocessor::far_end_samples() const noexcept { return impl_->far_end.size(); }
// True from the first successful build until a reset or a processing failure, even if another
// backend has since been selected.
bool InputPreprocessor::has_webrtc() const noexcept { return impl_->webrtc.has_value(); }

}  // namespace kivo::audio
