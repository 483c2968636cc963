/*
 * Builds a 24-second stereo ambience loop from a bed name and a sample rate. render_procedural_bed
 * checks both, render_raw makes a mid and a side signal from filtered noise and added events, and
 * finish balances the two, turns them into left and right and sets the loudness. The randomness
 * comes from Xorshift32 streams with seeds fixed in the recipes, so a name and a rate give the
 * same bed on each run. The order and number of draws therefore belong to the sound: one extra
 * draw shifts every value that follows in that stream.
 */
#include "scenes/procedural_beds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>

#include <fmt/format.h>

#include "helpers/state_variable_filter.h"
#include "helpers/xorshift.h"
#include "kivo-dsp/loudness.h"
#include "scenes/catalogue.h"

namespace kivo::dsp::beds {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kButterworthK = 1.4285714f;  // Q 0.7
// finish places the side signal this many dB below the mid, measured as loudness and not as peak.
constexpr double kSideBelowMidDb = 7.53501446322833;
constexpr double kTargetLufs = -24.0;
constexpr float kClipCeiling = 0.4014f;
// The trigger lies above the ceiling, so a signal just clipped to 0.4014 can be raised by about 11
// percent before finish clips it again.
constexpr float kClipTrigger = 0.446f;

// One draw of a stream: u in [0, 1) from the top 24 bits of the new state.
float unit(Xorshift32& stream) noexcept { return static_cast<float>(stream.next() >> 8) * 0x1p-24f; }
// Takes one draw and maps it from [0, 1) to [-1, 1).
float white(Xorshift32& stream) noexcept { return 2.0f * unit(stream) - 1.0f; }

// Approximates a pink spectrum by summing three one-pole low-passes of the same white sample with
// a little of the sample itself. Each pole is below 1, so the states stay bounded, and each output
// sample costs one draw.
class PinkNoise {
 public:
  explicit PinkNoise(std::uint32_t seed) : stream_(seed) {}
  float next() noexcept {
    const float w = white(stream_);
    b0_ = 0.57f * b0_ + 1.0526913f * w;
    b1_ = 0.99765f * b1_ + 0.099046f * w;
    b2_ = 0.963f * b2_ + 0.2965164f * w;
    return (0.1848f * w + b1_ + b2_ + b0_) * 0.2f;
  }

 private:
  Xorshift32 stream_;
  float b0_ = 0.0f, b1_ = 0.0f, b2_ = 0.0f;
};

// std::clamp needs its lower bound to be no greater than its upper one, so rate has to be at least
// 11. The cap at 0.49 x rate keeps a cut-off below half the sample rate: 9000 Hz at a rate of 8000
// becomes 3920 Hz.
float clamp_cutoff(float hz, std::uint32_t rate) noexcept {
  return std::clamp(hz, 5.0f, 0.49f * static_cast<float>(rate));
}

FilterShape shape_of(FilterMode mode) noexcept {
  switch (mode) {
    case FilterMode::LowPass:
      return FilterShape::LowPass;
    case FilterMode::HighPass:
      return FilterShape::HighPass;
    default:
      return FilterShape::BandPass;
  }
}

// A state-variable filter at a clamped cut-off with damping k.
StateVariableFilter make_filter(FilterMode mode, float cutoff_hz, std::uint32_t rate, float k) {
  StateVariableFilter f;
  // The filter is designed from the reciprocal of the damping, so k must not be 0; a k of 2
  // arrives as 0.5.
  f.design(shape_of(mode), clamp_cutoff(cutoff_hz, rate), static_cast<float>(rate), 1.0f / k, 0.0f);
  return f;
}

// Integrates white noise with a leak and low-passes the result. Without the 0.995 leak the sum
// would wander without limit; with it, y stays within 0.06 / 0.005 = 12 either way.
std::vector<float> brown_low_pass(std::size_t count, std::uint32_t rate, std::uint32_t seed, float cutoff_hz,
                                  float k, float gain) {
  Xorshift32 stream(seed);
  StateVariableFilter f = make_filter(FilterMode::LowPass, std::min(0.49f * static_cast<float>(rate), cutoff_hz), rate, k);
  std::vector<float> out(count);
  float y = 0.0f;
  for (float& s : out) {
    y = 0.995f * y + 0.06f * white(stream);
    s = f.tick(y) * gain;
  }
  return out;
}

void scale(std::vector<float>& signal, float gain) {
  for (float& s : signal) s *= gain;
}

// Each drip is a short falling sine, heard once directly and twice as a fainter echo after 0.19 s
// and 0.41 s. The four draws of a drip are made before the echoes, which share them.
void add_cave_drips(std::vector<float>& mid, std::vector<float>& side, std::uint32_t rate) {
  const std::size_t n = mid.size();
  const double fs = rate;
  Xorshift32 stream(73);
  const EventWindow window = event_window(n, rate);
  const std::size_t length = static_cast<std::size_t>(std::floor(0.08 * fs));
  const std::array<std::size_t, 3> offsets{0, static_cast<std::size_t>(std::floor(0.19 * fs)),
                                           static_cast<std::size_t>(std::floor(0.41 * fs))};
  constexpr std::array<float, 3> kFactors{1.0f, 0.35f, 0.15f};
  // The first echo has its side part negated, so it appears on the opposite side from the drip.
  constexpr std::array<float, 3> kSigns{1.0f, -1.0f, 1.0f};
  for (std::size_t drip = 0, drips = event_count(n, rate, 1.2f); drip < drips; ++drip) {
    const std::size_t start = window.margin + static_cast<std::size_t>(std::floor(unit(stream) * window.span));
    const double f = 900.0 + 1600.0 * unit(stream);
    const float s = (2.0f * unit(stream) - 1.0f) * 0.8f;
    const float a = 0.15f + 0.25f * unit(stream);
    for (std::size_t r = 0; r < 3; ++r) {
      double phase = 0.0;
      for (std::size_t i = 0; i < length && start + offsets[r] + i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        // The pitch falls linearly to half over 80 ms, so a 1000 Hz drip is at 750 Hz after 40 ms.
        // The phase is summed step by step because sin(2 pi f t) with a changing f would give the
        // wrong pitch.
        phase += (1.0 - 0.5 * t / 0.08) * kTwoPi * f / fs;
        const float y = static_cast<float>(std::sin(phase) * std::exp(-t / 0.015)) * a * kFactors[r];
        mid[start + offsets[r] + i] += y;
        side[start + offsets[r] + i] += y * s * kSigns[r];
      }
    }
  }
}

// Shapes the noise into waves by multiplying both signals with a slow envelope between 0.25 and 1.
// Side must be at least as long as mid, whose size drives the loop.
void apply_ocean_swell(std::vector<float>& mid, std::vector<float>& side, std::uint32_t rate) {
  Xorshift32 stream(13805302);
  double t = 0.0;
  double period = 7.0096426;
  for (std::size_t i = 0; i < mid.size(); ++i) {
    t += 1.0 / rate;
    if (t > period) {
      // Subtracting the period instead of setting t to 0 keeps the fraction of a sample left over,
      // so wave starts don't drift.
      t -= period;
      period = 7.0 + 3.0 * unit(stream);
    }
    const double x = t / period;
    // The mid swell rises as a square to 1 at a quarter of the wave, then decays to exp(-3), about
    // 0.05, at its end. The side peaks at 0.3 of the wave, 0.35 s later when the period is 7 s, so
    // the wave seems to spread.
    const double e1 = x < 0.25 ? (4.0 * x) * (4.0 * x) : std::exp(-4.0 * (x - 0.25));
    const double e2 = x < 0.3 ? (x / 0.3) * (x / 0.3) : std::exp(-4.0 * (x - 0.3));
    mid[i] *= static_cast<float>(0.25 + 0.75 * e1);
    side[i] *= static_cast<float>(0.25 + 0.75 * e2);
  }
}

void add_forest_birds(std::vector<float>& mid, std::vector<float>& side, std::uint32_t rate) {
  const std::size_t n = mid.size();
  const double fs = rate;
  Xorshift32 stream(41);
  const EventWindow window = event_window(n, rate);
  const auto gap = static_cast<std::size_t>(std::floor(0.04 * fs));
  for (std::size_t bird = 0, birds = event_count(n, rate, 0.6f); bird < birds; ++bird) {
    const std::size_t start = window.margin + static_cast<std::size_t>(std::floor(unit(stream) * window.span));
    const double f = 2200.0 + 2500.0 * unit(stream);
    const double sweep = 1.0 + 0.6 * (2.0 * unit(stream) - 1.0);
    const auto length = static_cast<std::size_t>(std::floor((0.06 + 0.12 * unit(stream)) * fs));
    // Gives 1 to 4 chirps: a draw of 0.6 makes floor(2.4) + 1 = 3.
    const auto chirps = static_cast<std::size_t>(std::floor(4.0f * unit(stream))) + 1;
    const float s = 0.9f * (2.0f * unit(stream) - 1.0f);
    const float a = 0.08f + 0.12f * unit(stream);
    // The skip comes after all seven draws, so a bird without samples leaves the values of the
    // next birds unchanged.
    if (length == 0) continue;
    // The phase runs on through all chirps of a bird, while p restarts with each, so every chirp
    // repeats the same pitch sweep.
    double phase = 0.0;
    for (std::size_t c = 0; c < chirps; ++c) {
      const std::size_t begin = start + c * (length + gap);
      for (std::size_t i = 0; i < length && begin + i < n; ++i) {
        const double p = static_cast<double>(i) / static_cast<double>(length);
        const double vibrato = 1.0 + 0.03 * std::sin(kTwoPi * 30.0 * static_cast<double>(i) / fs);
        // With f = 3000 and sweep = 1.2 the pitch glides from 3000 Hz towards 3600 Hz, with a 3
        // percent vibrato at 30 Hz on top.
        phase += kTwoPi * f * (1.0 + (sweep - 1.0) * p) * vibrato / fs;
        // The squared sine starts at 0 and returns to near 0, so chirps begin and end without a
        // click.
        const double envelope = std::sin(std::numbers::pi * p);
        const float y = static_cast<float>(std::sin(phase) * envelope * envelope) * a;
        mid[begin + i] += y;
        side[begin + i] += y * s;
      }
    }
  }
}

// Adds five fixed partials to the mid, and to the side the difference from a slightly detuned set.
// The lowest pair, 55.0 and 55.3 Hz, drifts apart and together every 3.3 s or so, which makes the
// width move slowly.
void add_space_hum(std::vector<float>& mid, std::vector<float>& side, std::uint32_t rate) {
  const auto tone = [](double t, const std::array<double, 5>& hz) {
    constexpr std::array<double, 5> kWeights{1.0, 0.5, 0.25, 0.18, 0.08};
    double sum = 0.0;
    for (std::size_t p = 0; p < 5; ++p) sum += kWeights[p] * std::sin(kTwoPi * hz[p] * t);
    return sum;
  };
  for (std::size_t i = 0; i < mid.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double a = tone(t, {55.0, 110.0, 165.2, 220.4, 330.7});
    const double b = tone(t, {55.3, 110.47, 165.84, 221.21, 331.68});
    mid[i] += static_cast<float>(0.15 * a * (1.0 + 0.1 * std::sin(kTwoPi * 0.07 * t)));
    side[i] += static_cast<float>(0.075 * (b - a));
  }
}

void apply_traffic_gain(std::vector<float>& signal, std::uint32_t rate) {
  Xorshift32 stream(82);
  float target = 0.5f;
  float gain = 0.5f;
  // A new target between 0.3 and 1 is drawn every 3 seconds, the first at sample 0. The rate must
  // not be 0, as this is the divisor below.
  const std::size_t every = 3 * static_cast<std::size_t>(rate);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    if (i % every == 0) target = 0.3f + 0.7f * unit(stream);
    // Moves a tiny share of the way per sample, a time constant of 50000 samples or about 1 s at
    // 48000 Hz, so the level changes without steps.
    gain += (target - gain) * 0.00002f;
    signal[i] *= gain;
  }
}

double loudness_of(std::span<const std::span<const float>> channels, std::uint32_t rate) {
  return measure_integrated_loudness(channels, rate);
}

// Sets the side against the mid first, while they are still separate, and only then the level of
// the finished pair.
StereoBed finish(std::vector<float> mid, std::vector<float> side, std::uint32_t rate) {
  const std::span<const float> mid_view[] = {mid};
  const std::span<const float> side_view[] = {side};
  const double mid_lufs = loudness_of(mid_view, rate);
  const double side_lufs = loudness_of(side_view, rate);
  // Near silence a loudness is no basis for a gain, so the side is left as it is. Otherwise a mid
  // at -20 and a side at -30 give a side target of about -27.5 and a gain of about 1.33.
  if (mid_lufs > -69.0 && side_lufs > -69.0) {
    scale(side, static_cast<float>(std::pow(10.0, (mid_lufs - kSideBelowMidDb - side_lufs) / 20.0)));
  }
  const std::size_t n = std::min(mid.size(), side.size());
  StereoBed bed{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    bed.left[i] = mid[i] + side[i];
    bed.right[i] = mid[i] - side[i];
  }
  // Clipping lowers the loudness just set, so the pair is measured and levelled again, up to four
  // times. The loop ends early once the levelled peak is at or below the trigger, or when the bed
  // is close to silent.
  for (int pass = 0; pass < 4; ++pass) {
    const std::span<const float> pair[] = {bed.left, bed.right};
    const double lufs = loudness_of(pair, rate);
    if (lufs <= -69.0) break;
    const auto gain = static_cast<float>(std::pow(10.0, (kTargetLufs - lufs) / 20.0));
    scale(bed.left, gain);
    scale(bed.right, gain);
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) peak = std::max({peak, std::fabs(bed.left[i]), std::fabs(bed.right[i])});
    if (peak <= kClipTrigger) break;
    for (auto* channel : {&bed.left, &bed.right}) {
      // Bends peaks smoothly under the ceiling and hardly touches quiet samples: 0.5 becomes about
      // 0.34, while 0.05 stays near 0.05.
      for (float& x : *channel) x = std::tanh(x / kClipCeiling) * kClipCeiling;
    }
  }
  return bed;
}

// The last branch takes every name not matched before it, so the name must have been checked by
// the caller. Mid and side use different seeds, which keeps the two noises independent. Layers are
// scaled before events are added, so the scaling sets the balance between background and events.
std::pair<std::vector<float>, std::vector<float>> render_raw(std::string_view name, std::uint32_t rate) {
  const std::size_t n = bed_length(rate);
  const auto pink = [&](std::uint32_t seed, FilterMode mode, float hz, float q) {
    return filtered_pink_noise(n, rate, seed, mode, hz, q);
  };
  std::vector<float> mid;
  std::vector<float> side;
  if (name == "rain") {
    mid = pink(11, FilterMode::HighPass, 400.0f, 0.6f);
    side = pink(12, FilterMode::HighPass, 600.0f, 0.6f);
    const float corner = std::min(0.49f * static_cast<float>(rate), 9000.0f);
    for (auto* signal : {&mid, &side}) {
      // Each signal gets its own filter, because the filter state would otherwise carry the end of
      // the mid into the start of the side.
      StateVariableFilter f = make_filter(FilterMode::LowPass, corner, rate, kButterworthK);
      for (float& s : *signal) s = f.tick(s);
    }
    add_resonant_events(mid, side, rate, 13, {60.0f, 2500.0f, 7000.0f, 2.0f, 8.0f, 0.3f, 1.2f});
  } else if (name == "wind") {
    std::tie(mid, side) = render_wind_pair(n, rate);
  } else if (name == "cave") {
    mid = brown_low_pass(n, rate, 71, 120.0f, kButterworthK, 0.8f);
    side = pink(72, FilterMode::BandPass, 400.0f, 0.5f);
    scale(side, 0.05f);
    add_cave_drips(mid, side, rate);
  } else if (name == "ocean") {
    mid = pink(51, FilterMode::LowPass, 1800.0f, 0.6f);
    side = pink(52, FilterMode::LowPass, 2200.0f, 0.6f);
    apply_ocean_swell(mid, side, rate);
  } else if (name == "forest") {
    // Uses the same wind as the wind bed, seeds included, turned down so the birds stand out;
    // finish later sets the overall level.
    std::tie(mid, side) = render_wind_pair(n, rate);
    scale(mid, 0.35f);
    scale(side, 0.35f);
    add_forest_birds(mid, side, rate);
  } else if (name == "fireplace") {
    mid = brown_low_pass(n, rate, 31, 300.0f, kButterworthK, 0.6f);
    side = pink(32, FilterMode::LowPass, 500.0f, 0.7f);
    scale(side, 0.3f);
    // Two layers of crackle: at 48000 Hz, 600 short bright clicks and then 48 longer, lower pops
    // over the loop.
    add_resonant_events(mid, side, rate, 33, {25.0f, 1500.0f, 6000.0f, 0.5f, 3.0f, 0.4f, 2.0f});
    add_resonant_events(mid, side, rate, 34, {2.0f, 300.0f, 900.0f, 8.0f, 25.0f, 0.5f, 1.5f});
  } else if (name == "space_hum") {
    mid = pink(61, FilterMode::LowPass, 900.0f, 0.5f);
    side = pink(62, FilterMode::BandPass, 1200.0f, 0.8f);
    scale(mid, 0.25f);
    scale(side, 0.25f);
    add_space_hum(mid, side, rate);
  } else if (name == "room_tone") {
    mid = pink(91, FilterMode::LowPass, 3000.0f, 0.6f);
    side = pink(92, FilterMode::LowPass, 3000.0f, 0.6f);
  } else {  // city_night
    mid = brown_low_pass(n, rate, 81, 400.0f, 1.6666666f, 1.0f);
    apply_traffic_gain(mid, rate);
    side = pink(83, FilterMode::BandPass, 1500.0f, 0.4f);
    scale(side, 0.2f);
  }
  return {std::move(mid), std::move(side)};
}

}  // namespace

// At 192000 Hz the product is 4608000, which a float still holds exactly.
std::size_t bed_length(std::uint32_t rate) { return static_cast<std::size_t>(24.0f * static_cast<float>(rate)); }

// The fraction is dropped: over 24 s, 1.2 per second gives 28 drips and 0.6 per second gives 14
// birds.
std::size_t event_count(std::size_t count, std::uint32_t rate, float per_second) {
  return static_cast<std::size_t>(std::floor(static_cast<float>(count) * per_second / static_cast<float>(rate)));
}

EventWindow event_window(std::size_t count, std::uint32_t rate) {
  const std::size_t margin = std::min<std::size_t>(count / 4, rate);
  // Signed arithmetic, because a short count makes this negative and an unsigned result would wrap
  // to a huge span. At 48000 Hz a full loop gives 1152000 - 48000 - 96000 = 1008000, so events
  // start before second 22. With count equal to rate it is negative, the span becomes 1 and all
  // events start at the margin.
  const auto span = static_cast<std::int64_t>(count) - static_cast<std::int64_t>(rate) -
                    2 * static_cast<std::int64_t>(margin);
  return {margin, span > 0 ? static_cast<std::size_t>(span) : 1};
}

std::vector<float> filtered_pink_noise(std::size_t count, std::uint32_t rate, std::uint32_t seed, FilterMode mode,
                                       float cutoff_hz, float q) {
  PinkNoise noise(seed);
  // The floor on q rules out a division by zero and keeps the damping at 20 or less.
  StateVariableFilter f = make_filter(mode, cutoff_hz, rate, 1.0f / std::max(q, 0.05f));
  std::vector<float> out(count);
  for (float& s : out) s = f.tick(noise.next());
  return out;
}

// Parameters and noise come from one stream, so the length of an event decides where the draws of
// the next begin; changing a duration range moves all later events. The returned count includes
// events skipped for having no samples.
std::size_t add_resonant_events(std::vector<float>& mid, std::vector<float>& side, std::uint32_t rate,
                                std::uint32_t seed, const ResonantEvents& events) {
  const std::size_t n = mid.size();
  const auto fs = static_cast<float>(rate);
  Xorshift32 stream(seed);
  const EventWindow window = event_window(n, rate);
  const std::size_t count = event_count(n, rate, events.per_second);
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t start = window.margin + static_cast<std::size_t>(std::floor(unit(stream) * window.span));
    const float f = clamp_cutoff(events.low_hz + unit(stream) * (events.high_hz - events.low_hz), rate);
    const float d = events.shortest_ms + unit(stream) * (events.longest_ms - events.shortest_ms);
    const float a = events.smallest_gain + unit(stream) * (events.largest_gain - events.smallest_gain);
    const float s = (2.0f * unit(stream) - 1.0f) * 0.8f;
    // Turns milliseconds into samples: 5 ms at 48000 Hz is 240. The event runs for six times that,
    // 1440 samples, by when the envelope has fallen to about 0.0025.
    const float decay = d * 0.001f * fs;
    // The test on start comes first because n - start is unsigned and would wrap.
    const std::size_t length = start >= n ? 0 : std::min(n - start, static_cast<std::size_t>(std::floor(6.0f * decay)));
    if (length == 0) continue;
    StateVariableFilter band = make_filter(FilterMode::BandPass, f, rate, 1.0f / 6.0f);
    for (std::size_t j = 0; j < length; ++j) {
      const float envelope = std::exp(-static_cast<float>(j) / decay);
      // Full-strength noise strikes the filter for three samples and leaves it ringing; after that
      // only faint, decaying noise feeds it. The click is drawn before the noise, so these samples
      // take two draws each.
      const float click = j <= 2 ? white(stream) : 0.0f;
      const float noise = white(stream);
      const float y = band.tick(noise * 0.05f * envelope + click) * envelope * a;
      mid[start + j] += y;
      side[start + j] += y * s;
    }
  }
  return count;
}

std::pair<std::vector<float>, std::vector<float>> render_wind_pair(std::size_t count, std::uint32_t rate) {
  PinkNoise mid_noise(21);
  PinkNoise side_noise(22);
  Xorshift32 motion(23);
  float gust = 0.5f;
  float level = 0.5f;
  constexpr float kWindK = 0.8333333f;
  StateVariableFilter mid_filter;
  StateVariableFilter side_filter;
  std::vector<float> mid(count);
  std::vector<float> side(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Includes sample 0, so both filters are designed before their first tick. At 48000 Hz the
    // random walk takes 750 steps a second.
    if (i % 64 == 0) {
      const float u1 = unit(motion);
      const float u2 = unit(motion);
      gust = std::clamp(gust + (2.0f * u1 - 1.0f) * 0.02f, 0.0f, 1.0f);
      // The lower limit of 0.2 keeps the wind from dying away completely.
      level = std::clamp(level + (2.0f * u2 - 1.0f) * 0.01f, 0.2f, 1.0f);
      const auto fs = static_cast<float>(rate);
      // The two centres move in opposite directions: a gust of 0.5 puts them at 600 and 625 Hz, a
      // gust of 1 at 950 and 300 Hz.
      mid_filter.design(FilterShape::BandPass, clamp_cutoff(250.0f + 700.0f * gust, rate), fs, 1.0f / kWindK, 0.0f);
      side_filter.design(FilterShape::BandPass, clamp_cutoff(300.0f + 650.0f * (1.0f - gust), rate), fs,
                         1.0f / kWindK, 0.0f);
    }
    mid[i] = mid_filter.tick(mid_noise.next()) * level;
    side[i] = side_filter.tick(side_noise.next()) * level;
  }
  return {std::move(mid), std::move(side)};
}

}  // namespace kivo::dsp::beds

namespace kivo::dsp {

// The name check has to pass before render_raw runs, since that would render an unknown name as
// its last recipe. Both rate limits are themselves accepted.
base::Result<StereoBed> render_procedural_bed(std::string_view name, std::uint32_t rate) {
  if (!is_procedural_bed_name(name)) return base::fail(fmt::format("unknown procedural bed '{}'", name));
  if (rate < 8000 || rate > 192000) {
    return base::fail(fmt::format("bed 'procedural:{}': unsupported rate {}", name, rate));
  }
  auto [mid, side] = beds::render_raw(name, rate);
  return beds::finish(std::move(mid), std::move(side), rate);
}

}  // namespace kivo::dsp
