#pragma once
// The automatic gain control ("agc"): measures the RMS level over a 300 ms sliding window and
// moves the applied gain toward the one that puts that level on target_db, limited to
// +-max_gain_db. The gain falls with attack_ms and rises with release_ms (one-pole smoothing per
// sample); while the level is at or below gate_db the gain is held.
//
// The gain rises only over voice, and follows the RMS of the voice the window has seen: a sample
// is voice while its short-term level (10 ms, with a 2 ms one that ends a word's tail at once)
// holds steady (the 2 ms level within 3 dB of the 10 ms one: not a syllable's onset or tail)
// and it and the level of all the signal in the window lie above gate_db, above target_db - max_gain_db
// (a level that even the full boost leaves under the target) and 6 dB above the noise floor (the
// lowest 10 ms level of the last 400 to 600 ms; of what has been seen, after a reset). Over other
// signal only a cut follows, from the level of all the signal seen. So the empty window of a new or
// reset instance and the pauses between words do not read as a quiet voice, and noise or a
// denoiser's residue keep the gain the voice left. The floor's memory is shorter than the time a
// denoiser takes to fade out a steady noise it has just begun to learn (it lets a new sound through
// for about half a second, then fades it over up to seconds): a voice dips between syllables
// within it, a sinking level with no dip under it stands on its own floor, so the fade holds the
// gain the noise's onset set instead of raising it as for a voice getting quieter, and the noise
// comes out at one level however slowly the denoiser fades it.
//
// After a reset that floor has seen little more than the short-term level's own rise from 0, so a
// steady noise the stage starts on reads as voice: once 400 ms of signal have passed without a
// sound 6 dB above the lowest level measured since the 10 ms level settled (30 ms after the
// reset), only such a sound counts as voice, and a boost no such voice bore out goes back to unity
// with release_ms (a room's noise, or a denoiser still engaging, is lifted for that long at most,
// not for good).
//
// The first 25 ms of voice after a reset take the gain of the level measured so far at once
// instead of gliding there from unity (the first sample of voice at once, the rest within 3 ms).
// That level is the mean square of the whole half-cycles seen (from the first zero crossing to
// the latest, placed between their samples), not of all the samples seen: the part of a period
// beyond the whole ones would swing it, and a steady tone would come out cut deeper than it
// settles and then rippling with the phase the young window happens to end at. Meanwhile no
// output sample exceeds the peak of a sine at target_db, so the few samples seen cannot lift a
// rising onset above its settled level. For the first 150 ms of voice after a reset the level is
// at least the loudest 10 ms level of that voice (less 0.5 dB): a young window reads a voice low,
// and the next syllable would start too loud.
//
// In a smooth chain swap the replacement's agc continues from its counterpart's window, noise
// floor and gain (`continue_from`): the input it measures is the same, so a preset change neither
// starts from an empty window nor lifts noise the running one held at its gain.
//
// `set_params` refuses a record with max_gain_db outside 0..60, target_db or gate_db outside
// -120..12 or a negative time ("Invalid gain limit, target, gate or response time"). No
// `set_param` edits; a running instance takes another one's settings (`take_params_from`) with its
// window, floor and gain kept. A new rate resizes and clears the window (within room laid out at
// creation for 192000 Hz, so processing never allocates) and returns the gain to 1.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct AgcParams {
  float target_db = -14.0f;
  float max_gain_db = 24.0f;
  float attack_ms = 50.0f;
  float release_ms = 500.0f;
  float gate_db = -50.0f;
};

class Agc final : public EffectWithEnabledFlag {
 public:
  Agc();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 11; }
  std::string_view type_id() const noexcept override { return "agc"; }
  std::string_view display_name() const noexcept override { return "Auto Gain Control"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  // Keeps the window, floor and gain: the level it measured is the speaker's, who goes on.
  void reset_for_same_input() noexcept override {}
  bool continue_from(const Effect& running) noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  AgcParams params_;
  std::uint32_t sample_rate_ = 48000;
  static constexpr std::size_t kFloorSpans = 3;  // the noise floor's memory: 3 x 200 ms
  // What a window slot saw: nothing above gate_db, signal, or voice.
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kSignal = 1;
  static constexpr std::uint8_t kVoice = 2;

  void restart() noexcept;

  // Squares of the last window-length input samples and what each saw; circular.
  std::vector<float> window_;
  std::vector<std::uint8_t> kinds_;
  // Sums of the signal and of the voice slots; f64 so long windows accumulate without drift.
  double signal_sum_ = 0.0;
  std::size_t signal_count_ = 0;
  double voice_sum_ = 0.0;
  std::size_t voice_count_ = 0;
  std::size_t position_ = 0;
  float gain_ = 1.0f;
  float short_power_ = 0.0f;     // one-pole mean square, 10 ms: voice and noise floor
  float presence_power_ = 0.0f;  // one-pole mean square, 2 ms: which samples the window counts
  float span_min_power_ = 0.0f;  // lowest short-term power of the running floor span
  std::size_t span_position_ = 0;
  std::size_t span_index_ = 0;
  float span_minima_[kFloorSpans] = {};  // the previous spans' lowest powers; 0 until seen
  std::size_t settled_samples_ = 0;      // samples since the reset, up to the settling span
  float measured_floor_power_ = 0.0f;    // lowest short-term power since the settling span
  std::size_t unconfirmed_samples_ = 0;  // signal since then with no such voice, up to the confirming span
  bool gain_confirmed_ = false;          // a voice above a measured floor has set the gain
  std::size_t primed_samples_ = 0;       // signal samples since the reset, up to the priming span
  std::size_t voice_seen_ = 0;           // voice samples since the reset, up to the young span
  float loudest_voice_power_ = 0.0f;     // the highest short-term power of that voice
  // Over the priming span: the last input sample of signal, the highest magnitude seen, and the
  // mean square of the whole half-cycles seen (from the first zero crossing to the latest; 0
  // until one has passed).
  struct HalfCycles {
    float last_input = 0.0f;
    float peak = 0.0f;
    bool started = false;
    double sum = 0.0;
    std::size_t count = 0;
    double start = 0.0;  // where the first crossing fell, in samples after the one before it
    float power = 0.0f;
  };
  HalfCycles half_cycles_;
};

}  // namespace kivo::dsp
