#pragma once
// The chorus ("chorus"): up to eight copies of the voice read from one delay line, each at its own
// centre delay, swept by its own sine LFO at its own rate, averaged and mixed with the dry voice;
// the average of the previous sample is fed back into the line.
//
// Voices sit evenly from delay_min_ms (voice 0) to delay_max_ms (the last voice) in proportion to
// `spread`, and their LFO rates spread from (1 - detune) to (1 + detune) times `rate` with
// detune = spread x detune_cents / 100; one voice sits at the middle. Voice k's LFO starts at k/8
// of a cycle, and a new or reset instance (or one at a new rate) holds it there until the first
// sample other than 0 reaches it: the sweep begins with the voice, whatever latency stands in
// front of the chorus. `depth` is the sweep amplitude in milliseconds.
//
// Parameters are stored as given and clamped when a block is processed: feedback 0..0.7, voices
// 1..8 (0 counts as 1), spread 0..1, delay_min_ms 1..80, delay_max_ms (min + 0.1)..95,
// detune_cents 0..25; rate, depth and mix are used as they are.
//
// Live edits: rate 0.05..10 Hz, depth 0..1 (ms), mix 0..1.
// A whole setting comes from another instance (`take_params_from`) with the running state kept.
//
// The line holds 4800 samples at creation (48000 Hz) and floor(rate x 120 / 1000) + 4 after the
// first block at another rate, which clears it and restarts the LFOs. The room for 192000 Hz is laid
// out at creation, so processing never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct ChorusParams {
  float rate = 1.5f;  // Hz
  float depth = 3.0f;  // ms
  float mix = 0.5f;
  float feedback = 0.2f;
  std::size_t voices = 3;
  float spread = 0.5f;
  float delay_min_ms = 10.0f;
  float delay_max_ms = 20.0f;
  float detune_cents = 7.0f;
};

class Chorus final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kMaxVoices = 8;

  Chorus();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "chorus"; }
  std::string_view display_name() const noexcept override { return "Chorus"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  ChorusParams params_;
  std::vector<float> line_;
  std::size_t write_index_ = 0;
  std::array<float, kMaxVoices> phases_{};  // cycles
  float last_wet_ = 0.0f;
  bool has_sound_ = false;  // a sample other than 0 since creation, reset or a new rate
  std::uint32_t sample_rate_ = 48000;  // the line's layout
};

}  // namespace kivo::dsp
