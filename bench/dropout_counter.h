#pragma once
// Defects of a recorded steady tone, counted from outside: what a listener hears as a gap or a
// click in a held note.
//
//   const DefectCount count = count_defects(channel, 48000);
//   count.total();   // holes + dips + jumps, each merged event once
//
// The channel holds one steady tone of any pitch between 80 and 1000 Hz (a sine into the
// microphone, or what a voice made of it), possibly with slow level changes. Counted, inside the
// span where the tone sounds (from kSettleMs after its first loud sample to kSettleMs before its
// last, so that the start and the end of the recording are not defects):
//   - holes: runs of at least 1 ms of digital silence (|x| <= kSilenceLevel);
//   - dips: the tone's envelope (its peak over 10 ms, longer than a period) below half its level
//     around it (the median envelope over +-200 ms);
//   - jumps: a lost or repeated stretch, found where the waveform leaves the tone's own
//     recurrence x[n] = c x[n-1] - x[n-2] (c = 2 cos w, fitted to the channel) by more than
//     kJumpShare of its amplitude. A stretch of whole periods lost or repeated joins the tone in
//     phase and is, by its nature, neither heard nor found.
// Defects less than kMergeMs apart are one event (a repeated block has a jump at each end). Pure
// computation, no allocation bound; for the benchmarks' analysis thread only.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace kivo_bench_rig {

struct DefectCount {
  std::size_t holes = 0;
  std::size_t dips = 0;
  std::size_t jumps = 0;
  std::vector<double> at_seconds;  // where each event starts, from the channel's first sample
  std::vector<char> kinds;         // each event's kind, by at_seconds: 'h' hole, 'd' dip, 'j' jump
  std::vector<double> lengths_ms;  // each event's length, from its first defect's start to its last's end
  double analysed_seconds = 0;

  std::size_t total() const { return holes + dips + jumps; }
};

inline constexpr float kSilenceLevel = 1e-4f;  // about -80 dBFS
inline constexpr double kSettleMs = 500.0;
inline constexpr double kMergeMs = 20.0;
inline constexpr double kEnvelopeMs = 10.0;
inline constexpr double kReferenceMs = 200.0;
inline constexpr float kDipShare = 0.5f;
inline constexpr float kJumpShare = 0.15f;

inline DefectCount count_defects(std::span<const float> x, int rate) {
  DefectCount count;
  float peak = 0.0f;
  for (const float v : x) peak = std::max(peak, std::fabs(v));
  if (peak <= kSilenceLevel) return count;
  const auto loud = [&](float v) { return std::fabs(v) >= 0.25f * peak; };
  const auto first = std::find_if(x.begin(), x.end(), loud);
  const auto last = std::find_if(x.rbegin(), x.rend(), loud);
  const std::size_t settle = static_cast<std::size_t>(kSettleMs * rate / 1000.0);
  const std::size_t begin = static_cast<std::size_t>(first - x.begin()) + settle;
  const std::size_t end = x.size() - static_cast<std::size_t>(last - x.rbegin()) - std::min(settle, x.size());
  if (end <= begin + 4 * settle) return count;
  count.analysed_seconds = static_cast<double>(end - begin) / rate;

  enum Kind { kHole, kDip, kJump };
  struct Event {
    std::size_t start;
    std::size_t stop;
    Kind kind;
  };
  std::vector<Event> events;

  // Holes.
  const std::size_t hole_frames = static_cast<std::size_t>(rate / 1000);
  for (std::size_t i = begin; i < end;) {
    if (std::fabs(x[i]) > kSilenceLevel) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && std::fabs(x[j]) <= kSilenceLevel) ++j;
    if (j - i >= hole_frames) events.push_back({i, j, kHole});
    i = j;
  }

  // The envelope, one value per millisecond, and dips below half the level around them.
  const std::size_t hop = static_cast<std::size_t>(rate / 1000);
  const std::size_t window = static_cast<std::size_t>(kEnvelopeMs * rate / 1000.0);
  std::vector<float> envelope;
  for (std::size_t i = begin; i + window <= end; i += hop) {
    float m = 0.0f;
    for (std::size_t k = i; k < i + window; ++k) m = std::max(m, std::fabs(x[k]));
    envelope.push_back(m);
  }
  const std::size_t reach = static_cast<std::size_t>(kReferenceMs);
  std::vector<float> around;
  float amplitude = 0.0f;
  {
    std::vector<float> sorted = envelope;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    amplitude = sorted.empty() ? peak : sorted[sorted.size() / 2];
  }
  for (std::size_t e = 0; e < envelope.size(); ++e) {
    const std::size_t lo = e > reach ? e - reach : 0;
    const std::size_t hi = std::min(envelope.size(), e + reach + 1);
    around.assign(envelope.begin() + static_cast<std::ptrdiff_t>(lo), envelope.begin() + static_cast<std::ptrdiff_t>(hi));
    std::nth_element(around.begin(), around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2), around.end());
    const float level = around[around.size() / 2];
    if (envelope[e] < kDipShare * level) {
      const std::size_t at = begin + e * hop;
      events.push_back({at, at + window, kDip});
    }
  }

  // Jumps: the tone's recurrence, fitted by least squares over the analysed span.
  double num = 0.0;
  double den = 0.0;
  for (std::size_t n = begin + 2; n < end; ++n) {
    num += static_cast<double>(x[n - 1]) * (static_cast<double>(x[n]) + x[n - 2]);
    den += static_cast<double>(x[n - 1]) * x[n - 1];
  }
  const double c = den > 0.0 ? num / den : 2.0;
  const double limit = kJumpShare * amplitude;
  for (std::size_t n = begin + 2; n < end; ++n) {
    const double residual = std::fabs(x[n] - c * x[n - 1] + x[n - 2]);
    if (residual > limit) events.push_back({n - 2, n + 1, kJump});
  }

  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
  const std::size_t merge = static_cast<std::size_t>(kMergeMs * rate / 1000.0);
  for (std::size_t i = 0; i < events.size();) {
    std::size_t stop = events[i].stop;
    Kind kind = events[i].kind;
    std::size_t j = i + 1;
    for (; j < events.size() && events[j].start <= stop + merge; ++j) {
      stop = std::max(stop, events[j].stop);
      kind = std::min(kind, events[j].kind);  // a hole names the event over a dip or a jump beside it
    }
    (kind == kHole ? count.holes : kind == kDip ? count.dips : count.jumps) += 1;
    count.at_seconds.push_back(static_cast<double>(events[i].start) / rate);
    count.kinds.push_back(kind == kHole ? 'h' : kind == kDip ? 'd' : 'j');
    count.lengths_ms.push_back(static_cast<double>(stop - events[i].start) * 1000.0 / rate);
    i = j;
  }
  return count;
}

}  // namespace kivo_bench_rig

namespace kivo_bench_rig {

// A steady tone of `frequency_hz` at `level` for `seconds`, starting at phase 0.
inline std::vector<float> steady_tone(double frequency_hz, float level, double seconds, int rate) {
  std::vector<float> tone(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = level * static_cast<float>(std::sin(2.0 * M_PI * frequency_hz * static_cast<double>(i) / rate));
  }
  return tone;
}

enum class Injected { kHole, kCut, kRepeat, kDip };

// Writes one defect into `signal` at `at_seconds`: 1 ms of silence, 7 ms taken out, the 13 ms
// before it played again, or 30 ms at a third of the level (with 2 ms ramps).
inline void inject_defect(std::vector<float>& signal, Injected kind, double at_seconds, int rate) {
  const auto at = static_cast<std::ptrdiff_t>(at_seconds * rate);
  const auto ms = [&](double m) { return static_cast<std::ptrdiff_t>(m * rate / 1000.0); };
  switch (kind) {
    case Injected::kHole:
      std::fill(signal.begin() + at, signal.begin() + at + ms(1), 0.0f);
      break;
    case Injected::kCut:
      signal.erase(signal.begin() + at, signal.begin() + at + ms(7));
      break;
    case Injected::kRepeat: {
      const std::vector<float> block(signal.begin() + at - ms(13), signal.begin() + at);
      signal.insert(signal.begin() + at, block.begin(), block.end());
      break;
    }
    case Injected::kDip: {
      const std::ptrdiff_t ramp = ms(2);
      const std::ptrdiff_t length = ms(30);
      for (std::ptrdiff_t i = 0; i < length; ++i) {
        const float edge = static_cast<float>(std::min({i, length - 1 - i, ramp})) / static_cast<float>(ramp);
        signal[static_cast<std::size_t>(at + i)] *= 1.0f - (2.0f / 3.0f) * edge;
      }
      break;
    }
  }
}

}  // namespace kivo_bench_rig
