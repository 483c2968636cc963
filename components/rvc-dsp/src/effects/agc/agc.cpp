#include "effects/agc/agc.h"

#include <algorithm>
#include <cmath>

#include "effects/denormal_guard.h"
#include "effects/level_math.h"
#include "effects/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::AgcParams> {
  static constexpr std::string_view kName = "AgcParams";
  static const FieldTable<kivo::dsp::AgcParams>& fields() {
    using kivo::dsp::AgcParams;
    static const AgcParams defaults;
    static const FieldTable<AgcParams> table{
        field("target_db", &AgcParams::target_db, defaults.target_db),
        field("max_gain_db", &AgcParams::max_gain_db, defaults.max_gain_db),
        field("attack_ms", &AgcParams::attack_ms, defaults.attack_ms),
        field("release_ms", &AgcParams::release_ms, defaults.release_ms),
        field("gate_db", &AgcParams::gate_db, defaults.gate_db)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

// 300 ms: rate x 3 / 10 samples, at least one.
std::size_t window_length(std::uint32_t sample_rate) {
  return std::max<std::size_t>(static_cast<std::size_t>(sample_rate) * 3 / 10, 1);
}

bool is_valid(const AgcParams& params) {
  const auto in = [](float value, float min, float max) { return value >= min && value <= max; };
  return in(params.max_gain_db, 0.0f, 60.0f) && in(params.target_db, -120.0f, 12.0f) &&
         in(params.gate_db, -120.0f, 12.0f) && params.attack_ms >= 0.0f &&
         params.release_ms >= 0.0f;
}

}  // namespace

Agc::Agc() : window_(window_length(sample_rate_), 0.0f) { window_.reserve(window_length(kMaxSampleRate)); }

void Agc::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    window_.assign(window_length(sample_rate), 0.0f);
    running_sum_ = 0.0;
    position_ = 0;
    gain_ = 1.0f;
  }
  const float rate = static_cast<float>(sample_rate_);
  const float target = db_to_linear(params_.target_db);
  const float max_gain = db_to_linear(params_.max_gain_db);
  const float min_gain = 1.0f / max_gain;
  const float gate = db_to_linear(params_.gate_db);
  // The exponents are constant over the block, so the per-sample exponentials are too.
  const float attack = std::exp(-1.0f / (params_.attack_ms * 0.001f * rate));
  const float release = std::exp(-1.0f / (params_.release_ms * 0.001f * rate));
  const double length = static_cast<double>(window_.size());

  for (float& sample : samples) {
    const float square = sample * sample;
    const float old = window_[position_];
    window_[position_] = square;
    running_sum_ = static_cast<double>(square) + (running_sum_ - static_cast<double>(old));
    if (++position_ == window_.size()) position_ = 0;

    const float level = static_cast<float>(std::sqrt(std::max(running_sum_ / length, 0.0)));
    if (level > gate) {
      const float desired = std::min(max_gain, std::max(min_gain, target / level));
      const float c = gain_ > desired ? attack : release;
      gain_ = gain_ * c + desired * (1.0f - c);
    }
    sample *= gain_;
  }
}

base::json::Value Agc::params() const { return write_params(params_); }

base::Result<void> Agc::set_params(base::json::Value value) {
  auto read = read_params<AgcParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!is_valid(*read)) return base::fail("Invalid gain limit, target, gate or response time");
  params_ = *read;
  return {};
}

void Agc::reset() noexcept {
  running_sum_ = 0.0;
  std::fill(window_.begin(), window_.end(), 0.0f);
  position_ = 0;
  gain_ = 1.0f;
}

}  // namespace kivo::dsp
