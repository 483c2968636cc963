#pragma once
// The check of a carrier recording's loop sections, run before a carrier is registered or played.
//
//   if (auto ok = kivo::dsp::validate_carrier_sections(sections, samples.size()); !ok) return ok;
//
// A section is a pair of sample positions, start inclusive and end exclusive. The first failure, in
// this order, is the result:
//   length outside 1..2880000      "carrier must have 1 to 2880000 samples"
//   0 or more than 64 sections     "carrier must have 1 to 64 sections"
//   a section with start >= end, end > length or fewer than 64 samples (the first in list order)
//                                  "invalid carrier section <start>..<end> (len <length>)"
//
// Pure; any thread. Allocates only when it fails.

#include <cstdint>
#include <span>
#include <utility>

#include "kivo-base/error.h"

namespace kivo::dsp {

using CarrierSection = std::pair<std::uint64_t, std::uint64_t>;  // start, end

base::Result<void> validate_carrier_sections(std::span<const CarrierSection> sections, std::uint64_t length);

}  // namespace kivo::dsp
