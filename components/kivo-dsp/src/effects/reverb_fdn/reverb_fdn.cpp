/*
 * Builds a reverb tail from eight delay lines that feed one another through a Hadamard matrix,
 * with early reflections added beside it. For each sample, process reads all eight lines, mixes
 * their outputs, then writes the damped mix plus new input back. Ring sizes depend on the sample
 * rate alone, while the read distances also depend on the room type and are set by tune_delays. A
 * rate change therefore resizes and clears everything, but a room change only moves the read
 * positions.
 */
#include "effects/reverb_fdn/reverb_fdn.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::FdnRoomType> {
  static constexpr std::array<std::string_view, 4> kNames{"hall", "plate", "room", "cathedral"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::FdnReverbParams> {
  static constexpr std::string_view kName = "FdnReverbParams";
  static const FieldTable<kivo::dsp::FdnReverbParams>& fields() {
    using kivo::dsp::FdnReverbParams;
    static const FdnReverbParams defaults;
    static const FieldTable<FdnReverbParams> table{
        field("room_size", &FdnReverbParams::room_size),
        field("damping", &FdnReverbParams::damping),
        with_alias(field("mix", &FdnReverbParams::mix), "wet"),
        with_alias(field("predelay_ms", &FdnReverbParams::predelay_ms, defaults.predelay_ms), "pre_delay_ms"),
        field("early_level", &FdnReverbParams::early_level, defaults.early_level),
        field("mod_depth", &FdnReverbParams::mod_depth, defaults.mod_depth),
        field("room_type", &FdnReverbParams::room_type, defaults.room_type)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr std::uint32_t kReferenceRate = 48000;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// Makes the 8 x 8 matrix of +1 and -1 energy-preserving, since 8 x (1 / sqrt 8)^2 = 1. The decay
// is then set by feedback and damping rather than by the mixing.
constexpr float kInverseSqrt8 = 0.35355338f;

struct LineRow {
  float base_delay_samples;  // at 48000 Hz
  float rate_hz;
};
constexpr std::array<LineRow, 8> kLineTable{{
    {1087.0f, 0.50f}, {1283.0f, 0.61f}, {1543.0f, 0.72f}, {1723.0f, 0.83f},
    {1979.0f, 0.94f}, {2203.0f, 1.05f}, {2477.0f, 1.16f}, {2693.0f, 1.27f},
}};
constexpr std::array<float, 4> kRoomScales{1.0f, 0.55f, 0.7f, 1.8f};  // by FdnRoomType

constexpr EarlyTapTable kEarlyTaps{{
    {0.0018f, 0.88f}, {0.0035f, 0.75f}, {0.0062f, 0.68f}, {0.0101f, 0.56f},
    {0.0158f, 0.44f}, {0.0214f, 0.36f}, {0.0289f, 0.28f}, {0.0352f, 0.20f},
}};
constexpr std::size_t kCreationLineSamples = 8192;
constexpr std::size_t kCreationEarlySamples = 2048;
constexpr std::size_t kCreationPredelaySamples = 4800;
constexpr std::size_t kMinLineDelay = 64;
// Keeps the longest delay 8 samples short of the full ring. The modulation swings by 4 samples at
// mod_depth 1.
constexpr std::size_t kLineGuardSamples = 8;  // the wobble and interpolation stay inside the line

// In place: h = H y with H[i][j] = (-1)^popcount(i & j), as three butterfly stages.
void hadamard8(std::array<float, 8>& v) noexcept {
  for (std::size_t half = 1; half < 8; half <<= 1) {
    for (std::size_t start = 0; start < 8; start += 2 * half) {
      for (std::size_t j = start; j < start + half; ++j) {
        const float a = v[j];
        const float b = v[j + half];
        v[j] = a + b;
        v[j + half] = a - b;
      }
    }
  }
}

// Keeps the ring's duration constant across rates: 8192 samples at 48000 Hz, 7526 at 44100 Hz and
// 32768 at 192000 Hz. The 64-bit product cannot overflow for any 32-bit rate.
std::size_t line_length(std::uint32_t sample_rate) noexcept {
  return std::max<std::uint64_t>(64, static_cast<std::uint64_t>(sample_rate) * kCreationLineSamples / kReferenceRate);
}
std::size_t early_length(std::uint32_t sample_rate) noexcept {
  return std::max<std::uint64_t>(2, static_cast<std::uint64_t>(sample_rate) * kCreationEarlySamples / kReferenceRate);
}
std::size_t predelay_length(std::uint32_t sample_rate) noexcept {
  return std::max<std::size_t>(1, sample_rate / 10) + 1;
}

}  // namespace

ReverbFdn::ReverbFdn()
    : early_(kCreationEarlySamples, static_cast<float>(kReferenceRate), kEarlyTaps),
      predelay_(kCreationPredelaySamples) {
  // Room for the highest rate, so that a rate change inside `process` never allocates.
  for (Line& line : lines_) {
    line.buffer.reserve(std::max<std::size_t>(line_length(kMaxSampleRate), kCreationLineSamples));
    line.buffer.assign(kCreationLineSamples, 0.0f);
  }
  early_.reserve(early_length(kMaxSampleRate));
  predelay_.reserve(predelay_length(kMaxSampleRate));
  // The line buffers must have their size by now, because the delays are clamped against it.
  tune_delays();
}

// Leaves the line contents and write positions alone, so the tail goes on sounding through a room
// change, read from other distances. This works because the ring size does not depend on the room.
// At 48000 Hz the second line goes from 1283 samples at scale 1 to 898 at scale 0.7, and the
// longest delay, 2693 x 1.8 or about 4847, still fits the 8192 slots.
void ReverbFdn::tune_delays() noexcept {
  const float a =
      static_cast<float>(sample_rate_) * kRoomScales[static_cast<std::size_t>(params_.room_type)] /
      static_cast<float>(kReferenceRate);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::size_t delay = static_cast<std::size_t>(count_from_float(kLineTable[i].base_delay_samples * a));
    lines_[i].delay = std::clamp(delay, kMinLineDelay, lines_[i].buffer.size() - kLineGuardSamples);
  }
  built_room_type_ = params_.room_type;
}

void ReverbFdn::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    // A rate change re-lays every line within the room reserved at creation.
    sample_rate_ = sample_rate;
    for (Line& line : lines_) line.buffer.resize(line_length(sample_rate), 0.0f);
    early_.resize(early_length(sample_rate));
    predelay_.resize(predelay_length(sample_rate));
    // Follows the resize, since it clamps to the new buffer sizes.
    tune_delays();
    early_.layout(static_cast<float>(sample_rate), kEarlyTaps);
    // Required after resizing: a write index from a longer ring could lie beyond the end of a
    // shorter one, and the kept samples belong to the old rate.
    reset();
  }
  if (params_.room_type != built_room_type_) tune_delays();

  const float rate = static_cast<float>(sample_rate_);
  // A room size of 0.5 gives 0.81, and negative sizes count as 0.
  const float feedback = params_.room_size > 1.0f ? 0.97f : 0.65f + 0.32f * std::max(0.0f, params_.room_size);
  const float damp = std::min(1.0f, std::max(0.0f, params_.damping));
  const float wet = params_.mix;
  const float dry = 1.0f - params_.mix;
  const float depth = 4.0f * params_.mod_depth;
  std::size_t predelay =
      static_cast<std::size_t>(count_from_float(params_.predelay_ms / 1000.0f * rate));
  // At least 1, because the loop reads the line before writing the current sample. A setting of 0
  // ms thus delays the wet path by one sample.
  predelay = predelay == 0 ? 1 : std::min(predelay, predelay_.size() - 1);
  std::array<float, 8> phase_steps{};
  for (std::size_t i = 0; i < lines_.size(); ++i) phase_steps[i] = kLineTable[i].rate_hz / rate;

  for (float& sample : samples) {
    const float x = sample;
    const float v = predelay_.read_back(predelay);
    predelay_.write(x);
    const float early = early_.process(v);

    std::array<float, 8> outputs{};
    float late = 0.0f;
    // All eight outputs are collected before any line is written, since every line's new input
    // depends on all of them through the matrix.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const Line& line = lines_[i];
      const std::size_t size = line.buffer.size();
      const float length = static_cast<float>(size);
      // Distance behind the write position, wrapped into the ring. With 8192 slots, write 5000,
      // delay 1087 and phase 0, the sum is 12105 and the read falls on 3913; at phase 0.25 and
      // mod_depth 0.5 it falls 2 slots earlier, on 3911.
      float r = std::fmod((static_cast<float>(line.write) + length) -
                              (std::sin(kTwoPi * line.phase) * depth + static_cast<float>(line.delay)),
                          length);
      if (r < 0.0f) r += length;
      const std::size_t i0 = static_cast<std::size_t>(count_from_float(r)) % size;
      const std::size_t i1 = i0 + 1 == size ? 0 : i0 + 1;
      const float frac = r - std::trunc(r);
      outputs[i] = (1.0f - frac) * line.buffer[i0] + frac * line.buffer[i1];
      // The audible tail is the plain sum of the line outputs, taken before mixing and damping.
      late += outputs[i];
    }

    std::array<float, 8> mixed = outputs;
    hadamard8(mixed);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      Line& line = lines_[i];
      line.store = line.store * damp + (1.0f - damp) * (mixed[i] * kInverseSqrt8 * feedback + v * kInverseSqrt8);
      line.buffer[line.write] = line.store;
      if (++line.write == line.buffer.size()) line.write = 0;
      // Keeps the phase below one cycle, so float precision does not wear off over a long run.
      line.phase = std::fmod(phase_steps[i] + line.phase, 1.0f);
    }

    sample = (early * params_.early_level + late * kInverseSqrt8) * wet + x * dry;
  }
}

base::json::Value ReverbFdn::params() const { return write_params(params_); }

base::Result<void> ReverbFdn::set_params(base::json::Value value) {
  auto read = read_params<FdnReverbParams>(value);
  // On failure the running settings stay as they were; on success all fields change together.
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool ReverbFdn::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<FdnReverbParams>);
  // Null for a donor of another type, which is reported as false with nothing changed.
  const auto* other = dynamic_cast<const ReverbFdn*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// Delays and ring sizes survive, so it can run on its own or as the last step of a rate change.
void ReverbFdn::reset() noexcept {
  for (Line& line : lines_) {
    std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
    line.write = 0;
    line.store = 0.0f;
    line.phase = 0.0f;
  }
  early_.clear();
  predelay_.clear();
}

}  // namespace kivo::dsp
