#pragma once
// Pitch trackers: the interface, the track they return and the helpers both trackers share.
//
// A tracker turns a chunk of 16 kHz mono audio into one pitch value per 160 samples (10 ms, the
// voice model's frame grid) and the coarse pitch the voice model's coarse-pitch input takes:
// 1..255 for voiced frames, and for unvoiced frames 0 (CREPE) or 1 (RMVPE).
//
// A tracker owns its model session and keeps nothing else between calls; it is not synchronised,
// so callers serialise calls (the pipeline holds it behind a lock). `extract` blocks for the
// duration of a model run.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/error.h"

namespace kivo::core {

inline constexpr std::uint32_t kPitchSampleRate = 16000;
inline constexpr std::size_t kPitchHopSamples = 160;

// The pitch tracker a voice uses; its name is what logs write ("CrepeOnnx", "RmvpeOnnx").
enum class PitchType { CrepeOnnx = 0, RmvpeOnnx = 1 };
std::string_view to_string(PitchType type);

// One element per frame in both sequences, equal lengths.
struct PitchTrack {
  std::vector<std::int64_t> coarse;  // 1..255 voiced; 0 or 1 unvoiced, by tracker
  std::vector<float> pitchf;         // Hz after the shift; 0 unvoiced
};

class PitchExtractor {
 public:
  virtual ~PitchExtractor() = default;
  // `audio` at 16 kHz; `pitch_semitones` whole semitones applied to every voiced frame.
  virtual RvcResult<PitchTrack> extract(std::span<const float> audio, std::int32_t pitch_semitones) = 0;
  // Ends the session's profiling and returns the profile file name.
  virtual RvcResult<std::string> end_profiling() = 0;
};

// 2^(shift / 12), in single precision.
float pitch_shift_factor(std::int32_t pitch_semitones);

enum class CoarseRounding {
  Truncate,  // CREPE; a pitch of 0 or below gives 0
  Round,     // RMVPE, halves away from zero; a pitch of 0 or below gives 1
};

// The coarse value of a pitch in Hz on the mel-like scale that maps 50 Hz to 1 and 1100 Hz to 255,
// clamped to 1..255; NaN gives 0.
std::int64_t coarse_pitch(float hz, CoarseRounding rounding);

// Three-frame medians (two values at the ends, one for a single value), each computed from the
// unsmoothed input. Of an even count the larger middle value is taken.
// `median_voiced` considers only strictly positive values and gives 0 where none is left.
std::vector<float> median_voiced(std::span<const float> values);
std::vector<float> median3(std::span<const float> values);

}  // namespace kivo::core
