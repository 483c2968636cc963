/*
 * Turns a stream of sample blocks into voice starts, onsets and one level and pitch snapshot per
 * block, then answers queries about a past window of that stream. Each sample drives three
 * separate power envelopes: one opens and closes a gate, one arms and fires onsets, and one
 * supplies the reported level. Events and snapshots carry absolute sample positions counted by
 * total_samples_, which is how fill_context matches them to a block that lies some lag behind the
 * input.
 */
#include "kivo-dsp/graph_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helpers/one_pole.h"
#include "pitch/f0_tracker.h"

namespace kivo::dsp {
namespace {

// Starting this high means "quiet for a long time": the first onset passes the spacing test, and
// the counters can still rise before they saturate.
constexpr std::uint32_t kCounterStart = 2147483647U;

// Moves `state` toward `target` with the attack coefficient while rising, else the release one.
void follow(float& state, float target, float attack, float release) noexcept {
  state = flush_tiny(state + (target - state) * (target > state ? attack : release));
}

// The added 1e-12 makes digital silence read -120 dB instead of minus infinity.
float power_db(float power) noexcept { return 10.0f * std::log10(power + 1e-12f); }

// Saturates, so that a very long silence cannot wrap round to a short one.
void count_up(std::uint32_t& counter) noexcept {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Copies the ring's events inside [w0, w1), oldest first, as {offset from w0, detail}, up to the
// room in `out`; returns how many.
template <class Event, std::size_t N, class Out, std::size_t M, class Detail>
std::size_t copy_window(const HistoryRing<Event, N>& ring, std::uint64_t w0, std::uint64_t w1,
                        std::array<Out, M>& out, Detail detail) noexcept {
  std::size_t count = 0;
  // When `out` fills up, the oldest events of the window are kept and later ones are dropped.
  for (std::size_t k = 0; k < ring.count && count < M; ++k) {
    const Event& event = ring.at(k);
    if (event.position < w0 || event.position >= w1) continue;
    out[count++] = {static_cast<std::uint32_t>(event.position - w0), detail(event)};
  }
  return count;
}

}  // namespace

GraphAnalysis::GraphAnalysis(bool pitch_tracking) {
  if (pitch_tracking) tracker_ = std::make_unique<F0Tracker>(static_cast<float>(kDefaultRate));
  reset();
}

GraphAnalysis::GraphAnalysis(GraphAnalysis&&) noexcept = default;
GraphAnalysis& GraphAnalysis::operator=(GraphAnalysis&&) noexcept = default;
GraphAnalysis::~GraphAnalysis() = default;

// Converts times into per-sample values; at 48000 Hz the onset spacing is 4320 samples, the
// hangover 7200, and both peaks fall 3 dB per second. Envelopes, counters and history survive a
// rate change, but the pitch result is cleared.
void GraphAnalysis::set_rate(std::uint32_t rate) noexcept {
  const double r = rate;
  stored_rate_ = rate;
  gate_attack_ = one_pole_coef(0.005, r);
  gate_release_ = one_pole_coef(0.010, r);
  peak_decay_db_ = static_cast<float>(3.0 / r);
  onset_attack_ = one_pole_coef(0.004, r);
  onset_release_ = one_pole_coef(0.025, r);
  onset_decay_db_ = static_cast<float>(3.0 / r);
  min_spacing_ = static_cast<std::uint32_t>(std::lround(0.09 * r));
  level_attack_ = one_pole_coef(0.005, r);
  level_release_ = one_pole_coef(0.120, r);
  hangover_len_ = static_cast<std::uint32_t>(std::lround(0.15 * r));
  if (tracker_) tracker_->configure(static_cast<float>(r));
  pitch_hz_ = 0.0f;
  pitch_confidence_ = 0.0f;
  pitch_state_ = 0;
}

void GraphAnalysis::clear_state() noexcept {
  snapshots_.clear();
  voice_starts_.clear();
  onsets_.clear();
  gate_power_ = 0.0f;
  gate_peak_db_ = -60.0f;
  closed_samples_ = kCounterStart;
  gate_open_ = false;
  total_samples_ = 0;
  onset_power_ = 0.0f;
  onset_peak_db_ = -60.0f;
  // At this lowest reading the 6 dB rise test is already met by the first sound, which then only
  // has to pass the level threshold.
  valley_db_ = -120.0f;
  crest_db_ = -120.0f;
  since_onset_ = kCounterStart;
  quiet_samples_ = kCounterStart;
  captured_gap_ = kCounterStart;
  armed_ = true;
  above_floor_ = false;
  level_power_ = 0.0f;
  hangover_ = 0;
}

// clear_state leaves the pitch fields alone; set_rate clears them and configures the tracker
// again.
void GraphAnalysis::reset() noexcept {
  clear_state();
  set_rate(stored_rate_);
}

void GraphAnalysis::analyse_block(std::span<const float> block, std::uint32_t rate) noexcept {
  if (rate != stored_rate_ && rate > 0) set_rate(rate);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const float x = block[i];
    const float e = x * x;
    const std::uint64_t position = total_samples_ + i;

    follow(gate_power_, e, gate_attack_, gate_release_);
    const float level = power_db(gate_power_);
    gate_peak_db_ = level > gate_peak_db_ ? level : std::max(gate_peak_db_ - peak_decay_db_, -60.0f);
    if (gate_open_) {
      // Closing 6 dB below the opening threshold stops chatter: with the peak at -10 dB the gate
      // opens above -32 and closes below -38. For quiet input the fixed limits of -50 and -56 take
      // over.
      if (level < std::max(gate_peak_db_ - 28.0f, -56.0f)) {
        gate_open_ = false;
        closed_samples_ = 0;
      }
    } else if (level > std::max(gate_peak_db_ - 22.0f, -50.0f)) {
      gate_open_ = true;
      voice_starts_.push({position, closed_samples_});
    } else {
      count_up(closed_samples_);
    }

    follow(onset_power_, e, onset_attack_, onset_release_);
    const float g = power_db(onset_power_);
    onset_peak_db_ = g > onset_peak_db_ ? g : std::max(onset_peak_db_ - onset_decay_db_, -60.0f);
    const float floor = std::max(onset_peak_db_ - 30.0f, -55.0f);
    if (g > floor) {
      // The gap must be saved before the quiet counter is zeroed, since the onset may only be
      // confirmed some samples after the floor is crossed.
      if (!above_floor_) captured_gap_ = quiet_samples_;
      quiet_samples_ = 0;
    } else {
      count_up(quiet_samples_);
    }
    above_floor_ = g > floor;
    count_up(since_onset_);

    if (armed_) {
      valley_db_ = std::min(valley_db_, g);
      // With the peak at -10 dB and the valley at -30, the level must exceed both -34 and -24, so
      // the onset fires above -24.
      if (g > std::max(onset_peak_db_ - 24.0f, -50.0f) && g > valley_db_ + 6.0f && since_onset_ >= min_spacing_) {
        armed_ = false;
        crest_db_ = g;
        since_onset_ = 0;
        onsets_.push({position, captured_gap_});
        // A further onset without a quiet stretch in between reports a gap of 0.
        captured_gap_ = 0;
      }
    } else {
      crest_db_ = std::max(crest_db_, g);
      // One rise gives one onset: after a crest of -12 dB, detection rearms below -16.5, and the
      // valley is tracked afresh from there.
      if (g < crest_db_ - 4.5f) {
        armed_ = true;
        valley_db_ = g;
      }
    }

    follow(level_power_, e, level_attack_, level_release_);

    if (gate_open_) {
      hangover_ = hangover_len_;
    } else if (hangover_ > 0) {
      --hangover_;
    }

    // Between tracker results the last pitch values are held, so a snapshot may repeat them.
    if (tracker_ && tracker_->push_sample(x)) {
      pitch_hz_ = tracker_->f0_hz();
      pitch_confidence_ = tracker_->confidence();
      pitch_state_ = tracker_->voiced() ? 1 : 0;
    }
  }
  // Advanced before the push, so a snapshot's position is the end of its block.
  total_samples_ += block.size();
  snapshots_.push({total_samples_, power_db(level_power_), pitch_hz_, pitch_confidence_,
                   hangover_ > 0 || gate_open_, pitch_state_});
}

AnalysisSnapshot GraphAnalysis::latest_snapshot() const noexcept {
  return snapshots_.count > 0 ? snapshots_.newest() : AnalysisSnapshot{};
}

void GraphAnalysis::fill_context(std::uint64_t lag, std::uint64_t block_len, GraphContext& context) const noexcept {
  // With 48000 samples seen, a lag of 960 and a block of 480, the window is [46560, 47040). Before
  // enough input has arrived it is held at [0, block_len).
  const std::uint64_t back = lag + block_len;
  const std::uint64_t w0 = total_samples_ > back ? total_samples_ - back : 0;
  const std::uint64_t w1 = w0 + block_len;

  context.voice_start_count = copy_window(voice_starts_, w0, w1, context.voice_starts, [](const VoiceStartEvent& e) {
    return e.silence_before;
  });
  context.onset_count = copy_window(onsets_, w0, w1, context.onsets, [](const OnsetEvent& e) { return e.gap_before; });
  context.block_len = block_len;

  GraphContext::Analysis analysis{};
  analysis.position = snapshots_.count > 0 ? w0 : 0;
  // Searches from the newest back to the first snapshot not later than the window's start, so the
  // block never gets analysis from its own future. If none qualifies, the default values stay,
  // with w0 as position.
  for (std::size_t k = snapshots_.count; k-- > 0;) {
    const AnalysisSnapshot& snapshot = snapshots_.at(k);
    if (snapshot.position > w0) continue;
    analysis = {snapshot.position, snapshot.level_db, snapshot.pitch_hz, snapshot.pitch_confidence,
                snapshot.voiced, snapshot.pitch_state};
    break;
  }
  context.analysis = analysis;
}

}  // namespace kivo::dsp
