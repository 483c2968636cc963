// The spectral frame of the cross-synthesis vocoder and its envelope estimators.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects_v2/cross_synth/cross_synth.h"
#include "helpers/v2_math.h"

namespace kivo::dsp {
namespace {

// Bin 256, the half-rate bin and the highest index valid in a 257-bin array.
constexpr std::size_t kLastBin = CrossSynth::kBins - 1;

// One unit in the last place below sqrt(6) in single precision: shaped noise of unit envelope power.
constexpr float kNoiseScale = 2.4494896f;

// Entry i holds the sum of the bins below i, so any window mean costs one subtraction. Sums run in
// double so that quiet bins survive beside loud ones.
void fill_prefix(std::span<const float, CrossSynth::kBins> v,
                 std::span<double, CrossSynth::kBins + 1> prefix) noexcept {
  prefix[0] = 0.0;
  for (std::size_t i = 0; i < CrossSynth::kBins; ++i) prefix[i + 1] = prefix[i] + static_cast<double>(v[i]);
}

// Both ends are inclusive. The result feeds square roots, hence the lower limit of zero.
float prefix_mean(std::span<const double, CrossSynth::kBins + 1> prefix, std::size_t lo, std::size_t hi) noexcept {
  const double mean = (prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1);
  return static_cast<float>(std::max(mean, 0.0));
}

// Keeps the upper 24 bits, which a float holds exactly, and maps them to -1 up to but excluding 1.
// A draw of 0x80000000 gives 0.
float unit_noise(Xorshift32& noise) noexcept { return static_cast<float>(noise.next() >> 8) * 0x1p-24f * 2.0f - 1.0f; }

}  // namespace

float formant_shifted(std::span<const float, 257> v, std::size_t j, float rho) noexcept {
  const float src = static_cast<float>(j) / rho;
  if (src <= 0.0f) return v[0];
  const float whole = std::floor(src);
  // Tested while still a float, because a small ratio can push the position far past the table.
  // Passing it guarantees that i + 1 is at most 256. With rho = 2, bin 101 reads 50.5, halfway
  // between bins 50 and 51.
  if (whole > static_cast<float>(kLastBin - 1)) return v[kLastBin];
  const auto i = static_cast<std::size_t>(whole);
  const float t = src - whole;
  return v[i] * (1.0f - t) + v[i + 1] * t;
}

std::uint64_t cepstral_lifter_length(std::uint32_t sample_rate, float lifter_ms) noexcept {
  // At 48000 Hz, 1.8 ms gives 86.4, so 86 samples.
  const std::uint64_t w = count_from_float(static_cast<float>(sample_rate) * (lifter_ms * 0.001f));
  return w < 5 ? 4 : std::min<std::uint64_t>(w, 255);
}

std::uint64_t carrier_width_bins(std::uint32_t sample_rate, float width_hz) noexcept {
  // At 48000 Hz a bin is 93.75 Hz wide, so 600 Hz gives 6.4, rounded to 6.
  return rounded_count(width_hz / (static_cast<float>(sample_rate) / 512.0f));
}

void smooth_proportional_bands(std::span<const float, 257> input, std::span<float, 257> output,
                               std::span<double, 258> prefix) noexcept {
  fill_prefix(input, prefix);
  for (std::size_t k = 0; k < CrossSynth::kBins; ++k) {
    const std::size_t w = std::max<std::size_t>(k / 8, 1);
    // The inner minimum stops the unsigned subtraction from wrapping at low bins. Bin 100 has
    // half-width 12 and averages bins 88 to 112; bin 0 averages bins 0 and 1.
    output[k] = prefix_mean(prefix, k - std::min(w, k), std::min(k + w, kLastBin));
  }
}

// Builds two power curves for shape_spectrum: the voice envelope, by smoothing the log spectrum in
// the cepstral domain, and the widened carrier power. Each call pushes voice_power_ into the
// history, so it must run at most once per frame.
void CrossSynth::update_envelopes() noexcept {
  std::uint64_t n = rounded_count(params_.env_frames);
  n = n == 0 ? 1 : std::min<std::uint64_t>(n, kHistory);

  history_[history_index_] = voice_power_;
  history_index_ = (history_index_ + 1) % kHistory;
  double total = 0.0;
  for (std::size_t j = 0; j < kBins; ++j) {
    float sum = 0.0f;
    // The index has already moved on, so back = 1 is the frame just stored. Adding kHistory keeps
    // the subtraction from going below zero: index 0 reads slot 7.
    for (std::uint64_t back = 1; back <= n; ++back) sum += history_[(history_index_ + kHistory - back) % kHistory][j];
    averaged_power_[j] = sum / static_cast<float>(n);
    total += static_cast<double>(averaged_power_[j]);
  }

  // Silence gets a zero envelope directly, so the rescaling below cannot raise numerical residue.
  if (total <= 1e-18) {
    envelope_.fill(0.0f);
  } else {
    // A billionth of the mean bin power keeps the logarithm finite in empty bins, whatever the
    // level of the voice.
    const float epsilon = (static_cast<float>(total) / 257.0f) * 1e-9f + 1e-24f;
    for (std::size_t j = 0; j < kBins; ++j) cepstrum_[j] = {std::log(averaged_power_[j] + epsilon), 0.0f};
    // Mirrors bins 1 to 255 onto 511 to 257. The even log spectrum has a real cepstrum; bins 0 and
    // 256 have no partner.
    for (std::size_t j = 1; j < kLastBin; ++j) cepstrum_[kFrame - j] = cepstrum_[j];
    fft_.forward(cepstrum_);
    const std::uint64_t w = cepstral_lifter_length(rate_, params_.lifter_ms);
    const float wf = static_cast<float>(w);
    for (std::size_t k = 0; k < kFrame; ++k) {
      // Folds the index so that both halves get equal weights and the smoothed log spectrum stays
      // real. With w = 86, k = 43 and k = 469 both fold to 43, where the raised cosine is one
      // half.
      const std::size_t m = std::min(k, kFrame - k);
      if (m < w) {
        const float weight =
            (0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(m) / wf)) / 512.0f;
        cepstrum_[k] *= weight;
      } else {
        cepstrum_[k] = {0.0f, 0.0f};
      }
    }
    fft_.inverse(cepstrum_);
    double sum = 0.0;
    for (std::size_t j = 0; j < kBins; ++j) {
      // The clamp keeps the exponential finite in single precision; e to the 80th is about 5.5e34.
      envelope_[j] = std::exp(std::clamp(cepstrum_[j].real(), -80.0f, 80.0f));
      sum += static_cast<double>(envelope_[j]);
    }
    // Smoothing logarithms changes the overall level, so the envelope is rescaled to the same
    // total power as the averaged voice.
    const auto scale = static_cast<float>(total / std::max(sum, 1e-30));
    for (float& e : envelope_) e *= scale;
  }

  const std::uint64_t wb = carrier_width_bins(rate_, params_.carrier_width_hz);
  fill_prefix(carrier_power_, prefix_);
  for (std::size_t k = 0; k < kBins; ++k) {
    // The width in Hz rules the low bins and a quarter of the bin index the high ones. With a
    // minimum of 6, bin 20 uses 6 and bin 100 uses 25.
    std::uint64_t w = std::max<std::uint64_t>(k / 4, wb);
    if (w == 0) w = 1;
    const std::size_t half = static_cast<std::size_t>(std::min<std::uint64_t>(w, kBins));
    width_power_[k] = prefix_mean(prefix_, k - std::min(half, k), std::min(k + half, kLastBin));
  }
}

// Turns the latest 512 samples of both rings into 128 output samples in hop_buffer_. The rings are
// read from ring_position_ onward, so that slot has to hold the oldest sample.
void CrossSynth::run_frame() noexcept {
  for (std::size_t k = 0; k < kFrame; ++k) {
    const std::size_t o = (ring_position_ + k) % kFrame;
    voice_[k] = {modulator_ring_[o] * analysis_window_[k], 0.0f};
    carrier_[k] = {carrier_ring_[o] * analysis_window_[k], 0.0f};
  }
  fft_.forward(voice_);
  fft_.forward(carrier_);

  const float bin_hz = static_cast<float>(rate_) / 512.0f;
  float low = 0.0f;
  float high = 0.0f;
  float carrier_total = 0.0f;
  for (std::size_t j = 0; j < kBins; ++j) {
    voice_power_[j] = std::norm(voice_[j]);
    carrier_power_[j] = std::norm(carrier_[j]);
    const float f = static_cast<float>(j) * bin_hz;
    if (f <= 1000.0f) {
      low += voice_power_[j];
    } else if (f >= 3000.0f) {
      high += voice_power_[j];
    }
    carrier_total += carrier_power_[j];
  }

  const float s = low + high;
  // Brightness is the share of power from 3000 Hz up, with the range between 1000 and 3000 Hz left
  // out. A share of 0.22 gives 0, 0.385 gives 0.5 and 0.55 gives 1.
  const float target = s > 1e-12f ? std::clamp((high / s - 0.22f) / 0.33f, 0.0f, 1.0f) : 0.0f;
  // Jumps up at once to catch a consonant's onset, then closes 40 percent of the gap per frame: 1,
  // 0.6, 0.36.
  brightness_ = target > brightness_ ? target : brightness_ + (target - brightness_) * 0.4f;

  // Must come before shape_spectrum, which reads both curves. The extra transforms are skipped
  // when neither the song path nor the hold needs them.
  if (params_.melody > 0.0f || hold_length_ > 0) update_envelopes();
  shape_spectrum(carrier_total);

  fft_.inverse(voice_);
  for (std::size_t k = 0; k < kFrame; ++k) accumulator_[k] += voice_[k].real() * synthesis_window_[k];
  // The first 128 samples have now received all four overlapping frames and are final. The rest
  // moves down one hop, and the zeroed tail awaits the next frame.
  std::copy_n(accumulator_.begin(), kHop, hop_buffer_.begin());
  std::copy(accumulator_.begin() + kHop, accumulator_.end(), accumulator_.begin());
  std::fill(accumulator_.end() - kHop, accumulator_.end(), 0.0f);
}

// Replaces voice_ with the output spectrum. It needs the bin powers of this same frame, and it
// advances the power smoothing, hold gain and noise generator, so it runs once per frame.
void CrossSynth::shape_spectrum(float carrier_total) noexcept {
  // Hold gain: the held envelope learns while the gate is fully open and sounds as far as it closes.
  float hold_weight = 0.0f;
  if (hold_length_ > 0) {
    if (gate_.gain >= 1.0f) {
      for (std::size_t j = 0; j < kBins; ++j) {
        held_envelope_[j] = flush_tiny(held_envelope_[j] + (envelope_[j] - held_envelope_[j]) * learn_coef_);
      }
    }
    float shape = 0.0f;
    if (holding_) {
      if (hold_timer_ <= hold_length_) {
        shape = 1.0f;
      } else {
        const float past = static_cast<float>(hold_timer_ - hold_length_);
        // Past the hold length the level falls along a half cosine and stays at zero after the
        // end. With a hold of 100 and a fade of 50, a timer of 125 gives 0.5.
        const float faded = std::min(past / static_cast<float>(fade_length_), 1.0f);
        shape = 0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * faded);
      }
    }
    const float target = std::clamp(1.0f - gate_.smoothed_gain, 0.0f, 1.0f) * shape;
    hold_gain_ += (target - hold_gain_) * gain_coef_;
    // The smoothing only creeps towards zero; snapping it there lets the bin loop drop the hold
    // term altogether.
    if (target == 0.0f && hold_gain_ < 1e-4f) hold_gain_ = 0.0f;
    const float level = gain_from_db(params_.hold_db) * hold_gain_;
    // Squared because it weights a power envelope: -6 dB is a level of about 0.5 and a weight of
    // about 0.25.
    hold_weight = level * level;
  }

  for (std::size_t j = 0; j < kBins; ++j) {
    const float p = voice_power_[j];
    const float r = smoothed_power_[j] > p ? release_coef_ : attack_coef_;
    smoothed_power_[j] = flush_tiny(smoothed_power_[j] + (p - smoothed_power_[j]) * r);
  }

  const float melody = params_.melody;
  const bool words = melody < 1.0f;
  const bool carrier_bands = params_.character > 0.0f || params_.tonal > 0.0f;
  if (words) {
    smooth_proportional_bands(smoothed_power_, smoothed_voice_bands_, prefix_);
    if (carrier_bands) smooth_proportional_bands(carrier_power_, smoothed_carrier_bands_, prefix_);
  }

  const float bin_hz = static_cast<float>(rate_) / 512.0f;
  const float mean_carrier = carrier_total / 257.0f;
  const float floor_gain = gain_from_db(params_.carrier_floor_db);
  // Keeps near-empty carrier bins from producing huge gains. At -40 dB the floor is 0.0001 of the
  // mean carrier power, and the absolute minimum covers a silent carrier.
  const float floor = std::max(floor_gain * floor_gain * mean_carrier, 1.6e-5f);
  const bool shift = params_.formant_semitones != 0.0f;
  const float rho = std::pow(2.0f, params_.formant_semitones / 12.0f);
  // Passthrough fades in from half of unvoiced_hz to full weight at unvoiced_hz. For 2500 Hz at a
  // 48000 Hz rate, bin 20 (1875 Hz) gets half the weight.
  const float passthrough_start = (params_.unvoiced_hz / bin_hz) * 0.5f;
  const float passthrough_weight = params_.unvoiced * brightness_;
  const float noise_start = (800.0f / bin_hz) * 0.5f;
  const float noise_weight = melody > 0.0f ? params_.noise * melody * brightness_ : 0.0f;

  for (std::size_t j = 0; j < kBins; ++j) {
    const float jf = static_cast<float>(j);
    float gw = 0.0f;
    if (words) {
      const float ve = smoothed_voice_bands_[j] + 1e-20f;
      const float vs = shift ? formant_shifted(smoothed_voice_bands_, j, rho) : ve;
      float t;
      if (params_.detail >= 1.0f) {
        t = shift ? smoothed_power_[j] * vs / ve : smoothed_power_[j];
      } else if (params_.detail <= 0.0f) {
        t = vs;
      } else {
        // Scales the fine structure around the band envelope as a power law. A bin at four times
        // its band mean, with detail 0.5, comes out at twice the envelope.
        t = std::pow(smoothed_power_[j] / ve, params_.detail) * vs;
      }
      float d;
      if (params_.tonal <= 0.0f) {
        d = carrier_power_[j];
      } else if (params_.tonal >= 1.0f) {
        d = smoothed_carrier_bands_[j];
      } else {
        d = std::pow(carrier_power_[j], 1.0f - params_.tonal) * std::pow(smoothed_carrier_bands_[j], params_.tonal);
      }
      // Both terms are powers, so the root gives an amplitude gain. Dividing by the raw carrier
      // bin flattens the carrier, while the band mean in d leaves its peaks standing.
      gw = std::sqrt(t / (d + floor));
      if (params_.character > 0.0f) {
        gw = gw * (1.0f - params_.character) +
             std::sqrt(vs / (smoothed_carrier_bands_[j] + floor)) * params_.character;
      }
    }
    float g = gw;
    if (melody > 0.0f) {
      const float song = shift ? formant_shifted(envelope_, j, rho) : envelope_[j];
      const float gs = std::sqrt(song / (width_power_[j] + floor));
      // A geometric blend: gains of 4 and 1 at melody 0.5 give 2.
      g = melody >= 1.0f ? gs : std::pow(gw, 1.0f - melody) * std::pow(gs, melody);
    }
    // The held voice adds as power, not amplitude, so it fills in without doubling what still
    // sounds.
    if (hold_weight > 0.0f) g = std::sqrt(held_envelope_[j] / (width_power_[j] + floor) * hold_weight + g * g);
    std::complex<float> y = carrier_[j] * g;
    if (noise_weight > 0.0f) {
      const float nw = std::clamp((jf - noise_start) / noise_start, 0.0f, 1.0f) * noise_weight;
      if (nw > 0.0f) {
        // Separate statements fix the order of the two draws, which keeps the noise sequence
        // repeatable.
        const float u1 = unit_noise(noise_);
        const float u2 = unit_noise(noise_);
        y = y * (1.0f - nw) + std::complex<float>(u1, u2) * (std::sqrt(envelope_[j]) * kNoiseScale * nw);
      }
    }
    if (passthrough_weight > 0.0f) {
      // Applied after the noise, so the original voice also displaces part of it. voice_[j] still
      // holds the input here and is overwritten only below.
      const float uw = std::clamp((jf - passthrough_start) / passthrough_start, 0.0f, 1.0f) * passthrough_weight;
      if (uw > 0.0f) y = y * (1.0f - uw) + voice_[j] * uw;
    }
    voice_[j] = y;
  }
  // A real output signal needs real end bins and a conjugate upper half. The shaped noise can
  // leave an imaginary part at bin 256.
  voice_[0].imag(0.0f);
  voice_[kLastBin].imag(0.0f);
  for (std::size_t k = 1; k < kLastBin; ++k) voice_[kFrame - k] = std::conj(voice_[k]);
}

void CrossSynth::update_envelopes_for_testing(std::span<const float, kBins> voice,
                                              std::span<const float, kBins> carrier) noexcept {
  std::copy(voice.begin(), voice.end(), voice_power_.begin());
  std::copy(carrier.begin(), carrier.end(), carrier_power_.begin());
  update_envelopes();
}

// The envelope estimators do not run here, so the song, hold and noise terms use the curves left
// by an earlier update.
void CrossSynth::shape_spectrum_for_testing(std::span<std::complex<float>, kFrame> voice,
                                            std::span<const std::complex<float>, kFrame> carrier) noexcept {
  float carrier_total = 0.0f;
  for (std::size_t j = 0; j < kBins; ++j) {
    voice_power_[j] = std::norm(voice[j]);
    carrier_power_[j] = std::norm(carrier[j]);
    carrier_total += carrier_power_[j];
  }
  std::copy(voice.begin(), voice.end(), voice_.begin());
  std::copy(carrier.begin(), carrier.end(), carrier_.begin());
  shape_spectrum(carrier_total);
  std::copy(voice_.begin(), voice_.end(), voice.begin());
}

}  // namespace kivo::dsp
