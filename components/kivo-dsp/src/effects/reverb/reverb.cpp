/*
 * Turns a voice into a reverberant one: each sample goes through the pre-delay and the early
 * reflections, and the pre-delayed signal also feeds eight parallel combs whose mean runs through
 * a chain of all-passes. Line lengths follow the sample rate and, for the combs, the room type, so
 * process checks both before it handles a block. A new rate goes through lay_out_for_rate, a new
 * room type only through build_combs. The constructor reserves the storage that these later
 * layouts rely on.
 */
#include "effects/reverb/reverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "fft/polar.h"
#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::ReverbRoomType> {
  static constexpr std::array<std::string_view, 4> kNames{"hall", "plate", "chamber", "spring"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ReverbParams> {
  static constexpr std::string_view kName = "ReverbParams";
  static const FieldTable<kivo::dsp::ReverbParams>& fields() {
    using kivo::dsp::ReverbParams;
    static const FieldTable<ReverbParams> table{
        field("room_size", &ReverbParams::room_size),
        field("damping", &ReverbParams::damping),
        with_alias(field("mix", &ReverbParams::mix), "wet"),
        with_alias(field("predelay_ms", &ReverbParams::predelay_ms, ReverbParams{}.predelay_ms), "pre_delay_ms"),
        field("early_level", &ReverbParams::early_level, ReverbParams{}.early_level),
        field("room_type", &ReverbParams::room_type, ReverbParams{}.room_type)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kReferenceRate = 48000.0f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

struct CombRow {
  float base_delay_samples;  // at 48000 Hz, before the room scale
  float rate_hz;
  float depth_samples;
};
// The wobble rates all differ, so the combs' read positions drift against each other instead of
// moving together.
constexpr std::array<CombRow, 8> kCombTable{{
    {1687.0f, 0.70f, 2.0f}, {1753.0f, 0.81f, 2.0f}, {1619.0f, 0.92f, 2.0f}, {1543.0f, 1.03f, 2.0f},
    {1361.0f, 1.14f, 2.0f}, {1259.0f, 1.25f, 2.0f}, {1171.0f, 1.36f, 2.0f}, {1093.0f, 1.47f, 2.0f},
}};
// Scales the comb delays only; early reflections and all-passes are the same for every room. At
// 48000 Hz the first comb has 1687 samples as a hall and 1012 as a plate.
constexpr std::array<float, 4> kRoomScales{1.0f, 0.6f, 0.8f, 0.5f};  // by ReverbRoomType
constexpr std::array<std::uint64_t, 4> kAllPassLengths{263, 367, 443, 557};  // at 48000 Hz
constexpr float kAllPassCoefficient = 0.5f;
// With length = delay + 4, the unmodulated read sits 4 slots ahead of the write slot, and a wobble
// of 2 leaves at least 2. Without the guard the read would cross the write slot, where the newest
// and the oldest samples meet, and the output would jump. A larger depth_samples needs a larger
// guard.
constexpr std::size_t kCombGuardSamples = 4;  // buffer = delay + 4, room for the wobble
constexpr std::size_t kMinCombDelay = 64;
constexpr std::size_t kWobbleChunk = 64;  // samples whose wobble is computed together

constexpr EarlyTapTable kEarlyTaps{{
    {0.0023f, 0.85f}, {0.0041f, 0.72f}, {0.0079f, 0.65f}, {0.0117f, 0.55f},
    {0.0173f, 0.45f}, {0.0231f, 0.38f}, {0.0297f, 0.30f}, {0.0373f, 0.22f},
}};
constexpr std::size_t kCreationEarlySamples = 1920;
constexpr std::size_t kCreationPredelaySamples = 4800;

std::size_t comb_delay(float base, float rate, ReverbRoomType room) noexcept {
  const float a = rate * kRoomScales[static_cast<std::size_t>(room)] / kReferenceRate;
  return std::max<std::size_t>(kMinCombDelay, static_cast<std::size_t>(count_from_float(base * a)));
}

// Comb i's buffer: its longest delay over every room type, plus the guard.
std::size_t comb_length(std::size_t i, std::uint32_t sample_rate) noexcept {
  std::size_t longest = 0;
  for (std::size_t room = 0; room < kRoomScales.size(); ++room) {
    longest = std::max(longest, comb_delay(kCombTable[i].base_delay_samples, static_cast<float>(sample_rate),
                                           static_cast<ReverbRoomType>(room)));
  }
  return longest + kCombGuardSamples;
}

std::size_t all_pass_length(std::size_t i, std::uint32_t sample_rate) noexcept {
  // The table's 64-bit entries make the product 64-bit as well. The division rounds down, so 263
  // becomes 241 at 44100 Hz. The minimum of 1 matters because process reads the slot at position
  // without checking for an empty buffer.
  return std::max<std::uint64_t>(1, kAllPassLengths[i] * sample_rate / 48000);
}

std::size_t early_length(std::uint32_t sample_rate) noexcept { return std::max<std::size_t>(1, sample_rate / 25) + 1; }
std::size_t predelay_length(std::uint32_t sample_rate) noexcept {
  // The extra slot lets the longest delay, size - 1, reach a full tenth of a second.
  return std::max<std::size_t>(1, sample_rate / 10) + 1;
}

}  // namespace

Reverb::Reverb()
    : early_(kCreationEarlySamples, kReferenceRate, kEarlyTaps), predelay_(kCreationPredelaySamples) {
  // Room for the highest rate, so that a rate change inside `process` never allocates.
  for (std::size_t i = 0; i < combs_.size(); ++i) combs_[i].buffer.reserve(comb_length(i, kMaxSampleRate));
  for (std::size_t i = 0; i < all_passes_.size(); ++i) all_passes_[i].buffer.reserve(all_pass_length(i, kMaxSampleRate));
  early_.reserve(early_length(kMaxSampleRate));
  predelay_.reserve(predelay_length(kMaxSampleRate));
  // Comes after the reservations, so that the buffers it fills already have their final capacity.
  lay_out_for_rate();
}

// Resizes only the combs and all-passes. A caller changing the rate must set sample_rate_ and
// resize early_ and predelay_ beforehand, as process does.
void Reverb::lay_out_for_rate() {
  const float rate = static_cast<float>(sample_rate_);
  for (std::size_t i = 0; i < combs_.size(); ++i) combs_[i].buffer.assign(comb_length(i, sample_rate_), 0.0f);
  for (std::size_t i = 0; i < all_passes_.size(); ++i) {
    all_passes_[i].buffer.assign(all_pass_length(i, sample_rate_), 0.0f);
    all_passes_[i].position = 0;
  }
  // Needs the comb buffers assigned above, since it sets delays and lengths that must fit inside
  // them.
  build_combs();
  early_.layout(rate, kEarlyTaps);
  early_.clear();
  predelay_.clear();
}

// The restart is needed as well as the silence. If a comb went from hall to plate with its write
// index at 1500, the new length of 1016 would already be behind it; the wrap test in process
// checks for equality, so the index would run on past the buffer.
void Reverb::build_combs() noexcept {
  const float rate = static_cast<float>(sample_rate_);
  for (std::size_t i = 0; i < combs_.size(); ++i) {
    Comb& comb = combs_[i];
    comb.delay = comb_delay(kCombTable[i].base_delay_samples, rate, params_.room_type);
    comb.length = comb.delay + kCombGuardSamples;
    std::fill(comb.buffer.begin(), comb.buffer.end(), 0.0f);
    comb.write = 0;
    comb.store = 0.0f;
    comb.phase = 0.0f;
  }
  built_room_type_ = params_.room_type;
}

void Reverb::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    // A rate change re-lays every line within the room reserved at creation.
    sample_rate_ = sample_rate;
    early_.resize(early_length(sample_rate));
    predelay_.resize(predelay_length(sample_rate));
    lay_out_for_rate();
  }
  // After a rate change this is already settled, because lay_out_for_rate has built the combs for
  // the current room type.
  if (params_.room_type != built_room_type_) build_combs();

  const float rate = static_cast<float>(sample_rate_);
  // A room size of 0.5 gives 0.84. The constant comes first in these std::max calls on purpose: a
  // NaN setting then yields 0, whereas with the arguments swapped it would pass through into the
  // lines and stay there.
  const float feedback = params_.room_size > 1.0f ? 0.98f : 0.7f + 0.28f * std::max(0.0f, params_.room_size);
  const float wet = std::min(1.0f, std::max(0.0f, params_.mix));
  const float dry = 1.0f - wet;
  const float damp = std::min(1.0f, std::max(0.0f, params_.damping));
  const std::size_t predelay = static_cast<std::size_t>(
      std::min<std::uint64_t>(predelay_.size() - 1, count_from_float(params_.predelay_ms / 1000.0f * rate)));
  std::array<float, 8> phase_steps{};
  for (std::size_t i = 0; i < combs_.size(); ++i) phase_steps[i] = kCombTable[i].rate_hz / rate;

  // The combs' wobble for a stretch of samples at once: phases first (one cycle kept by one exact
  // subtraction, as std::fmod would), then their sines in one vectorised pass.
  std::array<std::array<float, kWobbleChunk>, 8> wobble{};
  for (std::size_t chunk_start = 0; chunk_start < samples.size(); chunk_start += kWobbleChunk) {
    const std::size_t chunk = std::min(kWobbleChunk, samples.size() - chunk_start);
    for (std::size_t i = 0; i < combs_.size(); ++i) {
      float phase = combs_[i].phase;
      for (std::size_t n = 0; n < chunk; ++n) {
        wobble[i][n] = kTwoPi * phase;
        phase += phase_steps[i];
        // One subtraction is enough because a step is a tiny fraction of a cycle, about 0.00003 at
        // 1.47 Hz and 48000 Hz.
        if (phase >= 1.0f) phase -= 1.0f;
      }
      // Saved for the next chunk or block, so the wobble continues without a jump.
      combs_[i].phase = phase;
      // Works in place: the angles in wobble[i] are replaced by their sines, which the sample loop
      // scales by the depth.
      sines(std::span<const float>(wobble[i].data(), chunk), std::span<float>(wobble[i].data(), chunk));
    }

    for (std::size_t n = 0; n < chunk; ++n) {
      float& sample = samples[chunk_start + n];
      const float x = sample;
      // The line is read before x is written to it, so a pre-delay of 0 has to take the input
      // directly.
      const float g = predelay == 0 ? x : predelay_.read_back(predelay);
      predelay_.write(x);
      const float early = early_.process(g);

      float late = 0.0f;
      for (std::size_t i = 0; i < combs_.size(); ++i) {
        Comb& comb = combs_[i];
        const float length = static_cast<float>(comb.length);
        // The read position lies in [write + 2, write + 6] (the guard exceeds the wobble), so one
        // period taken off a position past the end is the remainder std::fmod would give, and
        // exact (the position is below two periods).
        float r = kCombTable[i].depth_samples * wobble[i][n] +
                  (static_cast<float>(comb.write) + length - static_cast<float>(comb.delay));
        if (r >= length) r -= length;
        if (r < 0.0f) r += length;
        std::size_t i0 = static_cast<std::size_t>(r);
        if (i0 >= comb.length) i0 -= comb.length;
        const std::size_t i1 = i0 + 1 == comb.length ? 0 : i0 + 1;
        const float frac = r - std::trunc(r);
        float* const buffer = comb.buffer.data();
        // Linear interpolation between neighbouring slots: r = 100.25 takes 0.75 of slot 100 and
        // 0.25 of slot 101. Whole-slot reads would make the slow wobble move in audible steps.
        const float y = (1.0f - frac) * buffer[i0] + frac * buffer[i1];
        const float store = comb.store * damp + y * (1.0f - damp);
        comb.store = store;
        // The low-pass has a gain of at most 1 for damp within 0..1, so feedback, at most 0.98,
        // keeps the loop decaying.
        buffer[comb.write] = store * feedback + g;
        if (++comb.write == comb.length) comb.write = 0;
        late += y;
      }
      late /= static_cast<float>(combs_.size());

      for (AllPass& all_pass : all_passes_) {
        // A single 1 entering an empty stage comes out as -1 at once, then as 1, 0.5, 0.25 and so
        // on, one buffer length apart. The four stages in series cancel the sign flip of the
        // direct part.
        const float b = all_pass.buffer[all_pass.position];
        all_pass.buffer[all_pass.position] = b * kAllPassCoefficient + late;
        if (++all_pass.position == all_pass.buffer.size()) all_pass.position = 0;
        late = b - late;
      }

      sample = (early * params_.early_level + late) * wet + x * dry;
    }
  }
}

base::json::Value Reverb::params() const { return write_params(params_); }

base::Result<void> Reverb::set_params(base::json::Value value) {
  auto read = read_params<ReverbParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Reverb::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<ReverbParams>);
  // A donor of another type gives null, and this effect keeps its settings. A room type copied
  // here takes effect at the next enabled block.
  const auto* other = dynamic_cast<const Reverb*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// Keeps the settings, the rate and the delays, so the next block needs no new layout.
void Reverb::reset() noexcept {
  for (Comb& comb : combs_) {
    std::fill(comb.buffer.begin(), comb.buffer.end(), 0.0f);
    comb.write = 0;
    comb.store = 0.0f;
    comb.phase = 0.0f;
  }
  for (AllPass& all_pass : all_passes_) {
    std::fill(all_pass.buffer.begin(), all_pass.buffer.end(), 0.0f);
    all_pass.position = 0;
  }
  early_.clear();
  predelay_.clear();
}

}  // namespace kivo::dsp
