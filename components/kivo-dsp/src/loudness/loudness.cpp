/*
 * Measures the integrated loudness of a whole signal in LUFS and, separately, turns a user-style
 * text into an output channel mode. For loudness, each channel runs through the shelf and then the
 * high-pass, the squared output is averaged over overlapping blocks, and two gates in sequence
 * discard quiet blocks before the final mean. Averaging happens on powers, with decibels used only
 * for the gate comparisons and the result. Input that cannot be measured yields kNoLoudnessLufs.
 */
#include "kivo-dsp/loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

namespace kivo::dsp {
namespace {

// K-weighting stages of ITU-R BS.1770-4, given as analogue prototypes so that the bilinear
// transform yields the standard's 48 kHz coefficients at 48 kHz and matching filters elsewhere.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfBandExponent = 0.4996667741545416;
constexpr double kHighPassHz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

constexpr double kBlockSeconds = 0.4;
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = 10.0;
constexpr double kLoudnessOffset = -0.691;
constexpr double kPowerFloor = 1e-30;

struct Biquad {
  double b0, b1, b2, a1, a2;
};

// Coefficients are divided by a0, which is why Biquad has no a0 field. The gain is 1 at 0 Hz and
// vh, about 1.585 or 4 dB, at half the sample rate.
Biquad shelf(double sample_rate) {
  const double vh = std::pow(10.0, kShelfGainDb / 20.0);
  const double vb = std::pow(vh, kShelfBandExponent);
  const double k = std::tan(std::numbers::pi * kShelfHz / sample_rate);
  const double a0 = 1.0 + k / kShelfQ + k * k;
  return {(vh + vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0,
          (vh - vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
          (1.0 - k / kShelfQ + k * k) / a0};
}

// The numerator stays 1, -2, 1 and is not divided by a0, so high frequencies pass with gain a0,
// about 1.005 at 48 kHz. Normalising it would lower readings there by about 0.04 dB.
Biquad high_pass(double sample_rate) {
  const double k = std::tan(std::numbers::pi * kHighPassHz / sample_rate);
  const double a0 = 1.0 + k / kHighPassQ + k * k;
  return {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / kHighPassQ + k * k) / a0};
}

// Transposed direct form II from zero state.
class Stage {
 public:
  explicit Stage(const Biquad& c) : c_(c) {}
  // The order matters: s1_ must take the old s2_ before the next line overwrites it.
  double run(double x) {
    const double y = c_.b0 * x + s1_;
    s1_ = c_.b1 * x - c_.a1 * y + s2_;
    s2_ = c_.b2 * x - c_.a2 * y;
    return y;
  }

 private:
  Biquad c_;
  double s1_ = 0.0;
  double s2_ = 0.0;
};

// The floor keeps log10 away from 0: digital silence reads about -300.7, far below the absolute
// gate, instead of minus infinity.
double block_loudness(double power) {
  return kLoudnessOffset + 10.0 * std::log10(std::max(power, kPowerFloor));
}

// Needs a non-empty vector, since an empty one would give 0/0; callers test for emptiness first.
double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Passes repeat until neither end changes, because mixed spaces need not come in table order.
// Matching whole UTF-8 sequences keeps other characters intact: a final "\xC3\xA0" stays although
// it shares its last byte with the no-break space.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

}  // namespace

double measure_integrated_loudness(std::span<const std::span<const float>> channels,
                                   std::uint32_t sample_rate) {
  // The shelf frequency must lie below half the rate, or the tangent in its design passes its pole
  // and the coefficients lose their meaning.
  if (channels.empty() || static_cast<double>(sample_rate) <= 2.0 * kShelfHz) return kNoLoudnessLufs;
  const double rate = static_cast<double>(sample_rate);
  std::size_t length = channels.front().size();
  for (const auto channel : channels) length = std::min(length, channel.size());
  const auto block = static_cast<std::size_t>(std::floor(kBlockSeconds * rate));
  if (block == 0 || length < block) return kNoLoudnessLufs;
  // Blocks overlap by three quarters. At 48 kHz a block is 19200 samples and the hop 4800, so one
  // second gives 7 blocks; a tail that fills no whole block is ignored.
  const std::size_t hop = block / 4;

  const Biquad pre = shelf(rate);
  const Biquad rlb = high_pass(rate);
  std::vector<std::vector<double>> squared(channels.size(), std::vector<double>(length));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    // Fresh stages per channel, so no filter state leaks from one channel into the next.
    Stage first(pre);
    Stage second(rlb);
    for (std::size_t i = 0; i < length; ++i) {
      const double y = second.run(first.run(static_cast<double>(channels[c][i])));
      squared[c][i] = y * y;
    }
  }

  std::vector<double> powers;
  for (std::size_t start = 0; start + block <= length; start += hop) {
    double z = 0.0;
    for (const std::vector<double>& channel : squared) {
      double sum = 0.0;
      for (std::size_t i = start; i < start + block; ++i) sum += channel[i];
      // Channels add up with equal weight, so the same signal in two channels reads about 3 dB
      // louder than in one.
      z += sum / static_cast<double>(block);
    }
    powers.push_back(z);
  }

  std::vector<double> above_absolute;
  for (const double z : powers) {
    // NaN powers fail this comparison too and drop out here.
    if (block_loudness(z) > kAbsoluteGateLufs) above_absolute.push_back(z);
  }
  if (above_absolute.empty()) return kNoLoudnessLufs;
  // For powers 0.1 and 0.001 the mean 0.0505 reads about -13.66, so the gate is -23.66: the block
  // at -10.69 stays, the one at -30.69 goes.
  const double relative_gate = block_loudness(mean(above_absolute)) - kRelativeGateLu;
  std::vector<double> gated;
  for (const double z : above_absolute) {
    if (block_loudness(z) > relative_gate) gated.push_back(z);
  }
  if (gated.empty()) return kNoLoudnessLufs;
  const double lufs = block_loudness(mean(gated));
  return std::isfinite(lufs) ? lufs : kNoLoudnessLufs;
}

std::optional<OutputChannelMode> parse_output_channels(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string lower(trimmed);
  // Only ASCII letters are folded, independent of the locale; " Stereo\n" gives Stereo, while an
  // empty text matches neither name.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "mono") return OutputChannelMode::Mono;
  if (lower == "stereo") return OutputChannelMode::Stereo;
  return std::nullopt;
}

}  // namespace kivo::dsp
