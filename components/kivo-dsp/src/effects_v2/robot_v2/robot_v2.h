#pragma once
// The monotone harmonic robot voice ("robot_v2"). A target note comes from `note_hz` or, at 0,
// from the speaker's own average pitch quantised to a semitone with 0.8 semitone hysteresis (150 Hz
// before any voiced speech, the last pitch for the first 30 estimates); `flatten` below 1 lets part
// of the speaker's intonation through. In the normal mode the PSOLA engine re-synthesises the
// voice at that note, coloured by sawtooth channel-vocoder buzz, a comb resonator tuned to the
// note and a ring modulator. With `low_latency` at 0.5 or more a 16-band channel vocoder drives a
// band-limited sawtooth at the note with the voice's band envelopes at zero latency, letting bright
// (consonant) moments of the dry voice through; the engine still runs for its pitch estimates.
//
// latency_samples() is 0 in the low-latency mode, else 2 x round(rate / 100) + 5 (965 at 48000 Hz),
// and changes at once when `low_latency` crosses 0.5. Live parameters: note_hz (50..600), flatten,
// formant_semitones, resonance, buzz, metal, mix. `process`, `set_param` and `reset` allocate
// nothing at any rate: the comb ring's 8192 samples cover 192000 Hz.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "helpers/state_variable_filter.h"
#include "pitch/psola_shifter.h"

namespace kivo::dsp {

struct RobotV2Params {
  float note_hz = 0.0f;  // 0 follows the speaker, else 50..600
  float flatten = 1.0f;
  float formant_semitones = 0.0f;
  float resonance = 0.5f;
  float buzz = 0.35f;
  float metal = 0.15f;
  float metal_ratio = 1.0f;
  float transient_preserve = 1.0f;
  float mix = 1.0f;
  float low_latency = 0.0f;
};

class RobotV2 final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kBands = 16;
  static constexpr std::size_t kCombLength = 8192;

  RobotV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override {
    return params_.low_latency >= 0.5f ? 0 : shifter_.latency();
  }
  std::uint8_t chain_order() const noexcept override { return 20; }
  std::string_view type_id() const noexcept override { return "robot_v2"; }
  std::string_view display_name() const noexcept override { return "Robot v2 (monotone harmonic)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

  // The note the voice is moving to, Hz.
  float target_note_hz() const noexcept;
  // The comb ring's content and write position, for observing that a silent resonance leaves it be.
  std::span<const float> comb_ring() const noexcept { return comb_; }
  std::uint64_t comb_write_index() const noexcept { return comb_index_; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const RobotV2Params& next) noexcept;
  // The channel vocoder's bands, kBandLanes at a time in GCC vector values (one SSE register
  // each), so that a sample's step runs across the bands in lanes. A band's
  // analysis and synthesis filters share one design (StateVariableFilter's coefficients); each
  // keeps its own two integrator states.
  static constexpr std::size_t kBandLanes = 4;
  using BandLanes = float __attribute__((vector_size(kBandLanes * sizeof(float))));
  using BandGroups = std::array<BandLanes, kBands / kBandLanes>;
  struct VocoderBands {
    BandGroups a1{};
    BandGroups a2{};
    BandGroups a3{};
    BandGroups m0{};
    BandGroups m1{};
    BandGroups m2{};
    BandGroups analysis_ic1{};
    BandGroups analysis_ic2{};
    BandGroups synthesis_ic1{};
    BandGroups synthesis_ic2{};
    BandGroups analysis_envelope{};
    BandGroups synthesis_envelope{};
  };
  struct Smoothed {
    float current = 0.0f;
    float target = 0.0f;
    float step(float coefficient) noexcept;
  };

  void set_rate(std::uint32_t rate) noexcept;
  void set_control_targets() noexcept;
  void update_target_note() noexcept;
  void observe_pitch(float f0_hz) noexcept;
  float vocoder_step(float modulator, float carrier, float release) noexcept;
  float saw_step(float frequency) noexcept;

  RobotV2Params params_;
  PsolaShifter shifter_;
  std::array<float, kCombLength> comb_{};
  std::uint64_t comb_index_ = 0;
  float loop_filter_ = 0.0f;
  VocoderBands bands_{};
  std::uint32_t rate_ = 48000;

  float mean_log2_ = 0.0f;
  std::uint32_t count_ = 0;
  float last_log2_ = 0.0f;
  float held_note_ = 0.0f;
  Smoothed note_;

  float c_tone_ = 0.0f;
  float c_level_ = 0.0f;
  float c_fast_ = 0.0f;  // brightness and band attack, 3 ms
  float c_slow_ = 0.0f;  // note smoothing and buzz band release, 25 ms
  float c_release_low_latency_ = 0.0f;
  float c_voicing_ = 0.0f;
  float c_control_ = 0.0f;

  float saw_phase_ = 0.0f;
  float ring_phase_ = 0.0f;
  Smoothed voicing_;
  Smoothed resonance_;
  Smoothed buzz_;
  Smoothed metal_;
  Smoothed mix_;

  StateVariableFilter tone_low_;
  StateVariableFilter tone_high_;
  float low_power_ = 0.0f;
  float high_power_ = 0.0f;
  Smoothed brightness_;
  float input_power_ = 0.0f;
  float vocoder_power_ = 0.0f;
  bool first_block_ = true;
};

}  // namespace kivo::dsp
