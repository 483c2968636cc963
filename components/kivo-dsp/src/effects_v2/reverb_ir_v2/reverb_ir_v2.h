#pragma once
// The zero-latency convolution reverb ("reverb_ir_v2"). The voice, delayed by up to 100 ms of
// predelay, is convolved with a synthetic impulse response (impulse_response.h) through a
// `ZeroLatencyConvolver`, so the wet signal starts on the input's own sample and latency_samples()
// is 0. The wet signal passes a 12 dB/octave high-pass at `low_cut_hz`, is lowered by up to 75 %
// while the dry voice is loud (`duck`, reached from -20 dBFS up), and is mixed in with a mix that
// glides over 30 ms.
//
// Stereo (NativeStereo): `set_stereo(true)` builds a second, decorrelated and shaped response; from
// then on `process_stereo` writes its wet signal (never a dry part, high-pass at 200 Hz or above)
// into the side block, reading the mid block only. The live session uses this as the output's
// "space".
//
// Threads: the calls that change the impulse response build it on the calling thread and hand it
// over through `ResponseHandoff`: `set_params` when `ir_preset`, `decay_scale`, `damping` or
// `predelay_ms` change, `set_sample_rate` at a rate the response was not made for, and
// `set_stereo(true)`. The next block (`process` or `process_stereo`) adopts it at its start and
// clears the running state of the path it replaces; what it replaces is freed by the next building
// call or the destructor. A block at a new rate without `set_sample_rate` only re-derives the
// coefficients: the response keeps the length and colour of the rate it was made for. `process`,
// `process_stereo`, `set_param`, `take_params_from` and `reset` allocate nothing; a running
// instance takes another one's mix, low cut and ducking (`take_params_from`) with its tail kept,
// and refuses there a setting that needs a new response.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "effects_v2/reverb_ir_v2/zero_latency_convolver.h"
#include "helpers/enabled_flag.h"
#include "helpers/response_handoff.h"
#include "helpers/state_variable_filter.h"

namespace kivo::dsp {

struct ReverbIrV2Params {
  std::string ir_preset = "room";
  float mix = 0.25f;
  float decay_scale = 1.0f;
  float predelay_ms = 10.0f;
  float damping = 0.5f;
  float low_cut_hz = 150.0f;
  float duck = 0.3f;
};

class ReverbIrV2 final : public EffectWithEnabledFlag {
 public:
  // The "room" response at 48000 Hz, mono.
  ReverbIrV2();
  ~ReverbIrV2() override;

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 60; }
  std::string_view type_id() const noexcept override { return "reverb_ir_v2"; }
  std::string_view display_name() const noexcept override { return "Convolution Reverb v2 (zero latency)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

  // Builds the response for `sample_rate` (8000..192000; others are ignored) unless it is both the
  // response's rate and the current one.
  void set_sample_rate(std::uint32_t sample_rate) override;
  // True for a rate in 8000..192000 other than the rate of the newest response built.
  bool needs_rate_rebuild(std::uint32_t sample_rate) const noexcept override;

  StereoClass stereo_class() const noexcept override { return StereoClass::NativeStereo; }
  void set_stereo(bool enabled) override;
  void process_stereo(std::span<const float> mid_input, std::span<float> side, bool side_present,
                      std::uint32_t sample_rate) noexcept override;

 private:
  struct Space;
  struct StereoSend;

  std::unique_ptr<Space> build_space(std::uint32_t sample_rate) const;
  std::unique_ptr<StereoSend> build_send(std::uint32_t sample_rate) const;
  // Publishes a new main response (and, in stereo, a new send) for `sample_rate`.
  void rebuild(std::uint32_t sample_rate);
  void adopt_pending() noexcept;
  void update_coefficients() noexcept;
  void update_live_coefficients() noexcept;
  void update_send_coefficients() noexcept;
  void clear_main() noexcept;
  void clear_send() noexcept;

  ReverbIrV2Params params_;

  std::unique_ptr<Space> space_;  // the audio thread's
  ResponseHandoff<Space> space_handoff_;
  std::unique_ptr<StereoSend> send_;  // the audio thread's; used only while stereo is on
  ResponseHandoff<StereoSend> send_handoff_;
  std::atomic<bool> is_stereo_{false};
  std::atomic<std::uint32_t> built_rate_{48000};   // rate of the newest response built
  std::atomic<std::uint32_t> current_rate_{48000};  // rate of the last block, or the one prepared

  std::uint32_t rate_ = 48000;  // the audio thread's current rate
  std::vector<float> predelay_line_;
  std::size_t predelay_index_ = 0;
  std::size_t predelay_length_ = 0;
  StateVariableFilter low_cut_{};
  float duck_envelope_ = 0.0f;
  float duck_attack_ = 0.0f;
  float duck_release_ = 0.0f;
  float mix_ = 0.25f;
  float mix_target_ = 0.25f;
  float mix_coefficient_ = 0.0f;
};

}  // namespace kivo::dsp
