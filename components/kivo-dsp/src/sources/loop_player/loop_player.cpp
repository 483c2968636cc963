/*
 * While enabled, replaces each block with a looped carrier section, or with a synthetic chord when
 * no carrier is loaded; the input serves to find voice onsets. set_params() loads the carrier and
 * asks for a restart, which process() carries out at the start of a later block. Onsets come from
 * set_graph_context() when it was called before the block and otherwise from detect_onset();
 * handle_onset() decides whether they change the section. switch_to() starts a fade between the
 * two readers, which read() moves along the carrier.
 */
#include "sources/loop_player/loop_player.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "helpers/fractional_delay.h"
#include "helpers/param_record.h"
#include "helpers/v2_math.h"
#include "kivo-base/json_record.h"
#include "kivo-base/log.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/param_range.h"
#include "sources/oscillators.h"
#include "sources/source_id.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::LoopPlayerParams> {
  using P = kivo::dsp::LoopPlayerParams;
  static constexpr std::string_view kName = "LoopPlayerParams";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, false};
  static const FieldTable<P>& fields() {
    static const P d{};
    static const FieldTable<P> table{
        field("asset", &P::asset, d.asset),
        field("gain_db", &P::gain_db, d.gain_db),
        field("advance", &P::advance, d.advance),
        field("sync", &P::sync, d.sync),
        field("resync_ms", &P::resync_ms, d.resync_ms),
        field("pause_ms", &P::pause_ms, d.pause_ms),
        field("crossfade_ms", &P::crossfade_ms, d.crossfade_ms),
        field("section", &P::section, d.section),
        field("fallback_hz", &P::fallback_hz, d.fallback_hz),
    };
    return table;
  }
};

namespace kivo::dsp {
namespace {

constexpr std::uint32_t kLongSilence = 2147483647u;

// An empty asset is valid and means the procedural fallback. set_param() repeats the limits of
// gain_db and pause_ms, so the two places must change together.
base::Result<void> check(const LoopPlayerParams& p) {
  if (!p.asset.empty() && !is_source_asset_id(p.asset)) return base::fail("asset must be a carrier id (a-z, 0-9, '-')");
  const struct {
    std::string_view key;
    float value, min, max;
  } fields[] = {
      {"gain_db", p.gain_db, -48, 12},        {"advance", p.advance, 0, 2},
      {"sync", p.sync, 0, 1},                 {"resync_ms", p.resync_ms, 100, 20000},
      {"pause_ms", p.pause_ms, 30, 5000},     {"crossfade_ms", p.crossfade_ms, 2, 500},
      {"section", p.section, 0, 63},          {"fallback_hz", p.fallback_hz, 40, 600},
  };
  for (const auto& f : fields) {
    if (auto ok = ensure_param_in_range(f.key, f.value, f.min, f.max); !ok) return ok;
  }
  return {};
}

std::uint32_t samples_u32(float ms, float rate) noexcept {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count_from_float(std::trunc(std::max(ms, 0.0f) * 0.001f * rate)),
                              std::numeric_limits<std::uint32_t>::max()));
}

// The sample at index i of the asset, the index wrapped into the section.
float section_sample(const CarrierAsset& asset, const CarrierSection& section, std::int64_t i) noexcept {
  const auto start = static_cast<std::int64_t>(section.first);
  const auto length = static_cast<std::int64_t>(section.second - section.first);
  // The remainder can be negative: in a section from 100 to 200, index 99 gives -1, then 99, and
  // reads sample 199.
  std::int64_t offset = (i - start) % length;
  if (offset < 0) offset += length;
  return asset.samples[static_cast<std::size_t>(start + offset)];
}

// round("section") modulo the carrier's section count (1 without a carrier).
std::uint64_t chosen_section(const LoopPlayerParams& params, const CarrierAsset* asset) noexcept {
  const std::uint64_t count = asset == nullptr ? 1 : std::max<std::size_t>(asset->sections.size(), 1);
  return rounded_count(params.section) % count;
}

}  // namespace

LoopPlayer::LoopPlayer() noexcept { derive(48000.0f); }

void LoopPlayer::derive(float rate) noexcept {
  rise_ = one_pole_coefficient(5.0f, rate);
  fall_ = one_pole_coefficient(10.0f, rate);
  peak_fall_ = 3.0f / rate;
  gain_coefficient_ = one_pole_coefficient(20.0f, rate);
  gain_target_ = db_to_linear(params_.gain_db);
  // 10 ms at 48000 Hz are 480 samples and a step of 1/480; the lower bound of one sample keeps the
  // step at 1 or less.
  crossfade_step_ = 1.0f / std::max(0.001f * params_.crossfade_ms * rate, 1.0f);
}

// Takes over the idle reader for the new section and makes it the active one; the previous reader
// stays in place and process() fades it out. A call during a fade overwrites the reader that was
// still fading.
void LoopPlayer::switch_to(std::uint64_t section) noexcept {
  const std::size_t next = 1 - active_;
  const double start = asset_ != nullptr ? static_cast<double>(asset_->sections[section].first) : 0.0;
  readers_[next] = Reader{start, section, 0};
  active_ = next;
  crossfade_ = 0.0f;
}

void LoopPlayer::handle_onset(std::uint64_t gap, std::uint64_t chosen, std::uint64_t mode, std::uint32_t resync,
                              std::uint32_t pause) noexcept {
  // The old value is kept because the first onset after a restart may resync but doesn't advance
  // the section.
  const bool seen = onset_seen_;
  onset_seen_ = true;
  // Resync goes first: a gap that reaches both limits returns to the chosen section instead of
  // moving on. The step below wraps, so with 3 sections index 2 is followed by 0.
  if (params_.sync >= 0.5f && gap >= resync) {
    switch_to(chosen);
  } else if (asset_ != nullptr && gap >= pause && mode == 1 && seen) {
    switch_to((readers_[active_].section + 1) % asset_->sections.size());
  }
}

// Follows the input's power and opens a gate near its recent peak. Opening at 22 dB below the peak
// and closing at 28 keeps a level between the two from toggling it: with a peak of -10 dB it opens
// above -32 and closes below -38. gap is written when the result is true.
bool LoopPlayer::detect_onset(float x, std::uint32_t& gap) noexcept {
  const float power = x * x;
  envelope_ = flush_tiny(envelope_ + (power - envelope_) * (envelope_ < power ? rise_ : fall_));
  const float level = 10.0f * std::log10(envelope_ + 1e-12f);
  peak_db_ = peak_db_ < level ? level : std::max(peak_db_ - peak_fall_, -60.0f);
  if (!gate_open_) {
    if (level > std::max(peak_db_ - 22.0f, -50.0f)) {
      gate_open_ = true;
      gap = closed_run_;
      return true;
    }
    // Stops at the maximum, since wrapping to 0 would turn a very long silence into a short one.
    if (closed_run_ != std::numeric_limits<std::uint32_t>::max()) ++closed_run_;
  } else if (level < std::max(peak_db_ - 28.0f, -56.0f)) {
    gate_open_ = false;
    closed_run_ = 0;
  }
  return false;
}

float LoopPlayer::read(Reader& reader, double ratio) const noexcept {
  const CarrierAsset& asset = *asset_;
  const CarrierSection& section = asset.sections[reader.section];
  const double x = reader.position;
  const double floor_x = std::floor(x);
  const auto n = static_cast<std::int64_t>(floor_x);
  const auto f = static_cast<float>(x - floor_x);
  float y;
  if (f == 0.0f) {
    y = section_sample(asset, section, n);
  } else {
    y = catmull_rom(section_sample(asset, section, n - 1), section_sample(asset, section, n),
                    section_sample(asset, section, n + 1), section_sample(asset, section, n + 2), f);
  }
  const double next = x + ratio;
  const auto end = static_cast<double>(section.second);
  // Subtracting the length keeps the fraction: in a section from 100 to 200, 199.5 plus 1 gives
  // 200.5 and continues at 100.5.
  reader.position = end <= next ? next - (end - static_cast<double>(section.first)) : next;
  ++reader.played;
  return y;
}

float LoopPlayer::fallback() noexcept {
  constexpr std::array<float, 3> kIntervals{0.0f, 3.0f, 7.0f};
  constexpr std::array<float, 3> kDetune{-0.12f, 0.0f, 0.12f};
  float sum = 0.0f;
  // Three notes at 0, 3 and 7 semitones above fallback_hz, each as three saws 0.12 semitones
  // apart, fill nine phases indexed note * 3 + d.
  for (std::size_t note = 0; note < 3; ++note) {
    for (std::size_t d = 0; d < 3; ++d) {
      const float increment = std::clamp(
          std::exp2((kIntervals[note] + kDetune[d]) / 12.0f) * params_.fallback_hz / rate_, 1e-6f, 0.49f);
      float& phase = fallback_phases_[note * 3 + d];
      advance_phase(phase, increment);
      sum += polyblep_saw(phase, increment);
    }
  }
  return sum * 0.12f;
}

void LoopPlayer::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    rate_ = static_cast<float>(sample_rate);
    derive(rate_);
  }
  const CarrierAsset* asset = asset_.get();
  // A restart begins without a fade: both readers take the chosen section, crossfade_ is at its
  // end and the gain jumps to its target instead of gliding.
  if (restart_pending_) {
    gain_ = gain_target_;
    const std::uint64_t k = chosen_section(params_, asset);
    const double start = asset != nullptr ? static_cast<double>(asset->sections[k].first) : 0.0;
    readers_[0] = Reader{start, k, 0};
    readers_[1] = readers_[0];
    active_ = 0;
    crossfade_ = 1.0f;
    restart_pending_ = false;
    onset_seen_ = false;
  }
  // Carrier samples per output sample; a 44100 Hz carrier in a 48000 Hz stream steps by 0.91875,
  // so it keeps its pitch even when reloading it for the stream's rate has failed.
  const double ratio = asset != nullptr ? static_cast<double>(asset->rate) / static_cast<double>(sample_rate) : 1.0;
  const std::uint64_t chosen = chosen_section(params_, asset);
  // 0 moves on as a section ends, 1 at an onset after a pause; with 2, resync alone starts a fade.
  const std::uint64_t mode = std::min<std::uint64_t>(rounded_count(params_.advance), 255);
  const std::uint32_t resync = samples_u32(params_.resync_ms, rate_);
  const std::uint32_t pause = samples_u32(params_.pause_ms, rate_);
  const std::uint64_t crossfade_length = count_from_float(std::trunc(0.001f * params_.crossfade_ms * rate_));
  const bool graph_onsets = onsets_pending_;
  onsets_pending_ = false;
  std::size_t next_onset = 0;

  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = finite_or_zero(samples[i]);
    if (graph_onsets) {
      // Only the next entry is compared, so offsets have to rise through the block.
      if (next_onset < onset_count_ && onsets_[next_onset].offset == i) {
        handle_onset(onsets_[next_onset].silence_before, chosen, mode, resync, pause);
        ++next_onset;
      }
    } else if (std::uint32_t gap = 0; detect_onset(x, gap)) {
      handle_onset(gap, chosen, mode, resync, pause);
    }

    float signal;
    if (asset == nullptr) {
      signal = fallback();
    } else {
      Reader& active = readers_[active_];
      if (mode == 0 && asset->sections.size() > 1 && crossfade_ >= 1.0f) {
        const CarrierSection& section = asset->sections[active.section];
        const auto length =
            static_cast<std::uint64_t>(static_cast<double>(section.second - section.first) / ratio);
        // The fade starts early enough to end with the section: 96000 samples at ratio 1 with a
        // fade of 480 switch once 95520 have been played. length is in output samples, as played
        // is.
        if (active.played + crossfade_length >= length) {
          switch_to((active.section + 1) % asset->sections.size());
        }
      }
      // Indexed anew because switch_to() may have changed active_, which leaves the reference
      // above on the old reader.
      const float y = read(readers_[active_], ratio);
      if (crossfade_ < 1.0f) {
        const float z = read(readers_[1 - active_], ratio);
        const float angle = crossfade_ * std::numbers::pi_v<float> * 0.5f;
        signal = y * std::sin(angle) + z * std::cos(angle);
        crossfade_ = std::min(crossfade_ + crossfade_step_, 1.0f);
      } else {
        signal = y;
      }
    }
    gain_ = glide_toward(gain_, gain_target_, gain_coefficient_);
    samples[i] = signal * gain_;
  }
}

base::json::Value LoopPlayer::params() const { return write_params(params_); }

base::Result<void> LoopPlayer::set_params(base::json::Value value) {
  auto read = read_params<LoopPlayerParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto ok = check(*read); !ok) return ok;
  // Sending the same id again after a failed load doesn't retry it, because the state is then
  // kFailed rather than kNone.
  const bool reload = read->asset != params_.asset || load_state_ == LoadState::kNone;
  const bool section_changed = read->section != params_.section;
  params_ = std::move(*read);
  if (reload) {
    asset_.reset();
    load_state_ = LoadState::kNone;
    if (!params_.asset.empty()) {
      auto loaded = load_carrier_asset(params_.asset, sample_rate_);
      if (loaded) {
        asset_ = std::move(*loaded);
        load_state_ = LoadState::kLoaded;
      } else {
        base::logger("dsp.sources")
            ->warn("loop_player: carrier '{}' unavailable ({}); procedural fallback", params_.asset,
                   loaded.error().message);
        load_state_ = LoadState::kFailed;
      }
    }
  }
  derive(rate_);
  // The readers may still hold a section index from the previous carrier, so a new one has to
  // restart them before they are read.
  if ((reload && !params_.asset.empty()) || section_changed) restart_pending_ = true;
  return {};
}

void LoopPlayer::reset() noexcept {
  envelope_ = 0.0f;
  peak_db_ = -60.0f;
  gate_open_ = false;
  closed_run_ = kLongSilence;
  restart_pending_ = true;
}

void LoopPlayer::set_sample_rate(std::uint32_t sample_rate) {
  if (!is_supported_rate(sample_rate)) return;
  if (asset_ != nullptr && asset_->rate != sample_rate) {
    if (auto loaded = load_carrier_asset(params_.asset, sample_rate)) {
      const std::shared_ptr<const CarrierAsset>& next = *loaded;
      // Keeps the place in the loop: offset 1000 at 44100 Hz becomes about 1088.4 at 48000 Hz.
      const double scale = static_cast<double>(next->rate) / static_cast<double>(asset_->rate);
      for (Reader& reader : readers_) {
        const CarrierSection& old_section = asset_->sections[reader.section];
        const CarrierSection& new_section = next->sections[reader.section];
        const double moved = (reader.position - static_cast<double>(old_section.first)) * scale +
                             static_cast<double>(new_section.first);
        reader.position = std::clamp(moved, static_cast<double>(new_section.first),
                                     static_cast<double>(new_section.second - 1));
      }
      asset_ = std::move(*loaded);
    }
  }
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    rate_ = static_cast<float>(sample_rate);
    derive(rate_);
  }
}

bool LoopPlayer::needs_rate_rebuild(std::uint32_t sample_rate) const noexcept {
  return asset_ != nullptr && asset_->rate != sample_rate;
}

std::span<const ParamDescriptor> LoopPlayer::param_descriptors() const noexcept {
  return effect_param_descriptors("loop_player");
}

// Takes two parameters that need no reload. The gain glides to its new target, and process() turns
// pause_ms into samples at its next block.
bool LoopPlayer::set_param(std::string_view key, float value) noexcept {
  if (!std::isfinite(value)) return false;
  if (key == "pause_ms" && value >= 30.0f && value <= 5000.0f) {
    params_.pause_ms = value;
  } else if (key == "gain_db" && value >= -48.0f && value <= 12.0f) {
    params_.gain_db = value;
  } else {
    return false;
  }
  gain_target_ = db_to_linear(params_.gain_db);
  return true;
}

void LoopPlayer::set_graph_context(const GraphContext& context) noexcept {
  onset_count_ = std::min<std::size_t>(context.voice_start_count, GraphContext::kMaxEvents);
  std::copy_n(context.voice_starts.begin(), onset_count_, onsets_.begin());
  // Set even for a count of 0, so a block reported without voice starts bypasses the detector.
  onsets_pending_ = true;
}

}  // namespace kivo::dsp
