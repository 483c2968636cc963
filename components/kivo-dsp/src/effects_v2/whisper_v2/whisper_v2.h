#pragma once
// The whisper effect ("whisper_v2"). Short-time Fourier resynthesis: every quarter frame the last
// frame of input (square-root periodic Hann window) is transformed, its spectral envelope found by
// cepstral smoothing, and noise with that envelope (random phases, energy matched to the frame,
// shaped by a gentle low cut at `low_cut_hz` and an air shelf rising from 2 to 4 kHz) blended into
// the frame's own spectrum bin by bin. The noise share rises over two octaves around
// `breath_cutoff_hz`: `aperiodicity` up to 0.5 fills only the top, above 0.5 also the bottom. At an
// onset (frame energy above 6 x its running average) the frame's own spectrum passes for two hops,
// by `consonant_preserve`, so plosives stay crisp. Frames are overlap-added with the same window.
//
// The frame size N follows the rate (256 up to 32000 Hz, 512 at 44100 and 48000, 1024 at 88200 and
// 96000, 2048 at 176400 and 192000); latency_samples() is N - 1, and the dry signal is delayed to
// match. A block at a new rate restarts the effect at the new size; every size's transforms and
// rings are made at creation, so no block allocates. No live parameters. The noise generator
// (xorshift, seed 0x9E3779B9) runs on across resets. `process` and `reset` allocate nothing.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fft/complex_fft.h"
#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

struct WhisperV2Params {
  float aperiodicity = 1.0f;
  float breath_cutoff_hz = 2000.0f;
  float low_cut_hz = 300.0f;
  float air_db = 3.0f;
  float consonant_preserve = 1.0f;
  float gain_db = -3.0f;
  float mix = 1.0f;
};

class WhisperV2 final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kMaxFrame = 2048;
  static constexpr std::uint32_t kSeed = 0x9E3779B9;

  WhisperV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return frame_size_ - 1; }
  std::uint8_t chain_order() const noexcept override { return 20; }
  std::string_view type_id() const noexcept override { return "whisper_v2"; }
  std::string_view display_name() const noexcept override { return "Whisper v2 (aperiodic)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const WhisperV2Params& next) noexcept;
  // The transform and window of one frame size.
  struct FrameSize {
    ComplexFft fft;
    std::vector<float> window;
  };

  void prepare(std::uint32_t sample_rate) noexcept;
  void update_weights() noexcept;
  void clear_running() noexcept;
  void run_frame() noexcept;

  WhisperV2Params params_;
  std::vector<FrameSize> sizes_;  // 256, 512, 1024, 2048 points
  std::size_t size_index_ = 0;
  std::size_t frame_size_ = 0;
  std::size_t hop_ = 0;
  std::vector<float> input_ring_;   // kMaxFrame; the first frame_size_ in use
  std::vector<float> output_ring_;  // kMaxFrame
  std::size_t position_ = 0;
  std::size_t hop_counter_ = 0;
  std::vector<std::complex<float>> spectrum_;  // kMaxFrame
  std::vector<std::complex<float>> cepstrum_;  // kMaxFrame
  std::vector<float> weights_;                 // kMaxFrame / 2 + 1
  std::uint32_t sample_rate_ = 0;
  Xorshift32 noise_{kSeed};
  float energy_average_ = 0.0f;
  std::uint32_t onset_hold_ = 0;
  float mix_ = 1.0f;
  float mix_target_ = 1.0f;
  float gain_ = 1.0f;
  float gain_target_ = 1.0f;
  float smoothing_coefficient_ = 0.0f;
  bool is_first_block_ = true;
};

}  // namespace kivo::dsp
