#pragma once
// Cheap signals measured on the voice at one point of a graph: a voice gate with voice-start
// events, onset events, a level and, optionally, a pitch. The graph's analysis tap feeds it block
// by block; the controls read its rings and snapshots; a context feed packs them into the
// `GraphContext` of a context-aware effect. The audio engine keeps one without pitch tracking to
// follow the voice.
//
//   GraphAnalysis analysis(/*pitch_tracking=*/false);
//   analysis.analyse_block(block, 48000);          // audio thread
//   bool voiced = analysis.latest_snapshot().voiced;
//
// Positions count analysed samples from the start (or the last reset). Every ring is a fixed
// array and the pitch tracker is made with the analysis, so analysing allocates nothing.
// One thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kivo-dsp/effect.h"

namespace kivo::dsp {

class F0Tracker;

struct AnalysisSnapshot {
  std::uint64_t position = 0;  // samples analysed when the snapshot was taken
  float level_db = -120.0f;
  float pitch_hz = 0.0f;          // 60..600, or 0
  float pitch_confidence = 0.0f;  // 0..1
  bool voiced = false;            // gate open or within the hangover after it closed
  std::uint8_t pitch_state = 0;   // 1 after a voiced pitch analysis, else 0
};

struct VoiceStartEvent {
  std::uint64_t position = 0;
  std::uint32_t silence_before = 0;  // samples the gate was closed, saturating
};

struct OnsetEvent {
  std::uint64_t position = 0;
  std::uint32_t gap_before = 0;  // samples of the last stretch below the onset floor
};

// A fixed ring that keeps the newest `N` entries; `at(0)` is the oldest kept.
template <class T, std::size_t N>
struct HistoryRing {
  std::array<T, N> entries{};
  std::size_t head = 0;   // where the next entry goes
  std::size_t count = 0;  // 0..N

  void push(const T& entry) noexcept {
    entries[head] = entry;
    head = (head + 1) % N;
    if (count < N) ++count;
  }
  const T& at(std::size_t index) const noexcept { return entries[(head + N - count + index) % N]; }
  const T& newest() const noexcept { return entries[(head + N - 1) % N]; }
  void clear() noexcept {
    head = 0;
    count = 0;
  }
};

class GraphAnalysis {
 public:
  static constexpr std::size_t kSnapshotCount = 1024;
  static constexpr std::size_t kEventCount = 64;
  static constexpr std::uint32_t kDefaultRate = 48000;

  // The state a rate change to 48000 Hz gives, every history empty.
  explicit GraphAnalysis(bool pitch_tracking);
  GraphAnalysis(GraphAnalysis&&) noexcept;
  GraphAnalysis& operator=(GraphAnalysis&&) noexcept;
  ~GraphAnalysis();

  // Consumes one block at `rate` (Hz); one snapshot is taken after it.
  void analyse_block(std::span<const float> block, std::uint32_t rate) noexcept;

  // The state a rate change at the stored rate gives, with empty histories and no samples seen.
  void reset() noexcept;

  // The newest snapshot, or a snapshot at position 0 with -120 dB when none exists.
  AnalysisSnapshot latest_snapshot() const noexcept;

  bool pitch_tracking() const noexcept { return tracker_ != nullptr; }
  bool gate_open() const noexcept { return gate_open_; }
  std::uint64_t total_samples() const noexcept { return total_samples_; }
  std::uint32_t stored_rate() const noexcept { return stored_rate_; }
  const HistoryRing<AnalysisSnapshot, kSnapshotCount>& snapshots() const noexcept { return snapshots_; }
  const HistoryRing<VoiceStartEvent, kEventCount>& voice_starts() const noexcept { return voice_starts_; }
  const HistoryRing<OnsetEvent, kEventCount>& onsets() const noexcept { return onsets_; }

  // Fills `context` for a block of `block_len` samples heard `lag` samples after the analysed
  // signal: the window [w0, w0 + block_len) with w0 = max(total - (lag + block_len), 0); events
  // inside it, oldest first, at most 16 of each, as offsets from w0; the newest snapshot at or
  // before w0.
  void fill_context(std::uint64_t lag, std::uint64_t block_len, GraphContext& context) const noexcept;

 private:
  void set_rate(std::uint32_t rate) noexcept;
  void clear_state() noexcept;

  HistoryRing<AnalysisSnapshot, kSnapshotCount> snapshots_;
  // Voice gate.
  float gate_power_ = 0.0f;
  float gate_attack_ = 0.0f;
  float gate_release_ = 0.0f;
  float gate_peak_db_ = -60.0f;
  float peak_decay_db_ = 0.0f;
  std::uint32_t closed_samples_ = 0;
  bool gate_open_ = false;
  // Pitch: null while tracking is off.
  std::unique_ptr<F0Tracker> tracker_{};
  float pitch_hz_ = 0.0f;
  float pitch_confidence_ = 0.0f;
  std::uint8_t pitch_state_ = 0;
  std::uint64_t total_samples_ = 0;
  HistoryRing<VoiceStartEvent, kEventCount> voice_starts_;
  HistoryRing<OnsetEvent, kEventCount> onsets_;
  // Onset detector.
  float onset_power_ = 0.0f;
  float onset_attack_ = 0.0f;
  float onset_release_ = 0.0f;
  float onset_peak_db_ = -60.0f;
  float onset_decay_db_ = 0.0f;
  float valley_db_ = -120.0f;
  float crest_db_ = -120.0f;
  std::uint32_t since_onset_ = 0;
  std::uint32_t min_spacing_ = 0;
  std::uint32_t quiet_samples_ = 0;
  std::uint32_t captured_gap_ = 0;
  bool armed_ = true;
  bool above_floor_ = false;
  std::uint32_t stored_rate_ = kDefaultRate;
  // Level.
  float level_power_ = 0.0f;
  float level_attack_ = 0.0f;
  float level_release_ = 0.0f;
  std::uint32_t hangover_ = 0;
  std::uint32_t hangover_len_ = 0;
};

}  // namespace kivo::dsp
