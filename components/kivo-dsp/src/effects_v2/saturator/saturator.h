#pragma once
// The oversampled soft clipper ("saturator"). The voice is upsampled four times through a
// polyphase 97-tap Kaiser low-pass (`design_kaiser_lowpass`, beta 9), driven through
// tanh((v + bias) x drive) with its resting offset removed and its slope at rest normalised to 1,
// decimated by the same filter, DC-blocked at 10 Hz, tilted by a high shelf around 1200 Hz
// (`tone`: -3 dB low / +3 dB high per unit) and mixed with the dry voice delayed by the same 24
// samples the filters cost. Drive, bias, mix and output gain glide over 20 ms; the first block after
// creation, `reset` or a new rate starts them at their targets.
//
// latency_samples() is 24. A block at a new rate re-derives the coefficients and clears every
// delay line and filter state. Live parameters: drive_db, tone, bias, mix, output_db.
// `process`, `set_param` and `reset` allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/state_variable_filter.h"

namespace kivo::dsp {

struct SaturatorParams {
  float drive_db = 6.0f;
  float bias = 0.1f;
  float tone = 0.0f;
  float mix = 1.0f;
  float output_db = 0.0f;
};

class Saturator final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kTaps = 97;
  static constexpr std::size_t kPhases = 4;
  static constexpr std::size_t kPhaseTaps = 25;
  static constexpr std::size_t kLatency = 24;

  Saturator();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kLatency; }
  std::uint8_t chain_order() const noexcept override { return 30; }
  std::string_view type_id() const noexcept override { return "saturator"; }
  std::string_view display_name() const noexcept override { return "Saturator (warmth)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

 private:
  struct Smoothed {
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 0.0f;
    float step() noexcept;
  };

  void prepare(float sample_rate) noexcept;
  void update_targets() noexcept;
  void clear_history() noexcept;
  void snap() noexcept;

  std::array<float, kLatency> dry_line_{};
  std::array<float, 128> oversampled_{};
  std::array<std::array<float, kPhaseTaps>, kPhases> interpolation_{};
  std::size_t input_position_ = 0;
  std::size_t oversampled_position_ = 0;
  std::array<float, kTaps> decimation_{};
  std::array<float, kPhaseTaps> history_{};
  std::size_t dry_position_ = 0;
  SaturatorParams params_;
  float sample_rate_ = 48000.0f;
  float dc_input_ = 0.0f;
  float dc_output_ = 0.0f;
  float dc_pole_ = 0.0f;
  StateVariableFilter tilt_{};
  float tilt_db_ = 0.0f;
  Smoothed drive_;
  Smoothed bias_;
  Smoothed mix_;
  Smoothed output_;
  bool is_snap_pending_ = true;
};

}  // namespace kivo::dsp
