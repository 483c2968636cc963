#pragma once
// The compressor ("compressor"): a feed-forward downward compressor with a soft knee. The detector
// (the input, optionally through a one-pole high-pass at sidechain_hpf_hz) is measured by peak or
// by a 5 ms RMS window, smoothed into an envelope with attack and release (optionally a
// program-dependent release that moves toward 20 ms when the level jumps), converted to dB, and
// the gain change of threshold, ratio and knee is applied with the make-up gain to the unfiltered
// input. The knee is full width, centred on the threshold; below 0.01 dB it is hard. A knee wider
// than 240 dB acts as 240 dB, which already spans every level the detector can report, so that an
// infinite knee stays defined.
//
// `set_params` refuses threshold_db outside -120..24, ratio below 1, a negative time, makeup_db
// outside -60..60 or a negative knee ("Invalid compressor threshold, ratio, gain or response
// time"); an accepted record applies from the next block with the history kept. No `set_param`
// edits; a running instance takes another one's settings (`take_params_from`) with its state kept.
// A new rate resizes and clears the RMS window (within room laid out at creation for 192000 Hz, so
// processing never allocates), the envelope and the high-pass memories. `reset` clears those and the previous detector level, so a
// run after it repeats a run after creation.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

enum class DetectionMode : std::uint8_t { kPeak = 0, kRms = 1 };

struct CompressorParams {
  float threshold_db = -18.0f;  // dBFS
  float ratio = 4.0f;           // input dB per output dB
  float attack_ms = 10.0f;
  float release_ms = 100.0f;
  float makeup_db = 0.0f;
  float knee_db = 6.0f;  // full width; 0 when a document leaves it out
  DetectionMode detection_mode = DetectionMode::kPeak;
  float sidechain_hpf_hz = 0.0f;  // 0 or less: off
  bool auto_release = false;
};

class Compressor final : public EffectWithEnabledFlag {
 public:
  Compressor();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "compressor"; }
  std::string_view display_name() const noexcept override { return "Compressor"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  StereoClass stereo_class() const noexcept override { return StereoClass::LinkedGain; }

 private:
  CompressorParams params_;
  std::uint32_t sample_rate_ = 48000;
  std::vector<float> window_;  // squares of the last window-length detector samples, circular
  double running_sum_ = 0.0;   // sum of the window
  std::size_t position_ = 0;
  float envelope_ = 0.0f;  // linear
  float highpass_previous_input_ = 0.0f;
  float highpass_previous_output_ = 0.0f;
  float previous_level_db_ = 0.0f;  // detector level of the previous sample, for auto_release
};

}  // namespace kivo::dsp
