#pragma once
// Live single-parameter edits by descriptor, and the descriptor list that the chorus, the flanger
// and the phaser share.
//
// An effect lists its live-editable fields twice in the same order: once as descriptors (what the
// front end shows, and the accepted range: min and max, bounds included) and once as the float
// members of its parameter record that those keys set. An edit is accepted only for a descriptor
// key and a finite value inside that descriptor's range; it is stored as given, never clamped, and
// nothing else changes. Allocation-free; audio thread.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "helpers/live_edit.h"
#include "kivo-dsp/effect.h"

namespace kivo::dsp {

template <class Params, std::size_t N>
bool set_described_param(const std::array<ParamDescriptor, N>& descriptors,
                         const std::array<float Params::*, N>& members, Params& params,
                         std::string_view key, float value) noexcept {
  for (std::size_t index = 0; index < N; ++index) {
    const ParamDescriptor& descriptor = descriptors[index];
    if (descriptor.key != key) continue;
    if (!is_accepted_live_value(value, descriptor.min, descriptor.max)) return false;
    params.*members[index] = value;
    return true;
  }
  return false;
}

// rate (Hz), depth, mix: in this order for every modulation effect. The chorus reads its depth in
// milliseconds, so live edits reach only its first millisecond of depth.
inline constexpr std::array<ParamDescriptor, 3> kModulationDescriptors{{
    {"rate", "Rate", "Hz", 0.05f, 10.0f, 0.05f},
    {"depth", "Depth", "", 0.0f, 1.0f, 0.01f},
    {"mix", "Mix", "", 0.0f, 1.0f, 0.01f},
}};

// The live edit of a modulation effect whose record has float members rate, depth and mix.
template <class Params>
bool set_modulation_param(Params& params, std::string_view key, float value) noexcept {
  static constexpr std::array<float Params::*, 3> kMembers{&Params::rate, &Params::depth, &Params::mix};
  return set_described_param(kModulationDescriptors, kMembers, params, key, value);
}

}  // namespace kivo::dsp
