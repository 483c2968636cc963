#pragma once
// The convolution reverb ("reverb_ir"). It synthesises its impulse response from a named room
// ("hall", "plate", "garage", "room"; any other name a generic response): exponentially decaying
// noise, with discrete early spikes for hall, garage and room and two faint tones for plate,
// lengthened or shortened by decay_scale (0.1..4, at most 96000 samples). The voice is convolved
// with it by uniformly partitioned overlap-add convolution (2048-sample partitions, 4096-point
// complex FFTs), delayed further by a pre-delay of up to 4799 samples and mixed with the undelayed
// dry voice. latency_samples() is 2048: the wet signal lags the input by 2048 + pre-delay samples.
//
// Parameters are stored as set and limited where used. A new room name or decay_scale is
// synthesised by `set_params`, on the calling thread, and handed over through `ResponseHandoff`;
// the next block adopts it and the reverb restarts from silence. A running instance takes another
// one's mix and pre-delay (`take_params_from`) with its tail kept; a setting that needs a new
// response is refused there and goes through `set_params`. `set_sample_rate` builds the
// response for a new rate ahead of time, as chains do before the first block at it; only a block at
// a rate nobody prepared rebuilds the response inside `process`. No other call of `process`
// allocates or frees.

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fft/complex_fft.h"
#include "helpers/enabled_flag.h"
#include "helpers/response_handoff.h"

namespace kivo::dsp {

struct ConvolutionReverbParams {
  float mix = 0.3f;
  std::string ir_preset = "hall";
  float decay_scale = 1.0f;
  float predelay_ms = 0.0f;
};

// The impulse response of a room name at a rate in Hz, decay_scale applied; its length is the total
// length T (at most 96000 samples). Allocates.
std::vector<float> synthesize_room_response(std::string_view name, float decay_scale, float sample_rate);

class ReverbIr final : public EffectWithEnabledFlag {
 public:
  // Synthesises the "hall" response for 48000 Hz.
  ReverbIr();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kPartitionSize; }
  std::string_view type_id() const noexcept override { return "reverb_ir"; }
  std::string_view display_name() const noexcept override { return "Convolution Reverb"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  // Builds the response for the rate ahead of the first block at it (adopting first any response
  // `set_params` left waiting); nothing for the current rate or one outside 8000..192000 Hz.
  void set_sample_rate(std::uint32_t sample_rate) override;

 private:
  static constexpr std::size_t kPartitionSize = 2048;
  static constexpr std::size_t kFftSize = 2 * kPartitionSize;
  static constexpr std::size_t kPredelaySlots = 4800;

  // A synthesised response as partition spectra, with the input-spectrum history that matches its
  // partition count.
  struct Response {
    float sample_rate = 0.0f;
    std::size_t partitions = 0;
    std::vector<std::complex<float>> spectra;  // partitions x kFftSize
    std::vector<std::complex<float>> history;  // partitions x kFftSize, ring of input spectra
    std::size_t newest = 0;                    // history slot of the newest input spectrum
  };

  static std::unique_ptr<Response> build_impulse_response(std::string_view name, float decay_scale,
                                                          float sample_rate);
  // Zeroes every buffer of the convolution and the pre-delay.
  void restart_from_silence() noexcept;
  void convolve_block() noexcept;

  ConvolutionReverbParams params_;
  std::string built_preset_ = "hall";  // the name of the newest response built

  std::unique_ptr<Response> response_;  // in use by the audio thread
  std::atomic<float> sample_rate_{48000.0f};  // the audio thread's rate, read by set_params
  ResponseHandoff<Response> handoff_;

  ComplexFft fft_{kFftSize};
  std::vector<std::complex<float>> accumulator_;  // kFftSize
  std::vector<float> input_block_;                // kPartitionSize
  std::vector<float> output_block_;               // kPartitionSize, wet output of the last block
  std::vector<float> overlap_;                    // kPartitionSize
  std::size_t block_position_ = 0;

  std::vector<float> predelay_line_;  // kPredelaySlots, never resized
  std::size_t predelay_write_ = 0;
  std::size_t predelay_read_ = 0;
};

}  // namespace kivo::dsp
