#include "effects/reverb_ir/reverb_ir.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ConvolutionReverbParams> {
  static constexpr std::string_view kName = "ConvolutionReverbParams";
  static const FieldTable<kivo::dsp::ConvolutionReverbParams>& fields() {
    using kivo::dsp::ConvolutionReverbParams;
    static const ConvolutionReverbParams defaults;
    static const FieldTable<ConvolutionReverbParams> table{
        field("mix", &ConvolutionReverbParams::mix),
        field("ir_preset", &ConvolutionReverbParams::ir_preset, defaults.ir_preset),
        field("decay_scale", &ConvolutionReverbParams::decay_scale, defaults.decay_scale),
        field("predelay_ms", &ConvolutionReverbParams::predelay_ms, defaults.predelay_ms)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr std::size_t kMaxResponseSamples = 96000;
constexpr float kMinDecayScale = 0.1f;
constexpr float kMaxDecayScale = 4.0f;

struct Spike {
  float time_s;
  float height;
};

struct RoomPreset {
  std::string_view name;
  float length_s;       // base length N = length_s x rate
  float decay_per_s;    // k of the envelope exp(-k t)
  float noise_factor;   // K of the noise
  float noise_level;    // A
  std::array<Spike, 4> spikes;  // unused entries have height 0
  bool has_tones;       // plate: two faint tones under the envelope
};

constexpr std::array<RoomPreset, 4> kRooms{{
    {"hall", 2.0f, 3.0f, 17.37f, 0.15f, {{{0.020f, 0.7f}, {0.045f, 0.5f}, {0.072f, 0.35f}, {0.0f, 0.0f}}}, false},
    {"plate", 1.2f, 5.0f, 41.23f, 0.18f, {}, true},
    {"garage", 1.5f, 4.0f, 23.14f, 0.2f, {{{0.008f, 0.9f}, {0.015f, 0.7f}, {0.025f, 0.6f}, {0.035f, 0.4f}}}, false},
    {"room", 0.5f, 8.0f, 31.71f, 0.1f, {{{0.005f, 0.8f}, {0.012f, 0.5f}, {0.0f, 0.0f}, {0.0f, 0.0f}}}, false},
}};
constexpr RoomPreset kGenericRoom{"", 1.0f, 5.0f, 13.37f, 0.15f, {}, false};

// Extension beyond the base length when decay_scale > 1: a fainter noise of its own multiplier.
constexpr float kTailNoiseFactor = 17.37f;
constexpr float kTailLevel = 0.05f;
constexpr float kTailDecayPerS = 5.0f;

// A deterministic noise in [-1, 1): the fractional part of a scaled sine, taken as u - floor(u)
// so that negative u lands in the same range and the response carries no DC offset.
float room_noise(float n, float factor) noexcept {
  const float u = std::sin(n * factor) * 43758.547f;
  return 2.0f * (u - std::floor(u)) - 1.0f;
}

const RoomPreset& room_preset(std::string_view name) noexcept {
  for (const RoomPreset& room : kRooms) {
    if (room.name == name) return room;
  }
  return kGenericRoom;
}

}  // namespace

std::vector<float> synthesize_room_response(std::string_view name, float decay_scale, float sample_rate) {
  const RoomPreset& room = room_preset(name);
  const float rate = sample_rate;
  const std::size_t base_length =
      static_cast<std::size_t>(std::min<std::uint64_t>(kMaxResponseSamples, count_from_float(room.length_s * rate)));

  std::vector<float> base(base_length);
  for (std::size_t i = 0; i < base_length; ++i) {
    const float n = static_cast<float>(i);
    const float envelope = std::exp(n / rate * -room.decay_per_s);
    float value = room_noise(n, room.noise_factor) * envelope * room.noise_level;
    if (room.has_tones) value += (std::sin(1.1f * n) + std::sin(0.7f * n)) * 0.03f * envelope;
    base[i] = value;
  }
  // Spikes are added once per index, the first listed winning where two coincide.
  std::array<std::uint64_t, 4> placed{};
  std::size_t placed_count = 0;
  for (const Spike& spike : room.spikes) {
    if (spike.height == 0.0f) continue;
    const std::uint64_t index = count_from_float(spike.time_s * rate);
    if (std::find(placed.begin(), placed.begin() + placed_count, index) != placed.begin() + placed_count) continue;
    placed[placed_count++] = index;
    if (index < base_length) base[index] += spike.height;
  }

  const float d = std::min(kMaxDecayScale, std::max(kMinDecayScale, decay_scale));
  const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(
      kMaxResponseSamples, count_from_float(d * static_cast<float>(base_length))));
  std::vector<float> response(total, 0.0f);
  const float base_length_f = static_cast<float>(base_length);
  for (std::size_t i = 0; i < total; ++i) {
    const float n = static_cast<float>(i);
    if (i < base_length) {
      const float fade = d > 1.0f ? std::exp(n / base_length_f * ((1.0f - 1.0f / d) * -3.0f)) : 1.0f;
      response[i] = base[i] * fade;
    } else {
      response[i] = std::exp(n / rate * (-kTailDecayPerS / d)) * room_noise(n, kTailNoiseFactor) * kTailLevel;
    }
  }
  return response;
}

std::unique_ptr<ReverbIr::Response> ReverbIr::build_impulse_response(std::string_view name, float decay_scale,
                                                                     float sample_rate) {
  const std::vector<float> samples = synthesize_room_response(name, decay_scale, sample_rate);
  auto response = std::make_unique<Response>();
  response->sample_rate = sample_rate;
  response->partitions = (samples.size() + kPartitionSize - 1) / kPartitionSize;
  response->spectra.assign(response->partitions * kFftSize, {0.0f, 0.0f});
  response->history.assign(response->partitions * kFftSize, {0.0f, 0.0f});
  ComplexFft fft(kFftSize);
  for (std::size_t p = 0; p < response->partitions; ++p) {
    const std::span<std::complex<float>> spectrum(response->spectra.data() + p * kFftSize, kFftSize);
    const std::size_t start = p * kPartitionSize;
    const std::size_t count = std::min(kPartitionSize, samples.size() - start);
    for (std::size_t k = 0; k < count; ++k) spectrum[k] = {samples[start + k], 0.0f};
    fft.forward(spectrum);
  }
  return response;
}

ReverbIr::ReverbIr()
    : response_(build_impulse_response(params_.ir_preset, params_.decay_scale, 48000.0f)),
      accumulator_(kFftSize),
      input_block_(kPartitionSize, 0.0f),
      output_block_(kPartitionSize, 0.0f),
      overlap_(kPartitionSize, 0.0f),
      predelay_line_(kPredelaySlots, 0.0f) {}

void ReverbIr::set_sample_rate(std::uint32_t sample_rate) {
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) return;
  const float rate = static_cast<float>(sample_rate);
  if (handoff_.adopt(response_)) restart_from_silence();
  if (rate == response_->sample_rate) return;
  response_ = build_impulse_response(params_.ir_preset, params_.decay_scale, rate);
  sample_rate_.store(rate, std::memory_order_relaxed);
  restart_from_silence();
}

void ReverbIr::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (handoff_.adopt(response_)) restart_from_silence();
  if (rate != response_->sample_rate) {
    // The one rebuild on the audio thread: a rate nobody prepared the effect for.
    response_ = build_impulse_response(params_.ir_preset, params_.decay_scale, rate);
    sample_rate_.store(rate, std::memory_order_relaxed);
    restart_from_silence();
  }

  const float wet = std::min(1.0f, std::max(0.0f, params_.mix));
  const float dry = 1.0f - wet;
  const std::size_t predelay = static_cast<std::size_t>(
      std::min<std::uint64_t>(kPredelaySlots - 1, count_from_float(rate * (params_.predelay_ms / 1000.0f))));

  for (float& sample : samples) {
    const float x = sample;
    float t = output_block_[block_position_];
    input_block_[block_position_] = x;
    if (++block_position_ == kPartitionSize) {
      block_position_ = 0;
      if (response_->partitions > 0) convolve_block();
    }
    if (predelay > 0) {
      const float delayed = predelay_line_[predelay_read_];
      predelay_line_[predelay_write_] = t;
      predelay_write_ = (predelay_write_ + 1) % kPredelaySlots;
      predelay_read_ = (predelay_write_ + kPredelaySlots - predelay) % kPredelaySlots;
      t = delayed;
    }
    sample = t * wet + x * dry;
  }
}

void ReverbIr::convolve_block() noexcept {
  Response& response = *response_;
  const std::size_t partitions = response.partitions;
  response.newest = (response.newest + partitions - 1) % partitions;
  const std::span<std::complex<float>> newest(response.history.data() + response.newest * kFftSize, kFftSize);
  for (std::size_t k = 0; k < kPartitionSize; ++k) newest[k] = {input_block_[k], 0.0f};
  std::fill(newest.begin() + kPartitionSize, newest.end(), std::complex<float>{0.0f, 0.0f});
  fft_.forward(newest);

  std::fill(accumulator_.begin(), accumulator_.end(), std::complex<float>{0.0f, 0.0f});
  for (std::size_t j = 0; j < partitions; ++j) {
    const std::complex<float>* input = response.history.data() + ((response.newest + j) % partitions) * kFftSize;
    const std::complex<float>* filter = response.spectra.data() + j * kFftSize;
    for (std::size_t k = 0; k < kFftSize; ++k) accumulator_[k] += input[k] * filter[k];
  }
  fft_.inverse(accumulator_);
  constexpr float kScale = 1.0f / static_cast<float>(kFftSize);
  for (std::size_t k = 0; k < kPartitionSize; ++k) {
    output_block_[k] = accumulator_[k].real() * kScale + overlap_[k];
    overlap_[k] = accumulator_[k + kPartitionSize].real() * kScale;
  }
}

void ReverbIr::restart_from_silence() noexcept {
  std::fill(std::begin(response_->history), std::end(response_->history), std::complex<float>{0.0f, 0.0f});
  response_->newest = 0;
  std::fill(accumulator_.begin(), accumulator_.end(), std::complex<float>{0.0f, 0.0f});
  std::fill(input_block_.begin(), input_block_.end(), 0.0f);
  std::fill(output_block_.begin(), output_block_.end(), 0.0f);
  std::fill(overlap_.begin(), overlap_.end(), 0.0f);
  block_position_ = 0;
  std::fill(predelay_line_.begin(), predelay_line_.end(), 0.0f);
  predelay_write_ = 0;
  predelay_read_ = 0;
}

base::json::Value ReverbIr::params() const { return write_params(params_); }

base::Result<void> ReverbIr::set_params(base::json::Value value) {
  auto read = read_params<ConvolutionReverbParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // A differing decay (NaN differs from everything) or room name needs a new response.
  const bool is_rebuild_due = !(read->decay_scale == params_.decay_scale) || read->ir_preset != built_preset_;
  params_ = *std::move(read);
  if (is_rebuild_due) {
    handoff_.publish(build_impulse_response(params_.ir_preset, params_.decay_scale,
                                            sample_rate_.load(std::memory_order_relaxed)));
    built_preset_ = params_.ir_preset;
  } else {
    handoff_.collect();
  }
  return {};
}

bool ReverbIr::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const ReverbIr*>(&donor.innermost());
  if (other == nullptr) return false;
  const ConvolutionReverbParams& next = other->params_;
  // The same test as `set_params`: a differing decay or room name needs a new response.
  if (!(next.decay_scale == params_.decay_scale) || next.ir_preset != built_preset_) return false;
  // The room name equals the one held, so the copy fits the string's own storage.
  params_ = next;
  return true;
}

void ReverbIr::reset() noexcept { restart_from_silence(); }

}  // namespace kivo::dsp
