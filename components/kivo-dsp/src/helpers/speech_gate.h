#pragma once
// The speech gate of the vocoders: once per 16-sample control frame it decides whether the speaker
// is talking and asks for a gain that mutes the owner's wet signal between phrases.
//
//   SpeechGate gate;
//   gate.configure(48000.0f);
//   gate.reset();
//   for each sample x: wet *= gate.push_sample(x);
//   every 16 samples: gate.update(-50.0f, 10.0f, 80.0f, false);
//
// The frame level (1 ms / 25 ms mean-square follower, smoothed over 20 ms of frames) is compared
// with the larger of a fixed threshold and the noise floor plus a margin. The floor is the lowest
// smoothed level over the last sixteen slots of about 100 ms each, held to -120..-15 dB. Below the
// threshold, after a 30 ms hold, each dB of shortfall attenuates by 6 dB, at most `range_db`. The
// applied gain opens in 1 ms and closes in 40 ms.
//
// Fixed-size, inline in its owner; nothing allocates. One thread at a time.

#include <array>
#include <cstdint>

namespace kivo::dsp {

struct SpeechGate {
  static constexpr std::uint32_t kFrame = 16;

  std::array<float, 16> history{};  // dB minima of the last sixteen completed slots
  std::uint32_t write_index = 0;
  float power_env = 0.0f;
  float power_attack = 0.0f;
  float power_release = 0.0f;
  float floor_db = -120.0f;
  float level_db = -120.0f;
  float level_coef = 0.0f;
  float slot_min = -120.0f;
  std::uint32_t slot_count = 0;
  std::uint32_t slot_frames = 1;
  std::uint32_t hold = 0;          // samples of hold still to run
  std::uint32_t hold_samples = 0;  // the hold length
  std::uint32_t hold_step = kFrame;
  float gain = 1.0f;           // the gain the gate asks for
  float smoothed_gain = 1.0f;  // the gain applied
  float open_coef = 0.0f;
  float close_coef = 0.0f;
  // A 10 s countdown that owners freezing the floor for a limited time keep here; the gate's own
  // operations never read it.
  std::uint32_t freeze_left = 0;
  std::uint32_t freeze_limit = 0;

  SpeechGate() noexcept { reset(); }

  // Rate-dependent constants; the running values are kept.
  void configure(float sample_rate) noexcept;
  void reset() noexcept;

  // One input sample; returns the new smoothed gain for the owner's wet sample.
  float push_sample(float x) noexcept;

  // One control frame; true when the gate is open. `freeze` leaves the floor tracking untouched.
  bool update(float threshold_db, float margin_db, float range_db, bool freeze) noexcept;
};

}  // namespace kivo::dsp
