/*
 * Estimates the pitch of a recording and offers fallbacks based on a voice's name. The signal is
 * cut into overlapping frames, each is compared with delayed copies of itself, and the delay at
 * which it first repeats well gives that frame's pitch. The median over the voiced frames is the
 * result, or nothing if too few are voiced.
 */
#include "kivo-tts/f0.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kivo::tts {

namespace {

constexpr std::uint32_t kLowestRateHz = 8000;
constexpr float kHighestPitchHz = 400.0f;
constexpr float kLowestPitchHz = 70.0f;
constexpr float kVoicingThreshold = 0.15f;
constexpr std::size_t kFewestVoicedFrames = 4;

constexpr std::string_view kFemaleWords[] = {"girl", "female", "woman", "lady",  "ahri",  "jett",   "sage", "vexa",
                                             "luna", "bella",  "sarah", "emma", "heart", "nicole", "march"};
constexpr std::string_view kMaleWords[] = {"boy",  "male", "man",  "deep",    "bass",   "ryan",
                                           "adam", "michael", "george", "lewis", "fenrir", "bruno"};

}  // namespace

// Lags are periods in samples, so the highest pitch gives the shortest lag. At 16000 Hz the lags
// run from 40 to 229, the frame is 458 samples, room for two of the longest periods, and the hop
// is 160.
F0Analysis f0_analysis_for_rate(std::uint32_t sample_rate) {
  const auto rate = static_cast<float>(sample_rate);
  F0Analysis analysis;
  analysis.shortest_lag = static_cast<std::uint32_t>(std::lround(rate / kHighestPitchHz));
  analysis.longest_lag = static_cast<std::uint32_t>(std::lround(rate / kLowestPitchHz));
  analysis.frame = std::max(2 * analysis.longest_lag, sample_rate / 40);
  analysis.hop = sample_rate / 100;
  return analysis;
}

std::optional<float> estimate_f0(std::span<const float> x, std::uint32_t sample_rate) {
  const std::size_t n = x.size();
  // At least a tenth of a second is needed, 1600 samples at 16000 Hz. The minimum rate also keeps
  // the hop above zero, without which the frame loop would not advance.
  if (sample_rate < kLowestRateHz || n < sample_rate / 10) return std::nullopt;
  const F0Analysis analysis = f0_analysis_for_rate(sample_rate);
  const std::size_t shortest = analysis.shortest_lag;
  const std::size_t longest = analysis.longest_lag;
  if (longest <= shortest + 2 || n <= 2 * longest) return std::nullopt;
  const std::size_t frame = analysis.frame;
  const std::size_t hop = analysis.hop;
  const std::size_t top = std::min(frame / 2, longest);

  std::vector<float> pitches;
  std::vector<float> difference(top + 1);
  std::vector<float> normalised(top + 1);
  for (std::size_t s = 0; s + frame < n; s += hop) {
    difference[0] = 0.0f;
    for (std::size_t lag = 1; lag <= top; ++lag) {
      float sum = 0.0f;
      for (std::size_t j = 0; j + lag < frame; ++j) {
        const float delta = x[s + j] - x[s + j + lag];
        sum += delta * delta;
      }
      difference[lag] = sum;
    }
    normalised[0] = 1.0f;
    float running = 0.0f;
    for (std::size_t lag = 1; lag <= top; ++lag) {
      running += difference[lag];
      // Divides the difference by its mean over the lags so far, which makes one threshold work at
      // any loudness. A silent frame has a running sum of zero and gets 1, which counts as
      // unvoiced.
      normalised[lag] = running > 0.0f ? difference[lag] * static_cast<float>(lag) / running : 1.0f;
    }
    // Takes the first dip under the threshold, not the deepest, since multiples of the period
    // match as well and would read an octave or more too low. It then walks down to the bottom of
    // that dip; a lag of 80 at 16000 Hz is 200 Hz.
    std::size_t lag = shortest;
    while (lag < top && !(normalised[lag] < kVoicingThreshold)) ++lag;
    if (lag >= top) continue;
    while (lag < top && normalised[lag + 1] < normalised[lag]) ++lag;
    const float pitch = static_cast<float>(sample_rate) / static_cast<float>(lag);
    if (pitch >= kLowestPitchHz && pitch <= kHighestPitchHz) pitches.push_back(pitch);
  }
  if (pitches.size() < kFewestVoicedFrames) return std::nullopt;
  std::sort(pitches.begin(), pitches.end());
  // The median keeps a few misread frames from shifting the result; with an even count it is the
  // upper of the middle two.
  return pitches[pitches.size() / 2];
}

float default_f0_for_voice_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto holds_any = [&](std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
  };
  // The order matters because matching is by substring: "female" contains "male" and "woman"
  // contains "man", so testing the other list first would give both 120.
  if (holds_any(kFemaleWords)) return 220.0f;
  if (holds_any(kMaleWords)) return 120.0f;
  return 170.0f;
}

// Expects a limit of zero or more; with a limit of 12, a shift of -15 becomes -12.
std::int32_t clamp_semitones(std::int32_t shift, std::int32_t limit) {
  if (shift < -limit) return -limit;
  if (shift > limit) return limit;
  return shift;
}

}  // namespace kivo::tts
