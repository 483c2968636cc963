/*
 * Gives effects a numeric rank for ordering them in a chain, from a fixed table keyed by type id.
 * chain_sort_key prefers the rank an effect reports itself and consults the table only when that
 * rank is the default.
 */
#include "kivo-dsp/effect.h"

#include <array>
#include <string_view>

namespace kivo::dsp {
namespace {

constexpr std::uint8_t kDefaultRank = 40;

struct RankRow {
  std::string_view type_id;
  std::uint8_t rank;
};

// Ranks repeat, so the table alone does not settle the order among types of equal rank.
constexpr std::array kChainOrder{
    RankRow{"noise_gate", 10},
    RankRow{"agc", 11},
    RankRow{"deesser", 13},
    RankRow{"whisper", 20},
    RankRow{"autotune", 20},
    RankRow{"harmonizer", 20},
    RankRow{"pitch_shift", 20},
    RankRow{"double_pitch", 20},
    RankRow{"pitch_shift_g", 20},
    RankRow{"formant_pitch", 20},
    RankRow{"formant_shift", 20},
    RankRow{"pitch_shift_psola", 20},
    RankRow{"pitch_shift_wsola", 20},
    RankRow{"signalsmith_pitch", 20},
    RankRow{"vocoder", 30},
    RankRow{"clipper", 30},
    RankRow{"resonator", 30},
    RankRow{"telephone", 30},
    RankRow{"robotifier", 30},
    RankRow{"bitcrusher", 30},
    RankRow{"distortion", 30},
    RankRow{"gain", 41},
    RankRow{"compressor", 42},
    RankRow{"phaser", 50},
    RankRow{"chorus", 50},
    RankRow{"wah_wah", 50},
    RankRow{"flanger", 50},
    RankRow{"tremolo", 50},
    RankRow{"delay", 60},
    RankRow{"reverb", 60},
    RankRow{"reverb_ir", 60},
    RankRow{"reverb_fdn", 60},
    RankRow{"granular", 60},
    RankRow{"ducking_echo", 60},
    RankRow{"glitch_freeze", 60},
    RankRow{"stereo_widener", 60},
    RankRow{"limiter", 71},
};

}  // namespace

// Matching is exact and case-sensitive; an unlisted id gets 40, between "distortion" at 30 and
// "gain" at 41.
std::uint8_t effect_chain_order(std::string_view type_id) noexcept {
  for (const RankRow& row : kChainOrder) {
    if (row.type_id == type_id) return row.rank;
  }
  return kDefaultRank;
}

std::uint8_t chain_sort_key(const Effect& effect) noexcept {
  const std::uint8_t own = effect.chain_order();
  // A reported 40 means "no rank of its own": an effect of type "gain" reporting 40 sorts as 41.
  if (own != kDefaultRank) return own;
  return effect_chain_order(effect.type_id());
}

}  // namespace kivo::dsp
